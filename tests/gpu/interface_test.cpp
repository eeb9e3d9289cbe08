// The back-end interface the graphics core owns: the records' layouts, the
// slot order, the shapes the callers test for, the vertex layout bound and
// the uniform table with its Metal layout, against figures worked out by
// hand.
#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_uniforms.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// These sizes are compile-time rules: a field added, removed or padded differently in either
// record stops the build here instead of shifting data at run time.
static_assert(sizeof(nv2a_render_state) == 116);
static_assert(sizeof(nv2a_tex_params) == 7);
// The slots start after 16 bytes and are 8 bytes each, so slot n sits at 16 + 8n. The four checks
// pin slots 0, 20, 30 and 39, and a slot inserted between two of them moves the later one:
// vertices must stay at 176 and tex_new_dxt at 328.
static_assert(offsetof(nv2a_gfx, init) == 16);
static_assert(offsetof(nv2a_gfx, vertices) == 16 + 20 * 8);
static_assert(offsetof(nv2a_gfx, uniform_f_part) == 16 + 30 * 8);
static_assert(offsetof(nv2a_gfx, tex_new_dxt) == 16 + 39 * 8);

TEST(GfxInterface, SlotsInTheirOrder) {
    // A name's position here is the index that nv2a_gfx_offers takes, counting from 0: pipeline_ms
    // is 31 and gpu_ms is 38, the figures used in the next test.
    const char* order =
        "init target_new target_free target_bind target_texture target_snapshot target_read target_read_depth "
        "tex_new tex_free tex_read prog_new prog_free prog_uses prog_use uniform_f uniform_i texture state "
        "state_invalidate vertices draw clear present report vbuf_new vbuf_free vbuf_fill vbuf_bind draw_indexed "
        "uniform_f_part pipeline_ms cache_open cache_idle target_smaa samples_max samples zrev gpu_ms tex_new_dxt";
    std::string names;
    for (const char* n : k_nv2a_gfx_slot_names) names += (names.empty() ? "" : " ") + std::string(n);
    EXPECT_EQ(names, order);
}

// Missing operations are null slots, so the shape tests tell the tables
// apart: the Metal shape has no vertex cache nor building ahead, and a
// do-nothing slot would not pass for a missing one.
TEST(GfxInterface, ShapesAreTheirNullSlots) {
    vlyn_test::recording_gfx gl;
    gl.shape_gl();
    EXPECT_TRUE(nv2a_gfx_has_vertex_cache(gl.table()));
    EXPECT_TRUE(nv2a_gfx_has_build_ahead(gl.table()));
    EXPECT_FALSE(nv2a_gfx_offers(gl.table(), 31));  // pipeline_ms
    EXPECT_FALSE(nv2a_gfx_offers(gl.table(), 38));  // gpu_ms
    // The table has 40 slots, and this shape lacks just the two checked above, so 38 are left. A
    // third slot going null would show here even though no check names it.
    int offered = 0;
    for (int i = 0; i < k_nv2a_gfx_slots; ++i) offered += nv2a_gfx_offers(gl.table(), i);
    EXPECT_EQ(offered, 38);
    // Indices on both sides of the table, -1 and 40 (one past the last slot), must be answered as
    // not offered.
    EXPECT_FALSE(nv2a_gfx_offers(gl.table(), -1));
    EXPECT_FALSE(nv2a_gfx_offers(gl.table(), 40));

    vlyn_test::recording_gfx metal;
    metal.shape_metal();
    EXPECT_FALSE(nv2a_gfx_has_vertex_cache(metal.table()));
    EXPECT_FALSE(nv2a_gfx_has_build_ahead(metal.table()));
    for (const char* missing :
         {"vbuf_new", "vbuf_free", "vbuf_fill", "vbuf_bind", "draw_indexed", "uniform_f_part", "cache_idle"}) {
        // The index is looked up by name, so this list needs no renumbering when the slot order
        // changes.
        int slot = -1;
        for (int i = 0; i < k_nv2a_gfx_slots; ++i)
            if (std::string(k_nv2a_gfx_slot_names[i]) == missing) slot = i;
        EXPECT_FALSE(nv2a_gfx_offers(metal.table(), slot)) << missing;
    }
    // Any one of the five vertex-buffer slots missing turns the cache off.
    for (const char* one : {"vbuf_new", "vbuf_free", "vbuf_fill", "vbuf_bind", "draw_indexed"}) {
        // A fresh recorder for each name keeps the other four slots filled, so the answer can come
        // from the dropped one alone.
        vlyn_test::recording_gfx r;
        // This is fatal on failure because a table that still had the slot would make the next
        // check meaningless.
        ASSERT_TRUE(r.drop(one));
        EXPECT_FALSE(nv2a_gfx_has_vertex_cache(r.table())) << one;
    }
}

