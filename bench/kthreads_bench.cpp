// Guest threads, waits and the kernel timer thread, each beside a host
// baseline that does the same work in the same run:
// - KeSetEvent to the waiting guest thread running: a ping-pong of two
//   guest threads through two guest events, beside two host threads
//   through two host events;
// - KeWaitForSingleObject on a signalled guest event, beside the host wait
//   on a signalled host event;
// - the 1 ms tick over 5 s (a periodic guest timer's DPC), beside a host
//   thread that sleeps 1 ms at a time: median and 99th percentile of the
//   intervals;
// - KeSetEvent in a DPC to the waiting guest thread running, beside a host
//   thread's SetEvent to a waiting host thread;
// - the GPU kick to the GPU thread's wake, beside a plain condition.
#include "bench/fair_runs.h"
#include "bench/bench_kernel_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "host/clock.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_threads.h"
#include "kernel/kernel_timer.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Times four kinds of work between threads, each against a plain host counterpart: event round
// trips, waits on a signalled event, 1 ms ticks and single wakes. Guest-side work goes through
// kcall, which builds a guest stack frame and takes the indirect-call road; the routines that
// guest threads and DPCs run are host functions entered at made-up code addresses. The guest
// benchmarks must call space() first, since it binds the kernel and registers those addresses.
// Results travel back through file-level statics, which outlive a repetition and are therefore
// reset at the start of each benchmark that uses them.
constexpr uint32_t k_table = 0x00200000;
// Objects sit at fixed offsets from here, spaced so that those of one benchmark do not overlap.
constexpr uint32_t k_data = 0x03800000;  // the benchmarks' guest objects
constexpr uint32_t k_set_event = 145, k_wait_single = 159, k_create_thread = 255, k_init_timer = 113, k_init_dpc = 107,
                   k_set_timer_ex = 150, k_cancel_timer = 97, k_insert_dpc = 119;
constexpr uint32_t k_pong = 0x00011400, k_tick_dpc = 0x00011440, k_dpc_setter = 0x00011480, k_dpc_waiter = 0x000114C0;

// A kernel call as translated code makes it, on the calling thread's stack.
uint32_t kcall(uint32_t ordinal, std::initializer_list<uint32_t> args) {
    // Takes the guest lock just for this call unless the caller already holds it, so a loop that
    // holds it does not pay for a take and release each time.
    const bool had = xbox_guest_lock_held();
    if (!had) xbox_guest_lock_acquire();
    const uint32_t esp = g_esp;
    // Pushed last to first, so the first argument ends up lowest, right above the return address.
    for (auto it = args.end(); it != args.begin();) recomp_push32(*--it);
    // Each ordinal has a 4-byte slot counted from 1: ordinal 145 gives 0xFE000000 + 4 * 144 =
    // 0xFE000240.
    recomp_icall(0xFE000000u + 4 * (ordinal - 1), 0x00011004);
    g_esp = esp;
    if (!had) xbox_guest_lock_release();
    return g_eax;
}
// Valid while g_esp still points at the return address, as on entry: arg(0) is at g_esp + 4,
// arg(1) at g_esp + 8.
uint32_t arg(int i) { return recomp_load32(g_esp + 4 + 4 * uint32_t(i)); }
// The stdcall return: drops the return address and the callee's arguments, so ret(8) moves g_esp
// by 12. It must come last, as arg() reads wrong slots afterwards.
void ret(uint32_t pops) { g_esp += 4 + pops; }

// Writes the event header in place, not signalled. Type 1 resets itself when a wait is satisfied,
// type 0 stays signalled. The 32-bit store also clears the three bytes above the type.
uint32_t guest_event(uint32_t at, uint8_t type) {
    recomp_host_store<uint32_t>(at, type);
    recomp_host_store<int32_t>(at + 4, 0);
    return at;
}

// ---- the guest routines ----

std::atomic<bool> s_pong_stop{false};
// (event to wait on, event to set)
void pong() {
    const uint32_t in = arg(0), out = arg(1);
    for (;;) {
        kcall(k_wait_single, {in, 0, 0, 0, 0});
        // Tested after the wait, so the stopping side must set the flag before its last signal.
        if (s_pong_stop.load(std::memory_order_relaxed)) break;
        kcall(k_set_event, {out, 0, 0});
    }
    // Answers the stopping signal too; the benchmark waits once more after it and would hang
    // without this.
    kcall(k_set_event, {out, 0, 0});
    g_eax = 0;
    ret(8);
}

