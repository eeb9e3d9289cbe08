// The kernel timer thread: guest timers (one-shot, periodic, absolute)
// against a clock the test moves, the DPC ring with its limit and several
// producers, the thread serving DPCs and blanks before any timer, a DPC that wakes a guest thread, KeCancelTimer and a running
// routine, interrupts connected, raised and disconnected (the audio unit's
// and the vertical blank), IRQL, the time exports, and the orderly stop.
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "host/clock.h"
#include "host/exit_hooks.h"
#include "kernel/dispatcher.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_lock.h"
#include "kernel/interrupts.h"
#include "kernel/kernel_timer.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt;

constexpr uint32_t k_dpc_routine = 0x00011800, k_isr = 0x00011840, k_setter = 0x00011880, k_waiter = 0x000118C0,
                   k_slow_dpc = 0x00011900, k_self_cancel = 0x00011940, k_sync_routine = 0x00011980;
constexpr int64_t k_second = 1000 * k_ms;

// The clock of the timer thread, moved by the tests. The thread runs from
// the kernel's start on the host's clock: this one starts far past it, so
// that nothing the thread scheduled by the host's clock lies in its future.
std::atomic<uint64_t> g_fake_ms{uint64_t(1) << 40};
uint64_t fake_now() { return g_fake_ms.load(); }

// Waits until the timer thread has made two whole passes (so at least one
// began after the caller's last change).
void wait_passes() {
    const uint64_t start = xbox_kernel_timer_passes();
    for (int i = 0; i < 20000 && xbox_kernel_timer_passes() < start + 2; i++) usleep(250);
    ASSERT_GE(xbox_kernel_timer_passes(), start + 2) << "the timer thread makes no passes";
}
void advance(uint64_t ms) {
    g_fake_ms += ms;
    wait_passes();
}

// DPC runs by their context word; what the routine saw.
std::atomic<int> g_dpc_runs[8];
std::atomic<uint32_t> g_dpc_seen_dpc{0}, g_dpc_seen_arg1{0};
std::atomic<bool> g_dpc_in_callback{false}, g_dpc_held_lock{false}, g_dpc_off_test_thread{false};
std::atomic<uint64_t> g_test_thread{0};

void count_dpc() {
    const uint32_t ctx = routine_arg(1);
    g_dpc_seen_dpc = routine_arg(0);
    g_dpc_seen_arg1 = routine_arg(2);
    g_dpc_in_callback = t_in_callback != 0;
    g_dpc_held_lock = xbox_guest_lock_held();
    g_dpc_off_test_thread = uint64_t(pthread_self()) != g_test_thread.load();
    if (ctx < 8) g_dpc_runs[ctx]++;
    routine_return(0, 16);
}

struct timer_fixture {
    kernel_harness& h = kernel_harness::get();
    timer_fixture() {
        g_test_thread = uint64_t(pthread_self());
        xbox_kernel_timer_set_clock(fake_now);
        h.add_routine(k_dpc_routine, count_dpc);
    }
    uint32_t timer(uint32_t type = 0) {
        const uint32_t t = h.alloc(k_timer_object_size, 8);
        h.call(k_init_timer, {t, type});
        return t;
    }
    uint32_t dpc(uint32_t routine, uint32_t context) {
        const uint32_t d = h.alloc(k_dpc_object_size, 8);
        h.call(k_init_dpc, {d, routine, context});
        return d;
    }
    uint32_t set_timer(uint32_t t, int64_t due, int32_t period, uint32_t d) {
        return h.call(k_set_timer_ex, {t, uint32_t(due), uint32_t(uint64_t(due) >> 32), uint32_t(period), d}).eax;
    }
};

