// The guest lock: two guest threads sharing it by time slices, the slice
// point alone, the slice end put off at raised IRQL, the idle marks, the
// switches that turn it off, and the holder report with its stack.
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/instrumentation.h"
#include "host/thread_sampler.h"
#include "kernel/guest_lock.h"
#include "platform/threads.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A translated-style loop: an instrumented entry (a slice point every 256th
// time) and a read-modify-write of guest words that only the lock makes
// safe, with a check that no other thread is inside at the same time.
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};
void count_in_guest_memory(uint32_t mine, uint32_t total, int times) {
    for (int i = 0; i < times; i++) {
        recomp_entry("count", 0x00011300);
        if (g_inside.fetch_add(1) != 0) g_overlap = true;
        recomp_store32(mine, recomp_load32(mine) + 1);
        recomp_store32(total, recomp_load32(total) + 1);
        g_inside.fetch_sub(1);
    }
}

TEST(GuestLock, TwoGuestThreadsShareItBySlices) {
    if (vlyn_test::ran_in_fresh_process()) return;  // slice switches are read once
    setenv("RECOMP_SLICE_MS", "1", 1);
    kernel_harness& h = kernel_harness::get();
    const uint32_t counters = h.alloc(12);
    const int times = 2000000;
    auto guest = [&](uint32_t mine) {
        xbox_guest_lock_acquire();
        count_in_guest_memory(mine, counters + 8, times);
        xbox_guest_lock_release();
    };
    std::thread a(guest, counters), b(guest, counters + 4);
    // Both progress long before either is done.
    bool both = false;
    for (int i = 0; i < 2000 && !both; i++) {
        std::this_thread::sleep_for(1ms);
        // Guest memory is read under the guest lock, as any guest thread reads it.
        xbox_guest_lock_acquire();
        const uint32_t a_now = guest_u32(counters), b_now = guest_u32(counters + 4);
        xbox_guest_lock_release();
        both = a_now > 0 && b_now > 0 && a_now < uint32_t(times) && b_now < uint32_t(times);
    }
    a.join();
    b.join();
    EXPECT_TRUE(both) << "one thread ran alone to its end";
    EXPECT_EQ(guest_u32(counters), uint32_t(times));
    EXPECT_EQ(guest_u32(counters + 4), uint32_t(times));
    EXPECT_EQ(guest_u32(counters + 8), 2u * times) << "no update was lost";
    EXPECT_FALSE(g_overlap.load()) << "the lock was held by two threads";
}

// Alone, a thread whose slice is up lets the lock go and takes it back at
// once, with no hand-over counted.
TEST(GuestLock, ASlicePointAloneTakesTheLockStraightBack) {
    if (vlyn_test::ran_in_fresh_process()) return;  // slice switches are read once
    setenv("RECOMP_SLICE_MS", "0", 1);
    kernel_harness::get();
    xbox_guest_lock_acquire();
    const uint64_t takes = g_lock_acquires.load(), handoffs = g_slice_handoffs.load();
    xbox_guest_lock_yield_now();
    EXPECT_TRUE(xbox_guest_lock_held());
    EXPECT_EQ(g_lock_acquires.load(), takes + 1);
    EXPECT_EQ(g_slice_handoffs.load(), handoffs);
    xbox_guest_lock_release();
    EXPECT_FALSE(xbox_guest_lock_held());
    xbox_guest_lock_yield_now();  // without the lock: nothing to hand over
    EXPECT_FALSE(xbox_guest_lock_held());
}

// At IRQL 2 (or in a callback) the slice end is put off up to 50 ms.
TEST(GuestLock, RaisedIrqlPutsTheSliceEndOff) {
    if (vlyn_test::ran_in_fresh_process()) return;  // slice switches are read once
    setenv("RECOMP_SLICE_MS", "1", 1);
    kernel_harness::get();
    xbox_guest_lock_acquire();
    g_current_irql = 2;
    std::this_thread::sleep_for(10ms);
    const uint64_t takes = g_lock_acquires.load(), raised = g_slice_held_raised.load();
    xbox_guest_lock_yield_now();
    EXPECT_EQ(g_lock_acquires.load(), takes) << "kept the lock";
    EXPECT_EQ(g_slice_held_raised.load(), raised + 1);
    std::this_thread::sleep_for(45ms);
    xbox_guest_lock_yield_now();
    EXPECT_EQ(g_lock_acquires.load(), takes + 1) << "handed over at 50 ms";
    g_current_irql = 0;
    xbox_guest_lock_release();
}

