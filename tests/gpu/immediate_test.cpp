// Immediate-mode vertices through the Kelvin handler: where each form puts
// its values and which word completes a vertex, what becomes per-vertex data
// at the end of the primitive and how it is packed, the store's limit, the
// kinds of primitive told apart, and the stencil layers made visible. The
// draw body is a recorder that keeps what the draw pipeline would read; each
// test runs in a fresh process, since S is never reset.
#include "gpu/immediate.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What one draw was handed.
struct drawn {
    // Components per attribute, where 0 means the attribute is not in the packed data and is drawn
    // from its current value.
    uint32_t sizes[k_gl_attrs];
    std::vector<float> words;
    bool imm_drawing;
    uint32_t stencil_func, stencil_ref, stencil_mask, stencil_pass, blend;
    float diffuse[4];
};
// One entry per draw, in draw order. An entry is a copy, because the arrays, the inline words and
// the stencil state are put back after the draw and could not be read from S any more.
std::vector<drawn> s_draws;

// Stands in for the draw body and reads S at the moment the pipeline would. Each inline word is
// turned back into a float, which fits because immediate vertices are packed as float words.
void record_draw() {
    drawn d{};
    for (uint32_t i = 0; i < k_gl_attrs; i++) d.sizes[i] = S.arrays[i].size;
    for (uint32_t w = 0; w < S.inline_count; w++) d.words.push_back(nv2a_word_float(S.inline_words[w]));
    d.imm_drawing = g_imm_drawing;
    d.stencil_func = S.stencil_func;
    d.stencil_ref = S.stencil_ref;
    d.stencil_mask = S.stencil_func_mask;
    d.stencil_pass = S.stencil_op_zpass;
    d.blend = S.blend_enable;
    for (int c = 0; c < 4; c++) d.diffuse[c] = nv2a_word_float(S.attr[3][c]);
    s_draws.push_back(d);
}

// Only the draw body is replaced by the recorder; imm_draw is the real one, so what is recorded
// has gone through the real packing. The other entries do nothing, as these tests do not look at
// them.
const nv2a_gl_entry_points k_entry = {
    [] {},    [](uint32_t) {}, record_draw, [](int) {}, [] {}, [](const char*) {}, [](uint32_t, uint32_t, uint32_t) {},
    imm_draw,
};

// Comes first in a test, but after any other switch the test sets, so that the environment is
// complete before the first method is handled. It clears the recorded draws and leaves S as it is.
void start() {
    setenv("RECOMP_GL", "", 1);
    nv2a_gl_set_entry_points(&k_entry);
    s_draws.clear();
}

void m(uint32_t method, uint32_t value) { nv2a_gl_method(method, value); }
uint32_t fw(float f) { return nv2a_float_word(f); }
// The same method opens and closes a primitive: a non-zero value names the kind, zero ends it. So
// the argument here must not be 0.
void begin(uint32_t primitive) { m(0x17FC, primitive); }
void end() { m(0x17FC, 0); }

// The word for w completes the vertex, so it has to be sent last, and any attribute meant for this
// vertex must be sent before the call.
void vertex4f(float x, float y, float z, float w) {
    m(0x1518, fw(x));
    m(0x151C, fw(y));
    m(0x1520, fw(z));
    m(0x1524, fw(w));
}
// Changes the current diffuse, attribute 3, without making a vertex. The value stays for all later
// vertices, even those of the next primitive, until it is sent again.
void diffuse4f(float r, float g, float b, float a) {
    m(0x1550, fw(r));
    m(0x1554, fw(g));
    m(0x1558, fw(b));
    m(0x155C, fw(a));
}

// The current value of an attribute, whereas stored() reads the copy kept with vertex v, which
// means something only for v below g_imm_n.
float attr(uint32_t a, int c) { return nv2a_word_float(S.attr[a][c]); }
float stored(uint32_t v, uint32_t a, int c) { return nv2a_word_float(g_imm[v][a][c]); }

// Going through uint16_t keeps a negative low half from spreading its sign over the high one:
// s16(-7, 8) is 0x0008FFF9.
uint32_t s16(int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; }

