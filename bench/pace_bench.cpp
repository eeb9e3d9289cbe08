// Frame pacing at 60 frames a second for 5 s on the real clock, beside a
// plain absolute-deadline clock_nanosleep loop of the same frames in the
// same run. Counters: cpu_ms, the processor time of the pacing thread per
// frame (target: at most 10% of the period, 1.67 ms; the baseline's is
// what sleeping alone costs), and the flip-to-flip spread: sd_ms, p1_ms,
// p99_ms, worst_ms. Each frame adds 100 draws, so that the pacer holds it
// as a frame of the game's scene; the vertical-blank service is called in
// the sleep steps as in a run (RECOMP_PACE_VBLANK's default). Three runs of
// each (under taskset -c 0,1 for two cores).
#include "bench/fair_runs.h"
#include "gpu/kelvin_state.h"
#include "gpu/present.h"
#include "host/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr double k_seconds = 5.0, k_fps = 60.0;

double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The counters of one run: processor time per frame and the spread of the
// flip-to-flip times, in ms.
void report(benchmark::State& state, const std::vector<double>& flips, double cpu_s) {
    std::vector<double> dt;
    for (size_t i = 1; i < flips.size(); i++) dt.push_back((flips[i] - flips[i - 1]) * 1000);
    if (dt.empty()) return;
    double mean = 0, sd = 0;
    for (double d : dt) mean += d;
    mean /= double(dt.size());
    for (double d : dt) sd += (d - mean) * (d - mean);
    sd = std::sqrt(sd / double(dt.size()));
    std::vector<double> sorted = dt;
    std::sort(sorted.begin(), sorted.end());
    state.counters["frames"] = double(dt.size());
    state.counters["mean_ms"] = mean;
    state.counters["cpu_ms"] = cpu_s * 1000 / double(dt.size());
    state.counters["sd_ms"] = sd;
    state.counters["p1_ms"] = sorted[sorted.size() / 100];
    state.counters["p99_ms"] = sorted[sorted.size() * 99 / 100];
    state.counters["worst_ms"] = sorted.back();
}

void BM_PaceAt60(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> flips;
        const double cpu0 = thread_cpu_s();
        const int frames = int(k_seconds * k_fps);
        for (int i = 0; i <= frames; i++) {
            // A frame of the game's scene: the pacer holds only those.
            S.draws += 100;
            frame_pace();
            flips.push_back(double(host_wait_clock_now_ns()) * 1e-9);
        }
        report(state, flips, thread_cpu_s() - cpu0);
    }
}
BENCHMARK(BM_PaceAt60)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainSleepAt60(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> flips;
        const double cpu0 = thread_cpu_s();
        const int frames = int(k_seconds * k_fps);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i <= frames; i++) {
            next.tv_nsec += long(1e9 / k_fps);
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            flips.push_back(double(host_wait_clock_now_ns()) * 1e-9);
        }
        report(state, flips, thread_cpu_s() - cpu0);
    }
}
BENCHMARK(BM_PlainSleepAt60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("RECOMP_FPS", "60", 1);
    return vlyn_bench::fair_runs_main(argc, argv, 3);
}
