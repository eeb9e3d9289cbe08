// The right-stick camera, the camera update and the per-frame camera and
// player update, and the counted camera routines.
#include "patches/camera.h"

#include "core/guest_span.h"
#include "gpu/kelvin_methods.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/override.h"
#include "patches/overrides.h"
#include "patches/photo.h"
#include "patches/test_switches.h"
#include "patches/translated_bodies.h"
#include "patches/widescreen.h"
#include "window/prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Adds a right-stick turn on top of the view the game has just computed, and takes it out again
// before the game's code runs next. Pad reading leaves a scaled stick and the trigger in g_rcam;
// the camera update then integrates them into yaw and pitch, and turn() writes the eye and heading
// while filling the single restore record. Both game updates begin with rcam_restore, so whichever
// comes first uses the record up and the other finds nothing pending. The per-frame update
// advances the frame counter from which the camera update normally takes its time step.
rcam_statics g_rcam;
uint64_t g_cam_calls[k_counted_camera_call_count];

namespace {

constexpr float k_pi = 3.14159265358979f;
// Yaw and pitch rates are radians per second at full stick; the hold and return times below are
// seconds.
constexpr float k_stick_dead = 0.2f, k_yaw_rate = 2.6f, k_pitch_rate = 1.4f;
constexpr float k_hold = 0.6f, k_return = 0.3f, k_pitch_limit = 0.6f, k_still = 1e-4f;
constexpr float k_low_elevation = -0.3f, k_high_elevation = 1.2f;
// Heading units per radian: 32768 / pi, so a full turn is 65536 units and fits 16 bits exactly.
constexpr float k_frame = 0.016666668f, k_heading_units = 10430.378f;
constexpr uint32_t k_max_frames = 6;
constexpr double k_max_clock_step = 0.1, k_stick_block = 0.25, k_log_every = 0.1;
constexpr uint8_t k_pressed = 64;

// When set, the time step comes from the launch clock instead of the counted frames. The switch is
// read once, at the first call.
bool rcam_clock() {
    static const bool on = switch_present("VLYN_RCAM_CLOCK");
    return on;
}

// The fixed turn in degrees, or NaN when VLYN_RCAM_FIXED is unset.
double rcam_fixed() {
    // NaN marks the unset case because 0 degrees is a valid fixed turn; callers have to test with
    // isnan.
    static const double degrees = switch_present("VLYN_RCAM_FIXED") ? atof(switch_text("VLYN_RCAM_FIXED")) : NAN;
    return degrees;
}

// VLYN_RCAM_LOG: -1 unset, else its value (2: every update).
int rcam_log() {
    static const int level = switch_present("VLYN_RCAM_LOG") ? atoi(switch_text("VLYN_RCAM_LOG")) : -1;
    return level;
}

// The yaw brought into [-pi, pi]; what is no number turns nothing.
float wrapped(double yaw) {
    if (!std::isfinite(yaw)) return 0.0f;
    // The remainder is taken to the nearest full turn, so 200 degrees comes out as -160 and the
    // decay to zero takes the short way round.
    return float(std::remainder(yaw, 2.0 * double(k_pi)));
}

// Rotates the eye's offset from the target about the vertical axis by yaw, then changes its
// elevation by pitch at constant distance. The eye is read before it is overwritten, since the
// restore record needs the game's own value.
void turn(uint32_t camera, int mode) {
    rcam_statics& r = g_rcam;
    rcam_restore_record& k = r.restore;
    float eye[3], target[3];
    guest_vec3(camera + k_cam_eye, eye);
    guest_vec3(camera + k_cam_target, target);
    memcpy(k.game_eye, eye, sizeof eye);
    const float dx = eye[0] - target[0], dy = eye[1] - target[1], dz = eye[2] - target[2];
    const float c = std::cos(r.yaw), s = std::sin(r.yaw);
    float rx = dx * c + dz * s, ry = dy, rz = dz * c - dx * s;
    if (r.pitch != 0) {
        const float h = std::sqrt(rx * rx + rz * rz), length = std::sqrt(h * h + ry * ry);
        // An eye almost straight above or below the target, or almost on it, gets no pitch: scale
        // divides by h.
        if (h > 0.001f && length > 0.001f) {
            const float e = std::atan2(ry, h);
            // The limits stretch to include the game's own elevation, so the clamp by itself
            // cannot move the view. With e = 1.3 and pitch -0.6 the sum 1.9 is held at 1.3, not
            // pulled down to 1.2.
            const float turned =
                std::fmin(std::fmax(e - r.pitch, std::fmin(e, k_low_elevation)), std::fmax(e, k_high_elevation));
            ry = length * std::sin(turned);
            const float scale = length * std::cos(turned) / h;
            rx *= scale;
            rz *= scale;
        }
    }
    const float ours[3] = {target[0] + rx, target[1] + ry, target[2] + rz};
    set_guest_vec3(camera + k_cam_eye, ours);
    memcpy(k.our_eye, ours, sizeof ours);
    k.game_heading = int32_t(guest_word(camera + k_cam_heading));
    k.our_heading = k.game_heading;
    if (mode == 1) {
        // The sum is unsigned so that it may wrap, and the cast to 16 bits brings it back into the
        // signed range. A heading of 30000 with a yaw of pi/2 (16384 units) gives 46384, stored as
        // -19152.
        const uint32_t sum = uint32_t(k.game_heading) + uint32_t(int32_t(std::lround(r.yaw * k_heading_units)));
        k.our_heading = int16_t(uint16_t(sum));
        set_guest_word(camera + k_cam_heading, uint32_t(k.our_heading));
    }
    // The target was not written here, so the restore must leave it alone.
    k.target = 0;
    k.camera = camera;
    k.pending = 1;
}

void log_update(uint32_t camera, int n, bool active, uint32_t counted, float dt, double now) {
    const int level = rcam_log();
    if (level < 0) return;
    const rcam_statics& r = g_rcam;
    constexpr float k_degrees = 180.0f / k_pi;
    if (level == 2) {
        fprintf(stderr, "[RCAM] t=%.3f flip %u frame %u (+%u) dt %.4f | stick %.2f %.2f | yaw %.3f pitch %.3f\n", now,
                nv2a_gl_flips(), r.frames, counted, dt, r.stick_x, r.stick_y, r.yaw * k_degrees, r.pitch * k_degrees);
        fflush(stderr);
        return;
    }
    if (now < g_rcam.next_log) return;
    g_rcam.next_log = now + k_log_every;
    float eye[3], target[3];
    guest_vec3(camera + k_cam_eye, eye);
    guest_vec3(camera + k_cam_target, target);
    const int32_t heading = int32_t(guest_word(camera + k_cam_heading));
    // With a turn pending for this camera the eye in guest memory is ours and the game's is in the
    // record; otherwise the two are the same.
    const bool pending = r.restore.pending && r.restore.camera == camera;
    const float* game = pending ? r.restore.game_eye : eye;
    fprintf(stderr,
            "[RCAM] t=%.2f flip %u mode %u on %d how %d | stick %.2f %.2f lt %d | yaw %.1f pitch %.1f | eye (%.2f %.2f "
            "%.2f) game (%.2f %.2f %.2f) tgt (%.2f %.2f %.2f) | hd %d game %d | player (%.2f %.2f %.2f)\n",
            now, nv2a_gl_flips(), guest_word(camera + k_cam_mode), active ? 1 : 0, n, r.stick_x, r.stick_y,
            int(r.trigger_held), r.yaw * k_degrees, r.pitch * k_degrees, eye[0], eye[1], eye[2], game[0], game[1],
            game[2], target[0], target[1], target[2], heading, pending ? r.restore.game_heading : heading,
            r.player_position[0], r.player_position[1], r.player_position[2]);
    fflush(stderr);
}

// Steps 6 to 10 of the camera update: the turn of a camera that passed
// its test while photo mode is off.
void right_stick(uint32_t camera, float dt, double now, uint32_t counted) {
    rcam_statics& r = g_rcam;
    const int n = rstick_mode();
    const uint32_t mode = guest_word(camera + k_cam_mode);
    const bool active = n != 0 && mode != k_cam_mode_event && mode != k_cam_mode_event_2;
    // Each active update extends the block by a quarter second. If updates stop coming, or photo
    // mode takes them, it runs out by itself and the game gets its right stick back.
    r.stick_block = active ? now + k_stick_block : 0;
    if (!active) {
        r.yaw = r.pitch = r.idle = 0;
    } else if (!std::isnan(rcam_fixed())) {
        r.yaw = wrapped(rcam_fixed() * double(k_pi) / 180.0);
        r.pitch = 0;
    } else if (r.trigger_held) {
        // The view snaps back behind the player.
        r.yaw = r.pitch = r.idle = 0;
    } else {
        if (r.stick_x != 0 || r.stick_y != 0) {
            // Speed grows with the stick to the power 1.5, keeping its sign: a quarter deflection
            // gives 0.25 * 0.5 = 0.125 of the full rate, about 0.33 radians per second.
            r.yaw += k_yaw_rate * r.stick_x * std::sqrt(std::fabs(r.stick_x)) * dt;
            r.pitch += k_pitch_rate * r.stick_y * std::sqrt(std::fabs(r.stick_y)) * dt;
            r.idle = 0;
        } else {
            r.idle += dt;
            // The turn stays put for 0.6 s after release, then decays with a time constant of 0.3
            // s. The exponential of dt makes the decay the same for one long step as for several
            // short ones.
            if (r.idle > k_hold) {
                const float keep = std::exp(-dt / k_return);
                r.yaw *= keep;
                r.pitch *= keep;
            }
        }
        r.yaw = wrapped(r.yaw);
        r.pitch = std::fmin(std::fmax(r.pitch, -k_pitch_limit), k_pitch_limit);
    }
    // The decay alone would only approach zero. Snapping small angles to it ends the turn, after
    // which the camera is no longer written.
    if (std::fabs(r.yaw) < k_still && std::fabs(r.pitch) < k_still) r.yaw = r.pitch = 0;
    if (active && (r.yaw != 0 || r.pitch != 0)) turn(camera, n);
    log_update(camera, n, active, counted, dt, now);
}

}  // namespace

