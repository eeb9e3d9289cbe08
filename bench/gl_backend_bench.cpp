// The OpenGL back end's own work, each beside a baseline doing the same
// work in the same run (llvmpipe's work is processor work too, so these are
// regression figures, not GPU figures):
// - state with every group's filter hitting, GL's entry points stubbed out,
//   beside a memcmp of the same 116-byte record (target: at most 3x);
// - vertices of 64 and 1024 vertices of 8, 16 and 32 floats (and 4, for
//   the record), beside a plain glBufferData of the same bytes (target: at
//   most 1.2x);
// - target_read of 640 x 480 at scale 1 and 2 as BGRA, beside a plain
//   glReadPixels of the same size (target: at most 1.1x);
// - one draw through the whole slot sequence, its GL calls counted
//   (counter gl_calls, a regression figure);
// - prog_new of a pair whose driver binary the shader cache holds (and
//   prog_free), beside a full compile, link and uniform look-up of the
//   same pair (target: at most 0.2x). Mesa's cache is on, in a fresh
//   folder: the baseline's vertex text carries a comment that changes
//   every time, so that Mesa compiles it instead of finding it in its own
//   cache.
#include "bench/fair_runs.h"
#include "render/gl_backend.h"
#include "render/gl_internal.h"
#include "render/shader_cache.h"
#include "tests/support/gl_calls.h"
#include "tests/support/gl_shaders.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const nv2a_gfx& G() { return *nv2a_gfx_gl(); }

// A record with every group on, as a 3D draw sends it.
nv2a_render_state busy_state() {
    nv2a_render_state s{};
    s.depth_test = 1;
    s.depth_write = 1;
    s.depth_func = GL_LEQUAL;
    s.blend = 1;
    s.blend_src = GL_SRC_ALPHA;
    s.blend_dst = GL_ONE_MINUS_SRC_ALPHA;
    s.cull = 1;
    s.cull_face = GL_BACK;
    s.front_face = GL_CW;
    s.scissor = 1;
    s.scissor_x1 = 640;
    s.scissor_y1 = 480;
    s.stencil = 1;
    s.stencil_func = GL_ALWAYS;
    s.stencil_func_mask = s.stencil_write_mask = 0xFF;
    s.stencil_fail = s.stencil_zfail = s.stencil_pass = GL_KEEP;
    s.polygon_offset = 1;
    s.polygon_factor = 1;
    s.polygon_units = 1;
    return s;
}

uint32_t s_target = 0;

void BM_StateFilterHit(benchmark::State& state) {
    G().target_bind(s_target);
    nv2a_render_state s = busy_state();
    G().state(&s);
    vlyn_test::gl_stubs stubbed;
    const nv2a_gfx& g = G();  // the core keeps the table's address
    for (auto _ : state) {
        g.state(&s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StateFilterHit);

__attribute__((noinline)) int compare_records(const void* a, const void* b) {
    return memcmp(a, b, sizeof(nv2a_render_state));
}

void BM_MemcmpOfTheRecord(benchmark::State& state) {
    // Not const, and seen by the clobber: compared afresh every time.
    nv2a_render_state a = busy_state(), b = busy_state();
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare_records(&a, &b));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcmpOfTheRecord);

// Arguments: vertex count, floats per vertex.
void vertex_sizes(benchmark::internal::Benchmark* b) {
    for (int count : {4, 64, 1024})
        for (int floats : {8, 16, 32}) b->Args({count, floats});
}

void BM_Vertices(benchmark::State& state) {
    const uint32_t count = uint32_t(state.range(0)), floats = uint32_t(state.range(1));
    std::vector<float> data(size_t(count) * floats, 0.5f);
    int32_t offsets[16];
    for (int i = 0; i < 16; ++i) offsets[i] = uint32_t(i) * 4 < floats ? i * 4 : -1;
    const float constants[16][4] = {};
    const nv2a_gfx& g = G();
    for (auto _ : state) {
        g.vertices(data.data(), count, floats, offsets, 0, constants);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() * 4));
}
BENCHMARK(BM_Vertices)->Apply(vertex_sizes);

void BM_PlainBufferData(benchmark::State& state) {
    const uint32_t count = uint32_t(state.range(0)), floats = uint32_t(state.range(1));
    std::vector<float> data(size_t(count) * floats, 0.5f);
    static GLuint s_buffer = 0;
    if (!s_buffer) glGenBuffers(1, &s_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, s_buffer);
    for (auto _ : state) {
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * 4), data.data(), GL_STREAM_DRAW);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() * 4));
}
BENCHMARK(BM_PlainBufferData)->Apply(vertex_sizes);

// Targets of 640 x 480 at scale 1 and 2, drawn into once (cleared).
uint32_t s_read_target[3] = {};

