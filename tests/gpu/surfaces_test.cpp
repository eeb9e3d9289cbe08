// Render surfaces and clears against the recording back end: one target per
// surface, eviction of the least recently bound slot but never the bound
// one, lost surfaces (a refused target, an unusable size), the clear's
// colour by surface format, its depth and mask, its rectangle at scale 2
// and the frame boundary of a colour clear after draws.
#include "gpu/backend_choice.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/surfaces.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vlyn_test::gfx_call;
using vlyn_test::recording_gfx;

// The back end as the readiness step leaves it: up, with the recorder's
// table. Every test runs in a fresh process: the surface cache and S are
// never reset.
void up(recording_gfx& rec) {
    G = &rec.table();
    g_ready = true;
}

std::vector<double> args_of(const std::vector<gfx_call>& calls, size_t n) {
    return n < calls.size() ? calls[n].args : std::vector<double>{};
}

TEST(Surfaces, TheSameSurfaceBoundTwiceMakesOneTarget) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 7);
    vlyn_test::stderr_capture cap;
    surface_bind(0x00100000, 640, 480);
    surface_bind(0x00100000, 640, 480);
    const std::string err = cap.finish();
    EXPECT_EQ(rec.slots_called(), (std::vector<std::string>{"target_new", "target_bind"}));
    EXPECT_EQ(args_of(rec.calls(), 0), (std::vector<double>{640, 480}));
    EXPECT_EQ(count_of(err, "  [GL] surface 00100000: new 640x480 render target\n"), 1) << err;
    EXPECT_EQ(g_cur_rt, 7u);
    EXPECT_EQ(g_surf[g_cur_surf].lru, 2u) << "the second bind only moves lru";
    EXPECT_EQ(g_fbo_pw, 640u);
    EXPECT_EQ(g_fbo_ph, 480u);
    EXPECT_GE(g_readback_bytes, size_t(640) * 480 * 4);
}

