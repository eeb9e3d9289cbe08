// The game-flow override and the map selector on the replaced clocks: the
// map switch and when it waits, the map sources' order, the selector's
// inputs, repeats, choice and text, and the flow switches.
#include "patches/flow.h"
#include "patches/map_selector.h"
#include "patches/mission_log.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"
#include "window/maps.h"
#include "window/overlay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace pad_test;

constexpr uint32_t k_flow = k_scratch + 0x3000;
constexpr uint32_t k_mission = 0x00020005;

void place_flow(uint32_t mission, uint32_t state) {
    memset(guest_host(k_flow), 0, 0x60);
    put(k_flow + k_flow_mission, mission);
    put(k_flow + k_flow_state, state);
}
void flow_update(uint32_t flow = k_flow) {
    g_ecx = flow;
    call_override(sub_00051FC0, 0x00051FC0, 0x00012345);
}
// The rig with the log clock's epoch set at launch-clock 0, so both
// clocks read alike.
struct flow_rig : rig {
    flow_rig() {
        pad_now();
        g_flow = {0, 0, 0, 0, 0xFFFFFFFF};
        g_map_panel = {};
    }
};

// The switch as one table: the mission, the state, the stillness before
// the call that carries the target, and whether it switched.
TEST(GameFlow, TheMapSwitchWaitsForAStillMissionInStateFifteenOrThirtyOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    flow_rig r;
    struct row {
        uint32_t mission, state;
        double still;
        bool switched;
    } const rows[] = {
        {90, 15, 2.0, false},
        {k_mission, 14, 2.0, false},
        {k_mission, 30, 2.0, false},
        {0x0002005E, 15, 2.0, false} /* low half 94 */,
        {0x00020063, 15, 2.0, false} /* 99 */,
        {0x00020064, 15, 2.0, true} /* 100 */,
        {k_mission, 15, 0.9, false},
        {k_mission, 15, 1.0, true},
        {k_mission, 31, 1.0, true},
    };
    double t = 10;
    for (const row& c : rows) {
        g_flow = {0, 0, 0, 0, 0xFFFFFFFF};
        place_flow(c.mission, c.state);
        at(t);
        flow_update();  // the state is seen: the stillness counts from here
        at(t + c.still);
        nv_window_request_map(int32_t(k_vlyn_maps[0].target));
        vlyn_test::stderr_capture out;
        g_bodies_run.clear();
        flow_update();
        const std::string lines = lines_with(out.finish(), "[MAP]");
        EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x00051FC0}) << "the body runs last, always";
        EXPECT_EQ(word(k_flow + k_flow_state), c.switched ? 93u : c.state) << c.mission << " " << c.state;
        EXPECT_EQ(g_flow.map_target, c.switched ? 0u : k_vlyn_maps[0].target);
        if (c.switched) {
            EXPECT_EQ(word(k_flow + k_flow_next_high), 9u);
            EXPECT_EQ(word(k_flow + k_flow_next_low), 0x61u);
            char want[128];
            snprintf(want, sizeof want, "[MAP] t=%.1f flow %08X: state %u mission %08X -> mission 00090061\n",
                     t + c.still, k_flow, c.state, c.mission);
            EXPECT_EQ(lines, want);
        } else {
            EXPECT_EQ(lines, "");
        }
        t += 10;
    }
}

// A target chosen at the title waits through the mission change and
// switches once, a second after the mission's state 15 began; photo mode
// on at that moment ends first.
TEST(GameFlow, APendingTargetWaitsAndSwitchesOnceEndingPhotoMode) {
    if (vlyn_test::ran_in_fresh_process()) return;
    flow_rig r;
    place_flow(90, 15);
    at(1);
    nv_window_request_map(int32_t(k_vlyn_maps[3].target));
    flow_update();
    for (double t : {2.0, 3.0, 4.0}) {
        at(t);
        flow_update();
    }
    EXPECT_EQ(g_flow.map_target, k_vlyn_maps[3].target) << "pending at the title";
    put(k_flow + k_flow_state, 93);
    at(5);
    flow_update();
    put(k_flow + k_flow_state, 15);
    put(k_flow + k_flow_mission, k_mission);
    at(6);
    flow_update();
    at(6.9);
    flow_update();
    EXPECT_EQ(word(k_flow + k_flow_state), 15u);
    g_photo.photo_active = 1;
    vlyn_test::stderr_capture out;
    at(7.0);
    flow_update();
    at(9.0);
    flow_update();
    const std::string all = out.finish();
    EXPECT_EQ(word(k_flow + k_flow_state), 93u);
    EXPECT_EQ(word(k_flow + k_flow_next_high), 6u);
    EXPECT_EQ(word(k_flow + k_flow_next_low), 0x78u);
    EXPECT_EQ(lines_with(all, "[MAP]"), "[MAP] t=7.0 flow 00403000: state 15 mission 00020005 -> mission 00060078\n");
    EXPECT_EQ(lines_with(all, "[PHOTO]"), "[PHOTO] off (a map was chosen)\n");
    EXPECT_EQ(g_photo.photo_active, 0u);
}