TEST(KernelTimers, OneShotAndPeriodicTimersRunTheirDpcs) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread and its clock
    timer_fixture f;
    const uint32_t periodic = f.timer(0), once = f.timer(1);
    const uint32_t d1 = f.dpc(k_dpc_routine, 1), d2 = f.dpc(k_dpc_routine, 2);
    EXPECT_EQ(guest_u16(d1), 19u);
    EXPECT_EQ(guest_u16(periodic), 8u);
    EXPECT_EQ(guest_u16(once), 9u);
    EXPECT_EQ(f.set_timer(periodic, -k_second, 16, d1), 0u);
    EXPECT_EQ(f.h.call(k_set_timer, {once, uint32_t(-50 * k_ms), 0xFFFFFFFF, d2}).eax, 0u);
    struct step {
        uint64_t advance;
        int periodic_runs, once_runs;
    };
    const std::vector<step> steps = {
        {0, 0, 0}, {49, 0, 0}, {1, 0, 1}, {949, 0, 1}, {1, 1, 1}, {15, 1, 1}, {1, 2, 1}, {16, 3, 1}, {160, 4, 1},
    };
    uint64_t moved = 0;
    for (const step& s : steps) {
        moved += s.advance;
        SCOPED_TRACE(std::to_string(moved) + " ms");
        advance(s.advance);
        EXPECT_EQ(g_dpc_runs[1].load(), s.periodic_runs);
        EXPECT_EQ(g_dpc_runs[2].load(), s.once_runs);
    }
    // The last step was ten periods at once: one run, and the period goes
    // on from then.
    EXPECT_EQ(g_dpc_seen_dpc.load(), d1);
    EXPECT_EQ(g_dpc_seen_arg1.load(), 0u);
    EXPECT_TRUE(g_dpc_in_callback.load());
    EXPECT_TRUE(g_dpc_held_lock.load());
    EXPECT_TRUE(g_dpc_off_test_thread.load());
    EXPECT_EQ(int32_t(guest_u32(periodic + 4)), 1) << "an expired timer is signalled";
    EXPECT_EQ(f.h.call(k_wait_single, {once, 0, 0, 0, timeout_word(f.h, 0)}).eax, 0u);
    EXPECT_EQ(guest_u32(once + 4), 0u) << "a synchronisation timer is taken by the wait";

    // Armed again: the timer was in the table, and is not signalled until
    // it expires again.
    EXPECT_EQ(f.set_timer(periodic, -k_second, 16, d1), 1u);
    EXPECT_EQ(guest_u32(periodic + 4), 0u);
    EXPECT_EQ(f.h.call(k_cancel_timer, {periodic}).eax, 1u);
    advance(2000);
    EXPECT_EQ(g_dpc_runs[1].load(), 4) << "a cancelled timer runs no more";
    EXPECT_EQ(f.h.call(k_cancel_timer, {periodic}).eax, 0u);
}

TEST(KernelTimers, AnAbsoluteDueTimeFiresAtThatTime) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread and its clock
    timer_fixture f;
    const uint32_t ahead = f.timer(), past = f.timer();
    const uint32_t d3 = f.dpc(k_dpc_routine, 3), d4 = f.dpc(k_dpc_routine, 4);
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);  // the thread runs first
    // The system clock goes on while the test's clock stands still: the
    // margins leave room for a slow call between here and the kernel's
    // reading of it.
    const int64_t now = int64_t(xbox_system_time_100ns());
    EXPECT_EQ(f.set_timer(ahead, now + 2000 * k_ms, 0, d3), 0u);
    EXPECT_EQ(f.set_timer(past, now - 500 * k_ms, 0, d4), 0u);
    advance(0);
    EXPECT_EQ(g_dpc_runs[4].load(), 1) << "a time that has passed fires at the next tick";
    EXPECT_EQ(g_dpc_runs[3].load(), 0) << "a future time is not the next tick";
    advance(1800);
    EXPECT_EQ(g_dpc_runs[3].load(), 0);
    advance(200);
    EXPECT_EQ(g_dpc_runs[3].load(), 1);
}