std::vector<uint64_t> s_ticks;  // written by the tick DPC under the guest lock
void tick_dpc() {
    // Stays within the reserved capacity, so the vector does not reallocate inside a tick; ticks
    // beyond it are dropped.
    if (s_ticks.size() < s_ticks.capacity()) s_ticks.push_back(host_monotonic_ns());
    ret(16);
}

std::atomic<uint64_t> s_set_ns{0};
void dpc_setter() {
    // Stamped before the call, so the measured time includes KeSetEvent itself.
    s_set_ns.store(host_monotonic_ns(), std::memory_order_release);
    // arg(1) is the context given when the DPC was initialised, here the event's address.
    kcall(k_set_event, {arg(1), 0, 0});
    ret(16);
}

std::atomic<uint64_t> s_woke_ns{0};
std::atomic<int> s_woken{0};
std::atomic<bool> s_dpc_stop{false};
void dpc_waiter() {
    const uint32_t event = arg(0);
    while (!s_dpc_stop.load(std::memory_order_relaxed)) {
        kcall(k_wait_single, {event, 0, 0, 0, 0});
        // The stamp goes before the count: time_wakes sees the new count first and then reads the
        // stamp, which must already belong to that wake.
        s_woke_ns.store(host_monotonic_ns(), std::memory_order_release);
        s_woken.fetch_add(1, std::memory_order_release);
    }
    g_eax = 0;
    ret(8);
}

const recomp_table_entry k_routines[] = {
    {k_pong, pong}, {k_tick_dpc, tick_dpc}, {k_dpc_setter, dpc_setter}, {k_dpc_waiter, dpc_waiter}};

// Built once per process through the static in space(); further calls cost a check.
struct kernel_space {
    kernel_space() {
        bench_bind_kernel(k_table);
        recomp_dispatch_use({k_routines, sizeof k_routines / sizeof k_routines[0], nullptr, 0, nullptr, 0, 0, 0});
        xbox_SetThreadMode(1);
    }
};
void space() { static kernel_space s; }

// The two contexts arrive in the routine as arg(0) and arg(1). The handle is read back at once
// because the next thread started reuses the same slot.
uint32_t start_guest_thread(uint32_t routine, uint32_t ctx1, uint32_t ctx2) {
    const uint32_t out = k_data + 0xF00;
    kcall(k_create_thread, {out, 0, 0, 0, 0, ctx1, ctx2, 0, 0, routine});
    return recomp_load32(out);
}

// ---- wake latency: the ping-pong ----

void BM_GuestEventPingPong(benchmark::State& state) {
    space();
    const uint32_t ping = guest_event(k_data, 1), pong_event = guest_event(k_data + 0x10, 1);
    s_pong_stop = false;
    const uint32_t thread = start_guest_thread(k_pong, ping, pong_event);
    // Held across the loop, so the partner's own kernel calls can proceed only while this thread's
    // wait has given the lock up.
    xbox_guest_lock_acquire();
    for (auto _ : state) {
        kcall(k_set_event, {ping, 0, 0});
        kcall(k_wait_single, {pong_event, 0, 0, 0, 0});
    }
    s_pong_stop = true;
    kcall(k_set_event, {ping, 0, 0});
    kcall(k_wait_single, {pong_event, 0, 0, 0, 0});
    // Released before the host wait below, as the ending thread may still need the lock.
    xbox_guest_lock_release();
    WaitForSingleObject(xbox_guest_to_host(thread), INFINITE);
    state.SetLabel("round trip: two wakes");
}

void BM_HostEventPingPong(benchmark::State& state) {
    // Auto-reset and initially clear, like the type 1 guest events.
    HANDLE ping = CreateEventW(nullptr, 0, 0, nullptr), pong_event = CreateEventW(nullptr, 0, 0, nullptr);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop) break;
            SetEvent(pong_event);
        }
        SetEvent(pong_event);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong_event, INFINITE);
    }
    stop = true;
    SetEvent(ping);
    WaitForSingleObject(pong_event, INFINITE);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong_event);
    state.SetLabel("round trip: two wakes");
}

// ---- a wait that does not sleep ----

void BM_WaitOnSignalledGuestObject(benchmark::State& state) {
    space();
    // Type 0 with its state set to 1: a wait does not consume the signal, so every iteration finds
    // it signalled.
    const uint32_t event = guest_event(k_data + 0x20, 0);
    recomp_host_store<int32_t>(event + 4, 1);
    xbox_guest_lock_acquire();
    for (auto _ : state) benchmark::DoNotOptimize(kcall(k_wait_single, {event, 0, 0, 0, 0}));
    xbox_guest_lock_release();
}

