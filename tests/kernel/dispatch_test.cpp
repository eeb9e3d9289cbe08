// The kernel thunk dispatcher: slot bounds, the bridge kinds with the stack
// balanced, slots without a bridge, the guest-lock rule, the per-call log
// budget, the word watch, the summary and its stall check.
#include "core/calls.h"
#include "core/guest_memory.h"
#include "host/clock.h"
#include "kernel/bridges.h"
#include "kernel/guest_lock.h"
#include "kernel/thunk_dispatch.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Spy bridges of every kind, put into a slot in place of its own bridge.
std::atomic<int> g_spy_calls{0};
bool g_spy_saw_lock = false;
uint32_t g_spy_args[3];

void spy_no_args() {
    g_spy_calls++;
    g_spy_saw_lock = xbox_guest_lock_held();
    g_eax = 0x1111;
}
void spy_stdcall() {
    g_spy_calls++;
    g_spy_saw_lock = xbox_guest_lock_held();
    for (int i = 0; i < 3; i++) g_spy_args[i] = recomp_load32(g_esp + 4 * uint32_t(i));
    g_eax = g_spy_args[0] + g_spy_args[1] + g_spy_args[2];
}
void spy_fastcall() {
    g_spy_calls++;
    g_eax = g_ecx * 16 + (g_edx & 0xF);
}
void spy_64bit() {
    g_spy_calls++;
    g_eax = 0x89ABCDEF;
    g_edx = 0x01234567;
}
// Clobbers only what a bridge may: EAX, ECX and EDX.
void spy_clobber() {
    g_spy_calls++;
    g_ecx = 0xBAD0;
    g_edx = 0xBAD1;
    g_eax = 0;
}

class slot_spy {
public:
    slot_spy(uint32_t ordinal, kernel_bridge spy, int32_t arg_bytes) : slot_(ordinal - 1) {
        kernel_harness::get();
        saved_ = g_slot_bridges[slot_];
        saved_bytes_ = g_slot_arg_bytes[slot_];
        g_slot_bridges[slot_] = spy;
        g_slot_arg_bytes[slot_] = arg_bytes;
        g_spy_calls = 0;
    }
    ~slot_spy() {
        g_slot_bridges[slot_] = saved_;
        g_slot_arg_bytes[slot_] = saved_bytes_;
    }

private:
    uint32_t slot_;
    kernel_bridge saved_;
    int32_t saved_bytes_;
};

// Every kind of bridge returns with the stack as the caller expects it and
// the callee-saved registers untouched.
TEST(KernelDispatch, EveryBridgeKindReturnsWithTheStackBalanced) {
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    g_ebx = 0xB0B0B0B0;
    g_esi = 0x51515151;
    g_edi = 0xD1D1D1D1;
    g_ebp = 0xEBEBEBEB;
    {
        slot_spy s(1, spy_no_args, 0);
        EXPECT_EQ(h.call(1, {}).eax, 0x1111u);
    }
    {
        slot_spy s(2, spy_stdcall, 12);
        EXPECT_EQ(h.call(2, {1, 20, 300}).eax, 321u);
        EXPECT_EQ(g_spy_args[2], 300u);
    }
    {
        slot_spy s(160, spy_fastcall, 0);
        EXPECT_EQ(h.call_fast(160, 3, 0x25).eax, 0x35u);
    }
    {
        slot_spy s(126, spy_64bit, 0);
        const kernel_result r = h.call(126, {});
        EXPECT_EQ(r.eax, 0x89ABCDEFu);
        EXPECT_EQ(r.edx, 0x01234567u);
    }
    {
        slot_spy s(99, spy_clobber, 12);  // in the release set: the lock is let go and taken again
        h.call(99, {0, 0, 0});
        EXPECT_EQ(g_spy_calls, 1);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_ebx, 0xB0B0B0B0u);
    EXPECT_EQ(g_esi, 0x51515151u);
    EXPECT_EQ(g_edi, 0xD1D1D1D1u);
    EXPECT_EQ(g_ebp, 0xEBEBEBEBu);
    EXPECT_EQ(g_xbox_kernel_caller, kernel_harness::k_return);
}

