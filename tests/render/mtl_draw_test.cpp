// The Metal back end's draw: primitive kinds, culling, depth and stencil,
// scissors, recipes and their pipelines, the state filter and the
// lifetimes of what a buffer in flight still uses, each checked in the
// calls the GPU stand-in recorded.
#include "gpu/display.h"
#include "render/shader_cache.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// The size every target in these tests gets. The scissor expectations rest on it: the whole target
// is "scissor 0 0 64 48", and a left edge at 10 leaves 54 columns.
constexpr uint32_t k_w = 64, k_h = 48;

// The tag lands in a line comment of the shader, so two tags give two different sources of the
// same meaning. The cache test relies on that to get a program whose key differs from the rig's
// own. A tag must hold no line break, or its rest would become code.
std::string vertex_text(const std::string& tag) {
    return "vertex float4 nv2a_vsh_main(uint v [[vertex_id]]) {\n// nv2a body\n    return float4(0); // " + tag +
           "\n}\n";
}
std::string fragment_text(const std::string& tag) {
    return "fragment float4 nv2a_psh_main() {\n// nv2a body\n    return float4(1); // " + tag + "\n}\n";
}

// A started back end with a bound target and a current program.
struct rig {
    // Null until start() sets it. A test that brings up a device of its own choice fills it in
    // itself and then calls begin().
    host_mtl_device* dev = nullptr;
    uint32_t target = 0, prog = 0;
    bool start() {
        dev = vlyn_test::start_metal();
        return dev && begin();
    }
    // Expects a back end that is already initialised. A 0 from target_new or prog_new means
    // failure, so the result is true when both gave a name. Both stay bound and current for the
    // draws that follow.
    bool begin() {
        target = M().target_new(k_w, k_h);
        M().target_bind(target);
        prog = M().prog_new(vertex_text("p").c_str(), fragment_text("p").c_str(), "test program");
        M().prog_use(prog);
        return target && prog;
    }
    // Positions only: four floats a vertex from the array.
    void vertices(uint32_t count, uint32_t constant_mask = 0, const float constants[16][4] = nullptr) {
        std::vector<float> v(size_t(count) * 4, 0.5f);
        int32_t off[16];
        // An offset of 0 is a real place in the vertex, so an attribute that the array lacks is
        // marked with -1 instead. Zeroed offsets would have all sixteen attributes read the
        // position.
        for (int32_t& o : off) o = -1;
        off[0] = 0;
        // Stands in when the caller gives no constants. With the default mask of 0 no attribute
        // takes its value from these rows.
        static const float k_none[16][4] = {};
        M().vertices(v.data(), count, 4, off, constant_mask, constants ? constants : k_none);
    }
    void draw(uint32_t mode, uint32_t count, const nv2a_render_state& s) {
        // State, vertices and draw go in this order: the draw takes the state and the batch
        // current when it is called. Since vertices() runs for each draw, two draws in a row still
        // upload two batches.
        M().state(&s);
        vertices(count);
        M().draw(mode, count);
    }
    // Ends the frame and gives the passes that drew, once they ran.
    std::vector<host_mtl_pass_log> frame() {
        // The present closes the frame, and the wait lets the queue run what was submitted before
        // the log is read. While the queue is paused the wait cannot end, so tests that hold a
        // frame in flight call present() themselves and resume before they come here.
        M().present(0, 0, 0);
        mtl_probe_queue()->wait_idle();
        std::vector<host_mtl_pass_log> out;
        for (host_mtl_pass_log& p : dev->passes())
            if (!p.commands.empty()) out.push_back(std::move(p));
        // The passes above were moved out, which leaves hollow entries in the log beside the ones
        // skipped for having no commands. Dropping them all lets the next call start from an empty
        // log, so that a test sees one frame at a time.
        dev->forget_log();
        return out;
    }
};

// The base state the tests edit: less-equal depth function, counter-clockwise front faces and back
// faces chosen for culling, with the depth test, culling, blending, stencil and scissor all off.
// The colour mask stays 0, which the recipe test shows to mean that all four channels are written.
nv2a_render_state plain() {
    nv2a_render_state s{};
    s.depth_func = 0x203;
    s.front_face = 0x901;
    s.cull_face = 0x405;
    return s;
}

// Joins the passes in log order, so commands of a later pass follow those of an earlier one. Tests
// that split a frame in two can then search it as one list.
std::vector<std::string> commands(const std::vector<host_mtl_pass_log>& passes) {
    std::vector<std::string> out;
    for (const host_mtl_pass_log& p : passes) out.insert(out.end(), p.commands.begin(), p.commands.end());
    return out;
}

// The draw calls, without their index buffer's name.
std::vector<std::string> draws(const std::vector<std::string>& cmds) {
    std::vector<std::string> out;
    for (const std::string& c : cmds)
        if (c.rfind("draw", 0) == 0) {
            // The buffer's name depends on what was allocated before, so it is cut off. The offset
            // of " u32 " plus 4 keeps the text up to and including "u32", as in "draw_indexed
            // triangle 9 u32"; a draw without indices is kept whole.
            const size_t u32 = c.find(" u32 ");
            out.push_back(u32 == std::string::npos ? c : c.substr(0, u32 + 4));
        }
    return out;
}

