// The draw pipeline of one batch against the recording back end: the
// primitive classes and draw index counts, the batches left out and the
// counter each one moves (with nothing reaching a draw), the order of the
// calls one batch makes, the draw call chosen for cached, converted and
// Metal-shaped batches, and the curtain rule by environment. Every test
// runs in a fresh process: S and the caches are never reset.
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/draw.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/program_cache.h"
#include "gpu/surfaces.h"
#include "gpu/vertex_gather.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/gpu/draw_rig.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using vlyn_test::gfx_call;
using vlyn_test::recording_gfx;

using namespace draw_rig;

std::vector<uint64_t> drops() { return std::vector<uint64_t>(g_drop, g_drop + k_drop_reasons); }

TEST(DrawPipeline, ClassesAndDrawIndexCountsByPrimitiveAndVertexCount) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    struct row {
        uint32_t primitive, vertices;
        int drop;  // the g_drop reason, -1 drawn
        uint32_t mode, draw_count, triangles;
    };
    const row rows[] = {
        {1, 1, k_drop_points, 0, 0, 0},
        {1, 60, k_drop_points, 0, 0, 0},
        {11, 3, k_drop_unknown, 0, 0, 0},
        {12, 3, k_drop_unknown, 0, 0, 0},
        {2, 4, -1, 2, 4, 0},
        {3, 5, -1, 3, 5, 0},
        {4, 5, -1, 4, 5, 0},
        {5, 7, -1, 5, 7, 2},
        {6, 6, -1, 6, 6, 4},
        {7, 5, -1, 7, 5, 3},
        {10, 5, -1, 7, 5, 3},  // a polygon is a fan
        {9, 3, k_drop_too_short, 0, 0, 0},
        {9, 4, -1, 5, 6, 2},
        {9, 7, -1, 5, 12, 4},
        {8, 3, k_drop_too_short, 0, 0, 0},
        {8, 7, -1, 5, 6, 2},  // the partial quad is dropped
        {8, 8, -1, 5, 12, 4},
    };
    for (const row& w : rows) {
        rig::reset(w.primitive, w.vertices);
        const std::vector<uint64_t> before = drops();
        const size_t calls = r.rec.calls().size();
        const uint32_t triangles = S.triangles, draws = S.draws;
        do_draw_body();
        std::vector<uint64_t> want = before;
        if (w.drop >= 0) want[size_t(w.drop)]++;
        EXPECT_EQ(drops(), want) << w.primitive << " x " << w.vertices;
        if (w.drop >= 0) {
            EXPECT_TRUE(r.draws(calls).empty()) << w.primitive << " x " << w.vertices;
            EXPECT_EQ(S.draws, draws);
        } else {
            const std::string call = "draw(" + std::to_string(w.mode) + "," + std::to_string(w.draw_count) + ")";
            EXPECT_EQ(r.draws(calls), std::vector<std::string>{call}) << w.primitive << " x " << w.vertices;
            EXPECT_EQ(S.draws, draws + 1);
        }
        EXPECT_EQ(S.triangles - triangles, w.triangles) << w.primitive << " x " << w.vertices;
    }
    // No open batch: the gate stops it before anything is counted.
    EXPECT_EQ(nv2a_classify(0).mode, 0u);
    rig::reset(0, 3);
    const std::vector<uint64_t> before = drops();
    do_draw_body();
    EXPECT_EQ(drops(), before);
}