void BM_HostWaitOnSignalledEvent(benchmark::State& state) {
    // Manual reset and initially set, so it too stays signalled through each wait.
    HANDLE event = CreateEventW(nullptr, 1, 1, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, INFINITE));
    CloseHandle(event);
}

// ---- the 1 ms tick ----

void report_intervals(benchmark::State& state, const std::vector<uint64_t>& at) {
    // Turns n stamps into n - 1 intervals in microseconds. With fewer than two stamps no counters
    // are set. For 5,000 stamps there are 4,999 intervals: the median is sorted element 2499 and
    // the 99th percentile element 4949.
    std::vector<double> us;
    for (size_t i = 1; i < at.size(); i++) us.push_back(double(at[i] - at[i - 1]) / 1000.0);
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["ticks"] = double(us.size());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}

constexpr int k_tick_seconds = 5;

void BM_KernelTimerTick(benchmark::State& state) {
    space();
    const uint32_t timer = k_data + 0x100, dpc = k_data + 0x140;
    for (auto _ : state) {
        xbox_guest_lock_acquire();
        s_ticks.clear();
        // Room for 6,000 stamps, 1,000 more than 5 s of 1 ms ticks.
        s_ticks.reserve(k_tick_seconds * 1000 + 1000);
        kcall(k_init_timer, {timer, 0});
        kcall(k_init_dpc, {dpc, k_tick_dpc, 0});
        // The due time is a 64-bit value in two halves: -10000 units of 100 ns, meaning 1 ms from
        // now. The 1 after it is the period in milliseconds.
        kcall(k_set_timer_ex, {timer, uint32_t(-10000), 0xFFFFFFFF, 1, dpc});
        // The tick DPC writes under the guest lock, so it must be free while this thread sleeps.
        xbox_guest_lock_release();
        std::this_thread::sleep_for(std::chrono::seconds(k_tick_seconds));
        xbox_guest_lock_acquire();
        kcall(k_cancel_timer, {timer});
        xbox_guest_lock_release();
    }
    xbox_guest_lock_acquire();
    report_intervals(state, s_ticks);
    xbox_guest_lock_release();
}

void BM_HostSleepTick(benchmark::State& state) {
    std::vector<uint64_t> at;
    for (auto _ : state) {
        at.clear();
        at.reserve(k_tick_seconds * 1000 + 1000);
        std::thread ticker([&] {
            const uint64_t end = host_monotonic_ns() + uint64_t(k_tick_seconds) * 1000000000;
            while (host_monotonic_ns() < end) {
                Sleep(1);
                at.push_back(host_monotonic_ns());
            }
        });
        // The join also makes the ticker's stamps visible to report_intervals.
        ticker.join();
    }
    report_intervals(state, at);
}

// ---- one wake at a time ----

// Each iteration lets the woken side go back to sleep first, then kicks it
// and counts the time from the kick's stamp to the wake's.
template <class Kick>
void time_wakes(benchmark::State& state, const std::atomic<int>& wakes, const std::atomic<uint64_t>& from_ns,
                const std::atomic<uint64_t>& woke_ns, Kick kick) {
    // Relies on one counted wake per kick: seen advances by one, so an extra wake would end the
    // next iteration early, with an old stamp.
    int seen = wakes.load(std::memory_order_acquire);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        kick();
        while (wakes.load(std::memory_order_acquire) == seen) __builtin_ia32_pause();
        seen++;
        // Only the span between the stamps counts, not the 200 microsecond pause: stamps 12,000 ns
        // apart report 0.000012 s.
        state.SetIterationTime(
            double(woke_ns.load(std::memory_order_acquire) - from_ns.load(std::memory_order_acquire)) / 1e9);
    }
}

// ---- KeSetEvent in a DPC to the waiting guest thread running ----

void BM_DpcSetEventToGuestThread(benchmark::State& state) {
    space();
    const uint32_t event = guest_event(k_data + 0x200, 1), dpc = k_data + 0x240, timer = k_data + 0x280;
    xbox_guest_lock_acquire();
    kcall(k_init_dpc, {dpc, k_dpc_setter, event});
    kcall(k_init_timer, {timer, 0});
    kcall(k_set_timer_ex, {timer, uint32_t(-10000), 0xFFFFFFFF, 0, 0});  // starts the timer thread
    xbox_guest_lock_release();
    // Reset before the thread starts, since the last repetition left the flag set.
    s_dpc_stop = false;
    s_woken = 0;
    const uint32_t thread = start_guest_thread(k_dpc_waiter, event, 0);
    // The DPC stamps the time of its KeSetEvent.
    time_wakes(state, s_woken, s_set_ns, s_woke_ns, [&] { kcall(k_insert_dpc, {dpc, 0, 0}); });
    s_dpc_stop = true;
    // One more DPC signals the event, so a waiter already asleep wakes and sees the stop flag.
    kcall(k_insert_dpc, {dpc, 0, 0});
    WaitForSingleObject(xbox_guest_to_host(thread), INFINITE);
}

