// Guest threads: the first creation running the game's main routine on
// the calling thread, workers on stacks and information blocks of their
// own, creation until the stacks run out, a thread that ends itself, the
// worker stack slots, sleeps, priorities, suspension and alerts.
#include "core/guest_space.h"
#include "host/clock.h"
#include "kernel/apcs.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_threads.h"
#include "platform/threads.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kt;

// Exercises guest thread creation, ending, stacks, sleeps, priorities, suspension and alerts by
// calling kernel exports through the harness, with small host lambdas registered at fixed guest
// addresses as the thread routines. A routine leaves what it saw in the globals below, and a test
// reads them after the call has returned or the thread has been joined. Tests that need untouched
// process state, such as the first creation or a variable read once, begin with
// ran_in_fresh_process and return at once when it answers true. The others share one process, so
// they release their workers and put the thread's priority back before they end.
constexpr uint32_t k_main_routine = 0x00011400, k_worker = 0x00011440, k_waiter = 0x00011480, k_ender = 0x000114C0,
                   k_apc_routine = 0x00011500, k_alertable = 0x00011540;

// Globals rather than locals because the registered lambdas capture nothing; workers write them
// and the test's thread reads them.
std::atomic<uint32_t> g_seen_ctx1{0}, g_seen_ctx2{0}, g_seen_esp{0}, g_seen_seh{0}, g_seen_fs{0}, g_seen_top{0};
std::atomic<bool> g_seen_lock{false};
std::atomic<uint64_t> g_seen_thread{0};
// Not atomic, so it may be read only once the thread that wrote it has been joined. Sixteen bytes
// is the longest Linux thread name with its terminator.
char g_seen_name[16];

// Runs as the first step of a routine, on the thread that entered it, so the registers, lock state
// and host name are those the thread started with.
void record_entry() {
    g_seen_ctx1 = routine_arg(0);
    g_seen_ctx2 = routine_arg(1);
    g_seen_esp = g_esp;
    g_seen_seh = g_seh_ebp;
    g_seen_fs = g_fs_base;
    g_seen_top = xbox_current_thread_stack_top();
    g_seen_lock = xbox_guest_lock_held();
    g_seen_thread = uint64_t(pthread_self());
    pthread_getname_np(pthread_self(), g_seen_name, sizeof g_seen_name);
}

TEST(GuestThreads, TheFirstCreationRunsTheMainRoutineOnTheCallingThread) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the first creation of the run
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_main_routine, [] {
        record_entry();
        routine_return(0x77);
    });
    const uint32_t out = h.alloc(4);
    ::testing::internal::CaptureStderr();
    // The handle cell is argument 0, the two context words are 5 and 6, and the start routine is
    // 9. The routine has finished by the time this returns, so its records can be read without a
    // join.
    const uint32_t r = h.call(k_create_thread, {out, 0, 0, 0, 0, 0x1111, 0x2222, 0, 0, k_main_routine}).eax;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The status is the creation's own: the routine's 0x77 shows up only in the log line.
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(guest_u32(out), 0xBEEF0001u) << "the provisional handle stays";
    EXPECT_EQ(g_seen_thread.load(), uint64_t(pthread_self())) << "it ran on the calling thread";
    EXPECT_TRUE(g_seen_lock.load()) << "under the guest lock";
    EXPECT_EQ(g_seen_ctx1.load(), 0x1111u);
    EXPECT_EQ(g_seen_ctx2.load(), 0x2222u);
    EXPECT_EQ(g_seen_top.load(), 0u) << "the first thread runs on the main stack";
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [KERNEL] PsCreateSystemThreadEx #1: routine=0x00011400 ctx1=0x00001111 ctx2=0x00002222",
              "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00000077)"}));

    // The provisional handle is no dispatcher object: refused, not followed.
    EXPECT_EQ(h.call(k_set_event, {0xBEEF0001, 0, 0}).eax, 0xC0000008u);
    EXPECT_EQ(h.call(k_wait_single, {0xBEEF0001, 0, 0, 0, 0}).eax, 0xC0000008u);

    // A routine that is not in the dispatch tables starts nothing.
    ::testing::internal::CaptureStderr();
    // Success is reported although nothing ran; the log line is the only sign of the missing
    // routine.
    EXPECT_EQ(h.call(k_create_thread, {out, 0, 0, 0, 0, 0, 0, 0, 0, 0x00011FF0}).eax, 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "  [KERNEL] PsCreateSystemThreadEx: start routine 0x00011FF0 not found in dispatch!\n"),
              std::string::npos);
    // The cell was not cleared after the first creation, so it holds the same provisional value as
    // before.
    EXPECT_EQ(guest_u32(out), 0xBEEF0001u);
}

