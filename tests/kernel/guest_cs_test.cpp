// Guest critical sections: recursion, contention with its report, the
// single mode, a host lock of its own for every section however many there
// are, the hand-off to a known waiter (and what a leave inside an interrupt
// routine does with it), and the report of a section held against a
// waiting thread.
#include "core/guest_memory.h"
#include "host/thread_sampler.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_timer.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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

long long number_after(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + before.size()));
}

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

// However many sections the game makes, each has a host lock of its own:
// a thread that holds one while it waits for a second thread keeps that
// thread out of no other section (past the table's first 4,096 rows too),
// and the table grows under a thread that waits on one of its rows.
TEST(GuestCriticalSection, EverySectionHasAHostLockOfItsOwn) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the table
    kernel_harness& h = kernel_harness::get();
    const uint32_t base = 0x02000000;  // 16-byte apart sections
    constexpr uint32_t k_sections = 4300;
    for (uint32_t i = 0; i < k_sections; i++) xbox_RtlInitializeCriticalSection(guest_host(base + 16 * i));
    std::set<CRITICAL_SECTION*> locks;
    for (uint32_t i = 0; i < k_sections; i++) locks.insert(xbox_cs_shadow(guest_host(base + 16 * i)));
    EXPECT_EQ(locks.size(), size_t(k_sections)) << "two sections share a host lock";

    const uint32_t held = base + 16 * 4200;
    h.call(k_enter, {held});
    std::atomic<bool> done{false};
    std::thread other([&] {
        g_esp = 0x00E00000;
        for (uint32_t i = 0; i < k_sections; i++) {
            const uint32_t section = base + 16 * i;
            if (section == held) continue;
            h.call(k_enter, {section});
            h.call(k_leave, {section});
        }
        done = true;
    });
    // The holder waits for the other thread, as a game thread joins a worker.
    for (int i = 0; i < 20000 && !done; i++) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done.load()) << "the other thread is kept out of a free section";
    h.call(k_leave, {held});
    other.join();

    // A waiter on the first row while the table grows to four times its
    // size: the row stays where it is, and the waiter gets in.
    const uint32_t first = base;
    h.call(k_enter, {first});
    std::atomic<bool> in{false};
    std::thread waiter([&] {
        g_esp = 0x00E00000;
        h.call(k_enter, {first});
        in = true;
        h.call(k_leave, {first});
    });
    CRITICAL_SECTION* host = xbox_cs_shadow(guest_host(first));
    while (host->Lock.load()->waiters() == 0) std::this_thread::sleep_for(1ms);
    const uint32_t more = 0x02100000;
    for (uint32_t i = 0; i < 4 * k_cs_table_rows; i++) xbox_RtlInitializeCriticalSection(guest_host(more + 16 * i));
    EXPECT_EQ(xbox_cs_shadow(guest_host(first)), host);
    EXPECT_FALSE(in.load());
    h.call(k_leave, {first});
    waiter.join();
    EXPECT_TRUE(in.load());
    EXPECT_TRUE(free_for_another(more + 16 * (4 * k_cs_table_rows - 1)));
    std::ifstream f(h.save_folder() / "xbox_kernel.log");
    std::stringstream log;
    log << f.rdbuf();
    EXPECT_NE(log.str().find("critical-section table grown to 8192 rows"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("table full"), std::string::npos) << log.str();
}

// A section made again where one lay before takes back its row: the same
// host lock, no new row, and a free lock.
TEST(GuestCriticalSection, ASectionMadeAgainTakesBackItsRow) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    h.call(k_init, {section});
    CRITICAL_SECTION* host = xbox_cs_shadow(guest_host(section));
    for (int i = 0; i < 3; i++) {
        h.call(k_enter, {section});
        h.call(k_leave, {section});
        h.call(k_init, {section});
        EXPECT_EQ(xbox_cs_shadow(guest_host(section)), host);
    }
    EXPECT_TRUE(free_for_another(section));
}

// A leave of a section another thread waits for, with a third thread
// waiting to run: inside an interrupt or DPC routine, or at raised IRQL,
// the section's waiter gets the section but no other guest thread runs
// before the routine ends; at passive level the pause lets the lock go,
// and the waiting thread runs at once.
struct leave_case {
    const char* what;
    bool in_dpc;
    uint8_t irql;
    bool others_run_in_the_leave;
};
std::atomic<bool> g_runner_ran{false};
std::atomic<bool> g_ran_in_leave{false}, g_ran_after_waiter_queued{false};
uint32_t g_leave_section;
bool g_expect_others;

void leave_routine() {
    kernel_harness::get().call(k_leave, {g_leave_section});
    g_ran_in_leave = g_runner_ran.load();
    if (!g_expect_others) {
        // The section's waiter has it and queues for the guest lock too.
        for (int i = 0; i < 20000 && xbox_guest_lock_waiters() < 2; i++) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(xbox_guest_lock_waiters(), 2u);
        g_ran_after_waiter_queued = g_runner_ran.load();
    }
}