void BM_HostSetEventToHostThread(benchmark::State& state) {
    HANDLE event = CreateEventW(nullptr, 0, 0, nullptr);
    std::atomic<uint64_t> set_ns{0}, woke_ns{0};
    std::atomic<int> woken_count{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            WaitForSingleObject(event, INFINITE);
            woke_ns = host_monotonic_ns();
            woken_count++;
        }
    });
    time_wakes(state, woken_count, set_ns, woke_ns, [&] {
        set_ns = host_monotonic_ns();
        SetEvent(event);
    });
    stop = true;
    SetEvent(event);
    waiter.join();
    CloseHandle(event);
}

// ---- the GPU kick ----

void BM_KickToGpuThreadWake(benchmark::State& state) {
    std::atomic<uint64_t> kicked_ns{0}, woke_ns{0};
    std::atomic<int> wakes{0};
    std::atomic<bool> stop{false};
    std::thread gpu([&] {
        while (!stop) {
            // A wait that ends without a kick adds no wake; it just goes round to test the stop
            // flag again.
            if (!xbox_nv2a_kick_wait(1000000)) continue;
            woke_ns = host_monotonic_ns();
            wakes++;
        }
    });
    time_wakes(state, wakes, kicked_ns, woke_ns, [&] {
        kicked_ns = host_monotonic_ns();
        xbox_nv2a_kick();
    });
    stop = true;
    xbox_nv2a_kick();
    gpu.join();
}

void BM_PlainConditionWake(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
    std::atomic<uint64_t> kicked_ns{0}, woke_ns{0};
    std::atomic<int> wakes{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            std::unique_lock<std::mutex> l(m);
            cv.wait_for(l, std::chrono::seconds(1), [&] { return pending; });
            // False after the one-second timeout. The flag also keeps a kick that comes before the
            // wait from being lost, and hides spurious wakes.
            if (!pending) continue;
            pending = false;
            l.unlock();
            woke_ns = host_monotonic_ns();
            wakes++;
        }
    });
    auto kick = [&] {
        {
            std::lock_guard<std::mutex> l(m);
            pending = true;
        }
        // Notified after the mutex is released, so the woken thread need not block on it.
        cv.notify_one();
    };
    time_wakes(state, wakes, kicked_ns, woke_ns, [&] {
        kicked_ns = host_monotonic_ns();
        kick();
    });
    stop = true;
    kick();
    waiter.join();
}

}  // namespace

// Wall time, because much of a round trip is spent asleep and CPU time would leave that out.
BENCHMARK(BM_GuestEventPingPong)->UseRealTime();
BENCHMARK(BM_HostEventPingPong)->UseRealTime();
BENCHMARK(BM_WaitOnSignalledGuestObject);
BENCHMARK(BM_HostWaitOnSignalledEvent);
BENCHMARK(BM_KernelTimerTick)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostSleepTick)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Uses the times set by time_wakes. The count is fixed because the pauses are not in the reported
// time: 2,000 iterations sleep at least 0.4 s.
BENCHMARK(BM_DpcSetEventToGuestThread)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostSetEventToHostThread)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KickToGpuThreadWake)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainConditionWake)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
// Pairs each guest benchmark with its host baseline. The tick pair appears twice, for two counters
// whose names must match those set in report_intervals.
int main(int argc, char** argv) {
    // The ticks run 5 s a repetition: five of each.
    return vlyn_bench::fair_runs_main(
        argc, argv, 5,
        {{"BM_GuestEventPingPong", "BM_HostEventPingPong", ""},
         {"BM_WaitOnSignalledGuestObject", "BM_HostWaitOnSignalledEvent", ""},
         {"BM_KernelTimerTick/iterations:1", "BM_HostSleepTick/iterations:1", "median_us"},
         {"BM_KernelTimerTick/iterations:1", "BM_HostSleepTick/iterations:1", "p99_us"},
         {"BM_DpcSetEventToGuestThread/iterations:2000", "BM_HostSetEventToHostThread/iterations:2000", ""},
         {"BM_KickToGpuThreadWake/iterations:2000", "BM_PlainConditionWake/iterations:2000", ""}});
}
