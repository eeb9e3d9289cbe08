// The texture cache's hit beside the sampled hash of the same texture
// alone (the hit should cost little more than its 64 sampled bytes), and
// presentation's upkeep of a table of 4096 live textures in the contiguous
// window at the default budget beside hashing the budget's bytes alone.
// A 60 Hz frame is 16.7 ms; the upkeep should stay within 5% of it.
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "kernel/contiguous.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_side = 64, k_bytes = k_side * k_side * 4;
constexpr uint32_t k_live = 4096;
constexpr uint32_t k_spacing = 256;  // the textures overlap: 4096 of 16 KB would not fit

constexpr uint32_t k_ram_texture = 0x02000000;

uint32_t s_next_handle;
nv2a_gfx s_table;

nv2a_gl_tex_stage stage_at(uint32_t offset) {
    nv2a_gl_tex_stage t{};
    t.offset = offset;
    t.color_format = 0x06;
    t.width = t.height = k_side;
    t.filter = 0x02020000;
    t.address = 0x0101;
    t.mip_levels = 1;
    return t;
}

struct setup {
    uint32_t block = 0;
    setup() {
        bench_title_space();
        s_table.name = "bench";
        s_table.tex_new = [](uint32_t, uint32_t, const void*, const nv2a_tex_params*) { return ++s_next_handle; };
        s_table.tex_free = [](uint32_t) {};
        G = &s_table;
        g_ready = true;
        block = xbox_ContiguousAlloc(k_live * k_spacing + k_bytes, 4096);
        if (!block) abort();
        uint8_t* p = xbox_GetMemoryOffset() + block;
        for (uint32_t i = 0; i < k_live * k_spacing + k_bytes; i++) p[i] = uint8_t(i * 13 + (i >> 9));
        for (uint32_t i = 0; i < k_live; i++) {
            const nv2a_gl_tex_stage t = stage_at((block ^ 0x80000000u) + i * k_spacing);
            if (!upload_texture(&t)) abort();
        }
        if (g_tex_live != k_live) abort();
        memcpy(xbox_GetMemoryOffset() + k_ram_texture, p, k_bytes);
    }
};
setup& once() {
    static setup s;
    return s;
}

void BM_TextureCacheHit(benchmark::State& state) {
    // The first texture uploaded sits in its probe's first slot, as most do in
    // a table that is not full.
    const nv2a_gl_tex_stage t = stage_at(once().block ^ 0x80000000u);
    for (auto _ : state) {
        uint32_t h = upload_texture(&t);
        benchmark::DoNotOptimize(h);
    }
}

// The same hit for a texture in guest RAM, whose range check is the
// shortest; the one above is in the contiguous window, where games keep
// their textures.
void BM_TextureCacheHitRam(benchmark::State& state) {
    once();
    const nv2a_gl_tex_stage t = stage_at(k_ram_texture);
    if (!upload_texture(&t)) abort();
    for (auto _ : state) {
        uint32_t h = upload_texture(&t);
        benchmark::DoNotOptimize(h);
    }
}

void BM_SampledHashAlone(benchmark::State& state) {
    const uint32_t block = once().block;
    const uint8_t* p = xbox_GetMemoryOffset() + block;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        uint32_t h = tex_sample(p, 0x06, k_bytes, false);
        benchmark::DoNotOptimize(h);
    }
}

void BM_UpkeepOfOnePresentation(benchmark::State& state) {
    once();
    const uint64_t before = g_tex_stats.compared;
    for (auto _ : state) nv2a_tex_upkeep();
    if (g_tex_live != k_live) state.SkipWithError("the upkeep dropped a texture");
    state.counters["compared_kb"] =
        double(g_tex_stats.compared - before) / 1024.0 / double(std::max<int64_t>(1, state.iterations()));
}

void BM_HashingTheBudgetAlone(benchmark::State& state) {
    const uint32_t block = once().block;
    const uint8_t* p = xbox_GetMemoryOffset() + block;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        uint64_t h = 0;
        for (uint32_t i = 0; i < 64; i++) h = vc_hash_plain(p + i * k_spacing, k_bytes, h);
        benchmark::DoNotOptimize(h);
    }
}

BENCHMARK(BM_TextureCacheHit);
BENCHMARK(BM_TextureCacheHitRam);
BENCHMARK(BM_SampledHashAlone);
BENCHMARK(BM_UpkeepOfOnePresentation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashingTheBudgetAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