TEST(Immediate, EachPositionFormEmitsAtItsLastWordOnly) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    struct form {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // the last one completes the vertex
        float x, y, z, w;
    };
    // Forms with fewer than four components must fill in z = 0 and w = 1. Shorts are taken
    // unscaled, while bytes are divided by 255 with the lowest byte as x: 0xFF003366 gives x =
    // 0x66 / 255, y = 0x33 / 255, z = 0 and w = 1.
    const form forms[] = {
        {"vertex 3F", {{0x1500, fw(1)}, {0x1504, fw(2)}, {0x1508, fw(3)}}, 1, 2, 3, 1},
        {"vertex 4F", {{0x1518, fw(1)}, {0x151C, fw(2)}, {0x1520, fw(3)}, {0x1524, fw(4)}}, 1, 2, 3, 4},
        {"data 2F", {{0x1880, fw(5)}, {0x1884, fw(6)}}, 5, 6, 0, 1},
        {"data 2S", {{0x1900, s16(-7, 8)}}, -7, 8, 0, 1},
        {"data 4UB", {{0x1940, 0xFF003366}}, 0x66 / 255.0f, 0x33 / 255.0f, 0, 1},
        {"data 4S", {{0x1980, s16(1, -2)}, {0x1984, s16(3, 4)}}, 1, -2, 3, 4},
        {"data 4F", {{0x1A00, fw(9)}, {0x1A04, fw(8)}, {0x1A08, fw(7)}, {0x1A0C, fw(6)}}, 9, 8, 7, 6},
    };
    for (const form& f : forms) {
        begin(5);
        for (size_t i = 0; i < f.words.size(); i++) {
            // Checked before each word, the first included, so this also shows that the previous
            // form's vertex no longer counts after the new begin.
            EXPECT_EQ(g_imm_n, 0u) << f.name << ": no vertex before word " << i;
            m(f.words[i].first, f.words[i].second);
        }
        ASSERT_EQ(g_imm_n, 1u) << f.name;
        EXPECT_EQ(stored(0, 0, 0), f.x) << f.name;
        EXPECT_EQ(stored(0, 0, 1), f.y) << f.name;
        EXPECT_EQ(stored(0, 0, 2), f.z) << f.name;
        EXPECT_EQ(stored(0, 0, 3), f.w) << f.name;
        EXPECT_EQ(memcmp(S.attr_set[0], S.attr[0], 16), 0) << f.name << ": the set value follows";
        end();
    }

    // Outside a begin, a position stores its value but no vertex.
    vertex4f(1, 1, 1, 1);
    EXPECT_EQ(g_imm_n, 0u);
    EXPECT_EQ(attr(0, 0), 1.0f);
}

