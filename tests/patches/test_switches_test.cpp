// The test switches of the wrappers: the route's reading, the steering
// stick, the route followed frame by frame with its arrival presses, the
// talk tap, the timed switches' texts each firing once, the projection
// scan, the save-menu and mission guest calls, the scripted photo run on
// fakes of the graphics core's entry points, and the camera dump.
#include "patches/diag_facts.h"
#include "patches/map_selector.h"
#include "patches/mission_log.h"
#include "patches/photo.h"
#include "patches/test_switches.h"
#include "tests/patches/diag_rig.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace pad_test;
using diag_test::at_time;
using diag_test::count_of;
using diag_test::with_switches;

TEST(AutopilotRoute, ReadingAsATable) {
    struct row {
        const char* text;
        int count;
        const char* first_button;
        double last_time;
        float last_x, last_z;
        const char* last_button;
    } const rows[] = {
        {"5:100,200:A;12.5:0,0", 2, "A", 12.5, 0, 0, ""},
        {"5:1,2:ABCDEFGH;6:3,4", 1, "ABCDEFG", 5, 1, 2, "ABCDEFG"},  // the eighth character breaks the next
        {" ;; 3:1,2 ;4:5,6:START", 2, "", 4, 5, 6, "START"},
        {"1:0,0;2:0,0;3:0,0;4:0,0;5:0,0;6:0,0;7:0,0;8:0,0;9:0,0;10:0,0;11:0,0;12:0,0;13:0,0;14:0,0;15:0,0;16:1,2;17:"
         "0,0",
         16, "", 16, 1, 2, ""},
        {"5:100", 0, "", 0, 0, 0, ""},
        {"", 0, "", 0, 0, 0, ""},
    };
    for (const row& r : rows) {
        autopilot_waypoint w[k_autopilot_max + 1];
        memset(w, 0x5A, sizeof w);
        const int n = auto_parse(r.text, w, k_autopilot_max);
        ASSERT_EQ(n, r.count) << r.text;
        if (n == 0) continue;
        EXPECT_STREQ(w[0].button, r.first_button) << r.text;
        EXPECT_EQ(w[n - 1].time, r.last_time) << r.text;
        EXPECT_EQ(w[n - 1].x, r.last_x) << r.text;
        EXPECT_EQ(w[n - 1].z, r.last_z) << r.text;
        EXPECT_STREQ(w[n - 1].button, r.last_button) << r.text;
        EXPECT_EQ(w[n - 1].state, 0u);
        EXPECT_EQ(w[n - 1].start, 0.0);
    }
}

TEST(AutopilotRoute, UnsetGivesNoWaypointsAndNoLine) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("VLYN_AUTOPILOT");
    vlyn_test::stderr_capture out;
    EXPECT_EQ(auto_load(), 0);
    EXPECT_EQ(out.finish(), "");
}

// The stick from the player at the origin towards a waypoint, with the
// camera looking along +z or -z: sideways is x, forward y, full
// deflection from 40 units on, u / 40 of it from 16, 0.4 below.
TEST(AutopilotSteer, TheStickAsATable) {
    struct row {
        float wx, wz;
        float look_z;  // the view direction's z (x 0)
        bool on;
        int16_t x, y;
    } const rows[] = {
        {0, 100, 1, true, 0, 32767},       {100, 0, 1, true, 32767, 0},  {100, 0, -1, true, -32767, 0},
        {0, -100, -1, true, 0, 32767},     {0, 10, 1, true, 0, 13106},   {0, 20, 1, true, 0, 16383},
        {0, 40, 1, true, 0, 32767},        {-30, 0, 1, true, -24575, 0}, {0, 100, 0.001f, false, 0, 0},
        {0, 100, 0.0011f, true, 0, 32767},
    };
    const float player[3] = {0, 5, 0}, eye[3] = {0, 9, 0};
    for (const row& r : rows) {
        const float target[3] = {0, 2, r.look_z};
        int16_t x = 7, y = 7;
        EXPECT_EQ(auto_stick(player, r.wx, r.wz, eye, target, &x, &y), r.on) << r.wx << " " << r.wz << " " << r.look_z;
        if (!r.on) continue;
        EXPECT_EQ(x, r.x) << r.wx << " " << r.wz << " " << r.look_z;
        EXPECT_EQ(y, r.y) << r.wx << " " << r.wz << " " << r.look_z;
    }
}

