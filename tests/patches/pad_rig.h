// The controller patches in the sandbox: the game's pad as the fake
// controller backend's first controller (or no controller), a keyboard
// hook that counts the host pad's reads, one replaceable clock for the
// launch and log clocks, and the game's camera and player objects in the
// tests' scratch RAM. Installed process-wide: a test that uses it runs in a
// fresh process.
#pragma once

#include "gpu/display.h"
#include "input/pad.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/photo.h"
#include "patches/static_init.h"
#include "tests/input/fake_gamepad.h"
#include "tests/patches/sandbox.h"
#include "window/prefs.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

namespace pad_test {

using namespace patch_test;

inline constexpr uint32_t k_handle = k_game_pad_handle;
inline constexpr uint32_t k_record = k_scratch + 0x100;  // the game's state record
inline constexpr uint32_t k_camera = k_scratch + 0x1000, k_player = k_scratch + 0x2000;
inline constexpr uint32_t k_from = 0x00012345;  // the game's call site

inline std::atomic<int> g_key_reads{0};
inline int counting_keys(uint16_t* bits, uint8_t* analog) {
    g_key_reads.fetch_add(1);
    if (bits) *bits = 0;
    if (analog) memset(analog, 0, 8);
    return 0;
}

// The clock's source, in seconds; the launch clock counts from 1 s of it.
inline double g_seconds = 1.0;
inline timespec source_now() {
    const double whole = double(int64_t(g_seconds));
    return timespec{time_t(whole), long((g_seconds - whole) * 1e9 + 0.5)};
}
// Sets the launch clock.
inline void at(double launch_seconds) { g_seconds = 1.0 + launch_seconds; }

// A stick value whose trip through the controller module comes back as v.
inline float axis(int v) { return (float(v) + (v < 0 ? -0.25f : 0.25f)) / 32767.0f; }

struct rig {
    vlyn_test::fake_gamepad fake;
    rig() {
        reset();
        host_gamepad_install(&fake);
        xbox_input_set_window_hooks(counting_keys, nullptr, nullptr);
        vlyn_set_clock_source(source_now);
        at(0);
        vlyn_t0_init();
        g_vibration.store(1);
        g_rstick_cam.store(1);
    }
    ~rig() {
        vlyn_set_clock_source(nullptr);
        xbox_input_set_window_hooks(nullptr, nullptr, nullptr);
        host_gamepad_install(nullptr);
    }
    // The game's pad: a controller holding these, or none.
    void pad(uint16_t buttons = 0, std::initializer_list<std::pair<int, float>> analog = {}, float lx = 0, float ly = 0,
             float rx = 0, float ry = 0) {
        host_pad_info p = vlyn_test::fake_gamepad::pad(1);
        p.buttons = buttons;
        for (const auto& [i, v] : analog) p.analog[i] = v;
        p.sticks[0] = lx;
        p.sticks[1] = ly;
        p.sticks[2] = rx;
        p.sticks[3] = ry;
        fake.set({p});
    }
    void no_pad() { fake.set({}); }
};

// The game's state read: its result, and the 22 bytes it left.
struct read_result {
    uint32_t status;
    xbox_pad_state state;
};
inline read_result read_pad(uint32_t handle = k_handle) {
    read_result r;
    memset(guest_host(k_record), 0xAB, 24);
    r.status = call_override(sub_001C3E14, 0x001C3E14, k_from, {handle, k_record});
    memcpy(&r.state, guest_host(k_record), sizeof r.state);
    return r;
}

// The game's camera: of the camera class, its eye behind and above the
// player's position, looking at it, in camera mode 1 with heading 0x1000.
inline void place_camera(uint32_t mode = 1) {
    memset(guest_host(k_camera), 0, 0x240);
    put(k_camera + k_cam_class, k_game_camera_class);
    put(k_camera + k_cam_player, k_player);
    put(k_camera + k_cam_mode, mode);
    put(k_camera + k_cam_heading, 0x1000);
    const float player[3] = {10, 0, 20}, eye[3] = {10, 3, 12};
    for (int i = 0; i < 3; i++) {
        put_f32(k_player + k_player_position + 4 * i, player[i]);
        put_f32(k_camera + k_cam_eye + 4 * i, eye[i]);
        put_f32(k_camera + k_cam_target + 4 * i, player[i]);
    }
}
inline void eye_of(float v[3], uint32_t camera = k_camera) {
    for (int i = 0; i < 3; i++) v[i] = f32(camera + k_cam_eye + 4 * i);
}
inline void target_of(float v[3], uint32_t camera = k_camera) {
    for (int i = 0; i < 3; i++) v[i] = f32(camera + k_cam_target + 4 * i);
}

// The camera update as the game's object step calls it (ECX the camera).
inline void camera_update(uint32_t camera = k_camera) {
    g_ecx = camera;
    call_override(sub_000A28B0, 0x000A28B0, 0x00011D6A);
}
// The per-frame camera and player update.
inline void frame_update(uint32_t camera = k_camera) {
    g_ecx = camera;
    call_override(sub_000A5070, 0x000A5070, 0x0006F900);
}
// One frame of the game: its pad read, the per-frame update, the camera
// update.
inline read_result frame(uint32_t camera = k_camera) {
    const read_result r = read_pad();
    frame_update(camera);
    camera_update(camera);
    return r;
}

// The lines of a capture that begin with the prefix.
inline std::string lines_with(const std::string& all, const char* prefix) {
    std::string out;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
        end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, strlen(prefix), prefix) == 0) out += all.substr(at, end - at + 1);
    }
    return out;
}

// What the graphics core was last asked for photo mode.
inline void applied_photo_requests() { nv2a_display_apply_requests(); }

}  // namespace pad_test