TEST(KernelTimers, AFullTableLeavesTheTimerUnarmed) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts the rows from none taken
    timer_fixture f;
    std::vector<uint32_t> timers;
    for (int i = 0; i < k_kernel_timer_rows + 1; i++) timers.push_back(f.timer());
    for (int i = 0; i < k_kernel_timer_rows; i++) EXPECT_EQ(f.set_timer(timers[i], -k_second, 0, 0), 0u);
    EXPECT_EQ(f.set_timer(timers.back(), -k_second, 0, 0), 0u);
    EXPECT_EQ(f.h.call(k_cancel_timer, {timers.back()}).eax, 0u) << "the 33rd was never armed";
    for (int i = 0; i < k_kernel_timer_rows; i++) EXPECT_EQ(f.h.call(k_cancel_timer, {timers[i]}).eax, 1u);
    // Only guest RAM and the contiguous window hold timers.
    EXPECT_EQ(f.set_timer(0xBEEF0001, -k_second, 0, 0), 0u);
    EXPECT_EQ(f.h.call(k_cancel_timer, {0xBEEF0001}).eax, 0u);
}

TEST(KernelDpcs, TheRingHoldsSixtyThreeAndRunsThemInOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the ring while the timer thread is held up
    timer_fixture f;
    static std::vector<uint32_t> order;  // written by the DPCs, under the guest lock
    static std::atomic<bool> holding{false};
    static uint32_t gate;
    f.h.add_routine(k_setter, [] {
        order.push_back(routine_arg(2));
        routine_return(0, 16);
    });
    // A routine that keeps the timer thread in its DPC until the gate is
    // set (its wait lets the guest lock go): nothing drains the ring meanwhile.
    f.h.add_routine(k_slow_dpc, [] {
        holding = true;
        kernel_harness::get().call(k_wait_single, {gate, 0, 0, 0, 0});
        routine_return(0, 16);
    });
    gate = guest_object(f.h, k_dispatcher_notification_event, 0);
    EXPECT_EQ(f.h.call(k_insert_dpc, {f.dpc(k_slow_dpc, 0), 0, 0}).eax, 1u);
    for (int i = 0; i < 20000 && !holding; i++) usleep(250);
    ASSERT_TRUE(holding.load());
    const uint32_t d = f.dpc(k_setter, 0);
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < k_dpc_ring_slots - 1; i++) EXPECT_EQ(f.h.call(k_insert_dpc, {d, i, 0}).eax, 1u);
    EXPECT_EQ(f.h.call(k_insert_dpc, {d, 99, 0}).eax, 0u) << "the 64th while none is taken";
    EXPECT_EQ(f.h.call(k_insert_dpc, {0, 0, 0}).eax, 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("  [KERNEL] DPC queue full, dropping 0x") +
                       [&] {
                           char b[16];
                           snprintf(b, sizeof b, "%08X\n", d);
                           return std::string(b);
                       }()),
              std::string::npos)
        << err;
    // The gate opens; then the ring drains in order.
    f.h.call(k_set_event, {gate, 0, 0});
    for (int i = 0; i < 20000; i++) {
        xbox_guest_lock_acquire();
        const size_t n = order.size();
        xbox_guest_lock_release();
        if (n == k_dpc_ring_slots - 1) break;
        usleep(250);
    }
    xbox_guest_lock_acquire();
    ASSERT_EQ(order.size(), k_dpc_ring_slots - 1);
    for (uint32_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], i);
    EXPECT_EQ(guest_u32(d + 20), 62u) << "the arguments are stored in the DPC";
    xbox_guest_lock_release();
}

// Producers without the guest lock, all at once: every DPC runs exactly
// once, each producer's in the order it queued them.
std::atomic<int> g_produced_runs[4];
std::atomic<uint32_t> g_last_sequence[4];
std::atomic<bool> g_out_of_order{false};