void move_player(float x, float z) {
    put_f32(k_player + k_player_position, x);
    put_f32(k_player + k_player_position + 8, z);
}

// The route frame by frame: heading for the first waypoint (20 units),
// reached under 12, its arrival presses at 0, 1.5 and 3.0 s after, the
// next waypoint at once and given up after 40 s.
TEST(AutopilotFollow, ReachedPressesAndGivenUp) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_AUTOPILOT", "0:10,40:A;0:10,1000", 1);
    rig r;
    pad_now();
    place_camera();  // player at (10, 0, 20), the camera looking along +z
    vlyn_test::stderr_capture out;
    frame();
    const read_result steered = read_pad();
    EXPECT_EQ(steered.state.lx, 0);
    EXPECT_EQ(steered.state.ly, 16383);
    EXPECT_EQ(g_key_reads.load(), 0);  // test input: the host pad is not read
    at(0.5);
    move_player(10, 26);
    frame();
    at(1.0);
    move_player(10, 32);
    frame();  // reached: 8 units
    std::vector<uint8_t> a;
    for (double t : {1.0, 1.2, 1.4, 2.5, 2.9, 4.0, 4.4}) {
        at(t);
        a.push_back(read_pad().state.analog[0]);
    }
    EXPECT_EQ(a, (std::vector<uint8_t>{255, 255, 0, 255, 0, 255, 0}));
    at(5.0);
    frame();  // waypoint 1 heads out
    at(46.0);
    frame();  // 41 s since its start
    const std::string all = lines_with(out.finish(), "[AUTO]");
    EXPECT_EQ(all,
              "[AUTO] 2 waypoints\n"
              "[AUTO] t=0.0 waypoint 0: heading for (10, 40) from (10.0, 20.0), 20 units\n"
              "[AUTO] t=0.0 at (10.0 0.0 20.0) -> (10, 40) 20 units, stick (0, 16383)\n"
              "[AUTO] t=1.0 waypoint 0 reached at (10.0 0.0 32.0)\n"
              "[AUTO] t=1.0 waypoint 1: heading for (10, 1000) from (10.0, 32.0), 968 units\n"
              "[AUTO] t=1.0 at (10.0 0.0 32.0) -> (10, 1000) 968 units, stick (0, 32767)\n"
              "[AUTO] t=1.0 arrival press A (1 of 3) for waypoint 0\n"
              "[AUTO] t=2.5 arrival press A (2 of 3) for waypoint 0\n"
              "[AUTO] t=4.0 arrival press A (3 of 3) for waypoint 0\n"
              "[AUTO] t=5.0 at (10.0 0.0 32.0) -> (10, 1000) 968 units, stick (0, 32767)\n"
              "[AUTO] t=46.0 waypoint 1 GAVE UP at (10.0 0.0 32.0)\n");
}

// The talk tap alone changes nothing; with test input in camera mode 12
// it holds A for 0.2 s every 2 s.
TEST(TalkTap, AloneNothingWithAScriptEveryTwoSeconds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool script : {false, true}) {
        std::vector<std::pair<const char*, const char*>> vars = {{"VLYN_TALK_AUTO_A", "0"}};
        if (script) vars.push_back({"VLYN_PAD_SCRIPT", "100 X"});
        const auto c = with_switches(vars, [] {
            place_camera(k_cam_mode_event);
            frame_update();
            for (double t : {0.1, 0.3, 2.05, 2.3, 4.1}) {
                at_time(t);
                printf(" %d", read_pad().state.analog[0]);
            }
        });
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, script ? " 255 0 255 0 255" : " 0 0 0 0 0") << script;
    }
}

