// This machine's game controllers and their rumble. SDL2's game-controller
// subsystem belongs to one thread of its own (the owner thread), started by
// the first start(): it takes connect and disconnect events, keeps the
// connected controllers in SDL's order, copies each one's state into a
// snapshot at least every 4 ms and carries out rumble. Every other thread
// reads the snapshot under a mutex and hands rumble over without waiting
// for a device, so no caller ever blocks on device input.
//
// The controller code above (input/) talks to a backend: the SDL one, or a
// stand-in a test installs. Values come in the console pad's shape already:
// button bits 0-7 of the pad layout, analog values 0..1 in the pad's order,
// stick axes -1..1 pointing right and up. An element a controller lacks
// reads as released, 0 or centred.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct host_pad_info {
    uint32_t id = 0;       // stays the same while the controller stays; never 0
    bool profile = false;  // SDL sees it as a game controller (it has a mapping)
    bool rumble = false;   // it can rumble
    char name[64] = {};    // SDL's name, empty when it has none
    char kind[24] = {};    // the controller type as text, "?" when unknown
    uint16_t buttons = 0;  // d-pad up, down, left, right, start, back, stick clicks
    float analog[8] = {};  // A, B, X, Y, black, white, left trigger, right trigger
    float sticks[4] = {};  // left x, left y, right x, right y
};

inline constexpr int k_host_pad_max = 16;

// Called on the owner thread (or the stand-in's caller); bound to a port by
// the context.
struct host_haptics_handlers {
    void (*reset)(void* ctx) = nullptr;
    void (*stopped)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

class host_gamepad_backend {
public:
    virtual ~host_gamepad_backend() = default;
    // Starts watching for controllers; later calls do nothing.
    virtual void start() = 0;
    // Copies the connected controllers, in the list's order, up to max;
    // returns how many were copied.
    virtual int controllers(host_pad_info* out, int max) = 0;
    // The n-th (from 0) of those that SDL sees as game controllers; false
    // when there are not that many. Copies only that one.
    virtual bool game_controller(uint32_t n, host_pad_info* out) = 0;

    // Haptics: an engine for a controller, a player of one continuous
    // effect on it, and the effect's two controls. Handles are never 0;
    // 0 means none. An error text may be left empty (no description).
    virtual uint32_t engine_create(uint32_t controller, const host_haptics_handlers& handlers) = 0;
    virtual bool engine_start(uint32_t engine, std::string& error) = 0;
    virtual void engine_stop(uint32_t engine) = 0;
    virtual uint32_t player_create(uint32_t engine, double seconds, float intensity, float sharpness,
                                   std::string& error) = 0;
    virtual bool player_start(uint32_t player, std::string& error) = 0;
    virtual void player_stop(uint32_t player) = 0;
    // Intensity control 0..1 and sharpness control -0.4..0.4 (the balance
    // of the two motors, 0 even).
    virtual void player_send(uint32_t player, float intensity, float sharpness) = 0;
    // Forgets the objects; a dropped handle is never used again.
    virtual void player_drop(uint32_t player) = 0;
    virtual void engine_drop(uint32_t engine) = 0;
};

// The installed backend: a stand-in when one is installed, else SDL's.
host_gamepad_backend& host_gamepad();
// Installs a stand-in (null puts SDL's back). Tests only, before any use.
void host_gamepad_install(host_gamepad_backend* backend);

// The SDL backend's owner thread, for tests that drive SDL's virtual
// controllers: runs fn there, then refreshes the snapshot, and returns when
// both are done. Starts the owner thread when it does not run yet. False
// when SDL's controller subsystem could not start.
bool host_gamepad_on_owner(const std::function<void()>& fn);

// The two motor speeds (0..1) that a player's controls stand for: the
// stronger motor at the intensity, the other one scaled by the balance.
void host_gamepad_motors(float intensity, float sharpness, float* low, float* high);

// How long one rumble call to SDL lasts and how often the owner thread sends
// it again while a player runs.
inline constexpr uint32_t k_host_rumble_ms = 1000;
inline constexpr uint32_t k_host_rumble_resend_ms = 250;
// How long a rumble request handed to the owner thread may wait for it: a
// request it comes to later (it was busy, opening a controller) is dropped.
inline constexpr uint32_t k_host_rumble_take_ms = 100;