// The span checked ends with the heading word, so it does not vouch for a field beyond that.
bool camera_ok(uint32_t camera) {
    return camera >= k_min_guest_pointer && camera < k_camera_below &&
           guest_data_span_writable(camera, k_cam_heading + 4);
}

// The switch is parsed once and wins over the preference. 2 is tracking, another nonzero number is
// camera, and text that is no number reads as 0, off. A negative preference also counts as off.
int rstick_mode() {
    static const int fixed = [] {
        if (!switch_given("RECOMP_RSTICK_CAMERA")) return -1;
        const int v = atoi(switch_text("RECOMP_RSTICK_CAMERA"));
        return v == 2 ? 2 : v != 0 ? 1 : 0;
    }();
    if (fixed >= 0) return fixed;
    const int pref = nv_window_pref_rstick_camera();
    return pref == 2 ? 2 : pref > 0 ? 1 : 0;
}

void rcam_pad_input(xbox_pad_state* state, double now) {
    rcam_statics& r = g_rcam;
    const float x = float(state->rx) / 32767.0f, y = float(state->ry) / 32767.0f;
    const float m = std::sqrt(x * x + y * y);
    if (m < k_stick_dead) {
        r.stick_x = r.stick_y = 0;
    } else {
        // Rescales so that the output starts from 0 at the edge of the dead zone and reaches 1 at
        // full deflection, keeping the direction. A stick at x = 0.6, y = 0 gives (0.6 - 0.2) /
        // 0.8 = 0.5; lengths above 1, as in the corners, are cut to 1.
        const float scale = (std::fmin(m, 1.0f) - k_stick_dead) / (1.0f - k_stick_dead) / m;
        r.stick_x = x * scale;
        r.stick_y = y * scale;
    }
    r.trigger_held = state->analog[6] > k_pressed;
    // This must follow the reads above: the camera takes the stick first, then the game sees it
    // centred.
    if (now < r.stick_block) state->rx = state->ry = 0;
}

