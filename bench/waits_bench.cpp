// Event ping-pong between two threads beside the same exchange over a plain
// std::condition_variable, and the cost of asking for a pending suspension
// when none is pending (on the path of every time-slice point).
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void BM_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE pong = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop.load(std::memory_order_relaxed)) break;
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    stop = true;
    SetEvent(ping);
    echo.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable ping_cv, pong_cv;
    bool ping = false, pong = false, stop = false;
    std::thread echo([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            ping_cv.wait(l, [&] { return ping; });
            ping = false;
            if (stop) break;
            pong = true;
            pong_cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(m);
        ping = true;
        ping_cv.notify_all();
        pong_cv.wait(l, [&] { return pong; });
        pong = false;
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
        ping = true;
    }
    ping_cv.notify_all();
    echo.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

void BM_SuspendPendingNothingPending(benchmark::State& state) {
    GetCurrentThread();  // the thread has its own object, as guest threads do
    for (auto _ : state) benchmark::DoNotOptimize(w32_suspend_pending());
}
BENCHMARK(BM_SuspendPendingNothingPending);

}  // namespace

BENCHMARK_MAIN();
