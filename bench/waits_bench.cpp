// Event ping-pong between two threads beside the same exchange over plain
// condition variables, and the cost of asking for a pending suspension when
// none is pending (on the path of every time-slice point).
//
// The baseline does what the events do: one mutex, one condition and one
// flag per direction, the flag set under the mutex and the condition woken
// after the unlock. Both run with the two threads on one core (stable: each
// hand-over is a switch on that core) and on two cores (each hand-over is a
// wake-up on the other core), with repetitions in random order.
#include "bench/fair_runs.h"
#include "bench/pinning.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace vlyn_bench;

// Runs the partner's loop on a thread placed as the benchmark asks and the
// caller's loop on the benchmark's own thread.
template <class Partner, class Main>
void placed(benchmark::State& state, Partner partner, Main main_loop) {
    int main_cpu, partner_cpu;
    if (!placement_cores(int(state.range(0)), &main_cpu, &partner_cpu)) {
        state.SkipWithError("not enough cores for this placement");
        return;
    }
    state.SetLabel(placement_name(int(state.range(0))));
    pinned me(main_cpu);
    std::thread echo([&] {
        pinned p(partner_cpu);
        partner();
    });
    main_loop();
    echo.join();
}

void BM_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE pong = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<bool> stop{false};
    placed(
        state,
        [&] {
            for (;;) {
                WaitForSingleObject(ping, INFINITE);
                if (stop.load(std::memory_order_relaxed)) break;
                SetEvent(pong);
            }
        },
        [&] {
            for (auto _ : state) {
                SetEvent(ping);
                WaitForSingleObject(pong, INFINITE);
            }
            stop = true;
            SetEvent(ping);
        });
    CloseHandle(ping);
    CloseHandle(pong);
}

// One direction of the baseline: an auto-reset flag behind a mutex and a
// condition, woken after the unlock.
struct direction {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void signal() {
        {
            std::lock_guard<std::mutex> l(m);
            set = true;
        }
        cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return set; });
        set = false;
    }
};

void BM_CondVarPingPong(benchmark::State& state) {
    direction ping, pong;
    std::atomic<bool> stop{false};
    placed(
        state,
        [&] {
            for (;;) {
                ping.wait();
                if (stop.load(std::memory_order_relaxed)) break;
                pong.signal();
            }
        },
        [&] {
            for (auto _ : state) {
                ping.signal();
                pong.wait();
            }
            stop = true;
            ping.signal();
        });
}

BENCHMARK(BM_EventPingPong)->Arg(k_one_core)->Arg(k_two_cores)->UseRealTime();
BENCHMARK(BM_CondVarPingPong)->Arg(k_one_core)->Arg(k_two_cores)->UseRealTime();

void BM_SuspendPendingNothingPending(benchmark::State& state) {
    // The thread has its own object, as guest threads do.
    HANDLE self = nullptr;
    DuplicateHandle(nullptr, W32_CURRENT_THREAD, nullptr, &self, 0, 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(w32_suspend_pending());
    CloseHandle(self);
}
BENCHMARK(BM_SuspendPendingNothingPending);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