void BM_TargetRead(benchmark::State& state) {
    const int scale = int(state.range(0));
    const uint32_t w = 640u * uint32_t(scale), h = 480u * uint32_t(scale);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const nv2a_gfx& g = G();
    for (auto _ : state) {
        g.target_read(s_read_target[scale], 0, 0, w, h, 1, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_TargetRead)->Arg(1)->Arg(2);

void BM_PlainReadPixels(benchmark::State& state) {
    const int scale = int(state.range(0));
    const uint32_t w = 640u * uint32_t(scale), h = 480u * uint32_t(scale);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, glx_target_entry(s_read_target[scale])->fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (auto _ : state) {
        glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_PlainReadPixels)->Arg(1)->Arg(2);

// One draw as the draw pipeline makes it once the state is settled: the
// stage texture and its sampler, the render state, the viewport uniforms,
// four constants, the vertices with one constant attribute, the draw.
glx_prog_entry s_prog{};
uint32_t s_texture = 0;

void one_draw() {
    static const float k_scale[4] = {320, -240, 1, 0}, k_off[4] = {320, 240, 0, 0};
    static const float k_c[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    static const float k_quad[4][8] = {
        {-1, -1, 0, 1, 1, 1, 1, 1}, {1, -1, 0, 1, 1, 1, 1, 1}, {-1, 1, 0, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 1, 1, 1, 1}};
    static const int32_t k_offsets[16] = {0, -1, -1, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    static float constants[16][4] = {};
    constants[5][0] = 1;
    static const nv2a_render_state k_state = busy_state();
    const nv2a_gfx& g = G();
    g.texture(0, s_texture);
    g.uniform_i(k_nv2a_uniform_tex0, 0);
    g.state(&k_state);
    g.uniform_f(1, k_scale, 1);
    g.uniform_f(2, k_off, 1);
    g.uniform_f_part(k_nv2a_uniform_c, 0, &k_c[0][0], 4);
    g.vertices(&k_quad[0][0], 4, 8, k_offsets, 1u << 5, constants);
    g.draw(6, 4);
}

void BM_DrawSequence(benchmark::State& state) {
    G().target_bind(s_target);
    glx_prog_set_current(&s_prog);
    one_draw();
    size_t calls = 0;
    {
        vlyn_test::gl_call_log log;
        one_draw();
        calls = log.calls().size();
    }
    for (auto _ : state) one_draw();
    glFinish();
    state.counters["gl_calls"] = double(calls);
}
BENCHMARK(BM_DrawSequence);

constexpr char k_vertex[] =
    "#version 330 core\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 3) in vec4 v3;\n"
    "layout(location = 5) in vec4 v5;\n"
    "uniform vec4 c[192];\n"
    "uniform vec4 vpScale;\n"
    "uniform vec4 vpOff;\n"
    "out vec4 oD0;\n"
    "out vec4 oT0;\n"
    "void main() { gl_Position = v0 + c[1] * vpScale + vpOff * 0.0 + v5 * 0.0; oD0 = v3; oT0 = v0; }\n";
constexpr char k_fragment[] =
    "#version 330 core\n"
    "uniform sampler2D tex0;\n"
    "in vec4 oD0;\n"
    "in vec4 oT0;\n"
    "out vec4 colour;\n"
    "void main() { colour = oD0 * texture(tex0, oT0.xy); }\n";

void BM_ProgNewFromBinary(benchmark::State& state) {
    const nv2a_gfx& g = G();
    const glx_program_facts before = glx_programs_facts();
    for (auto _ : state) {
        const uint32_t p = g.prog_new(k_vertex, k_fragment, "benchmark");
        benchmark::DoNotOptimize(p);
        g.prog_free(p);
    }
    const glx_program_facts after = glx_programs_facts();
    // Every one from the binary: none compiled, none refused.
    state.counters["compiled"] = double(after.compiled - before.compiled);
    state.counters["from_binaries"] = double(after.from_binaries - before.from_binaries);
    if (after.compiled != before.compiled || after.refused != before.refused) state.SkipWithError("compiled");
}
BENCHMARK(BM_ProgNewFromBinary)->Unit(benchmark::kMicrosecond);

void BM_FullCompile(benchmark::State& state) {
    static uint64_t s_variant = 0;
    std::string vertex;
    for (auto _ : state) {
        vertex = k_vertex;
        vertex += "// " + std::to_string(++s_variant) + "\n";
        glx_prog_entry e{};
        e.program = glx_build(vertex.c_str(), k_fragment, "benchmark");
        if (!e.program) {
            state.SkipWithError("no program");
            break;
        }
        glx_prog_locate(&e);
        benchmark::DoNotOptimize(e.loc[0]);
        host_gl().DeleteProgram(e.program);
    }
}
BENCHMARK(BM_FullCompile)->Unit(benchmark::kMicrosecond);

// The shader cache of the program benchmarks, in a fresh folder removed at
// the end; the pair's binary saved by its first prog_new.
struct bench_cache {
    std::filesystem::path folder;
    bool open() {
        const char* tmp = getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlyn_gl_bench_cache_XXXXXX";
        if (!mkdtemp(name.data())) return false;
        folder = name;
        G().cache_open((folder / "shaders").c_str(), "opengl-bench");
        const uint32_t p = G().prog_new(k_vertex, k_fragment, "benchmark");
        G().prog_free(p);
        return p && glx_programs_facts().saved == 1;
    }
    ~bench_cache() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

int main(int argc, char** argv) {
    vlyn_test::gl_test_context context("vlyn_gl_bench");
    if (!context.failure().empty() || !G().init()) {
        fprintf(stderr, "gl_backend_bench: no OpenGL back end: %s\n", context.failure().c_str());
        return 1;
    }
    s_target = G().target_new(640, 480);
    for (int scale : {1, 2}) {
        s_read_target[scale] = G().target_new(640u * uint32_t(scale), 480u * uint32_t(scale));
        G().target_bind(s_read_target[scale]);
        const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
        G().clear(1, grey, 0, nullptr, 1);
    }
    std::string error;
    s_prog.program = vlyn_test::link_program(k_vertex, &error, k_fragment);
    if (!s_prog.program) {
        fprintf(stderr, "gl_backend_bench: %s\n", error.c_str());
        return 1;
    }
    glx_prog_locate(&s_prog);
    std::vector<uint8_t> texels(64 * 64 * 4, 200);
    const nv2a_tex_params params{1, 1, 0, 0, 0, 0, 1};
    s_texture = G().tex_new(64, 64, texels.data(), &params);
    bench_cache cache;
    if (!cache.open()) {
        fprintf(stderr, "gl_backend_bench: no program binary saved in the shader cache\n");
        return 1;
    }
    return vlyn_bench::fair_runs_main(argc, argv);
}
