// What a draw binds, per draw:
// - program_for_current hitting the cache on the transform-program path and
//   on the fixed-function path (with the state comparison that tells a hit
//   from a key collision), beside a baseline in the same run doing the least
//   a hit can: a 252-byte memcmp of the combiner record against the last one
//   and one probe of a 2048-entry table written plainly. Target: at most 3x.
// - The constant-run scan of the constant clock with no change, two runs and
//   every constant changed, beside a plain loop over the 192 stamps that
//   counts the changed ones. Target: at most 2x.
#include "bench/fair_runs.h"
#include "gpu/backend_choice.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/program_cache.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

int put(char* buffer, int capacity, const char* text) {
    const int n = int(strlen(text));
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, size_t(n) + 1);
    return n;
}

nv2a_gfx s_table;

// A back end that makes programs and shader services with fixed texts: the
// cache is filled once and every later call is a hit.
void set_up(uint32_t xf_mode) {
    static const bool once = [] {
        s_table.name = "bench";
        s_table.prog_new = [](const char*, const char*, const char*) -> uint32_t { return 1; };
        G = &s_table;
        nv2a_shader_services s{};
        s.vsh_decode = [](const uint32_t*, int, nv2a_vsh_prog* out) {
            memset(out, 0, sizeof *out);
            out->count = 4;
            out->outputs = 1;
            out->inputs = 0x0009;
            return 4;
        };
        s.vsh_emit_glsl = [](const nv2a_vsh_prog*, char* b, int c) { return put(b, c, "vertex\n"); };
        s.vsh_emit_ff_glsl = [](const nv2a_ff_state*, char* b, int c) { return put(b, c, "fixed\n"); };
        s.psh_emit_glsl = [](const nv2a_psh_state*, char* b, int c) { return put(b, c, "combiners\n"); };
        nv2a_set_shader_services(&s);
        // A typical textured draw: two stages, one texture, lit arrays.
        S.psh.combiner_control = 2;
        for (int i = 0; i < 8; i++) S.psh.rgb_in[i] = 0x08040000u + uint32_t(i);
        S.shader_stage_program = 1;
        S.tex[0].control0 = 0x40000000;
        S.tex[0].offset = 0x2000;
        S.tex[0].width = S.tex[0].height = 256;
        S.arrays[0].size = 3;
        S.arrays[3].size = 4;
        S.arrays[9].size = 2;
        for (uint32_t w = 0; w < 16; w++) S.xf_program[w / 4][w % 4] = 0x1234567u * (w + 1);
        return true;
    }();
    (void)once;
    S.xf_mode = xf_mode;
    if (program_for_current() < 0) abort();
}

void BM_hit_program(benchmark::State& state) {
    set_up(2);
    for (auto _ : state) {
        int slot = program_for_current();
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_hit_program);

void BM_hit_fixed_function(benchmark::State& state) {
    set_up(0);
    for (auto _ : state) {
        int slot = program_for_current();
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_hit_fixed_function);

// The baseline: the record compared with the last one, and a plain probe
// from the key to its entry some steps on.
struct plain_entry {
    uint32_t key, used;
};
plain_entry s_plain[k_gl_pcache_slots];
nv2a_psh_state s_last_psh;

void BM_hit_baseline(benchmark::State& state) {
    set_up(2);
    s_last_psh = S.psh;
    const uint32_t key = 0x9E3779B9u;
    for (int i = 0; i < 3; i++) s_plain[(key + uint32_t(i)) & (k_gl_pcache_slots - 1)] = {key - 1 + uint32_t(i), 1};
    for (auto _ : state) {
        benchmark::DoNotOptimize(&S.psh);
        const int same = memcmp(&S.psh, &s_last_psh, sizeof s_last_psh);
        benchmark::DoNotOptimize(same);
        int slot = -1;
        for (int i = 0; i < k_gl_pcache_slots; i++) {
            const int at = int((key + uint32_t(i)) & (k_gl_pcache_slots - 1));
            if (!s_plain[at].used) break;
            if (s_plain[at].key == key) {
                slot = at;
                break;
            }
        }
        benchmark::DoNotOptimize(slot);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_hit_baseline);

// Stamps for the scan: 0 nothing changed since clock 2, 1 two runs (10-12
// and 100), 2 every constant changed.
void stamps(int shape) {
    for (uint32_t& s : g_cstamp) s = shape == 2 ? 5 : 1;
    if (shape == 1) g_cstamp[10] = g_cstamp[12] = g_cstamp[100] = 5;
}

void BM_constant_runs(benchmark::State& state) {
    stamps(int(state.range(0)));
    int32_t runs[k_gl_const_slots / 2 + 1][2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_cstamp);
        int n = nv2a_constant_runs(2, runs);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(runs);
    }
}
BENCHMARK(BM_constant_runs)->Arg(0)->Arg(1)->Arg(2);

void BM_constant_runs_baseline(benchmark::State& state) {
    stamps(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_cstamp);
        int n = 0;
        for (uint32_t i = 0; i < k_gl_const_slots; i++) n += g_cstamp[i] >= 2;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_constant_runs_baseline)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
