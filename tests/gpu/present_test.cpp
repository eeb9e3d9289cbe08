// Presentation and frame pacing with the wait clock put in by the test: the
// pacer's scenarios as one table, the target shown and its hand-off to the
// fake window, the window-close end, and the write-back of the shown
// picture into the game's colour surface.
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/draw.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/pb_walk.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "host/clock.h"
#include "kernel/gpu_services.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/fake_window.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vlyn_test::recording_gfx;

// The wait clock: every read moves it on by a microsecond (a spin makes
// progress), a sleep by what it asked for.
uint64_t s_now = 1000ull * k_ns_per_s;
uint64_t s_sleeps, s_slept, s_longest_sleep, s_last_sleep_end;
const host_wait_clock k_clock = {[] { return s_now += 1000; },
                                 [](uint64_t ns) {
                                     s_sleeps++;
                                     s_slept += ns;
                                     s_longest_sleep = std::max(s_longest_sleep, ns);
                                     s_now += ns;
                                     s_last_sleep_end = s_now;
                                 }};

struct pace_call {
    double advance_ms;  // the clock moves on by this before the call
    uint32_t draws;     // draws since the call before
};

struct pace_case {
    const char* name;
    const char* fps;  // RECOMP_FPS, null: unset
    const char* vblank;
    std::vector<pace_call> calls;
    const char* expected;  // the summary the child prints
};

// What the pacer did, as one line: its statistics, the sign of its period,
// the sleeps, the spin after the last sleep and the last flip-to-flip time.
vlyn_test::child_result pace_child(const pace_case& c) {
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [&c] {
        if (c.fps) setenv("RECOMP_FPS", c.fps, 1);
        if (c.vblank) setenv("RECOMP_PACE_VBLANK", c.vblank, 1);
        host_set_wait_clock(&k_clock);
        g_nv2a_ack_top_ms.store(0);
        double last_return = 0, dt = 0, spin = 0;
        for (const pace_call& call : c.calls) {
            s_now += uint64_t(call.advance_ms * 1e6);
            S.draws += call.draws;
            s_last_sleep_end = 0;
            frame_pace();
            const double t = double(s_now) / 1e6;
            if (last_return != 0) dt = t - last_return;
            last_return = t;
            spin = s_last_sleep_end ? t - double(s_last_sleep_end) / 1e6 : 0;
        }
        const nv2a_pace_stats& p = g_pace_st;
        printf(
            "paced=%llu late=%llu restarts=%llu buckets=%llu,%llu,%llu,%llu,%llu hitches=%llu period=%s "
            "sleeps=%s step<=1ms=%d spin=%.1f dt=%.1f vbl=%d\n",
            (unsigned long long)p.paced, (unsigned long long)p.late, (unsigned long long)p.restarts,
            (unsigned long long)p.buckets[0], (unsigned long long)p.buckets[1], (unsigned long long)p.buckets[2],
            (unsigned long long)p.buckets[3], (unsigned long long)p.buckets[4], (unsigned long long)g_ht.hitches,
            nv2a_pace_period() < 0    ? "negative"
            : nv2a_pace_period() == 0 ? "zero"
                                      : "positive",
            s_sleeps == 0   ? "none"
            : s_sleeps == 1 ? "one"
                            : "many",
            s_longest_sleep <= 1000000 ? 1 : 0, spin, dt, g_nv2a_ack_top_ms.load() != 0 ? 1 : 0);
        fflush(stdout);
        return 0;
    };
    return vlyn_test::run_child(o);
}

std::string run_pace_case(const pace_case& c) {
    const vlyn_test::child_result r = pace_child(c);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    return r.out;
}

