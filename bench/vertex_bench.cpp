// The vertex stages' own work, each beside a baseline doing the same work
// in the same run:
// - vc_hash_plain over 64 B, 4 KB and 1 MB beside memcpy of the same bytes
//   (target: at least half memcpy's bandwidth at 1 MB);
// - vtx_convert of a 300-index batch of four arrays (float3 position,
//   D3DCOLOR, packed normal, float2 texture coordinate, interleaved in one
//   28-byte vertex) beside a copy of the same element bytes into the same
//   four-float slots, without conversion (a regression figure).
#include "bench/fair_runs.h"
#include "gpu/vertex_cache.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

void bm_hash(benchmark::State& state) {
    const std::vector<uint8_t> data = pattern(size_t(state.range(0)));
    uint64_t seed = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        seed = vc_hash_plain(data.data(), data.size(), seed);
        benchmark::DoNotOptimize(seed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void bm_memcpy(benchmark::State& state) {
    const std::vector<uint8_t> data = pattern(size_t(state.range(0)));
    std::vector<uint8_t> to(data.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        memcpy(to.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(bm_hash)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(bm_memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);

// 200 vertices of 28 bytes: position (12), colour (4), normal (4), uv (8).
constexpr uint32_t k_stride = 28;
constexpr uint32_t k_batch = 300;

struct batch {
    std::vector<uint8_t> memory = pattern(200 * k_stride + 64);
    vtx_array arrays[4];
    uint32_t index[k_batch];
    std::vector<float> out = std::vector<float>(k_batch * 16);
    batch() {
        const uint8_t* v = memory.data() + 1;  // as unaligned as a game's arrays may be
        arrays[0] = {v, k_stride, 2, 3, 0};
        arrays[1] = {v + 12, k_stride, 0, 4, 3};
        arrays[2] = {v + 16, k_stride, 6, 3, 2};
        arrays[3] = {v + 20, k_stride, 2, 2, 9};
        for (uint32_t i = 0; i < k_batch; i++) index[i] = (i * 7) % 200;
        // Finite floats where the float arrays are.
        for (uint32_t i = 0; i < 200; i++) {
            const float p[3] = {float(i), 1.5f, -2.0f}, uv[2] = {0.25f, 0.75f};
            memcpy(memory.data() + 1 + i * k_stride, p, 12);
            memcpy(memory.data() + 1 + i * k_stride + 20, uv, 8);
        }
    }
};

void bm_vtx_convert_300(benchmark::State& state) {
    batch b;
    for (auto _ : state) {
        for (uint32_t k = 0; k < k_batch; k++) vtx_convert(b.arrays, 4, b.index[k], b.out.data() + k * 16);
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_batch);
}

void bm_copy_300(benchmark::State& state) {
    batch b;
    const uint32_t bytes[4] = {12, 4, 4, 8};
    for (auto _ : state) {
        for (uint32_t k = 0; k < k_batch; k++)
            for (int a = 0; a < 4; a++) {
                float* slot = b.out.data() + k * 16 + a * 4;
                slot[0] = slot[1] = slot[2] = 0;
                slot[3] = 1;
                memcpy(slot, b.arrays[a].data + size_t(b.index[k]) * k_stride, bytes[a]);
            }
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_batch);
}

BENCHMARK(bm_vtx_convert_300);
BENCHMARK(bm_copy_300);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
