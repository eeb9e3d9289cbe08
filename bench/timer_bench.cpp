// Wake-up jitter of a 1 ms periodic timer-queue timer: for two seconds every
// firing's lateness against its ideal time is recorded, in microseconds.
// A firing's ideal time is its slot on the timer's grid (creation + 1 ms +
// k ms). A timer that finds itself a whole period or more behind its next
// slot skips the slots it missed; the slots served are worked out here by
// the same rule, from the firing times ("skipped" counts the missed ones).
// The counters give the median, the 99th percentile and the worst lateness,
// in microseconds.
#include "bench/fair_runs.h"
#include "host/clock.h"
#include "platform/timers.h"
#include "platform/waits.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct firings {
    std::vector<uint64_t> at_ns;
    std::atomic<size_t> count{0};
};

void note_firing(void* parameter, int /*fired*/) {
    firings* f = static_cast<firings*>(parameter);
    size_t i = f->count.load(std::memory_order_relaxed);
    if (i < f->at_ns.size()) f->at_ns[i] = host_monotonic_ns();
    f->count.store(i + 1, std::memory_order_release);
}

void report(benchmark::State& state, const std::string& name, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    state.counters[name + "_median_us"] = at(0.5);
    state.counters[name + "_p99_us"] = at(0.99);
    state.counters[name + "_max_us"] = us.back();
}

void BM_PeriodicTimerJitter(benchmark::State& state) {
    constexpr uint64_t k_period_ns = 1000000;
    constexpr uint64_t k_run_ms = 2000;
    std::vector<double> lateness_us;
    uint64_t skipped = 0;
    double first_late_us = 0;  // includes starting the timer's thread
    for (auto _ : state) {
        firings f;
        f.at_ns.assign(k_run_ms * 2, 0);
        uint64_t start = host_monotonic_ns();
        HANDLE timer = nullptr;
        if (CreateTimerQueueTimer(&timer, nullptr, note_firing, &f, 1, 1, 0) == 0) {
            state.SkipWithError("CreateTimerQueueTimer failed");
            return;
        }
        Sleep(static_cast<DWORD>(k_run_ms));
        HANDLE done = CreateEventA(nullptr, 1, 0, nullptr);
        DeleteTimerQueueTimer(nullptr, timer, done);
        WaitForSingleObject(done, INFINITE);
        CloseHandle(done);
        size_t n = std::min(f.count.load(std::memory_order_acquire), f.at_ns.size());
        uint64_t slot = start + k_period_ns;  // the first firing's ideal time
        if (n > 0) first_late_us = double(int64_t(f.at_ns[0] - slot)) / 1000.0;
        for (size_t k = 0; k < n; ++k) {
            lateness_us.push_back(double(int64_t(f.at_ns[k] - slot)) / 1000.0);
            slot += k_period_ns;
            if (f.at_ns[k] >= slot + k_period_ns) {
                uint64_t missed = (f.at_ns[k] - slot) / k_period_ns;
                slot += missed * k_period_ns;
                skipped += missed;
            }
        }
    }
    if (lateness_us.empty()) return;
    state.counters["firings"] = double(lateness_us.size());
    state.counters["skipped"] = double(skipped);
    state.counters["first_late_us"] = first_late_us;
    report(state, "late", lateness_us);
}
BENCHMARK(BM_PeriodicTimerJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv, 5); }
