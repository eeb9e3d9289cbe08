// One batch through the whole draw pipeline (do_draw_body) with a back end
// that does nothing and a program the cache already holds, so that what is
// measured is the pipeline's own work:
// - a 4-vertex inline 2D quad (float4 position and D3DCOLOR inline words);
// - a 6-index fixed-function quad (two triangles) from two arrays;
// - a 300-index batch of four interleaved arrays (float3 position,
//   D3DCOLOR, packed normal, float2 texture coordinate in a 28-byte
//   vertex) converted on the CPU, beside vtx_convert of the same 300
//   vertices alone in the same run (target: at most 1.3x);
// - the same batch through a vertex-cache hit (target: at most half the
//   converted batch).
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/draw.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/program_cache.h"
#include "gpu/surfaces.h"
#include "gpu/vertex_cache.h"
#include "gpu/vertex_gather.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

using u = uint32_t;

int put_text(char* buffer, int capacity, const char* text) {
    const int n = int(strlen(text));
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, size_t(n) + 1);
    return n;
}

// The program the fake decoder makes reads what the batch feeds.
uint16_t s_inputs = 0x0009;

nv2a_gfx s_gfx;
u s_handles;

void fill_table() {
    nv2a_gfx& t = s_gfx;
    t.name = "bench";
    t.init = [] { return 1; };
    t.target_new = [](u, u) { return ++s_handles; };
    t.target_free = [](u) {};
    t.target_bind = [](u) {};
    t.target_texture = [](u) { return u(1); };
    t.target_snapshot = [](u) { return u(1); };
    t.target_read = [](u, u, u, u, u, int, void*) { return 0; };
    t.target_read_depth = [](u, u, u, float*) { return 0; };
    t.tex_new = [](u, u, const void*, const nv2a_tex_params*) { return ++s_handles; };
    t.tex_free = [](u) {};
    t.tex_read = [](u, u, u, void*) { return 0; };
    t.prog_new = [](const char*, const char*, const char*) { return ++s_handles; };
    t.prog_free = [](u) {};
    t.prog_uses = [](u, u) { return 1; };
    t.prog_use = [](u) {};
    t.uniform_f = [](u, const float* v, u) { benchmark::DoNotOptimize(v); };
    t.uniform_i = [](u, int32_t) {};
    t.texture = [](u, u) {};
    t.state = [](const nv2a_render_state* s) { benchmark::DoNotOptimize(s); };
    t.state_invalidate = [] {};
    t.vertices = [](const float* data, u, u, const int32_t*, u, const float(*)[4]) {
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    };
    t.draw = [](u, u) {};
    t.clear = [](u, const float*, u, const int32_t*, float) {};
    t.present = [](u, u, u) {};
    t.report = [] {};
    t.vbuf_new = [](int) { return ++s_handles; };
    t.vbuf_free = [](u) {};
    t.vbuf_fill = [](u, const void* vertices, u, const void*, u) {
        benchmark::DoNotOptimize(vertices);
        benchmark::ClobberMemory();
    };
    t.vbuf_bind = [](u, u, const int32_t*, u, const float(*)[4]) {};
    t.draw_indexed = [](u, u, int) {};
    t.uniform_f_part = [](u, int32_t, const float*, int32_t) { return 1; };
}

constexpr u k_vertices = 0x03000000;  // 200 vertices of 28 bytes
constexpr u k_stride = 28, k_vertex_count = 200, k_batch = 300;

void set_up() {
    static const bool once = [] {
        setenv("RECOMP_GL_VCACHE", "1", 1);
        bench_title_space();
        if (!nv2a_gpu_threads_stop(60000)) abort();
        fill_table();
        G = &s_gfx;
        g_ready = true;
        nv2a_shader_services s{};
        s.vsh_decode = [](const uint32_t*, int, nv2a_vsh_prog* out) {
            memset(out, 0, sizeof *out);
            out->count = 1;
            out->outputs = 1;
            out->inputs = s_inputs;
            return 1;
        };
        s.vsh_emit_glsl = [](const nv2a_vsh_prog*, char* b, int c) { return put_text(b, c, "vertex\n"); };
        s.vsh_emit_ff_glsl = [](const nv2a_ff_state*, char* b, int c) { return put_text(b, c, "fixed\n"); };
        s.psh_emit_glsl = [](const nv2a_psh_state*, char* b, int c) { return put_text(b, c, "combiners\n"); };
        nv2a_set_shader_services(&s);
        uint8_t* m = xbox_GetMemoryOffset() + k_vertices;
        for (u v = 0; v < k_vertex_count; v++) {
            const float p[3] = {float(v), float(v % 17), 0.5f}, uv[2] = {0.25f, float(v) / 200};
            const u colour = 0xFF000000u | v * 0x010203u, normal = 0x1FF003FFu ^ v;
            memcpy(m + k_stride * v, p, 12);
            memcpy(m + k_stride * v + 12, &colour, 4);
            memcpy(m + k_stride * v + 16, &normal, 4);
            memcpy(m + k_stride * v + 20, uv, 8);
        }
        return vc_on() == 1;
    }();
    if (!once) abort();
}

