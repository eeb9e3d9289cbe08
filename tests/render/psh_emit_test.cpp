// The combiners' fragment-shader texts: what the text depends on and what
// it does not, the declarations a record asks for, the stage count, the
// MSL text (its head, entry and the GLSL body byte for byte), the solid
// program, and the bounded builder at every capacity.
#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_uniforms.h"
#include "tests/render/psh_cases.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using namespace psh_cases;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A busy record: eight stages, every texture stage bound, bump stages,
// muxes, dot products and depth from w.
nv2a_psh_state busy() {
    nv2a_psh_state st;
    memset(&st, 0, sizeof st);
    std::mt19937 random(7);
    for (int s = 0; s < 8; s++) {
        st.rgb_in[s] = random(), st.alpha_in[s] = random();
        st.rgb_out[s] = (random() & 0xFFFFF) | k_mux | k_ab_dot;
        st.alpha_out[s] = (random() & 0x3FFFF) | k_mux;
    }
    st.combiner_control = 8 | 1u << 12;
    st.final0 = random(), st.final1 = random() & 0xFFFFFFE0u;
    const uint8_t modes[4] = {1, 6, 7, 5};
    for (int i = 0; i < 4; i++) {
        st.stage_mode[i] = modes[i];
        st.tex_bound[i] = 1;
        st.other_input[i] = uint8_t(i ? i - 1 : 0);
        st.bump_source[i] = i == 0 ? 0x20 : 0x10;
    }
    st.w_buffer = 1;
    return st;
}

TEST(PshEmit, WhatTheTextDependsOn) {
    const nv2a_psh_state base = busy();
    const std::string text_of_base = text(base);
    // The uniforms' fields and the reserved bytes change nothing.
    nv2a_psh_state other = base;
    for (int s = 0; s < 8; s++) other.factor0[s] ^= 0x12345678u, other.factor1[s] ^= 0x9ABCDEF0u;
    other.final_factor0 = 0xFF00FF00u, other.final_factor1 = 0x00FF00FFu;
    other.alpha_test = 1, other.alpha_func = 0x206, other.alpha_ref = 0.75f;
    other.reserved0[1] = 9, other.reserved1[2] = 9;
    EXPECT_EQ(text(other), text_of_base);
    EXPECT_EQ(text(other, true), text(base, true));
    // A stage mode or a bound flag does.
    for (int i = 0; i < 4; i++) {
        nv2a_psh_state mode = base, bound = base;
        mode.stage_mode[i] = mode.stage_mode[i] == 4 ? 1 : 4;
        bound.tex_bound[i] = 0;
        EXPECT_NE(text(mode), text_of_base) << i;
        EXPECT_NE(text(bound), text_of_base) << i;
    }
}

TEST(PshEmit, TheStageCount) {
    for (const unsigned count : {0u, 1u, 2u, 5u, 8u, 9u, 15u}) {
        nv2a_psh_state st = shows(k_r0);
        st.combiner_control = count;
        const std::string t = text(st);
        const unsigned stages = count < 1 ? 1 : count > 8 ? 8 : count;
        EXPECT_EQ(occurrences(t, "    // stage "), stages) << count;
        EXPECT_TRUE(has(t, "// register combiners: " + std::to_string(stages) + " stage(s)\n")) << count;
    }
}

