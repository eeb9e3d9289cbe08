// The widescreen patches over recording bodies: what the game's projection
// set-up, culling set-up and SetTransform see and what stays after, the
// per-mission rule, and the camera re-set in the next per-frame update.
#include "gpu/display.h"
#include "patches/widescreen.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace pad_test;

constexpr uint32_t k_device = k_scratch + 0x4000, k_matrix = k_scratch + 0x4200, k_holder = k_scratch + 0x4300;

void wide(bool on) {
    nv2a_set_wide_aspect(k_aspect_16_9);
    nv2a_set_widescreen(on ? 1 : 0);
    nv2a_set_wide_scene(1);
}
void place_device(uint32_t cls = k_game_camera_device_class) {
    memset(guest_host(k_device), 0, 0x80);
    put(k_device, cls);
}
// The game's culling set-up leaves slope 1 (a 90-degree view).
void game_planes(uint32_t address) {
    if (address != 0x00153A90) return;
    const float a = 1.0f, r = std::sqrt(2.0f);
    put_f32(k_game_side_planes + 0, r);
    put_f32(k_game_side_planes + 4, -a);
    put_f32(k_game_side_planes + 8, r);
    put_f32(k_game_side_planes + 12, a);
}
void projection_setup() {
    g_ecx = k_device;
    call_override(sub_00153EC0, 0x00153EC0, 0x00012345);
}
void culling_setup() {
    g_ecx = k_device;
    call_override(sub_00153A90, 0x00153A90, 0x00012345);
}
// A perspective (m23 1, m33 0) or orthographic (m23 0, m33 1) matrix.
void place_matrix(bool perspective) {
    memset(guest_host(k_matrix), 0, 0x40);
    const float m[16] = {1.5f, 0,    0,     0,
                         0.1f, 2.0f, 0,     0,
                         0.2f, 0,    1.01f, perspective ? 1.0f : 0.0f,
                         0.3f, 0,    -0.5f, perspective ? 0.0f : 1.0f};
    for (uint32_t i = 0; i < 16; i++) put_f32(k_matrix + 4 * i, m[i]);
}
float column_seen[4];
void record_column(uint32_t address) {
    if (address != 0x00154420) return;
    for (uint32_t i = 0; i < 4; i++) column_seen[i] = f32(k_matrix + 0x10 * i);
}

