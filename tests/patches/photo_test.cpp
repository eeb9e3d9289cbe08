// Photo mode on the replaced launch clock: how it is asked for and
// refused, the buttons while it is on, the flight of its camera, and the
// world freeze's skips of the frame loop.
#include "patches/map_selector.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"
#include "window/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace pad_test;

constexpr uint16_t k_back = 0x20;

// The game's camera body: the eye behind the player, looking at it.
void game_camera(uint32_t address) {
    if (address != 0x000A28B0) return;
    const float eye[3] = {10, 3, 12}, target[3] = {10, 0, 20};
    for (int i = 0; i < 3; i++) {
        put_f32(k_camera + k_cam_eye + 4 * i, eye[i]);
        put_f32(k_camera + k_cam_target + 4 * i, target[i]);
    }
}

bool pinned() {
    applied_photo_requests();
    return g_pin_on != 0;
}

TEST(PhotoMode, BackHeldForPointEightSecondsStartsItAtTheNextCameraUpdate) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the controller backend and photo mode's statics
    rig r;
    place_camera();
    g_body_hook = game_camera;
    vlyn_test::stderr_capture out;
    struct step {
        double t;
        bool back;
        uint32_t request_after_read, on_after_update;
    } const steps[] = {
        {2.0, true, 0, 0},  {2.5, true, 0, 0}, {2.79, true, 0, 0},  // 0.79 s: nothing
        {2.8, false, 0, 0},                                         // released: the count restarts
        {3.0, true, 0, 0},  {3.5, true, 0, 0}, {3.79, true, 0, 0}, {3.80001, true, 1, 1},  // 0.8 s
    };
    for (const step& s : steps) {
        at(s.t);
        r.pad(s.back ? k_back : 0);
        const read_result got = read_pad();
        EXPECT_EQ(got.state.buttons, s.back ? k_back : 0) << s.t << ": the game sees back meanwhile";
        EXPECT_EQ(g_photo.photo_request, s.request_after_read) << s.t;
        EXPECT_EQ(g_photo.photo_active, 0u) << s.t << ": not before the camera update";
        camera_update();
        EXPECT_EQ(g_photo.photo_active, s.on_after_update) << s.t;
        EXPECT_EQ(g_photo.photo_request, 0u) << s.t << ": taken at every camera update";
    }
    EXPECT_EQ(g_photo.photo_camera, k_camera);
    EXPECT_EQ(g_photo.photo_freeze, 1u);
    EXPECT_TRUE(pinned());
    EXPECT_EQ(lines_with(out.finish(), "[PHOTO]"), "[PHOTO] on, at 10.0 3.0 12.0\n");
}

// The menu's command asks too; the game's event cameras (modes 12 and 14)
// refuse a request, and end photo mode when they come while it is on.
TEST(PhotoMode, TheMenuAsksAndTheGamesEventCamerasRefuseOrEndIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    r.pad();
    place_camera();
    g_body_hook = game_camera;
    vlyn_test::stderr_capture out;
    at(1);
    nv_window_request_photo();
    read_pad();
    EXPECT_EQ(g_photo.photo_request, 1u);
    EXPECT_EQ(g_photo_request.load(), 0u) << "the window's request was taken";
    camera_update();
    EXPECT_EQ(g_photo.photo_active, 1u);
    put(k_camera + k_cam_mode, 12);
    camera_update();
    EXPECT_EQ(g_photo.photo_active, 0u);
    EXPECT_EQ(g_photo.photo_freeze, 0u);
    EXPECT_FALSE(pinned());
    for (uint32_t mode : {14u, 12u}) {
        put(k_camera + k_cam_mode, mode);
        nv_window_request_photo();
        read_pad();
        camera_update();
        EXPECT_EQ(g_photo.photo_active, 0u) << mode;
        EXPECT_EQ(g_photo.photo_request, 0u) << mode << ": dropped, not kept";
        put(k_camera + k_cam_mode, 1);
        camera_update();
        EXPECT_EQ(g_photo.photo_active, 0u) << mode;
    }
    EXPECT_EQ(lines_with(out.finish(), "[PHOTO]"), "[PHOTO] on, at 10.0 3.0 12.0\n[PHOTO] off (an event)\n");
}

