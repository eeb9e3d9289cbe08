// Photo mode and the world freeze.
#include "patches/photo.h"

#include "gpu/display.h"
#include "host/switches.h"
#include "patches/camera.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"
#include "window/overlay.h"

#include <cmath>
#include <cstdio>

// Starts all zero: photo mode off, nothing asked for and no hold of back running.
photo_statics g_photo;

const char k_photo_help_text[] =
    "PHOTO MODE\nLEFT STICK     MOVE          (W A S D)\nRIGHT STICK    LOOK          (ARROWS)\nLT / RT        "
    "DOWN / UP     (Q / E)\nY              HUD ON / OFF  (L)\nA              HIDE HELP     (SPACE)\nB OR BACK      "
    "BACK TO GAME  (K / ESC)";

namespace {

constexpr double k_back_hold = 0.8;
// The pitch limit is in radians, about 83 degrees. It stays short of straight up or down, where
// the view direction would have no horizontal part left.
constexpr float k_dead_zone = 0.18f, k_pitch_limit = 1.45f, k_turned = 0.02f;
constexpr float k_yaw_rate = 1.8f, k_pitch_rate = 1.3f, k_move_rate = 110.0f, k_rise_rate = 70.0f;
constexpr float k_look_ahead = 40.0f;
constexpr uint8_t k_pressed = 64;
constexpr uint16_t k_back = 0x20;

// The switch is read at the first call and kept; a later change has no effect.
bool freeze_switch() {
    static const bool on = switch_on_unless_zero("VLYN_PHOTO_FREEZE");
    return on;
}

// Rescales what lies beyond the dead zone so that motion begins at 0 instead of jumping to 0.18: a
// deflection of 0.59 gives (0.59 - 0.18) / 0.82 = 0.5, and full deflection still gives 1.
float dead_zone(int16_t value) {
    const float v = float(value) / 32767.0f;
    if (std::fabs(v) < k_dead_zone) return 0.0f;
    return v > 0 ? (v - k_dead_zone) / (1.0f - k_dead_zone) : (v + k_dead_zone) / (1.0f - k_dead_zone);
}

bool event_camera(uint32_t mode) { return mode == k_cam_mode_event || mode == k_cam_mode_event_2; }

void start(uint32_t camera) {
    photo_statics& p = g_photo;
    p.photo_active = 1;
    p.photo_camera = camera;
    p.photo_freeze = freeze_switch() ? 1 : 0;
    p.help_shown = 1;
    p.hud_hidden = 0;
    p.prev_a = p.prev_b = p.prev_y = 1;
    p.prev_back = 1;
    // A hold of back that began before the start counts no more: leaving
    // with back and holding it on would otherwise ask again at once.
    p.back_hold_start = 0;
    float target[3];
    guest_vec3(camera + k_cam_eye, p.eye);
    guest_vec3(camera + k_cam_target, target);
    const float dx = target[0] - p.eye[0], dy = target[1] - p.eye[1], dz = target[2] - p.eye[2];
    // The angles are the inverse of the forward vector in fly, so the flight begins with the
    // game's own view direction. Yaw 0 looks along +z; a target straight along +x gives a yaw of
    // about 1.571 and a pitch of 0. Change one formula only together with the other.
    p.yaw = p.start_yaw = std::atan2(dx, dz);
    p.pitch = p.start_pitch = std::atan2(dy, std::sqrt(dx * dx + dz * dz));
    if (p.photo_freeze) nv2a_photo_pinned(1);
    nv_window_photo_help(k_photo_help_text);
    fprintf(stderr, "[PHOTO] on, at %.1f %.1f %.1f\n", p.eye[0], p.eye[1], p.eye[2]);
    fflush(stderr);
}

// Advances the photo camera by one step and writes it over the game camera's eye and target. The
// position lives in g_photo, so whatever the game's own update wrote to the camera before does not
// move it.
void fly(uint32_t camera, float dt) {
    photo_statics& p = g_photo;
    p.yaw += k_yaw_rate * p.right_x * dt;
    p.pitch += k_pitch_rate * p.right_y * dt;
    p.pitch = std::fmin(std::fmax(p.pitch, -k_pitch_limit), k_pitch_limit);
    // Measured against the angles at the start, so turning back within 0.02 radians clears it
    // again. Yaw is not wrapped: a full circle still counts as turned.
    nv2a_photo_turned(std::fabs(p.yaw - p.start_yaw) > k_turned || std::fabs(p.pitch - p.start_pitch) > k_turned);
    const float sp = std::sin(p.pitch), cp = std::cos(p.pitch), sy = std::sin(p.yaw), cy = std::cos(p.yaw);
    // The right vector is level and at right angles to forward. Forward includes the pitch, so
    // pushing the left stick up while looking up also climbs.
    const float forward[3] = {cp * sy, sp, cp * cy}, right[3] = {cy, 0.0f, -sy};
    for (int i = 0; i < 3; i++) p.eye[i] += k_move_rate * dt * (p.left_x * right[i] + p.left_y * forward[i]);
    p.eye[1] += k_rise_rate * dt * (p.right_trigger - p.left_trigger);
    float game_eye[3], game_target[3], target[3];
    // The game's own eye and target must be read before the writes below replace them, as
    // rcam_hold_view takes both pairs.
    guest_vec3(camera + k_cam_eye, game_eye);
    guest_vec3(camera + k_cam_target, game_target);
    for (int i = 0; i < 3; i++) target[i] = p.eye[i] + k_look_ahead * forward[i];
    set_guest_vec3(camera + k_cam_eye, p.eye);
    set_guest_vec3(camera + k_cam_target, target);
    rcam_hold_view(camera, game_eye, game_target, p.eye, target);
    rcam_turn_clear();
}

// A frame-loop step: skipped when the frozen world's loop calls it.
void frozen_step(size_t step, recomp_func body) {
    // On entry the top of the guest stack is the caller's return address. Comparing it limits the
    // skip to the frame loop; a call from elsewhere still runs the body. Popping that word stands
    // in for the return the skipped body would have made.
    if (g_photo.photo_freeze != 0 && guest_word(g_esp) == k_frame_loop_steps[step].return_address) {
        pop_stack(1);
        return;
    }
    body();
}

}  // namespace