// The lock is let go around the bridges of the release set only.
TEST(KernelDispatch, GuestLockIsReleasedAroundBlockingOrdinalsOnly) {
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const struct {
        uint32_t ordinal;
        bool released;
    } rows[] = {{159, true}, {99, true}, {277, true}, {219, true}, {145, false}, {187, false}, {1, false}};
    for (const auto& r : rows) {
        slot_spy s(r.ordinal, spy_stdcall, 12);
        h.call(r.ordinal, {0, 0, 0});
        EXPECT_EQ(g_spy_saw_lock, !r.released) << r.ordinal;
        EXPECT_TRUE(!xbox_guest_lock_held()) << "the harness lets go after the call";
    }
    ::testing::internal::GetCapturedStderr();
}

// A time-critical thread that resumes or suspends another thread keeps the
// lock (and says so once); suspending itself it lets go.
TEST(KernelDispatch, TimeCriticalResumeAndSuspendKeepTheLock) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the one-time lines
    kernel_harness& h = kernel_harness::get();
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), 15));
    ::testing::internal::CaptureStderr();
    {
        slot_spy s(224, spy_stdcall, 8);
        h.call(224, {0x48000001, 0});
        EXPECT_TRUE(g_spy_saw_lock);
        h.call(224, {0x48000001, 0});
    }
    {
        slot_spy s(231, spy_stdcall, 8);
        h.call(231, {0x48000001, 0});
        EXPECT_TRUE(g_spy_saw_lock);
        h.call(231, {0xFFFFFFFE, 0});
        EXPECT_FALSE(g_spy_saw_lock) << "a thread that suspends itself lets the lock go";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string resumed =
        "  [LOCK] a time-critical thread resumed another without letting the guest lock go (RECOMP_TC_HANDOFF=1: as before)\n";
    EXPECT_NE(err.find(resumed), std::string::npos) << err;
    EXPECT_EQ(err.find(resumed), err.rfind(resumed)) << "once";
    EXPECT_NE(err.find("a time-critical thread suspended another"), std::string::npos) << err;
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), 0));
    slot_spy s(224, spy_stdcall, 8);
    h.call(224, {0x48000001, 0});
    EXPECT_FALSE(g_spy_saw_lock);
}