TEST(DrawPipeline, BatchesLeftOutCountTheirReasonAndDrawNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    struct row {
        const char* what;
        void (*change)();
        int drop;
    };
    const row rows[] = {
        {"inline without attributes",
         [] {
             memset(S.arrays, 0, sizeof S.arrays);
             S.inline_count = 12;
         },
         k_drop_inline_no_attrs},
        {"no indices", [] { S.index_count = 0; }, k_drop_empty},
        {"no position, unread",
         [] {
             S.arrays[0].size = 0;
             g_inputs = 0x0008;
         },
         k_drop_no_position},
        {"no program", [] { g_writes_position = false; }, k_drop_no_program},
        {"surface lost", [] { g_surf_lost = true; }, k_drop_surface_lost},
        // Far past the reservation: 0xFFFFFFF0 x 0xFFFFFF only fits 64 bits.
        {"arrays outside guest memory",
         [] {
             S.indices[1] = 0xFFFFFFF0u;
             S.arrays[0].stride = 0xFFFFFF;
         },
         k_drop_outside},
        {"array in the aperture", [] { S.arrays[0].offset = 0xFD000000u; }, k_drop_outside},
        // Sixteen float4 arrays read by the program, 300000 indices spread
        // too thin for the cache (0..3, and one at 700000): 76.8 MB to
        // convert, above the 64 MB cap.
        {"no memory",
         [] {
             for (uint32_t i = 0; i < 16; i++) S.arrays[i] = {k_positions, 2, 4, 16, 0, 1};
             // Other program words: a program of its own, with its inputs.
             g_inputs = 0xFFFF;
             S.xf_program[0][1] ^= 0x10;
             S.index_count = 300000;
             for (uint32_t i = 0; i < S.index_count; i++) S.indices[i] = i % 4;
             S.indices[1] = 700000;
         },
         k_drop_no_memory},
    };
    for (const row& w : rows) {
        rig::reset();
        g_inputs = 0x0009;
        w.change();
        const std::vector<uint64_t> before = drops();
        const size_t calls = r.rec.calls().size();
        const uint32_t draws = S.draws;
        {
            vlyn_test::stderr_capture quiet;
            do_draw_body();
        }
        std::vector<uint64_t> want = before;
        want[size_t(w.drop)]++;
        EXPECT_EQ(drops(), want) << w.what;
        EXPECT_TRUE(r.draws(calls).empty()) << w.what;
        // Only a lost surface reaches the bookkeeping.
        EXPECT_EQ(S.draws, draws + (w.drop == k_drop_surface_lost ? 1 : 0)) << w.what;
    }
    g_inputs = 0x0009;
    EXPECT_GE(S.skipped_no_position, 1u);
}

TEST(DrawPipeline, OneBatchCallsTheBackEndInItsOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    for (int i = 0; i < 64; i++) r.rec.script("prog_uses", 1);
    rig::reset(5, 3);
    do_draw_body();
    std::vector<std::string> seen;
    for (const gfx_call& c : r.rec.calls()) {
        std::string s = c.slot;
        if (s == "prog_new" || s == "prog_uses") continue;
        if (s.rfind("uniform_", 0) == 0) s = "uniforms";
        // The texture stages send their own uniforms: only the stages are kept.
        if (s == "uniforms" && !seen.empty() && (seen.back() == "uniforms" || seen.back() == "texture")) continue;
        seen.push_back(s);
    }
    const std::vector<std::string> want = {"vertices", "prog_use", "uniforms", "texture", "texture",
                                           "texture",  "texture",  "state",    "draw"};
    EXPECT_EQ(seen, want);
    const std::vector<gfx_call> v = r.rec.calls_of("vertices");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].args[0], 3);  // vertices
    EXPECT_EQ(v[0].args[1], 8);  // floats per vertex: two arrays
    EXPECT_EQ(g_program_draws[g_cur_slot], 1u);
    EXPECT_EQ(S.frame_draws, 1u);
    EXPECT_EQ(g_draw_ring_count, 1u);
    EXPECT_EQ(g_draw_ring[0].draw_count, 3u);
    EXPECT_EQ(g_draw_ring[0].min_x, 1e30f);  // no extent without the dump switch
}

// The draw call of one 36-index triangle list whose indices run up or
// down, in the OpenGL or the Metal shape.
struct chosen {
    std::vector<std::string> draws;
    size_t vbuf_binds, vertices;
};
chosen choose(bool metal, bool consecutive, uint32_t n) {
    rig r(metal);
    rig::reset(5, n);
    if (!consecutive)
        for (uint32_t i = 0; i < n; i++) S.indices[i] = n - 1 - i;
    {
        vlyn_test::stderr_capture quiet;
        do_draw_body();
    }
    return {r.draws(), r.rec.calls_of("vbuf_bind").size(), r.rec.calls_of("vertices").size()};
}

