// Critical sections beside std::mutex: the uncontended enter/leave pair,
// the same under load (threads taking one lock in turn, a short piece of
// work inside), and the hand-over of the fair lock between two threads
// that really alternate (the guest lock's hand-over beside it is in
// kernel_bench).
#include "bench/fair_runs.h"
#include "bench/pinning.h"
#include "host/fair_lock.h"
#include "platform/sync.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace {

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
    CRITICAL_SECTION cs{};
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        benchmark::ClobberMemory();
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_CriticalSectionRecursiveEnter(benchmark::State& state) {
    CRITICAL_SECTION cs{};
    EnterCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        benchmark::ClobberMemory();
        LeaveCriticalSection(&cs);
    }
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionRecursiveEnter);

// Under load: every thread takes the one lock, updates what it guards and
// does a little work of its own outside it, as guest threads do with the
// kernel's locks.
CRITICAL_SECTION g_loaded_cs{};
std::mutex g_loaded_std;
uint64_t g_guarded = 0;  // written only under the lock being measured

inline void own_work() {
    uint64_t x = 1;
    for (int i = 0; i < 16; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
    }
}

void BM_CriticalSectionUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        EnterCriticalSection(&g_loaded_cs);
        g_guarded += 1;
        benchmark::ClobberMemory();
        LeaveCriticalSection(&g_loaded_cs);
        own_work();
    }
}

void BM_StdMutexUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        g_loaded_std.lock();
        g_guarded += 1;
        benchmark::ClobberMemory();
        g_loaded_std.unlock();
        own_work();
    }
}
BENCHMARK(BM_CriticalSectionUnderLoad)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexUnderLoad)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Two threads that both loop on the lock. A hand-over is measured only where
// one really happens: the fair lock's holder lets it go once the other
// thread is queued, so each iteration hands it to the other thread (a wake
// of it, or the end of its short spin) and the time per iteration is the
// hand-over latency. The plain policy and std::mutex mostly let the
// releasing thread take the lock straight back: they are shown for
// comparison, as contended throughput. Every row counts the iterations in
// which the lock came from the other thread (handed_over, 1 = every one).
host_fair_lock g_fair(true);
host_fair_lock g_plain(false);
std::mutex g_std;

// Shared by the two threads of a run; the first thread sets it up before
// the loop (whose start both wait for). A thread in its last iteration no
// longer waits for the other, nor the other for it.
std::atomic<int> g_last_holder{-1};
std::atomic<int> g_threads_finishing{0};

template <class Lock>
void contended(benchmark::State& state, Lock& lock, bool hand_over) {
    if (state.thread_index() == 0) {
        g_last_holder.store(-1);
        g_threads_finishing.store(0);
    }
    const int me = state.thread_index();
    // Each thread on a core of its own, so that a wait for the other is
    // never a wait for the scheduler.
    const vlyn_bench::pinned on(vlyn_bench::allowed_core(me));
    uint64_t handed = 0, n = 0;
    for (auto _ : state) {
        lock.lock();
        handed += g_last_holder.load(std::memory_order_relaxed) != me;
        g_last_holder.store(me, std::memory_order_relaxed);
        benchmark::ClobberMemory();
        if (++n == uint64_t(state.max_iterations)) g_threads_finishing.fetch_add(1);
        if constexpr (std::is_same_v<Lock, host_fair_lock>) {
            // Until the other thread is queued (or it, or this one, is in
            // its last iteration).
            while (hand_over && lock.waiters() == 0 && g_threads_finishing.load(std::memory_order_relaxed) == 0)
                __builtin_ia32_pause();
        }
        lock.unlock();
    }
    state.counters["handed_over"] = benchmark::Counter(
        double(handed) / double(state.iterations() ? state.iterations() : 1), benchmark::Counter::kAvgThreads);
}

void BM_FairLockHandOver(benchmark::State& state) { contended(state, g_fair, true); }
void BM_PlainLockContended(benchmark::State& state) { contended(state, g_plain, false); }
void BM_StdMutexContended(benchmark::State& state) { contended(state, g_std, false); }
BENCHMARK(BM_FairLockHandOver)->Threads(2)->UseRealTime();
BENCHMARK(BM_PlainLockContended)->Threads(2)->UseRealTime();
BENCHMARK(BM_StdMutexContended)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