// Searching backwards from position 0 can match at the start alone, which makes this a prefix test
// without a scan of the whole string.
bool has(const std::vector<std::string>& cmds, const std::string& prefix) {
    return std::any_of(cmds.begin(), cmds.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

TEST(MtlDraw, PrimitiveKindsBecomeMetalDrawsAndFansShareOneIndexBuffer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    // Throws away what start-up recorded, so that the first row sees its own draw and nothing
    // else.
    r.frame();
    struct row {
        uint32_t mode, count;
        std::vector<std::string> draws;
        std::vector<uint32_t> indices;  // of the one indexed draw
    };
    // A fan (mode 7) of n vertices becomes 3 (n - 2) indices around vertex 0: 5 vertices give 9,
    // and 2 give no draw at all. A loop (mode 3) is a strip with its first index repeated, 4
    // vertices giving 5 indices. The other kinds need no indices, and mode 9, which is none of the
    // known ones, is drawn as plain triangles.
    const row rows[] = {
        {7, 2, {}, {}},
        {7, 5, {"draw_indexed triangle 9 u32"}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {3, 4, {"draw_indexed line_strip 5 u32"}, {0, 1, 2, 3, 0}},
        {1, 7, {"draw point 0 7"}, {}},
        {2, 6, {"draw line 0 6"}, {}},
        {4, 5, {"draw line_strip 0 5"}, {}},
        {5, 6, {"draw triangle 0 6"}, {}},
        {6, 5, {"draw triangle_strip 0 5"}, {}},
        {9, 6, {"draw triangle 0 6"}, {}},
    };
    for (const row& w : rows) {
        r.draw(w.mode, w.count, plain());
        const auto passes = r.frame();
        EXPECT_EQ(draws(commands(passes)), w.draws) << "mode " << w.mode << " of " << w.count;
        // Rows without indices end here. For the others the sizes are asserted first, since the
        // next lines index into both lists.
        if (!w.indices.empty()) {
            ASSERT_EQ(passes.size(), 1u);
            ASSERT_EQ(passes[0].indices.size(), 1u);
            EXPECT_EQ(passes[0].indices[0], w.indices) << "mode " << w.mode;
        }
    }
    // The largest fan so far had 5 vertices, so 1,024 is the size the buffer starts with and not a
    // fit to the draw.
    EXPECT_EQ(mtl_probe_fan_buffer().vertices, 1024u);

    // 1,500 fan vertices replace the buffer by one for 2,048; a buffer in
    // flight still draws from the old one.
    host_mtl_buffer* old = mtl_probe_fan_buffer().buffer;
    // With the queue paused, the frame presented next is submitted but does not run, which keeps
    // its hold on the old buffer for as long as the checks below need it.
    mtl_probe_queue()->pause();
    r.draw(7, 5, plain());
    M().present(0, 0, 0);
    r.draw(7, 1500, plain());
    // Checked before the frame is presented: the buffer is replaced while the draw is being
    // encoded, not at the frame's end.
    EXPECT_EQ(mtl_probe_fan_buffer().vertices, 2048u);
    EXPECT_NE(mtl_probe_fan_buffer().buffer, old);
    EXPECT_TRUE(old->alive()) << "held by the buffer in flight";
    mtl_probe_queue()->resume();
    const auto passes = r.frame();
    EXPECT_FALSE(old->alive()) << "released once its last user completed";
    ASSERT_EQ(passes.size(), 2u);
    // The first of the two passes is the paused frame's, still in the log because nothing forgot
    // it in between. The second is the large fan: 3 x (1500 - 2) = 4494 indices, the last of them
    // 1499.
    EXPECT_EQ(draws(passes[1].commands), std::vector<std::string>{"draw_indexed triangle 4494 u32"});
    ASSERT_EQ(passes[1].indices.size(), 1u);
    EXPECT_EQ(passes[1].indices[0].back(), 1499u);
    EXPECT_EQ(r.dev->misuses(), 0u);
}

TEST(MtlDraw, CullingDepthClipBiasAndScissorFollowTheState) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    r.frame();
    struct row {
        const char* what;
        uint32_t mode;
        void (*edit)(nv2a_render_state&);
        std::vector<std::string> expect;  // commands that must appear
        bool drawn;
    };
    // Metal can cull front faces, back faces or none, but not both. With both culled (0x408), a
    // triangle draw is therefore left out altogether, while lines, which have no faces, are drawn
    // with culling off. Of the range bits, 0x10 asks for clamping and the low four, 0x0F, do not.
    // A depth bias is logged as units, factor and clamp, so factor 2 and units 3 read "3 2 0".
    const row rows[] = {
        {"both faces culled: no triangles",
         5,
         [](nv2a_render_state& s) { s.cull = 1, s.cull_face = 0x408; },
         {},
         false},
        {"both faces culled: lines drawn unculled",
         2,
         [](nv2a_render_state& s) { s.cull = 1, s.cull_face = 0x408; },
         {"cull none"},
         true},
        {"front", 5, [](nv2a_render_state& s) { s.cull = 1, s.cull_face = 0x404; }, {"cull front"}, true},
        {"back", 5, [](nv2a_render_state& s) { s.cull = 1, s.cull_face = 0x405; }, {"cull back"}, true},
        {"cull off", 5, [](nv2a_render_state& s) { s.cull = 0, s.cull_face = 0x404; }, {"cull none"}, true},
        {"clockwise front", 5, [](nv2a_render_state& s) { s.front_face = 0x900; }, {"winding cw"}, true},
        {"counter-clockwise front", 5, [](nv2a_render_state& s) { s.front_face = 0x901; }, {"winding ccw"}, true},
        {"range bits ask for clamping",
         5,
         [](nv2a_render_state& s) { s.depth_range_ctl = 0x10; },
         {"depth_clip clamp"},
         true},
        {"the clamp flag", 5, [](nv2a_render_state& s) { s.depth_clamp = 1; }, {"depth_clip clamp"}, true},
        {"neither", 5, [](nv2a_render_state& s) { s.depth_range_ctl = 0x0F; }, {"depth_clip clip"}, true},
        {"polygon offset",
         5,
         [](nv2a_render_state& s) { s.polygon_offset = 1, s.polygon_factor = 2, s.polygon_units = 3; },
         {"depth_bias 3 2 0"},
         true},
        {"no offset",
         5,
         [](nv2a_render_state& s) { s.polygon_factor = 2, s.polygon_units = 3; },
         {"depth_bias 0 0 0"},
         true},
        {"no scissor: the whole target", 5, [](nv2a_render_state&) {}, {"scissor 0 0 64 48"}, true},
        {"a scissor clipped to the target",
         5,
         [](nv2a_render_state& s) {
             // The state gives edges, the encoder takes an origin and a size. The right edge of
             // 100 is cut to 64, so the width is 64 - 10 = 54 and the height 20 - 5 = 15.
             s.scissor = 1, s.scissor_x0 = 10, s.scissor_y0 = 5, s.scissor_x1 = 100, s.scissor_y1 = 20;
         },
         {"scissor 10 5 54 15"},
         true},
        {"a scissor right of the target",
         5,
         [](nv2a_render_state& s) {
             // The left edge lies on the target's right edge, so clipping leaves a width of 0 and
             // the draw is skipped instead of being sent with an empty rectangle.
             s.scissor = 1, s.scissor_x0 = 64, s.scissor_y0 = 0, s.scissor_x1 = 80, s.scissor_y1 = 10;
         },
         {},
         false},
        {"an unknown mode with both faces culled",
         9,
         [](nv2a_render_state& s) { s.cull = 1, s.cull_face = 0x408; },
         {},
         false},
    };
    for (const row& w : rows) {
        // Starts again from the base state, so that no row inherits the edits of the one before
        // it.
        nv2a_render_state s = plain();
        w.edit(s);
        r.draw(w.mode, 3, s);
        const std::vector<std::string> cmds = commands(r.frame());
        EXPECT_EQ(!draws(cmds).empty(), w.drawn) << w.what;
        // Whole commands are compared, not prefixes. They can be expected even where the value
        // equals the last row's, because each row has a frame of its own and a new encoder is sent
        // its state from the beginning.
        for (const std::string& e : w.expect)
            EXPECT_NE(std::find(cmds.begin(), cmds.end(), e), cmds.end()) << w.what << ": " << e;
    }
    EXPECT_EQ(r.dev->misuses(), 0u);
}

// Works on the functions that turn a state into a descriptor and a key. No device is started and
// nothing is drawn, so unlike its neighbours the test needs no process of its own.
TEST(MtlDraw, DepthAndStencilStatesMapTheConsoleCodesAndAreCachedByKey) {
    struct row {
        const char* what;
        void (*edit)(nv2a_render_state&);
        host_mtl_compare depth;
        bool write;
        host_mtl_compare stencil;
        host_mtl_stencil_op fail, zfail, pass;
    };
    using C = host_mtl_compare;
    using O = host_mtl_stencil_op;
    // With the depth test off the comparison is "always" and nothing is written, even if the state
    // asks for writes. A depth function outside 0x200 to 0x207 becomes less-equal, an invalid
    // stencil function "always". The stencil columns of rows without stencil are not compared.
    const row rows[] = {
        {"depth test off", [](nv2a_render_state& s) { s.depth_test = 0, s.depth_write = 1; }, C::always, false,
         C::always, O::keep, O::keep, O::keep},
        {"never", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x200; }, C::never, false, C::always,
         O::keep, O::keep, O::keep},
        {"less, written", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_write = 1, s.depth_func = 0x201; },
         C::less, true, C::always, O::keep, O::keep, O::keep},
        {"equal", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x202; }, C::equal, false, C::always,
         O::keep, O::keep, O::keep},
        {"less-equal", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x203; }, C::less_equal, false,
         C::always, O::keep, O::keep, O::keep},
        {"greater", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x204; }, C::greater, false, C::always,
         O::keep, O::keep, O::keep},
        {"not equal", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x205; }, C::not_equal, false,
         C::always, O::keep, O::keep, O::keep},
        {"greater-equal", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x206; }, C::greater_equal, false,
         C::always, O::keep, O::keep, O::keep},
        {"always", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x207; }, C::always, false, C::always,
         O::keep, O::keep, O::keep},
        {"an invalid depth function", [](nv2a_render_state& s) { s.depth_test = 1, s.depth_func = 0x208; },
         C::less_equal, false, C::always, O::keep, O::keep, O::keep},
        {"stencil operations",
         [](nv2a_render_state& s) {
             s.stencil = 1, s.stencil_func = 0x202, s.stencil_fail = 0x1E00, s.stencil_zfail = 0x1E01,
             s.stencil_pass = 0x8507;
         },
         C::always, false, C::equal, O::keep, O::replace, O::incr_wrap},
        {"more operations",
         [](nv2a_render_state& s) {
             // An operation code of 0 means zero, not keep, which has the code 0x1E00. That is
             // also why the last row, which sets no operations, expects zero three times.
             s.stencil = 1, s.stencil_func = 0x201, s.stencil_fail = 0, s.stencil_zfail = 0x150A,
             s.stencil_pass = 0x8508;
         },
         C::always, false, C::less, O::zero, O::invert, O::decr_wrap},
        {"clamped ones",
         [](nv2a_render_state& s) {
             // 0x1234 is no known operation and becomes keep.
             s.stencil = 1, s.stencil_func = 0x207, s.stencil_fail = 0x1E02, s.stencil_zfail = 0x1E03,
             s.stencil_pass = 0x1234;
         },
         C::always, false, C::always, O::incr_clamp, O::decr_clamp, O::keep},
        {"an invalid stencil function", [](nv2a_render_state& s) { s.stencil = 1, s.stencil_func = 0x999; }, C::always,
         false, C::always, O::zero, O::zero, O::zero},
    };
    for (const row& w : rows) {
        // Starts from all zeros and not from plain(), so a field that a row leaves out is 0: its
        // depth test is off and its stencil operations are zero.
        nv2a_render_state s{};
        w.edit(s);
        const host_mtl_depth_stencil_desc d = mtl_probe_depth_stencil_desc(&s);
        EXPECT_EQ(d.depth_compare, w.depth) << w.what;
        EXPECT_EQ(d.depth_write, w.write) << w.what;
        EXPECT_EQ(d.stencil, s.stencil != 0) << w.what;
        if (!s.stencil) continue;
        // The state has one set of stencil functions and operations for both faces, so checking
        // the front below covers the back as well.
        EXPECT_EQ(d.front, d.back) << w.what;
        EXPECT_EQ(d.front.compare, w.stencil) << w.what;
        EXPECT_EQ(d.front.fail, w.fail) << w.what;
        EXPECT_EQ(d.front.depth_fail, w.zfail) << w.what;
        EXPECT_EQ(d.front.pass, w.pass) << w.what;
    }
    nv2a_render_state s{};
    // The masks are wider here than a stencil value: the low eight bits are kept, 0x1F0 becoming
    // 0xF0 and 0x30F becoming 0x0F.
    s.stencil = 1, s.stencil_func_mask = 0x1F0, s.stencil_write_mask = 0x30F;
    const host_mtl_depth_stencil_desc d = mtl_probe_depth_stencil_desc(&s);
    EXPECT_EQ(d.front.read_mask, 0xF0);
    EXPECT_EQ(d.front.write_mask, 0x0F);
    // The key keeps what the state keeps and nothing else.
    nv2a_render_state a{}, b{};
    a.depth_write = b.depth_write = 1;
    b.stencil_ref = 9;  // set on the encoder, not in the state object
    EXPECT_EQ(mtl_probe_depth_stencil_key(&a), mtl_probe_depth_stencil_key(&b));
    b.depth_test = 1;
    EXPECT_NE(mtl_probe_depth_stencil_key(&a), mtl_probe_depth_stencil_key(&b));
    // Bit 0 is set although the depth test and stencil are both off in this state, so its key is
    // not 0.
    EXPECT_EQ(mtl_probe_depth_stencil_key(&a) & 1, 1u);
}

