// The OpenGL back end's draw path on llvmpipe: the state filter by the GL
// calls it makes, the record's values made safe for GL, the switches of the
// state slot, geometry by readback on a 16 x 8 target, vertex layouts and
// constant attributes, partial constant updates and the retained vertex
// buffers. Each test makes its own context in a process of its own.
#include "tests/render/gl_backend_cases.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gl_calls.h"
#include "tests/support/png.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using gl_cases::backend;
using vlyn_test::gl_call;
using strings = std::vector<std::string>;

// Takes the left list by value, so joining extends a copy and named groups such as `depth` stay
// intact for the next row. Both operands are std types, so the operator is found by ordinary
// lookup in this namespace and not through its arguments.
strings operator+(strings a, const strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The record of the filter's table: every group on.
nv2a_render_state busy_state() {
    // What is not set below comes from the plain record, and the expected calls lean on it: back
    // faces culled, counter-clockwise fronts, GL_KEEP for the first two stencil operations, and a
    // zero colour mask.
    nv2a_render_state s = gl_cases::plain_state();
    s.depth_test = 1;
    s.depth_func = GL_LESS;
    s.depth_write = 1;
    s.blend = 1;
    s.blend_src = GL_SRC_ALPHA;
    s.blend_dst = GL_ONE_MINUS_SRC_ALPHA;
    s.cull = 1;
    s.scissor = 1;
    // Two corners with a top-left origin, the second one exclusive: 8 wide and 4 high. GL counts
    // from the bottom, so on a target 8 high the box starts at 8 - 5 = 3, which gives Scissor(2,
    // 3, 8, 4).
    s.scissor_x0 = 2, s.scissor_y0 = 1, s.scissor_x1 = 10, s.scissor_y1 = 5;
    s.stencil = 1;
    s.stencil_func = GL_EQUAL;
    s.stencil_ref = 1;
    s.stencil_func_mask = s.stencil_write_mask = 0xFF;
    s.stencil_pass = GL_REPLACE;
    s.polygon_offset = 1;
    s.polygon_factor = 1;
    s.polygon_units = 2;
    return s;
}

// Applies a base record, disturbs something, applies a record again and compares the exact GL
// calls of that last step. Whole groups are resent when one of their values changed or a clear
// touched them; cull and scissor are sent on each call.
TEST(GlStateFilter, CallsMadeByTheFilter) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    // The height of 8 is part of the expected values, since the scissor's y is turned over against
    // it.
    const uint32_t t = G.target_new(16, 8);
    G.target_bind(t);
    const strings depth = {gl_call("Enable", GL_DEPTH_TEST), gl_call("DepthFunc", GL_LESS)};
    const strings write = {gl_call("DepthMask", 1)};
    const strings clamp = {gl_call("Disable", GL_DEPTH_CLAMP)};
    // The record's colour mask is 0 here, and zero stands for all four channels written, not for
    // none.
    const strings mask = {gl_call("ColorMask", 1, 1, 1, 1)};
    const strings blend = {gl_call("Enable", GL_BLEND), gl_call("BlendFunc", GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA)};
    const strings stencil = {gl_call("Enable", GL_STENCIL_TEST), gl_call("StencilFunc", GL_EQUAL, 1, 255),
                             gl_call("StencilOp", GL_KEEP, GL_KEEP, GL_REPLACE), gl_call("StencilMask", 255)};
    const strings poly = {gl_call("Enable", GL_POLYGON_OFFSET_FILL), gl_call("PolygonOffset", 1.0f, 2.0f)};
    // This part is outside the filter: it is expected even when the same record comes twice.
    const strings every_call = {gl_call("Enable", GL_CULL_FACE), gl_call("FrontFace", GL_CCW),
                                gl_call("CullFace", GL_BACK), gl_call("Enable", GL_SCISSOR_TEST),
                                gl_call("Scissor", 2, 3, 8, 4)};
    // The log is compared as a sequence, so this sum also fixes the order in which the groups go
    // out.
    const strings all = depth + write + clamp + mask + blend + stencil + poly + every_call;

    const float black[4] = {0, 0, 0, 1};
    struct row {
        const char* name;
        // Runs after the base record is applied and before the log is emptied, so its own GL calls
        // are not part of what is compared.
        std::function<void()> between;
        // Null means the base record is applied a second time unchanged.
        std::function<void(nv2a_render_state&)> change;
        strings want;
    };
    // The clear's first argument is a set of bits: 1 colour, 2 depth, 4 stencil, so 7 is all
    // three. After a clear the matching write mask group is expected again, because the cached
    // value can no longer be relied on. A test switched off sends its Disable alone, without the
    // function that would go with it.
    const row rows[] = {
        {"the same record", [] {}, nullptr, every_call},
        {"after a colour clear", [&] { G.clear(1, black, 0, nullptr, 1); }, nullptr, mask + every_call},
        {"after a depth clear", [&] { G.clear(2, black, 0, nullptr, 1); }, nullptr, write + every_call},
        {"after a stencil clear", [&] { G.clear(4, black, 0, nullptr, 1); }, nullptr, stencil + every_call},
        {"after all three", [&] { G.clear(7, black, 0, nullptr, 1); }, nullptr, write + mask + stencil + every_call},
        {"after state_invalidate", [&] { G.state_invalidate(); }, nullptr, all},
        {"a new destination factor", [] {}, [](nv2a_render_state& s) { s.blend_dst = GL_ONE; },
         strings{gl_call("Enable", GL_BLEND), gl_call("BlendFunc", GL_SRC_ALPHA, GL_ONE)} + every_call},
        {"depth off", [] {}, [](nv2a_render_state& s) { s.depth_test = 0; },
         strings{gl_call("Disable", GL_DEPTH_TEST)} + every_call},
        {"a stencil reference beyond 8 bits changes nothing", [] {},
         [](nv2a_render_state& s) { s.stencil_ref = 0x101; }, every_call},
        {"cull and scissor off",
         [] {},
         [](nv2a_render_state& s) { s.cull = s.scissor = 0; },
         {gl_call("Disable", GL_CULL_FACE), gl_call("Disable", GL_SCISSOR_TEST)}},
    };
    const nv2a_render_state base = busy_state();
    vlyn_test::gl_call_log log;
    // Forgets what the filter believes GL holds, so the first call has to send every group
    // whatever the target calls did before.
    G.state_invalidate();
    G.state(&base);
    EXPECT_EQ(log.calls(), all) << "the first call";
    for (const row& r : rows) {
        // The row before may have left another record in the filter; going back to the base makes
        // each row independent of the order of the table.
        G.state(&base);
        r.between();
        nv2a_render_state s = base;
        if (r.change) r.change(s);
        // Drops the calls of the base record and of `between`, leaving just those of the state
        // call under test.
        log.clear();
        G.state(&s);
        EXPECT_EQ(log.calls(), r.want) << r.name;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

GLint gl_integer(GLenum name) {
    // GL leaves the variable alone when it refuses the query, so -1 stays and matches none of the
    // wanted values.
    GLint v = -1;
    glGetIntegerv(name, &v);
    return v;
}

// Values GL would refuse become ones it takes.
TEST(GlStateFilter, TheRecordIsMadeSafeForGl) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    G.target_bind(G.target_new(16, 8));
    nv2a_render_state s = busy_state();
    // Zero is no comparison function; GL_LEQUAL is expected in its place.
    s.depth_func = 0;
    s.blend_src = 0x8001;  // the constant colour
    s.blend_dst = 0x1234;
    s.stencil_func = 0x1234;
    // The low 8 bits are kept, which gives 0xFF here. Clamping would give the same, but the filter
    // test's 0x101 tells them apart: it has to equal a reference of 1, as 0x101 & 0xFF does.
    s.stencil_ref = 0x1FF;
    s.stencil_func_mask = 0x3FF;
    s.stencil_write_mask = 0x2FF;
    s.stencil_fail = 0x1234;
    s.stencil_zfail = GL_INCR_WRAP;
    // Zero is a real stencil operation, GL_ZERO, so it has to pass through, while the unknown
    // 0x1234 in stencil_fail falls back to GL_KEEP.
    s.stencil_pass = 0;
    s.cull_face = GL_FRONT_AND_BACK;
    // An unknown winding is expected to end as GL_CW, although the plain record uses GL_CCW.
    s.front_face = 0x1234;
    s.color_mask = 0x01000001;  // alpha and blue
    vlyn_test::stderr_capture said;
    G.state(&s);
    // A second factor that is replaced as well. It adds no line to the captured output, and the
    // values read below are those after this call.
    s.blend_src = 0x8003;
    G.state(&s);
    EXPECT_EQ(said.finish(), "  [GL] blend factor 0x8001 (the constant colour) drawn as GL_ONE\n") << "once";
    const struct {
        GLenum name;
        GLint want;
    } rows[] = {
        {GL_DEPTH_FUNC, GL_LEQUAL},
        {GL_BLEND_SRC_RGB, GL_ONE},
        {GL_BLEND_DST_RGB, GL_ONE},
        {GL_STENCIL_FUNC, GL_ALWAYS},
        {GL_STENCIL_REF, 0xFF},
        {GL_STENCIL_VALUE_MASK, 0xFF},
        {GL_STENCIL_WRITEMASK, 0xFF},
        {GL_STENCIL_FAIL, GL_KEEP},
        {GL_STENCIL_PASS_DEPTH_FAIL, GL_INCR_WRAP},
        {GL_STENCIL_PASS_DEPTH_PASS, GL_ZERO},
        {GL_CULL_FACE_MODE, GL_FRONT_AND_BACK},
        {GL_FRONT_FACE, GL_CW},
    };
    for (const auto& r : rows) EXPECT_EQ(gl_integer(r.name), r.want) << "0x" << std::hex << r.name;
    GLboolean m[4];
    glGetBooleanv(GL_COLOR_WRITEMASK, m);
    // GL returns red, green, blue, alpha. The record keeps one byte a channel with alpha on top
    // and blue at the bottom, so 0x01000001 reads back as 0, 0, 1, 1.
    EXPECT_EQ((std::vector<int>{m[0], m[1], m[2], m[3]}), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Either source is enough: 0x10 or 0x80 in the control word turns clamping on, and so does the
// separate field. 0xF0F, whose bits 4 to 7 are clear, leaves it off. The rows share one back end,
// so the filter also has to notice each change from on to off and back.
TEST(GlStateFilter, DepthClampFromTheRecord) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const struct {
        uint32_t control, field;
        bool want;
    } rows[] = {{0x10, 0, true}, {0x80, 0, true}, {0, 1, true}, {0, 0, false}, {0xF0F, 0, false}, {0x20, 1, true}};
    for (const auto& r : rows) {
        nv2a_render_state s = gl_cases::plain_state();
        s.depth_range_ctl = r.control;
        s.depth_clamp = r.field;
        b.G.state(&s);
        EXPECT_EQ(bool(glIsEnabled(GL_DEPTH_CLAMP)), r.want) << std::hex << r.control << " " << r.field;
    }
}

// The switches of the state slot and of partial constant updates, each read
// once per process: every row is a test of its own.
struct switch_row {
    // Becomes the end of the test's name, so it must be unique in the table and hold just letters,
    // digits or underscores.
    const char* label;
    const char* name;
    const char* value;
    std::function<std::string(const nv2a_gfx&)> check;  // empty when right
};

// Turns a condition into the form the checks return: an empty string for success, otherwise the
// text the failing test prints.
std::string expect(bool ok, const std::string& what) { return ok ? "" : what; }

const std::vector<switch_row>& switch_rows() {
    // Built on first use, because the test registration below asks for the size before main runs,
    // and the same table then serves each test.
    static const std::vector<switch_row> rows = {
        {"DepthClampOff", "RECOMP_GL_DEPTHCLAMP", "0",
         [](const nv2a_gfx& G) {
             // The control word and the field both ask for clamping, so the switch has to overrule
             // the two of them.
             nv2a_render_state s = gl_cases::plain_state();
             s.depth_range_ctl = 0x10;
             s.depth_clamp = 1;
             G.state(&s);
             return expect(!glIsEnabled(GL_DEPTH_CLAMP), "clamping on");
         }},
        {"DepthClampOn", "RECOMP_GL_DEPTHCLAMP", "1",
         [](const nv2a_gfx& G) {
             // The plain record asks for no clamping by either source, so only the switch can have
             // turned it on.
             const nv2a_render_state s = gl_cases::plain_state();
             G.state(&s);
             return expect(glIsEnabled(GL_DEPTH_CLAMP), "clamping off");
         }},
        {"CullFlip", "RECOMP_GL_CULLFLIP", "1",
         [](const nv2a_gfx& G) {
             nv2a_render_state s = busy_state();
             G.state(&s);
             // Read before the second state call overwrites it. Both windings are checked, so a
             // switch that forced GL_CW for everything would fail.
             const GLint ccw_record = gl_integer(GL_FRONT_FACE);
             s.front_face = GL_CW;
             G.state(&s);
             return expect(ccw_record == GL_CW && gl_integer(GL_FRONT_FACE) == GL_CCW, "front faces not swapped");
         }},
        {"NoCull", "RECOMP_GL_NOCULL", "",
         [](const nv2a_gfx& G) {
             const nv2a_render_state s = busy_state();
             G.state(&s);
             return expect(!glIsEnabled(GL_CULL_FACE), "culling on");
         }},
        {"NoBlend", "RECOMP_GL_NOBLEND", "",
         [](const nv2a_gfx& G) {
             const nv2a_render_state s = busy_state();
             // Fills the filter's cache. The second call, with the same record, would normally
             // send no blend calls at all, which makes the three expected below the work of the
             // switch.
             G.state(&s);
             vlyn_test::gl_call_log log;
             G.state(&s);
             const strings blend = {gl_call("Disable", GL_BLEND), gl_call("Enable", GL_BLEND),
                                    gl_call("BlendFunc", GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA)};
             std::string calls;
             for (const std::string& c : log.calls()) calls += c + " ";
             const strings& got = log.calls();
             // The size is tested first because the slice of three would run past the end of a
             // shorter log. The expected sequence ends with blending enabled.
             return expect(got.size() >= 3 && strings(got.begin(), got.begin() + 3) == blend,
                           "the blend state not applied afresh: " + calls);
         }},
        {"CullCensus", "RECOMP_GL_CULL_MAP", "1",
         [](const nv2a_gfx& G) {
             nv2a_render_state on = busy_state(), off = gl_cases::plain_state();
             on.cull_face = GL_FRONT;
             on.front_face = GL_CW;
             vlyn_test::stderr_capture said;
             {
                 vlyn_test::gl_stubs quiet;
                 // Of every five calls three use `on`, so 50000 calls give 30000 on and 20000 off.
                 // The face and winding counts split the same way, which shows that records with
                 // culling off are counted too. The loop's length matches the total in the
                 // expected line.
                 for (int i = 0; i < 50000; ++i) G.state(i % 5 < 3 ? &on : &off);
             }
             const std::string got = said.finish();
             return expect(got ==
                               "  [GL] cull: off 20000 on 30000 | face F30000 B20000 FB0 other0 | front CW30000 "
                               "CCW20000 other 0/50000\n",
                           "census: " + got);
         }},
        {"NoPartialConstants", "RECOMP_GL_CONST_PART", "0",
         [](const nv2a_gfx& G) {
             gl_cases::program p(gl_cases::k_vertex);
             const float c[4][4] = {};
             // The program is checked first: with none in use the call returns 0 as well, and the
             // row would pass without the switch doing anything.
             return expect(p.entry.program && G.uniform_f_part(k_nv2a_uniform_c, 0, &c[0][0], 4) == 0,
                           "partial updates on");
         }},
    };
    return rows;
}

// The parameter is an index into switch_rows(), not a row, so a new row in the table becomes a
// test without further changes.
class GlStateSwitches : public ::testing::TestWithParam<int> {};

TEST_P(GlStateSwitches, Decide) {
    // Has to come before setenv. The switches are read once per process, so in a shared process
    // the first row would settle them for the others and its variable would stay set.
    if (vlyn_test::ran_in_fresh_process()) return;
    const switch_row& r = switch_rows()[size_t(GetParam())];
    // Must precede the back end, which may read the variable as soon as it starts. The final 1
    // replaces a value inherited from the shell.
    setenv(r.name, r.value, 1);
    backend b;
    ASSERT_EQ(b.failure(), "");
    b.G.target_bind(b.G.target_new(16, 8));
    EXPECT_EQ(r.check(b.G), "") << r.name << "=" << r.value;
}

// Range leaves out its end, so the indices run from 0 to size - 1.
INSTANTIATE_TEST_SUITE_P(Switches, GlStateSwitches, ::testing::Range(0, int(switch_rows().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(switch_rows()[size_t(info.param)].label);
                         });

// ---- geometry -------------------------------------------------------------

constexpr int k_w = 16, k_h = 8;

// The picture as letters: '.' black, 'W' white, 'R' red, 'G' green,
// 'B' blue, '?' anything else.
strings letters(const std::vector<uint8_t>& rgba) {
    strings rows;
    for (int y = 0; y < k_h; ++y) {
        std::string row;
        for (int x = 0; x < k_w; ++x) {
            const uint8_t* p = &rgba[size_t(y * k_w + x) * 4];
            // Red counts 4, green 2 and blue 1: pure green gives 2 and 'G', white gives 7 and 'W',
            // yellow gives 6 and '?'. Alpha plays no part.
            const int code = (p[0] > 127) * 4 + (p[1] > 127) * 2 + (p[2] > 127);
            // A channel of 128 would pass the threshold above and look fully lit; asking for
            // exactly 0 or 255 makes blended or interpolated colours show as '?'.
            const bool exact = (p[0] == 0 || p[0] == 255) && (p[1] == 0 || p[1] == 255) && (p[2] == 0 || p[2] == 255);
            const char k_by_code[8] = {'.', 'B', 'G', '?', 'R', '?', '?', 'W'};
            row += exact ? k_by_code[code] : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<float> at(const std::vector<std::pair<float, float>>& points, gl_cases::colour c = gl_cases::k_white) {
    // Pixel edges are whole numbers and centres end in .5. On this target (4, 2) becomes (-0.5,
    // 0.5) in clip space, as 4 / 16 * 2 - 1 and 1 - 2 / 8 * 2.
    return gl_cases::vertices_at(points, k_w, k_h, c);
}

void scissor_state(const nv2a_gfx& G, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // The corners are passed on unchecked, so that rows can hand over inverted boxes or ones
    // larger than the target.
    nv2a_render_state s = gl_cases::plain_state();
    s.scissor = 1;
    s.scissor_x0 = x0, s.scissor_y0 = y0, s.scissor_x1 = x1, s.scissor_y1 = y1;
    G.state(&s);
}

// Corners in strip order: top left, top right, bottom left, bottom right.
const std::vector<std::pair<float, float>> k_whole = {{0, 0}, {16, 0}, {0, 8}, {16, 8}};
// Two separate triangles that already tile the left half. The quad and polygon rows use the same
// six points, so splitting them up again would change the picture.
const std::vector<std::pair<float, float>> k_left_half = {{0, 0}, {8, 0}, {0, 8}, {8, 0}, {8, 8}, {0, 8}};
const std::vector<std::pair<float, float>> k_middle = {{4, 2}, {12, 2}, {4, 6}, {12, 6}};

const strings k_left_half_lit = {"WWWWWWWW........", "WWWWWWWW........", "WWWWWWWW........", "WWWWWWWW........",
                                 "WWWWWWWW........", "WWWWWWWW........", "WWWWWWWW........", "WWWWWWWW........"};
const strings k_middle_lit = {"................", "................", "....WWWWWWWW....", "....WWWWWWWW....",
                              "....WWWWWWWW....", "....WWWWWWWW....", "................", "................"};
const strings k_nothing(8, "................");

// The middle rectangle from a vertex buffer, as a list of triangles.
void indexed_middle(const nv2a_gfx& G, int indices32) {
    const std::vector<float> v = at(k_middle);
    // The shared edge runs from corner 1 to corner 2, and both index widths describe the same two
    // triangles, so both must give one picture.
    const uint16_t i16[6] = {0, 1, 2, 2, 1, 3};
    const uint32_t i32[6] = {0, 1, 2, 2, 1, 3};
    const uint32_t vb = G.vbuf_new(0);
    // Sizes are in bytes: 4 vertices of 8 floats are 128, and six indices take 12 bytes at 16 bits
    // or 24 at 32 bits.
    G.vbuf_fill(vb, v.data(), uint32_t(v.size() * 4), indices32 ? static_cast<const void*>(i32) : i16,
                indices32 ? 24 : 12);
    G.vbuf_bind(vb, gl_cases::k_floats, gl_cases::k_offsets, 0, gl_cases::k_no_constants);
    // Draws from the buffer bound just above; the width flag must match the data that was filled
    // in, since the same bytes read at the other width are other indices.
    G.draw_indexed(5, 6, indices32);
}

TEST(GlGeometry, PicturesOnASmallTarget) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = G.target_new(k_w, k_h);
    G.target_bind(t);
    // Declared after the back end so that it is destroyed first, while the context its
    // glDeleteProgram needs still exists.
    gl_cases::program p(gl_cases::k_vertex_without_c);
    ASSERT_NE(p.entry.program, 0u) << p.error;
    using gl_cases::draw;
    struct row {
        const char* name;
        std::function<void()> paint;
        strings want;
    };
    // All rows paint on the one target. Each picture depends on its own paint step alone, because
    // the loop below resets the state and the colours first.
    const row rows[] = {
        {"the scissor (2, 1, 10, 5)",
         [&] {
             // The far corner is exclusive: columns 2 to 9 and rows 1 to 4 are lit.
             scissor_state(G, 2, 1, 10, 5);
             draw(G, 6, at(k_whole));
         },
         {"................", "..WWWWWWWW......", "..WWWWWWWW......", "..WWWWWWWW......", "..WWWWWWWW......",
          "................", "................", "................"}},
        {"an inverted scissor after a good one draws nothing",
         [&] {
             // Without this valid box first, a back end that ignored the inverted one could not be
             // told from one that keeps an old scissor.
             scissor_state(G, 2, 1, 10, 5);
             scissor_state(G, 10, 5, 2, 1);
             draw(G, 6, at(k_whole));
         },
         k_nothing},
        {"a scissor reaching below the target",
         [&] {
             // Turned over, the box would start at 8 - 20 = -12 with a height of 14 and so end at
             // GL row 2: the lowest two rows, 6 and 7 from the top.
             scissor_state(G, 0, 6, 16, 20);
             draw(G, 6, at(k_whole, {1, 0, 0, 1}));
         },
         {"................", "................", "................", "................", "................",
          "................", "RRRRRRRRRRRRRRRR", "RRRRRRRRRRRRRRRR"}},
        {"a clear reaching below the target",
         [&] {
             const float green[4] = {0, 1, 0, 1};
             // Corners from the top left, like the scissor's, and not a width and height.
             const int32_t rect[4] = {0, 6, 16, 20};
             G.clear(1, green, 0, rect, 1);
         },
         {"................", "................", "................", "................", "................",
          "................", "GGGGGGGGGGGGGGGG", "GGGGGGGGGGGGGGGG"}},
        {"an inverted clear",
         [&] {
             const float green[4] = {0, 1, 0, 1};
             // Just the x pair is the wrong way round, so one inverted axis has to be enough to
             // clear nothing.
             const int32_t rect[4] = {10, 2, 4, 6};
             G.clear(1, green, 0, rect, 1);
         },
         k_nothing},
        {"points",
         [&] {
             // The points sit on pixel centres, away from the edges where rounding would choose
             // the pixel: (3.5, 2.5) lights column 3 of row 2.
             draw(G, 1, at({{3.5f, 2.5f}, {12.5f, 6.5f}}));
         },
         {"................", "................", "...W............", "................", "................",
          "................", "............W...", "................"}},
        {"lines",
         [&] {
             // GL leaves out the pixel a line ends in, so a line from 1.5 to 14.5 lights columns 1
             // to 13.
             draw(G, 2, at({{1.5f, 1.5f}, {14.5f, 1.5f}, {1.5f, 5.5f}, {14.5f, 5.5f}}, {0, 0, 1, 1}));
         },
         {"................", ".BBBBBBBBBBBBB..", "................", "................", "................",
          ".BBBBBBBBBBBBB..", "................", "................"}},
        {"a line loop",
         [&] {
             // The closing segment from the last point to the first gives the diagonal and lights
             // the corner at column 14, row 6. In the strip below, which has the same points, that
             // corner stays black.
             draw(G, 3, at({{1.5f, 1.5f}, {14.5f, 1.5f}, {14.5f, 6.5f}}, {0, 0, 1, 1}));
         },
         {"................", ".BBBBBBBBBBBBB..", "...BB.........B.", ".....BBB......B.", "........BBB...B.",
          "...........BB.B.", ".............BB.", "................"}},
        {"a line strip",
         [&] {
             draw(G, 4, at({{1.5f, 1.5f}, {14.5f, 1.5f}, {14.5f, 6.5f}}, {0, 0, 1, 1}));
         },
         {"................", ".BBBBBBBBBBBBB..", "..............B.", "..............B.", "..............B.",
          "..............B.", "................", "................"}},
        {"triangles", [&] { draw(G, 5, at(k_left_half)); }, k_left_half_lit},
        {"a triangle strip", [&] { draw(G, 6, at(k_middle)); }, k_middle_lit},
        {"a triangle fan",
         [&] {
             // The triangles share the first point: 0, 1, 2 and 0, 2, 3. Together they fill the
             // top four rows.
             draw(G, 7, at({{0, 0}, {16, 0}, {16, 4}, {0, 4}}, {0, 1, 0, 1}));
         },
         {"GGGGGGGGGGGGGGGG", "GGGGGGGGGGGGGGGG", "GGGGGGGGGGGGGGGG", "GGGGGGGGGGGGGGGG", "................",
          "................", "................", "................"}},
        {"quads (8) as a triangle list", [&] { draw(G, 8, at(k_left_half)); }, k_left_half_lit},
        {"a polygon (10) as a triangle list", [&] { draw(G, 10, at(k_left_half)); }, k_left_half_lit},
        {"16-bit indices", [&] { indexed_middle(G, 0); }, k_middle_lit},
        {"32-bit indices", [&] { indexed_middle(G, 1); }, k_middle_lit},
        {"culling front and back culls every polygon",
         [&] {
             nv2a_render_state s = gl_cases::plain_state();
             s.cull = 1;
             s.cull_face = GL_FRONT_AND_BACK;
             G.state(&s);
             draw(G, 5, at(k_left_half));
             // With one winding alone, a back end that culled just the front or just the back
             // could still pass by luck.
             draw(G, 5, at({{0, 0}, {0, 8}, {8, 0}}));  // the other winding
         },
         k_nothing},
    };
    std::vector<uint8_t> sheet;  // every picture, one below the other
    for (const row& r : rows) {
        // Comes before the clear, since a scissor left by the row before would otherwise stay in
        // force for this one.
        const nv2a_render_state plain = gl_cases::plain_state();
        G.state(&plain);
        gl_cases::clear_to(G, {0, 0, 0, 1});
        r.paint();
        const std::vector<uint8_t> pic = gl_cases::picture(G, t, k_w, k_h);
        EXPECT_EQ(letters(pic), r.want) << r.name;
        sheet.insert(sheet.end(), pic.begin(), pic.end());
        // A grey line under each picture, so each takes 9 rows of the sheet: 17 pictures make it
        // 153 rows high.
        for (int x = 0; x < k_w; ++x) sheet.insert(sheet.end(), {96, 96, 96, 255});
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The sheet is written only when the variable names a folder; an ordinary run leaves no file
    // behind.
    if (const char* folder = getenv("VLYN_TEST_PNG_DIR")) {
        EXPECT_TRUE(vlyn_test::write_png(std::string(folder) + "/gl_geometry.png", k_w, int(sheet.size() / 4 / k_w),
                                         sheet.data(), 16));
    }
}

// ---- vertex input -----------------------------------------------------------

GLint attribute(GLuint i, GLenum name) {
    GLint v = -1;
    glGetVertexAttribiv(i, name, &v);
    return v;
}

uintptr_t attribute_offset(GLuint i) {
    void* p = nullptr;
    // With a buffer bound when the attribute was set, GL keeps a byte offset in this pointer, so
    // the number is compared and the pointer is not followed.
    glGetVertexAttribPointerv(i, GL_VERTEX_ATTRIB_ARRAY_POINTER, &p);
    return reinterpret_cast<uintptr_t>(p);
}

// Four floats a vertex, the position alone (in clip space from target
// pixels); the other inputs from constants.
const int32_t k_only_position[16] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
std::vector<float> positions_of(const std::vector<std::pair<float, float>>& points) {
    std::vector<float> out;
    for (const auto& [x, y] : points) out.insert(out.end(), {x / k_w * 2 - 1, 1 - y / k_h * 2, 0, 1});
    return out;
}

TEST(GlVertexInput, LayoutsAndConstants) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = gl_cases::bound_target(G, k_w, k_h);
    gl_cases::program p(gl_cases::k_vertex_without_c);
    ASSERT_NE(p.entry.program, 0u) << p.error;

    // Positions only; the colour v3 and v5 constants.
    const std::vector<float> positions = positions_of(k_middle);
    float constants[16][4] = {};
    constants[3][1] = constants[3][3] = 1;  // green
    // The shader does not read v5. It is there so that two constants go out and the tests below
    // can tell one sent alone from all of them.
    constants[5][0] = 0.5f;
    // One bit an input, taken from `constants` where set: bits 3 and 5.
    const uint32_t mask = 1u << 3 | 1u << 5;
    vlyn_test::gl_call_log log;
    G.vertices(positions.data(), 4, 4, k_only_position, mask, constants);
    EXPECT_EQ(log.count("VertexAttrib4fv"), 2);
    EXPECT_EQ(attribute(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
    // The call takes its stride in floats and GL holds bytes: 4 * 4 = 16.
    EXPECT_EQ(attribute(0, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 16);
    EXPECT_EQ(attribute(3, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0) << "offset -1: no array";
    G.draw(6, 4);
    EXPECT_EQ(letters(gl_cases::picture(G, t, k_w, k_h)),
              (strings{"................", "................", "....GGGGGGGG....", "....GGGGGGGG....",
                       "....GGGGGGGG....", "....GGGGGGGG....", "................", "................"}));

    log.clear();
    // The same layout and values again: the data may go up once more, but neither the pointers nor
    // the constants should.
    G.vertices(positions.data(), 4, 4, k_only_position, mask, constants);
    EXPECT_EQ(log.count("VertexAttrib4fv"), 0) << "nothing changed";
    EXPECT_EQ(log.count("VertexAttribPointer"), 0) << "the same layout";
    constants[3][0] = 1;  // yellow: a changed value goes out alone
    log.clear();
    G.vertices(positions.data(), 4, 4, k_only_position, mask, constants);
    ASSERT_EQ(log.count("VertexAttrib4fv"), 1);
    for (const std::string& c : log.calls())
        if (c.rfind("VertexAttrib4fv", 0) == 0) {
            // rfind with position 0 tests for a prefix. The input number must be 3, as v5 did not
            // change.
            EXPECT_EQ(c.rfind("VertexAttrib4fv(3, ", 0), 0u) << c;
        }

    // Another layout: every constant goes out again.
    const int32_t wide[16] = {0, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<float> wide_vertices(8 * 4, 0);
    log.clear();
    G.vertices(wide_vertices.data(), 4, 8, wide, mask, constants);
    EXPECT_EQ(log.count("VertexAttrib4fv"), 2);
    EXPECT_EQ(attribute(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
    // 8 floats are 32 bytes, and input 1 starts at float 4, which is byte 16.
    EXPECT_EQ(attribute(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 32);
    EXPECT_EQ(attribute_offset(1), 16u);

    // Two layouts whose 32-bit keys (stride and offsets folded by powers of
    // 17) are equal: each draws with its own offsets, and the constants go
    // out again.
    int32_t a[16], c[16];
    for (int i = 0; i < 16; ++i) a[i] = c[i] = -1;
    a[0] = c[0] = 0;
    // The two layouts differ in the last two offsets only, whose share of the key is equal: 4 * 17
    // + 8 = 76 and 3 * 17 + 25 = 76. A lookup by the key alone would hand the second layout the
    // first one's offsets.
    a[14] = 4, a[15] = 8;
    c[14] = 3, c[15] = 25;
    std::vector<float> big(32 * 3, 0);
    G.vertices(big.data(), 3, 32, a, mask, constants);
    EXPECT_EQ(attribute_offset(15), 32u);
    log.clear();
    G.vertices(big.data(), 3, 32, c, mask, constants);
    EXPECT_EQ(attribute_offset(14), 12u);
    // Float 25 times 4 bytes. A result of 32 here would mean the layout of `a` was reused.
    EXPECT_EQ(attribute_offset(15), 100u);
    EXPECT_EQ(log.count("VertexAttrib4fv"), 2);

    // Never more vertices than were given; a layout that reads past its
    // vertex is refused, and so is the draw after it.
    log.clear();
    // The last accepted call gave 3 vertices, so the 100 asked for is cut to 3.
    G.draw(5, 100);
    EXPECT_EQ(log.calls().back(), gl_call("DrawArrays", GL_TRIANGLES, 0, 3));
    // An input reads four floats, so one starting at 6 needs 10 while the vertex has 8.
    const int32_t past[16] = {6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    vlyn_test::stderr_capture said;
    log.clear();
    G.vertices(wide_vertices.data(), 4, 8, past, 0, constants);
    G.draw(5, 3);
    EXPECT_EQ(said.finish(),
              "  [GL] vertices: attribute 0 at float 6 does not fit a vertex of 8 floats; draw refused\n");
    // Covers both calls: the refused layout touches no GL state, and the draw does not fall back
    // on the vertices accepted earlier.
    EXPECT_EQ(log.calls(), strings{});
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlUniforms, PartialConstantUpdates) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = gl_cases::bound_target(G, k_w, k_h);
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, 0, nullptr, 1), 0) << "no program in use";

    gl_cases::program p(gl_cases::k_vertex);
    ASSERT_NE(p.entry.program, 0u) << p.error;
    const GLint c = p.entry.loc[k_nv2a_uniform_c];
    ASSERT_GE(c, 0);
    // A linker may shorten the array to its last used element, so the length can lie between 13
    // and the declared 192; the checks below work from the actual value.
    const int32_t length = p.entry.c_length;
    ASSERT_GE(length, 13) << "c[12] is used";
    // c[10] .. c[13]: c[12] is blue.
    const float update[4][4] = {{1, 0, 0, 1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}};
    vlyn_test::gl_call_log log;
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, 10, &update[0][0], 4), 1);
    ASSERT_EQ(log.calls().size(), 1u);
    // The count is cut at the array's end. With a length of 13 the update from 10 sends 3 of its 4
    // rows; from 14 on it sends all 4.
    const std::string sent = "Uniform4fv(" + std::to_string(c + 10) + ", " + std::to_string(std::min(4, length - 10));
    EXPECT_EQ(log.calls()[0].rfind(sent + ", ", 0), 0u) << log.calls()[0];
    // Black as the constant v3 adds nothing, so the colour drawn is c[12] itself. The neighbours
    // in the update are red and would show if it landed one row off.
    const float black[16][4] = {};
    const std::vector<float> positions = positions_of(k_whole);
    gl_cases::clear_to(G, {0, 0, 0, 1});
    G.vertices(positions.data(), 4, 4, k_only_position, 1u << 3, black);
    G.draw(6, 4);
    EXPECT_EQ(letters(gl_cases::picture(G, t, k_w, k_h)), strings(8, "BBBBBBBBBBBBBBBB")) << "c[12] in the draw";

    log.clear();
    // Starting at or beyond the length counts as done, 1, with nothing sent. A negative start or
    // count and a slot other than `c` are refused with 0. The empty log further down covers all
    // five calls.
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, length, &update[0][0], 4), 1) << "past the length";
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, length + 50, &update[0][0], 4), 1);
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, -1, &update[0][0], 4), 0);
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, 0, &update[0][0], -1), 0);
    EXPECT_EQ(G.uniform_f_part(1, 0, &update[0][0], 1), 0) << "only c";
    EXPECT_EQ(log.calls(), strings{});

    // The whole array, the count held to the row's.
    std::vector<float> all(4 * 500, 0);
    G.uniform_f(k_nv2a_uniform_c, all.data(), 500);
    // The log was last emptied before the calls above, which left it empty, so the one entry is
    // this upload. Its 500 rows are cut to the 192 declared.
    ASSERT_EQ(log.calls().size(), 1u);
    EXPECT_EQ(log.calls()[0].rfind("Uniform4fv(" + std::to_string(c) + ", 192, ", 0), 0u) << log.calls()[0];

    {
        // Takes over as the program in use. Its destructor leaves no program in use rather than
        // going back to `p`.
        gl_cases::program without(gl_cases::k_vertex_without_c);
        log.clear();
        EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, 0, &update[0][0], 4), 1) << "nothing to send";
        G.uniform_f(k_nv2a_uniform_c, all.data(), 192);
        G.uniform_i(k_nv2a_uniform_tex0, 0);
        EXPECT_EQ(log.calls(), strings{});
    }

    // A `c` whose elements do not follow one another: no partial updates.
    static GLint (*s_location)(GLuint, const GLchar*) = nullptr;
    s_location = host_gl().GetUniformLocation;
    // Must be in place before `scattered` is made, since its constructor looks the locations up.
    // Moving c[1] by 7 breaks the run of consecutive locations that an update from the middle of
    // the array counts on.
    host_gl().GetUniformLocation = [](GLuint program, const GLchar* name) -> GLint {
        const GLint at = s_location(program, name);
        return std::string(name) == "c[1]" ? at + 7 : at;
    };
    gl_cases::program scattered(gl_cases::k_vertex);
    // Put back straight after the lookup, so later code sees the true locations again.
    host_gl().GetUniformLocation = s_location;
    EXPECT_EQ(scattered.entry.c_length, 0);
    // The program is in use and has a `c`, so the 0 comes from the length of 0 recorded for it.
    EXPECT_EQ(G.uniform_f_part(k_nv2a_uniform_c, 0, &update[0][0], 4), 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlVertexBuffers, FreedHandlesComeBackLastFirst) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    // Handles start at 1 and count up, whatever the argument; 0 is left free to mean no buffer.
    for (uint32_t i = 1; i <= 6; ++i) EXPECT_EQ(G.vbuf_new(i % 2), i);
    G.vbuf_free(3);
    G.vbuf_free(5);
    // Freed handles form a stack: 5 went in last and comes out first, then 3, and with the stack
    // empty counting goes on at 7.
    EXPECT_EQ(G.vbuf_new(0), 5u);
    EXPECT_EQ(G.vbuf_new(0), 3u);
    EXPECT_EQ(G.vbuf_new(0), 7u);

    vlyn_test::gl_call_log log;
    const uint8_t bytes[16] = {};
    // 7 is the highest handle given out, so 8 is the first unused one; the others try zero, a
    // larger unused handle, one past the limit and the largest 32-bit value.
    for (uint32_t bad : {0u, 8u, 100u, k_nv2a_max_vbufs + 1, 0xFFFFFFFFu}) {
        G.vbuf_free(bad);
        G.vbuf_fill(bad, bytes, 16, bytes, 16);
        G.vbuf_bind(bad, 4, gl_cases::k_offsets, 0, gl_cases::k_no_constants);
    }
    G.draw_indexed(5, 3, 0);  // no vertex buffer bound
    EXPECT_EQ(log.calls(), strings{}) << "bad handles are ignored";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A layout of 2^30 floats a vertex fits the layout check (its one
// attribute lies inside the vertex); a buffer of a few floats holds no whole
// vertex of it, so a draw from it draws nothing.
TEST(GlVertexBuffers, AStrideOfTwoToTheThirtyFloatsDrawsNoVertex) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    gl_cases::bound_target(G, k_w, k_h);
    gl_cases::program p(gl_cases::k_vertex_without_c);
    const uint32_t vb = G.vbuf_new(0);
    const std::vector<float> middle = at(k_middle);
    G.vbuf_fill(vb, middle.data(), uint32_t(middle.size() * 4), nullptr, 0);
    int32_t offsets[16];
    for (int32_t& o : offsets) o = -1;
    offsets[0] = 0;
    // In bytes this is 2^30 * 4 = 2^32, which wraps to 0 in 32 bits. A vertex count worked out
    // from such a stride would divide by zero or come out wrong.
    const uint32_t stride = 1u << 30;
    ASSERT_TRUE(nv2a_vertex_layout_fits(stride, offsets));
    G.vbuf_bind(vb, stride, offsets, 0, gl_cases::k_no_constants);
    vlyn_test::gl_call_log log;
    G.draw(5, 6);
    // Other GL calls are allowed; what must be missing is a DrawArrays, as 128 bytes hold no whole
    // vertex.
    for (const std::string& call : log.calls()) EXPECT_EQ(call.find("DrawArrays"), std::string::npos) << call;
    G.vbuf_free(vb);
}

