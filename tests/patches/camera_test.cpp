// The right-stick camera with a fixed time step (one frame of the
// per-frame update between camera updates): the turn's rates, wrap and
// limits, the trigger, the hold and the return, the restore, the modes,
// the event cameras; and the counted camera routines.
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace pad_test;

constexpr float k_pi = 3.14159265f;
constexpr float k_frame = 0.016666668f;

// The game's camera: every update it puts the eye 8 behind and 3 above the
// player (at 10, 0, 20), looking at it, with heading 0x1000; it counts the
// updates that did not find its own eye again (a turn not put back).
struct game_camera {
    int updates = 0, not_put_back = 0;
    void install() {
        g_body_hook = [this](uint32_t address) {
            if (address != 0x000A28B0 && address != 0x000A5070) return;
            float eye[3];
            eye_of(eye);
            if (updates > 0 &&
                (eye[0] != 10 || eye[1] != 3 || eye[2] != 12 || word(k_camera + k_cam_heading) != 0x1000))
                not_put_back++;
            if (address == 0x000A5070) return;
            updates++;
            place_eye(0, 3, -8);
            put(k_camera + k_cam_heading, 0x1000);
        };
    }
    static void place_eye(float dx, float dy, float dz) {
        const float eye[3] = {10 + dx, dy, 20 + dz};
        for (int i = 0; i < 3; i++) put_f32(k_camera + k_cam_eye + 4 * i, eye[i]);
    }
};

// The rig with the camera placed and the game's camera body installed.
struct camera_rig : rig {
    game_camera game;
    camera_rig() {
        place_camera();
        game.install();
    }
};

// The eye the turn by yaw makes of the game's (no pitch).
void expect_eye_turned_by(float yaw, const char* what) {
    float eye[3];
    eye_of(eye);
    EXPECT_NEAR(eye[0], 10 - 8 * std::sin(yaw), 1e-3) << what;
    EXPECT_NEAR(eye[1], 3, 1e-4) << what;
    EXPECT_NEAR(eye[2], 20 - 8 * std::cos(yaw), 1e-3) << what;
}

int32_t heading_for(float yaw) { return int16_t(uint16_t(0x1000 + int32_t(std::lround(yaw * 10430.378f)))); }

// Full deflection: 2.6 rad a second, so 60 frames turn the view by 2.6;
// the heading turns with it; the game's right stick reads as centred from
// the first camera update on, and the game finds its own eye each time.
// Past pi the yaw wraps.
TEST(RightStickCamera, FullDeflectionTurnsTwoPointSixRadiansASecondAndWrapsPastPi) {
    if (vlyn_test::ran_in_fresh_process()) return;
    camera_rig r;
    game_camera& game = r.game;
    r.pad(0, {}, 0, 0, 1.0f, 0);
    at(1);
    const read_result first = frame();  // dt 0: the first update
    EXPECT_EQ(first.state.rx, 32767) << "no camera update yet";
    for (int i = 0; i < 60; i++) {
        at(1 + (i + 1) * k_frame);
        EXPECT_EQ(frame().state.rx, 0);
    }
    EXPECT_NEAR(g_rcam.yaw, 2.6f, 1e-4);
    EXPECT_EQ(g_rcam.pitch, 0.0f);
    expect_eye_turned_by(g_rcam.yaw, "after 60 frames");
    EXPECT_EQ(int32_t(word(k_camera + k_cam_heading)), heading_for(g_rcam.yaw));
    for (int i = 0; i < 25; i++) frame();
    const float turned = 2.6f + 25 * 2.6f * k_frame;
    EXPECT_NEAR(g_rcam.yaw, turned - 2 * k_pi, 1e-3) << "wrapped";
    expect_eye_turned_by(turned, "past pi");
    EXPECT_EQ(int32_t(word(k_camera + k_cam_heading)), heading_for(g_rcam.yaw));
    EXPECT_EQ(game.not_put_back, 0);
    EXPECT_EQ(game.updates, 86);
}

// Half deflection: the radial dead zone of 0.2 leaves 0.375 of 16384, and
// the square-root curve turns 2.6 x 0.375 x sqrt(0.375), about 0.60 rad a
// second; a stick inside the dead zone turns nothing.
TEST(RightStickCamera, HalfDeflectionAfterTheDeadZoneAndTheCurve) {
    if (vlyn_test::ran_in_fresh_process()) return;
    camera_rig r;
    r.pad(0, {}, 0, 0, axis(16384), 0);
    for (int i = 0; i < 61; i++) frame();
    EXPECT_NEAR(g_rcam.stick_x, 0.375f, 1e-4);
    EXPECT_NEAR(g_rcam.yaw, 2.6f * 0.375f * std::sqrt(0.375f), 1e-3);
    EXPECT_NEAR(g_rcam.yaw, 0.597f, 1e-3);
    // Inside the dead zone (a radius of 0.19): no input, and the turn holds.
    const float held = g_rcam.yaw;
    r.pad(0, {}, 0, 0, axis(4400), axis(4400));
    frame();
    EXPECT_EQ(g_rcam.stick_x, 0.0f);
    EXPECT_EQ(g_rcam.stick_y, 0.0f);
    EXPECT_EQ(g_rcam.yaw, held);
}

