// The keyboard as a console pad: key positions named by the desktop's
// virtual key codes of a US layout (W is 13 wherever the user's layout
// prints Z), the map from those positions to pad bits and analog buttons,
// and the pad state that port 0 reads. The state is written on the main
// thread and read by guest, GPU and USB threads.
#pragma once

#include <atomic>
#include <cstdint>

// Bit 0 up, 1 down, 2 left, 3 right, 4 start, 5 back, 6-9 right stick up,
// down, left, right, 10 left stick click, 11 right stick click.
extern std::atomic<uint16_t> g_kb_buttons;
// A, B, X, Y, black, white, left trigger, right trigger: 255 held, else 0.
extern std::atomic<uint8_t> g_kb_analog[8];

// The key position of an X keycode, and back; 0xFFFF when the position is
// not one the map knows.
constexpr uint16_t k_nv_no_key = 0xFFFF;
uint16_t nv_window_key_from_x(uint16_t x_keycode);
uint16_t nv_window_key_to_x(uint16_t code);

// One key event at a position: sets (down 1) or clears (down 0) what the map
// gives it; unlisted codes change nothing.
void kb_apply(uint16_t code, int down);
// Everything released (the menus' alerts and a window that loses the
// keyboard).
void nv_window_keys_clear();
// Copies the state into the pointers that are not null; 1 when anything is
// held. Each field is read once. Port 0's keyboard hook.
int nv_window_keys(uint16_t* bits, uint8_t* analog);