TEST(KernelDpcs, SeveralProducersLoseNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest lock is off for it
    setenv("RECOMP_GUEST_LOCK", "0", 1);
    timer_fixture f;
    f.h.add_routine(k_setter, [] {
        const uint32_t producer = routine_arg(1), sequence = routine_arg(2);
        if (sequence != g_last_sequence[producer].load() + 1) g_out_of_order = true;
        g_last_sequence[producer] = sequence;
        g_produced_runs[producer]++;
        routine_return(0, 16);
    });
    uint32_t dpcs[4];
    for (uint32_t p = 0; p < 4; p++) dpcs[p] = f.dpc(k_setter, p);
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);  // starts the thread
    constexpr uint32_t k_each = 2000;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < 4; p++)
        producers.emplace_back([&, p] {
            g_esp = 0xF00000 - 0x10000 * p;  // a guest stack each
            for (uint32_t i = 1; i <= k_each;) {
                if (f.h.call(k_insert_dpc, {dpcs[p], i, 0}).eax == 1)
                    i++;
                else
                    usleep(100);  // full: the timer thread drains it every millisecond
            }
        });
    ::testing::internal::CaptureStderr();
    for (std::thread& t : producers) t.join();
    for (int i = 0; i < 20000 &&
                    g_produced_runs[0] + g_produced_runs[1] + g_produced_runs[2] + g_produced_runs[3] < 4 * int(k_each);
         i++)
        usleep(250);
    ::testing::internal::GetCapturedStderr();
    for (int p = 0; p < 4; p++) EXPECT_EQ(g_produced_runs[p].load(), int(k_each)) << "producer " << p;
    EXPECT_FALSE(g_out_of_order.load());
}

std::atomic<uint32_t> g_wake_status{0};

TEST(KernelDpcs, ADpcSetsTheEventAGuestThreadWaitsOn) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread
    timer_fixture f;
    // The DPC sets the guest event its context names.
    f.h.add_routine(k_setter, [] {
        kernel_harness::get().call(k_set_event, {routine_arg(1), 0, 0});
        routine_return(0, 16);
    });
    // (event, time-out word)
    f.h.add_routine(k_waiter, [] {
        g_wake_status = kernel_harness::get().call(k_wait_single, {routine_arg(0), 0, 0, 0, routine_arg(1)}).eax;
        routine_return(0);
    });
    const uint32_t event = guest_object(f.h, k_dispatcher_synchronization_event, 0);
    const uint32_t d = f.dpc(k_setter, event);
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);  // starts the thread
    const uint32_t thread = start_thread(f.h, k_waiter, event, timeout_word(f.h, -10 * k_second));
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(f.h.call(k_insert_dpc, {d, 0, 0}).eax, 1u);
    EXPECT_EQ(join_thread(f.h, thread), 0u);
    EXPECT_EQ(g_wake_status.load(), 0u) << "woken by the DPC, not timed out";
    EXPECT_EQ(guest_u32(event + 4), 0u) << "the waiter took the synchronisation event";
}

std::atomic<bool> g_slow_started{false}, g_slow_finished{false};
std::atomic<uint32_t> g_self_cancel{0xFFFF};
uint32_t g_slow_timer, g_self_timer;