// A new holder's slice starts at its take: with slices of 0 ms its very
// first slice point hands the lock to the thread waiting for it.
TEST(GuestLock, ASliceStartsAtTheTake) {
    if (vlyn_test::ran_in_fresh_process()) return;  // slice switches are read once
    setenv("RECOMP_SLICE_MS", "0", 1);
    setenv("RECOMP_LOCK_FAIR", "1", 1);  // the waiter gets it when it is let go
    kernel_harness::get();
    std::atomic<bool> ran{false};
    std::thread first([] {
        xbox_guest_lock_acquire();  // another thread's take: a new slice
        xbox_guest_lock_release();
    });
    first.join();
    xbox_guest_lock_acquire();
    std::thread waiting([&] {
        xbox_guest_lock_acquire();
        ran = true;
        xbox_guest_lock_release();
    });
    while (xbox_guest_lock_waiters() == 0) std::this_thread::sleep_for(1ms);
    const uint64_t handoffs = g_slice_handoffs.load();
    xbox_guest_lock_yield_now();
    EXPECT_TRUE(ran.load()) << "the first slice point after the take kept the lock";
    EXPECT_EQ(g_slice_handoffs.load(), handoffs + 1);
    EXPECT_TRUE(xbox_guest_lock_held());
    xbox_guest_lock_release();
    waiting.join();
}

// An idle-priority thread takes the lock like any other by default; a
// thread marked idle takes it again at its next slice point.
TEST(GuestLock, IdleThreadsRunUnderTheLockByDefault) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    kernel_harness::get();
    EXPECT_EQ(xbox_guest_lock_idle_takes_lock(), 1);
    std::thread([] {
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), -15));
        xbox_guest_lock_acquire();
        EXPECT_TRUE(xbox_guest_lock_held());
        xbox_guest_lock_mark_idle();
        EXPECT_FALSE(xbox_guest_lock_held());
        ::testing::internal::CaptureStderr();
        xbox_guest_lock_yield_now();
        EXPECT_TRUE(xbox_guest_lock_held()) << "the mark lasts until the next slice point";
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("  [LOCK] a thread left idle priority"),
                  std::string::npos);
        xbox_guest_lock_release();
    }).join();
}

TEST(GuestLock, IdleThreadsWithoutTheLockOnlyWhenAsked) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    setenv("RECOMP_LOCK_IDLE", "0", 1);
    kernel_harness::get();
    EXPECT_EQ(xbox_guest_lock_idle_takes_lock(), 0);
    std::thread([] {
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), -15));
        xbox_guest_lock_acquire();
        EXPECT_FALSE(xbox_guest_lock_held());
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), 0));
        xbox_guest_lock_acquire();
        EXPECT_TRUE(xbox_guest_lock_held());
        xbox_guest_lock_release();
    }).join();
}

struct switch_case {
    const char* value;
    bool on;
};
// Names the case by its setting, so the test's name is the same in every run.
void PrintTo(const switch_case& c, std::ostream* os) { *os << "RECOMP_GUEST_LOCK=" << c.value; }
class GuestLockSwitch : public ::testing::TestWithParam<switch_case> {};

TEST_P(GuestLockSwitch, OnlyExactlyZeroTurnsItOff) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    setenv("RECOMP_GUEST_LOCK", GetParam().value, 1);
    xbox_guest_lock_acquire();
    EXPECT_EQ(xbox_guest_lock_held(), GetParam().on);
    xbox_guest_lock_release();
}
INSTANTIATE_TEST_SUITE_P(Values, GuestLockSwitch,
                         ::testing::Values(switch_case{"0", false}, switch_case{"00", true}, switch_case{"1", true},
                                           switch_case{"", true}));