void photo_entry_rules(const xbox_pad_state& state, double now) {
    photo_statics& p = g_photo;
    // The first read with back down only notes the time: down at 10.0, it asks at the first read
    // from 10.8 on. The start is then cleared, so holding on begins a new count, and a release at
    // any point drops it.
    if (state.buttons & k_back) {
        if (p.back_hold_start == 0) {
            p.back_hold_start = now;
        } else if (now - p.back_hold_start >= k_back_hold) {
            p.photo_request = 1;
            p.back_hold_start = 0;
        }
    } else {
        p.back_hold_start = 0;
    }
    if (nv_window_take_photo_request()) p.photo_request = 1;
}

void photo_menu_request_drop() {
    // Kept, a command chosen while the pad is photo mode's or the
    // selector's would start photo mode again the moment the user leaves.
    (void)nv_window_take_photo_request();
}

void photo_pad_input(const xbox_pad_state& state) {
    photo_statics& p = g_photo;
    p.left_x = dead_zone(state.lx);
    p.left_y = dead_zone(state.ly);
    p.right_x = dead_zone(state.rx);
    p.right_y = dead_zone(state.ry);
    p.left_trigger = float(state.analog[6]) / 255.0f;
    p.right_trigger = float(state.analog[7]) / 255.0f;
    // A button counts as pressed from 65 upward; 64 is still up.
    const uint8_t a = state.analog[0] > k_pressed, b = state.analog[1] > k_pressed, y = state.analog[3] > k_pressed;
    const uint32_t back = (state.buttons & k_back) != 0;
    // Acts on the change from up to down, so holding A toggles the help once.
    if (a && !p.prev_a) {
        p.help_shown ^= 1;
        nv_window_photo_help(p.help_shown ? k_photo_help_text : nullptr);
    }
    if (y && !p.prev_y) {
        p.hud_hidden ^= 1;
        nv2a_set_hide_hud(int(p.hud_hidden));
    }
    // Worked out before the previous values are overwritten below, since it compares against them.
    const bool end = (b && !p.prev_b) || (back && !p.prev_back);
    p.prev_a = a;
    p.prev_b = b;
    p.prev_y = y;
    p.prev_back = back;
    if (end) photo_end("B or Back");
}

// Clearing photo_freeze lets the frame-loop steps run again from their next call. The camera
// address and angles are left as they are, because start sets them anew.
void photo_end(const char* reason) {
    photo_statics& p = g_photo;
    p.photo_active = 0;
    p.photo_freeze = 0;
    nv2a_photo_pinned(0);
    if (p.hud_hidden) nv2a_set_hide_hud(0);
    p.hud_hidden = 0;
    nv_window_photo_help(nullptr);
    fprintf(stderr, "[PHOTO] off (%s)\n", reason);
    fflush(stderr);
}

// The order matters: an event ends photo mode first, then a request may start it, and a start
// flies in the same update. The request is cleared on every call, so one made while photo mode is
// already on does not start it again later.
bool photo_camera_update(uint32_t camera, float dt) {
    photo_statics& p = g_photo;
    const bool event = event_camera(guest_word(camera + k_cam_mode));
    if (p.photo_active && event) photo_end("an event");
    // A request while the game's event camera runs is dropped.
    if (p.photo_request && !p.photo_active && !event) start(camera);
    p.photo_request = 0;
    if (!p.photo_active) return false;
    fly(camera, dt);
    return true;
}

// ---- the world freeze ----

void sub_0006F8C0() { frozen_step(0, sub_0006F8C0_gen); }
// The number picks the row of k_frame_loop_steps whose return address is compared; with a wrong
// one the step would not be recognised and would run in the frozen world.
void sub_0001DF30() { frozen_step(1, sub_0001DF30_gen); }
void sub_00065800() { frozen_step(2, sub_00065800_gen); }
void sub_00066AD0() { frozen_step(3, sub_00066AD0_gen); }
void sub_00024AE0() { frozen_step(4, sub_00024AE0_gen); }
void sub_00066110() { frozen_step(5, sub_00066110_gen); }
void sub_00015130() { frozen_step(6, sub_00015130_gen); }

// The object step: from the frozen loop it runs only the photo camera's
// update, as the step itself would, with the game's current transform set
// to identity first; a camera that lost its class (freed, or reused) is
// not touched and the step is skipped.
void sub_00011D00() {
    if (g_photo.photo_freeze == 0 || guest_word(g_esp) != k_object_step_return) return sub_00011D00_gen();
    const uint32_t camera = g_photo.photo_camera;
    // camera_ok comes first so that the class word is read only from an address that passed it.
    if (!camera_ok(camera) || guest_word(camera + k_cam_class) != k_game_camera_class) {
        pop_stack(1);
        return;
    }
    // Writes over the step's own return address instead of pushing, so the first call's return
    // uses up that word. The camera call then pushes and returns for itself, leaving the stack
    // level the same as on the skipped path.
    set_guest_word(g_esp, k_object_step_identity_return);
    sub_001BA8A0();
    // Carries the camera into sub_000A28B0, and is set after the first call so that nothing there
    // can replace it.
    g_ecx = camera;
    guest_push(k_object_step_camera_return);
    // Calls the override and not its _gen body, so the photo camera's part of the update is
    // reached.
    sub_000A28B0();
}
