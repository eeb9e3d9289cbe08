// Combiner records for the fragment-shader tests: the words built from
// registers and mappings, a record that shows one register, the draw of a
// record's GLSL text on the 4 x 4 target with the draw's attributes as its
// varyings, and the vertex program's text the link checks pair it with.
#pragma once

#include "render/psh_emit.h"
#include "render/vsh_emit.h"
#include "tests/render/vsh_cases.h"
#include "tests/support/gl_shaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace psh_cases {

// Registers as the input and output bytes name them.
enum : unsigned {
    k_zero = 0,
    k_c0 = 1,
    k_c1 = 2,
    k_fog = 3,
    k_v0 = 4,
    k_v1 = 5,
    k_t0 = 8,
    k_t1 = 9,
    k_t2 = 10,
    k_t3 = 11,
    k_r0 = 12,
    k_r1 = 13,
    k_sum = 14,
    k_ef = 15,
};
// Input mappings used by name: 0 max(x, 0), 1 1 - clamp(x, 0, 1), 6 x.
constexpr unsigned k_unsigned = 0, k_invert = 1, k_signed = 6, k_negate = 7;

// One input byte.
constexpr uint32_t in(unsigned reg, unsigned mapping = k_signed, bool replicate = false) {
    return reg | (replicate ? 0x10u : 0u) | mapping << 5;
}
// Reads 1 in either part: 1 - clamp(0, 0, 1).
constexpr uint32_t k_one = in(k_zero, k_invert);
// Reads 0: max(0, 0).
constexpr uint32_t k_nil = in(k_zero, k_unsigned);
// An input word of A, B, C, D (also final word 0).
constexpr uint32_t word(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// An output word: the AB, CD and sum destinations and the other bits.
constexpr uint32_t out(unsigned ab, unsigned cd, unsigned sum, uint32_t bits = 0) {
    return cd | ab << 4 | sum << 8 | bits;
}
constexpr uint32_t k_cd_dot = 1u << 12, k_ab_dot = 1u << 13, k_mux = 1u << 14, k_cd_blue = 1u << 18,
                   k_ab_blue = 1u << 19;
constexpr uint32_t mapping(unsigned m) { return m << 15; }
// Final word 1 from E, F, G and the sum bits.
constexpr uint32_t final1(uint32_t e, uint32_t f, uint32_t g, uint32_t bits = 0) {
    return e << 24 | f << 16 | g << 8 | bits;
}

// One stage that writes nothing; the final combiner gives the register's
// rgb and alpha as they are.
inline nv2a_psh_state shows(unsigned reg) {
    nv2a_psh_state st;
    memset(&st, 0, sizeof st);
    st.combiner_control = 1;
    st.final0 = word(k_nil, k_nil, k_nil, in(reg));
    st.final1 = final1(k_nil, k_nil, in(reg, k_signed, true));
    return st;
}

inline std::string text(const nv2a_psh_state& st, bool msl = false) {
    std::vector<char> b(98304);
    const int n =
        msl ? nv2a_psh_emit_msl(&st, b.data(), int(b.size())) : nv2a_psh_emit_glsl(&st, b.data(), int(b.size()));
    EXPECT_GT(n, 0);
    return std::string(b.data(), size_t(n > 0 ? n : 0));
}

// The context of a drawing test. llvmpipe makes the code of these small
// draws without LLVM's optimisation passes, in a fraction of the time.
struct unoptimised_jit {
    unoptimised_jit() { setenv("GALLIVM_PERF", "nopt", 1); }
};
class draw_context : unoptimised_jit, public vlyn_test::gl_test_context {};

// The vertex side of the link checks: a vertex program's GLSL text that writes every output
// from the attributes (oPos v0, oD0 v3, oD1 v4, oFog v5, oT0-oT3 v9-v12).
inline const std::string& vertex_text() {
    static const std::string t = [] {
        const nv2a_vsh_prog p = vsh_cases::program(
            "MOV oPos, v0; MOV oD0, v3; MOV oD1, v4; MOV oFog, v5; MOV oT0, v9; MOV oT1, v10; MOV oT2, v11; "
            "MOV oT3, v12 END");
        std::vector<char> b(98304);
        const int n = nv2a_vsh_emit_glsl(&p, b.data(), int(b.size()));
        EXPECT_GT(n, 0);
        return std::string(b.data(), size_t(n > 0 ? n : 0));
    }();
    return t;
}

constexpr int k_attr_v0 = 3, k_attr_v1 = 4, k_attr_fog = 5, k_attr_t0 = 9;

// The uniforms of a draw and its attributes and textures.
struct scene {
    float c[18][4] = {};
    float fog_colour[4] = {};
    int alpha_func = 0;
    float alpha_ref = 0;
    float bump_mat[4] = {1, 0, 0, 1};  // column-major
    float bump_scale = 0, bump_offset = 0;
    float tex_scale[2] = {1, 1}, tex_off[2] = {0, 0};
    vlyn_test::target_draw draw;
    void colour(int attribute, float r, float g, float b, float a) {
        float* v = draw.attributes[attribute];
        v[0] = r, v[1] = g, v[2] = b, v[3] = a;
    }
    void factor(int slot, float r, float g, float b, float a) {
        c[slot][0] = r, c[slot][1] = g, c[slot][2] = b, c[slot][3] = a;
    }
    void texture(int stage, int w, int h, std::vector<std::vector<uint8_t>> texels) {
        vlyn_test::test_texture& t = draw.textures[stage];
        t.width = w, t.height = h;
        for (size_t i = 0; i < texels.size() && i < 4; i++)
            for (size_t k = 0; k < 4; k++) t.texels[i][k] = texels[i][k];
    }
};

inline void set_uniforms(GLuint p, const scene& sc) {
    auto u = [&](const std::string& name) { return glGetUniformLocation(p, name.c_str()); };
    glUniform4fv(u("pshC"), 18, &sc.c[0][0]);
    glUniform4fv(u("fogColor"), 1, sc.fog_colour);
    glUniform1i(u("alphaFunc"), sc.alpha_func);
    glUniform1f(u("alphaRef"), sc.alpha_ref);
    for (int i = 0; i < 4; i++) {
        const std::string n = std::to_string(i);
        glUniform2fv(u("texScale" + n), 1, sc.tex_scale);
        glUniform2fv(u("texOff" + n), 1, sc.tex_off);
        glUniformMatrix2fv(u("bumpMat" + n), 1, GL_FALSE, sc.bump_mat);
        glUniform1f(u("bumpScale" + n), sc.bump_scale);
        glUniform1f(u("bumpOffset" + n), sc.bump_offset);
    }
}

// Draws with the vertex text that hands the attributes to the varyings.
inline vlyn_test::target_pixels draw_text(const std::string& fragment, const scene& sc, std::string* error) {
    return vlyn_test::draw_target(
        vlyn_test::k_varyings_vertex, fragment, sc.draw, [&](GLuint p) { set_uniforms(p, sc); }, error);
}

inline vlyn_test::target_pixels draw_linked(GLuint program, const scene& sc, std::string* error) {
    return vlyn_test::draw_target(
        program, sc.draw, [&](GLuint p) { set_uniforms(p, sc); }, error);
}

inline vlyn_test::target_pixels draw(const nv2a_psh_state& st, const scene& sc, std::string* error) {
    return draw_text(text(st), sc, error);
}

// Whether a pixel is the colour (0..1 a channel) within one step of 255.
inline ::testing::AssertionResult near_colour(const uint8_t* got, const float (&want)[4]) {
    for (int k = 0; k < 4; k++)
        if (std::fabs(float(got[k]) - want[k] * 255.0f) > 1.0f)
            return ::testing::AssertionFailure()
                   << "got (" << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2]) << ", " << int(got[3])
                   << "), want (" << want[0] * 255 << ", " << want[1] * 255 << ", " << want[2] * 255 << ", "
                   << want[3] * 255 << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace psh_cases
