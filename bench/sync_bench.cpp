// Critical sections: the uncontended enter/leave pair beside std::mutex,
// and the hand-over of the lock between two threads.
#include "platform/sync.h"

#include "host/fair_lock.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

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

// glibc's mutexes skip their atomic instructions while a process has
// never had a second thread. vlyn always has several, so one is started
// (and ended) first: otherwise std::mutex would be measured on a path it
// never takes in the program.
int main(int argc, char** argv) {
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
