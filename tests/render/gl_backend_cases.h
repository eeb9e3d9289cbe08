// What the OpenGL back end's tests share: the back end started on a fresh
// llvmpipe context (Mesa's shader cache in a folder of the test's own), a
// program linked by the test and put in use beside the program table (so
// the draw tests do not lean on prog_new), vertices given in target pixels,
// and the picture read back top row first.
#pragma once

#include "render/gl_backend.h"
#include "render/gl_internal.h"
#include "tests/support/gl_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace gl_cases {

class backend {
public:
    // With init 0 the table is not started (a test changes the GL table
    // first and calls init itself).
    explicit backend(bool init = true) : context_("vlyn_gl_backend") {
        failure_ = context_.failure();
        if (failure_.empty() && init && !G.init()) failure_ = "init refused";
    }
    const std::string& failure() const { return failure_; }

    const nv2a_gfx& G = *nv2a_gfx_gl();

private:
    vlyn_test::gl_test_context context_;
    std::string failure_;
};

// Position from v0 (clip space), colour v3 + c[12].
inline constexpr char k_vertex[] =
    "#version 330 core\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 3) in vec4 v3;\n"
    "uniform vec4 c[192];\n"
    "out vec4 oD0;\n"
    "void main() { gl_Position = v0; oD0 = v3 + c[12]; }\n";
// The same without the constants.
inline constexpr char k_vertex_without_c[] =
    "#version 330 core\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 3) in vec4 v3;\n"
    "out vec4 oD0;\n"
    "void main() { gl_Position = v0; oD0 = v3; }\n";
inline constexpr char k_fragment[] =
    "#version 330 core\n"
    "in vec4 oD0;\n"
    "out vec4 colour;\n"
    "void main() { colour = oD0; }\n";

// A linked program as the uniform calls see it, in use while it lives.
class program {
public:
    explicit program(const char* vertex) {
        entry.program = vlyn_test::link_program(vertex, &error, k_fragment);
        if (!entry.program) return;
        glx_prog_locate(&entry);
        glx_prog_set_current(&entry);
    }
    ~program() {
        if (glx_prog_current() == &entry) glx_prog_set_current(nullptr);
        if (entry.program) glDeleteProgram(entry.program);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    glx_prog_entry entry{};
    std::string error;
};

// Eight floats a vertex: v0 at 0, v3 (the colour) at 4.
inline constexpr uint32_t k_floats = 8;
inline constexpr int32_t k_offsets[16] = {0, -1, -1, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
inline const float k_no_constants[16][4] = {};

struct colour {
    float r, g, b, a;
};
inline constexpr colour k_white = {1, 1, 1, 1};

// A vertex at target pixel (px, py), top-left origin, of a w x h target.
inline void put_vertex(std::vector<float>& out, float px, float py, int w, int h, colour c) {
    out.insert(out.end(), {px / float(w) * 2 - 1, 1 - py / float(h) * 2, 0, 1, c.r, c.g, c.b, c.a});
}

inline std::vector<float> vertices_at(const std::vector<std::pair<float, float>>& points, int w, int h, colour c) {
    std::vector<float> out;
    for (const auto& [x, y] : points) put_vertex(out, x, y, w, h, c);
    return out;
}

// Draws the vertices as the primitive, immediate.
inline void draw(const nv2a_gfx& G, uint32_t primitive, const std::vector<float>& v) {
    G.vertices(v.data(), uint32_t(v.size() / k_floats), k_floats, k_offsets, 0, k_no_constants);
    G.draw(primitive, uint32_t(v.size() / k_floats));
}

// Everything off, every colour written.
inline nv2a_render_state plain_state() {
    nv2a_render_state s{};
    s.depth_func = GL_LEQUAL;
    s.cull_face = GL_BACK;
    s.front_face = GL_CCW;
    s.stencil_func = GL_ALWAYS;
    s.stencil_fail = s.stencil_zfail = s.stencil_pass = GL_KEEP;
    return s;
}

inline void clear_to(const nv2a_gfx& G, colour c) {
    const float f[4] = {c.r, c.g, c.b, c.a};
    G.clear(1, f, 0, nullptr, 1.0f);
}

// Where a draw test starts: a new w x h target bound, the plain state
// applied and the picture black. The target's handle.
inline uint32_t bound_target(const nv2a_gfx& G, int w, int h) {
    const uint32_t t = G.target_new(uint32_t(w), uint32_t(h));
    G.target_bind(t);
    const nv2a_render_state plain = plain_state();
    G.state(&plain);
    clear_to(G, {0, 0, 0, 1});
    return t;
}

// The target's picture as RGBA, top row first.
inline std::vector<uint8_t> picture(const nv2a_gfx& G, uint32_t target, int w, int h) {
    std::vector<uint8_t> bottom_up(size_t(w) * size_t(h) * 4);
    EXPECT_EQ(G.target_read(target, 0, 0, uint32_t(w), uint32_t(h), 0, bottom_up.data()), 1);
    std::vector<uint8_t> out(bottom_up.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(bottom_up.begin() + long(h - 1 - y) * w * 4, w * 4, out.begin() + long(y) * w * 4);
    return out;
}

// The picture as rows of '#' (any colour lit) and '.' (black).
inline std::vector<std::string> lit(const std::vector<uint8_t>& rgba, int w, int h) {
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            row += p[0] || p[1] || p[2] ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace gl_cases