// The help test: the photo-mode help once, at the first pad read with the
// map selector closed (the selector has the first two here), never again;
// nothing without the switch.
std::string s_help;
int s_reads;
void watched_help(const char* text) {
    s_help += std::to_string(s_reads) + (text == nullptr ? ":hide;" : text == k_photo_help_text ? ":help;" : ":other;");
}
TEST(PhotoHelpTest, ShownOnceWhenTheMapSelectorIsClosed) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool on : {true, false}) {
        std::vector<std::pair<const char*, const char*>> vars;
        if (on) vars.push_back({"VLYN_PHOTO_HELP_TEST", "1"});
        const auto c = with_switches(vars, [] {
            g_vlyn_photo_help = watched_help;
            for (s_reads = 1; s_reads <= 5; s_reads++) {
                g_map_panel.open = s_reads <= 2;
                at_time(0.1 * s_reads);
                read_pad();
            }
            printf("%s", s_help.c_str());
        });
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, on ? "3:help;" : "") << on;
    }
}

// The graphics core's entry points as the switches call them.
std::vector<std::string> s_gl;
void fake_dump(int shots, int every) { s_gl.push_back("dump " + std::to_string(shots) + "," + std::to_string(every)); }
void fake_trace(int frames) { s_gl.push_back("trace " + std::to_string(frames)); }
void fake_hud(int flag) { s_gl.push_back("hud " + std::to_string(flag)); }
void fake_skip(uint32_t texture, int k) {
    char text[40];
    snprintf(text, sizeof text, "skip %08X %d", texture, k);
    s_gl.push_back(text);
}
void fake_bit(int bit) { s_gl.push_back("bit " + std::to_string(bit)); }
void fake_gl() { g_vlyn_gl = {fake_dump, fake_trace, fake_hud, fake_skip, fake_bit}; }
void print_gl() {
    for (const std::string& s : s_gl) printf("%s;", s.c_str());
}

struct switch_case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> switches;
    std::vector<double> frames;  // times of a pad read and a per-frame update each
    const char* tag;             // the lines compared
    std::string lines;
    std::string gl;
};

// Each switch's text in a child of its own: the action once, at the first
// frame at or after its time.
TEST(TimedSwitches, TheTextsAsATable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::vector<switch_case> cases = {
        {"trace list",
         {{"VLYN_TRACE_AT", "1:2:3,4;5:6"}},
         {0.5, 1.0, 1.1, 6.0, 7.0},
         "[TRACE]",
         "[TRACE] t=1.0 tracing 2 frames, 3 shots every 4\n[TRACE] t=6.0 tracing 6 frames, 0 shots every 1\n",
         "trace 2;dump 3,4;trace 6;"},
        {"a trace list that stops",
         {{"VLYN_TRACE_AT", "1:2;x;5:6"}},
         {1.0, 6.0},
         "[TRACE]",
         "[TRACE] t=1.0 tracing 2 frames, 0 shots every 1\n",
         "trace 2;"},
        {"cans",
         {{"VLYN_CANS", "2:5"}},
         {1.0, 2.5, 3.0},
         "[CANS]",
         "[CANS] t=2.5 cans 0 -> 5\n[CANS] t=2.50 picked up: 0 -> 5\n",
         ""},
        {"teleport",
         {{"VLYN_TELEPORT", "1:5,6,7"}},
         {0.5, 1.5, 2.0},
         "[TELEPORT]",
         "[TELEPORT] t=1.5 (10.0 0.0 20.0) -> (5.0 6.0 7.0)\n",
         ""},
        {"save menu",
         {{"VLYN_OPEN_SAVE", "3"}},
         {2.0, 3.0, 4.0},
         "[SAVEMENU]",
         "[SAVEMENU] t=3.0 opening the save menu (mode 0)\n",
         ""},
        {"save menu with a mode",
         {{"VLYN_OPEN_SAVE", "3:2"}},
         {3.5, 4.0},
         "[SAVEMENU]",
         "[SAVEMENU] t=3.5 opening the save menu (mode 2)\n",
         ""},
        {"projection scan",
         {{"VLYN_FIND_PROJ", "1"}},
         {0.5, 1.0, 2.0},
         "[PROJ] t=1.0 scan",
         "[PROJ] t=1.0 scan done, 0 found\n",
         ""},
        {"a teleport without its third value", {{"VLYN_TELEPORT", "1:5,6"}}, {0.0, 5.0}, "[TELEPORT]", "", ""},
        {"cans without a count", {{"VLYN_CANS", "1"}}, {0.0, 5.0}, "[CANS]", "", ""},
    };
    for (const switch_case& c : cases) {
        const auto child = with_switches(c.switches, [&] {
            fake_gl();
            g_xbox_total_ram = 0x01000000;
            place_camera();
            for (double t : c.frames) {
                at_time(t);
                read_pad();
                frame_update();
            }
            print_gl();
        });
        ASSERT_EQ(child.status, 0) << c.name << child.err;
        EXPECT_EQ(lines_with(child.err, c.tag), c.lines) << c.name;
        EXPECT_EQ(child.out, c.gl) << c.name;
    }
}

