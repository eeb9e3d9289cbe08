// One kernel call's round trip as translated code makes it: the arguments
// and return address pushed, the thunk reached through the indirect-call
// road, the dispatcher, a trivial bridge, the stdcall clean-up. Logging is
// off. Beside it, the same trivial work as a plain indirect call of a host
// function; and the road of a blocking ordinal, whose bridge runs with the
// guest lock let go and taken again.
#include "bench/bench_kernel_space.h"
#include "program/address_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "host/fair_lock.h"
#include "kernel/binding.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t k_table = 0x00200000;
constexpr uint32_t k_plain_ordinal = 187;    // outside the release set
constexpr uint32_t k_release_ordinal = 159;  // inside it

void trivial_bridge() { g_eax = recomp_load32(g_esp) + 1; }

struct kernel_space {
    kernel_space() {
        setenv("RECOMP_SLICE_MS", "0", 1);  // every slice point ends a slice
        bench_bind_kernel(k_table);
        for (uint32_t ordinal : {k_plain_ordinal, k_release_ordinal}) {
            g_slot_bridges[ordinal - 1] = trivial_bridge;
            g_slot_arg_bytes[ordinal - 1] = 4;
        }
    }
};
void space() { static kernel_space s; }

uint32_t thunk(uint32_t ordinal) { return 0xFE000000u + 4 * (ordinal - 1); }

// The calls are made as a guest thread makes them: with the guest lock.
struct holding_the_lock {
    holding_the_lock() { xbox_guest_lock_acquire(); }
    ~holding_the_lock() { xbox_guest_lock_release(); }
};

void BM_KernelCall(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_icall(thunk(k_plain_ordinal), 0x00011004);
        benchmark::DoNotOptimize(g_eax);
    }
}

void BM_KernelCallReleasingTheLock(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_icall(thunk(k_release_ordinal), 0x00011004);
        benchmark::DoNotOptimize(g_eax);
    }
}

// The baseline: the same push, a call through a function pointer the
// compiler cannot see through, the same bridge work and clean-up.
void plain_target() {
    g_esp += 4;  // the return address
    trivial_bridge();
    g_esp += 4;  // the argument
}
void (*volatile s_plain)() = plain_target;

void BM_PlainIndirectCall(benchmark::State& state) {
    space();
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_push32(0x00011004);
        s_plain();
        benchmark::DoNotOptimize(g_eax);
    }
}

// A partner thread that contends for a lock for as long as a benchmark
// runs: the benchmark's thread and it hand the lock back and forth.
class partner {
public:
    template <class Body>
    explicit partner(Body body) : t_([this, body] { body(stop_); }) {}
    ~partner() {
        stop_ = true;
        t_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// Two guest threads at slice points with the slice always up: each point
// hands the lock to the other thread, which hands it back at its own.
void BM_GuestLockHandOverAtSlicePoints(benchmark::State& state) {
    space();
    xbox_guest_lock_acquire();
    {
        partner other([](std::atomic<bool>& stop) {
            xbox_guest_lock_acquire();
            while (!stop) xbox_guest_lock_yield_now();
            xbox_guest_lock_release();
        });
        for (auto _ : state) xbox_guest_lock_yield_now();
        xbox_guest_lock_release();
    }
}

// The baseline: the same two threads handing a fair host lock to each
// other at each turn.
host_fair_lock s_fair(true);
void BM_FairLockHandOff(benchmark::State& state) {
    uint64_t n = 0;
    partner other([](std::atomic<bool>& stop) {
        while (!stop) {
            s_fair.lock();
            s_fair.unlock();
        }
    });
    for (auto _ : state) {
        s_fair.lock();
        n++;
        s_fair.unlock();
    }
    benchmark::DoNotOptimize(n);
}

void BM_GuestLockTakeRelease(benchmark::State& state) {
    space();
    for (auto _ : state) {
        xbox_guest_lock_acquire();
        xbox_guest_lock_release();
    }
}

CRITICAL_SECTION s_host_cs;
void BM_HostCriticalSection(benchmark::State& state) {
    for (auto _ : state) {
        EnterCriticalSection(&s_host_cs);
        LeaveCriticalSection(&s_host_cs);
    }
}

void BM_GuestCriticalSection(benchmark::State& state) {
    space();
    void* section = guest_host(0x00300000);
    for (auto _ : state) {
        xbox_RtlEnterCriticalSection(section);
        xbox_RtlLeaveCriticalSection(section);
    }
}

// A second thread exists, as in the program, so that the C library does
// not take its single-threaded shortcuts in one of the two.
struct second_thread {
    std::thread t;
    std::atomic<bool> stop{false};
    second_thread()
        : t([this] {
              while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }) {}
    ~second_thread() {
        stop = true;
        t.join();
    }
};
second_thread s_second;

}  // namespace

BENCHMARK(BM_GuestLockHandOverAtSlicePoints)->UseRealTime();
BENCHMARK(BM_FairLockHandOff)->UseRealTime();
BENCHMARK(BM_GuestLockTakeRelease);
BENCHMARK(BM_HostCriticalSection);
BENCHMARK(BM_GuestCriticalSection);
BENCHMARK(BM_PlainIndirectCall);
BENCHMARK(BM_KernelCall);
BENCHMARK(BM_KernelCallReleasingTheLock);
BENCHMARK_MAIN();