TEST(GuestCriticalSection, ALeaveInsideARoutineKeepsTheProcessor) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_LOCK_FAIR is read once
    // Hand-overs in arrival order: a thread queued for the guest lock gets
    // it whenever it is let go.
    setenv("RECOMP_LOCK_FAIR", "1", 1);
    kernel_harness& h = kernel_harness::get();
    constexpr uint32_t k_dpc_routine = 0x00011A00;
    h.add_routine(k_dpc_routine, [] {
        leave_routine();
        g_eax = 0;
        g_esp += 4 + 16;
    });
    const uint32_t dpc = h.alloc(32, 8);
    h.call(107, {dpc, k_dpc_routine, 0});
    for (const leave_case& c :
         {leave_case{"in a DPC routine", true, 0, false}, leave_case{"at IRQL 2", false, 2, false},
          leave_case{"at passive level", false, 0, true}}) {
        SCOPED_TRACE(c.what);
        g_leave_section = h.alloc(24);
        g_expect_others = c.others_run_in_the_leave;
        g_runner_ran = false;
        h.call(k_enter, {g_leave_section});
        std::atomic<bool> waiter_in{false};
        std::thread waiter([&] {
            g_esp = 0x00E00000;
            h.call(k_enter, {g_leave_section});
            waiter_in = true;
            h.call(k_leave, {g_leave_section});
        });
        CRITICAL_SECTION* host = xbox_cs_shadow(guest_host(g_leave_section));
        while (host->Lock.load()->waiters() == 0) std::this_thread::sleep_for(1ms);
        xbox_guest_lock_acquire();
        std::thread runner([] {
            xbox_guest_lock_acquire();
            g_runner_ran = true;
            xbox_guest_lock_release();
        });
        while (xbox_guest_lock_waiters() == 0) std::this_thread::sleep_for(1ms);
        if (c.in_dpc) {
            kernel_run_dpc(dpc, 0, 0);
        } else {
            g_current_irql = c.irql;
            leave_routine();
            g_current_irql = 0;
        }
        EXPECT_EQ(g_ran_in_leave.load(), c.others_run_in_the_leave);
        if (!c.others_run_in_the_leave) {
            EXPECT_FALSE(g_ran_after_waiter_queued.load()) << "another guest thread ran inside the routine";
        }
        xbox_guest_lock_release();
        runner.join();
        waiter.join();
        EXPECT_TRUE(waiter_in.load());
        EXPECT_TRUE(g_runner_ran.load());
    }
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
    // The waiter's time and the holder's, both from before the 2.1 s the
    // test waited (and not from some other clock's origin).
    const long long waited = number_after(err, " has waited ");
    EXPECT_GE(waited, 2000) << err;
    EXPECT_LT(waited, 60000) << err;
    const std::string held = "       it is held by thread " + std::to_string(host_thread_tid()) + ", taken ";
    ASSERT_NE(err.find(held), std::string::npos) << err;
    const long long taken = number_after(err, held);
    EXPECT_GE(taken, waited) << err;
    EXPECT_LT(taken, 60000) << err;
    EXPECT_NE(err.find(" ms ago from 0x00011004\n"), std::string::npos) << err;
}

// What a pair through the exports counts, as the lock report prints it
// (critical-section hand-overs and free releases) and the contention report
// (enters and leaves): a leave with nobody waiting is a free release, also
// right after a section was contended.
TEST(GuestCriticalSection, PairsCountTheirEntersLeavesAndFreeReleases) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t section = h.alloc(24);
    struct pair_case {
        const char* what;
        int depth;
    };
    for (const pair_case& c : {pair_case{"a pair", 1}, pair_case{"a recursive pair", 3}}) {
        SCOPED_TRACE(c.what);
        const int32_t enters = g_cs_enters.load(), leaves = g_cs_leaves.load();
        const uint64_t handoffs = g_cs_handoffs.load(), free_releases = g_cs_free_releases.load();
        for (int i = 0; i < c.depth; i++) h.call(k_enter, {section});
        for (int i = 0; i < c.depth; i++) h.call(k_leave, {section});
        EXPECT_EQ(g_cs_enters.load(), enters + c.depth);
        EXPECT_EQ(g_cs_leaves.load(), leaves + c.depth);
        EXPECT_EQ(g_cs_handoffs.load(), handoffs);
        EXPECT_EQ(g_cs_free_releases.load(), free_releases + uint64_t(c.depth));
    }
    // Contended once: the waiter, once it is in, no longer counts.
    h.call(k_enter, {section});
    std::thread waiter([&] {
        g_esp = 0x00E00000;
        h.call(k_enter, {section});
        h.call(k_leave, {section});
    });
    CRITICAL_SECTION* host = xbox_cs_shadow(guest_host(section));
    while (host->Lock.load()->waiters() == 0) std::this_thread::sleep_for(1ms);
    const uint64_t handoffs = g_cs_handoffs.load();
    h.call(k_leave, {section});
    waiter.join();
    EXPECT_EQ(g_cs_handoffs.load(), handoffs + 1);
    const uint64_t free_releases = g_cs_free_releases.load();
    h.call(k_enter, {section});
    h.call(k_leave, {section});
    EXPECT_EQ(g_cs_handoffs.load(), handoffs + 1);
    EXPECT_EQ(g_cs_free_releases.load(), free_releases + 1);
}

}  // namespace