// The boost watch: each start and end, the picture burst and trace at the
// first start only.
TEST(TimedSwitches, BoostStartsAndEnds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_BOOST_DUMP", "2,3,4"}}, [] {
        fake_gl();
        place_camera();
        put(k_player + k_player_cans, 7);
        for (uint32_t timer : {0u, 90u, 80u, 0u, 50u}) {
            put(k_player + k_player_boost, timer);
            frame_update();
        }
        print_gl();
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(lines_with(c.err, "[BOOST]"),
              "[BOOST] t=0.00 flip 0 boost starts: timer 90 cans 7\n[BOOST] t=0.00 flip 0 boost ends: timer 0 cans "
              "7\n[BOOST] t=0.00 flip 0 boost starts: timer 50 cans 7\n");
    EXPECT_EQ(c.out, "dump 2,3;trace 4;");
}

// 65 matrices of 4:3 and a near miss: 64 reported, the miss not; on a RAM
// of 16 MB one in its last 64 bytes is found and nothing past it is read.
TEST(ProjectionScan, SixtyFourAtMostAndTheEndOfRam) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool at_end : {false, true}) {
        const auto c = with_switches({{"VLYN_FIND_PROJ", "0"}}, [at_end] {
            g_xbox_total_ram = 0x01000000;
            place_camera();
            auto matrix = [](uint32_t at, float ratio) {
                memset(guest_host(at), 0, 64);
                put_f32(at, 1.5f);
                put_f32(at + 20, 1.5f * ratio);
                put_f32(at + 40, 1.0f);
                put_f32(at + 44, 1.0f);
                put_f32(at + 56, -0.5f);
            };
            if (at_end) {
                matrix(0x01000000 - 64, 4.0f / 3.0f);
            } else {
                matrix(k_scratch + 0x100000, 1.34f);  // the near miss, first
                for (uint32_t i = 1; i <= 65; i++) matrix(k_scratch + 0x100000 + 0x100 * i, 4.0f / 3.0f);
            }
            frame_update();
        });
        ASSERT_EQ(c.status, 0) << c.err;
        if (at_end) {
            EXPECT_EQ(lines_with(c.err, "[PROJ]"),
                      "[PROJ] t=0.0 00FFFFC0: 1.50000 0.00000 0.00000 0.00000 | 0.00000 2.00000 0.00000 0.00000 | "
                      "0.00000 0.00000 1.00000 1.00000 | 0.00000 0.00000 -0.50000 0.00000\n"
                      "[PROJ] t=0.0 scan done, 1 found\n");
        } else {
            EXPECT_EQ(count_of(c.err, "[PROJ] t=0.0 00"), 64u);
            EXPECT_EQ(count_of(c.err, "[PROJ] t=0.0 00500000:"), 0u);
            EXPECT_EQ(count_of(c.err, "[PROJ] t=0.0 00504000:"), 1u);
            EXPECT_EQ(count_of(c.err, "[PROJ] t=0.0 00504100:"), 0u);  // the 65th
            EXPECT_EQ(count_of(c.err, "scan done, 64 found"), 1u);
        }
    }
}