// The pitch offset stops at 0.6; the eye's elevation above the target is
// held within [min(e, -0.3), max(e, 1.2)] of the game's own elevation e:
// looking down it stops at 1.2 rad, or at the game's if that is higher.
TEST(RightStickCamera, ThePitchAndTheElevationLimits) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    r.pad(0, {}, 0, 0, 0, 1.0f);
    place_camera();
    for (int i = 0; i < 61; i++) frame();
    EXPECT_NEAR(g_rcam.pitch, 0.6f, 1e-6) << "1.4 rad a second, held at 0.6";
    r.pad();
    struct row {
        float elevation, pitch, want;
    } const rows[] = {
        {0.358f, -0.6f, 0.958f}, {0.927f, -0.6f, 1.2f}, {1.3f, -0.6f, 1.3f},   // looking down
        {0.358f, 0.6f, -0.242f}, {0.0f, 0.6f, -0.3f},   {-0.5f, 0.6f, -0.5f},  // looking up
    };
    constexpr float k_distance = 8.5f;
    for (const row& w : rows) {
        game_camera::place_eye(0, k_distance * std::sin(w.elevation), -k_distance * std::cos(w.elevation));
        g_rcam.restore.pending = 0;
        g_rcam.stick_x = g_rcam.stick_y = 0;
        g_rcam.yaw = 0.001f;
        g_rcam.pitch = w.pitch;
        g_rcam.idle = 0;
        camera_update();  // the recording body leaves the eye as placed
        float eye[3];
        eye_of(eye);
        const float dx = eye[0] - 10, dy = eye[1], dz = eye[2] - 20;
        EXPECT_NEAR(std::atan2(dy, std::sqrt(dx * dx + dz * dz)), w.want, 1e-3) << w.elevation << " " << w.pitch;
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), k_distance, 1e-3) << "the distance stays";
    }
}

// The left trigger snaps the view back behind the player; a released stick
// leaves the turn for 0.6 s, then it returns with a time constant of 0.3 s.
TEST(RightStickCamera, TheTriggerSnapsBackAndALetGoStickHoldsThenReturns) {
    if (vlyn_test::ran_in_fresh_process()) return;
    camera_rig r;
    game_camera& game = r.game;
    r.pad(0, {}, 0, 0, 1.0f, 0);
    for (int i = 0; i < 21; i++) frame();
    EXPECT_NEAR(g_rcam.yaw, 20 * 2.6f * k_frame, 1e-4);
    r.pad(0, {{6, 1.0f}}, 0, 0, 1.0f, 0);
    frame();
    EXPECT_EQ(g_rcam.yaw, 0.0f);
    expect_eye_turned_by(0, "snapped back");
    r.pad(0, {}, 0, 0, 1.0f, 0);
    for (int i = 0; i < 20; i++) frame();
    const float turned = g_rcam.yaw;
    r.pad();
    for (int i = 0; i < 35; i++) frame();  // 0.58 s
    EXPECT_EQ(g_rcam.yaw, turned) << "held";
    for (int i = 0; i < 2 + 18; i++) frame();  // past 0.6 s, then 0.3 s more
    // 19 or 20 returning steps, as the idle time's sum reaches 0.6 s.
    EXPECT_GE(g_rcam.yaw / turned, std::exp(-20 * k_frame / 0.3f) - 1e-3f);
    EXPECT_LE(g_rcam.yaw / turned, std::exp(-19 * k_frame / 0.3f) + 1e-3f);
    for (int i = 0; i < 300; i++) frame();
    EXPECT_EQ(g_rcam.yaw, 0.0f) << "below 1e-4: back to the game's own";
    expect_eye_turned_by(0, "returned");
    EXPECT_EQ(game.not_put_back, 0);
}

