// The game's kick to the GPU thread, and the GPU thread at rest.
//
// The kick: from the store of a new DMA_PUT and the kick to the pass that
// makes DMA_GET equal to it, beside a mutex-and-condition ping-pong between
// two threads that does the same: one stores a value and signals, the
// other copies the value and goes back to a wait that is the GPU thread's
// (first watching the flag for a number of pauses, then waiting on the
// condition with the GPU thread's time-out). Each iteration is one round
// trip; the median and the 99th percentile of the round trips are the
// counters. The kick comes at once after DMA_GET followed (gap 0: the
// waiting thread has only just gone back to its wait), or 50 us later (a
// game that builds its next commands first: the waiting thread is asleep
// by then).
//
// At rest: no kick for 100 ms; the counter is the waiting thread's CPU
// time as a share of one core, for the GPU thread (found by its name) and
// for the ping-pong's other thread.
//
// The ping-pong's watching takes 0 or 128 pauses: 0 is the wait as the GPU
// thread makes it, 128 what watching the flag before the wait would buy and
// cost. Target: the kick's median at most 2x the ping-pong's, the GPU
// thread at rest at most 2% of a core.
#include "bench/fair_runs.h"
#include "bench/thread_clock.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "kernel/gpu_services.h"
#include "program/address_space.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <immintrin.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr auto k_wait = std::chrono::microseconds(200);  // the GPU thread's RECOMP_ACK_SLEEP_US
constexpr auto k_rest = std::chrono::milliseconds(100);

using clock_type = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& trips) {
    if (trips.empty()) return;
    std::sort(trips.begin(), trips.end());
    state.counters["median_ns"] = trips[trips.size() / 2];
    state.counters["p99_ns"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
}

// The game's work between a DMA_GET it saw and its next kick.
void gap(std::chrono::microseconds us) {
    if (us.count() == 0) return;
    const auto until = clock_type::now() + us;
    while (clock_type::now() < until) _mm_pause();
}

double thread_seconds(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The waiting thread's share of a core while nothing wakes it.
void rest(benchmark::State& state, clockid_t clock) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = thread_seconds(clock);
        const auto w0 = clock_type::now();
        std::this_thread::sleep_for(k_rest);
        cpu += thread_seconds(clock) - c0;
        wall += std::chrono::duration<double>(clock_type::now() - w0).count();
    }
    state.counters["core_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void BM_KickToDmaGet(benchmark::State& state) {
    const std::chrono::microseconds between(state.range(0));
    std::vector<double> trips;
    trips.reserve(1 << 16);
    uint32_t put = recomp_load32(k_dma_put);
    for (auto _ : state) {
        gap(between);
        put += 8;
        const auto start = clock_type::now();
        recomp_store32(k_dma_put, put);
        xbox_nv2a_kick();
        while (recomp_load32(k_dma_get) != put) _mm_pause();
        trips.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - start).count());
    }
    report(state, trips);
}

void BM_GpuThreadAtRest(benchmark::State& state) {
    clockid_t clock{};
    if (!bench_threads::thread_clock("nv2a-gpu", &clock)) {
        state.SkipWithError("no thread named nv2a-gpu");
        return;
    }
    rest(state, clock);
}

// The baseline's other thread: the GPU thread's wait for work (the flag
// watched for `spin` pauses, then the condition), and its copy of put to
// get, nothing else.
struct ping_pong {
    explicit ping_pong(int spin) : spin(spin) {}
    const int spin;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> pending{false}, stop{false};
    std::atomic<uint32_t> put{0}, get{0};
    std::atomic<bool> named{false};
    clockid_t clock{};
    void wait() {
        if (pending.exchange(false, std::memory_order_acq_rel)) return;
        for (int i = 0; i < spin; i++) {
            _mm_pause();
            if (pending.load(std::memory_order_relaxed) && pending.exchange(false, std::memory_order_acq_rel)) return;
        }
        std::unique_lock<std::mutex> hold(mu);
        cv.wait_for(hold, k_wait, [this] { return pending.load(std::memory_order_acquire); });
        pending.store(false, std::memory_order_release);
    }
    std::thread other{[this] {
        pthread_getcpuclockid(pthread_self(), &clock);
        named.store(true, std::memory_order_release);
        while (!stop.load(std::memory_order_acquire)) {
            const uint32_t p = put.load(std::memory_order_relaxed);
            if (get.load(std::memory_order_relaxed) != p) get.store(p, std::memory_order_relaxed);
            wait();
        }
    }};
    void kick() {
        if (pending.exchange(true, std::memory_order_acq_rel)) return;
        { std::lock_guard<std::mutex> hold(mu); }
        cv.notify_one();
    }
    ~ping_pong() {
        stop.store(true, std::memory_order_release);
        kick();
        other.join();
    }
};

void BM_MutexConditionPingPong(benchmark::State& state) {
    ping_pong p(int(state.range(0)));
    const std::chrono::microseconds between(state.range(1));
    std::vector<double> trips;
    trips.reserve(1 << 16);
    uint32_t put = 0;
    for (auto _ : state) {
        gap(between);
        put += 8;
        const auto start = clock_type::now();
        p.put.store(put, std::memory_order_relaxed);
        p.kick();
        while (p.get.load(std::memory_order_relaxed) != put) _mm_pause();
        trips.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - start).count());
    }
    report(state, trips);
}

void BM_PingPongAtRest(benchmark::State& state) {
    ping_pong p(int(state.range(0)));
    while (!p.named.load(std::memory_order_acquire)) std::this_thread::yield();
    rest(state, p.clock);
}

BENCHMARK(BM_KickToDmaGet)->ArgName("gap_us")->Arg(0)->Arg(50)->UseRealTime();
BENCHMARK(BM_MutexConditionPingPong)->ArgNames({"spin", "gap_us"})->ArgsProduct({{0, 128}, {0, 50}})->UseRealTime();
BENCHMARK(BM_GpuThreadAtRest)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PingPongAtRest)->ArgName("spin")->Arg(0)->Arg(128)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The GPU threads start with the guest space, as in the program; the
    // walk is off, so a pass is the aperture's words and the copy.
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    FILE* quiet = freopen("/dev/null", "w", stderr);
    if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
    recomp_set_guest_base(xbox_GetMemoryOffset());
    return vlyn_bench::fair_runs_main(
        argc, argv, 15,
        {{"BM_KickToDmaGet/gap_us:0", "BM_MutexConditionPingPong/spin:0/gap_us:0", "median_ns"},
         {"BM_KickToDmaGet/gap_us:50", "BM_MutexConditionPingPong/spin:0/gap_us:50", "median_ns"},
         {"BM_MutexConditionPingPong/spin:128/gap_us:0", "BM_MutexConditionPingPong/spin:0/gap_us:0", "median_ns"},
         {"BM_MutexConditionPingPong/spin:128/gap_us:50", "BM_MutexConditionPingPong/spin:0/gap_us:50", "median_ns"},
         {"BM_GpuThreadAtRest/iterations:3", "BM_PingPongAtRest/spin:0/iterations:3", "core_pct"},
         {"BM_PingPongAtRest/spin:128/iterations:3", "BM_PingPongAtRest/spin:0/iterations:3", "core_pct"}});
}