// One table over the three set-ups: the wide state, the scale the game
// left, the matrix, and what the bodies saw and what stays.
TEST(Widescreen, ProjectionCullingAndSetTransformFollowTheWideScene) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    pad_now();
    struct row {
        const char* name;
        bool on;
        float scale_before, scale_after;
        bool perspective;
        uint32_t matrix_argument;  // 0: the matrix itself
        float slope_after, column_factor;
    } const rows[] = {
        {"off", false, 1.0f, 1.0f, true, 0, 1.0f, 1.0f},
        {"16:9", true, 1.0f, 0.75f, true, 0, 4.0f / 3.0f, 0.75f},
        {"a scale the game set itself", true, 0.9f, 0.9f, true, 0, 4.0f / 3.0f, 0.75f},
        {"16:9 again", true, 1.0f, 0.75f, true, 0, 4.0f / 3.0f, 0.75f},
        {"switched off: 1.0 back", false, 0.75f, 1.0f, true, 0, 1.0f, 1.0f},
        {"orthographic", true, 1.0f, 0.75f, false, 0, 4.0f / 3.0f, 1.0f},
        {"the device's current matrix", true, 1.0f, 0.75f, true, 0xFFFFFFFF, 4.0f / 3.0f, 0.75f},
    };
    place_device();
    put(k_device + 0x64, k_holder);
    put(k_holder, k_matrix);
    for (const row& c : rows) {
        wide(c.on);
        put_f32(k_game_projection_scale, c.scale_before);
        projection_setup();
        EXPECT_EQ(f32(k_game_projection_scale), c.scale_after) << c.name;
        g_body_hook = game_planes;
        culling_setup();
        const float a = c.slope_after;
        EXPECT_FLOAT_EQ(f32(k_game_side_planes + 12), a) << c.name;
        EXPECT_FLOAT_EQ(f32(k_game_side_planes + 4), -a) << c.name;
        EXPECT_FLOAT_EQ(f32(k_game_side_planes + 0), std::sqrt(a * a + 1)) << c.name;
        EXPECT_FLOAT_EQ(f32(k_game_side_planes + 8), std::sqrt(a * a + 1)) << c.name;
        place_matrix(c.perspective);
        float before[16];
        memcpy(before, guest_host(k_matrix), sizeof before);
        g_body_hook = record_column;
        call_override(sub_00154420, 0x00154420, 0x00012345,
                      {k_device, 1, c.matrix_argument ? c.matrix_argument : k_matrix});
        const float column[4] = {1.5f, 0.1f, 0.2f, 0.3f};
        for (uint32_t i = 0; i < 4; i++) EXPECT_FLOAT_EQ(column_seen[i], column[i] * c.column_factor) << c.name << i;
        EXPECT_EQ(memcmp(before, guest_host(k_matrix), sizeof before), 0) << c.name << ": the game's matrix after";
        // Another kind of transform is never touched.
        call_override(sub_00154420, 0x00154420, 0x00012345, {k_device, 2, k_matrix});
        EXPECT_FLOAT_EQ(column_seen[0], 1.5f) << c.name;
    }
    // The device road refuses pointers that fail their tests.
    wide(true);
    place_matrix(true);
    for (uint32_t holder : {0x0000FFFFu, 0x03FFFFFEu}) {
        put(k_device + 0x64, holder);
        call_override(sub_00154420, 0x00154420, 0x00012345, {k_device, 1, 0xFFFFFFFF});
        EXPECT_FLOAT_EQ(column_seen[0], 1.5f) << std::hex << holder;
    }
    call_override(sub_00154420, 0x00154420, 0x00012345, {0x0000FF00, 1, 0xFFFFFFFF});
    EXPECT_FLOAT_EQ(column_seen[0], 1.5f);
    call_override(sub_00154420, 0x00154420, 0x00012345, {k_device, 1, 0x03FFFFF0});
    EXPECT_FLOAT_EQ(column_seen[0], 1.5f) << "a matrix past the game's RAM";
}

// VLYN_WIDE_NOPROJ: the frame is wide but the game's projection, culling
// and matrices are its own.
TEST(Widescreen, NoProjectionLeavesTheGameAlone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_WIDE_NOPROJ", "", 1);
    rig r;
    wide(true);
    place_device();
    put_f32(k_game_projection_scale, 1.0f);
    projection_setup();
    EXPECT_EQ(f32(k_game_projection_scale), 1.0f);
    g_body_hook = game_planes;
    culling_setup();
    EXPECT_FLOAT_EQ(f32(k_game_side_planes + 12), 1.0f);
    place_matrix(true);
    g_body_hook = record_column;
    call_override(sub_00154420, 0x00154420, 0x00012345, {k_device, 1, k_matrix});
    EXPECT_FLOAT_EQ(column_seen[0], 1.5f);
}

// Mission 90 stays 4:3 unless VLYN_WIDE_TITLE; any other mission widens,
// each change applied once.
TEST(Widescreen, TheTitleMissionStaysFourByThreeUnlessAsked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const char* title : {static_cast<const char*>(nullptr), ""}) {
        const auto got = patch_test::with_switch("VLYN_WIDE_TITLE", title, [title] {
            setenv("VLYN_WIDE_LOG", "", 1);
            rig r;
            pad_now();
            wide(true);
            vlyn_test::stderr_capture out;
            wide_mission_rule(90);
            const int at_title = nv2a_wide_scene();
            wide_mission_rule(90);
            wide_mission_rule(0x00020005);
            const int in_mission = nv2a_wide_scene();
            const std::string lines = lines_with(out.finish(), "[WIDE]");
            const std::string want = title ? "[WIDE] t=0.0 mission 0000005A: widened\n"
                                           : "[WIDE] t=0.0 mission 0000005A: kept 4:3 (pillarboxed)\n"
                                             "[WIDE] t=0.0 mission 00020005: widened\n";
            if (lines != want) return fprintf(stderr, "lines: %s", lines.c_str()), 1;
            if (at_title != (title ? 1 : 0)) return 2;
            return in_mission == 1 ? 0 : 3;
        });
        EXPECT_EQ(got.status, 0) << (title ? "with" : "without") << " VLYN_WIDE_TITLE\n" << got.err;
    }
}

