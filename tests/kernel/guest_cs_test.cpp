// Guest critical sections: recursion, contention with its report, the
// single mode, a table run past full (still protected), the hand-off to a
// known waiter, and the report of a section held against a waiting thread.
#include "core/guest_memory.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_lock.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t k_enter = 277, k_init = 291, k_leave = 294;

// Another thread tries the section; true when it got in within the limit.
// The thread is left to finish once the section comes free.
bool another_gets_in_within(uint32_t section, std::chrono::milliseconds limit) {
    auto in = std::make_shared<std::atomic<bool>>(false);
    std::thread([in, section] {
        xbox_RtlEnterCriticalSection(guest_host(section));
        in->store(true);
        xbox_RtlLeaveCriticalSection(guest_host(section));
    }).detach();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!in->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return in->load();
}

bool free_for_another(uint32_t section) { return another_gets_in_within(section, 2000ms); }

TEST(GuestCriticalSection, RecursiveEnterAndLeave) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    EXPECT_EQ(h.call(k_init, {section}).eax, 0u);
    EXPECT_EQ(h.call(k_enter, {section}).eax, 0u);
    EXPECT_EQ(h.call(k_enter, {section}).eax, 0u);
    EXPECT_FALSE(another_gets_in_within(section, 30ms));
    h.call(k_leave, {section});
    h.call(k_leave, {section});
    EXPECT_TRUE(free_for_another(section));
    // The guest's record itself is never touched.
    for (uint32_t i = 0; i < 24; i += 4) EXPECT_EQ(guest_u32(section + i), 0u);
    EXPECT_EQ(h.call(k_enter, {0}).eax, 0u) << "a null section does nothing";
}

TEST(GuestCriticalSection, InitialiseKeepsAHeldSectionHeld) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    h.call(k_enter, {section});
    h.call(k_init, {section});
    EXPECT_FALSE(another_gets_in_within(section, 30ms));
    h.call(k_leave, {section});
    std::this_thread::sleep_for(20ms);
}

// The first 16 contentions of the process are reported, later ones not;
// a leave with the waiter known hands over (and counts it).
TEST(GuestCriticalSection, ContentionIsReportedSixteenTimes) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts the process's contentions
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 18; i++) {
        h.call(k_enter, {section});
        const int32_t entered = g_cs_enters.load();
        std::thread waiter([&] {
            g_esp = 0x00E00000;
            h.call(k_enter, {section});
            h.call(k_leave, {section});
        });
        // The waiter is queued on the section's host lock: it has found the
        // section taken (and reported that) before it queues. Its count of
        // enters alone comes before it even tries.
        CRITICAL_SECTION* host = xbox_cs_shadow(guest_host(section));
        while (g_cs_enters.load() == entered || host->Lock.load()->waiters() == 0) std::this_thread::sleep_for(1ms);
        const uint64_t handoffs = g_cs_handoffs.load();
        h.call(k_leave, {section});
        waiter.join();
        EXPECT_GE(g_cs_handoffs.load(), handoffs + 1) << i;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    int reports = 0;
    for (size_t at = 0; (at = err.find(" waiting on guest lock 0x", at)) != std::string::npos; at++) reports++;
    EXPECT_EQ(reports, 16) << err;
    char want[64];
    snprintf(want, sizeof want, "waiting on guest lock 0x%08X (held by thread ", section);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("  [CS] enters="), std::string::npos);
    EXPECT_NE(err.find(" acquired 0x"), std::string::npos);
}

TEST(GuestCriticalSection, SingleModeMakesEverySectionOneLock) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the mode is chosen once
    setenv("RECOMP_CS_MODE", "single", 1);
    kernel_harness& h = kernel_harness::get();
    const uint32_t a = h.alloc(24), b = h.alloc(24);
    ::testing::internal::CaptureStderr();
    h.call(k_enter, {a});
    EXPECT_FALSE(another_gets_in_within(b, 30ms));
    h.call(k_leave, {a});
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n"),
              std::string::npos);
}

// Past 4,096 sections the table is full: one line in the kernel log, and
// the further sections are still locks.
TEST(GuestCriticalSection, PastAFullTableSectionsStayLocked) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the table
    kernel_harness& h = kernel_harness::get();
    const uint32_t base = 0x02000000;  // 16-byte apart sections: their home rows never collide
    for (uint32_t i = 0; i < 4096; i++) xbox_RtlInitializeCriticalSection(guest_host(base + 16 * i));
    const uint32_t extra = base + 16 * 4096, more = base + 16 * 4097;
    h.call(k_enter, {extra});
    EXPECT_FALSE(another_gets_in_within(extra, 30ms)) << "a section past the full table is still a lock";
    h.call(k_leave, {extra});
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(free_for_another(more));
    std::ifstream f(h.save_folder() / "xbox_kernel.log");
    std::stringstream log;
    log << f.rdbuf();
    const std::string text = log.str();
    const std::string line = "critical-section table full at 4096 entries";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "once";
}

// A thread waiting 2 s for a section another holds is reported with the
// holder; the report itself changes no record.
TEST(GuestCriticalSection, ReportOfASectionHeldAgainstAWaiter) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the report's interval
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    ::testing::internal::CaptureStderr();
    h.call(k_enter, {section});
    std::thread waiter([&] {
        g_esp = 0x00E00000;
        h.call(k_enter, {section});
        h.call(k_leave, {section});
    });
    std::this_thread::sleep_for(2100ms);
    xbox_guest_cs_report();
    h.call(k_leave, {section});
    waiter.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [CS] a guest critical section has been held against a waiting thread:\n"), std::string::npos)
        << err;
    char want[80];
    snprintf(want, sizeof want, " ms for section 0x%08X (from 0x00011004)\n", section);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("       it is held by thread "), std::string::npos) << err;
}

}  // namespace
