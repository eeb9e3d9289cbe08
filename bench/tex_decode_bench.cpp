// A 1024 × 1024 DXT1 level decoded by decode_level on four threads, beside
// the same level's block rows decoded on the calling thread alone.
#include "bench/fair_runs.h"
#include "gpu/tex_decode.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t k_side = 1024, k_blocks_per_row = k_side / 4;

// Built once, on the first call, and kept for the whole process, so both benchmarks read the same
// bytes and a reference to them stays valid.
const std::vector<uint8_t>& level() {
    static const std::vector<uint8_t> bytes = [] {
        // A DXT1 block holds 4 x 4 texels in 8 bytes, so the level takes 256 * 256 * 8 = 524288
        // bytes.
        std::vector<uint8_t> out(size_t(k_blocks_per_row) * k_blocks_per_row * 8);
        uint32_t seed = 12345;
        for (uint8_t& b : out) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            b = uint8_t(seed >> 24);
        }
        return out;
    }();
    return bytes;
}

void BM_DxtLevelFourThreads(benchmark::State& state) {
    const std::vector<uint8_t>& source = level();
    // Allocated and zeroed before the loop, so neither is timed.
    std::vector<uint8_t> texels(size_t(k_side) * k_side * 4);
    for (auto _ : state) {
        int r = decode_level(0x0C, source.data(), source.size(), k_side, k_side, 0, texels.data(), texels.size());
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(texels.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = dxt_thread_count();
    // Counts decoded output, 1024 * 1024 * 4 = 4194304 bytes an iteration, not the compressed
    // input.
    state.SetBytesProcessed(int64_t(texels.size()) * int64_t(state.iterations()));
}

void BM_DxtLevelOneThread(benchmark::State& state) {
    const std::vector<uint8_t>& source = level();
    std::vector<uint8_t> texels(size_t(k_side) * k_side * 4);
    // Block rows 0 to 256 are the whole level: it is square, so k_blocks_per_row is also the
    // number of rows.
    const dxt_work whole{0x0C, source.data(), texels.data(), k_side, k_side, k_blocks_per_row, 8, 0, k_blocks_per_row,
                         0};
    for (auto _ : state) {
        dxt_decode_rows(&whole);
        benchmark::DoNotOptimize(texels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(texels.size()) * int64_t(state.iterations()));
}

}  // namespace

// Wall time, since the default processor time covers the calling thread alone and would miss work
// done on others.
BENCHMARK(BM_DxtLevelFourThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DxtLevelOneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    // The thread count is decided on the first S3TC level of the process.
    setenv("RECOMP_DXT_THREADS", "4", 1);
    return vlyn_bench::fair_runs_main(argc, argv, 15, {{"BM_DxtLevelFourThreads", "BM_DxtLevelOneThread", ""}});
}