// The four interleaved arrays; the program (or fixed function) reads
// position and diffuse, and the normal and texture coordinate when `all`.
void arrays(bool all) {
    memset(S.arrays, 0, sizeof S.arrays);
    S.arrays[0] = {k_vertices, 2, 3, k_stride, 0x1C32, 1};
    S.arrays[3] = {k_vertices + 12, 0, 4, k_stride, 0x1C40, 1};
    if (all) {
        S.arrays[2] = {k_vertices + 16, 6, 1, k_stride, 0x1C16, 1};
        S.arrays[9] = {k_vertices + 20, 2, 2, k_stride, 0x1C22, 1};
    }
    S.inline_count = 0;
}

// A batch drawn once before the loop, so that its program is cached.
void draw_once() {
    do_draw_body();
    if (S.draws == 0) abort();
}

// Every draw of the loop reached the back end's draw call, none was left out.
struct drawn_check {
    benchmark::State& state;
    const uint32_t draws = S.draws;
    uint64_t dropped = 0;
    explicit drawn_check(benchmark::State& s) : state(s) {
        for (uint64_t d : g_drop) dropped += d;
    }
    ~drawn_check() {
        uint64_t now = 0;
        for (uint64_t d : g_drop) now += d;
        if (S.draws - draws != uint32_t(state.iterations()) || now != dropped)
            state.SkipWithError("a batch was left out");
    }
};

void BM_inline_quad(benchmark::State& state) {
    set_up();
    s_inputs = 0x0009;
    S.xf_mode = 2;
    S.xf_program[0][0] = 1;
    g_vsh_gen++;
    memset(S.arrays, 0, sizeof S.arrays);
    S.arrays[0] = {0, 2, 4, 0, 0x42, 1};
    S.arrays[3] = {0, 0, 4, 0, 0x40, 1};
    S.primitive = 8;
    const float corners[4][2] = {{0, 0}, {64, 0}, {64, 64}, {0, 64}};
    for (u v = 0; v < 4; v++) {
        const float p[4] = {corners[v][0], corners[v][1], 0, 1};
        memcpy(&S.inline_words[5 * v], p, 16);
        S.inline_words[5 * v + 4] = 0xFF808080u;
    }
    S.inline_count = 20;
    S.index_count = 0;
    draw_once();
    const drawn_check check(state);
    for (auto _ : state) {
        do_draw_body();
        benchmark::ClobberMemory();
    }
    S.inline_count = 0;
}
BENCHMARK(BM_inline_quad);

void BM_fixed_function_quad(benchmark::State& state) {
    set_up();
    S.xf_mode = 0;
    arrays(false);
    S.primitive = 5;
    const u quad[6] = {0, 1, 2, 0, 2, 3};
    S.index_count = 6;
    memcpy(S.indices, quad, sizeof quad);
    draw_once();
    const drawn_check check(state);
    for (auto _ : state) {
        do_draw_body();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_fixed_function_quad);

void big_batch() {
    s_inputs = 0x020D;
    S.xf_mode = 2;
    S.xf_program[0][0] = 2;
    g_vsh_gen++;
    arrays(true);
    S.primitive = 5;
    S.index_count = k_batch;
    for (u i = 0; i < k_batch; i++) S.indices[i] = (i * 7) % k_vertex_count;
}

void BM_converted_batch(benchmark::State& state) {
    set_up();
    big_batch();
    g_vc_on = 0;
    draw_once();
    const drawn_check check(state);
    for (auto _ : state) {
        do_draw_body();
        benchmark::ClobberMemory();
    }
    g_vc_on = 1;
}
BENCHMARK(BM_converted_batch);

void BM_cache_hit_batch(benchmark::State& state) {
    set_up();
    big_batch();
    g_vc_on = 1;
    // A stream, then the insertion: every later draw hits.
    draw_once();
    draw_once();
    const uint64_t hits = g_vc_st[k_vc_hits];
    const drawn_check check(state);
    for (auto _ : state) {
        do_draw_body();
        benchmark::ClobberMemory();
    }
    if (g_vc_st[k_vc_hits] - hits != uint64_t(state.iterations())) state.SkipWithError("not every draw hit");
}
BENCHMARK(BM_cache_hit_batch);

// The baseline: vtx_convert of the same 300 vertices from the same arrays.
void BM_convert_alone(benchmark::State& state) {
    set_up();
    big_batch();
    nv2a_gathered g;
    nv2a_gather(s_inputs, false, &g);
    static float out[k_batch * 16];
    for (auto _ : state) {
        for (u k = 0; k < k_batch; k++) vtx_convert(g.arrays, g.count, S.indices[k], out + k * g.floats_per_vertex);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_convert_alone);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