TEST(MtlDraw, EqualDepthStencilKeysShareOneStateAndTheReferenceGoesOnTheEncoder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    nv2a_render_state s = plain();
    // The reference has more than eight bits set and must reach the encoder as 255.
    s.stencil = 1, s.stencil_func = 0x202, s.stencil_ref = 0x1FF;
    r.draw(5, 3, s);
    // The reference alone differs between the two draws, and both are in one frame. One state
    // object and one depth_stencil command must therefore serve both, with a stencil_ref command
    // for each.
    s.stencil_ref = 3;
    r.draw(5, 3, s);
    const std::vector<std::string> cmds = commands(r.frame());
    EXPECT_EQ(mtl_probe_depth_stencils_cached(), 1u);
    EXPECT_EQ(
        std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.rfind("depth_stencil", 0) == 0; }),
        1);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stencil_ref 255"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stencil_ref 3"), cmds.end());
}

TEST(MtlDraw, RecipesBecomePipelineDescriptors) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    struct row {
        uint32_t mask;
        uint8_t write;
    };
    // The mask has one byte for each channel, from the top: alpha, red, green, blue. A mask of 0
    // gives the same full write as 0x01010101.
    for (const row& w :
         {row{0, 15}, row{0x00010000, k_host_mtl_write_red}, row{0x00000100, k_host_mtl_write_green},
          row{0x00000001, k_host_mtl_write_blue}, row{0x01000000, k_host_mtl_write_alpha}, row{0x01010101, 15}}) {
        nv2a_render_state s{};
        s.color_mask = w.mask;
        const int32_t recipe = mtl_probe_recipe(&s);
        EXPECT_EQ(mtl_probe_pso_desc(recipe).write_mask, w.write) << std::hex << w.mask;
        EXPECT_FALSE(mtl_probe_pso_desc(recipe).blending);
    }
    using F = host_mtl_blend_factor;
    struct factor {
        uint32_t code;
        F want;
    };
    // The codes 0x8001 and 0x8004 have no factor of their own here and come out as one. Each code
    // is used as source and destination at once, so a single row checks both fields of the recipe
    // and the alpha factors that follow the colour ones.
    const factor factors[] = {{0, F::zero},
                              {1, F::one},
                              {0x300, F::source_color},
                              {0x301, F::one_minus_source_color},
                              {0x302, F::source_alpha},
                              {0x303, F::one_minus_source_alpha},
                              {0x304, F::destination_alpha},
                              {0x305, F::one_minus_destination_alpha},
                              {0x306, F::destination_color},
                              {0x307, F::one_minus_destination_color},
                              {0x308, F::source_alpha_saturated},
                              {0x8001, F::one},
                              {0x8004, F::one}};
    for (const factor& f : factors) {
        nv2a_render_state s{};
        s.blend = 1, s.blend_src = f.code, s.blend_dst = f.code;
        const host_mtl_pipeline_desc d = mtl_probe_pso_desc(mtl_probe_recipe(&s));
        EXPECT_TRUE(d.blending);
        EXPECT_EQ(d.src_rgb, f.want) << std::hex << f.code;
        EXPECT_EQ(d.src_alpha, f.want) << std::hex << f.code;
        EXPECT_EQ(d.dst_rgb, f.want) << std::hex << f.code;
        EXPECT_EQ(d.dst_alpha, f.want) << std::hex << f.code;
        EXPECT_EQ(d.rgb_op, host_mtl_blend_op::add);
    }
    nv2a_render_state s{};
    s.blend = 1, s.blend_src = 0x302, s.blend_dst = 0x303;
    const int32_t recipe = mtl_probe_recipe(&s);
    // The recipe's fields: the top bit for blending, four write bits from bit 27, the source
    // factor from bit 12 and the destination factor at the bottom. Here that makes 0xF8302303. The
    // cast is needed because the top bit makes the recipe negative as an int32_t.
    EXPECT_EQ(uint32_t(recipe), 0x80000000u | 0x78000000u | 0x302u << 12 | 0x303u);
    s.blend = 0;
    // The factors are still set in the state but must not reach the recipe, or states that differ
    // in unused factors would each ask for a pipeline.
    EXPECT_EQ(uint32_t(mtl_probe_recipe(&s)), 0x78000000u) << "no factors without blending";
    const host_mtl_pipeline_desc d = mtl_probe_pso_desc(recipe);
    EXPECT_EQ(d.color, host_mtl_format::rgba8);
    EXPECT_EQ(d.depth, host_mtl_format::depth32f_stencil8);
    EXPECT_EQ(d.stencil, host_mtl_format::depth32f_stencil8);
    EXPECT_EQ(d.samples, 1u);
    // The same recipe gives another descriptor after this call. The sample count is no part of the
    // recipe, so a recipe alone does not identify a pipeline.
    EXPECT_EQ(M().samples(4), 4u);
    EXPECT_EQ(mtl_probe_pso_desc(recipe).samples, 4u) << "the raster sample count follows the back end's";
}