TEST(KernelTimers, CancelWaitsForARunningRoutineButNotFromInsideIt) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread and its clock
    timer_fixture f;
    // A routine that lets the guest lock go in the middle (a blocking call),
    // so that another guest thread can cancel its timer meanwhile.
    f.h.add_routine(k_slow_dpc, [] {
        g_slow_started = true;
        kernel_harness& k = kernel_harness::get();
        k.call(k_delay, {0, 0, routine_arg(1)});
        g_slow_finished = true;
        routine_return(0, 16);
    });
    f.h.add_routine(k_self_cancel, [] {
        g_self_cancel = kernel_harness::get().call(k_cancel_timer, {g_self_timer}).eax;
        routine_return(0, 16);
    });
    g_slow_timer = f.timer();
    g_self_timer = f.timer();
    const uint32_t pause = timeout_word(f.h, -200 * k_ms);
    f.set_timer(g_slow_timer, -10 * k_ms, 10, f.dpc(k_slow_dpc, pause));
    g_fake_ms += 10;
    for (int i = 0; i < 20000 && !g_slow_started; i++) usleep(250);
    ASSERT_TRUE(g_slow_started.load());
    EXPECT_EQ(f.h.call(k_cancel_timer, {g_slow_timer}).eax, 1u);
    EXPECT_TRUE(g_slow_finished.load()) << "KeCancelTimer returned while the routine still ran";

    f.set_timer(g_self_timer, -10 * k_ms, 10, f.dpc(k_self_cancel, 0));
    advance(10);
    advance(0);
    EXPECT_EQ(g_self_cancel.load(), 1u) << "a routine cancels its own timer without waiting for itself";
    advance(50);
    EXPECT_EQ(f.h.call(k_cancel_timer, {g_self_timer}).eax, 0u);
}

std::atomic<int> g_isr_runs[32];
std::atomic<uint32_t> g_isr_object{0}, g_isr_context{0}, g_isr_result{1}, g_isr_pcrtc{0}, g_isr_pmc{0};
std::atomic<bool> g_isr_in_callback{false};

void count_isr() {
    g_isr_object = routine_arg(0);
    g_isr_context = routine_arg(1);
    g_isr_in_callback = t_in_callback != 0;
    const uint32_t vector = guest_u32(routine_arg(0) + 8);
    if (vector < 32) g_isr_runs[vector]++;
    if (vector == k_vector_graphics) {
        g_isr_pcrtc = recomp_load32(k_nv2a_pcrtc_intr);
        g_isr_pmc = recomp_load32(k_nv2a_pmc_intr);
        recomp_store32(k_nv2a_pcrtc_intr, 0);  // acknowledged
        recomp_store32(k_nv2a_pmc_intr, 0);
    }
    routine_return(g_isr_result.load(), 8);
}

uint32_t interrupt_object(kernel_harness& h, uint32_t vector, uint32_t context) {
    const uint32_t o = h.alloc(k_interrupt_object_size, 8);
    h.call(k_init_interrupt, {o, k_isr, context, vector, vector, 0, 0});
    return o;
}

// The thread runs from the kernel's start, timers or not: a DPC queued
// before any timer runs at the next tick, and the vertical blank comes to a
// title that never sets a timer.
TEST(KernelDpcs, TheThreadServesDpcsAndBlanksWithoutATimer) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_VBLANK and the clock
    setenv("RECOMP_VBLANK", "1", 1);
    timer_fixture f;
    f.h.add_routine(k_isr, count_isr);
    EXPECT_EQ(f.h.call(k_insert_dpc, {f.dpc(k_dpc_routine, 5), 0, 0}).eax, 1u);
    for (int i = 0; i < 20000 && g_dpc_runs[5].load() == 0; i++) usleep(250);
    EXPECT_EQ(g_dpc_runs[5].load(), 1) << "the DPC waits for a timer";
    g_isr_result = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.h.call(k_connect, {interrupt_object(f.h, k_vector_graphics, 3)}).eax, 1u);
    advance(20);
    for (int i = 0; i < 20000 && g_isr_runs[3].load() == 0; i++) usleep(250);
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(g_isr_runs[3].load(), 1) << "no vertical blank without a timer";
}

