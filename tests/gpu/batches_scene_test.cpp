// The batches scene replayed in-process: its scene file placed in the
// contiguous window and walked, every method through the executor into the
// Kelvin handler, whose calls land in recorders that count draws and
// presentations as the draw pipeline and presentation would. What each
// call saw of S is what the scene's text sets up.
#include "gpu/immediate.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/pb_walk.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/child.h"
#include "tools/pbuild.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace gpu_test;

// Checks a two-frame command stream by snapshots of the global S instead of by rendered pixels.
// Each recorder in k_stand_ins calls note(), which appends one of these to s_seen at the moment of
// the call, because S keeps changing as the walk goes on. The test installs the recorders, writes
// the stream to memory, patches it and walks it. It then compares the order of calls first, since
// the later checks find their snapshots by position in that order.
struct seen {
    std::string name;
    uint32_t arg;
    uint32_t primitive, index_count, inline_count, first_index, last_index;
    uint32_t array0_offset, array0_stride;
    uint32_t const10[4];
    uint32_t xf_mode, tex0_width, tex0_enabled, rgb_in0, combiner_control;
    uint32_t color_offset, width, height, clear_color;
    uint32_t sizes;  // bit i: attribute i fed per vertex
    std::vector<float> inline_words;
};
std::vector<seen> s_seen;
std::string s_fliplog;

// The braces fill seen by position, so a field added or moved there has to be added or moved here
// too. With no indices, both index fields read 0 and the subtraction of 1 from a zero count is
// never used as a subscript.
void note(const char* name, uint32_t arg = 0) {
    seen s{name,
           arg,
           S.primitive,
           S.index_count,
           S.inline_count,
           S.index_count ? S.indices[0] : 0,
           S.index_count ? S.indices[S.index_count - 1] : 0,
           S.arrays[0].offset,
           S.arrays[0].stride,
           {S.consts[10][0], S.consts[10][1], S.consts[10][2], S.consts[10][3]},
           S.xf_mode,
           S.tex[0].width,
           S.tex[0].enabled,
           S.psh.rgb_in[0],
           S.psh.combiner_control,
           S.color_offset,
           S.width,
           S.height,
           S.clear_color,
           0,
           {}};
    // Attribute i sets bit i when its size is nonzero: attributes 0 and 3 together give 1 + 8 =
    // 0x0009.
    for (uint32_t i = 0; i < k_gl_attrs; i++)
        if (S.arrays[i].size) s.sizes |= 1u << i;
    for (uint32_t w = 0; w < S.inline_count; w++) s.inline_words.push_back(nv2a_word_float(S.inline_words[w]));
    s_seen.push_back(s);
}

// Entries are matched by position, so their order must follow nv2a_gl_entry_points. The last is
// imm_draw itself, not a recorder, so it adds no name of its own to s_seen.
const nv2a_gl_entry_points k_stand_ins = {
    [] { note("ensure_ready"); },
    [](uint32_t v) { note("do_clear", v); },
    [] {
        note("draw");
        S.draws++;
        S.frame_draws++;
    },
    [](int v) {
        note("present", uint32_t(v));
        S.presents++;
        S.frame_draws = 0;
    },
    [] { note("frame_pace"); },
    [](const char* what) {
        note("fliplog");
        // The text is kept apart because a snapshot has room only for a numeric argument.
        s_fliplog += std::string(what) + ";";
    },
    [](uint32_t, uint32_t, uint32_t) { note("surface_bind"); },
    imm_draw,
};