TEST(GuestThreads, AWorkerRunsOnAStackAndInformationBlockOfItsOwn) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_worker, [] {
        record_entry();
        routine_return(0x55);
    });
    ::testing::internal::CaptureStderr();
    const uint32_t thread = start_thread(h, k_worker, 0xA1, 0xA2);
    ASSERT_NE(thread, 0u);
    // The join must come before any g_seen value is read: until the worker has ended they may
    // still be those of an earlier routine.
    ASSERT_EQ(join_thread(h, thread), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const uint32_t top = g_seen_top.load();
    EXPECT_NE(g_seen_thread.load(), uint64_t(pthread_self()));
    EXPECT_TRUE(g_seen_lock.load());
    EXPECT_EQ(g_seen_ctx1.load(), 0xA1u);
    EXPECT_EQ(g_seen_ctx2.load(), 0xA2u);
    EXPECT_GE(top, k_guest_heap_start) << "a stack from the guest heap";
    // The top lies 16 bytes below the end of the 0x80000-byte block. A block at 0x01000000 gives
    // the top 0x0107FFF0, and taking off 0x7FFF0 leads back to the aligned base.
    EXPECT_EQ((top - 0x7FFF0) % 4096, 0u) << "a page-aligned 512 KB stack";
    // Three words of four bytes each make the 12.
    EXPECT_EQ(g_seen_esp.load(), top - 12) << "ctx2, ctx1 and a return address pushed";
    EXPECT_EQ(g_seen_seh.load(), top - 12);
    EXPECT_GE(g_seen_fs.load(), k_guest_heap_start) << "an information block of its own";
    // Named by its guest thread number, the first thread's being 0.
    unsigned number = 0;
    EXPECT_EQ(sscanf(g_seen_name, "guest-%u", &number), 1) << g_seen_name;
    EXPECT_GE(number, 1u) << g_seen_name;
    char spawned[128];
    // The expected line can be built only now, since the stack top is known only from the worker's
    // own record.
    snprintf(spawned, sizeof spawned,
             "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011440 (ctx=0x000000A1, stack top 0x%08X)", top);
    // The two lines come from two threads that share no lock here: the
    // worker may end before its creator reports the spawn.
    for (const char* line : {static_cast<const char*>(spawned), "  [KERNEL] worker thread returned (eax=0x00000055)"})
        EXPECT_TRUE(vlyn_test::lines_in_order(err, {line})) << line;
    // Its stack went back and is handed out again.
    const uint32_t again = xbox_AllocThreadStack();
    EXPECT_NE(again, 0u);
    xbox_FreeThreadStack(again);
}

// Workers that wait on the host event named by their first context word.
void wait_on_ctx_event() {
    kernel_harness& h = kernel_harness::get();
    h.call(k_nt_wait, {routine_arg(0), 0, 0});
    routine_return(0);
}