TEST(DrawPipeline, CachedConsecutiveBatchDrawsWithoutIndices) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const chosen c = choose(false, true, 36);
    EXPECT_EQ(c.draws, std::vector<std::string>{"draw(5,36)"});
    EXPECT_EQ(c.vbuf_binds, 1u);
    EXPECT_EQ(c.vertices, 0u);
}

TEST(DrawPipeline, CachedOtherBatchDrawsIndexed) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const chosen c = choose(false, false, 36);
    EXPECT_EQ(c.draws, std::vector<std::string>{"draw_indexed(5,36,0)"});
    EXPECT_EQ(c.vbuf_binds, 1u);
    EXPECT_EQ(c.vertices, 0u);
}

TEST(DrawPipeline, SmallBatchIsConvertedAndDrawn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const chosen c = choose(false, false, 6);
    EXPECT_EQ(c.draws, std::vector<std::string>{"draw(5,6)"});
    EXPECT_EQ(c.vbuf_binds, 0u);
    EXPECT_EQ(c.vertices, 1u);
}

TEST(DrawPipeline, MetalShapeConvertsEveryBatch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const chosen c = choose(true, false, 36);
    EXPECT_EQ(c.draws, std::vector<std::string>{"draw(5,36)"});
    EXPECT_EQ(c.vbuf_binds, 0u);
    EXPECT_EQ(c.vertices, 1u);
}

// A translucent black full-screen quad: vertex 0 at (0, 0), vertex 3 at
// (640, 480), diffuse (0, 0, 0, 0.5), blended, untextured.
void curtain_batch() {
    rig::reset(7, 4);
    for (uint32_t v = 0; v < 4; v++) {
        const float x = v == 0 ? 0.0f : 640.0f, y = v == 0 ? 0.0f : 480.0f;
        put_float(k_positions + 16 * v, x);
        put_float(k_positions + 16 * v + 4, y);
        const uint32_t colour = 0x80000000u;
        memcpy(xbox_GetMemoryOffset() + k_colours + 4 * v, &colour, 4);
    }
    S.blend_enable = 1;
    S.tex[0].enabled = S.tex[1].enabled = 0;
}

TEST(DrawPipeline, CurtainsByTheSwitchesOneProcessPerRow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* curtain;  // null: absent
        bool stencil, no_stencil;
        bool drawn, counted;
    };
    const row rows[] = {
        {nullptr, false, false, true, false}, {nullptr, true, false, true, false}, {nullptr, true, true, true, false},
        {"log", false, false, true, true},    {"log", true, false, true, true},    {"log", false, true, true, true},
        {"skip", false, false, false, true},  {"skip", true, false, true, true},   {"skip", true, true, false, true},
        {"skip", false, true, false, true},
    };
    for (const row& w : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 30000;
        o.body = [&w]() -> int {
            std::vector<std::string> ours;
            for (char** e = environ; *e; e++)
                if (strncmp(*e, "RECOMP_GL_", 10) == 0) ours.push_back(std::string(*e).substr(0, strcspn(*e, "=")));
            for (const std::string& name : ours) unsetenv(name.c_str());
            if (w.curtain) setenv("RECOMP_GL_CURTAIN", w.curtain, 1);
            if (w.no_stencil) setenv("RECOMP_GL_NOSTENCIL", "1", 1);
            rig r;
            curtain_batch();
            S.stencil_test = w.stencil ? 1 : 0;
            do_draw_body();
            const bool drawn = r.draws() == std::vector<std::string>{"draw(7,4)"};
            return (drawn ? 1 : 0) | (nv2a_curtain_total() == 1 ? 2 : 0) | (S.draws == 1 ? 4 : 0);
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        const std::string name = std::string(w.curtain ? w.curtain : "absent") + (w.stencil ? " stencil" : "") +
                                 (w.no_stencil ? " NOSTENCIL" : "");
        EXPECT_EQ(c.status, (w.drawn ? 1 : 0) | (w.counted ? 2 : 0) | 4) << name << "\n" << c.err;
        EXPECT_EQ(c.err.find("[CURTAIN] full-screen quad 640x480: alpha 0.502") != std::string::npos, w.counted)
            << name << "\n"
            << c.err;
        EXPECT_EQ(c.err.find(" -- skipping") != std::string::npos, w.counted && w.curtain[0] == 's') << name;
    }
}

}  // namespace