TEST(KernelInterrupts, ConnectedRaisedAndDisconnected) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_isr, count_isr);
    const uint32_t o = interrupt_object(h, 7, 0x7777);
    EXPECT_EQ(guest_u32(o), k_isr);
    EXPECT_EQ(guest_u32(o + 4), 0x7777u);
    EXPECT_EQ(guest_u32(o + 8), 7u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_connect, {o}).eax, 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [KERNEL] KeConnectInterrupt: vector 7 -> routine 0x00011840 context 0x00007777\n"),
              std::string::npos);
    EXPECT_EQ(xbox_GetConnectedInterrupt(7), o);
    xbox_guest_lock_acquire();
    g_isr_result = 1;
    EXPECT_EQ(kernel_raise_interrupt_locked(7), 1) << "claimed";
    g_isr_result = 2;
    EXPECT_EQ(kernel_raise_interrupt_locked(7), 0) << "bit 0 decides: declined";
    xbox_guest_lock_release();
    EXPECT_EQ(g_isr_runs[7].load(), 2);
    EXPECT_EQ(g_isr_object.load(), o);
    EXPECT_EQ(g_isr_context.load(), 0x7777u);
    EXPECT_TRUE(g_isr_in_callback.load());
    EXPECT_EQ(h.call(k_disconnect, {o}).eax, 1u) << "it was connected";
    EXPECT_EQ(xbox_GetConnectedInterrupt(7), 0u) << "really disconnected";
    xbox_guest_lock_acquire();
    EXPECT_EQ(kernel_raise_interrupt_locked(7), -1);
    xbox_guest_lock_release();
    EXPECT_EQ(h.call(k_disconnect, {o}).eax, 0u);
    EXPECT_EQ(g_isr_runs[7].load(), 2);
    // No vector of that number; no object.
    EXPECT_EQ(h.call(k_connect, {interrupt_object(h, 40, 0)}).eax, 0u);
    EXPECT_EQ(xbox_GetConnectedInterrupt(40), 0u);
    EXPECT_EQ(h.call(k_connect, {0}).eax, 0u);
    EXPECT_EQ(h.call(44, {9, 0}).eax, 9u) << "HalGetInterruptVector: the vector is the level";
}

std::atomic<int> g_apu_pending{0};
int apu_pending() { return g_apu_pending.load(); }
const char* apu_line() { return "test unit"; }

TEST(KernelInterrupts, TheTimerThreadRaisesTheAudioInterruptWhilePending) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread and the device hooks
    timer_fixture f;
    f.h.add_routine(k_isr, [] {
        g_apu_pending = 0;  // the routine's work: the unit has nothing more
        count_isr();
    });
    xbox_guest_lock_set_device_hooks({apu_pending, apu_line});
    const uint32_t o = interrupt_object(f.h, k_vector_audio, 5);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.h.call(k_connect, {o}).eax, 1u);
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);  // starts the thread
    wait_passes();
    EXPECT_EQ(g_isr_runs[5].load(), 0) << "nothing pending, nothing raised";
    for (int n = 1; n <= 3; n++) {
        g_apu_pending = 1;
        for (int i = 0; i < 20000 && g_isr_runs[5].load() < n; i++) usleep(250);
        EXPECT_EQ(g_isr_runs[5].load(), n);
    }
    // The guest lock's loop point raises it too.
    g_apu_pending = 1;
    xbox_guest_lock_acquire();
    for (int i = 0; i < 256; i++) xbox_GuestCpuPreempt(0x11000);
    xbox_guest_lock_release();
    EXPECT_EQ(g_isr_runs[5].load(), 4);
    EXPECT_EQ(f.h.call(k_disconnect, {o}).eax, 1u);
    g_apu_pending = 1;
    wait_passes();
    wait_passes();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_isr_runs[5].load(), 4) << "a disconnected routine is not raised";
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [APU] test unit", "  [APU] interrupt #1 -> ISR claimed it", "  [APU] interrupt #3 -> ISR claimed it"}))
        << err;
    EXPECT_GE(g_apu_raised.load(), 3u);
    EXPECT_EQ(g_apu_claimed.load(), g_apu_raised.load());
}