TEST(GuestThreads, CreationFailsOnceTheStacksRunOut) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_waiter, wait_on_ctx_event);
    const uint32_t go = nt_event(h, 0, 0);
    std::vector<uint32_t> threads;
    ::testing::internal::CaptureStderr();
    // The workers all block on the one event, so no stack comes back during the loop and the next
    // creation finds none left.
    for (int i = 0; i < k_thread_stacks_max; i++) {
        threads.push_back(start_thread(h, k_waiter, go));
        // start_thread returns the handle, so the creation's status is taken from g_eax, before
        // another kernel call replaces it.
        EXPECT_EQ(g_eax, 0u);
        EXPECT_NE(threads.back(), 0u);
    }
    const uint32_t out = h.alloc(4);
    const uint32_t r = h.call(k_create_thread, {out, 0, 0, 0, 0, go, 0, 0, 0, k_waiter}).eax;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Run inline, the routine would block this thread on an event that only this thread sets,
    // further down.
    EXPECT_EQ(r, 0xC000009Au) << "insufficient resources, not a worker run inline";
    EXPECT_EQ(guest_u32(out), 0u);
    EXPECT_NE(err.find("  [KERNEL] PsCreateSystemThreadEx: out of thread stacks, worker 0x00011480 not started\n"),
              std::string::npos)
        << err;
    // The event has to be set before the joins, or the workers would never end. It stays set, so
    // the worker started afterwards passes its wait at once.
    EXPECT_EQ(h.call(k_nt_set_event, {go, 0}).eax, 0u);
    for (uint32_t t : threads) EXPECT_EQ(join_thread(h, t), 0u);
    // Every stack came back.
    const uint32_t again = start_thread(h, k_waiter, go);
    EXPECT_EQ(g_eax, 0u);
    EXPECT_EQ(join_thread(h, again), 0u);
}

// Both must stay 0: one would show that the ending call returned, the other that it left the
// routine as an exception a handler could catch.
std::atomic<int> g_after_terminate{0}, g_caught{0};

TEST(GuestThreads, AThreadThatEndsItselfLeavesNoFrameRunning) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_ender, [] {
        // Neither the rest of the routine nor a handler of every exception
        // runs once the thread has ended itself.
        try {
            kernel_harness::get().call(k_terminate, {5});
            g_after_terminate = 1;
        } catch (...) {
            g_caught = 1;
        }
        // Reaching this would also produce the "worker thread returned" line, which the test
        // checks is absent.
        routine_return(9);
    });
    ::testing::internal::CaptureStderr();
    const uint32_t thread = start_thread(h, k_ender, 0);
    ASSERT_NE(thread, 0u);
    // The host handle is looked up while the guest handle is still open, because the exit code is
    // asked of the host.
    HANDLE host = xbox_guest_to_host(thread);
    // The order is wait, read the exit code, close: a thread still running has no final code. The
    // negative time-out is relative, five seconds, so a thread that never ends fails the test
    // instead of hanging it.
    ASSERT_EQ(h.call(k_nt_wait, {thread, 0, timeout_word(h, -5000 * k_ms)}).eax, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(host, &code));
    EXPECT_EQ(code, 5u);
    h.call(k_nt_close, {thread});
    EXPECT_EQ(g_after_terminate.load(), 0);
    EXPECT_EQ(g_caught.load(), 0);
    // On a thread not started here the call returns, with the status.
    const kernel_result main = h.call(k_terminate, {5});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(main.eax, 5u);
    EXPECT_TRUE(vlyn_test::lines_in_order(err, {"  [KERNEL] PsTerminateSystemThread: status=0x00000005 (worker)",
                                                "  [KERNEL] PsTerminateSystemThread: status=0x00000005 (main)"}));
    EXPECT_EQ(err.find("worker thread returned"), std::string::npos);
    // Its stack is free again: all eight can be had.
    std::vector<uint32_t> tops;
    // All the stacks are taken before any is freed; a stack the ended thread had kept would make
    // one of these claims return 0.
    for (int i = 0; i < k_thread_stacks_max; i++) tops.push_back(xbox_AllocThreadStack());
    for (uint32_t t : tops) EXPECT_NE(t, 0u);
    for (uint32_t t : tops) xbox_FreeThreadStack(t);
}

