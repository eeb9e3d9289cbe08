// Reads of the tick count and the performance counter beside a bare
// clock_gettime(CLOCK_MONOTONIC), which both are made of.
#include "bench/fair_runs.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

// The clock id matters: both sides of each pair in main must read the same kind of clock, or the
// ratio would compare different kernel paths.
void BM_ClockGettimeMonotonic(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Taking the filled struct as used keeps the compiler from dropping the work that produced
        // it.
        benchmark::DoNotOptimize(ts);
    }
}

void BM_GetTickCount(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GetTickCount());
}

void BM_QueryPerformanceCounter(benchmark::State& state) {
    for (auto _ : state) {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        benchmark::DoNotOptimize(t);
    }
}

BENCHMARK(BM_ClockGettimeMonotonic);
BENCHMARK(BM_GetTickCount);
BENCHMARK(BM_QueryPerformanceCounter);

}  // namespace

int main(int argc, char** argv) {
    // Each pair names a benchmark and then its baseline, spelled as BENCHMARK registers them, so
    // renaming a function means changing its string here too.
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_GetTickCount", "BM_ClockGettimeMonotonic", ""},
                                       {"BM_QueryPerformanceCounter", "BM_ClockGettimeMonotonic", ""}});
}