// While photo mode is on the game receives an empty state (the packet
// number kept). A held at the start toggles nothing until it is released
// and pressed again; Y hides the HUD and the end brings it back; B and
// back end it, back only once it was released after the start.
TEST(PhotoMode, ItsButtonsActOnANewPressAndTheGameSeesNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    place_camera();
    g_body_hook = game_camera;
    vlyn_test::stderr_capture out;
    at(1);
    r.pad(0, {{0, 1.0f}});
    nv_window_request_photo();
    read_pad();
    camera_update();
    ASSERT_EQ(g_photo.photo_active, 1u);
    EXPECT_EQ(g_photo.help_shown, 1u);
    struct step {
        uint16_t buttons;
        float a, b, y;
        uint32_t help, hud, on;
    } const steps[] = {
        {0, 1, 0, 0, 1, 0, 1},     // A still held from the start
        {0, 0, 0, 0, 1, 0, 1},     // released
        {0, 1, 0, 0, 0, 0, 1},     // pressed: the help goes
        {0, 1, 0, 0, 0, 0, 1},     // held
        {0, 0, 0, 0, 0, 0, 1},     //
        {0, 1, 0, 0, 1, 0, 1},     // pressed: the help again
        {0, 0, 0, 1, 1, 1, 1},     // Y: the HUD hidden
        {0, 0, 0, 0, 1, 1, 1},     //
        {0x0F, 0, 0, 0, 1, 1, 1},  // the d-pad does nothing
        {0, 0, 1, 0, 1, 0, 0},     // B: off, the HUD back
    };
    for (const step& s : steps) {
        r.pad(s.buttons, {{0, s.a}, {1, s.b}, {3, s.y}}, 0.5f, 0.5f, 0.5f, 0.5f);
        const read_result got = read_pad();
        xbox_pad_state empty{};
        empty.packet = got.state.packet;
        EXPECT_EQ(memcmp(&got.state, &empty, 22), 0) << "the game's state is empty";
        EXPECT_EQ(g_photo.help_shown, s.help);
        EXPECT_EQ(g_photo.hud_hidden, s.hud);
        EXPECT_EQ(g_hide_hud.load(), int(s.hud));
        EXPECT_EQ(g_photo.photo_active, s.on);
        camera_update();
    }
    // Back held at the start ends it only once pressed again.
    r.pad(k_back);
    nv_window_request_photo();
    read_pad();
    camera_update();
    ASSERT_EQ(g_photo.photo_active, 1u);
    read_pad();
    EXPECT_EQ(g_photo.photo_active, 1u);
    r.pad();
    read_pad();
    r.pad(k_back);
    read_pad();
    EXPECT_EQ(g_photo.photo_active, 0u);
    // Leaving with back and holding it on asks for nothing before 0.8 s.
    camera_update();
    at(2.0);
    read_pad();
    EXPECT_EQ(g_photo.photo_request, 0u) << "the hold before the start does not count";
    EXPECT_EQ(lines_with(out.finish(), "[PHOTO]"),
              "[PHOTO] on, at 10.0 3.0 12.0\n[PHOTO] off (B or Back)\n[PHOTO] on, at 10.0 3.0 12.0\n"
              "[PHOTO] off (B or Back)\n");
}