TEST(KernelDispatch, TimeCriticalHandOffAsBefore) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    setenv("RECOMP_TC_HANDOFF", "1", 1);
    kernel_harness& h = kernel_harness::get();
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), 15));
    slot_spy s(224, spy_stdcall, 8);
    ::testing::internal::CaptureStderr();
    h.call(224, {0x48000001, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[LOCK]"), std::string::npos);
    EXPECT_FALSE(g_spy_saw_lock);
    SetThreadPriority(GetCurrentThread(), 0);
}

// Slot 377 is the last; the lookup knows no thunk past it, and a slot out
// of range only pops the return address.
TEST(KernelDispatch, SlotBounds) {
    kernel_harness::get();
    EXPECT_EQ(recomp_lookup_kernel(0xFE000000u + 1508), &kernel_thunk_dispatch);
    EXPECT_EQ(g_kernel_dispatch_slot, 377);
    EXPECT_EQ(recomp_lookup_kernel(0xFE000000u + 1512), nullptr);
    EXPECT_EQ(recomp_lookup_kernel(0xFDFFFFFCu), nullptr);
    EXPECT_EQ(recomp_lookup_kernel(0xFE000000u), &kernel_thunk_dispatch);
    EXPECT_EQ(g_kernel_dispatch_slot, 0);
    ::testing::internal::CaptureStderr();
    g_esp = 0x8000;
    g_eax = 5;
    g_kernel_dispatch_slot = 378;
    kernel_thunk_dispatch();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  [KERNEL] bad slot 378\n");
    EXPECT_EQ(g_eax, 0u);
    EXPECT_EQ(g_esp, 0x8004u);
    g_esp = kernel_harness::k_stack_top;
}

// A slot without a bridge and of unknown size removes only the return
// address, returns 0 and warns once with both lines.
TEST(KernelDispatch, UnbridgedSlotOfUnknownSize) {
    if (vlyn_test::ran_in_fresh_process()) return;  // warnings once per slot
    kernel_harness& h = kernel_harness::get();
    ASSERT_EQ(g_slot_bridges[255], nullptr);
    ASSERT_EQ(g_slot_arg_unknown[255], 1);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        g_eax = 7;
        EXPECT_EQ(h.call(256, {}).eax, 0u);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string warning = "  [KERNEL] WARNING: no bridge for ordinal 256 (slot 255), returning 0\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning), err.rfind(warning));
    EXPECT_NE(err.find("  [KERNEL]   ordinal 256 has no entry in stdcall_args_for_ordinal(). If it takes arguments"),
              std::string::npos);
}

struct budget_case {
    const char* value;
    int lines;  // of the first 5 calls that print both lines
};
// Names the case by its setting, so the test's name is the same in every run.
void PrintTo(const budget_case& c, std::ostream* os) { *os << "RECOMP_KERNEL_LOG_BUDGET=" << c.value; }
class KernelLogBudget : public ::testing::TestWithParam<budget_case> {};

TEST_P(KernelLogBudget, FirstCallsPrintTheirLines) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    setenv("RECOMP_KERNEL_LOG_BUDGET", GetParam().value, 1);
    kernel_harness& h = kernel_harness::get();
    slot_spy s(1, spy_no_args, 0);
    const int64_t before = g_kernel_call_count.load();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) h.call(1, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    int calls = 0, returns = 0;
    for (size_t at = 0; (at = err.find("  [KERNEL] #", at)) != std::string::npos; at++) calls++;
    for (size_t at = 0; (at = err.find("returned 0x00001111", at)) != std::string::npos; at++) returns++;
    const int expected = int(std::max<int64_t>(0, std::min<int64_t>(5, GetParam().lines - before)));
    EXPECT_EQ(calls, expected) << err;
    EXPECT_EQ(returns, expected) << err;
    if (expected) {
        EXPECT_NE(err.find("ordinal 1 (slot 0) esp=0x"), std::string::npos) << err;
    }
}
INSTANTIATE_TEST_SUITE_P(Values, KernelLogBudget,
                         ::testing::Values(budget_case{"0", 0}, budget_case{"-4", 0}, budget_case{"3", 3},
                                           budget_case{"0x1000", 4096}));

// A long run counts past 2^31 and 2^32 kernel calls: the count goes on
// (it is 64 bits) and the per-call lines stay behind their budget.
TEST(KernelDispatch, TheCallCountGoesOnPastThirtyTwoBits) {
    if (vlyn_test::ran_in_fresh_process()) return;  // moves the process's count
    kernel_harness& h = kernel_harness::get();
    slot_spy s(1, spy_no_args, 0);
    for (const int64_t start : {int64_t(INT32_MAX) - 2, int64_t(UINT32_MAX) - 2}) {
        g_kernel_call_count.store(start);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 5; i++) h.call(1, {});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_kernel_call_count.load(), start + 5);
        EXPECT_EQ(err.find("  [KERNEL] #"), std::string::npos) << err;
        EXPECT_EQ(err.find("returned 0x00001111"), std::string::npos) << err;
    }
    EXPECT_EQ(g_spy_calls.load(), 10);
}

// RECOMP_KERNEL_WATCH names a word; a change across a call is reported.
TEST(KernelDispatch, WatchedWordReportsItsChanges) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    setenv("RECOMP_KERNEL_WATCH", "0x00300000", 1);
    kernel_harness& h = kernel_harness::get();
    slot_spy s(
        2,
        [] {
            recomp_store32(0x00300000, recomp_load32(0x00300000) + 1);
            g_eax = 0;
        },
        0);
    set_guest_u32(0x00300000, 0x41);
    ::testing::internal::CaptureStderr();
    h.call(2, {});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "  [KWATCH] ordinal 2 changed Xbox VA 0x00300000: 00000041 -> 00000042\n"),
              std::string::npos);
}

