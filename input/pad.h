// The console's four controller ports: each port's state and the small
// input API through which the game's controller functions and the USB
// gamepad read them and drive rumble. Three sources feed a port, in this
// order: scripted presses for tests (RECOMP_AUTO_INPUT, port 0), the host's
// game controllers, and the keyboard (port 0), merged over a controller.
// The window's keyboard and touch read-outs come in through hooks, since
// the window sits beside this layer; an absent hook answers 0.
#pragma once

#include <cstdint>

// One port's state in the console's layout, little-endian.
struct xbox_pad_state {
    uint32_t packet;
    uint16_t buttons;        // d-pad up, down, left, right, start, back, left and right stick click
    uint8_t analog[8];       // A, B, X, Y, black, white, left trigger, right trigger
    int16_t lx, ly, rx, ry;  // right and up are positive
    uint8_t reserved[2];
};
static_assert(sizeof(xbox_pad_state) == 24);

struct xbox_pad_caps {
    uint8_t bytes[26];
};
static_assert(sizeof(xbox_pad_caps) == 26);

inline constexpr uint32_t k_input_not_connected = 1167;

uint32_t xbox_InputGetState(uint32_t port, xbox_pad_state* state);
// speeds: the left (low-frequency) and right (high-frequency) motor, 0-65535.
uint32_t xbox_InputSetState(uint32_t port, const uint16_t* speeds);
uint32_t xbox_InputIsConnected(uint32_t port);
uint32_t xbox_InputGetCapabilities(uint32_t port, uint32_t unused, xbox_pad_caps* caps);
void xbox_InputInit();

// The window's read-outs. keys: the keyboard's key bits and eight analog
// bytes (either pointer may be null), 1 when anything is held; touch_stick:
// a touch-driven left stick, non-zero when it gives one; touch_active: 1
// when the computer's own haptics should play port 0's rumble.
using nv_window_keys_fn = int (*)(uint16_t* bits, uint8_t* analog);
using nv_window_touch_stick_fn = int (*)(int16_t* x, int16_t* y);
using nv_window_touch_active_fn = int (*)();
void xbox_input_set_window_hooks(nv_window_keys_fn keys, nv_window_touch_stick_fn touch_stick,
                                 nv_window_touch_active_fn touch_active);

// The module's clock in seconds (script time and rumble retries); a test
// replaces it before the first read. Null puts the monotonic clock back.
using input_clock_fn = double (*)();
void xbox_input_set_clock(input_clock_fn clock);
double input_clock_now();

// The port's packet counter (0 for ports above 3).
uint32_t xbox_input_packet(uint32_t port);