// A lock held long is reported with its holder; the holder's stack is read
// once per hold while it is stopped.
TEST(GuestLock, ReportNamesAHolderOfHalfASecond) {
    kernel_harness::get();
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        xbox_guest_lock_acquire();
        holding = true;
        while (!done) std::this_thread::sleep_for(5ms);
        xbox_guest_lock_release();
    });
    while (!holding) std::this_thread::yield();
    std::this_thread::sleep_for(600ms);
    ::testing::internal::CaptureStderr();
    xbox_guest_lock_report();
    xbox_guest_lock_report();  // within a second of the first: nothing
    const std::string err = ::testing::internal::GetCapturedStderr();
    done = true;
    holder.join();
    EXPECT_NE(err.find("  [LOCK] thread "), std::string::npos) << err;
    EXPECT_NE(err.find(" has held the guest lock for "), std::string::npos) << err;
    EXPECT_NE(err.find("  [THREADS] "), std::string::npos) << err;
    EXPECT_NE(err.find("  [LOCK] holder's stack ("), std::string::npos) << err;
    EXPECT_EQ(err.find(" has held the guest lock for "), err.rfind(" has held the guest lock for ")) << "once";
}

// The sampler stops a thread, reads where it is, and lets it go on.
TEST(ThreadSampler, ReadsAnotherThreadAndLetsItGo) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spins{0};
    uintptr_t lo = 0, hi = 0;
    std::atomic<bool> ready{false};
    std::thread t([&] {
        host_thread_stack(&lo, &hi);
        tid = host_thread_tid();
        ready = true;
        while (!stop) spins.fetch_add(1);
    });
    while (!ready) std::this_thread::yield();
    host_thread_sample s;
    ASSERT_TRUE(host_sample_thread(tid, lo, hi, &s, 1000));
    EXPECT_NE(s.pc, 0u);
    EXPECT_GE(s.sp, lo);
    EXPECT_LT(s.sp, hi);
    // It runs on (however long a loaded machine keeps it waiting for a turn).
    const uint64_t before = spins.load();
    for (int i = 0; i < 5000 && spins.load() == before; i++) std::this_thread::sleep_for(1ms);
    EXPECT_GT(spins.load(), before) << "the thread runs on";
    stop = true;
    t.join();
    EXPECT_FALSE(host_sample_thread(host_thread_tid(), lo, hi, &s, 10)) << "not the calling thread";
    char symbol[64], image[64];
    uint64_t offset = 0;
    host_symbolize(reinterpret_cast<uint64_t>(&host_sample_thread), symbol, sizeof symbol, &offset, image,
                   sizeof image);
    EXPECT_STREQ(image, "kernel_tests");
    host_symbolize(0, symbol, sizeof symbol, &offset, image, sizeof image);
    EXPECT_STREQ(symbol, "?");
}

// The close at the end of a run waits for the holder to let the lock go;
// the quiet after it waits for a thread inside a kernel call that let the
// lock go, until it is done with guest memory; neither waits for a thread
// that ended inside such a call. A take after the close parks.
TEST(GuestLock, TheCloseWaitsForTheHolderAndTheQuietForThreadsOutside) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the close is for good
    kernel_harness::get();
    std::atomic<int> stage_outside{0}, stage_holder{0};
    std::atomic<bool> go_outside{false}, go_holder{false};
    std::atomic<bool> ran_after_close{false};
    std::thread ended([] {
        xbox_guest_lock_acquire();
        xbox_guest_lock_leave_for_call();  // and ends inside the call
    });
    ended.join();
    std::thread outside([&] {
        xbox_guest_lock_acquire();
        xbox_guest_lock_leave_for_call();
        stage_outside = 1;
        while (!go_outside) std::this_thread::sleep_for(1ms);
        xbox_guest_lock_back_from_call();  // parks
        ran_after_close = true;
    });
    while (stage_outside.load() == 0) std::this_thread::sleep_for(1ms);
    std::thread holder([&] {
        xbox_guest_lock_acquire();
        stage_holder = 1;
        while (!go_holder) std::this_thread::sleep_for(1ms);
        xbox_guest_lock_release();
        xbox_guest_lock_acquire();  // parks
        ran_after_close = true;
    });
    while (stage_holder.load() == 0) std::this_thread::sleep_for(1ms);
    outside.detach();
    holder.detach();

    EXPECT_FALSE(xbox_guest_lock_close(50)) << "the holder still holds it";
    go_holder = true;
    EXPECT_TRUE(xbox_guest_lock_close(20000));
    EXPECT_FALSE(xbox_guest_lock_quiet(50)) << "a thread is still inside its call";
    go_outside = true;
    EXPECT_TRUE(xbox_guest_lock_quiet(20000));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran_after_close.load());
    EXPECT_FALSE(xbox_guest_lock_closed()) << "not to the thread that closed it";
}

}  // namespace
