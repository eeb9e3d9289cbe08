// What a translated game pays for the kernel's hot paths, each beside a
// baseline doing the same work in the same run (repetitions interleaved,
// bench/fair_runs.h), built and linked as the program is:
//
// - A kernel call as translated code makes it (argument and return address
//   pushed, the thunk reached through the indirect-call road, the
//   dispatcher, a trivial bridge, the stdcall clean-up), beside a
//   translated indirect call down the same road to a hot translated leaf
//   of this binary doing the same work and reading the coarse clock once,
//   as the dispatcher must for its record.
//   Target: BM_KernelCall <= 1.3 x BM_TranslatedIndirectCallReadingTheClock.
// - A guest critical section entered and left through its exports as
//   translated code calls them (RtlEnterCriticalSection lets the guest lock
//   go around its bridge and takes it again), beside a host critical
//   section, with the direct host form of the guest section as a second
//   row.
//   Target: BM_GuestCriticalSectionThroughThunks <= 2 x BM_KernelCall +
//   BM_GuestLockTakeRelease.
// - The guest lock's uncontended take and release, beside a host lock's.
//   Target: against the tree before the lean take, <= 0.6 x.
// - The guest lock's hand-over at time-slice points between two threads,
//   beside a fair host lock handed over the same way. Both sides really
//   alternate: a holder hands over only once the other thread is queued,
//   and the counter handed_over (the share of iterations in which the
//   other thread held the lock in between) shows it is 1.
//   Target: BM_GuestLockHandOver <= 2 x BM_HostLockHandOver.
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "bench/pinning.h"
#include "core/calls.h"
#include "core/dispatch.h"
#include "core/guest_memory.h"
#include "host/clock.h"
#include "host/fair_lock.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_lock.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

constexpr uint32_t k_table = 0x00200000;
constexpr uint32_t k_plain_ordinal = 187;    // outside the release set
constexpr uint32_t k_release_ordinal = 159;  // inside it
constexpr uint32_t k_enter_cs = 277, k_leave_cs = 294;
constexpr uint32_t k_section = 0x00300000;
constexpr uint32_t k_return = 0x00011004;
constexpr uint32_t k_leaf = 0x00011000, k_clock_leaf = 0x00011010;

void trivial_bridge() { g_eax = recomp_load32(g_esp) + 1; }

// Hot translated leaves of this binary, in the translator's form: the
// argument above the return address, ret 4. The second also reads the
// coarse clock once, as the dispatcher does for a call's record.
std::atomic<uint64_t> s_clock_sink;
[[gnu::noinline]] void sub_00011000() {
    g_eax = recomp_load32(g_esp + 4) + 1;
    recomp_ret(4);
}
[[gnu::noinline]] void sub_00011010() {
    g_eax = recomp_load32(g_esp + 4) + 1;
    s_clock_sink.store(host_coarse_ms(), std::memory_order_relaxed);
    recomp_ret(4);
}
const recomp_table_entry k_leaves[] = {{k_leaf, sub_00011000}, {k_clock_leaf, sub_00011010}};

struct kernel_space {
    kernel_space() {
        setenv("RECOMP_SLICE_MS", "0", 1);  // every slice point ends a slice
        bench_bind_kernel(k_table);
        for (uint32_t ordinal : {k_plain_ordinal, k_release_ordinal}) {
            g_slot_bridges[ordinal - 1] = trivial_bridge;
            g_slot_arg_bytes[ordinal - 1] = 4;
        }
        // The leaves as start-up hands over the game's tables, the flat
        // index built and published by a first indirect call.
        if (k_leaf < g_xbox_code_lo || k_clock_leaf >= g_xbox_code_hi) abort();
        if (!recomp_dispatch_use({k_leaves, 2, nullptr, 0, nullptr, 0, k_leaf, k_clock_leaf}) ||
            recomp_dispatch_init() != 1)
            abort();
        recomp_lookup_chain(k_leaf);
        if (recomp_lookup_chain(k_leaf) != sub_00011000) abort();
    }
};
void space() { static kernel_space s; }

uint32_t thunk(uint32_t ordinal) { return k_guest_thunks + 4 * (ordinal - 1); }

// The calls are made as a guest thread makes them: with the guest lock.
struct holding_the_lock {
    holding_the_lock() { xbox_guest_lock_acquire(); }
    ~holding_the_lock() { xbox_guest_lock_release(); }
};

// One call of translated code through the indirect road with one argument.
[[gnu::always_inline]] inline void translated_call(uint32_t target, uint32_t argument) {
    recomp_push32(argument);
    recomp_icall(target, k_return);
    benchmark::DoNotOptimize(g_eax);
}

void BM_KernelCall(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) translated_call(thunk(k_plain_ordinal), n++);
}

void BM_KernelCallReleasingTheLock(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) translated_call(thunk(k_release_ordinal), n++);
}

void BM_TranslatedIndirectCall(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) translated_call(k_leaf, n++);
}

void BM_TranslatedIndirectCallReadingTheClock(benchmark::State& state) {
    space();
    holding_the_lock hold;
    uint32_t n = 0;
    for (auto _ : state) translated_call(k_clock_leaf, n++);
}