TEST(MtlDraw, APipelineIsMadeOnceAndRecordedOnceAndFailuresAreRetried) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    const auto folder = vlyn_test::make_temp_folder("mtl_pso");
    M().cache_open(folder.c_str(), "metal");
    nv2a_sc_states_open(folder.c_str());
    // The state number is in place while the program is made and is back at 0 before the pipeline
    // is asked for. The recipe found under 41 further down must therefore come from a link the
    // program kept.
    g_seed_building.store(41);
    const uint32_t prog = M().prog_new(vertex_text("q").c_str(), fragment_text("q").c_str(), "cached program");
    g_seed_building.store(0);
    ASSERT_NE(prog, 0u);
    // mtl_probe_pso_for takes a recipe and nothing else; the program it builds for is the current
    // one.
    M().prog_use(prog);
    const uint32_t before = r.dev->live(host_mtl_kind::pipeline);
    // This recipe writes all four channels without blending. The second request must return the
    // same pointer and leave the count of live pipelines one above its start.
    host_mtl_pipeline* a = mtl_probe_pso_for(0x78000000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mtl_probe_pso_for(0x78000000), a);
    EXPECT_EQ(r.dev->live(host_mtl_kind::pipeline), before + 1) << "one pipeline made";
    const uint64_t key = nv2a_sc_key(vertex_text("q").c_str(), fragment_text("q").c_str());
    // There is room for more recipes than expected, so a second record of the same pipeline would
    // show as a count of 2.
    int32_t recipes[4];
    EXPECT_EQ(nv2a_sc_recipes(key, recipes, 4), 1);
    EXPECT_EQ(recipes[0], 0x78000000);
    EXPECT_EQ(nv2a_sc_state_recipes(41, recipes, 4), 1) << "the state's link noted once";
    EXPECT_EQ(mtl_probe_warm_counts().pipelines, 1);

    r.dev->refuse(host_mtl_kind::pipeline, 0, 11);
    vlyn_test::stderr_capture cap;
    // Each i makes a recipe that is not cached yet; the plain 0x78000000 would be answered from
    // the table without making anything. The eleven requests use up the eleven refusals, and ten
    // of them leave a line on stderr, so the report stops after ten.
    for (int i = 1; i <= 11; i++) EXPECT_EQ(mtl_probe_pso_for(0x78000000 | i), nullptr);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [MTL] pipeline failed: refused by the stand-in\n"), 10) << err;
    // This recipe was the first to be refused. It succeeds now, so a failure is not kept in the
    // table as an answer.
    EXPECT_NE(mtl_probe_pso_for(0x78000001), nullptr) << "a later draw tries again";
}