TEST(GuestThreads, WorkerStackSlotsLieBelowTheFirstThreadsStack) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts the slots from none taken
    // A top lies 16 bytes below the end of its slot, so slot 0 ends at 0x7C0000.
    EXPECT_EQ(xbox_worker_stack_top(0), 0x7BFFF0u);
    EXPECT_EQ(xbox_worker_stack_top(15) + 0x10, k_guest_stack_limit)
        << "the last slot ends where the first stack's limit is";
    std::vector<int> slots;
    // Claims take the lowest free slot, so from an empty table they come out as 0 to 15 in order.
    for (int i = 0; i < 16; i++) slots.push_back(xbox_worker_stack_alloc());
    for (int i = 0; i < 16; i++) EXPECT_EQ(slots[i], i);
    EXPECT_EQ(xbox_worker_stack_alloc(), -1) << "the seventeenth claim";
    // Valid slots are 0 to 15. Were this number not ignored, the claim below might not get slot 3,
    // the only one given back.
    xbox_worker_stack_free(99);  // ignored
    xbox_worker_stack_free(3);
    EXPECT_EQ(xbox_worker_stack_alloc(), 3);
    for (int s : slots) xbox_worker_stack_free(s);
    EXPECT_EQ(xbox_worker_stack_alloc(), 0);
    xbox_worker_stack_free(0);
}

TEST(GuestThreads, InformationBlockLayout) {
    // Called for its effect alone, so that the harness exists before the thread-local size is
    // read.
    kernel_harness::get();
    const uint32_t t = g_tls_total;
    ASSERT_GT(t, 0u) << "the test title has thread-local data";
    const uint32_t b = xbox_AllocThreadTib();
    ASSERT_NE(b, 0u);
    EXPECT_EQ(b % 16, 0u);
    // The parts follow one another: a 64-byte TIB, t bytes of thread-local data, 64 zero bytes at
    // d, a 256-byte record at e and a zeroed page at f. With b = 0x01000000 and t = 0x40, d is
    // 0x01000080, e is 0x010000C0 and f is 0x010001C0.
    const uint32_t d = b + 64 + t, e = d + 64, f = e + 256;
    EXPECT_EQ(guest_u32(b), 0xFFFFFFFFu);
    EXPECT_EQ(guest_u32(b + 4), d);
    EXPECT_EQ(guest_u32(b + 0x28), e);
    // Words 0, 4 and 0x28 belong to the new block and were checked above; the rest must be copies
    // of the first thread's TIB.
    for (uint32_t o = 8; o < 64; o += 4)
        if (o != 0x28) {
            EXPECT_EQ(guest_u32(b + o), guest_u32(k_guest_tib + o)) << "TIB +" << o;
        }
    EXPECT_EQ(guest_u32(b + 64), d);
    // The bound keeps the last read inside the block when t is no multiple of four: with t = 10
    // the word at 4 is compared and the one at 8 is not.
    for (uint32_t o = 4; o + 4 <= t; o += 4) EXPECT_EQ(guest_u32(b + 64 + o), guest_u32(k_guest_tls_block + o));
    for (uint32_t o = 0; o < 64; o += 4) EXPECT_EQ(guest_u32(d + o), 0u);
    // The record to compare with is found through the first TIB's own pointer at 0x28, the field
    // that leads to e in the new block.
    const uint32_t record = guest_u32(k_guest_tib + 0x28);
    for (uint32_t o = 0; o < 256; o += 4)
        if (o != 0x28) {
            EXPECT_EQ(guest_u32(e + o), guest_u32(record + o)) << "record +" << o;
        }
    EXPECT_EQ(guest_u32(e + 0x28), f);
    // An assertion, so that a page with wrong contents reports one word and not up to 1024.
    for (uint32_t o = 0; o < 4096; o += 4) ASSERT_EQ(guest_u32(f + o), 0u);
}

std::atomic<int> g_apcs{0};

