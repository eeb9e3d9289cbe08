// Critical sections beside std::mutex: the uncontended enter/leave pair,
// the same under load (threads taking one lock in turn, a short piece of
// work inside), and the hand-over of the fair lock between two threads.
#include "bench/fair_runs.h"
#include "host/fair_lock.h"
#include "platform/sync.h"

#include <benchmark/benchmark.h>

#include <mutex>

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

// Two threads that both loop on the lock. A fair lock alternates between
// them, so each iteration is one hand-over (a wake of the other thread and
// its return from sleep): the time per iteration is the hand-over latency.
// The plain policy and std::mutex mostly let the releasing thread take the
// lock straight back, and are shown for comparison.
host_fair_lock g_fair(true);
host_fair_lock g_plain(false);
std::mutex g_std;

template <class Lock>
void contended(benchmark::State& state, Lock& lock) {
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}

void BM_FairLockHandOver(benchmark::State& state) { contended(state, g_fair); }
void BM_PlainLockContended(benchmark::State& state) { contended(state, g_plain); }
void BM_StdMutexContended(benchmark::State& state) { contended(state, g_std); }
BENCHMARK(BM_FairLockHandOver)->Threads(2)->UseRealTime();
BENCHMARK(BM_PlainLockContended)->Threads(2)->UseRealTime();
BENCHMARK(BM_StdMutexContended)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
