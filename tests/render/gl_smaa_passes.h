// Three small SMAA-shaped passes of the tests' own, handed to the back end
// through the same calls that bring the system's own, and tiny lookup
// images: they exercise the plumbing (programs, units, metrics, images,
// targets) but not the picture quality.
// - edges: a pixel's luma against its neighbours one texel back in x and
//   in y (smaaRt's texel size), 1 in red or green where they differ by
//   more than 0.1;
// - weights: each edge times the area image's red or green at the middle
//   and the search image's red;
// - blend: a pixel moves a quarter of each weight towards the neighbour
//   across each of its four sides' edges, so the result is the same seen
//   from either side and flat areas keep their bytes.
// With area bytes of 128 and search bytes of 255 a weight is 128 / 255:
// a white pixel beside one black one becomes 223, a black one beside one
// white one 32. Also the 64 x 64 staircase the tests and the benchmark
// smooth, and its upload into a target.
#pragma once

#include "host/gl_context.h"
#include "render/gl_internal.h"
#include "render/smaa_sources.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace smaa_cases {

inline constexpr char k_vertex[] =
    "#version 330 core\n"
    "out vec2 uv;\n"
    "void main() {\n"
    "    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
    "    uv = p;\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

inline constexpr char k_edges[] =
    "#version 330 core\n"
    "uniform vec4 smaaRt;\n"
    "uniform sampler2D colorTex;\n"
    "in vec2 uv;\n"
    "out vec4 smaaOut;\n"
    "float luma(vec2 at) { return dot(texture(colorTex, at).rgb, vec3(0.2126, 0.7152, 0.0722)); }\n"
    "void main() {\n"
    "    float l = luma(uv);\n"
    "    vec2 d = abs(vec2(l - luma(uv - vec2(smaaRt.x, 0.0)), l - luma(uv - vec2(0.0, smaaRt.y))));\n"
    "    smaaOut = vec4(step(vec2(0.1), d), 0.0, 0.0);\n"
    "}\n";

inline constexpr char k_weights[] =
    "#version 330 core\n"
    "uniform sampler2D edgesTex;\n"
    "uniform sampler2D areaTex;\n"
    "uniform sampler2D searchTex;\n"
    "in vec2 uv;\n"
    "out vec4 smaaOut;\n"
    "void main() {\n"
    "    vec2 e = texture(edgesTex, uv).rg;\n"
    "    smaaOut = vec4(e * texture(areaTex, vec2(0.5)).rg * texture(searchTex, vec2(0.5)).r, 0.0, 0.0);\n"
    "}\n";

inline constexpr char k_blend[] =
    "#version 330 core\n"
    "uniform vec4 smaaRt;\n"
    "uniform sampler2D colorTex;\n"
    "uniform sampler2D blendTex;\n"
    "in vec2 uv;\n"
    "out vec4 smaaOut;\n"
    "void main() {\n"
    "    vec2 dx = vec2(smaaRt.x, 0.0), dy = vec2(0.0, smaaRt.y);\n"
    "    vec4 c = texture(colorTex, uv);\n"
    "    vec4 w = texture(blendTex, uv);\n"
    "    vec4 r = c;\n"
    "    r += 0.25 * w.r * (texture(colorTex, uv - dx) - c);\n"
    "    r += 0.25 * texture(blendTex, uv + dx).r * (texture(colorTex, uv + dx) - c);\n"
    "    r += 0.25 * w.g * (texture(colorTex, uv - dy) - c);\n"
    "    r += 0.25 * texture(blendTex, uv + dy).g * (texture(colorTex, uv + dy) - c);\n"
    "    smaaOut = r;\n"
    "}\n";

// The lookup images, filled at first use.
inline const std::vector<uint8_t>& area_bytes() {
    static const std::vector<uint8_t> s(k_nv2a_smaa_area_bytes, 128);
    return s;
}
inline const std::vector<uint8_t>& search_bytes() {
    static const std::vector<uint8_t> s(k_nv2a_smaa_search_bytes, 255);
    return s;
}

// The test passes and images, handed over while it lives.
class given_passes {
public:
    given_passes() {
        given_.vertex[0] = given_.vertex[1] = given_.vertex[2] = k_vertex;
        given_.fragment[0] = k_edges;
        given_.fragment[1] = k_weights;
        given_.fragment[2] = k_blend;
        given_.area = area_bytes().data();
        given_.search = search_bytes().data();
        nv2a_smaa_give(&given_);
    }
    ~given_passes() { nv2a_smaa_give(nullptr); }
    given_passes(const given_passes&) = delete;
    given_passes& operator=(const given_passes&) = delete;

    nv2a_smaa_given given_{};
};

// RGBA, top row first: white left of a staircase of 8-pixel steps (row
// band k white for x < 8 (k + 1)), black right of it.
inline std::vector<uint8_t> staircase(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            const uint8_t v = x < 8 * (y / 8 + 1) ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return rgba;
}

// The same picture upside down.
inline std::vector<uint8_t> mirrored(const std::vector<uint8_t>& rgba, int w, int h) {
    std::vector<uint8_t> out(rgba.size());
    const size_t row = size_t(w) * 4;
    for (int y = 0; y < h; ++y)
        std::copy_n(rgba.begin() + long(size_t(y) * row), row, out.begin() + long(size_t(h - 1 - y) * row));
    return out;
}

// Puts the picture (top row first) into the target's colour texture, whose
// rows GL keeps bottom-up.
inline void upload(uint32_t target, const std::vector<uint8_t>& rgba, int w, int h) {
    const glx_rt* e = glx_target_entry(target);
    if (!e) return;
    const std::vector<uint8_t> bottom_up = mirrored(rgba, w, h);
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(GL_TEXTURE_2D, e->colour);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
}

}  // namespace smaa_cases