TEST(Pacing, TheScenariosOfTheWaitClock) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::vector<pace_case> cases = {
        {"no pacing at 0",
         "0",
         nullptr,
         {{0, 200}, {5, 200}, {5, 200}},
         "paced=0 late=0 restarts=0 buckets=0,0,0,0,0 hitches=0 period=zero sleeps=none step<=1ms=1 spin=0.0 "
         "dt=5.0 vbl=0\n"},
        // Held to 33.3 ms, sleeping in 1 ms steps until 1.2 ms before the
        // deadline with the vertical-blank service called, then spinning.
        {"30 frames a second",
         "30",
         nullptr,
         {{0, 150}, {0, 150}},
         "paced=2 late=0 restarts=0 buckets=0,0,0,1,0 hitches=0 period=positive sleeps=many step<=1ms=1 spin=1.2 "
         "dt=33.3 vbl=1\n"},
        // Without the service: one sleep to 1.2 ms before the deadline.
        {"30 without the service",
         "30",
         "0",
         {{0, 150}},
         "paced=1 late=0 restarts=0 buckets=0,0,0,0,0 hitches=0 period=positive sleeps=one step<=1ms=0 spin=1.2 "
         "dt=0.0 vbl=0\n"},
        {"never a scene",
         "30",
         nullptr,
         {{0, 99}, {40, 50}, {40, 99}},
         "paced=0 late=0 restarts=0 buckets=0,0,0,0,0 hitches=0 period=negative sleeps=none step<=1ms=1 spin=0.0 "
         "dt=40.0 vbl=0\n"},
        // 1.5 s late: more than 1 s behind, so the deadline starts from now
        // and the call waits a whole period, with no restart.
        {"1.5 s late",
         nullptr,
         nullptr,
         {{0, 150}, {1500, 150}},
         "paced=2 late=0 restarts=0 buckets=0,0,0,0,1 hitches=1 period=positive sleeps=many step<=1ms=1 spin=1.2 "
         "dt=1516.7 vbl=1\n"},
        // Five periods late: a restart, no wait.
        {"5 periods late",
         nullptr,
         nullptr,
         {{0, 150}, {5 * 1000.0 / 60, 150}},
         "paced=2 late=1 restarts=1 buckets=0,0,0,0,1 hitches=1 period=positive sleeps=many step<=1ms=1 spin=0.0 "
         "dt=83.3 vbl=1\n"},
        // The histogram's edges: every call after the first arrives late
        // (at 1000 a second the wait never runs), so dt is the advance.
        {"edges",
         "1000",
         nullptr,
         {{0, 150}, {13.9, 150}, {14.0, 150}, {19.5, 150}, {30, 150}, {45, 150}},
         "paced=6 late=5 restarts=5 buckets=1,1,1,1,1 hitches=5 period=positive sleeps=none step<=1ms=1 spin=0.0 "
         "dt=45.0 vbl=1\n"},
        // At 60 a second the hitch threshold is 25 ms.
        {"hitch threshold",
         nullptr,
         nullptr,
         {{0, 150}, {24.9, 150}, {25.1, 150}},
         "paced=3 late=2 restarts=0 buckets=0,0,2,0,0 hitches=1 period=positive sleeps=many step<=1ms=1 spin=0.0 "
         "dt=25.1 vbl=1\n"},
    };
    for (const pace_case& c : cases) EXPECT_EQ(run_pace_case(c), c.expected) << c.name;
}

// A rate that is no number, or outside 0 or 1 to 1000 frames a second,
// paces at the default 60 with its line: none holds a frame for longer
// than a period of the default.
TEST(Pacing, RatesOutsideTheirRangeAreSaidAndPaceAtSixty) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const char* const at_sixty =
        "paced=2 late=0 restarts=0 buckets=0,1,0,0,0 hitches=0 period=positive sleeps=many step<=1ms=1 spin=1.2 "
        "dt=16.7 vbl=1\n";
    const struct {
        const char* fps;
        const char* line;
    } rows[] = {
        {"abc", "not a number"},
        {"30fps", "not a number"},
        {"inf", "not a number"},
        {"-30", "outside 0 or 1 to 1000"},
        {"1e300", "outside 0 or 1 to 1000"},
        {"1e400", "outside 0 or 1 to 1000"},
        {"0.000001", "outside 0 or 1 to 1000"},
        {"5000", "outside 0 or 1 to 1000"},
    };
    for (const auto& r : rows) {
        const vlyn_test::child_result c = pace_child({r.fps, r.fps, nullptr, {{0, 150}, {0, 150}}, ""});
        EXPECT_FALSE(c.timed_out) << r.fps;
        EXPECT_EQ(c.status, 0) << r.fps << c.err;
        EXPECT_EQ(c.out, at_sixty) << r.fps;
        const std::string line =
            std::string("  [SWITCH] RECOMP_FPS=") + r.fps + " is " + r.line + ": 60 is taken instead\n";
        EXPECT_EQ(c.err, line) << r.fps;
    }
}

// ---- presentation against the recorder and the fake window ----

void up(recording_gfx& rec, uint32_t target = 7) {
    G = &rec.table();
    g_ready = true;
    rec.script("target_new", target);
    S.width = 640;
    S.height = 480;
    S.color_pitch = 640 * 4;
    S.color_offset = 0x00200000;
    surface_bind(S.color_offset, 640, 480);
}