// Handles count from 1 and 0 is no handle; the limit itself is still a good handle. With 64
// targets, 1 and 64 pass while 0 and 65 fail.
TEST(GfxInterface, HandleRule) {
    EXPECT_FALSE(nv2a_handle_ok(0, k_nv2a_max_targets));
    EXPECT_TRUE(nv2a_handle_ok(1, k_nv2a_max_targets));
    EXPECT_TRUE(nv2a_handle_ok(64, k_nv2a_max_targets));
    EXPECT_FALSE(nv2a_handle_ok(65, k_nv2a_max_targets));
    EXPECT_TRUE(nv2a_handle_ok(16384, k_nv2a_max_vbufs));
    EXPECT_FALSE(nv2a_handle_ok(4097, k_nv2a_max_programs));
}

// An attribute reads four floats from its offset, so it fits when offset + 4 does not exceed the
// stride: at stride 8, offset 4 ends at 8 and fits, offset 5 ends at 9 and does not. An offset of
// -1 marks an absent attribute, which fits even a stride of 0.
TEST(GfxInterface, VertexLayoutStaysInsideTheVertex) {
    struct row {
        uint32_t stride;
        int attribute;
        int32_t offset;
        bool fits;
    };
    // The last two rows guard the arithmetic. INT32_MAX + 4 overflows a signed 32-bit sum and
    // could pass as negative, and INT32_MAX - 3 + 4 is 2^31, which fits a stride of UINT32_MAX if
    // neither side is treated as signed 32-bit.
    const row rows[] = {
        {4, 0, 0, true},    {4, 0, 1, false},           {8, 3, 4, true},
        {8, 3, 5, false},   {0, 0, -1, true},           {3, 0, 0, false},
        {16, 15, 12, true}, {16, 15, INT32_MAX, false}, {UINT32_MAX, 2, INT32_MAX - 3, true},
    };
    for (const row& r : rows) {
        int32_t offsets[16];
        for (int32_t& o : offsets) o = -1;
        offsets[r.attribute] = r.offset;
        // The -7 is a marker: the failing attribute's index is written on refusal, and on success
        // the caller's variable must stay as it was.
        int bad = -7;
        EXPECT_EQ(nv2a_vertex_layout_fits(r.stride, offsets, &bad), r.fits) << r.stride << " " << r.offset;
        EXPECT_EQ(bad, r.fits ? -7 : r.attribute);
    }
}

TEST(GfxInterface, RefusedLayoutIsLoggedOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    int32_t offsets[16];
    for (int32_t& o : offsets) o = -1;
    // Offset 6 needs 10 floats of the 8 there are. Moving it to 4 further down ends exactly at 8
    // and is accepted.
    offsets[5] = 6;
    vlyn_test::stderr_capture capture;
    EXPECT_FALSE(nv2a_vertex_layout_accept("vbuf_bind", 8, offsets));
    // Still refused, but under another caller's name it adds no second line; the captured text
    // holds the first refusal alone.
    EXPECT_FALSE(nv2a_vertex_layout_accept("vertices", 8, offsets));
    offsets[5] = 4;
    EXPECT_TRUE(nv2a_vertex_layout_accept("vertices", 8, offsets));
    EXPECT_EQ(capture.finish(),
              "  [GL] vbuf_bind: attribute 5 at float 6 does not fit a vertex of 8 floats; draw refused\n");
}