// The menu's Photo Mode chosen while photo mode or the map selector has
// the pad is taken and dropped: leaving with B does not start photo mode
// again, and the world runs on.
TEST(PhotoMode, AMenuRequestWhileThePadIsTakenIsDropped) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    place_camera();
    g_body_hook = game_camera;
    at(1);
    struct holder {
        const char* name;
        void (*take)();
        const char* lines;
    } const holders[] = {
        {"photo mode", [] { nv_window_request_photo(); }, "[PHOTO] on, at 10.0 3.0 12.0\n[PHOTO] off (B or Back)\n"},
        {"the map selector", [] { map_selector_request_open(); }, ""},
    };
    for (const holder& h : holders) {
        vlyn_test::stderr_capture out;
        r.pad();
        h.take();
        frame();
        frame();
        ASSERT_TRUE(g_photo.photo_active || g_map_panel.open) << h.name;
        nv_window_request_photo();
        frame();
        EXPECT_EQ(g_photo_request.load(), 0u) << h.name << ": taken";
        r.pad(0, {{1, 1.0f}});
        frame();
        EXPECT_EQ(g_photo.photo_active, 0u) << h.name;
        EXPECT_EQ(g_map_panel.open, 0u) << h.name;
        r.pad();
        for (int i = 0; i < 3; i++) {
            frame();
            EXPECT_EQ(g_photo.photo_active, 0u) << h.name << ": stays off";
            EXPECT_EQ(g_photo.photo_freeze, 0u) << h.name;
        }
        EXPECT_EQ(lines_with(out.finish(), "[PHOTO]"), h.lines) << h.name;
    }
}

// With VLYN_PHOTO_FREEZE=0 the world runs on: no step is skipped, nothing
// is pinned, and the camera still flies.
TEST(PhotoMode, WithTheFreezeOffTheWorldRunsAndTheCameraStillFlies) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_PHOTO_FREEZE", "0", 1);
    rig r;
    r.pad();
    place_camera();
    g_body_hook = game_camera;
    vlyn_test::stderr_capture quiet;
    at(1);
    nv_window_request_photo();
    frame();
    ASSERT_EQ(g_photo.photo_active, 1u);
    EXPECT_EQ(g_photo.photo_freeze, 0u);
    EXPECT_FALSE(pinned());
    g_bodies_run.clear();
    call_override(sub_0006F8C0, 0x0006F8C0, 0x0001247C);
    g_ecx = k_camera;
    call_override(sub_00011D00, 0x00011D00, 0x0001254C);
    EXPECT_EQ(g_bodies_run, (std::vector<uint32_t>{0x0006F8C0, 0x00011D00}));
    r.pad(0, {}, 0, 1.0f);  // the left stick forward
    frame();
    frame();
    // Two frames' moves along the view, which looks down at the player.
    float eye[3];
    eye_of(eye);
    const float pitch = std::atan2(-3.0f, 8.0f), step = 2 * 110 * 0.016666668f;
    EXPECT_NEAR(eye[2], 12 + step * std::cos(pitch), 0.01f);
    EXPECT_NEAR(eye[1], 3 + step * std::sin(pitch), 0.01f);
    EXPECT_NEAR(eye[0], 10, 1e-4);
    // The game's event camera still ends it.
    put(k_camera + k_cam_mode, 14);
    frame();
    EXPECT_EQ(g_photo.photo_active, 0u);
}