TEST(Immediate, AttributeFormsStoreTheirValues) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    struct row {
        const char* name;
        uint32_t method, value;
        uint32_t attr;
        float want[4];  // NAN: untouched by this row (the previous value stays)
    };
    // NAN equals nothing, itself included, so the loop below has to ask isnan and skip the
    // component instead of comparing it.
    const float keep = NAN;
    // The order of the rows matters, since each builds on the values left by those before it. The
    // last texture 3 row sends only x = 4: y is still the 12 of the 4S rows, while z and w go from
    // 13 and -14 to the defaults 0 and 1. For normals 32767 gives 1, so -32768 would come out just
    // below -1 without the clamp.
    const row rows[] = {
        {"normal 3S -32768 clamps to -1", 0x1540, s16(-32768, -32768), 2, {-1, -1, keep, keep}},
        {"normal 3S z", 0x1544, s16(32767, 5), 2, {-1, -1, 1, keep}},
        {"diffuse 4UB byte 0 is x",
         0x156C,
         0x80402010,
         3,
         {0x10 / 255.0f, 0x20 / 255.0f, 0x40 / 255.0f, 0x80 / 255.0f}},
        {"diffuse 3F sets w", 0x1560, fw(0.5f), 3, {0.5f, 0x20 / 255.0f, 0x40 / 255.0f, 1}},
        {"specular 4UB", 0x158C, 0x000000FF, 4, {1, 0, 0, 0}},
        {"texture 0 2F", 0x1594, fw(3), 9, {keep, 3, 0, 1}},
        {"texture 1 2S unscaled", 0x15C0, s16(-3, 300), 10, {-3, 300, 0, 1}},
        {"texture 2 4F w", 0x15FC, fw(2), 11, {keep, keep, keep, 2}},
        {"texture 3 4S first word", 0x1630, s16(11, 12), 12, {11, 12, keep, keep}},
        {"texture 3 4S second word", 0x1634, s16(13, -14), 12, {11, 12, 13, -14}},
        {"texture 3 2F", 0x1608, fw(4), 12, {4, 12, 0, 1}},
        {"fog", 0x1698, fw(0.25f), 5, {0.25f, keep, keep, keep}},
        {"weight 1F", 0x169C, fw(0.75f), 1, {0.75f, keep, keep, keep}},
        {"weight 4F", 0x16CC, fw(0.5f), 1, {0.75f, keep, keep, 0.5f}},
        {"data 2F attribute 7 y", 0x18BC, fw(6), 7, {keep, 6, 0, 1}},
        {"data 4UB attribute 15", 0x197C, 0x000000FF, 15, {1, 0, 0, 0}},
        {"data 4F attribute 14 z", 0x1AE8, fw(-2), 14, {keep, keep, -2, keep}},
    };
    for (const row& r : rows) {
        // Called directly rather than through m() because the result matters here: 1 for a word
        // that belongs to a form, 0 for one that does not.
        ASSERT_EQ(imm_method(r.method, r.value), 1) << r.name;
        for (int c = 0; c < 4; c++) {
            if (std::isnan(r.want[c])) continue;
            EXPECT_EQ(attr(r.attr, c), r.want[c]) << r.name << " component " << c;
        }
        EXPECT_EQ(memcmp(S.attr_set[r.attr], S.attr[r.attr], 16), 0) << r.name;
    }
    // Words of the two ranges that are no form, and words outside them.
    for (uint32_t method : {0x150Cu, 0x1528u, 0x1548u, 0x159Cu, 0x1618u, 0x1640u, 0x14FCu, 0x1B00u})
        EXPECT_EQ(imm_method(method, 1), 0) << std::hex << method;
}