// Pipelines of one generation in a table that gives every key one home
// slot: the next pipeline takes the slot, while a buffer in flight still
// draws with the one it replaced.
TEST(MtlDraw, AnOverwrittenPipelineSlotLeavesTheOldPipelineToTheBufferInFlight) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    // Must come before the first draw, so that its pipeline is already placed under this rule and
    // the next one collides with it.
    mtl_probe_pso_one_home(true);
    r.frame();
    mtl_probe_queue()->pause();
    r.draw(5, 3, plain());
    M().present(0, 0, 0);
    nv2a_render_state s = plain();
    // Asks for the recipe the paused draw used. The slot still holds that pipeline, so this gives
    // the very object the buffer in flight is using, which the check by its id confirms at the
    // end.
    host_mtl_pipeline* old = mtl_probe_pso_for(mtl_probe_recipe(&s));
    ASSERT_NE(old, nullptr);
    // Writing red alone gives another recipe, hence another pipeline for the same program.
    s.color_mask = 0x00010000;
    host_mtl_pipeline* next = mtl_probe_pso_for(mtl_probe_recipe(&s));
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, old);
    EXPECT_TRUE(old->alive()) << "held by the buffer in flight";
    mtl_probe_queue()->resume();
    const auto passes = r.frame();
    EXPECT_FALSE(old->alive());
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_NE(std::find(passes[0].commands.begin(), passes[0].commands.end(), "pipeline " + std::to_string(old->id())),
              passes[0].commands.end());
    EXPECT_EQ(r.dev->misuses(), 0u);
}