TEST(PshEmit, TheDeclarationsARecordAsksFor) {
    nv2a_psh_state st = shows(k_r0);
    st.tex_bound[1] = st.tex_bound[3] = 1;
    st.stage_mode[0] = 6;  // a bump mode on stage 0 is plain sampling
    st.tex_bound[0] = 1;
    st.stage_mode[3] = 7;
    const std::string t = text(st);
    for (int i = 0; i < 4; i++) {
        const std::string n = std::to_string(i);
        const bool bound = i != 2;
        EXPECT_EQ(
            has(t, "uniform sampler2D tex" + n + ";\nuniform vec2 texScale" + n + ";\nuniform vec2 texOff" + n + ";\n"),
            bound)
            << i;
        EXPECT_EQ(has(t, "uniform mat2 bumpMat" + n + ";\nuniform float bumpScale" + n + ";\nuniform float bumpOffset" +
                             n + ";\n"),
                  i == 3)
            << i;
    }
    EXPECT_TRUE(has(t, "float nv2a_s8(float c)"));
    EXPECT_TRUE(has(t, "    r_t0 = NV2A_TEX(tex0, oT0.xy * texScale0 + texOff0);\n"));
    // No bump stage: no bump functions; the depth-view switch right after
    // the version line, where program selection splices its define.
    const std::string plain = text(shows(k_r0));
    EXPECT_FALSE(has(plain, "nv2a_s8"));
    EXPECT_EQ(plain.rfind("#version 330 core\n#ifdef NV2A_ZVIEW_ON\n#define NV2A_ZVIEW\n#endif\n", 0), 0u);
    EXPECT_FALSE(has(plain, "gl_FragDepth"));
    // Clip planes by their compare bits, x to w.
    st = shows(k_r0);
    st.stage_mode[2] = 5;
    st.clip_compare[2] = 0x9;
    EXPECT_TRUE(has(text(st),
                    "    if (oT2.x >= 0.0) NV2A_DISCARD;\n    if (oT2.y < 0.0) NV2A_DISCARD;\n"
                    "    if (oT2.z < 0.0) NV2A_DISCARD;\n    if (oT2.w >= 0.0) NV2A_DISCARD;\n"));
    // The mux on R0.a's low bit clamps before the conversion.
    st = shows(k_r0);
    st.rgb_out[0] = k_mux;
    EXPECT_TRUE(has(text(st), "bool m = (uint(clamp(r_r0.a, 0.0, 1.0) * 255.0) & 1u) == 1u;"));
    st.combiner_control |= 1u << 8;
    EXPECT_TRUE(has(text(st), "bool m = r_r0.a >= 0.5;"));
}

// The part of a text from the first register to the end of the depth view.
std::string body_of(const std::string& t) {
    const size_t a = t.find("    vec4 r_t0, r_t1, r_t2, r_t3;\n");
    const size_t view = t.find("#ifdef NV2A_ZVIEW\n");
    if (a == std::string::npos || view == std::string::npos) return "(missing)";
    const size_t b = t.find("#endif\n", view);
    return t.substr(a, b + 7 - a);
}

int braces(const std::string& t) {
    int depth = 0;
    for (char ch : t) depth += ch == '{' ? 1 : ch == '}' ? -1 : 0;
    return depth;
}

TEST(PshEmit, MslSharesTheGlslBody) {
    char fu[2048], defines[2048];
    ASSERT_GT(nv2a_uniform_msl_struct(fu, sizeof fu, 1), 0);
    ASSERT_GT(nv2a_uniform_msl_defines(defines, sizeof defines, 1, "F"), 0);
    for (const bool w_buffer : {false, true}) {
        nv2a_psh_state st = busy();
        st.w_buffer = w_buffer;
        st.tex_bound[2] = 0;
        const std::string g = text(st), m = text(st, true);
        EXPECT_EQ(body_of(m), body_of(g));
        EXPECT_EQ(braces(m), 0);
        EXPECT_EQ(m.rfind("#include <metal_stdlib>\nusing namespace metal;\n", 0), 0u);
        EXPECT_TRUE(has(m, "#ifdef NV2A_ZVIEW_ON\n#define NV2A_ZVIEW\n#endif\n"));
        EXPECT_TRUE(has(m,
                        "typedef float2x2 mat2;\n#define NV2A_DISCARD discard_fragment()\n"
                        "#define NV2A_TEX(t, uv) t.sample(t##_s, (uv))\n"));
        EXPECT_TRUE(has(m, nv2a_msl_varying_struct()));
        EXPECT_TRUE(has(m, fu));
        EXPECT_TRUE(has(m, defines));
        EXPECT_TRUE(has(m, "static inline float nv2a_s8(float c)"));
        EXPECT_TRUE(has(m, "static inline float nv2a_sb(float c)"));
        EXPECT_TRUE(has(m, "    float4 gl_FragCoord = in.gl_Position;\n"));
        // The entry: the uniforms at buffer 0, then each bound stage's
        // texture and sampler.
        const std::string entry =
            std::string("fragment ") + (w_buffer ? "Nv2aFragOut" : "float4") +
            " nv2a_psh_main(Nv2aVshOut in [[stage_in]],\n        constant Nv2aFU& F [[buffer(0)]]"
            ",\n        texture2d<float> tex0 [[texture(0)]],\n        sampler tex0_s [[sampler(0)]]"
            ",\n        texture2d<float> tex1 [[texture(1)]],\n        sampler tex1_s [[sampler(1)]]"
            ",\n        texture2d<float> tex3 [[texture(3)]],\n        sampler tex3_s [[sampler(3)]]"
            ") {\n";
        EXPECT_TRUE(has(m, entry)) << m.substr(0, 4000);
        EXPECT_EQ(has(m, "struct Nv2aFragOut {\n    float4 color [[color(0)]];\n    float depth [[depth(any)]];\n};\n"),
                  w_buffer);
        EXPECT_EQ(has(m, "    nv_out.depth = (1.0 / gl_FragCoord.w) / 16777216.0;\n    return nv_out;\n"), w_buffer);
        EXPECT_EQ(has(m, "    return frag;\n"), !w_buffer);
        EXPECT_EQ(has(g, "    gl_FragDepth = (1.0 / gl_FragCoord.w) / 16777216.0;\n"), w_buffer);
        for (const char* glsl_only : {"#version", "uniform ", "layout(", " in vec4 ", "out vec4 frag"})
            EXPECT_FALSE(has(m, glsl_only)) << glsl_only;
    }
}