TEST(Surfaces, TheSeventeenthEvictsTheOldestButNeverTheBoundOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    for (int i = 1; i <= 18; i++) rec.script("target_new", i);
    vlyn_test::stderr_capture cap;
    for (uint32_t i = 0; i < 16; i++) surface_bind(0x00100000 + i * 0x10000, 64, 64);
    // The seventeenth: the least recently bound is the first surface.
    surface_bind(0x00300000, 64, 64);
    EXPECT_EQ(rec.calls_of("target_free").size(), 1u);
    EXPECT_EQ(args_of(rec.calls_of("target_free"), 0), (std::vector<double>{1}));
    EXPECT_EQ(g_cur_rt, 17u);
    // The bound slot the oldest of all, as after the clock wrapped: the
    // next surface takes the oldest of the others.
    g_surf[g_cur_surf].lru = 0;
    surface_bind(0x00400000, 64, 64);
    const std::string err = cap.finish();
    const std::vector<gfx_call> frees = rec.calls_of("target_free");
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_EQ(frees[1].args, (std::vector<double>{2})) << "the second surface's target, not the bound 17";
    EXPECT_EQ(g_cur_rt, 18u);
    EXPECT_NE(err.find("  [GL] surface cache full: 00100000 64x64 evicted for 00300000 64x64\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("  [GL] surface cache full: 00110000 64x64 evicted for 00400000 64x64\n"), std::string::npos)
        << err;
    // Each target freed once, and only at eviction.
    EXPECT_EQ(rec.calls_of("target_new").size(), 18u);
}

// A refused target and an unusable size both leave the surface lost: clears
// reach no back end but still count, until a bind succeeds.
TEST(Surfaces, LostSurfacesReachNoBackEndUntilABindSucceeds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 3);
    rec.script("target_new", 0);
    surface_bind(0x00100000, 320, 240);
    struct row {
        uint32_t width, height;
        const char* line;
    };
    const row rows[] = {
        {640, 480, "  [GL] no render target at 640x480\n"},
        {0, 480, "  [GL] surface 00200000: no render target for its size 0x480\n"},
        {4097, 16, "  [GL] surface 00200000: no render target for its size 4097x16\n"},
    };
    for (const row& r : rows) {
        vlyn_test::stderr_capture cap;
        const size_t calls = rec.calls().size();
        const uint32_t clears = S.clears;
        surface_bind(0x00200000, r.width, r.height);
        EXPECT_TRUE(g_surf_lost) << r.width;
        S.clear_color = 0xFF0000FF;
        do_clear(0xF0);
        EXPECT_EQ(S.clears, clears + 1) << "a lost clear still counts";
        const std::vector<gfx_call> all = rec.calls();
        std::vector<std::string> after;
        for (size_t i = calls; i < all.size(); i++) after.push_back(all[i].slot);
        const std::vector<std::string> want =
            r.width == 640 ? std::vector<std::string>{"target_new"} : std::vector<std::string>{};
        EXPECT_EQ(after, want) << r.width << ": a refused target is asked for once, a bad size never";
        EXPECT_NE(cap.finish().find(r.line), std::string::npos) << r.line;
    }
    // Back to the first surface: found in its slot, no new target, found.
    surface_bind(0x00100000, 320, 240);
    EXPECT_FALSE(g_surf_lost);
    EXPECT_EQ(g_cur_rt, 3u);
    do_clear(0xF0);
    EXPECT_EQ(rec.calls_of("clear").size(), 1u);
}

// Colour by surface format, depth and stencil by the value's bits.
TEST(Clears, ColourDepthAndMaskByFormatAndValue) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 1);
    surface_bind(0x00100000, 64, 64);
    struct row {
        uint32_t format, colour, value, zstencil;
        int zrev;
        uint32_t mask;
        float r, g, b, a;
        double depth;
        uint32_t stencil;
    };
    const double d = double(0x123456) / 16777215.0;
    const row rows[] = {
        // X1R5G5B5 (1 and 2), R5G6B5 (3): five or six bits a channel, opaque.
        {0x21, 0xFF007C1F, 0xF0, 0, 0, 1, 1, 0, 1, 1, 1, 0},
        {0x22, 0x000003E0, 0xF0, 0, 0, 1, 0, 1, 0, 1, 1, 0},
        {0x23, 0x0000F81F, 0xF0, 0, 0, 1, 1, 0, 1, 1, 1, 0},
        {0x23, 0x000007E0, 0xF0, 0, 0, 1, 0, 1, 0, 1, 1, 0},
        {0x23, 0x00000020, 0x10, 0, 0, 1, 0, 1.0f / 63, 0, 1, 1, 0},
        // Eight bits a channel with alpha (0, 6, 7, 8) and without (4, 5, 9).
        {0x120, 0x80FF4000, 0xF0, 0, 0, 1, 1, 64.0f / 255, 0, 128.0f / 255, 1, 0},
        {0x126, 0x80FF4000, 0xF0, 0, 0, 1, 1, 64.0f / 255, 0, 128.0f / 255, 1, 0},
        {0x127, 0x00000011, 0xF0, 0, 0, 1, 0, 0, 17.0f / 255, 0, 1, 0},
        {0x128, 0xFF000000, 0xF0, 0, 0, 1, 0, 0, 0, 1, 1, 0},
        {0x124, 0x80FF4000, 0xF0, 0, 0, 1, 1, 64.0f / 255, 0, 1, 1, 0},
        {0x125, 0x00102030, 0xF0, 0, 0, 1, 16.0f / 255, 32.0f / 255, 48.0f / 255, 1, 1, 0},
        {0x129, 0x80FF4000, 0xF0, 0, 0, 1, 1, 64.0f / 255, 0, 1, 1, 0},
        // Stencil alone: colour (0, 0, 0, 1) and depth 1 handed on.
        {0x128, 0xFFFFFFFF, 0x02, 0x123456A5, 0, 4, 0, 0, 0, 1, 1, 0xA5},
        // Depth from the high 24 bits; reversed depth in double.
        {0x128, 0, 0x01, 0x12345600, 0, 2, 0, 0, 0, 1, d, 0},
        {0x128, 0, 0x03, 0x123456FF, 1, 6, 0, 0, 0, 1, 1.0 - d, 0xFF},
        {0x128, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // nothing to clear: not counted
    };
    for (const row& r : rows) {
        S.surface_format = r.format;
        S.clear_color = r.colour;
        S.clear_zstencil = r.zstencil;
        g_zrev = r.zrev;
        const size_t before = rec.calls_of("clear").size();
        const uint32_t clears = S.clears;
        do_clear(r.value);
        const std::vector<gfx_call> calls = rec.calls_of("clear");
        if (r.mask == 0) {
            EXPECT_EQ(calls.size(), before);
            EXPECT_EQ(S.clears, clears);
            continue;
        }
        ASSERT_EQ(calls.size(), before + 1) << std::hex << r.format << " " << r.value;
        const std::vector<double>& a = calls.back().args;
        const std::vector<double> want = {double(r.mask),        r.r, r.g, r.b, r.a, double(r.stencil), 0, 0, 0, 0, 0,
                                          double(float(r.depth))};
        EXPECT_EQ(a, want) << std::hex << "format " << r.format << " colour " << r.colour << " value " << r.value;
        EXPECT_EQ(S.clears, clears + 1);
    }
}