void rcam_pad_clear() {
    g_rcam.stick_x = g_rcam.stick_y = 0;
    g_rcam.trigger_held = 0;
}

// The restore record is left as it is, so an eye already written is still put back at the next
// update.
void rcam_turn_clear() {
    g_rcam.yaw = g_rcam.pitch = g_rcam.idle = 0;
    g_rcam.stick_block = 0;
}

void rcam_restore(uint8_t* mem, uint32_t camera) {
    rcam_restore_record& k = g_rcam.restore;
    if (!k.pending) return;
    // Cleared before the checks, so a record for another camera is dropped rather than applied
    // later.
    k.pending = 0;
    if (!camera_ok(camera) || camera != k.camera) return;
    uint8_t* const object = mem + camera;
    // Values go back only where ours are still in place, compared byte for byte; a target written
    // since then is kept.
    if (k.target) {
        if (memcmp(object + k_cam_target, k.our_target, 12) == 0) memcpy(object + k_cam_target, k.game_target, 12);
        k.target = 0;
    }
    if (memcmp(object + k_cam_eye, k.our_eye, 12) == 0) {
        memcpy(object + k_cam_eye, k.game_eye, 12);
        int32_t heading;
        memcpy(&heading, object + k_cam_heading, 4);
        // The heading is judged separately from the eye, so a heading changed in the meantime
        // survives.
        if (heading == k.our_heading) memcpy(object + k_cam_heading, &k.game_heading, 4);
        return;
    }
    // A cut or a scripted camera moved it: the game's values stay.
    g_rcam.yaw = g_rcam.pitch = 0;
    if (rcam_log() >= 0) {
        fprintf(stderr, "[RCAM] t=%.2f the eye was moved by something else: turn dropped\n", vlyn_launch_seconds());
        fflush(stderr);
    }
}