TEST(KernelInterrupts, VerticalBlanksComeEachPeriodWithTheirBits) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_VBLANK and the clock
    setenv("RECOMP_VBLANK", "1", 1);
    setenv("RECOMP_VBLANK_HZ", "50", 1);
    timer_fixture f;
    f.h.add_routine(k_isr, count_isr);
    g_isr_result = 1;
    ::testing::internal::CaptureStderr();
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);  // starts the thread
    wait_passes();
    EXPECT_EQ(g_isr_runs[3].load(), 0) << "nothing connected at vector 3";
    const uint32_t o = interrupt_object(f.h, k_vector_graphics, 3);
    EXPECT_EQ(f.h.call(k_connect, {o}).eax, 1u);
    advance(20);
    const int first = g_isr_runs[3].load();
    EXPECT_GE(first, 1);
    EXPECT_EQ(g_isr_pcrtc.load(), 0x40000001u) << "a blank the kernel raised";
    EXPECT_EQ(g_isr_pmc.load(), 0x01000000u);
    struct step {
        uint64_t advance;
        int more;
    };
    // 50 Hz: every 20 ms; far behind, it starts again from now.
    for (const step& s : std::vector<step>{{19, 0}, {1, 1}, {20, 1}, {200, 1}, {19, 0}, {1, 1}}) {
        const int before = g_isr_runs[3].load();
        advance(s.advance);
        EXPECT_EQ(g_isr_runs[3].load() - before, s.more) << "after " << s.advance << " ms";
    }
    EXPECT_EQ(f.h.call(k_disconnect, {o}).eax, 1u);
    const int last = g_isr_runs[3].load();
    advance(100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_isr_runs[3].load(), last);
    EXPECT_NE(err.find("  [NV2A] vblank -> ISR claimed it\n"), std::string::npos) << err;
}

std::atomic<uint32_t> g_sync_context{0};
std::atomic<bool> g_sync_in_callback{false};

TEST(KernelInterrupts, IrqlAndSynchronizedRoutines) {
    kernel_harness& h = kernel_harness::get();
    g_current_irql = 0;
    EXPECT_EQ(h.call_fast(160, 1, 0).eax, 0u) << "KfRaiseIrql: the level before";
    EXPECT_EQ(xbox_KeCurrentIrql(), 1u);
    EXPECT_EQ(h.call(129, {}).eax, 1u) << "KeRaiseIrqlToDpcLevel";
    EXPECT_EQ(xbox_KeCurrentIrql(), 2u);
    EXPECT_EQ(h.call_fast(160, 1, 0).eax, 2u) << "a raise to a lower level is taken, with a warning";
    EXPECT_EQ(xbox_KeCurrentIrql(), 1u);
    EXPECT_EQ(h.call_fast(161, 0, 0).eax, 0u);
    EXPECT_EQ(xbox_KeCurrentIrql(), 0u);
    h.add_routine(k_sync_routine, [] {
        g_sync_context = routine_arg(0);
        g_sync_in_callback = t_in_callback != 0;
        routine_return(0x5151, 4);
    });
    EXPECT_EQ(h.call(k_synchronize, {0, k_sync_routine, 0xC7}).eax, 0x5151u);
    EXPECT_EQ(g_sync_context.load(), 0xC7u);
    EXPECT_TRUE(g_sync_in_callback.load());
    EXPECT_EQ(t_in_callback, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_synchronize, {0, 0x00011FF0, 0}).eax, 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "  [KERNEL] KeSynchronizeExecution: routine 0x00011FF0 not in dispatch\n"),
              std::string::npos);
}