// A change of shape reaches the game's camera in the next per-frame
// update: culling and then projection run as guest calls with the
// registers kept; a device whose class changed is forgotten.
TEST(Widescreen, TheCameraIsSetUpAgainInTheNextFrame) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    pad_now();
    place_camera();
    wide(true);
    place_device();
    put_f32(k_game_projection_scale, 1.0f);
    projection_setup();
    ASSERT_EQ(f32(k_game_projection_scale), 0.75f);
    g_bodies_run.clear();
    frame_update();
    EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x000A5070}) << "nothing changed: no re-set";

    nv2a_set_widescreen(0);
    g_bodies_run.clear();
    vlyn_test::stderr_capture out;
    g_eax = 0x1111;
    g_edx = 0x3333;
    frame_update();
    EXPECT_EQ(lines_with(out.finish(), "[WIDE]"), "[WIDE] t=0.0 camera re-set for 4:3\n");
    EXPECT_EQ(g_bodies_run, (std::vector<uint32_t>{0x000A5070, 0x00153A90, 0x00153EC0}));
    EXPECT_EQ(g_eax, 0x1111u);
    EXPECT_EQ(g_edx, 0x3333u);
    EXPECT_EQ(g_ecx, k_camera);
    EXPECT_EQ(f32(k_game_projection_scale), 1.0f);
    g_bodies_run.clear();
    frame_update();
    EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x000A5070}) << "once";

    nv2a_set_widescreen(1);
    put(k_device, 0x001E0F04);
    frame_update();
    EXPECT_EQ(g_wide_patch.camera_device, 0u);
    EXPECT_EQ(f32(k_game_projection_scale), 1.0f);
}

// Menus, cut-scenes and loading have no player (or no camera the update
// accepts): a change of shape made there still sets the camera up again
// in the next per-frame update, so the next projection has the new shape.
TEST(Widescreen, TheCameraIsSetUpAgainWithoutAPlayer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    pad_now();
    struct road {
        const char* name;
        uint32_t player, camera;
    } const roads[] = {
        {"no player", 0, k_camera},
        {"a player past the game's RAM", 0x03FFF000, k_camera},
        {"a camera the update does not accept", k_player, 0x0000FF00},
    };
    bool on = true;
    for (const road& c : roads) {
        place_camera();
        put(k_camera + k_cam_player, c.player);
        wide(on);
        place_device();
        put_f32(k_game_projection_scale, 1.0f);
        projection_setup();
        ASSERT_EQ(f32(k_game_projection_scale), on ? 0.75f : 1.0f) << c.name;
        on = !on;
        nv2a_set_widescreen(on ? 1 : 0);
        g_bodies_run.clear();
        vlyn_test::stderr_capture out;
        frame_update(c.camera);
        EXPECT_EQ(lines_with(out.finish(), "[WIDE]"),
                  std::string("[WIDE] t=0.0 camera re-set for ") + (on ? "16:9" : "4:3") + "\n")
            << c.name;
        EXPECT_EQ(g_bodies_run, (std::vector<uint32_t>{0x000A5070, 0x00153A90, 0x00153EC0})) << c.name;
        EXPECT_EQ(f32(k_game_projection_scale), on ? 0.75f : 1.0f) << c.name;
    }
}

// VLYN_WIDE_AT toggles widescreen once, at its time.
TEST(Widescreen, WideAtTogglesOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_WIDE_AT", "2.5", 1);
    rig r;
    pad_now();
    place_camera();
    wide(true);
    vlyn_test::stderr_capture out;
    for (double t : {1.0, 2.4, 2.5, 3.0, 4.0}) {
        at(t);
        frame_update();
    }
    EXPECT_EQ(lines_with(out.finish(), "[WIDE]"), "[WIDE] t=2.5 VLYN_WIDE_AT: widescreen off\n");
    EXPECT_EQ(nv2a_widescreen(), 0);
}

}  // namespace