std::vector<double> last_args(const recording_gfx& rec, const char* slot) {
    const std::vector<vlyn_test::gfx_call> calls = rec.calls_of(slot);
    return calls.empty() ? std::vector<double>{} : calls.back().args;
}

TEST(Present, TheBoundTargetOrTheFlipStallsSlotOrTheSmaaResult) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    recording_gfx rec;
    up(rec);
    vlyn_test::stderr_capture cap;
    present(1);
    EXPECT_EQ(last_args(rec, "present"), (std::vector<double>{7, 640, 480})) << "slot -1: the bound target";
    rec.script("target_new", 9);
    surface_bind(0x00300000, 320, 240);
    surface_bind(0x00200000, 640, 480);
    g_present_slot = 1;
    present(1);
    EXPECT_EQ(last_args(rec, "present"), (std::vector<double>{9, 320, 240})) << "the slot's own target and size";
    g_present_slot = -1;
    nv2a_set_smaa(1);
    rec.script("target_smaa", 42);
    present(1);
    EXPECT_EQ(last_args(rec, "present"), (std::vector<double>{42, 640, 480}));
    EXPECT_EQ(g_shown_rt, 42u);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] SMAA: on from present 2\n"), 1) << err;
    EXPECT_EQ(S.frames, 3u);
    EXPECT_EQ(S.presents, 3u);
    EXPECT_EQ(nv2a_gl_flips(), 3u);
    EXPECT_EQ(nv2a_gl_progress(), 3u);
    EXPECT_TRUE(rec.calls_of("target_read").empty()) << "offscreen and no write-back: nothing read";
}

TEST(Present, TheBookkeepingPassCountsPresentsButNotFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_READBACK", "0", 1);
    recording_gfx rec;
    up(rec);
    S.frame_draws = 5;
    present(0);
    EXPECT_EQ(S.presents, 1u);
    EXPECT_EQ(S.frames, 0u);
    EXPECT_EQ(S.frame_draws, 0u);
    EXPECT_TRUE(rec.calls_of("present").empty());
    // Bytes per pixel by integer division: 3000 / 640 is 4.
    S.color_pitch = 3000;
    present(0);
    EXPECT_EQ(S.presents, 2u);
    // 1920 / 640 is 3: the pass ends before its counters.
    S.color_pitch = 1920;
    S.frame_draws = 5;
    present(0);
    EXPECT_EQ(S.presents, 2u);
    EXPECT_EQ(S.frame_draws, 5u);
}

TEST(Present, OpenGlInAWindowReadsAndSubmitsAndAFailedReadSubmitsNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    recording_gfx rec;
    vlyn_test::fake_window window;
    up(rec);
    g_windowed = true;
    g_is_gl = false;
    present(1);
    EXPECT_TRUE(window.frames().empty()) << "Metal hands the frame to its presenter";
    EXPECT_EQ(window.presents.load(), 0);
    g_is_gl = true;
    rec.script("target_read", 1);
    present(1);
    rec.script("target_read", 0);
    present(1);
    ASSERT_EQ(window.frames().size(), 1u);
    EXPECT_EQ(window.frames()[0].width, 640);
    EXPECT_EQ(window.presents.load(), 2) << "the window presents also when the read failed";
    EXPECT_EQ(rec.calls_of("present").size(), 3u) << "the back end's present every time";
    EXPECT_EQ(last_args(rec, "target_read"), (std::vector<double>{7, 0, 0, 640, 480, 1}));
}

// At the largest scale a 4096 x 4096 surface is a target of 32768 pixels a
// side: presentation reads none of it back (it would take 4 GiB buffers on
// the GPU thread), says so once, and still presents.
TEST(Present, AFrameTooLargeToReadBackIsSaidOnceAndNotRead) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    setenv("RECOMP_GL_SCALE", "8", 1);
    recording_gfx rec;
    vlyn_test::fake_window window;
    G = &rec.table();
    g_ready = true;
    rec.script("target_new", 7);
    rec.script("target_read", 1);
    S.width = 4096;
    S.height = 4096;
    S.color_pitch = 4096 * 4;
    S.color_offset = 0x00200000;
    vlyn_test::stderr_capture cap;
    surface_bind(S.color_offset, 4096, 4096);
    g_windowed = true;
    g_is_gl = true;
    present(1);
    present(1);
    EXPECT_EQ(nv2a_write_back(0x00200000, 4), 0u);
    const std::string err = cap.finish();
    EXPECT_TRUE(rec.calls_of("target_read").empty());
    EXPECT_TRUE(window.frames().empty());
    EXPECT_EQ(window.presents.load(), 2);
    EXPECT_EQ(last_args(rec, "present"), (std::vector<double>{7, 32768, 32768}));
    EXPECT_EQ(count_of(err,
                       "  [GL] a frame of 32768x32768 is too large to show or read back (more than 256 MB): the "
                       "window keeps its last picture and nothing is written back\n"),
              1)
        << err;
}