void BM_GuestCriticalSectionThroughThunks(benchmark::State& state) {
    space();
    holding_the_lock hold;
    for (auto _ : state) {
        translated_call(thunk(k_enter_cs), k_section);
        translated_call(thunk(k_leave_cs), k_section);
    }
}

void BM_GuestCriticalSectionDirect(benchmark::State& state) {
    space();
    void* section = guest_host(k_section);
    for (auto _ : state) {
        xbox_RtlEnterCriticalSection(section);
        benchmark::ClobberMemory();
        xbox_RtlLeaveCriticalSection(section);
    }
}

CRITICAL_SECTION s_host_cs;
void BM_HostCriticalSection(benchmark::State& state) {
    for (auto _ : state) {
        EnterCriticalSection(&s_host_cs);
        benchmark::ClobberMemory();
        LeaveCriticalSection(&s_host_cs);
    }
}

void BM_GuestLockTakeRelease(benchmark::State& state) {
    space();
    for (auto _ : state) {
        xbox_guest_lock_acquire();
        benchmark::ClobberMemory();
        xbox_guest_lock_release();
    }
}

host_fair_lock s_host_lock(false);
void BM_HostLockTakeRelease(benchmark::State& state) {
    for (auto _ : state) {
        s_host_lock.lock();
        benchmark::ClobberMemory();
        s_host_lock.unlock();
    }
}

// The two threads of a hand-over, each on a core of its own. The partner
// loops until told to stop and counts the times it held the lock; the
// benchmark's thread counts the iterations in which that count moved.
class hand_over_pair {
public:
    template <class Partner>
    hand_over_pair(benchmark::State& state, Partner partner) : state_(state) {
        int main_cpu = -1, partner_cpu = -1;
        vlyn_bench::placement_cores(vlyn_bench::k_two_cores, &main_cpu, &partner_cpu);
        pin_.emplace(main_cpu);
        t_ = std::thread([this, partner, partner_cpu] {
            vlyn_bench::pinned on(partner_cpu);
            partner(*this);
        });
    }
    ~hand_over_pair() { t_.join(); }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    void partner_held() { turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
    void count(bool handed_over) { handed_over_ += handed_over; }
    void report() {
        state_.counters["handed_over"] =
            benchmark::Counter(double(handed_over_) / double(state_.iterations() ? state_.iterations() : 1));
    }

private:
    benchmark::State& state_;
    std::optional<vlyn_bench::pinned> pin_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> turns_{0};
    uint64_t handed_over_ = 0;
    std::thread t_;
};

// Until another thread is queued for the guest lock (or the pair stops).
void wait_for_guest_waiter(const hand_over_pair& pair) {
    while (g_xbox_guest_cpu_preempt.load(std::memory_order_relaxed) < 1 && !pair.stopping()) __builtin_ia32_pause();
}

// Two guest threads at time-slice points with the slice always up: each
// point hands the lock to the other thread, which hands it back at its own.
void BM_GuestLockHandOver(benchmark::State& state) {
    space();
    xbox_guest_lock_acquire();
    {
        hand_over_pair pair(state, [](hand_over_pair& p) {
            xbox_guest_lock_acquire();
            while (!p.stopping()) {
                p.partner_held();
                wait_for_guest_waiter(p);
                xbox_guest_lock_yield_now();
            }
            xbox_guest_lock_release();
        });
        for (auto _ : state) {
            const uint64_t before = pair.turns();
            wait_for_guest_waiter(pair);
            xbox_guest_lock_yield_now();
            pair.count(pair.turns() != before);
        }
        pair.stop();
        xbox_guest_lock_release();
        pair.report();
    }
}

// The baseline: a fair host lock that the holder hands over once the
// other thread is queued, then queues for again itself.
host_fair_lock s_fair(true);
void wait_for_host_waiter(const hand_over_pair& pair) {
    while (s_fair.waiters() == 0 && !pair.stopping()) __builtin_ia32_pause();
}

void BM_HostLockHandOver(benchmark::State& state) {
    s_fair.lock();
    {
        hand_over_pair pair(state, [](hand_over_pair& p) {
            s_fair.lock();
            while (!p.stopping()) {
                p.partner_held();
                wait_for_host_waiter(p);
                s_fair.unlock();
                s_fair.lock();
            }
            s_fair.unlock();
        });
        for (auto _ : state) {
            const uint64_t before = pair.turns();
            wait_for_host_waiter(pair);
            s_fair.unlock();
            s_fair.lock();
            pair.count(pair.turns() != before);
        }
        pair.stop();
        s_fair.unlock();
        pair.report();
    }
}

}  // namespace

BENCHMARK(BM_TranslatedIndirectCall);
BENCHMARK(BM_TranslatedIndirectCallReadingTheClock);
BENCHMARK(BM_KernelCall);
BENCHMARK(BM_KernelCallReleasingTheLock);
BENCHMARK(BM_HostCriticalSection);
BENCHMARK(BM_GuestCriticalSectionDirect);
BENCHMARK(BM_GuestCriticalSectionThroughThunks);
BENCHMARK(BM_HostLockTakeRelease);
BENCHMARK(BM_GuestLockTakeRelease);
BENCHMARK(BM_HostLockHandOver)->UseRealTime();
BENCHMARK(BM_GuestLockHandOver)->UseRealTime();

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