TEST(UniformTable, RowsAndClamp) {
    std::string names;
    // Each name is followed by a space, which is why the expected text ends in one. The position
    // in this list is the uniform's id: c is 0, drawTint 33, pshC 61.
    for (const nv2a_uniform_row& r : nv2a_uniform_desc) names += std::string(r.name) + " ";
    EXPECT_EQ(names,
              "c vpScale vpOff zClip vpSurface posMode fogEnable ffMat ffVpOff litAmbient ffTexMat ffMV ffIMV "
              "ltSceneAmb ltMatEm ltMatAlpha ltAmb ltDif ltSpc ltDir ltHalf ltPos ltAtt ltRange ltSpotDir ltEye "
              "ltSpecPow wideShift fogMode fogParam fogPlane vpRect zRev drawTint fogColor alphaFunc alphaRef "
              "tex0 tex1 tex2 tex3 texScale0 texScale1 texScale2 texScale3 texOff0 texOff1 texOff2 texOff3 "
              "bumpMat0 bumpMat1 bumpMat2 bumpMat3 bumpScale0 bumpScale1 bumpScale2 bumpScale3 bumpOffset0 "
              "bumpOffset1 bumpOffset2 bumpOffset3 pshC ");
    struct row {
        uint32_t id;
        uint8_t type, stage;
        uint16_t count;
    };
    // Ids 32 and 33 are the last row of stage 0 and the first of stage 1, so a row put in the
    // wrong stage shows at that border.
    const row rows[] = {{0, k_nv2a_u_vec4, 0, 192}, {3, k_nv2a_u_vec2, 0, 1},   {5, k_nv2a_u_int, 0, 1},
                        {10, k_nv2a_u_vec4, 0, 16}, {16, k_nv2a_u_vec3, 0, 8},  {23, k_nv2a_u_float, 0, 8},
                        {32, k_nv2a_u_vec4, 0, 1},  {33, k_nv2a_u_vec4, 1, 1},  {40, k_nv2a_u_sampler, 1, 1},
                        {52, k_nv2a_u_mat2, 1, 1},  {60, k_nv2a_u_float, 1, 1}, {61, k_nv2a_u_vec4, 1, 18}};
    for (const row& r : rows) {
        EXPECT_EQ(nv2a_uniform_desc[r.id].type, r.type) << r.id;
        EXPECT_EQ(nv2a_uniform_desc[r.id].stage, r.stage) << r.id;
        EXPECT_EQ(nv2a_uniform_desc[r.id].count, r.count) << r.id;
    }
    // Every back end applies at most the row's count.
    EXPECT_EQ(nv2a_uniform_clamp_count(0, 500), 192u);
    EXPECT_EQ(nv2a_uniform_clamp_count(0, 12), 12u);
    EXPECT_EQ(nv2a_uniform_clamp_count(61, 19), 18u);
    EXPECT_EQ(nv2a_uniform_clamp_count(16, 9), 8u);
    // Id 62 is one past the last row, so nothing may be applied for it.
    EXPECT_EQ(nv2a_uniform_clamp_count(62, 1), 0u);
}