TEST(Present, AClosedWindowEndsTheProcessWithStatusZeroAfterTheReport) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [] {
        setenv("RECOMP_GL", "1", 1);
        setenv("RECOMP_FPS", "0", 1);
        static recording_gfx rec;
        static vlyn_test::fake_window window;
        up(rec);
        g_windowed = true;
        window.close_asked = 1;
        present(1);
        return 7;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t closed = r.err.find("  [GL] window closed; stopping\n");
    ASSERT_NE(closed, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [GL] 0 draws, 0 triangles, 0 clears, 0 presents, 0 programs compiled\n", closed),
              std::string::npos)
        << r.err;
}

// A menu's wish made while the back end's `samples` runs (the fake below
// makes it inside the call) is not overwritten by the count granted: the
// next present takes it.
uint32_t samples_while_the_menu_asks(uint32_t wanted) {
    static int s_calls;
    if (s_calls++ == 0) nv2a_set_msaa(2);
    return wanted;
}

TEST(Present, AnMsaaWishMadeWhileTheCountIsAppliedIsTakenAtTheNextPresent) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    recording_gfx rec;
    nv2a_gfx table = rec.table();
    table.samples = samples_while_the_menu_asks;
    rec.script("target_new", 7);
    G = &table;
    g_ready = true;
    S.width = 640;
    S.height = 480;
    S.color_pitch = 640 * 4;
    S.color_offset = 0x00200000;
    surface_bind(S.color_offset, 640, 480);
    g_msaa_live.store(1);
    nv2a_set_msaa(4);
    vlyn_test::stderr_capture cap;
    present(1);
    EXPECT_EQ(g_msaa_now.load(), 4);
    EXPECT_EQ(g_msaa_want.load(), 2) << "the menu's wish stays";
    present(1);
    present(1);
    const std::string err = cap.finish();
    EXPECT_EQ(g_msaa_now.load(), 2);
    EXPECT_EQ(g_msaa_want.load(), 2);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [GL] MSAA: 4x from present 0 (was 1x)", "  [GL] MSAA: 2x from present 1 (was 4x)"}))
        << err;
    EXPECT_EQ(count_of(err, "  [GL] MSAA: "), 2) << err;
}

// ---- frame dumps ----

// A folder of the test's own, removed however the test ends.
struct temp_folder {
    std::filesystem::path path = vlyn_test::make_temp_folder("vlyn_present_dump");
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A frame dump prints the draw ring's records of the frame, oldest first:
// the last twelve of a longer frame, all of a shorter one.
TEST(FrameDump, TheDrawRingsRecordsOfTheFrameAreListed) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string prefix = (dir.path / "f").string();
    setenv("RECOMP_GL_DUMP_FB", prefix.c_str(), 1);
    setenv("RECOMP_GL_DUMP_EVERY", "1", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    recording_gfx rec;
    up(rec);
    const auto draws = [](uint32_t first, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            nv2a_draw_record& r = g_draw_ring[g_draw_ring_count % k_draw_ring];
            r = nv2a_draw_record{};
            r.draw = first + i;
            r.draw_count = 6;
            r.primitive = 5;
            r.min_x = r.min_y = 1e30f;
            r.max_x = r.max_y = -1e30f;
            g_draw_ring_count++;
        }
        S.frame_draws = n;
    };
    vlyn_test::stderr_capture cap;
    draws(100, 14);
    present(0);
    draws(200, 3);
    present(0);
    const std::string err = cap.finish();
    std::vector<std::string> lines = {"  [GL] last 12 draws of the frame (oldest first):"};
    for (uint32_t d = 102; d < 114; d++) lines.push_back("  [GL]   draw " + std::to_string(d) + ": prim 5 6 indices*");
    lines.push_back("  [GL] last 3 draws of the frame (oldest first):");
    for (uint32_t d = 200; d < 203; d++) lines.push_back("  [GL]   draw " + std::to_string(d) + ": prim 5 6 indices*");
    EXPECT_TRUE(vlyn_test::lines_in_order(err, lines)) << err;
    EXPECT_EQ(count_of(err, "  [GL]   draw "), 15) << err;
}