// The save menu and the mission request as guest calls: the callee sees
// its arguments and return address and scribbles the registers and the
// x87 top; all come back. The request waits for a manager.
TEST(GuestCallSwitches, SaveMenuAndMissionRequest) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_OPEN_SAVE", "1:2"}, {"VLYN_MISSION_AT", "1:0x20005"}}, [] {
        place_camera();
        g_body_hook = [](uint32_t address) {
            printf("%X ret %X a1 %X a2 %X ecx %X;", address, word(g_esp), word(g_esp + 4), word(g_esp + 8), g_ecx);
            if (address == 0x000A5070) return;
            g_eax = 3, g_ecx = 0x99, g_edx = 0x99, g_ebx = 0x99, g_esi = 0x99, g_edi = 0x99, g_ebp = 0x99;
            g_fp_top = 6;
        };
        at_time(1);
        g_ecx = k_camera;
        g_ebx = 0xB, g_esi = 0x5, g_edi = 0xD, g_ebp = 0xE, g_fp_top = 2;
        frame_update();  // the save menu; no manager yet
        printf("back %X %X %X %X %d;", g_ebx, g_esi, g_edi, g_ebp, g_fp_top);
        g_ecx = 0x00450000;
        call_override(sub_00030490, 0x00030490, 0x00012345, {0x00010001});
        at_time(2);
        g_ecx = k_camera;
        g_ebx = 0xB, g_esi = 0x5, g_edi = 0xD, g_ebp = 0xE, g_fp_top = 2;
        frame_update();
        printf("back %X %X %X %X %d;", g_ebx, g_esi, g_edi, g_ebp, g_fp_top);
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out,
              "A5070 ret 6F900 a1 0 a2 0 ecx 401000;"
              "681C0 ret 7D25A a1 2 a2 0 ecx 401000;"
              "back B 5 D E 2;"
              "30490 ret 12345 a1 10001 a2 0 ecx 450000;"
              "A5070 ret 6F900 a1 0 a2 0 ecx 401000;"
              "30490 ret 30490 a1 20005 a2 0 ecx 450000;"
              "back B 5 D E 2;");
    EXPECT_EQ(lines_with(c.err, "[SAVEMENU]"), "[SAVEMENU] t=1.0 opening the save menu (mode 2)\n");
    EXPECT_EQ(lines_with(c.err, "[MISSION] t=2.0 asking"),
              "[MISSION] t=2.0 asking mgr 00450000 for mission 00020005\n");
    EXPECT_EQ(lines_with(c.err, "[MISSION] request"), "[MISSION] request returned 3\n");
}

// The scripted photo run on the replaced clock (a frame is 1/60 s): the
// three pictures, then the texture branch, the bits branch or the end;
// the photo camera turns right only while k is 4 or 5 and T < 1.6.
TEST(PhotoRun, TheCallsOfEachBranch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string pictures = "dump 1,1;hud 1;dump 1,1;dump 1,1;";
    std::string texture, bits;
    for (int k = 0; k < 6; k++) texture += "skip 1234ABCD " + std::to_string(k) + ";dump 1,1;";
    for (int k = 0; k < 10; k++) bits += "bit " + std::to_string(k) + ";dump 1,1;";
    bits += "bit -1;trace 3;";
    struct row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> switches;
        std::string gl;
        int end;
        int lines;
    } const rows[] = {
        {"neither", {}, pictures, 99, 4},
        {"with the trace", {{"VLYN_PHOTO_TRACE", ""}}, "dump 1,1;hud 1;dump 1,1;trace 1;dump 1,1;", 99, 4},
        {"the texture branch", {{"VLYN_PHOTO_SKIP_TEX", "1234abcd"}}, pictures + texture, 18, 10},
        {"the bits branch", {{"VLYN_PHOTO_SKIP_BITS", ""}}, pictures + bits, 121, 14},
    };
    for (const row& r : rows) {
        auto vars = r.switches;
        vars.push_back({"VLYN_PHOTO_ON_CAN", "0.5"});
        vars.push_back({"VLYN_CANS", "0.1:1"});
        const auto c = with_switches(vars, [] {
            fake_gl();
            place_camera();
            std::string turns;
            int last_k = -1;
            bool last_turn = false;
            for (int n = 0; n < 900; n++) {
                at_time(n / 60.0);
                frame();
                const bool turn = g_photo.right_x != 0;
                if (photo_run_step() != last_k || turn != last_turn)
                    turns += " k" + std::to_string(photo_run_step()) + (turn ? "+" : "");
                last_k = photo_run_step();
                last_turn = turn;
            }
            print_gl();
            printf("|%d|%s", photo_run_step(), turns.c_str());
        });
        ASSERT_EQ(c.status, 0) << r.name << c.err;
        const size_t bar = c.out.find('|');
        EXPECT_EQ(c.out.substr(0, bar), r.gl) << r.name;
        EXPECT_EQ(atoi(c.out.c_str() + bar + 1), r.end) << r.name;
        // The turn: on from k 4, still on at 5, off at T 1.6, before k 6.
        EXPECT_NE(c.out.find(" k3 k4+ k5+ k5 k6"), std::string::npos) << r.name << c.out;
        EXPECT_EQ(count_of(c.out, "+"), 2u) << r.name << c.out;
        EXPECT_EQ(count_of(c.err, "[PHOTOTEST]"), size_t(r.lines)) << r.name << c.err;
        EXPECT_NE(c.err.find("[PHOTOTEST] a can picked up 0.50 s ago: photo mode\n"), std::string::npos) << r.name;
    }
}