TEST(GuestThreads, DelayExecution) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct delay_case {
        const char* what;
        bool interval, absolute;
        int64_t value;  // relative, or from the system time at the call
        uint32_t status;
        // Only a lower bound is checked, since a busy host may sleep longer than asked.
        uint64_t at_least_ms;
    };
    // Values count 100 ns units, negative ones being relative: -5000 is half a millisecond,
    // rounded up to one. The time 30 ms ahead is held to 20 only, because part of it passes
    // between reading the system time and starting the measurement.
    const std::vector<delay_case> cases = {
        {"no interval", false, false, 0, 0xC000000D, 0},
        {"0 yields", true, false, 0, 0, 0},
        {"half a millisecond sleeps one", true, false, -5000, 0, 1},
        {"an absolute time that has passed", true, true, -1000 * k_ms, 0, 0},
        {"an absolute time 30 ms ahead", true, true, 30 * k_ms, 0, 20},
    };
    for (const delay_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t value = c.absolute ? int64_t(xbox_system_time_100ns()) + c.value : c.value;
        // Without an interval the kernel gets a null pointer, which it refuses as an invalid
        // parameter.
        const uint32_t word = c.interval ? timeout_word(h, value) : 0;
        const uint64_t start = host_monotonic_ns();
        EXPECT_EQ(h.call(k_delay, {1, 0, word}).eax, c.status);
        EXPECT_GE((host_monotonic_ns() - start) / 1000000, c.at_least_ms);
    }
    // Alertable with APCs in the ring: they run, and the sleep does not.
    h.add_routine(k_apc_routine, [] {
        g_apcs.fetch_add(int(routine_arg(0)));
        routine_return(0);
    });
    // The contexts 1 and 10 are added up by the routine, so the total of 11 shows that both ran.
    ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 1, 0));
    ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 10, 0));
    // The second argument makes the sleep alertable. It asks for a full minute, so a sleep that
    // ignored the ring would be plain to see; 0xC0 is the status for a wait ended by APCs.
    EXPECT_EQ(h.call(k_delay, {1, 1, timeout_word(h, -60000 * k_ms)}).eax, 0xC0u);
    EXPECT_EQ(g_apcs.load(), 11);
    EXPECT_EQ(t_apc_count, 0u);
}

TEST(GuestThreads, PrioritiesMapToTheHostsSteps) {
    kernel_harness& h = kernel_harness::get();
    struct step {
        int32_t increment;
        int host;
    };
    // Increments of -15 and below give -15, those from -14 to -2 give -2, -1 to 2 stay as they
    // are, and 3 and above give 15. The rows sit on both sides of each border.
    const std::vector<step> steps = {{-20, -15}, {-15, -15}, {-14, -2}, {-3, -2}, {-2, -2}, {-1, -1},
                                     {0, 0},     {1, 1},     {2, 2},    {3, 15},  {16, 15}};
    int before = 0;
    SetThreadPriority(GetCurrentThread(), 0);
    for (const step& s : steps) {
        SCOPED_TRACE(s.increment);
        // Handle 0 means the calling thread here, as 0xFFFFFFFE does in the query below. The value
        // returned is the earlier host step, not the increment last asked for.
        EXPECT_EQ(int32_t(h.call(k_set_priority, {0, uint32_t(s.increment)}).eax), before) << "the priority before";
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), s.host);
        EXPECT_EQ(int32_t(h.call(k_query_priority, {0xFFFFFFFE}).eax), s.host);
        before = s.host;
    }
    // A stored priority that is none of the steps reads as 0.
    SetThreadPriority(GetCurrentThread(), 7);
    EXPECT_EQ(h.call(k_query_priority, {0}).eax, 0u);
    // Later tests may run on this same thread, so it goes back to the normal priority.
    SetThreadPriority(GetCurrentThread(), 0);
}

TEST(GuestThreads, AThreadThatGoesIdleLeavesTheLockWhenIdleThreadsGoWithout) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_LOCK_IDLE is read once
    // Has to be set before the harness is first fetched, so that the kernel finds it when it reads
    // the variable.
    setenv("RECOMP_LOCK_IDLE", "0", 1);
    kernel_harness& h = kernel_harness::get();
    xbox_guest_lock_acquire();
    // -16 lies in the range that maps to the idle step, -15. The lock taken above is given up
    // inside this call, so there is no release to match the acquire.
    h.call(k_set_priority, {0xFFFFFFFE, uint32_t(-16)});
    EXPECT_FALSE(xbox_guest_lock_held());
    SetThreadPriority(GetCurrentThread(), 0);
}