TEST(KernelTime, ClocksCountersAndTheStall) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const kernel_result f = h.call(127, {});
    EXPECT_EQ(uint64_t(f.edx) << 32 | f.eax, 1000000000u);
    const kernel_result c1 = h.call(126, {});
    const uint64_t start = host_monotonic_ns();
    EXPECT_EQ(h.call(151, {300}).eax, 0u);
    EXPECT_GE(host_monotonic_ns() - start, 300000u) << "the stall waits its microseconds";
    const kernel_result c2 = h.call(126, {});
    EXPECT_GE((uint64_t(c2.edx) << 32 | c2.eax) - (uint64_t(c1.edx) << 32 | c1.eax), 300000u);
    const kernel_result interrupt_time = h.call(125, {});
    EXPECT_EQ((uint64_t(interrupt_time.edx) << 32 | interrupt_time.eax) % 10000, 0u) << "whole milliseconds";
    const uint32_t at = h.alloc(8);
    const uint64_t before = xbox_system_time_100ns();
    EXPECT_EQ(h.call(128, {at}).eax, 0u);
    const uint64_t t = recomp_host_load<uint64_t>(at);
    EXPECT_GE(t, before);
    EXPECT_LE(t, xbox_system_time_100ns());
    EXPECT_EQ(h.call(128, {0x90000000}).eax, 0xC0000005u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(95, {0xDEAD}).eax, 0u) << "the game goes on";
    EXPECT_EQ(h.call(96, {0x1E, 1, 2, 3, 4}).eax, 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [KERNEL] *** KeBugCheck: code=0x0000DEAD ***",
              "  [KERNEL] *** KeBugCheckEx: code=0x0000001E (0x00000001, 0x00000002, 0x00000003, 0x00000004) ***"}));
}

TEST(KernelTimers, TheStopEndsTheThreadEvenWithTheGuestLockHeld) {
    if (vlyn_test::ran_in_fresh_process()) return;  // stops the timer thread for good
    setenv("RECOMP_VBLANK", "1", 1);
    timer_fixture f;
    f.h.add_routine(k_isr, count_isr);
    f.set_timer(f.timer(), -1000 * k_second, 0, 0);
    EXPECT_EQ(f.h.call(k_connect, {interrupt_object(f.h, k_vector_graphics, 0)}).eax, 1u);
    ::testing::internal::CaptureStderr();
    wait_passes();
    // The game's thread holds the lock while the thread wants it for a blank.
    xbox_guest_lock_acquire();
    g_fake_ms += 1000;
    usleep(5000);
    EXPECT_TRUE(xbox_kernel_threads_stop(5000));
    EXPECT_TRUE(xbox_guest_lock_held()) << "the caller gets its lock back";
    xbox_guest_lock_release();
    const uint64_t passes = xbox_kernel_timer_passes();
    usleep(20000);
    EXPECT_EQ(xbox_kernel_timer_passes(), passes) << "no pass after the stop";
    EXPECT_TRUE(xbox_kernel_threads_stop(5000)) << "a second stop has nothing to do";
    ::testing::internal::GetCapturedStderr();
}

// The orderly ways out of the process run the stop hooks before _exit: the
// thread is stopped there too; a stop asked from one of its own routines
// cannot wait for itself, and the thread ends after that pass.
std::atomic<int> g_stop_from_dpc{-1};

TEST(KernelTimers, TheOrderlyWaysOutStopTheThread) {
    if (vlyn_test::ran_in_fresh_process()) return;  // stops the timer thread for good
    timer_fixture f;
    f.h.add_routine(k_setter, [] {
        g_stop_from_dpc = xbox_kernel_threads_stop(1000) ? 1 : 0;
        routine_return(0, 16);
    });
    f.set_timer(f.timer(), -10 * k_ms, 0, f.dpc(k_setter, 0));
    wait_passes();
    g_fake_ms += 10;
    for (int i = 0; i < 20000 && g_stop_from_dpc.load() < 0; i++) usleep(250);
    EXPECT_EQ(g_stop_from_dpc.load(), 0) << "from the thread's own routine: no wait";
    const uint64_t passes = xbox_kernel_timer_passes();
    usleep(20000);
    EXPECT_LE(xbox_kernel_timer_passes(), passes + 1) << "the thread ended after that pass";
    host_exit_hooks_run();  // joins what is left of it
    EXPECT_TRUE(xbox_kernel_threads_stop(1000));
}

}  // namespace