TEST(MtlDraw, TheStateFilterSendsOnlyWhatTheEncoderDoesNotHold) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    const uint32_t pixel = 0xFF0000FF;
    const uint32_t tex = M().tex_new(1, 1, &pixel, nullptr);
    ASSERT_NE(tex, 0u);
    r.frame();
    // Stage 1 gets a real texture and the other stages none, so one draw shows both a bound
    // texture and the black one used in its place.
    M().texture(1, tex);
    r.draw(5, 3, plain());
    r.draw(5, 3, plain());
    std::vector<host_mtl_pass_log> passes = r.frame();
    ASSERT_EQ(passes.size(), 1u);
    std::vector<std::string> cmds = passes[0].commands;
    // Points just past the first draw, so what remains is what the second, identical draw had to
    // send: its vertices, the three uniform blocks sent inline for every draw, and the draw
    // itself. The vertex buffer command is compared by prefix because its tail changes with each
    // batch.
    const auto second = std::find(cmds.begin() + 1, cmds.end(), "draw triangle 0 3") + 1;
    const std::vector<std::string> steady(second, cmds.end());
    ASSERT_EQ(steady.size(), 5u);
    EXPECT_EQ(steady[0].rfind("vertex_buffer 0 ", 0), 0u) << "new vertices of the batch";
    EXPECT_EQ(std::vector<std::string>(steady.begin() + 1, steady.end()),
              (std::vector<std::string>{"vertex_bytes 2 1744", "vertex_bytes 3 336", "fragment_bytes 0 496",
                                        "draw triangle 0 3"}));
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                            [](const std::string& c) { return c.rfind("vertex_buffer 1 ", 0) == 0; }),
              1)
        << "the constants copied once a frame";
    EXPECT_TRUE(has(cmds, "fragment_texture 1 " + std::to_string(mtl_probe_texture(tex)->id())));
    EXPECT_TRUE(has(cmds, "fragment_texture 0 " + std::to_string(mtl_probe_black()->id())));
    EXPECT_TRUE(has(cmds, "fragment_sampler 0 " + std::to_string(mtl_probe_black_sampler()->id())));

    // Everything again after each of these.
    const float k_red[4] = {1, 0, 0, 1};
    const int32_t rect[4] = {0, 0, 8, 8};
    // The lambdas are stored as plain function pointers and so cannot capture; the colour and the
    // rectangle are handed to them as arguments.
    struct row {
        const char* what;
        void (*act)(const float*, const int32_t*);
    };
    const row rows[] = {
        {"an invalidation", [](const float*, const int32_t*) { M().state_invalidate(); }},
        {"a drawn clear", [](const float* c, const int32_t* q) { M().clear(1, c, 0, q, 1.0f); }},
        {"a snapshot", [](const float*, const int32_t*) { M().target_snapshot(mtl_probe_current_target()); }},
        {"a new encoder", [](const float*, const int32_t*) { M().present(0, 0, 0); }},
    };
    for (const row& w : rows) {
        r.draw(5, 3, plain());
        w.act(k_red, rect);
        r.draw(5, 3, plain());
        cmds = commands(r.frame());
        // The final element of the steady list is the draw command. Its last occurrence is the
        // second draw; the nearest one before that, plus one, is where the commands sent in
        // between begin. The slice therefore shows what had to be sent again after the act, even
        // when the present put the two draws into different passes.
        const auto last = std::find_end(cmds.begin(), cmds.end(), steady.end() - 1, steady.end());
        const auto from = std::find_end(cmds.begin(), last, steady.end() - 1, steady.end()) + 1;
        const std::vector<std::string> after(from, last + 1);
        for (const char* p : {"pipeline ", "depth_stencil ", "stencil_ref ", "cull ", "winding ", "depth_clip ",
                              "depth_bias ", "scissor ", "vertex_buffer 1 ", "fragment_texture 1 "})
            EXPECT_TRUE(has(after, p)) << w.what << ": " << p;
    }

    // The constants go into the arena again once row 0 changes.
    const float c[4] = {1, 2, 3, 4};
    r.draw(5, 3, plain());
    // One change among three draws: the constants are bound for the first draw and again after the
    // change, while the third draw uses the second copy. That makes two bindings.
    M().uniform_f(0, c, 1);
    r.draw(5, 3, plain());
    r.draw(5, 3, plain());
    cmds = commands(r.frame());
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                            [](const std::string& x) { return x.rfind("vertex_buffer 1 ", 0) == 0; }),
              2);

    // A freed stage texture samples opaque black.
    r.draw(5, 3, plain());
    // The texture is freed while stage 1 still names it and an earlier draw of the same frame uses
    // it. The next draw must go ahead with black in its place and not be dropped.
    M().tex_free(tex);
    r.draw(5, 3, plain());
    cmds = commands(r.frame());
    EXPECT_EQ(cmds.back(), "draw triangle 0 3");
    EXPECT_TRUE(has(cmds, "fragment_texture 1 " + std::to_string(mtl_probe_black()->id())));
    EXPECT_EQ(r.dev->misuses(), 0u);
}