TEST(KernelDispatch, WatchOfAnUnmappedAddressIsRefused) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    setenv("RECOMP_KERNEL_WATCH", "0xFE000000", 1);
    kernel_harness& h = kernel_harness::get();
    slot_spy s(1, spy_no_args, 0);
    ::testing::internal::CaptureStderr();
    h.call(1, {});
    h.call(1, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [KWATCH] RECOMP_KERNEL_WATCH=0xFE000000 names no mapped guest word; nothing is watched\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("changed Xbox VA"), std::string::npos);
}

// Two threads inside blocking calls for 2.5 s and 3 s make a stall report;
// one alone makes none.
TEST(KernelDispatch, SummaryReportsAStallOfEveryThread) {
    if (vlyn_test::ran_in_fresh_process()) return;  // writes the thread table
    kernel_harness::get();
    const uint64_t now = host_coarse_ms();
    auto inside = [&](int row, uint32_t ordinal, uint64_t ms) {
        g_kthreads[row].tid = 1000 + row;
        g_kthreads[row].ordinal = ordinal;
        g_kthreads[row].start_ms = now - ms;
        g_kthreads[row].end_ms = 0;
    };
    g_kthread_n = 2;
    inside(0, 159, 2500);
    inside(1, 159, 3000);
    ::testing::internal::CaptureStderr();
    kernel_dispatch_summary();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [STALL] every guest thread has been blocked or spinning for 25"), std::string::npos) << err;
    EXPECT_NE(err.find("  [THREADS] 2 guest threads have called the kernel:\n"), std::string::npos) << err;
    EXPECT_NE(err.find("     tid 1001   ordinal 159  from 0x00000000  INSIDE for 30"), std::string::npos) << err;

    g_kthreads[0].end_ms = now;  // one thread alone
    ::testing::internal::CaptureStderr();
    kernel_dispatch_summary();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[STALL]"), std::string::npos) << err;
}

}  // namespace

namespace {

// What a spy bridge saw of its own thread's record while inside the call.
struct inside_view {
    uint32_t ordinal, caller;
    uint64_t start, end;
};
inside_view g_inside;
void spy_record() {
    g_spy_calls++;
    const kthread_record* me = kthread_self();
    g_inside = {me->ordinal.load(), me->caller.load(), me->start_ms.load(), me->end_ms.load()};
    g_eax = 0;
}

uint64_t count_in(const std::string& text, const std::string& before, const std::string& after) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return ~uint64_t(0);
    const size_t from = at + before.size();
    const size_t to = text.find(after, from);
    return to == std::string::npos ? ~uint64_t(0) : std::stoull(text.substr(from, to - from));
}