TEST(Clears, TheInclusiveRectangleScaledTwice) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_SCALE", "2", 1);
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 1);
    surface_bind(0x00100000, 320, 240);
    EXPECT_EQ(args_of(rec.calls_of("target_new"), 0), (std::vector<double>{640, 480}));
    struct row {
        uint32_t x0, x1, y0, y1;
        bool rect;
        int32_t want[4];
    };
    const row rows[] = {
        {0, 319, 0, 239, true, {0, 0, 640, 480}},
        {10, 20, 5, 6, true, {20, 10, 42, 14}},
        {7, 7, 0, 239, false, {}},    // x0 = x1: the whole target
        {20, 10, 0, 239, false, {}},  // inverted
        {0, 319, 9, 3, false, {}},
    };
    for (const row& r : rows) {
        S.clear_x0 = r.x0;
        S.clear_x1 = r.x1;
        S.clear_y0 = r.y0;
        S.clear_y1 = r.y1;
        do_clear(0x01);
        const std::vector<double> a = rec.calls_of("clear").back().args;
        ASSERT_EQ(a.size(), 12u);
        EXPECT_EQ(a[6], r.rect ? 1 : 0) << r.x0 << "," << r.x1;
        if (r.rect) {
            EXPECT_EQ(
                std::vector<double>(a.begin() + 7, a.begin() + 11),
                (std::vector<double>{double(r.want[0]), double(r.want[1]), double(r.want[2]), double(r.want[3])}));
        }
    }
}

std::vector<std::string> s_frame_calls;
const nv2a_gl_entry_points k_presenters = {
    ensure_ready, do_clear,
    do_draw_body, [](int show) { s_frame_calls.push_back("present(" + std::to_string(show) + ")"); },
    frame_pace,   [](const char* what) { s_frame_calls.push_back(std::string("fliplog ") + what); },
    surface_bind, imm_draw,
};

TEST(Clears, AColourClearAfterDrawsEndsTheFrame) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 1);
    surface_bind(0x00100000, 64, 64);
    nv2a_gl_set_entry_points(&k_presenters);
    struct row {
        uint32_t frame_draws, flip_seen, value;
        std::vector<std::string> want;
    };
    const row rows[] = {
        {3, 0, 0xF0, {"fliplog clear", "present(1)"}},  // a game that never flip-stalls shows it
        {0, 0, 0xF0, {}},                               // no draws since: nothing shown
        {5, 0, 0x03, {}},                               // depth and stencil only: no boundary
        {2, 1, 0x10, {"fliplog clear", "present(0)"}},  // flip stalls seen: bookkeeping only
    };
    for (const row& r : rows) {
        s_frame_calls.clear();
        S.frame_draws = r.frame_draws;
        S.flip_seen = r.flip_seen;
        do_clear(r.value);
        EXPECT_EQ(s_frame_calls, r.want) << r.frame_draws << " " << r.value;
        EXPECT_EQ(S.frame_draws, r.want.empty() ? r.frame_draws : 0u);
    }
    nv2a_gl_set_entry_points(nullptr);
}

// The bind the registers ask for at a draw or clear, with its pass-trace
// line, and the stamp of the slot drawn into.
TEST(Surfaces, SyncRebindsOnChangedRegistersAndStamps) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    up(rec);
    rec.script("target_new", 4);
    rec.script("target_new", 5);
    S.color_offset = 0x00100000;
    S.width = 64;
    S.height = 32;
    S.surface_format = 0x12128;
    S.surface_dirty = 1;
    S.draws = 9;
    nv2a_gl_trace_frames(2);
    vlyn_test::stderr_capture cap;
    surface_sync();
    surface_sync();
    const std::string err = cap.finish();
    EXPECT_EQ(rec.calls_of("target_new").size(), 1u);
    EXPECT_EQ(S.surface_dirty, 0u);
    EXPECT_EQ(g_surf[g_cur_surf].draw_stamp, 10u);
    EXPECT_EQ(g_surf[g_cur_surf].format, 0x2128u);
    EXPECT_EQ(count_of(err, "[PASS] f0 d9 bind surface 00100000 64x32 pitch 0 fmt 28 zeta 00000000\n"), 1) << err;
    // A lost bind leaves the slot before it unstamped.
    S.width = 5000;
    S.surface_dirty = 1;
    S.draws = 20;
    vlyn_test::stderr_capture quiet;
    surface_sync();
    EXPECT_TRUE(g_surf_lost);
    EXPECT_EQ(g_surf[g_cur_surf].draw_stamp, 10u);
}

}  // namespace