// The flight, as one table of inputs and time steps from a camera at the
// origin: yaw and pitch, the eye, the target 40 ahead, and whether the
// camera counts as turned away from its start.
TEST(PhotoFlight, InputsAndTimeStepsAsOneTable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    reset();
    place_camera();
    const float half_pi = 1.5707964f;
    struct row {
        const char* what;
        float yaw, pitch;  // before, also the start
        float lx, ly, rx, ry, lt, rt, dt;
        float want_yaw, want_pitch, eye_x, eye_y, eye_z;
        bool turned;
    } const rows[] = {
        {"a right turn", 0, 0, 0, 0, 1, 0, 0, 0, 0.1f, 0.18f, 0, 0, 0, 0, true},
        {"a small turn counts not", 0, 0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0.018f, 0, 0, 0, 0, false},
        {"up", 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1.3f, 0, 0, 0, true},
        {"up to the limit", 0, 1.3f, 0, 0, 0, 1, 0, 0, 1, 0, 1.45f, 0, 0, 0, true},
        {"down to the limit", 0, -1.3f, 0, 0, 0, -1, 0, 0, 1, 0, -1.45f, 0, 0, 0, true},
        {"the yaw has no limit", 10, 0, 0, 0, 1, 0, 0, 0, 1, 11.8f, 0, 0, 0, 0, true},
        {"forward", 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 55, false},
        {"sideways, facing +x", half_pi, 0, 1, 0, 0, 0, 0, 0, 0.5f, half_pi, 0, 0, 0, -55, false},
        {"forward, looking up", 0, half_pi / 2, 0, 1, 0, 0, 0, 0, 0.5f, 0, half_pi / 2, 0, 38.89087f, 38.89087f, false},
        {"up with the triggers", 0, 0, 0, 0, 0, 0, 0.5f, 1, 0.1f, 0, 0, 0, 3.5f, 0, false},
    };
    for (const row& w : rows) {
        g_photo = photo_statics{};
        g_photo.photo_active = 1;
        g_photo.yaw = g_photo.start_yaw = w.yaw;
        g_photo.pitch = g_photo.start_pitch = w.pitch;
        g_photo.left_x = w.lx;
        g_photo.left_y = w.ly;
        g_photo.right_x = w.rx;
        g_photo.right_y = w.ry;
        g_photo.left_trigger = w.lt;
        g_photo.right_trigger = w.rt;
        EXPECT_TRUE(photo_camera_update(k_camera, w.dt)) << w.what;
        EXPECT_NEAR(g_photo.yaw, w.want_yaw, 1e-5) << w.what;
        EXPECT_NEAR(g_photo.pitch, w.want_pitch, 1e-5) << w.what;
        float eye[3], target[3];
        eye_of(eye);
        target_of(target);
        const float want_eye[3] = {w.eye_x, w.eye_y, w.eye_z};
        const float cp = std::cos(w.want_pitch),
                    forward[3] = {cp * std::sin(w.want_yaw), std::sin(w.want_pitch), cp * std::cos(w.want_yaw)};
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(eye[i], want_eye[i], 1e-3) << w.what << " eye " << i;
            EXPECT_NEAR(target[i], want_eye[i] + 40 * forward[i], 1e-3) << w.what << " target " << i;
        }
        applied_photo_requests();
        EXPECT_EQ(g_pin_turned, w.turned ? 1 : 0) << w.what;
    }
}

// The pad's values as camera input: a dead zone of 0.18 on each axis, the
// rest stretched to full range; the triggers over 255.
TEST(PhotoFlight, TheSticksDeadZoneAndTheTriggers) {
    reset();
    struct row {
        int16_t v;
        float want;
    } const rows[] = {
        {0, 0}, {5898, 0}, {-5898, 0}, {5899, 0.0000350f}, {16384, 0.3902625f}, {32767, 1}, {-32768, -1.0000372f},
    };
    for (const row& w : rows) {
        xbox_pad_state s{};
        s.rx = s.lx = w.v;
        s.analog[6] = 51;
        s.analog[7] = 255;
        g_photo = photo_statics{};
        g_photo.prev_a = g_photo.prev_b = g_photo.prev_y = 1;
        g_photo.prev_back = 1;
        photo_pad_input(s);
        EXPECT_NEAR(g_photo.right_x, w.want, 1e-6) << w.v;
        EXPECT_NEAR(g_photo.left_x, w.want, 1e-6) << w.v;
        EXPECT_NEAR(g_photo.left_trigger, 0.2f, 1e-6);
        EXPECT_NEAR(g_photo.right_trigger, 1.0f, 1e-6);
    }
}