TEST(MtlDraw, TheAttributeTableCarriesConstantAttributesAcrossDraws) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    r.frame();
    float constants[16][4] = {};
    constants[3][0] = 1, constants[3][1] = 2, constants[3][2] = 3, constants[3][3] = 4;
    constants[5][0] = 9;  // not in the mask: ignored
    const nv2a_render_state s = plain();
    M().state(&s);
    // Three vertices of six floats. Offsets count floats, so attribute 0 takes the first four and
    // attribute 2 starts at the fifth.
    std::vector<float> v(3 * 6, 0.0f);
    int32_t off[16];
    for (int32_t& o : off) o = -1;
    off[0] = 0, off[2] = 4;
    M().vertices(v.data(), 3, 6, off, 1u << 3, constants);
    M().draw(5, 3);
    // The next batch gives attribute 3 neither from the array nor by value.
    M().vertices(v.data(), 3, 6, off, 0, constants);
    M().draw(5, 3);
    const auto passes = r.frame();
    ASSERT_EQ(passes.size(), 1u);
    std::vector<std::vector<uint8_t>> tables;
    // The pass keeps every block sent inline. The table is told from the uniform blocks of 1744
    // and 496 bytes by its size of 336.
    for (const auto& b : passes[0].bytes)
        if (b.size() == 336) tables.push_back(b);
    ASSERT_EQ(tables.size(), 2u);
    // Both tables must pass the same checks. For the second that means attribute 3 keeps the value
    // given with the first batch, although its mask was 0.
    for (const auto& t : tables) {
        // Twenty words make up the first 80 bytes: the stride, the mask, two words that stay 0,
        // and sixteen offsets from word 4. The sixteen values of four floats follow, 80 + 256 =
        // 336.
        uint32_t words[20];
        memcpy(words, t.data(), sizeof words);
        EXPECT_EQ(words[0], 6u) << "floats a vertex";
        EXPECT_EQ(words[1], 0x5u) << "attributes 0 and 2 from the array";
        EXPECT_EQ(words[2], 0u);
        EXPECT_EQ(words[3], 0u);
        EXPECT_EQ(words[4 + 0], 0u);
        EXPECT_EQ(words[4 + 2], 4u);
        // Attribute 3 was given as -1 but has 0 in the table. The mask, not the offset, says
        // whether an attribute comes from the array.
        EXPECT_EQ(words[4 + 3], 0u);
        float value[16][4];
        memcpy(value, t.data() + 80, sizeof value);
        EXPECT_EQ(value[3][0], 1.0f);
        EXPECT_EQ(value[3][3], 4.0f);
        EXPECT_EQ(value[5][0], 0.0f);
        EXPECT_EQ(value[5][3], 1.0f) << "the generic value (0, 0, 0, 1)";
    }
}

// The product of vertices and floats formed in 64 bits: a size beyond the
// arena is refused (the draw skipped), never wrapped to a small one.
TEST(MtlDraw, VerticesBeyondTheArenaAreRefusedNotWrapped) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_TRUE(r.start());
    r.frame();
    // These 64 floats back all three calls, so the two oversized batches have to be refused before
    // anything is read from the array.
    const float v[64] = {};
    int32_t off[16];
    for (int32_t& o : off) o = -1;
    off[0] = 0;
    const float none[16][4] = {};
    const nv2a_render_state s = plain();
    M().state(&s);
    // 0x4000001 vertices of 16 floats: 4 GiB + 256 bytes, 256 in 32 bits.
    M().vertices(v, 0x4000001, 16, off, 0, none);
    M().draw(5, 3);
    // 128 MiB + 16 bytes: one vertex above the arena's reach.
    M().vertices(v, (16u << 23) / 16 + 1, 4, off, 0, none);
    M().draw(5, 3);
    // An ordinary batch after the two refusals: it must draw, and as the single draw of the frame,
    // which shows that the refusals left nothing pending.
    M().vertices(v, 3, 4, off, 0, none);
    M().draw(5, 3);
    const std::vector<std::string> cmds = commands(r.frame());
    EXPECT_EQ(draws(cmds), std::vector<std::string>{"draw triangle 0 3"});
    EXPECT_EQ(r.dev->misuses(), 0u);
}

