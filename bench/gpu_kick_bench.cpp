// The game's kick to the GPU thread: from the store of a new DMA_PUT and the
// kick to the pass that makes DMA_GET equal to it, beside a plain
// mutex-and-condition ping-pong between two threads that does the same: one
// stores a value and signals, the other, waiting on the condition with the
// GPU thread's time-out, copies the value and goes back to its wait. Each
// iteration is one round trip; the median and the 99th percentile of the
// round trips are the counters. Target: the kick's median at most 2x the
// ping-pong's.
#include "bench/fair_runs.h"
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
#include <immintrin.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr auto k_wait = std::chrono::microseconds(200);  // the GPU thread's RECOMP_ACK_SLEEP_US

using clock_type = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& trips) {
    if (trips.empty()) return;
    std::sort(trips.begin(), trips.end());
    state.counters["median_ns"] = trips[trips.size() / 2];
    state.counters["p99_ns"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
}

void BM_KickToDmaGet(benchmark::State& state) {
    std::vector<double> trips;
    trips.reserve(1 << 16);
    uint32_t put = recomp_load32(k_dma_put);
    for (auto _ : state) {
        put += 8;
        const auto start = clock_type::now();
        recomp_store32(k_dma_put, put);
        xbox_nv2a_kick();
        while (recomp_load32(k_dma_get) != put) _mm_pause();
        trips.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - start).count());
    }
    report(state, trips);
}

// The baseline's other thread: the GPU thread's wait for work, and its
// copy of put to get, nothing else.
struct ping_pong {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false, stop = false;
    std::atomic<uint32_t> put{0}, get{0};
    std::thread other{[this] {
        std::unique_lock<std::mutex> hold(mu);
        while (!stop) {
            if (!pending) cv.wait_for(hold, k_wait, [this] { return pending || stop; });
            pending = false;
            const uint32_t p = put.load(std::memory_order_relaxed);
            if (get.load(std::memory_order_relaxed) != p) get.store(p, std::memory_order_relaxed);
        }
    }};
    ~ping_pong() {
        {
            std::lock_guard<std::mutex> hold(mu);
            stop = true;
        }
        cv.notify_one();
        other.join();
    }
};

void BM_MutexConditionPingPong(benchmark::State& state) {
    ping_pong p;
    std::vector<double> trips;
    trips.reserve(1 << 16);
    uint32_t put = 0;
    for (auto _ : state) {
        put += 8;
        const auto start = clock_type::now();
        p.put.store(put, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(p.mu);
            p.pending = true;
        }
        p.cv.notify_one();
        while (p.get.load(std::memory_order_relaxed) != put) _mm_pause();
        trips.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - start).count());
    }
    report(state, trips);
}

BENCHMARK(BM_KickToDmaGet)->UseRealTime();
BENCHMARK(BM_MutexConditionPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The GPU threads start with the guest space, as in the program; the
    // walk is off, so a pass is the aperture's words and the copy.
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    FILE* quiet = freopen("/dev/null", "w", stderr);
    if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
    recomp_set_guest_base(xbox_GetMemoryOffset());
    return vlyn_bench::fair_runs_main(argc, argv);
}