// The freeze as one table: each step called from its own return address
// and from another, frozen and not; the object step with the camera's
// class, another class and a camera that fails its test.
TEST(WorldFreeze, TheFrameLoopsStepsAndItsObjectStepAsOneTable) {
    reset();
    g_rstick_cam.store(0);
    place_camera();
    g_photo = photo_statics{};
    g_photo.photo_camera = k_camera;
    std::vector<uint32_t> returns_seen, ecx_seen;
    g_body_hook = [&](uint32_t address) {
        returns_seen.push_back(word(g_esp));
        ecx_seen.push_back(g_ecx);
        if (address != 0x000A28B0) g_eax = 0xB0D1;
    };
    struct row {
        const char* what;
        recomp_func fn;
        uint32_t address, return_address;
        bool frozen;
        std::vector<uint32_t> bodies;
        uint32_t eax;
    };
    std::vector<row> rows;
    const recomp_func steps[] = {sub_0006F8C0, sub_0001DF30, sub_00065800, sub_00066AD0,
                                 sub_00024AE0, sub_00066110, sub_00015130};
    for (size_t i = 0; i < 7; i++) {
        const frame_loop_step& s = k_frame_loop_steps[i];
        const uint32_t other = k_frame_loop_steps[(i + 1) % 7].return_address;
        rows.push_back({"a step from the loop, frozen", steps[i], s.function, s.return_address, true, {}, 0x1234});
        rows.push_back({"a step from elsewhere, frozen", steps[i], s.function, other, true, {s.function}, 0xB0D1});
        rows.push_back({"a step from the loop", steps[i], s.function, s.return_address, false, {s.function}, 0xB0D1});
    }
    rows.push_back({"the object step from the loop, frozen",
                    sub_00011D00,
                    0x00011D00,
                    0x0001254C,
                    true,
                    {0x001BA8A0, 0x000A28B0},
                    0xB0D1});
    rows.push_back(
        {"the object step from elsewhere, frozen", sub_00011D00, 0x00011D00, 0x0001247C, true, {0x00011D00}, 0xB0D1});
    rows.push_back({"the object step", sub_00011D00, 0x00011D00, 0x0001254C, false, {0x00011D00}, 0xB0D1});
    for (const row& w : rows) {
        g_bodies_run.clear();
        returns_seen.clear();
        ecx_seen.clear();
        g_photo.photo_freeze = w.frozen;
        g_eax = 0x1234;
        g_ecx = 0x5555;
        EXPECT_EQ(call_override(w.fn, w.address, w.return_address), w.eax) << w.what << std::hex << " " << w.address;
        EXPECT_EQ(g_bodies_run, w.bodies) << w.what << std::hex << " " << w.address;
    }
    // The frozen object step ran the identity routine in the step's first
    // call site and the camera's update in its second, for the photo
    // camera.
    g_photo.photo_freeze = 1;
    g_bodies_run.clear();
    returns_seen.clear();
    ecx_seen.clear();
    call_override(sub_00011D00, 0x00011D00, 0x0001254C);
    EXPECT_EQ(returns_seen, (std::vector<uint32_t>{0x00011D63, 0x00011D6A}));
    EXPECT_EQ(ecx_seen.back(), k_camera);
    // A camera that lost its class, or fails its test, is not touched.
    for (uint32_t camera_class : {0x001CD51Cu, 0u}) {
        put(k_camera, camera_class);
        g_bodies_run.clear();
        g_eax = 0x1234;
        EXPECT_EQ(call_override(sub_00011D00, 0x00011D00, 0x0001254C), 0x1234u);
        EXPECT_TRUE(g_bodies_run.empty());
    }
    put(k_camera, k_game_camera_class);
    g_photo.photo_camera = 0x0000FFF0;
    g_bodies_run.clear();
    call_override(sub_00011D00, 0x00011D00, 0x0001254C);
    EXPECT_TRUE(g_bodies_run.empty());
    g_photo = photo_statics{};
}

}  // namespace