// One source a call: the menu's target beats the selector's choice, which
// beats a due tour entry; -1 opens the selector at the next pad read, and
// a flow object that fails its test is left to the body.
TEST(GameFlow, MapSourcesInTheirOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_MAP_TOUR", "1:0x90082,2:0,3:0x900AF", 1);
    flow_rig r;
    place_flow(90, 15);
    at(5);  // every tour entry is due
    g_map_panel.chosen = 0x00090087;
    nv_window_request_map(0x0009006E);
    flow_update();
    EXPECT_EQ(g_flow.map_target, 0x0009006Eu) << "the menu first";
    flow_update();
    EXPECT_EQ(g_flow.map_target, 0x00090087u) << "then the selector's choice";
    EXPECT_EQ(g_map_panel.chosen, 0u);
    flow_update();
    EXPECT_EQ(g_flow.map_target, 0x00090082u) << "then the tour's first entry";
    flow_update();
    EXPECT_EQ(g_flow.map_target, 0x00090082u) << "a 0 target is consumed and sets nothing";
    flow_update();
    EXPECT_EQ(g_flow.map_target, 0x000900AFu);

    nv_window_request_map(-1);
    flow_update();
    EXPECT_EQ(g_map_panel.open_request, 1u);
    EXPECT_EQ(g_map_panel.open, 0u);
    r.pad(0x10, {{0, 1.0f}});
    const read_result got = read_pad();
    EXPECT_EQ(g_map_panel.open, 1u);
    EXPECT_EQ(got.state.buttons, 0u) << "the game sees none of it";
    EXPECT_EQ(got.state.analog[0], 0u);

    g_bodies_run.clear();
    nv_window_request_map(0x0009006E);
    flow_update(0x03FFEF00);  // fails the test: nothing taken
    EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x00051FC0});
    EXPECT_EQ(nv_window_take_map_request(), 0x0009006E);
}