// Filling a vertex buffer leaves the immediate vertices bound: a draw after
// it needs no vertices call of its own.
TEST(GlVertexBuffers, FillingPutsBackTheBoundArrayObject) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = gl_cases::bound_target(G, k_w, k_h);
    gl_cases::program p(gl_cases::k_vertex_without_c);
    const std::vector<float> left = at(k_left_half);
    G.vertices(left.data(), 6, gl_cases::k_floats, gl_cases::k_offsets, 0, gl_cases::k_no_constants);
    const GLint immediate = gl_integer(GL_VERTEX_ARRAY_BINDING);
    const uint32_t vb = G.vbuf_new(1);
    const std::vector<float> middle = at(k_middle);
    const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    // GL keeps the index buffer binding inside the vertex array object, so an upload with indices
    // could disturb the immediate vertices' object unless that binding is looked after.
    G.vbuf_fill(vb, middle.data(), uint32_t(middle.size() * 4), indices, sizeof indices);
    EXPECT_EQ(gl_integer(GL_VERTEX_ARRAY_BINDING), immediate);
    G.draw(5, 6);
    // The left half proves the draw used the immediate vertices; the middle rectangle would mean
    // it read the buffer just filled.
    EXPECT_EQ(letters(gl_cases::picture(G, t, k_w, k_h)), k_left_half_lit);

    // The index data bounds the count.
    G.vbuf_bind(vb, gl_cases::k_floats, gl_cases::k_offsets, 0, gl_cases::k_no_constants);
    vlyn_test::gl_call_log log;
    // 12 bytes of 16-bit indices are 6, so the count of 100 is cut to 6.
    G.draw_indexed(5, 100, 0);
    EXPECT_EQ(log.calls(),
              strings{gl_call("DrawElements", GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, static_cast<const void*>(nullptr))});
    log.clear();
    G.vbuf_free(vb);
    G.draw_indexed(5, 6, 0);
    G.draw(5, 6);
    // The log was emptied before the free, so the three calls are those of the free itself and
    // neither draw adds one.
    EXPECT_EQ(log.calls().size(), 3u) << "a freed buffer is drawn from no more";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