// The restore: a turned eye found bit for bit is put back with the heading
// before the game's next update; an eye something else moved drops the
// turn and says so, and the game keeps its values. With the log at 2 every
// update prints a line.
TEST(RightStickCamera, TheRestorePutsBackItsOwnEyeAndDropsAMovedOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_RCAM_LOG", "2", 1);
    camera_rig r;
    game_camera& game = r.game;
    r.pad(0, {}, 0, 0, 1.0f, 0);
    vlyn_test::stderr_capture out;
    at(2);
    for (int i = 0; i < 3; i++) frame();
    EXPECT_EQ(game.not_put_back, 0);
    // Something else moves the eye after the update: the game finds the
    // moved eye (not put back), and the turn is dropped.
    game_camera::place_eye(1, 3, -8);
    r.pad();
    frame_update();
    EXPECT_EQ(g_rcam.yaw, 0.0f);
    EXPECT_EQ(g_rcam.pitch, 0.0f);
    float eye[3];
    eye_of(eye);
    EXPECT_EQ(eye[0], 11.0f) << "the game's eye stays as the other left it";
    EXPECT_EQ(word(k_camera + k_cam_heading), uint32_t(heading_for(2 * 2.6f * k_frame))) << "and the heading";
    camera_update();
    // A heading the game changed itself is not put back either.
    r.pad(0, {}, 0, 0, 1.0f, 0);
    frame();
    put(k_camera + k_cam_heading, 0x2222);
    frame_update();
    eye_of(eye);
    EXPECT_EQ(eye[2], 12.0f) << "the eye put back";
    EXPECT_EQ(word(k_camera + k_cam_heading), 0x2222u);
    const std::string err = out.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"[RCAM] t=2.000 flip 0 frame 1 (+1) dt 0.0000 | stick 1.00 0.00 | yaw 0.000 pitch 0.000",
              "[RCAM] t=2.000 flip 0 frame 2 (+1) dt 0.0167 | stick 1.00 0.00 | yaw 2.483 pitch 0.000",
              "[RCAM] t=2.000 flip 0 frame 3 (+1) dt 0.0167 | stick 1.00 0.00 | yaw 4.966 pitch 0.000",
              "[RCAM] t=2.00 the eye was moved by something else: turn dropped"}))
        << err;
    EXPECT_EQ(count_of(err, "turn dropped"), 1) << err;
}

