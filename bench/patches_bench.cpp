// The patches' hot paths, each beside a baseline doing the same work in
// the same run: the game's memory move (the override called as translated
// code calls it, watch off) beside a plain memmove of the same bytes; the
// vector normalise with the console's estimate beside the exact form
// (three products by 1 / sqrt(s) in single precision, with the same
// registers, loads, stores and return); an area pass with
// its widened mask cached beside the save, replace and restore of the 32
// mask bytes around the same empty body; and the once-a-frame expansion at
// its worst (256 areas, lists of 256 entries, 16 hops that each add an
// area) beside 16 sweeps that OR the same lists. Targets: at most 2x at
// 16 B and 1.1x from 4 KB for the move, 1.5x for the rest.
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_methods.h"
#include "patches/areas.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "tools/test_title.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_src = 0x00400000, k_dst = 0x00600000;  // 2 MB apart
constexpr uint32_t k_vectors = 0x00800000;
constexpr uint32_t k_stack = 0x00F7F000;
constexpr uint32_t k_worst = 0x00900000;  // the worst-case area table

void space() {
    static const bool built = [] {
        setenv("RECOMP_DRAW_AREAS", "hops16", 1);  // the expansion's worst: every hop runs
        bench_title_space();
        if (!nv2a_gpu_threads_stop(60000)) abort();
        g_esp = k_stack;
        return true;
    }();
    (void)built;
}

uint32_t opaque(uint32_t v) {
    benchmark::DoNotOptimize(v);
    return v;
}

// ---- the memory move ----