TEST(PshEmit, TheSolidProgram) {
    std::vector<char> b(4096);
    const int g = nv2a_psh_emit_solid(k_nv2a_lang_glsl, b.data(), int(b.size()));
    ASSERT_GT(g, 0);
    const std::string glsl(b.data(), size_t(g));
    // Only uniforms of the table: tex0, alphaFunc, alphaRef and drawTint.
    EXPECT_EQ(occurrences(glsl, "uniform "), 4u);
    for (const char* line : {"uniform sampler2D tex0;\n", "uniform int alphaFunc;\n", "uniform float alphaRef;\n",
                             "uniform vec4 drawTint;\n", "void main() { frag = drawTint; }\n", "in float oFogC;\n"})
        EXPECT_TRUE(has(glsl, line)) << line;
    const int m = nv2a_psh_emit_solid(k_nv2a_lang_msl, b.data(), int(b.size()));
    ASSERT_GT(m, 0);
    const std::string msl(b.data(), size_t(m));
    char fu[2048];
    ASSERT_GT(nv2a_uniform_msl_struct(fu, sizeof fu, 1), 0);
    EXPECT_TRUE(has(msl, nv2a_msl_varying_struct()));
    EXPECT_TRUE(has(msl, fu));
    EXPECT_TRUE(has(msl,
                    "fragment float4 nv2a_psh_main(Nv2aVshOut in [[stage_in]],\n"
                    "        constant Nv2aFU& F [[buffer(0)]]) {\n    return F.drawTint;\n}\n"));
    EXPECT_EQ(braces(msl), 0);
}

// Each emitter at capacities up to one past its text, each buffer with
// guard bytes after it: the text or 0, never a byte past the capacity.
TEST(PshEmit, TheBuilderAtEveryCapacity) {
    const nv2a_psh_state st = busy();
    struct emitter {
        const char* what;
        std::function<int(char*, int)> emit;
    } const emitters[] = {
        {"glsl", [&](char* b, int c) { return nv2a_psh_emit_glsl(&st, b, c); }},
        {"msl", [&](char* b, int c) { return nv2a_psh_emit_msl(&st, b, c); }},
        {"solid glsl", [](char* b, int c) { return nv2a_psh_emit_solid(k_nv2a_lang_glsl, b, c); }},
        {"solid msl", [](char* b, int c) { return nv2a_psh_emit_solid(k_nv2a_lang_msl, b, c); }},
    };
    for (const emitter& e : emitters) {
        std::vector<char> full(98304);
        const int n = e.emit(full.data(), int(full.size()));
        ASSERT_GT(n, 0) << e.what;
        // Every capacity near the end, a stride elsewhere.
        for (int capacity = 0; capacity <= n + 1; capacity += capacity < 64 || capacity >= n - 64 ? 1 : 61) {
            std::vector<char> b(size_t(capacity) + 16, '~');
            const int got = e.emit(b.data(), capacity);
            for (size_t i = size_t(capacity); i < b.size(); i++)
                ASSERT_EQ(b[i], '~') << e.what << " capacity " << capacity;
            if (capacity > n) {
                EXPECT_EQ(got, n) << e.what;
                EXPECT_EQ(memcmp(b.data(), full.data(), size_t(n) + 1), 0) << e.what;
            } else {
                EXPECT_EQ(got, 0) << e.what << " capacity " << capacity;
            }
        }
    }
    EXPECT_EQ(nv2a_psh_emit_glsl(nullptr, nullptr, 100), 0);
    char b[16];
    EXPECT_EQ(nv2a_psh_emit_msl(&st, b, -1), 0);
}

}  // namespace