// The selector as a table of pad reads on the launch clock: the row, the
// panel open, and the target chosen after each.
TEST(MapSelector, MovesRepeatsChoosesAndCloses) {
    if (vlyn_test::ran_in_fresh_process()) return;
    flow_rig r;
    constexpr uint16_t up = 0x01, down = 0x02, start = 0x10, back = 0x20;
    struct read {
        double t;
        uint16_t buttons;
        float a, b;
        int ly, ry;
        uint32_t row, open, chosen_row;  // chosen_row 99: none
    };
    struct sequence {
        const char* name;
        bool open_with_photo;
        std::vector<read> reads;
    } const sequences[] = {
        {"up from row 0 gives row 14", false, {{1.0, 0, 0, 0, 0, 0, 0, 1, 99}, {1.1, up, 0, 0, 0, 0, 14, 1, 99}}},
        {"holding down: one at once, the next after 0.4 s, then every 0.12 s",
         false,
         {{1.0, 0, 0, 0, 0, 0, 0, 1, 99},
          {2.0, down, 0, 0, 0, 0, 1, 1, 99},
          {2.39, down, 0, 0, 0, 0, 1, 1, 99},
          {2.4, down, 0, 0, 0, 0, 2, 1, 99},
          {2.51, down, 0, 0, 0, 0, 2, 1, 99},
          {2.52, down, 0, 0, 0, 0, 3, 1, 99},
          {2.64, down, 0, 0, 0, 0, 4, 1, 99},
          {2.7, 0, 0, 0, 0, 0, 4, 1, 99},
          {2.71, down, 0, 0, 0, 0, 5, 1, 99}}},
        {"the sticks act beyond 16000",
         false,
         {{1.0, 0, 0, 0, 0, 0, 0, 1, 99},
          {1.1, 0, 0, 0, -16000, 0, 0, 1, 99},
          {1.2, 0, 0, 0, -16001, 0, 1, 1, 99},
          {1.3, 0, 0, 0, 0, 0, 1, 1, 99},
          {1.4, 0, 0, 0, 0, 16001, 0, 1, 99},
          {1.5, 0, 0, 0, 0, 16000, 0, 1, 99},
          {1.6, 0, 0, 0, 16001, 0, 14, 1, 99}}},
        {"opened with A held chooses only after a release and a new press",
         false,
         {{1.0, 0, 1.0f, 0, 0, 0, 0, 1, 99},
          {1.1, down, 1.0f, 0, 0, 0, 1, 1, 99},
          {1.2, 0, 0, 0, 0, 0, 1, 1, 99},
          {1.3, 0, 1.0f, 0, 0, 0, 1, 0, 1}}},
        {"start chooses", false, {{1.0, 0, 0, 0, 0, 0, 0, 1, 99}, {1.1, start, 0, 0, 0, 0, 0, 0, 0}}},
        {"B closes without a choice", false, {{1.0, 0, 0, 0, 0, 0, 0, 1, 99}, {1.1, 0, 0, 1.0f, 0, 0, 0, 0, 99}}},
        {"back closes without a choice, and ends photo mode at the opening",
         true,
         {{1.0, 0, 0, 0, 0, 0, 0, 1, 99}, {1.1, back, 0, 0, 0, 0, 0, 0, 99}}},
    };
    for (const sequence& q : sequences) {
        g_map_panel = {};
        g_photo.photo_active = q.open_with_photo ? 1 : 0;
        map_selector_request_open();
        vlyn_test::stderr_capture out;
        uint32_t packet = 0;
        for (const read& x : q.reads) {
            at(x.t);
            r.pad(x.buttons, {{0, x.a}, {1, x.b}}, 0, axis(x.ly), 0, axis(x.ry));
            const read_result got = read_pad();
            EXPECT_EQ(g_map_panel.row, x.row) << q.name << " at " << x.t;
            EXPECT_EQ(g_map_panel.open, x.open) << q.name << " at " << x.t;
            const uint32_t want = x.chosen_row == 99 ? 0 : k_vlyn_maps[x.chosen_row].target;
            EXPECT_EQ(g_map_panel.chosen, want) << q.name << " at " << x.t;
            xbox_pad_state zero = {};
            zero.packet = got.state.packet;
            EXPECT_EQ(memcmp(&got.state, &zero, 22), 0) << q.name << ": the game sees only its packet number";
            EXPECT_GT(got.state.packet, packet) << q.name;
            packet = got.state.packet;
        }
        const std::string all = out.finish();
        const read& last = q.reads.back();
        const std::string chosen = last.chosen_row == 99
                                       ? std::string()
                                       : std::string("[MAP] the panel: ") + k_vlyn_maps[last.chosen_row].name + "\n";
        EXPECT_EQ(lines_with(all, "[MAP]"), chosen) << q.name;
        EXPECT_EQ(lines_with(all, "[PHOTO]"), q.open_with_photo ? "[PHOTO] off (the map selector)\n" : "") << q.name;
    }
}

// The text, exactly, for the first and the last row selected.
TEST(MapSelector, TheTextForRowsZeroAndFourteen) {
    for (uint32_t selected : {0u, 14u}) {
        std::string want = "GO TO A MAP\n";
        for (uint32_t i = 0; i < k_vlyn_map_count; i++)
            want += std::string(i == selected ? ">" : " ") + " " + k_vlyn_maps[i].name + "\n";
        want += "UP/DOWN CHOOSE   A GO   B CLOSE";
        char text[k_map_panel_text_bytes];
        const size_t n = map_panel_text(text, selected);
        EXPECT_EQ(std::string(text, n), want);
        EXPECT_EQ(strlen(text), n);
    }
}

}  // namespace
