// SMAA on the OpenGL back end (llvmpipe, so processor work): target_smaa
// with the system's own three passes at 640 x 480 and 1280 x 960, beside
// two baselines of the same size made straight through GL: the same three
// passes with the same programs and images (what the plumbing adds: target
// at most 1.5x), and three plain full-screen texture copies, each into an
// image of its own (target: the passes at most 25x, the weights pass
// reading up to about forty texels a pixel against one). Everything
// finishes its work on every iteration. The first call (the one-time build
// of programs and lookup textures, and that frame) is the counter
// first_call_ms of the SMAA figures.
#include "bench/fair_runs.h"
#include "host/clock.h"
#include "render/gl_backend.h"
#include "render/gl_internal.h"
#include "render/smaa_sources.h"
#include "tests/render/gl_smaa_passes.h"
#include "tests/support/gl_shaders.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const nv2a_gfx& G() { return *nv2a_gfx_gl(); }

constexpr char k_copy[] =
    "#version 330 core\n"
    "uniform sampler2D src;\n"
    "in vec2 uv;\n"
    "out vec4 smaaOut;\n"
    "void main() { smaaOut = texture(src, uv); }\n";

// The pictures smoothed, by scale (640 x 480 times 1 or 2).
uint32_t s_target[3] = {};
double s_build_ms = 0;

void BM_TargetSmaa(benchmark::State& state) {
    const int scale = int(state.range(0));
    const uint32_t t = s_target[scale];
    const nv2a_gfx& g = G();
    // Images of this size made before the clock runs.
    benchmark::DoNotOptimize(g.target_smaa(t));
    glFinish();
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.target_smaa(t));
        glFinish();
    }
    state.counters["first_call_ms"] = s_build_ms;
}
BENCHMARK(BM_TargetSmaa)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Three copies of the picture, one image after another, as plain as GL
// allows: one program, one empty vertex array object, no state changes.
struct copies {
    GLuint program = 0, vao = 0;
    GLuint texture[3] = {}, fbo[3] = {};
    GLsizei width = 0, height = 0;
};
copies s_copies[3];

void make_copies(int scale, GLuint program) {
    copies& c = s_copies[scale];
    c.program = program;
    c.width = 640 * scale;
    c.height = 480 * scale;
    glGenVertexArrays(1, &c.vao);
    glGenTextures(3, c.texture);
    glGenFramebuffers(3, c.fbo);
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, c.texture[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, c.width, c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindFramebuffer(GL_FRAMEBUFFER, c.fbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c.texture[i], 0);
    }
}