// The camera dump: once, at the first camera update from its launch-clock
// time, 144 floats eight to a line, each line begun with its offset.
TEST(CameraDump, OnceAtItsTimeInItsLayout) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_RCAM_DUMPCAM", "1"}}, [] {
        place_camera();
        put_f32(k_camera + 0x23C, -1234.5f);
        for (double t : {0.5, 1.0, 2.0}) {
            at_time(t);
            camera_update();
        }
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[RCAM]"), 1u);
    EXPECT_NE(c.err.find("[RCAM] camera 00401000 at t=1.00, as floats:\n  +000      0.000"), std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("\n  +040      0.000     10.000      3.000     12.000"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("\n  +220 "), std::string::npos);
    EXPECT_EQ(count_of(c.err, "\n  +"), 18u);
    EXPECT_NE(c.err.find("  -1234.500\n"), std::string::npos) << c.err;
}

// The camera log: on a change of its words, else once a second of the
// launch clock; the player's words 0 while the player fails its test.
TEST(CameraLog, OnAChangeOrEverySecond) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_CAM_LOG", ""}}, [] {
        place_camera();
        put(k_player + 0xE58, 4);
        for (double t : {0.0, 0.5, 1.0}) {
            at_time(t);
            frame_update();
        }
        put(k_camera + k_cam_mode, 12);
        at_time(1.2);
        frame_update();
        put(k_camera + k_cam_player, 0x03FFF800);  // fails its test
        at_time(1.3);
        frame_update();
    });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string view = " | eye (10.0 3.0 12.0) tgt (10.0 0.0 20.0)";
    EXPECT_EQ(lines_with(c.err, "[CAM]"),
              "[CAM] t=0.00 flip 0 cam 00401000 mode=1 +1E0=0 +40=00000000 +98=0 +1DC=0 | char 00402000 E58=4 F18=0 "
              "EC8=0 E38=0 E3C=0" +
                  view + "  <- changed\n" +
                  "[CAM] t=1.00 flip 0 cam 00401000 mode=1 +1E0=0 +40=00000000 +98=0 +1DC=0 | char 00402000 E58=4 "
                  "F18=0 EC8=0 E38=0 E3C=0" +
                  view + "\n" +
                  "[CAM] t=1.20 flip 0 cam 00401000 mode=12 +1E0=0 +40=00000000 +98=0 +1DC=0 | char 00402000 E58=4 "
                  "F18=0 EC8=0 E38=0 E3C=0" +
                  view + "  <- changed\n" +
                  "[CAM] t=1.30 flip 0 cam 00401000 mode=12 +1E0=0 +40=00000000 +98=0 +1DC=0 | char 00000000 E58=0 "
                  "F18=0 EC8=0 E38=0 E3C=0" +
                  view + "  <- changed\n");
}

}  // namespace