TEST(BatchesScene, ReplaysThroughTheWalkAndTheHandler) {
    // The totals checked below are absolute and S is shared by the whole process, so the body
    // needs one where nothing has been drawn before.
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_GL", "", 1);
    space();
    nv2a_gl_set_entry_points(&k_stand_ins);
    const pb_stream s = pb_scene_read(VLYN_BATCHES_SCENE);
    const std::vector<uint8_t> image = s.image();
    // Joins four bytes into a word, lowest byte first: 01 02 03 04 becomes 0x04030201. A tail
    // shorter than four bytes would not be written.
    for (size_t i = 0; i + 3 < image.size(); i += 4)
        put(s.address + uint32_t(i), uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 |
                                         uint32_t(image[i + 3]) << 24);
    // The surfaces' offsets, which the title fills into the last two words
    // of the frame part's first method with those of the surfaces it made.
    constexpr uint32_t k_color = 0x00400000, k_zeta = 0x0052C000;
    // The header announces six arguments, which sit at byte offsets 4 to 24, so the last two are
    // at 20 and 24. If the scene's first method changed shape, the patches below would overwrite
    // something else; this stops the test first.
    ASSERT_EQ(s.words[(s.address_of("frame") - s.address) / 4], pb_header(0, 0x0200, 6));
    put(s.address_of("frame") + 20, k_color);
    put(s.address_of("frame") + 24, k_zeta);
    vlyn_test::stderr_capture quiet;
    EXPECT_EQ(nv2a_pb_scan(s.address, s.end()), pb_offset(s.address_of("done")));
    const std::string log = quiet.finish();

    // One frame makes 17 calls. From index 3 on, ensure_ready comes before each draw, which puts
    // the six draws at the even indices 4 to 14, and present at 16.
    const std::string frame =
        "ensure_ready,ensure_ready,do_clear,ensure_ready,draw,ensure_ready,draw,ensure_ready,draw,ensure_ready,draw,"
        "ensure_ready,draw,ensure_ready,draw,fliplog,present,";
    std::string names;
    for (const seen& c : s_seen) names += c.name + ",";
    // Has to stop the test on a mismatch, as the fixed positions used below reach up to
    // s_seen[33].
    ASSERT_EQ(names, frame + frame) << log;
    EXPECT_EQ(s_fliplog, "flip_stall;flip_stall;");
    EXPECT_EQ(S.draws, 12u);
    EXPECT_EQ(S.presents, 2u);
    EXPECT_EQ(g_present_slot, -1) << "no cached surface: the bound target is shown";
    EXPECT_EQ(S.batches_split, 0u);

    const uint32_t verts = pb_offset(s.address_of("verts")), color = k_color;
    struct draw {
        uint32_t primitive, index_count, inline_count, first_index, last_index;
    };
    // The first four draws of a frame, at positions 4, 6, 8 and 10. The last row has 12 inline
    // words and no indices, so its index fields are the zeros note() puts there.
    const draw draws[] = {{5, 6, 0, 0, 5}, {5, 3, 0, 0, 2}, {6, 4, 0, 0, 3}, {5, 0, 12, 0, 0}};
    for (int f = 0; f < 2; f++) {
        SCOPED_TRACE(f);
        const seen* c = &s_seen[size_t(17 * f)];
        EXPECT_EQ(c[0].width, 640u);
        EXPECT_EQ(c[0].height, 480u);
        EXPECT_EQ(c[2].arg, 0xF3u);
        EXPECT_EQ(c[2].clear_color, 0xFF203040u);
        EXPECT_EQ(c[2].color_offset, color);
        for (int d = 0; d < 4; d++) {
            const seen& x = c[4 + 2 * d];
            SCOPED_TRACE(d);
            EXPECT_EQ(x.primitive, draws[d].primitive);
            EXPECT_EQ(x.index_count, draws[d].index_count);
            EXPECT_EQ(x.inline_count, draws[d].inline_count);
            EXPECT_EQ(x.first_index, draws[d].first_index);
            EXPECT_EQ(x.last_index, draws[d].last_index);
            EXPECT_EQ(x.array0_offset, verts);
            EXPECT_EQ(x.array0_stride, 16u);
            EXPECT_EQ(nv2a_word_float(x.const10[0]), 1.0f);
            EXPECT_EQ(nv2a_word_float(x.const10[3]), 4.0f);
            EXPECT_EQ(x.xf_mode, 2u);
            EXPECT_EQ(x.tex0_width, 8u);
            EXPECT_EQ(x.tex0_enabled, 1u);
            EXPECT_EQ(x.rgb_in0, 0x08040000u);
            EXPECT_EQ(x.combiner_control, 1u);
        }
        // The immediate quad: positions only, its diffuse a constant.
        const seen& quad = c[12];
        EXPECT_EQ(quad.primitive, 8u);
        EXPECT_EQ(quad.sizes, 0x0001u);
        // Four vertices of four words each, going round a square with sides of 100.
        EXPECT_EQ(quad.inline_words, (std::vector<float>{0, 0, 0, 1, 100, 0, 0, 1, 100, 100, 0, 1, 0, 100, 0, 1}));
        // The triangle: positions and diffuse per vertex.
        const seen& tri = c[14];
        EXPECT_EQ(tri.primitive, 5u);
        EXPECT_EQ(tri.sizes, 0x0009u);
        const std::vector<float> first = {0, 0, 0, 1, 1, 0.5f, 0.25f, 1}, third = {0, 479, 0, 1, 0, 1, 0, 1};
        // Three vertices of eight words, position then diffuse, so the third starts at word 16.
        ASSERT_EQ(tri.inline_words.size(), 24u);
        EXPECT_EQ(std::vector<float>(tri.inline_words.begin(), tri.inline_words.begin() + 8), first);
        EXPECT_EQ(std::vector<float>(tri.inline_words.begin() + 16, tri.inline_words.end()), third);
        EXPECT_EQ(c[16].arg, 1u);
    }
    // What the rest of the scene left in S.
    EXPECT_EQ(nv2a_word_float(S.viewport_offset[1]), 240.0f);
    // With the offset of 240, a y of 1 lands on 0 and a y of -1 on 480, which turns the picture's
    // y axis downwards.
    EXPECT_EQ(nv2a_word_float(S.viewport_scale[1]), -240.0f);
    EXPECT_EQ(S.consts[58][2], S.viewport_scale[2]);
    EXPECT_EQ(nv2a_word_float(S.composite[15]), 1.0f);
    EXPECT_EQ(nv2a_word_float(S.modelview[5]), 1.0f);
    std::vector<uint32_t> program;
    std::string error;
    ASSERT_TRUE(vpasm("MUL oPos, v0, c[10].x; MOV oD0, v3 END", &program, &error)) << error;
    ASSERT_EQ(program.size(), 8u);
    // Each instruction takes four words, so word 5 of the assembled program is compared with
    // xf_program[1][1].
    for (int i = 0; i < 8; i++) EXPECT_EQ(S.xf_program[i / 4][i % 4], program[size_t(i)]) << i;
    EXPECT_EQ(S.xf_load_slot, 2u);
    EXPECT_EQ(g_vsh_gen, 16);
    EXPECT_EQ(S.psh.final1, 0x00001C80u);
    // 0x27F is 639, the last column of the 640-pixel width, so the bound is inclusive.
    EXPECT_EQ(S.clear_x1, 0x27Fu);
    EXPECT_EQ(S.flip_seen, 1u);
    EXPECT_EQ(S.primitive, 0u);
}

}  // namespace