// Every call is counted once in the total, in its ordinal's counter and in
// the calling thread's record, which shows the call inside while it runs
// and ended once it has returned, whichever way the dispatcher takes (its
// first calls print their lines, later ones do not; a bridge that blocks
// lets the lock go): what the summary and the thread table print.
TEST(KernelDispatch, EveryCallIsCountedAndRecordedAsTheSummaryPrintsIt) {
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    struct row {
        uint32_t ordinal;
        int32_t arg_bytes;
    } rows[] = {{2, 12}, {159, 12}};  // outside the release set, and inside it
    // Enough calls that ordinal 2 leads the summary, and that the first of
    // them fall within the log budget when the process is new.
    uint64_t most = 0;
    for (uint32_t i = 0; i < k_kernel_slots; i++)
        if (i != 2) most = std::max<uint64_t>(most, g_ordinal_calls[i].load());
    const uint64_t have = g_ordinal_calls[2].load();
    const int calls = int(std::max<uint64_t>(250, most >= have ? most - have + 1 : 0));
    for (const row& r : rows) {
        SCOPED_TRACE(r.ordinal);
        slot_spy s(r.ordinal, spy_record, r.arg_bytes);
        for (int i = 0; i < (r.ordinal == 2 ? calls : 3); i++) {
            const int64_t total = g_kernel_call_count.load();
            const uint64_t of_ordinal = g_ordinal_calls[r.ordinal].load();
            const kthread_record* me = kthread_self();
            const uint64_t mine = me ? me->calls.load() : 0;
            g_inside = {};
            const uint64_t before_ms = host_coarse_ms();
            h.call(r.ordinal, {0, 0, 0});
            me = kthread_self();
            ASSERT_NE(me, nullptr);
            EXPECT_EQ(g_kernel_call_count.load(), total + 1);
            EXPECT_EQ(g_ordinal_calls[r.ordinal].load(), of_ordinal + 1);
            EXPECT_EQ(me->calls.load(), mine + 1);
            EXPECT_EQ(g_inside.ordinal, r.ordinal);
            EXPECT_EQ(g_inside.caller, kernel_harness::k_return);
            EXPECT_EQ(g_inside.end, 0u) << "inside the call";
            EXPECT_GE(g_inside.start, before_ms);
            EXPECT_GE(me->end_ms.load(), g_inside.start) << "ended";
            EXPECT_LE(me->end_ms.load(), host_coarse_ms());
        }
    }
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    kernel_dispatch_summary();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_in(err, "  [KERNEL] summary: ", " total calls"), uint64_t(g_kernel_call_count.load())) << err;
    EXPECT_EQ(count_in(err, "  [KERNEL]   ordinal   2 x", "\n"), g_ordinal_calls[2].load()) << err;
    ASSERT_NE(err.find("-> tid "), std::string::npos) << err;
    const std::string mine = err.substr(err.find("-> tid "));
    EXPECT_EQ(count_in(mine, "-> tid ", " ordinal"), kthread_self()->tid.load()) << err;
    EXPECT_EQ(count_in(mine, "ordinal ", " "), 159u) << err;
    EXPECT_LT(count_in(mine, "idle for ", " ms"), 1000u) << err;
    EXPECT_EQ(count_in(mine, "(", " calls)"), kthread_self()->calls.load()) << err;
}

// Two threads inside a blocking call: the stall check finds them in their
// records (written by the dispatcher, the start moved back as if they had
// waited 3 s and 2.5 s); once they have returned, their records show the
// calls ended and the check finds nothing.
std::atomic<bool> g_hold_inside{false};
std::atomic<int> g_now_inside{0};
std::atomic<kthread_record*> g_inside_rows[2];
void spy_blocks() {
    g_inside_rows[g_now_inside.fetch_add(1)] = kthread_self();
    while (g_hold_inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_eax = 0;
}

TEST(KernelDispatch, TheStallCheckReadsTheRecordsOfThreadsInsideBlockingCalls) {
    if (vlyn_test::ran_in_fresh_process()) return;  // writes the thread table
    // No log lines: the calls after each thread's first take the common way.
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    kernel_harness& h = kernel_harness::get();
    slot_spy blocks(159, spy_blocks, 12);
    slot_spy first(2, spy_no_args, 0);
    g_hold_inside = true;
    ::testing::internal::CaptureStderr();
    std::thread waiters[2];
    for (int i = 0; i < 2; i++)
        waiters[i] = std::thread([&h, i] {
            g_esp = 0x00E00000 + 0x80000 * uint32_t(i);
            h.call(2, {});
            h.call(159, {0, 0, 0});
        });
    for (int i = 0; i < 20000 && g_now_inside.load() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_now_inside.load(), 2);
    const uint64_t now = host_coarse_ms();
    for (int i = 0; i < 2; i++) {
        kthread_record* r = g_inside_rows[i];
        EXPECT_EQ(r->ordinal.load(), 159u);
        EXPECT_EQ(r->end_ms.load(), 0u) << "inside";
        r->start_ms = now - (i == 0 ? 3000 : 2500);
    }
    kernel_dispatch_summary();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [STALL] every guest thread has been blocked or spinning for 25"), std::string::npos) << err;

    g_hold_inside = false;
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < 2; i++) EXPECT_GE(g_inside_rows[i].load()->end_ms.load(), now) << "ended";
    ::testing::internal::CaptureStderr();
    kernel_dispatch_summary();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[STALL]"), std::string::npos) << err;
}

}  // namespace