// ---- the write-back ----

// A frame the scripted read gives: pixel (x, y from the top) of the
// target is (x, y, 0xC8, 0xFF) in B, G, R, A; the back end returns rows
// bottom-up, as OpenGL does, unless the top row first is asked for and it
// turns them (s_turns). Each read is kept: its flags and where it wrote.
int s_read_ok = 1, s_turns = 1;
struct scripted_call {
    int flags;
    void* out;
};
std::vector<scripted_call> s_reads;
int scripted_read(uint32_t, uint32_t, uint32_t, uint32_t w, uint32_t h, int flags, void* out) {
    s_reads.push_back({flags, out});
    if (!s_read_ok) return 0;
    const bool top_first = (flags & k_nv2a_read_top_first) != 0;
    if (top_first && !s_turns) return 0;
    uint8_t* p = static_cast<uint8_t*>(out);
    for (uint32_t row = 0; row < h; row++)
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t y = top_first ? row : h - 1 - row;
            uint8_t* q = p + (size_t(row) * w + x) * 4;
            q[0] = uint8_t(x);
            q[1] = uint8_t(y);
            q[2] = 0xC8;
            q[3] = 0xFF;
        }
    return 1;
}

struct wb_case {
    const char* name;
    const char* scale;
    uint32_t surface, width, height, pitch;
    uint32_t bytes_pp;
    uint32_t rows_expected;
};