// The arguments stand on the guest stack as the caller pushed them; each
// call starts at the return address (the move removes only that).
void BM_MemoryMove(benchmark::State& state) {
    space();
    const uint32_t n = opaque(uint32_t(state.range(0))), entry = k_stack - 16;
    recomp_host_store<uint32_t>(entry, 0x00012345);
    recomp_host_store<uint32_t>(entry + 4, k_dst);
    recomp_host_store<uint32_t>(entry + 8, k_src);
    recomp_host_store<uint32_t>(entry + 12, n);
    for (auto _ : state) {
        g_esp = entry;
        sub_0017CEC0();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_PlainMemmove(benchmark::State& state) {
    space();
    const uint32_t n = opaque(uint32_t(state.range(0)));
    uint8_t* const d = guest_host(opaque(k_dst));
    const uint8_t* const s = guest_host(opaque(k_src));
    for (auto _ : state) {
        memmove(d, s, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_MemoryMove)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PlainMemmove)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);

// ---- the vector normalise ----

void put_vector() {
    recomp_host_store<float>(k_vectors, 0.3f);
    recomp_host_store<float>(k_vectors + 4, -1.7f);
    recomp_host_store<float>(k_vectors + 8, 2.25f);
}

// One call of a normalise with the game function's contract.
void run_normalise(benchmark::State& state, recomp_func normalise) {
    space();
    put_vector();
    const uint32_t src = opaque(k_vectors), dst = opaque(k_vectors + 16);
    for (auto _ : state) {
        g_esp = k_stack - 4;
        g_edx = src;
        g_ecx = dst;
        normalise();
        benchmark::ClobberMemory();
    }
}

// The exact form with the game function's contract: EDX and ECX, the
// registers it leaves, the stores and the return.
typedef float lanes __attribute__((vector_size(16)));
void set_low_lane(guest_xmm& reg, float f) {
    const lanes v = {f, 0, 0, 0};
    memcpy(&reg, &v, sizeof reg);
}
[[gnu::noinline]] void exact_normalise() {
    const uint32_t src = g_edx, dst = g_ecx;
    const float x = recomp_loadf(src), y = recomp_loadf(src + 4), z = recomp_loadf(src + 8);
    const float yy = y * y, zz = z * z;
    const float r = 1.0f / std::sqrt((x * x + yy) + zz);
    set_low_lane(g_xmm0, r);
    set_low_lane(g_xmm1, yy);
    set_low_lane(g_xmm2, zz);
    set_low_lane(g_xmm4, x * r);
    set_low_lane(g_xmm5, y * r);
    set_low_lane(g_xmm6, z * r);
    recomp_storef(dst, x * r);
    recomp_storef(dst + 4, y * r);
    recomp_storef(dst + 8, z * r);
    g_esp += 4;
}
void BM_NormaliseEstimate(benchmark::State& state) { run_normalise(state, sub_0014C410); }
void BM_NormaliseExact(benchmark::State& state) { run_normalise(state, exact_normalise); }
BENCHMARK(BM_NormaliseEstimate);
BENCHMARK(BM_NormaliseExact);

// ---- the area pass ----

void empty_body() { g_esp += 4; }
// The body as the pass reaches it: through a pointer the compiler cannot
// see through, in both benchmarks.
recomp_func opaque_body() {
    recomp_func f = empty_body;
    benchmark::DoNotOptimize(f);
    return f;
}

// The title's table (its map widened by default), the game's mask area 0,
// the widened mask cached for this frame.
void title_table() {
    const area_table_layout t = {k_title_area_header, k_title_area_array,
                                 k_title_area_lists,  {{1}, {0, 2}, {1, 3}, {2, 300}},
                                 0x41520000,          int(k_title_fixes_map_id)};
    for (const guest_word_value& w : area_table_words(t)) recomp_host_store<uint32_t>(w.address, w.value);
    recomp_host_store<uint32_t>(k_game_area_mask, 1);
}

void BM_AreaPassCached(benchmark::State& state) {
    space();
    title_table();
    const recomp_func body = opaque_body();
    for (auto _ : state) {
        g_esp = k_stack - 4;
        area_pass(body);
        benchmark::ClobberMemory();
    }
}
void BM_MaskSaveReplaceRestore(benchmark::State& state) {
    space();
    title_table();
    uint32_t wide[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    benchmark::DoNotOptimize(wide);
    uint8_t* const mask = guest_host(opaque(k_game_area_mask));
    const recomp_func body = opaque_body();
    for (auto _ : state) {
        g_esp = k_stack - 4;
        uint32_t saved[8];
        memcpy(saved, mask, 32);
        memcpy(mask, wide, 32);
        body();
        benchmark::ClobberMemory();
        memcpy(mask, saved, 32);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AreaPassCached);
BENCHMARK(BM_MaskSaveReplaceRestore);

// 256 areas, each list 256 entries: area i names i + 1 once and itself for
// the rest. From a game's mask of areas 0 to 239 every hop adds one area,
// so all 16 hops run over nearly every list.
void worst_table() {
    area_table_layout t = {k_worst, k_worst + 0x10, k_worst + 0x20000, {}, 0x57000000, int(k_title_fixes_map_id)};
    for (uint32_t a = 0; a < 256; a++) {
        std::vector<uint32_t> list(256, a);
        list[0] = a < 255 ? a + 1 : a;
        t.neighbours.push_back(list);
    }
    for (const guest_word_value& w : area_table_words(t)) recomp_host_store<uint32_t>(w.address, w.value);
    for (uint32_t i = 0; i < 8; i++) recomp_host_store<uint32_t>(k_game_area_mask + 4 * i, i < 7 ? ~0u : 0xFFFFu);
}

void BM_AreaExpansionWorst(benchmark::State& state) {
    space();
    worst_table();
    for (auto _ : state) {
        g_nv2a_flips.fetch_add(1, std::memory_order_relaxed);
        g_esp = k_stack - 4;
        area_pass(opaque_body());
        benchmark::ClobberMemory();
    }
}
void BM_SixteenSweeps(benchmark::State& state) {
    space();
    worst_table();
    const uint32_t array = opaque(k_worst + 0x10);
    for (auto _ : state) {
        uint32_t cur[8];
        for (uint32_t i = 0; i < 8; i++) cur[i] = recomp_load32(k_game_area_mask + 4 * i);
        for (int hop = 0; hop < 16; hop++) {
            uint32_t next[8];
            memcpy(next, cur, sizeof next);
            for (uint32_t a = 0; a < 256; a++) {
                if (!((cur[a / 32] >> (a % 32)) & 1)) continue;
                const uint32_t list = recomp_load32(array + 340 * a + 0x98), n = recomp_load32(array + 340 * a + 0x9C);
                for (uint32_t j = 0; j < n; j++) {
                    const uint32_t area = recomp_load32(list + 4 * j);
                    if (area < 256) next[area / 32] |= 1u << (area % 32);
                }
            }
            memcpy(cur, next, sizeof cur);
        }
        benchmark::DoNotOptimize(cur);
    }
}
BENCHMARK(BM_AreaExpansionWorst);
BENCHMARK(BM_SixteenSweeps);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