TEST(GuestThreads, SuspendAndResumeCountAndReportFailures) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_waiter, wait_on_ctx_event);
    const uint32_t go = nt_event(h, 0, 0);
    const uint32_t thread = start_thread(h, k_waiter, go);
    ASSERT_NE(thread, 0u);
    const uint32_t previous = h.alloc(4);
    // Each call stores the count from before it: two suspensions report 0 and 1 and leave the
    // count at 2.
    for (uint32_t expected : {0u, 1u}) {
        EXPECT_EQ(h.call(k_nt_suspend, {thread, previous}).eax, 0u);
        EXPECT_EQ(guest_u32(previous), expected);
    }
    // Two resumptions report 2 and 1 and bring the count to 0. Only then can the worker run again,
    // and the join below depends on that.
    for (uint32_t expected : {2u, 1u}) {
        EXPECT_EQ(h.call(k_nt_resume, {thread, previous}).eax, 0u);
        EXPECT_EQ(guest_u32(previous), expected);
    }
    h.call(k_nt_set_event, {go, 0});
    EXPECT_EQ(join_thread(h, thread), 0u);

    // A handle that names no thread: the failed suspension is reported and,
    // as the game expects, passed off as success.
    set_guest_u32(previous, 0xDDDD);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_nt_suspend, {0x48003FFF, previous}).eax, 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The marker has been replaced by 0: the previous count is written even though the suspension
    // failed.
    EXPECT_EQ(guest_u32(previous), 0u);
    EXPECT_NE(err.find("  [SUSPEND] NtSuspendThread(handle 0x48003FFF -> (nil)) failed: 0xC0000001  (call "),
              std::string::npos)
        << err;
    // Resuming through the same handle does report the failure, unlike the suspension.
    EXPECT_EQ(h.call(k_nt_resume, {0x48003FFF, previous}).eax, 0xC0000001u);
}

TEST(GuestThreads, StrictSuspensionReportsTheFailure) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_SUSPEND_STRICT is read once
    setenv("RECOMP_SUSPEND_STRICT", "", 1);
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    // The same handle as in the test before, now with the error passed on; the null pointer means
    // no previous count is wanted.
    EXPECT_EQ(h.call(k_nt_suspend, {0x48003FFF, 0}).eax, 0xC0000001u);
    ::testing::internal::GetCapturedStderr();
}

std::atomic<uint32_t> g_alerted_status{0};

TEST(GuestThreads, AnAlertEndsAnAlertableWait) {
    kernel_harness& h = kernel_harness::get();
    // (handle array, time-out word)
    h.add_routine(k_alertable, [] {
        // The handle array and the time-out word come in as the thread's two context words; the 1
        // just before the time-out makes the wait alertable.
        g_alerted_status =
            kernel_harness::get().call(k_nt_wait_multiple, {1, routine_arg(0), 1, 1, 1, routine_arg(1)}).eax;
        routine_return(0);
    });
    const uint32_t handles = h.alloc(4);
    // Nothing sets this event, so the wait can end only by the alert or by its ten-second
    // time-out, and the status tells which.
    set_guest_u32(handles, nt_event(h, 0, 0));
    const uint32_t thread = start_thread(h, k_alertable, handles, timeout_word(h, -10000 * k_ms));
    ASSERT_NE(thread, 0u);
    // Nothing makes sure the worker has reached its wait by now, so the alert must count whether
    // it comes before the wait or during it.
    EXPECT_EQ(h.call(k_alert, {thread, 1}).eax, 0u);
    EXPECT_EQ(join_thread(h, thread), 0u);
    // 0x101 is the alerted status; a wait that timed out would give 0x102.
    EXPECT_EQ(g_alerted_status.load(), 0x101u);
    EXPECT_EQ(h.call(k_alert, {0x48003FFF, 1}).eax, 0xC0000001u) << "no thread to alert";
    EXPECT_EQ(h.call(k_nt_yield, {}).eax, 0u);
}

}  // namespace