TEST(WriteBack, OneTableOverTheGuestSpace) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::vector<wb_case> cases = {
        {"32-bit rows", "1", 0x00200000, 64, 16, 256, 4, 16},
        {"16-bit 5:6:5", "1", 0x00200000, 64, 16, 128, 2, 16},
        {"scale 2 takes every second pixel", "2", 0x00200000, 64, 16, 256, 4, 16},
        {"16-bit 5:6:5 at scale 2", "2", 0x00200000, 64, 16, 128, 2, 16},
        // The surface's last rows lie past the end of guest RAM (64 MB):
        // only the rows inside are written.
        {"rows past RAM's end", "1", 0x04000000 - 3 * 256, 64, 16, 256, 4, 3},
    };
    for (const wb_case& c : cases) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&c] {
            setenv("RECOMP_GL_SCALE", c.scale, 1);
            gpu_test::space();
            static recording_gfx rec;
            static nv2a_gfx table = rec.table();
            table.target_read = scripted_read;
            table.flip_y = 1;
            rec.script("target_new", 3);
            G = &table;
            g_ready = true;
            S.width = c.width;
            S.height = c.height;
            S.color_pitch = c.pitch;
            S.color_offset = c.surface;
            surface_bind(c.surface, c.width, c.height);
            uint8_t* const base = xbox_GetMemoryOffset();
            const uint32_t rows = nv2a_write_back(c.surface, c.bytes_pp);
            if (rows != c.rows_expected) return 10;
            const uint32_t scale = uint32_t(atoi(c.scale));
            for (uint32_t y = 0; y < rows; y++)
                for (uint32_t x = 0; x < c.width; x++) {
                    const uint8_t* at = base + c.surface + size_t(y) * c.pitch + size_t(x) * c.bytes_pp;
                    const uint8_t b = uint8_t(x * scale), g = uint8_t(y * scale), r = 0xC8;
                    if (c.bytes_pp == 4) {
                        if (at[0] != b || at[1] != g || at[2] != r || at[3] != 0xFF) return 11;
                    } else {
                        uint16_t v;
                        memcpy(&v, at, 2);
                        if (v != (((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))) return 12;
                    }
                }
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

// A 32-bit surface at scale 1 whose rows are the frame's one after another
// is read straight into guest memory, top row first: one read and no copy.
// A back end that declines to turn its rows gets the read into the
// readback buffer and a copy, and is not asked again; a second surface
// width or a wider pitch is copied row by row.
TEST(WriteBack, AFrameOfTheSurfacesShapeIsReadStraightIntoIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct straight_case {
        const char* name;
        int turns;
        uint32_t pitch;
        std::vector<int> flags;  // of the reads of two write-backs
        bool straight;           // the last read wrote the surface itself
    };
    const straight_case cases[] = {
        {"turned", 1, 256, {3, 3}, true},
        {"declined", 0, 256, {3, 1, 1}, false},
        {"a wider pitch", 1, 320, {1, 1}, false},
    };
    for (const straight_case& c : cases) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&c] {
            setenv("RECOMP_GL_SCALE", "1", 1);
            gpu_test::space();
            static recording_gfx rec;
            static nv2a_gfx table = rec.table();
            table.target_read = scripted_read;
            table.flip_y = 1;
            s_turns = c.turns;
            rec.script("target_new", 3);
            G = &table;
            g_ready = true;
            const uint32_t surface = 0x00200000;
            S.width = 64;
            S.height = 16;
            S.color_pitch = c.pitch;
            S.color_offset = surface;
            surface_bind(surface, 64, 16);
            uint8_t* const base = xbox_GetMemoryOffset();
            for (int pass = 0; pass < 2; pass++) {
                memset(base + surface, 0x11, size_t(c.pitch) * 16);
                if (nv2a_write_back(surface, 4) != 16) return 10;
                for (uint32_t y = 0; y < 16; y++)
                    for (uint32_t x = 0; x < 64; x++) {
                        const uint8_t* at = base + surface + size_t(y) * c.pitch + size_t(x) * 4;
                        if (at[0] != uint8_t(x) || at[1] != uint8_t(y) || at[2] != 0xC8 || at[3] != 0xFF) return 11;
                    }
            }
            if (s_reads.size() != c.flags.size()) return 12;
            for (size_t i = 0; i < s_reads.size(); i++)
                if (s_reads[i].flags != c.flags[i]) return 13;
            if ((s_reads.back().out == base + surface) != c.straight) return 14;
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

// The write-back finds the colour surface by the rule the draws use: with
// RECOMP_GL_CONTIG_ALL an offset below 64 MB is the contiguous window's
// copy, which the DMA rule alone would leave in guest RAM.
TEST(WriteBack, TheSurfaceIsWhereTheDrawsReadIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct where_case {
        const char* contig_all;
        uint32_t written, untouched;
    };
    const where_case cases[] = {{"1", 0x82000000, 0x02000000}, {"0", 0x02000000, 0x82000000}};
    for (const where_case& c : cases) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&c] {
            setenv("RECOMP_GL_CONTIG_ALL", c.contig_all, 1);
            setenv("RECOMP_FPS", "0", 1);
            gpu_test::space();
            static recording_gfx rec;
            static nv2a_gfx table = rec.table();
            table.target_read = scripted_read;
            table.flip_y = 1;
            rec.script("target_new", 3);
            G = &table;
            g_ready = true;
            S.width = 8;
            S.height = 4;
            S.color_pitch = 32;
            S.color_offset = 0x02000000;
            surface_bind(S.color_offset, 8, 4);
            uint8_t* const base = xbox_GetMemoryOffset();
            memset(base + c.written, 0x11, 32 * 4);
            memset(base + c.untouched, 0x11, 32 * 4);
            present(0);
            if (base[c.written + 2] != 0xC8) return 10;
            if (base[c.untouched + 2] != 0x11) return 11;
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, 0) << c.contig_all << "\n" << r.err;
    }
}

TEST(WriteBack, ThePeriodAndAFailedReadWriteNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_READBACK", "2", 1);
    setenv("RECOMP_FPS", "0", 1);
    gpu_test::space();
    recording_gfx rec;
    nv2a_gfx table = rec.table();
    table.target_read = scripted_read;
    table.flip_y = 1;
    rec.script("target_new", 3);
    G = &table;
    g_ready = true;
    S.width = 8;
    S.height = 4;
    S.color_pitch = 32;
    S.color_offset = 0x00200000;
    surface_bind(S.color_offset, 8, 4);
    uint8_t* const at = xbox_GetMemoryOffset() + nv2a_dma_resolve(S.color_offset) + 32 * 3 + 4 * 5;
    memset(at, 0x11, 4);
    present(0);  // presents 0: a multiple of 2
    EXPECT_EQ(at[2], 0xC8) << "written at presents 0";
    memset(at, 0x11, 4);
    present(0);  // presents 1: not due
    EXPECT_EQ(at[2], 0x11);
    s_read_ok = 0;
    present(0);  // due, but the read fails: nothing of the old buffer lands
    EXPECT_EQ(at[2], 0x11);
}

}  // namespace
