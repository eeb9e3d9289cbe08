// One batch through the draw pipeline with its diagnostic points compiled
// in and every diagnostic switch off, beside the same pipeline source built
// a second time with the points compiled out (VLYN_DRAW_DIAG_OUT; its entry
// is do_draw_body_out), in the same run against the same do-nothing back
// end. Target: at most 1.03x.
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/draw.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// The second build of the pipeline.
void do_draw_body_out();

namespace {

int put(char* buffer, int capacity, const char* text) {
    const int n = int(strlen(text));
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, size_t(n) + 1);
    return n;
}

nv2a_gfx s_table;
uint64_t s_drawn;

constexpr uint32_t k_positions = 0x03000000;  // float4, stride 16
constexpr uint32_t k_colours = 0x03100000;    // D3DCOLOR, stride 4
constexpr uint32_t k_vertices = 24;

// A back end that makes one program and draws nothing, a program from
// fixed texts, and a triangle list of 24 vertices from two arrays.
void set_up() {
    static const bool once = [] {
        // Whatever the environment sets, the diagnostics stay off.
        std::vector<std::string> names;
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "RECOMP_", 7) == 0) names.push_back(std::string(*e).substr(0, strcspn(*e, "=")));
        for (const std::string& name : names) unsetenv(name.c_str());
        bench_title_space();
        if (!nv2a_gpu_threads_stop(60000)) abort();
        s_table.name = "bench";
        s_table.prog_new = [](const char*, const char*, const char*) -> uint32_t { return 1; };
        s_table.prog_use = [](uint32_t) {};
        s_table.uniform_f = [](uint32_t, const float*, uint32_t) {};
        s_table.uniform_i = [](uint32_t, int32_t) {};
        s_table.texture = [](uint32_t, uint32_t) {};
        s_table.state = [](const nv2a_render_state*) {};
        s_table.vertices = [](const float*, uint32_t, uint32_t, const int32_t*, uint32_t, const float(*)[4]) {};
        s_table.draw = [](uint32_t, uint32_t count) { s_drawn += count; };
        G = &s_table;
        g_ready = true;
        nv2a_shader_services s{};
        s.vsh_decode = [](const uint32_t*, int, nv2a_vsh_prog* out) {
            memset(out, 0, sizeof *out);
            out->count = 1;
            out->outputs = 1;
            out->inputs = 0x0009;
            return 1;
        };
        s.vsh_emit_glsl = [](const nv2a_vsh_prog*, char* b, int c) { return put(b, c, "vertex\n"); };
        s.psh_emit_glsl = [](const nv2a_psh_state*, char* b, int c) { return put(b, c, "combiners\n"); };
        nv2a_set_shader_services(&s);
        uint8_t* ram = xbox_GetMemoryOffset();
        for (uint32_t v = 0; v < k_vertices; v++) {
            const float p[4] = {float(v), float(v), 0.5f, 1.0f};
            memcpy(ram + k_positions + 16 * v, p, 16);
            const uint32_t c = 0xFF808080u;
            memcpy(ram + k_colours + 4 * v, &c, 4);
        }
        S.arrays[0] = {k_positions, 2, 4, 16, 0, 1};
        S.arrays[3] = {k_colours, 0, 4, 4, 0, 1};
        S.xf_mode = 2;
        S.viewport_scale[1] = nv2a_float_word(-240.0f);
        for (uint32_t i = 0; i < k_vertices; i++) S.indices[i] = i;
        return true;
    }();
    (void)once;
}

void batch() {
    S.primitive = 5;
    S.inline_count = 0;
    S.index_count = k_vertices;
}

// Both builds draw the batch: what is measured is the whole pipeline.
void check_both_draw() {
    set_up();
    const uint64_t before = s_drawn;
    batch();
    do_draw_body();
    batch();
    do_draw_body_out();
    if (s_drawn != before + 2 * k_vertices) abort();
}

void BM_batch_diagnostics_in(benchmark::State& state) {
    set_up();
    for (auto _ : state) {
        batch();
        do_draw_body();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s_drawn);
}
BENCHMARK(BM_batch_diagnostics_in);

void BM_batch_diagnostics_out(benchmark::State& state) {
    set_up();
    for (auto _ : state) {
        batch();
        do_draw_body_out();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s_drawn);
}
BENCHMARK(BM_batch_diagnostics_out);

}  // namespace

int main(int argc, char** argv) {
    check_both_draw();
    return vlyn_bench::fair_runs_main(argc, argv);
}
