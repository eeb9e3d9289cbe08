// The test title's play scene end to end: run by hand in the title's guest
// space with its kernel as start-up builds them, the player's, spot,
// graffiti, animation and test switches set in a few groups (one process
// each), and with none. What the scene found, its verdict and the
// snapshot's files on standard output; the logs and the title's own lines
// on standard error.
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "gpu/display.h"
#include "gpu/kelvin_methods.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "patches/photo.h"
#include "patches/static_init.h"
#include "patches/test_switches.h"
#include "program/address_space.h"
#include "program/dispatch_facts.h"
#include "tests/support/child.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_play_scene = 20, k_header = 0x200;
using env_list = std::vector<std::pair<std::string, std::string>>;

std::string title_line(size_t text) { return std::string("[GUEST] ") + k_title_texts[text].text; }

// A snapshot file: whether it holds the whole RAM and its bitmap, its
// phase and function, and the float at guest address a of its RAM.
void print_snapshot(const fs::path& file, uint32_t a) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    uint32_t phase = 0, va = 0;
    float value = 0;
    if (bytes.size() >= k_header + a + 4) {
        memcpy(&va, bytes.data() + 0xC, 4);
        memcpy(&phase, bytes.data() + 0x10, 4);
        memcpy(&value, bytes.data() + k_header + a, 4);
    }
    printf("%s: %s phase %u sub_%08X value %.2f\n", file.filename().c_str(),
           bytes.size() == k_header + g_xbox_total_ram + g_xbox_total_ram / 32768 ? "whole" : "cut short", phase, va,
           double(value));
}

// How the scene is run beside its switches: its launch data (the long
// run's "play", or "talk"; none for its 8 frames at once), whether a
// display's flips go on (one every 100 ms, as the GPU's counter), and what
// else to print once it is done.
struct run_with {
    const char* launch = k_title_pad_play;
    bool flips = false;
    std::function<void()> after;
};

// The scene's long run ("play": 300 frames, 16 ms apart; else its 8 at
// once) with the switches given, the host's controllers off; its snapshot
// folder, when asked for, is dir/snap.
vlyn_test::child_result run_play_scene(const env_list& env, const run_with& how = {}) {
    vlyn_test::child_options o;
    // The whole title runs before the scene; under the thread checker a run
    // with the traces and dumps on takes well over a minute.
    o.deadline_ms = 240000;
    o.body = [env, how] {
        vlyn_t0_init();
        const fs::path dir = fs::temp_directory_path() / ("vlyn_play_" + std::to_string(getpid()));
        fs::create_directories(dir / "game");
        fs::create_directories(dir / "snap");
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value == "<snap>" ? (dir / "snap").c_str() : value.c_str(), 1);
        if (how.launch) setenv("RECOMP_CMDLINE", how.launch, 1);
        setenv("RECOMP_HOST_PAD", "0", 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        xiso_write_folder((dir / "game").string(), test_game_tree());
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
        recomp_set_guest_base(xbox_GetMemoryOffset());
        xbox_kernel_init();
        xbox_path_init((dir / "game").c_str(), (dir / "save").c_str());
        if (!xbox_kernel_bridge_init()) return 91;
        recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count,
                             g_recomp_seeded, g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row});
        g_esp = 0xF7FFF0;
        std::atomic<bool> done{false};
        std::thread display;
        if (how.flips)
            display = std::thread([&done] {
                while (!done.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    g_nv2a_flips.fetch_add(1);
                }
            });
        xbox_guest_lock_acquire();
        recomp_call(sub_00014C00, 0x00014C00, 0x00011827);
        done.store(true);
        if (display.joinable()) display.join();
        const uint32_t P = k_title_play_block;
        printf("esp %08X parts %u %u %u %u verdict %u\n", g_esp, recomp_load32(P + 0x180), recomp_load32(P + 0x184),
               recomp_load32(P + 0x188), recomp_load32(P + 0x18C), recomp_load32(k_title_results + 4 * k_play_scene));
        // Bone 0's height: pose call 499 (the event code's count too) is
        // the scene's own at its 250th frame, whose frame is 124.5; the one
        // before it posed frame 124.
        for (const char* name : {"snap_in.bin", "snap_out.bin"})
            if (fs::exists(dir / "snap" / name)) print_snapshot(dir / "snap" / name, k_title_play_skeleton + 0x134);
        if (how.after) how.after();
        xbox_guest_lock_release();
        fs::remove_all(dir);
        return 0;
    };
    return vlyn_test::run_child(o);
}