void BM_ThreePlainCopies(benchmark::State& state) {
    const int scale = int(state.range(0));
    const copies& c = s_copies[scale];
    const GLuint source = glx_target_entry(s_target[scale])->colour;
    glUseProgram(c.program);
    glBindVertexArray(c.vao);
    glViewport(0, 0, c.width, c.height);
    glActiveTexture(GL_TEXTURE4);
    for (auto _ : state) {
        const GLuint from[3] = {source, c.texture[0], c.texture[1]};
        for (int i = 0; i < 3; ++i) {
            glBindFramebuffer(GL_FRAMEBUFFER, c.fbo[i]);
            glBindTexture(GL_TEXTURE_2D, from[i]);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        glFinish();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ThreePlainCopies)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The three passes by hand: the same texts linked here, images of the same
// formats, the lookup images' bytes.
struct by_hand {
    GLuint program[3] = {};
    GLint rt[3] = {};
    GLuint vao = 0, area = 0, search = 0;
    GLuint image[3] = {}, fbo[3] = {};  // edges, weights, output
    GLsizei width = 0, height = 0;
};
by_hand s_hand[3];

GLuint texture_of(GLint internal, GLenum format, GLsizei w, GLsizei h, const void* bytes, GLint filter) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, GL_UNSIGNED_BYTE, bytes);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

bool make_by_hand(int scale) {
    by_hand& h = s_hand[scale];
    h.width = 640 * scale;
    h.height = 480 * scale;
    for (int i = 0; i < 3; ++i) {
        std::string error;
        char* vertex = nv2a_smaa_glsl_source(i, 0);
        char* fragment = nv2a_smaa_glsl_source(i, 1);
        h.program[i] = vertex && fragment ? vlyn_test::link_program(vertex, &error, fragment) : 0;
        free(vertex);
        free(fragment);
        if (!h.program[i]) {
            fprintf(stderr, "smaa_bench: pass %d: %s\n", i, error.c_str());
            return false;
        }
        glUseProgram(h.program[i]);
        h.rt[i] = glGetUniformLocation(h.program[i], "smaaRt");
        for (const auto& [name, unit] : {std::pair<const char*, int>{"colorTex", 4},
                                         {"edgesTex", 4},
                                         {"areaTex", 5},
                                         {"blendTex", 5},
                                         {"searchTex", 6}}) {
            const GLint at = glGetUniformLocation(h.program[i], name);
            if (at >= 0) glUniform1i(at, unit);
        }
    }
    glGenVertexArrays(1, &h.vao);
    h.area = texture_of(GL_RG8, GL_RG, 160, 560, nv2a_smaa_area(), GL_LINEAR);
    h.search = texture_of(GL_R8, GL_RED, 64, 16, nv2a_smaa_search(), GL_NEAREST);
    h.image[0] = texture_of(GL_RG8, GL_RG, h.width, h.height, nullptr, GL_LINEAR);
    h.image[1] = texture_of(GL_RGBA8, GL_RGBA, h.width, h.height, nullptr, GL_LINEAR);
    h.image[2] = texture_of(GL_RGBA8, GL_RGBA, h.width, h.height, nullptr, GL_LINEAR);
    glGenFramebuffers(3, h.fbo);
    for (int i = 0; i < 3; ++i) {
        glBindFramebuffer(GL_FRAMEBUFFER, h.fbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, h.image[i], 0);
    }
    return true;
}

void on_unit(GLenum unit, GLuint texture) {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

void BM_TheSamePassesByHand(benchmark::State& state) {
    const int scale = int(state.range(0));
    const by_hand& h = s_hand[scale];
    const GLuint source = glx_target_entry(s_target[scale])->colour;
    const GLfloat metrics[4] = {1.0f / float(h.width), 1.0f / float(h.height), float(h.width), float(h.height)};
    glBindVertexArray(h.vao);
    glViewport(0, 0, h.width, h.height);
    glClearColor(0, 0, 0, 0);
    for (auto _ : state) {
        glBindFramebuffer(GL_FRAMEBUFFER, h.fbo[0]);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(h.program[0]);
        glUniform4fv(h.rt[0], 1, metrics);
        on_unit(GL_TEXTURE4, source);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindFramebuffer(GL_FRAMEBUFFER, h.fbo[1]);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(h.program[1]);
        glUniform4fv(h.rt[1], 1, metrics);
        on_unit(GL_TEXTURE4, h.image[0]);
        on_unit(GL_TEXTURE5, h.area);
        on_unit(GL_TEXTURE6, h.search);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindFramebuffer(GL_FRAMEBUFFER, h.fbo[2]);
        glUseProgram(h.program[2]);
        glUniform4fv(h.rt[2], 1, metrics);
        on_unit(GL_TEXTURE4, source);
        on_unit(GL_TEXTURE5, h.image[1]);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glFinish();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TheSamePassesByHand)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    vlyn_test::gl_test_context context;
    if (!context.failure().empty() || !G().init()) {
        fprintf(stderr, "smaa_bench: no OpenGL back end: %s\n", context.failure().c_str());
        return 1;
    }
    for (int scale : {1, 2}) {
        const int w = 640 * scale, h = 480 * scale;
        s_target[scale] = G().target_new(uint32_t(w), uint32_t(h));
        smaa_cases::upload(s_target[scale], smaa_cases::staircase(w, h), w, h);
    }
    // The first call builds.
    const uint64_t begun = host_monotonic_ns();
    if (G().target_smaa(s_target[1]) == s_target[1]) {
        fprintf(stderr, "smaa_bench: SMAA did not build\n");
        return 1;
    }
    glFinish();
    s_build_ms = double(host_monotonic_ns() - begun) / 1e6;
    std::string error;
    const GLuint copy = vlyn_test::link_program(smaa_cases::k_vertex, &error, k_copy);
    if (!copy) {
        fprintf(stderr, "smaa_bench: the copy program: %s\n", error.c_str());
        return 1;
    }
    glUseProgram(copy);
    glUniform1i(glGetUniformLocation(copy, "src"), 4);
    for (int scale : {1, 2}) {
        make_copies(scale, copy);
        if (!make_by_hand(scale)) return 1;
    }
    return vlyn_bench::fair_runs_main(argc, argv, 5);
}