// The modes: RECOMP_RSTICK_CAMERA unset or empty asks the preference at
// every update; "0" turns the camera off whatever the preference says; "2"
// (tracking) never writes the heading; "1" writes the game's heading plus
// the rounded offset, again each frame.
TEST(RightStickCamera, TheModesAsOneTable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // each row's child starts from this process
    struct row {
        const char* value;
        int pref;
        bool turns, heading;
    } const rows[] = {
        {nullptr, 0, false, false}, {nullptr, 1, true, true}, {nullptr, 2, true, false}, {"", 2, true, false},
        {"0", 1, false, false},     {"2", 1, true, false},    {"1", 0, true, true},      {"-3", 0, true, true},
    };
    for (const row& w : rows) {
        const vlyn_test::child_result c = with_switch("RECOMP_RSTICK_CAMERA", w.value, [&w] {
            camera_rig r;
            g_rstick_cam.store(w.pref);
            const game_camera& game = r.game;
            r.pad(0, {}, 0, 0, 1.0f, 0);
            int headings_right = 0;
            for (int i = 0; i < 11; i++) {
                frame();
                if (int32_t(word(k_camera + k_cam_heading)) == (w.heading ? heading_for(g_rcam.yaw) : 0x1000))
                    headings_right++;
            }
            float eye[3];
            eye_of(eye);
            printf("yaw %s eye %s headings %d put back %s\n", g_rcam.yaw != 0 ? "turned" : "0",
                   eye[0] != 10 ? "turned" : "the game's", headings_right, game.not_put_back == 0 ? "yes" : "no");
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, std::string("yaw ") + (w.turns ? "turned" : "0") + " eye " +
                             (w.turns ? "turned" : "the game's") + " headings 11 put back yes\n")
            << (w.value ? w.value : "unset") << " " << w.pref;
    }
}

// VLYN_RCAM_FIXED holds the turn at that many degrees whatever the stick
// does; a value that is no angle turns nothing.
TEST(RightStickCamera, AFixedTurnInDegrees) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const char* degrees : {"90", "-450", "inf"}) {
        const vlyn_test::child_result c = with_switch("VLYN_RCAM_FIXED", degrees, [] {
            camera_rig r;
            r.pad(0, {}, 0, 0, 0, 1.0f);
            for (int i = 0; i < 3; i++) frame();
            float eye[3];
            eye_of(eye);
            printf("yaw %.4f pitch %.1f eye %.2f %.2f %.2f put back %d\n", g_rcam.yaw, g_rcam.pitch, eye[0], eye[1],
                   eye[2], r.game.not_put_back);
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        const std::string want =
            std::string(degrees) == "inf"  ? "yaw 0.0000 pitch 0.0 eye 10.00 3.00 12.00 put back 0\n"
            : std::string(degrees) == "90" ? "yaw 1.5708 pitch 0.0 eye 2.00 3.00 20.00 put back 0\n"
                                           : "yaw -1.5708 pitch 0.0 eye 18.00 3.00 20.00 put back 0\n";
        EXPECT_EQ(c.out, want) << degrees;
    }
}

// An event camera (mode 12) turns the camera off at once: no turn, and the
// game's right stick back at the next read. A camera that fails its test is
// not touched, and the stick comes back 0.25 s after the last update that
// turned.
TEST(RightStickCamera, AnEventCameraTurnsItOffAndTheStickComesBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    camera_rig r;
    r.pad(0, {}, 0, 0, 1.0f, 0);
    at(1);
    for (int i = 0; i < 5; i++) frame();
    EXPECT_GT(g_rcam.yaw, 0.0f);
    put(k_camera + k_cam_mode, 12);
    EXPECT_EQ(frame().state.rx, 0) << "blocked by the last turn";
    EXPECT_EQ(g_rcam.yaw, 0.0f);
    expect_eye_turned_by(0, "an event camera");
    EXPECT_EQ(g_rcam.stick_block, 0.0);
    EXPECT_EQ(read_pad().state.rx, 32767);
    put(k_camera + k_cam_mode, 1);
    for (int i = 0; i < 3; i++) frame();
    EXPECT_EQ(read_pad().state.rx, 0);
    at(1.2);
    camera_update(0x0000FFF0);  // fails the test
    EXPECT_EQ(read_pad().state.rx, 0);
    at(1.249);
    EXPECT_EQ(read_pad().state.rx, 0);
    at(1.26);
    EXPECT_EQ(read_pad().state.rx, 32767);
}

// The time step: frames counted since the previous update (at most 6), or
// with VLYN_RCAM_CLOCK the launch clock (at most 0.1 s); a frozen world's
// camera update counts its own frames. The per-frame update records the
// camera mode and the player.
TEST(RightStickCamera, TheTimeStepComesFromTheFramesOrTheClock) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const char* clock : {static_cast<const char*>(nullptr), "1"}) {
        const vlyn_test::child_result c = with_switch("VLYN_RCAM_CLOCK", clock, [] {
            rig r;
            r.pad(0, {}, 0, 0, 1.0f, 0);
            place_camera();
            at(1);
            frame();
            float before = g_rcam.yaw;
            auto step = [&] {
                const float d = (g_rcam.yaw - before) / 2.6f;
                before = g_rcam.yaw;
                return d;
            };
            at(1.05);
            frame();  // one frame, 0.05 s
            const float one = step();
            at(1.5);
            for (int i = 0; i < 9; i++) frame_update();
            read_pad();
            camera_update();  // nine frames, 0.45 s
            const float nine = step();
            g_photo.photo_freeze = 1;  // as while photo mode freezes the world
            at(1.52);
            camera_update();
            const float frozen = step();
            g_photo.photo_freeze = 0;
            printf("%.4f %.4f %.4f mode %u player %08X at %.0f %.0f %.0f\n", one, nine, frozen, g_rcam.camera_mode,
                   g_rcam.player, g_rcam.player_position[0], g_rcam.player_position[1], g_rcam.player_position[2]);
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, std::string(clock ? "0.0500 0.1000 0.0200" : "0.0167 0.1000 0.0167") +
                             " mode 1 player 00402000 at 10 0 20\n")
            << (clock ? "the launch clock" : "the frames");
    }
}

// Each counted routine counts its calls in its own counter, the camera
// update first, and runs its body.
TEST(CameraCensus, EachCountedRoutineCountsItsCallsAndRunsItsBody) {
    if (vlyn_test::ran_in_fresh_process()) return;
    reset();
    g_rstick_cam.store(0);
    const recomp_func counted[] = {sub_000A28B0, sub_000A2960, sub_000A3A70, sub_000A3BD0, sub_000A3D10, sub_000A59B0,
                                   sub_000A58B0, sub_000A58C0, sub_000A58E0, sub_000A3E50, sub_000A4100, sub_000A5A00,
                                   sub_000A5A70, sub_000A5AC0, sub_000A5AF0, sub_000A4890, sub_000A4D80, sub_000A4C30};
    static_assert(sizeof counted / sizeof counted[0] == k_counted_camera_call_count);
    for (size_t i = 0; i < k_counted_camera_call_count; i++) {
        for (size_t k = 0; k <= i; k++) call_override(counted[i], k_counted_camera_calls[i], k_from);
        EXPECT_EQ(g_cam_calls[i], i + 1) << std::hex << k_counted_camera_calls[i];
        EXPECT_EQ(g_bodies_run.back(), k_counted_camera_calls[i]);
    }
}

}  // namespace