// Whether the line matches the pattern, each '*' in it standing for any
// run of characters.
bool glob(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
    return *s == *p && glob(p + 1, s + 1);
}

// Whether lines matching the patterns occur in this order, other lines
// between them.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& patterns) {
    size_t start = 0, at = 0;
    for (size_t nl; at < patterns.size() && (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        if (glob(patterns[at].c_str(), text.substr(start, nl - start).c_str())) at++;
    if (at == patterns.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing (in this order): \"" << patterns[at] << "\"\nin:\n" << text;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The lines that begin with the prefix, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        if (text.compare(start, prefix.size(), prefix) == 0) out.push_back(text.substr(start, nl - start));
    return out;
}

// Whether the lines' times (after their tag's "t=") lie at least a second
// apart.
::testing::AssertionResult a_second_apart(const std::vector<std::string>& lines) {
    for (size_t i = 1; i < lines.size(); i++) {
        const double before = atof(lines[i - 1].c_str() + lines[i - 1].find("t=") + 2),
                     now = atof(lines[i].c_str() + lines[i].find("t=") + 2);
        if (now - before < 0.99) return ::testing::AssertionFailure() << lines[i - 1] << "\n" << lines[i];
    }
    return ::testing::AssertionSuccess();
}

// The position in the title's "ended at (x, z) with n cans" line.
bool ended_at(const std::string& err, int* x, int* z, int* cans) {
    const std::string head = title_line(k_title_play_first_text + 5) + " (";
    const size_t at = err.find(head);
    return at != std::string::npos && sscanf(err.c_str() + at + head.size(), "%d, %d) with %d cans", x, z, cans) == 3;
}

const char* const k_tags[] = {"[PLAYER]", "[SPOT]",  "[SPRAY]",  "[GRF]",      "[EVT]",      "[POSE]",
                              "[SAMPLE]", "[BLEND]", "[FOLD]",   "[SNAP]",     "[AUTO]",     "[CANS]",
                              "[BOOST]",  "[CAM]",   "[CAMCNT]", "[SAVEMENU]", "[TELEPORT]", "[WHERE]"};

}  // namespace

// The route: the autopilot walks the player to its first mark, where it
// takes the can (a boost starts and ends) and paints the spot, and on to
// the second; the can count is set mid-run; the player, spot, graffiti
// and motion logs follow it, and a pose call near the end is captured
// before and after. Two timed traces are asked of the graphics core (the
// first with pictures) and the first boost asks for a burst and a trace.
TEST(PlayScene, TheAutopilotWalksThePlayerToBothMarksWhileTheLogsFollow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_play_scene({{"VLYN_AUTOPILOT", "0:40,30:A;0:-20,50"},
                                                      {"VLYN_CANS", "3.5:5"},
                                                      {"VLYN_PLAYER_LOG", "1"},
                                                      {"VLYN_SPOT_LOG", "1"},
                                                      {"VLYN_GRF_LOG", "1"},
                                                      {"VLYN_SAMPLE_LOG", "1"},
                                                      {"VLYN_BLEND_LOG", "1"},
                                                      {"VLYN_SNAP", "0:499"},
                                                      {"VLYN_SNAP_DIR", "<snap>"},
                                                      {"VLYN_TRACE_AT", "0.5:2:3,4;1.5:6"},
                                                      {"VLYN_BOOST_DUMP", "2,3,4"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "esp 00F7FFF0 parts 1 1 1 1 verdict 1\n"
              "snap_in.bin: whole phase 0 sub_0005F0F0 value 124.00\n"
              "snap_out.bin: whole phase 1 sub_0005F0F0 value 124.50\n")
        << r.err;
    EXPECT_TRUE(in_order(
        r.err,
        {"[AUTO] 2 waypoints", "[AUTO] t=* waypoint 0: heading for (40, 30) from (0.0, 0.0), 50 units",
         "[CANS] t=* picked up: 0 -> 1", "[BOOST] t=* flip 0 boost starts: timer 30 cans 1",
         "[AUTO] t=* waypoint 0 reached at (*", "[AUTO] t=* waypoint 1: heading for (-20, 50) from (*",
         "[AUTO] t=* arrival press A (1 of 3) for waypoint 0", "[AUTO] t=* waypoint 1 reached at (*",
         "[AUTO] t=* arrival press A (2 of 3) for waypoint 0", "[AUTO] t=* arrival press A (3 of 3) for waypoint 0"}))
        << r.err;
    EXPECT_TRUE(in_order(
        r.err, {"[BOOST] t=* flip 0 boost starts: timer 30 cans 1", "[BOOST] t=* flip 0 boost ends: timer 0 cans *"}))
        << r.err;
    EXPECT_EQ(count_of(r.err, "[BOOST] t="), 2) << r.err;
    // The boost's start asks the graphics core for its pictures and trace
    // at once; its end asks nothing.
    const size_t starts = r.err.find(" boost starts: timer 30 cans 1\n");
    ASSERT_NE(starts, std::string::npos) << r.err;
    const std::string asked =
        "  [GL] dump burst: 2 shots every 3 frames from frame 0\n  [GL] pass trace for frames 0..4\n";
    EXPECT_EQ(r.err.substr(r.err.find('\n', starts) + 1, asked.size()), asked);
    // The timed traces, each once at its time, the second without
    // pictures.
    EXPECT_TRUE(in_order(r.err, {"[TRACE] t=* tracing 2 frames, 3 shots every 4", "  [GL] pass trace for frames 0..2",
                                 "  [GL] dump burst: 3 shots every 4 frames from frame 0",
                                 "[TRACE] t=* tracing 6 frames, 0 shots every 1", "  [GL] pass trace for frames 0..6"}))
        << r.err;
    const std::vector<std::string> traces = lines_with(r.err, "[TRACE] t=");
    ASSERT_EQ(traces.size(), 2u) << r.err;
    EXPECT_GE(atof(traces[0].c_str() + 10), 0.5);
    EXPECT_GE(atof(traces[1].c_str() + 10), 1.5);
    EXPECT_EQ(count_of(r.err, "  [GL] dump burst: "), 2) << r.err;
    const std::vector<std::string> set = lines_with(r.err, "[CANS] t=");
    ASSERT_EQ(set.size(), 3u) << r.err;
    EXPECT_NE(set[1].find(" cans 1 -> 5"), std::string::npos) << set[1];
    EXPECT_GE(atof(set[1].c_str() + 9), 3.5);
    EXPECT_NE(set[2].find(" picked up: 1 -> 5"), std::string::npos) << set[2];
    int x = 0, z = 0, cans = 0;
    ASSERT_TRUE(ended_at(r.err, &x, &z, &cans)) << r.err;
    EXPECT_LT(std::hypot(x + 20.0, z - 50.0), 13.5) << x << ", " << z;  // within 12, less the cut fractions
    EXPECT_EQ(cans, 5);

    // The player manager, its slots on a change only, the watched
    // variables with the scene's return address among the stack's code
    // words, the others never.
    EXPECT_TRUE(in_order(
        r.err,
        {"[PLAYER] t=* create manager 002A8000 (args 00000001 00000002 00000003 00000004) from 00014C0C",
         "[PLAYER] t=* set var 06D = 00000101 from 00014C1B; stack:*",
         "[PLAYER] t=* slot 0: req(6D) 00000101 2D 00000000 char(0D) 00000003 AD 00000000 14D 00000000 | obj(0C) "
         "00000000 | var0B 00000000",
         "[PLAYER] t=* slot 1: req(6D) 00000000 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | obj(0C) "
         "00000000 | var0B 00000000",
         "[PLAYER] t=* slot 0: req(6D) 00000101 2D 00000000 char(0D) 00000003 AD 00000000 14D 00000000 | obj(0C) "
         "002A3000 | var0B 00000000",
         "[PLAYER] t=* set var 06E = 00000102 from 00014C1B; stack:*",
         "[PLAYER] t=* slot 1: req(6D) 00000102 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | obj(0C) "
         "00000000 | var0B 00000000",
         "[PLAYER] t=* slot 1: req(6D) 00000102 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | obj(0C) "
         "002A3000 | var0B 00000000",
         "[PLAYER] t=* destroy manager 002A8000 from 00014C86"}))
        << r.err;
    for (const std::string& line : lines_with(r.err, "[PLAYER] t=")) {
        if (line.find(" set var ") == std::string::npos) continue;
        EXPECT_NE(line.find(" 00011827"), std::string::npos) << line;
    }
    EXPECT_EQ(r.err.find("set var 06C"), std::string::npos);
    EXPECT_EQ(r.err.find("set var 071"), std::string::npos);
    EXPECT_EQ(count_of(r.err, " slot 2: "), 1) << r.err;  // never changed after its first line
    EXPECT_EQ(count_of(r.err, " slot 0: "), 2) << r.err;

    // The spot: new with its dump and its record's, its description with
    // its part, painted while the player stands in its box, then left.
    EXPECT_TRUE(in_order(
        r.err, {"[SPOT] t=* new 002A1000 id 00000A01 state 0 player (0.0 0.0 0.0) | 54:002A1100 58:00000A01",
                "[SPOT]   record 002A1100: 10=1.00 20:12345678",
                "[SPOT] t=* desc 002A1200 id 00000A01 parts 1: A0 2 A4 0000C0DE A8 00000000 B8 00000000 BC 00000000 "
                "E4 1 FC 00000000 | spot +8C 00000001 +90 00000000 | timers 2.50@(40 0 30)",
                "[SPOT] t=* 002A1000 id 00000A01 state 0 -> 1, +4C 00000000 -> 00000001, +50 00000000 -> 00000000, "
                "player (*",
                "[SPRAY] t=* spot 00000A01: player at (*", "[SPOT] t=* 002A1000 id 00000A01 state 1 -> 2, *"}))
        << r.err;
    for (const std::string& line : lines_with(r.err, "[SPRAY] t="))
        EXPECT_NE(line.find(" +2C0 00000A01 +438 3 +44C 1 +C9C 0 +CA0 0 +450 00000000 +468 00000000 | inside mask 1 "
                            "(nearest miss "),
                  std::string::npos)
            << line;
    // New, its description once, then each change: into the paint, each
    // frame painted, and out.
    EXPECT_EQ(count_of(r.err, "[SPOT] t="), 4 + count_of(r.err, " state 1 -> 1, ")) << r.err;
    EXPECT_GE(count_of(r.err, " state 1 -> 1, "), 1) << r.err;

    // Each mesh at most once a second, its parts' fades as its body grew
    // them.
    for (const char* mesh : {"002A1800", "002A1900"}) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_with(r.err, "[GRF] t=")) {
            if (line.find(std::string(" mesh ") + mesh +
                          ": +0 002A1A40 +4 002A1A80 +8 002A1A00 (texlist n=1 id "
                          "00007E11 00000000) | +0-> 000000A0 000000A1 000000A2 "
                          "000000A3 000000A4 | +4-> 000000B0 000000B1 000000B2 "
                          "000000B3 000000B4 | stage0 handle ") == std::string::npos)
                continue;
            lines.push_back(line);
        }
        ASSERT_GE(lines.size(), 2u) << mesh << "\n" << r.err;
        EXPECT_TRUE(a_second_apart(lines)) << mesh;
    }
    EXPECT_NE(r.err.find("\n[GRF]   parts (fadeA fadeB | offA offB): 0:0.12 0.00|0.00 0.00 1:0.12 0.00|0.00 0.00"),
              std::string::npos)
        << r.err;

    // A sampler and a blender line each frame, the motions as they stood
    // after the body.
    EXPECT_EQ(count_of(r.err, "[SAMPLE] flip 0 t="), 300);
    EXPECT_EQ(count_of(r.err, "[BLEND] flip 0 t="), 300);
    EXPECT_NE(r.err.find(" from=00014C68 a1=0000A1A1 a3=00000000 frame=0.8750 (floor 0 ceil 1) src=002A2800[type 11 "
                         "nodes 4 frames 30] n1(-5000 100 200) n2(300 400 500) n3(-10000 50 60) dst=002A2820[type 11 "
                         "nodes 4 frames 30] n1(-4375 87 175) n2(262 350 437) n3(-8750 43 52)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" from=00014C74 tree=00007EE0 a3=00000000 frameA=0.0000 frameB=0.0000 w=0.2500 "
                         "A=002A2800[type 11 nodes 4 frames 30] n1(-5000 100 200) n2(300 400 500) n3(-10000 50 60) "
                         "B=002A2810[type 11 nodes 4 frames 30] n1(1000 2000 3000) n2(700 800 900) n3(2000 10 20) "
                         "dst=002A2830[type 11 nodes 4 frames 30] n1(-3500 575 900) n2(400 500 600) n3(-7000 40 50)\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(in_order(
        r.err, {"[SNAP] capturing sub_0005F0F0 call #499 at flip 0: esp=* from=00014C57 args 002A2000 00001111 "
                "002A2800 42F90000*",
                "[SNAP] written: *"}))
        << r.err;
}

// What the title is asked to do: open its save menu in mode 2, request
// another mission through its manager, be moved; the projection scan; the census of its poses,
// the event-code poses, the fold trace, the sampler's trace kept to its
// destination, and the camera log.
TEST(PlayScene, TheTimedSwitchesAskTheTitleAndTheAnimationTracesSpeak) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_play_scene({{"VLYN_OPEN_SAVE", "1:2"},
                                                      {"VLYN_MISSION_AT", "1.5:0x60078"},
                                                      {"VLYN_TELEPORT", "2:5,0,7"},
                                                      {"VLYN_FIND_PROJ", "2.5"},
                                                      {"VLYN_POSE_CENSUS", "0"},
                                                      {"VLYN_EVT_LOG", "1"},
                                                      {"VLYN_FOLD_TRACE", "1"},
                                                      {"VLYN_SAMPLE_LOG", "1"},
                                                      {"VLYN_BLEND_LOG", "1"},
                                                      {"VLYN_SAMPLE_DST", "0x2A2820:0x2A282F"},
                                                      {"VLYN_CAM_LOG", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "esp 00F7FFF0 parts 1 1 1 1 verdict 1\n") << r.err;
    // Each at its time, once.
    const struct {
        const char* tag;
        double at;
        const char* rest;
    } k_asked[] = {{"[SAVEMENU] t=", 1.0, " opening the save menu (mode 2)"},
                   {"[MISSION] t=", 1.5, " asking mgr 00261100 for mission 00060078"},
                   {"[TELEPORT] t=", 2.0, " (0.0 0.0 0.0) -> (5.0 0.0 7.0)"}};
    for (const auto& a : k_asked) {
        EXPECT_EQ(count_of(r.err, a.rest), 1) << a.rest << "\n" << r.err;
        const size_t at = r.err.find(a.rest);
        if (at == std::string::npos) continue;
        const size_t line = r.err.rfind('\n', at) + 1;
        EXPECT_EQ(r.err.compare(line, strlen(a.tag), a.tag), 0) << a.rest;
        const double t = atof(r.err.c_str() + line + strlen(a.tag));
        EXPECT_GE(t, a.at - 0.05) << a.rest;
        EXPECT_LT(t, a.at + 0.5) << a.rest;
    }
    EXPECT_TRUE(in_order(
        r.err,
        {"[SAVEMENU] t=*", "[MISSION] t=*", "[MISSION] t=* .bin request mssn06120 (id 00060078) mgr 00261100 from*",
         "[MISSION] request returned 8", "[TELEPORT] t=*", title_line(k_title_play_first_text),
         title_line(k_title_play_first_text + 2), title_line(k_title_play_first_text + 5) + " (5, 7) with 0 cans",
         title_line(k_title_play_first_text + 6) + " 2", title_line(k_title_play_first_text + 7) + " mssn06120"}))
        << r.err;
    // The projection scan finds the camera's, and only it.
    EXPECT_TRUE(
        in_order(r.err, {"[PROJ] t=* 002A4100: 1.00000 0.00000 0.00000 0.00000 | 0.00000 1.33333 0.00000 0.00000 | "
                         "0.00000 0.00000 1.00100 1.00000 | 0.00000 0.00000 -0.10000 0.00000",
                         "[PROJ] t=* scan done, 1 found"}))
        << r.err;
    // The census: every pose of flip 0 from the scene's own call, its
    // upright skeleton leaning nowhere.
    EXPECT_TRUE(in_order(
        r.err, {"[POSE] flip 0 #1 obj=002A2000 model=00001111 motion=002A2800 frame=0.000 bones=20 mats=002A2100 "
                "from=00014C57 mhdr=001E0411 002A2900 00000100",
                "[POSE]   lean from bone0 (deg): 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
                "[POSE]   bone0 at (0.00 0.00 0.00) up (0.000 1.000 0.000) bone1 at (0.00 0.10 0.00)",
                "[POSE] flip 0 #2 obj=002A2000 model=00001111 motion=002A2800 frame=0.500 bones=20 mats=002A2100 "
                "from=00014C57 mhdr=001E0411 002A2900 00000100"}))
        << r.err;
    EXPECT_EQ(count_of(r.err, "[POSE] flip 0 #"), 300);
    EXPECT_EQ(r.err.find("from=0004798D"), std::string::npos) << "the event code's poses take the event path";
    // The event path, a line a second for the one object and caller.
    const std::vector<std::string> events = lines_with(r.err, "[EVT] t=");
    ASSERT_GE(events.size(), 3u) << r.err;
    EXPECT_TRUE(a_second_apart(events));
    EXPECT_NE(events[0].find(" flip 0 obj 002A2000 from 00014C5C world | matrix at (0.00 0.00 0.00) up (0.000 1.000 "
                             "0.000) | motion 001E0411 root flags 00000100 | bone0 (0.00 0.00 0.00) bone1 (0.00 0.10 "
                             "0.00) lowest 0 y 0.00 highest 19 y 1.90"),
              std::string::npos)
        << events[0];
    // The sampler's destination turns folded at the eighth eighth of each
    // ten frames and stays so for two more: one report each time.
    EXPECT_EQ(count_of(r.err, "[FOLD] sample(sub_0005E7B0) made dst 002A2820 folded (was normal) at flip 0 t="), 30);
    EXPECT_NE(r.err.find(" from=00014C68: 0000A1A1 002A2820 00000000 002A2800 3F600000\n[FOLD]   arg2 =002A2820[type "
                         "11 nodes 4 frames 30] n1(-4375 87 175) n2(262 350 437) n3(-8750 43 52) folded=1"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("[FOLD] blend"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "[SAMPLE] flip 0 t="), 300);
    EXPECT_EQ(r.err.find("[BLEND]"), std::string::npos) << "the blender's destination is outside the filter";
    // The camera log: its first line marked as a change, then one a second
    // unmarked, the camera behind the player where it was moved to.
    const std::vector<std::string> cam = lines_with(r.err, "[CAM] t=");
    ASSERT_GE(cam.size(), 3u) << r.err;
    EXPECT_TRUE(a_second_apart(cam));
    const std::string words =
        " flip 0 cam 002A4000 mode=1 +1E0=0 +40=00000000 +98=0 +1DC=0 | char 002A3000 E58=0 F18=0 "
        "EC8=0 E38=0 E3C=0 | eye ";
    EXPECT_NE(cam[0].find(words + "(0.0 5.0 -10.0) tgt (0.0 1.0 0.0)  <- changed"), std::string::npos) << cam[0];
    EXPECT_NE(cam.back().find(words + "(5.0 5.0 -3.0) tgt (5.0 1.0 7.0)"), std::string::npos) << cam.back();
    for (size_t i = 1; i < cam.size(); i++) EXPECT_EQ(cam[i].find("changed"), std::string::npos) << cam[i];
}

// Without a switch the scene logs none of the diagnostics' lines (the
// mission log's first request is its own) and passes, its player where it
// started.
TEST(PlayScene, WithoutSwitchesItLogsNothingAndPasses) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_play_scene({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "esp 00F7FFF0 parts 1 1 1 1 verdict 1\n") << r.err;
    for (const char* tag : k_tags) EXPECT_EQ(r.err.find(tag), std::string::npos) << tag << "\n" << r.err;
    EXPECT_TRUE(in_order(r.err, {"[MISSION] t=* .bin request mssn0205 (id 00020005) mgr 00261100 from*",
                                 title_line(k_title_play_first_text), title_line(k_title_play_first_text + 2),
                                 title_line(k_title_play_first_text + 5) + " (0, 0) with 0 cans",
                                 title_line(k_title_play_first_text + 7) + " mssn0205"}))
        << r.err;
    EXPECT_EQ(r.err.find(title_line(k_title_play_first_text + 6)), std::string::npos) << r.err;
}

// The graffiti skip leaves the game's mesh function out whatever the
// graffiti log says: each call only loses its return address (the stack
// comes back level), no mesh line is printed, and the title finds its
// meshes never ran.
TEST(PlayScene, TheGraffitiSkipLeavesTheMeshesOutAndTheTitleSaysSo) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r =
        run_play_scene({{"VLYN_GRF_SKIP", "1"}, {"VLYN_GRF_LOG", "1"}}, run_with{nullptr, false, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "esp 00F7FFF0 parts 1 0 1 1 verdict 0\n") << r.err;
    EXPECT_EQ(r.err.find("[GRF]"), std::string::npos) << r.err;
    EXPECT_TRUE(in_order(r.err, {title_line(k_title_play_first_text), title_line(k_title_play_first_text + 3),
                                 title_line(k_title_play_first_text + 5) + " (0, 0) with 0 cans"}))
        << r.err;
}

// With a display's flips going on: the player moved at once, the camera
// object dumped at 2 s of the launch clock as its update left it (behind
// the moved player, its projection), and the skeleton's place logged on
// the flip after each second only.
TEST(PlayScene, TheWhereLogAndTheCameraDumpOnTheirTimes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r =
        run_play_scene({{"VLYN_TELEPORT", "0:5,0,7"}, {"VLYN_RCAM_DUMPCAM", "2"}, {"VLYN_WHERE", "1"}},
                       run_with{k_title_pad_play, true, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "esp 00F7FFF0 parts 1 1 1 1 verdict 1\n") << r.err;

    // The dump: 144 floats, eight a line; all zero (or words too small to
    // show) but the eye, the target and the projection.
    const std::string head = "[RCAM] camera 002A4000 at t=";
    ASSERT_EQ(count_of(r.err, head), 1) << r.err;
    const size_t at = r.err.find(head);
    const double t = atof(r.err.c_str() + at + head.size());
    EXPECT_GE(t, 2.0);
    const struct {
        uint32_t offset;
        float value;
    } k_shown[] = {{0x44, 5},  {0x48, 3},         {0x4C, -1},      {0x5C, 5},  {0x64, 7},
                   {0x100, 1}, {0x114, 4.0f / 3}, {0x128, 1.001f}, {0x12C, 1}, {0x138, -0.1f}};
    float words[144] = {};
    for (const auto& w : k_shown) words[w.offset / 4] = w.value;
    std::string dump = ", as floats:";
    char value[32];
    for (uint32_t i = 0; i < 144; i++) {
        if (i % 8 == 0) {
            snprintf(value, sizeof value, "\n  +%03X", 4 * i);
            dump += value;
        }
        snprintf(value, sizeof value, " %10.3f", double(words[i]));
        dump += value;
    }
    dump += "\n";
    const size_t rest = r.err.find(", as floats:", at);
    EXPECT_EQ(r.err.substr(rest, dump.size()), dump);

    // The where log: on one flip chosen after each second (the next after
    // the one then current), every pose of that flip (the scene's own and
    // the event code's) and none of the others. The n-th choice comes at n
    // seconds or later.
    const std::vector<std::string> where = lines_with(r.err, "[WHERE] t=");
    ASSERT_GE(where.size(), 3u) << r.err;
    std::vector<unsigned> flips;
    std::vector<double> first_time;
    for (const std::string& line : where) {
        unsigned flip = 0;
        float y = 0;
        char tail[64] = {};
        ASSERT_EQ(
            sscanf(line.c_str() + line.find(" flip "), " flip %u obj=002A2000 at (0.0 %f 0.0%63s", &flip, &y, tail), 3)
            << line;
        EXPECT_STREQ(tail, ")") << line;
        if (!flips.empty() && flips.back() == flip) continue;
        flips.push_back(flip);
        first_time.push_back(atof(line.c_str() + 10));
    }
    ASSERT_GE(flips.size(), 3u) << r.err;
    for (size_t i = 0; i < flips.size(); i++) {
        if (i > 0) {
            EXPECT_GT(flips[i], flips[i - 1]) << r.err;
        }
        EXPECT_GE(first_time[i], double(i + 1)) << r.err;
    }
    EXPECT_LE(where.size(), 2 * 10 * flips.size()) << r.err;  // a flip of 100 ms holds a few frames
}

// The scripted photo run after the can the autopilot takes: photo mode,
// the picture with the HUD, the HUD hidden and its picture with a one-frame
// trace, the camera turned right and its picture; neither leave-out switch,
// so the run ends there. The pictures are asked of the graphics core.
TEST(PlayScene, ThePhotoRunAfterTheCanAsksForItsThreePictures) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r =
        run_play_scene({{"VLYN_AUTOPILOT", "0:40,30"}, {"VLYN_PHOTO_ON_CAN", "0.25"}, {"VLYN_PHOTO_TRACE", "1"}},
                       run_with{k_title_pad_play, false, [] {
                                    printf("photo step %d hud %d turned %.2f\n", photo_run_step(), g_hide_hud.load(),
                                           double(g_photo.yaw - g_photo.start_yaw));
                                }});
    ASSERT_EQ(r.status, 0) << r.err;
    int step = 0, hud = 0;
    float turned = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "esp 00F7FFF0 parts 1 1 1 1 verdict 1\nphoto step %d hud %d turned %f", &step, &hud,
                     &turned),
              3)
        << r.out;
    EXPECT_EQ(step, 99);
    EXPECT_EQ(hud, 1);
    // 1.8 radians a second at 0.8 of the stick, from T = 0.8 s to 1.6 s,
    // give or take a time step.
    EXPECT_NEAR(turned, 1.8 * 0.8 * 0.8, 0.1);
    EXPECT_TRUE(in_order(
        r.err, {"[CANS] t=* picked up: 0 -> 1", "[PHOTOTEST] a can picked up 0.2* s ago: photo mode",
                "[PHOTO] on, at *", "  [GL] dump burst: 1 shots every 1 frames from frame 0",
                "[PHOTOTEST] picture: HUD on", "  [GL] dump burst: 1 shots every 1 frames from frame 0",
                "  [GL] pass trace for frames 0..1", "[PHOTOTEST] picture: HUD off",
                "  [GL] dump burst: 1 shots every 1 frames from frame 0", "[PHOTOTEST] picture: HUD off, turned"}))
        << r.err;
    EXPECT_EQ(count_of(r.err, "[PHOTOTEST]"), 4) << r.err;
    EXPECT_EQ(count_of(r.err, "  [GL] dump burst: "), 3) << r.err;
    EXPECT_EQ(count_of(r.err, "  [GL] pass trace for "), 1) << r.err;
}

// The talk tap in the scene's talk (its camera in the event mode from
// frame 60 to 239): A for 0.2 s every 2 s of the log clock while the route
// makes port 0 test input and the tap's time has not passed; alone it
// does nothing.
TEST(PlayScene, TheTalkTapPressesAOnlyWithTestInputAndBeforeItsTime) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const struct {
        const char* name;
        env_list env;
        bool presses;
    } k_runs[] = {
        {"for ever, with a route", {{"VLYN_TALK_AUTO_A", "1"}, {"VLYN_AUTOPILOT", "0:40,30"}}, true},
        {"until 1.5 s, with a route", {{"VLYN_TALK_AUTO_A", "1.5"}, {"VLYN_AUTOPILOT", "0:40,30"}}, false},
        {"alone", {{"VLYN_TALK_AUTO_A", "1"}}, false},
    };
    for (const auto& run : k_runs) {
        SCOPED_TRACE(run.name);
        const vlyn_test::child_result r =
            run_play_scene(run.env, run_with{"talk", false, [] {
                                                 printf("talk %u %u\n", recomp_load32(k_title_play_block + 0x78),
                                                        recomp_load32(k_title_play_block + 0x7C));
                                             }});
        ASSERT_EQ(r.status, 0) << r.err;
        unsigned held = 0, presses = 0;
        const size_t at = r.out.find("\ntalk ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + at, "\ntalk %u %u", &held, &presses), 2) << r.out;
        if (!run.presses) {
            EXPECT_EQ(held, 0u);
            continue;
        }
        // The talk's 3 s or more hold the tap at 2 s, and perhaps later
        // ones; each tap 0.2 s of frames 16 ms or more apart.
        EXPECT_GE(presses, 1u) << r.err;
        EXPECT_LE(held, presses * 13) << r.err;
        EXPECT_GE(held, presses) << r.err;
    }
}

// A snapshot folder that is not there: each file says it cannot be
// written, nothing is said to be written, and the scene goes on to its
// end and passes.
TEST(PlayScene, ASnapshotIntoAMissingFolderSaysSoAndTheSceneGoesOn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string folder = (fs::temp_directory_path() / "vlyn_play_no_such_folder" / "snap").string();
    const vlyn_test::child_result r =
        run_play_scene({{"VLYN_SNAP", "0:3"}, {"VLYN_SNAP_DIR", folder}}, run_with{nullptr, false, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "esp 00F7FFF0 parts 1 1 1 1 verdict 1\n") << r.err;
    EXPECT_TRUE(in_order(
        r.err, {"[SNAP] capturing sub_0005F0F0 call #3 at flip 0: *", "[SNAP] cannot write " + folder + "/snap_in.bin",
                "[SNAP] cannot write " + folder + "/snap_out.bin", title_line(k_title_play_first_text)}))
        << r.err;
    EXPECT_EQ(count_of(r.err, "[SNAP] cannot write "), 2) << r.err;
    EXPECT_EQ(count_of(r.err, "[SNAP] written"), 0) << r.err;
    EXPECT_FALSE(fs::exists(folder));
}