TEST(Immediate, ConstantAttributesAreDrawnFromTheirValueAndVaryingOnesArePacked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    // Recognisable contents for the position array, so that the checks after the draw can tell a
    // restored array from one left as the draw set it up.
    S.arrays[0] = {0x1000, 2, 3, 12, 0x0C32, 1};

    // A quad with one diffuse before its first vertex: only the position varies.
    begin(8);
    diffuse4f(0.25f, 0.5f, 0.75f, 1);
    vertex4f(0, 0, 0, 1);
    vertex4f(1, 0, 0, 1);
    vertex4f(1, 1, 0, 1);
    vertex4f(0, 1, 0, 1);
    end();
    ASSERT_EQ(s_draws.size(), 1u);
    // This reference is good only until the next draw is recorded, since push_back may move the
    // entries. All checks on the quad therefore come before the triangle.
    const drawn& quad = s_draws[0];
    EXPECT_TRUE(quad.imm_drawing);
    EXPECT_EQ(quad.sizes[0], 4u);
    for (uint32_t i = 1; i < k_gl_attrs; i++) EXPECT_EQ(quad.sizes[i], 0u) << i;
    // Four vertices of four floats, 16 words in all; a packed diffuse would have made it 32.
    EXPECT_EQ(quad.words, (std::vector<float>{0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(quad.diffuse[1], 0.5f) << "the constant diffuse is drawn from its value";

    // The arrays are put back and the inline data is gone after the draw.
    EXPECT_EQ(S.arrays[0].offset, 0x1000u);
    EXPECT_EQ(S.arrays[0].size, 3u);
    EXPECT_EQ(S.arrays[0].stride, 12u);
    EXPECT_EQ(S.inline_count, 0u);
    EXPECT_FALSE(g_imm_drawing);

    // A triangle whose diffuse changes before the third vertex: diffuse
    // varies for all three, packed vertex-major in attribute order.
    begin(5);
    // No diffuse has been sent for this primitive yet, so its first two vertices carry the quad's
    // 0.25, 0.5, 0.75, 1. That is why those numbers appear in the packed words below.
    vertex4f(0, 0, 0, 1);
    vertex4f(1, 0, 0, 1);
    diffuse4f(1, 0, 0, 1);
    vertex4f(0, 1, 0, 1);
    end();
    ASSERT_EQ(s_draws.size(), 2u);
    const drawn& tri = s_draws[1];
    EXPECT_EQ(tri.sizes[0], 4u);
    EXPECT_EQ(tri.sizes[3], 4u);
    EXPECT_EQ(tri.sizes[2], 0u);
    // Eight floats per vertex, position then diffuse, 24 in all. The second vertex starts at word
    // 8 and its diffuse at word 12.
    EXPECT_EQ(tri.words, (std::vector<float>{0,     0,    0,     1, 0.25f, 0.5f, 0.75f, 1, 1, 0, 0, 1,
                                             0.25f, 0.5f, 0.75f, 1, 0,     1,    0,     1, 1, 0, 0, 1}));
}

TEST(Immediate, TheStoreKeeps2048VerticesAndThePrimitiveSaysItDroppedOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    vlyn_test::stderr_capture err;
    begin(1);
    // The bound is inclusive on purpose: 2049 vertices are sent, one more than the store holds.
    for (uint32_t i = 0; i <= k_imm_max; i++) vertex4f(float(i), 0, 0, 1);
    EXPECT_EQ(g_imm_n, k_imm_max);
    EXPECT_EQ(g_imm_dropped, 1u);
    end();
    const std::string text = err.finish();
    ASSERT_EQ(s_draws.size(), 1u);
    EXPECT_EQ(s_draws[0].words.size(), size_t(4 * k_imm_max));
    // With four words per vertex this is word 8188, the x of vertex 2047. Finding 2047 there shows
    // that the newest vertex was dropped and not the oldest.
    EXPECT_EQ(s_draws[0].words[4 * (k_imm_max - 1)], float(k_imm_max - 1)) << "the last vertex kept";
    EXPECT_NE(text.find("[IMM] kind 0, first at flip 0 draw 0: 2048 vertices (prim 1), per-vertex attributes 0001, "
                        "first (0.0 0.0 0.000 1.000) diffuse (1.00 1.00 1.00 1.00)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" (vertices dropped: batch too long)\n"), std::string::npos) << text;
}

TEST(Immediate, KindsAreToldApartByEveryFieldOfTheirSignature) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    vlyn_test::stderr_capture err;
    auto triangle = [] {
        begin(5);
        vertex4f(0, 0, 0, 1);
        vertex4f(1, 0, 0, 1);
        vertex4f(0, 1, 0, 1);
        end();
    };
    triangle();
    triangle();  // the same kind again
    // State is written straight into S, so that nothing but the field under test differs between
    // one triangle and the next.
    S.blend_enable = 1;
    S.blend_src = 0x0302;
    S.blend_dst = 0x0303;
    triangle();
    S.blend_dst = 0x0304;  // lies above bit 42: a 32-bit signature would lose it
    triangle();
    S.tex[0].enabled = 1;  // bit 56
    triangle();
    const std::string text = err.finish();
    // Five triangles make four kinds: the first two share kind 0, blending makes kind 1, the other
    // destination factor kind 2 and the enabled texture kind 3.
    EXPECT_EQ(imm_kinds_seen(), 4u) << text;
    EXPECT_EQ(imm_kind_count(0), 2ul);
    EXPECT_EQ(imm_kind_count(3), 1ul);
    // This is the line of kind 2: the factor 0304 sets it apart from kind 1, and tex0 0 from kind
    // 3.
    EXPECT_NE(text.find("| blend 1 0302/0304 depth 0/0 func 0 | xf 0 tex0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[IMM] kind 3,"), std::string::npos) << text;
}

TEST(Immediate, SwitchedOffItStoresAttributesButDrawsNoVertices) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Set before start(), so that the switch is in place when the first method arrives.
    setenv("RECOMP_GL_IMMEDIATE", "0", 1);
    start();
    begin(5);
    diffuse4f(0, 1, 0, 1);
    vertex4f(1, 2, 3, 1);
    EXPECT_EQ(g_imm_n, 0u);
    EXPECT_EQ(attr(0, 1), 2.0f);
    EXPECT_EQ(attr(3, 1), 1.0f);
    end();
    // Holds with no draw at all too. A draw that is recorded must carry neither inline words nor
    // the immediate flag.
    for (const drawn& d : s_draws) EXPECT_TRUE(d.words.empty() && !d.imm_drawing);
}

TEST(Immediate, TheStencilLayersAreDrawnInFlatColoursAndTheStateIsPutBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_STENCILVIS", "1", 1);
    start();
    // Each value set here differs from what the layers use (0x202 or 0x203, references 1 to 4,
    // mask 0xFF, 0x1E00, blending off). A field that was not put back would therefore show in the
    // checks at the end.
    S.stencil_test = 1;
    S.stencil_func = 0x206;
    S.stencil_ref = 9;
    S.stencil_func_mask = 0x0F;
    S.stencil_op_zpass = 0x1E01;
    S.blend_enable = 1;
    begin(5);
    diffuse4f(0.5f, 0.5f, 0.5f, 1);
    vertex4f(0, 0, 0, 1);
    // A second diffuse value makes the attribute vary, so it is packed per vertex and the layers
    // have to recolour the packed copies as well. It is also the value that must be back
    // afterwards.
    diffuse4f(0.25f, 0.5f, 0.5f, 1);
    vertex4f(1, 0, 0, 1);
    vertex4f(0, 1, 0, 1);
    end();
    // One primitive gives one draw per layer, and none beside them with the state the test had
    // set.
    ASSERT_EQ(s_draws.size(), 4u);
    const struct {
        uint32_t func, ref;
        float rgba[4];
    } want[4] = {
        {0x202, 1, {1, 0, 0, 1}}, {0x202, 2, {0, 1, 0, 1}}, {0x202, 3, {0, 0, 1, 1}}, {0x203, 4, {1, 1, 1, 1}}};
    for (int i = 0; i < 4; i++) {
        const drawn& d = s_draws[size_t(i)];
        EXPECT_EQ(d.stencil_func, want[i].func) << i;
        EXPECT_EQ(d.stencil_ref, want[i].ref) << i;
        EXPECT_EQ(d.stencil_mask, 0xFFu);
        EXPECT_EQ(d.stencil_pass, 0x1E00u);
        EXPECT_EQ(d.blend, 0u);
        // The colour is checked in both places a draw can take it from, the current value and the
        // packed words. For vertex 1 the latter are words 12 to 15.
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(d.diffuse[c], want[i].rgba[c]) << i;
            // Diffuse varies, so each vertex's packed diffuse (after its position) is the layer's colour.
            for (int v = 0; v < 3; v++) EXPECT_EQ(d.words[size_t(8 * v + 4 + c)], want[i].rgba[c]) << i << "/" << v;
        }
    }
    EXPECT_EQ(S.stencil_func, 0x206u);
    EXPECT_EQ(S.stencil_ref, 9u);
    EXPECT_EQ(S.stencil_func_mask, 0x0Fu);
    EXPECT_EQ(S.stencil_op_zpass, 0x1E01u);
    EXPECT_EQ(S.blend_enable, 1u);
    // The current diffuse is back at the last value sent, not at the white of the fourth layer.
    EXPECT_EQ(attr(3, 0), 0.25f);

    // With the stencil function "always" the primitive is drawn once.
    S.stencil_func = 0x207;
    begin(5);
    vertex4f(0, 0, 0, 1);
    end();
    // The four layers above and a single draw more. The switch and the stencil test are both still
    // on, so the function alone made the difference.
    EXPECT_EQ(s_draws.size(), 5u);
}

}  // namespace