void rcam_hold_view(uint32_t camera, const float game_eye[3], const float game_target[3], const float eye[3],
                    const float target[3]) {
    rcam_restore_record& k = g_rcam.restore;
    memcpy(k.game_eye, game_eye, 12);
    memcpy(k.our_eye, eye, 12);
    memcpy(k.game_target, game_target, 12);
    memcpy(k.our_target, target, 12);
    // Both headings are the current one, so restoring it changes nothing.
    k.game_heading = k.our_heading = int32_t(guest_word(camera + k_cam_heading));
    k.target = 1;
    k.camera = camera;
    k.pending = 1;
}

// The camera update (ECX the camera): the game's values back, its body,
// the time step, then photo mode or the right-stick camera.
void sub_000A28B0() {
    // Taken before the body runs, which may change the register.
    const uint32_t camera = g_ecx;
    rcam_statics& r = g_rcam;
    g_cam_calls[0]++;
    // Under photo_freeze this update counts a frame itself, so the counted time step is at least
    // one frame even when the per-frame update has not run.
    if (g_photo.photo_freeze) r.frames++;
    rcam_restore(guest_host(0), camera);
    sub_000A28B0_gen();
    const double now = vlyn_launch_seconds();
    // Unsigned subtraction stays right when the counter wraps.
    const uint32_t counted = r.frames - r.frames_before;
    float dt = 0;
    if (r.updated) {
        // Two counted frames give 2/60 s, and a second update within one frame gives 0. Both ways
        // of timing stop at 0.1 s, so a long stall cannot swing the view far.
        dt = rcam_clock() ? float(std::fmin(now - r.time_before, k_max_clock_step))
                          : float(counted < k_max_frames ? counted : k_max_frames) * k_frame;
    }
    // Stored before the camera test, so updates with a rejected camera do not add up to one large
    // step later.
    r.updated = 1;
    r.time_before = now;
    r.frames_before = r.frames;
    if (!camera_ok(camera)) return;
    test_camera_update(camera, dt);
    if (photo_camera_update(camera, dt)) return;
    right_stick(camera, dt, now, counted);
}

// The per-frame camera and player update (ECX the camera): the frame
// clock, the game's values back, its body; then the camera mode and the
// player record. The camera re-set runs whatever the camera and player:
// menus, cut-scenes and loading have no player, and a change of the
// picture shape made there must still reach the projection at once.
void sub_000A5070() {
    const uint32_t camera = g_ecx;
    rcam_statics& r = g_rcam;
    r.frames++;
    rcam_restore(guest_host(0), camera);
    sub_000A5070_gen();
    if (!camera_ok(camera)) return wide_camera_reset();
    r.camera_mode = guest_word(camera + k_cam_mode);
    const uint32_t player = guest_word(camera + k_cam_player);
    if (player < k_min_guest_pointer || player >= k_player_below ||
        !guest_data_span_ok(player + k_player_position, 12)) {
        wide_camera_reset();
        test_frame_late(camera, 0);
        return;
    }
    // Set only for a player that passed the checks; otherwise the last good player and position
    // remain.
    r.player = player;
    guest_vec3(player + k_player_position, r.player_position);
    test_frame_early(camera, player);
    wide_at_update();
    wide_camera_reset();
    test_frame_late(camera, player);
}

// The counted camera routines.
#define COUNTED_CAMERA_CALL(index, address) \
    void sub_##address() {                  \
        g_cam_calls[index]++;               \
        sub_##address##_gen();              \
    }
// Each wrapper counts the call and then runs the translated body. Index 0 is counted in
// sub_000A28B0, so these start at 1, and the indices must keep to the order of
// k_counted_camera_calls.
COUNTED_CAMERA_CALL(1, 000A2960)
COUNTED_CAMERA_CALL(2, 000A3A70)
COUNTED_CAMERA_CALL(3, 000A3BD0)
COUNTED_CAMERA_CALL(4, 000A3D10)
COUNTED_CAMERA_CALL(5, 000A59B0)
COUNTED_CAMERA_CALL(6, 000A58B0)
COUNTED_CAMERA_CALL(7, 000A58C0)
COUNTED_CAMERA_CALL(8, 000A58E0)
COUNTED_CAMERA_CALL(9, 000A3E50)
COUNTED_CAMERA_CALL(10, 000A4100)
COUNTED_CAMERA_CALL(11, 000A5A00)
COUNTED_CAMERA_CALL(12, 000A5A70)
COUNTED_CAMERA_CALL(13, 000A5AC0)
COUNTED_CAMERA_CALL(14, 000A5AF0)
COUNTED_CAMERA_CALL(15, 000A4890)
COUNTED_CAMERA_CALL(16, 000A4D80)
COUNTED_CAMERA_CALL(17, 000A4C30)