TEST(UniformTable, MetalLayoutByHand) {
    struct row {
        uint32_t id, offset;
        int32_t stride;
    };
    // Offsets restart at 0 for stage 1 (id 33). A three-float array element takes 16 bytes, so the
    // seven arrays from id 16 to 22 use 7 * 8 * 16 = 896 bytes and id 23 starts at 592 + 896 =
    // 1488. Its 8 floats take 32 bytes, which puts id 24 at 1520.
    const row rows[] = {
        {16, 592, 16}, {23, 1488, 4}, {24, 1520, 16}, {27, 1668, 4}, {29, 1680, 8}, {32, 1728, 16}, {1, 0, 16},
        {36, 36, 4},   {41, 40, 8},   {49, 104, 16},  {53, 168, 4},  {61, 208, 16}, {33, 0, 16},
    };
    for (const row& r : rows) {
        uint32_t offset = 0;
        int32_t stride = 0;
        ASSERT_EQ(nv2a_uniform_msl_offset(r.id, &offset, &stride), 1) << r.id;
        EXPECT_EQ(offset, r.offset) << nv2a_uniform_desc[r.id].name;
        EXPECT_EQ(stride, r.stride) << nv2a_uniform_desc[r.id].name;
    }
    EXPECT_EQ(nv2a_uniform_msl_struct_size(0), 1744u);
    // pshC starts at 208 and holds 18 elements of 16 bytes: 208 + 288 = 496.
    EXPECT_EQ(nv2a_uniform_msl_struct_size(1), 496u);
    EXPECT_EQ(nv2a_uniform_msl_struct_size(7), 496u);
    // Ids without a member are refused with both outputs untouched: 0 is the constant array c, 37
    // the sampler tex0, and 62 and 1000 lie past the table.
    for (uint32_t id : {0u, 37u, 62u, 1000u}) {
        uint32_t offset = 0xAAAA;
        int32_t stride = -5;
        EXPECT_EQ(nv2a_uniform_msl_offset(id, &offset, &stride), 0) << id;
        EXPECT_EQ(offset, 0xAAAAu);
        EXPECT_EQ(stride, -5);
    }
}

TEST(UniformTable, MetalStructAndDefines) {
    char text[8192];
    const int n = nv2a_uniform_msl_struct(text, sizeof text, 0);
    ASSERT_GT(n, 0);
    const std::string s(text, size_t(n));
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with these lines. The array c has id 0 but is left out, so vpScale comes first.
    EXPECT_EQ(s.rfind("struct Nv2aVU {\n    float4 vpScale;\n", 0), 0u) << s;
    EXPECT_NE(s.find("    float3 ltAmb[8];\n"), std::string::npos);
    EXPECT_NE(s.find("    float ltRange[8];\n"), std::string::npos);
    EXPECT_EQ(s.find(" c[192]"), std::string::npos);
    EXPECT_EQ(s.find(" c;"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 3), "};\n");
    EXPECT_EQ(strlen(text), size_t(n));
    // One byte short of the text and its terminating zero.
    char short_buffer[8192];
    // The returned length leaves out the terminating zero, so n bytes are too few, and the call
    // answers 0 instead of a cut struct.
    EXPECT_EQ(nv2a_uniform_msl_struct(short_buffer, size_t(n), 0), 0);

    const int f = nv2a_uniform_msl_struct(text, sizeof text, 1);
    ASSERT_GT(f, 0);
    const std::string fs(text, size_t(f));
    EXPECT_NE(fs.find("    float2x2 bumpMat0;\n"), std::string::npos);
    EXPECT_NE(fs.find("    float4 pshC[18];\n"), std::string::npos);
    EXPECT_EQ(fs.find("tex0"), std::string::npos);

    // The defines let shader text use a bare name such as pshC for the member F.pshC.
    const int d = nv2a_uniform_msl_defines(text, sizeof text, 1, "F");
    ASSERT_GT(d, 0);
    const std::string defines(text, size_t(d));
    EXPECT_NE(defines.find("#define pshC F.pshC\n"), std::string::npos);
    EXPECT_EQ(defines.rfind("#define drawTint F.drawTint\n", 0), 0u);
    for (const char* sampler : {"tex0", "tex1", "tex2", "tex3"})
        EXPECT_EQ(defines.find(std::string("#define ") + sampler + " "), std::string::npos) << sampler;
    EXPECT_EQ(defines.find("vpScale"), std::string::npos);
    // With d bytes the text lacks room for its zero: the result is 0 and the buffer becomes an
    // empty string. With d + 1 bytes it fits exactly.
    EXPECT_EQ(nv2a_uniform_msl_defines(short_buffer, size_t(d), 1, "F"), 0);
    EXPECT_EQ(short_buffer[0], 0);
    EXPECT_EQ(nv2a_uniform_msl_defines(text, size_t(d) + 1, 1, "F"), d);
}

}  // namespace