// Run in a child with the switches as the row has them.
TEST(MtlDraw, TheDiagnosticSwitchesChangeCullingWindingBlendingAndDepthClip) {
    // The test runs itself: without this variable it is the parent and starts one child for each
    // row, and with it the child draws and compares. The switches are thus in the environment
    // before the child's first line runs.
    if (const char* expect = getenv("VLYN_TEST_EXPECT")) {
        rig r;
        ASSERT_TRUE(r.start());
        nv2a_render_state s = plain();
        s.cull = 1, s.cull_face = 0x405, s.front_face = 0x901, s.depth_range_ctl = 0x10;
        s.blend = 1, s.blend_src = 0x302, s.blend_dst = 0x303;
        r.draw(5, 3, s);
        s.cull_face = 0x408;
        // With both faces culled this draw is skipped, so the count is 1, unless culling is
        // switched off, which makes it 2.
        r.draw(5, 3, s);
        const std::vector<std::string> cmds = commands(r.frame());
        std::string got;
        // Takes the first command of each kind, which belongs to the first draw, and joins them in
        // a fixed order whatever order they were sent in.
        for (const char* p : {"cull ", "winding ", "depth_clip "})
            for (const std::string& c : cmds)
                if (c.rfind(p, 0) == 0) {
                    got += c + ";";
                    break;
                }
        got += "blend " + std::to_string(mtl_probe_pso_desc(mtl_probe_recipe(&s)).blending) + ";";
        got += "draws " + std::to_string(draws(cmds).size());
        EXPECT_EQ(got, expect);
        return;
    }
    struct row {
        std::vector<std::pair<std::string, std::string>> env;
        const char* expect;
    };
    // A value of "0" or an empty one leaves a switch off. The depth clamp switch works both ways:
    // "0" gives clipping although the state asks for clamping. The cull flip changes the winding
    // and leaves the culled face as it is.
    const row rows[] = {
        {{}, "cull back;winding ccw;depth_clip clamp;blend 1;draws 1"},
        {{{"RECOMP_GL_NOCULL", "1"}}, "cull none;winding ccw;depth_clip clamp;blend 1;draws 2"},
        {{{"RECOMP_GL_NOCULL", "0"}}, "cull back;winding ccw;depth_clip clamp;blend 1;draws 1"},
        {{{"RECOMP_GL_CULLFLIP", "1"}}, "cull back;winding cw;depth_clip clamp;blend 1;draws 1"},
        {{{"RECOMP_GL_DEPTHCLAMP", "0"}}, "cull back;winding ccw;depth_clip clip;blend 1;draws 1"},
        {{{"RECOMP_GL_DEPTHCLAMP", "1"}}, "cull back;winding ccw;depth_clip clamp;blend 1;draws 1"},
        {{{"RECOMP_GL_NOBLEND", "1"}}, "cull back;winding ccw;depth_clip clamp;blend 0;draws 1"},
        {{{"RECOMP_GL_NOBLEND", ""}}, "cull back;winding ccw;depth_clip clamp;blend 1;draws 1"},
    };
    for (const row& w : rows) {
        vlyn_test::program_options o;
        o.argv = {"/proc/self/exe",
                  "--gtest_filter=MtlDraw.TheDiagnosticSwitchesChangeCullingWindingBlendingAndDepthClip",
                  "--gtest_color=no"};
        // Settings from the developer's own environment are removed first, so that a row runs with
        // the switches it lists and no others.
        o.drop_env = {"RECOMP_GL_NOCULL", "RECOMP_GL_CULLFLIP", "RECOMP_GL_DEPTHCLAMP", "RECOMP_GL_NOBLEND"};
        o.env = w.env;
        o.env.push_back({"VLYN_TEST_EXPECT", w.expect});
        const vlyn_test::child_result c = vlyn_test::run_program(o);
        EXPECT_EQ(c.status, 0) << w.expect << "\n" << c.out << c.err;
    }
}

// A run of frames on the device VLYN_HOST_METAL offers, which records
// nothing unless the switch asks: each frame's draws of every kind (a fan's
// indices among them), uniform blocks, clears, read-back and present leave
// no recorded bytes and no object that outlives its frame, however long
// the run. The same frames recorded are counted, so the count sees what a
// run keeps.
TEST(MtlDraw, ALongRunOnTheOfferedDeviceKeepsNothingOfItsFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Has to be set before the system device is asked for, since the variable decides which device
    // is offered. The rig's start() is passed over for the same reason: the device comes from the
    // environment here, and begin() does the rest.
    setenv("VLYN_HOST_METAL", "1", 1);
    host_mtl_set_misuse_hook(vlyn_test::fail_on_misuse);
    rig r;
    r.dev = host_mtl_system_device();
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(M().init(), 1);
    ASSERT_TRUE(r.begin());
    const auto frames = [&](int n) {
        std::vector<uint32_t> pixels(size_t(k_w) * k_h);
        for (int i = 0; i < n; i++) {
            const float colour[4] = {float(i % 7) / 7, 0.5f, 0.25f, 1};
            const int32_t corner[4] = {0, 0, 8, 8};
            M().clear(3, colour, 0, nullptr, 1.0f);
            M().clear(1, colour, 0, corner, 1.0f);
            // Calls draw() and present() and never the rig's frame(), which would clear the log
            // after each frame and so hide anything that piles up.
            for (const uint32_t mode : {1u, 5u, 6u, 7u}) r.draw(mode, 6, plain());
            M().target_read(r.target, 0, 0, k_w, k_h, 0, pixels.data());
            M().present(0, 0, 0);
        }
        // Without the wait, frames still in flight would hold objects and the counts taken
        // afterwards would depend on timing.
        mtl_probe_queue()->wait_idle();
    };
    // The first frames fill what the back end keeps for good, such as pipelines and buffers. The
    // counts taken after them are the level that 300 more frames must not raise.
    frames(20);
    std::vector<uint32_t> live;
    for (int k = 0; k < int(host_mtl_kind::count); k++) live.push_back(r.dev->live(host_mtl_kind(k)));
    frames(300);
    EXPECT_EQ(r.dev->recorded_bytes(), 0u);
    EXPECT_TRUE(r.dev->passes().empty());
    EXPECT_TRUE(r.dev->compile_log().empty());
    // Command buffers and their encoders live while a frame is in flight
    // (a buffer whose frame has run may not be released yet); the rest the
    // back end keeps, as many as after the first frames.
    for (int k = 0; k < int(host_mtl_kind::count); k++) {
        const host_mtl_kind kind = host_mtl_kind(k);
        if (kind == host_mtl_kind::command_buffer || kind == host_mtl_kind::render_encoder ||
            kind == host_mtl_kind::blit_encoder)
            EXPECT_LE(r.dev->live(kind), 3u) << "objects of kind " << k;
        else
            EXPECT_EQ(r.dev->live(kind), live[size_t(k)]) << "objects of kind " << k;
    }

    r.dev->set_recording(true);
    frames(10);
    const uint64_t ten = r.dev->recorded_bytes();
    frames(10);
    // Four draws in each of ten frames at 64 bytes or more each is at least 2,560 bytes. This
    // shows that the counter works, so the 0 above means that nothing was kept.
    EXPECT_GT(ten, 10u * 4 * 64) << "ten frames' draws, each a line or more";
    EXPECT_GT(r.dev->recorded_bytes(), ten);
}

}  // namespace
