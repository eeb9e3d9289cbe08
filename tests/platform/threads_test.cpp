// Threads made by the host layer: creation, exit codes, termination,
// suspension at checkpoints, banked resumes, priorities, APCs and sleep.
#include "platform/threads.h"

#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/waits.h"

#include <gtest/gtest.h>

#include "tests/platform/inspect.h"
#include "tests/support/child.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

HANDLE garbage() { return reinterpret_cast<HANDLE>(uintptr_t(0x5EED0000)); }

bool parked(HANDLE h) {
    return inspect(h, [](w32_object* o) { return o->parked.load() != 0; });
}

void wait_until(const std::function<bool()>& cond) {
    auto until = clock_type::now() + std::chrono::seconds(10);
    while (!cond() && clock_type::now() < until) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(cond());
}

// A thread running a std::function.
struct job {
    std::function<DWORD()> body;
    static DWORD run(void* p) { return static_cast<job*>(p)->body(); }
};

HANDLE start(job& j, DWORD flags = 0, DWORD* id = nullptr) {
    HANDLE h = CreateThread(nullptr, 0, &job::run, &j, flags, id);
    EXPECT_NE(h, nullptr);
    return h;
}

DWORD exit_code(HANDLE h) {
    DWORD code = 0;
    EXPECT_EQ(GetExitCodeThread(h, &code), 1);
    return code;
}

TEST(Threads, RefusedHandles) {
    HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
    DWORD code = 0;
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, garbage(), ev}) {
        EXPECT_EQ(SuspendThread(bad), 0xFFFFFFFFu);
        EXPECT_EQ(ResumeThread(bad), 0xFFFFFFFFu);
        EXPECT_EQ(GetExitCodeThread(bad, &code), 0);
        EXPECT_EQ(TerminateThread(bad, 1), 0);
        EXPECT_EQ(QueueUserAPC([](uint64_t) {}, bad, 0), 0u);
        EXPECT_EQ(SetThreadPriority(bad, 2), 1);
        EXPECT_EQ(GetThreadPriority(bad), 0);
        EXPECT_EQ(w32_is_current_thread(bad), 0);
    }
    EXPECT_EQ(GetExitCodeThread(GetCurrentThread(), nullptr), 0);
    CloseHandle(ev);
}

TEST(Threads, OwnObjectIdentityAndPriority) {
    // A thread this layer did not start: -2 names nothing until its object is made.
    std::thread([] {
        EXPECT_EQ(w32_suspend_pending(), 0);
        EXPECT_EQ(ResumeThread(W32_CURRENT_THREAD), 0xFFFFFFFFu);
        EXPECT_EQ(GetThreadPriority(W32_CURRENT_THREAD), 0);
        // The pseudo values, as published; the thread's own object is made
        // now, so that -2 names it from here on.
        EXPECT_EQ(GetCurrentThread(), W32_CURRENT_THREAD);
        EXPECT_EQ(GetCurrentProcess(), W32_CURRENT_PROCESS);
        HANDLE self = nullptr;
        ASSERT_EQ(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, 0, 0), 1);
        EXPECT_NE(self, W32_CURRENT_THREAD);
        EXPECT_EQ(w32_is_current_thread(self), 1);
        EXPECT_EQ(w32_is_current_thread(W32_CURRENT_THREAD), 1);
        EXPECT_EQ(inspect(self, [](w32_object* o) { return o->tid; }), GetCurrentThreadId());
        EXPECT_EQ(SetThreadPriority(W32_CURRENT_THREAD, 2), 1);
        EXPECT_EQ(GetThreadPriority(self), 2);
        EXPECT_EQ(w32_suspend_pending(), 0);
        DWORD code = 0;
        EXPECT_EQ(GetExitCodeThread(self, &code), 1);
        EXPECT_EQ(code, STILL_ACTIVE);
        CloseHandle(self);
    }).join();
    EXPECT_EQ(SwitchToThread(), 0);
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
}

// Closing what GetCurrentThread returns is harmless, as published Win32
// code expects: the thread keeps its own object (and the creator may close
// its handle meanwhile), for a thread made here and for one that is not.
TEST(ThreadLifeThreads, ClosingTheCurrentThreadValueLeavesTheThreadItsObject) {
    auto body = [] {
        EXPECT_EQ(CloseHandle(GetCurrentThread()), 1);
        EXPECT_EQ(SetThreadPriority(GetCurrentThread(), 3), 1);
        EXPECT_EQ(GetThreadPriority(W32_CURRENT_THREAD), 3);
        HANDLE dup = nullptr;
        EXPECT_EQ(DuplicateHandle(nullptr, GetCurrentThread(), nullptr, &dup, 0, 0, 0), 1);
        DWORD code = 0;
        EXPECT_EQ(GetExitCodeThread(dup, &code), 1);
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(GetThreadPriority(dup), 3);
        CloseHandle(dup);
        EXPECT_EQ(w32_is_current_thread(W32_CURRENT_THREAD), 1);
    };
    std::thread(body).join();
    std::atomic<bool> closed{false};
    job j{[&] {
        body();
        while (!closed.load()) std::this_thread::yield();
        body();
        return DWORD(5);
    }};
    HANDLE t = start(j);
    HANDLE keep = nullptr;
    ASSERT_EQ(DuplicateHandle(nullptr, t, nullptr, &keep, 0, 0, 0), 1);
    CloseHandle(t);
    closed = true;
    EXPECT_EQ(WaitForSingleObject(keep, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(keep), 5u);
    CloseHandle(keep);
}

// The creator's last close makes a running thread's handle unknown at
// once; the thread itself runs on and ends as usual.
TEST(ThreadLifeThreads, ClosedHandleOfARunningThreadIsUnknown) {
    std::atomic<bool> go{false}, done{false};
    job j{[&] {
        while (!go.load()) std::this_thread::yield();
        done = GetThreadPriority(W32_CURRENT_THREAD) == 0;
        return DWORD(0);
    }};
    HANDLE t = start(j);
    EXPECT_EQ(CloseHandle(t), 1);
    DWORD code = 0;
    EXPECT_EQ(GetExitCodeThread(t, &code), 0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
    go = true;
    wait_until([&] { return done.load(); });
}

// Each thread reports its own end, however slowly another one ends: here
// the first thread's last destructor blocks until the test lets it go.
std::atomic<bool> g_release_slow_exit{false};
struct slow_exit {
    ~slow_exit() {
        while (!g_release_slow_exit.load()) std::this_thread::sleep_for(milliseconds(1));
    }
};
void arm_slow_exit() {
    thread_local slow_exit blocker;
    (void)&blocker;
}

TEST(ThreadLifeThreads, ASlowExitDelaysNoOtherThreadsEnd) {
    std::atomic<bool> slow_returned{false};
    job slow{[&] {
        arm_slow_exit();
        slow_returned = true;
        return DWORD(1);
    }};
    job quick{[] { return DWORD(2); }};
    HANDLE a = start(slow);
    wait_until([&] { return slow_returned.load(); });
    HANDLE b = start(quick);
    EXPECT_EQ(WaitForSingleObject(b, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(b), 2u);
    // The slow one has not stopped yet, so it has not ended.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    g_release_slow_exit = true;
    EXPECT_EQ(WaitForSingleObject(a, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(a), 1u);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Threads, SleepLastsItsTime) {
    auto t0 = clock_type::now();
    Sleep(30);
    EXPECT_GE(clock_type::now() - t0, milliseconds(30));
    t0 = clock_type::now();
    EXPECT_EQ(SleepEx(30, 1), 0u);
    EXPECT_GE(clock_type::now() - t0, milliseconds(30));
    EXPECT_EQ(SleepEx(0, 1), 0u);
}

TEST(ThreadLifeThreads, ExitCodesAndTheWaitOnAThread) {
    std::atomic<bool> go{false};
    DWORD seen_id = 0, id = 0;
    size_t stack = 0;
    job j{[&] {
        seen_id = GetCurrentThreadId();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        while (!go.load()) std::this_thread::yield();
        return DWORD(0xC0DE);
    }};
    HANDLE t = CreateThread(nullptr, 65536, &job::run, &j, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(exit_code(t), STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(w32_is_current_thread(t), 0);
    go = true;
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(t), 0xC0DEu);
    EXPECT_EQ(seen_id, id);
    EXPECT_NE(id, 0u);
    EXPECT_GE(stack, k_w32_min_thread_stack);  // asked for 64 KB
    CloseHandle(t);

    job exits{[]() -> DWORD {
        [] { ExitThread(7); }();
        return 1;
    }};
    t = start(exits);
    HANDLE hs[] = {t};
    EXPECT_EQ(WaitForMultipleObjects(1, hs, 1, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(t), 7u);
    CloseHandle(t);
}

TEST(ThreadLifeThreads, CreatedSuspendedRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    job j{[&] {
        ran = true;
        return DWORD(0);
    }};
    HANDLE t = start(j, CREATE_SUSPENDED);
    wait_until([&] { return parked(t); });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
    CloseHandle(t);
}

// A terminated thread unwinds with no lock of the layer held, and it counts
// as ended only once it has really stopped: its cleanup (here a slow
// destructor run by the unwinding) is over before the wait on it returns.
TEST(ThreadLifeThreads, TerminatedThreadStopsCleanlyBeforeItCountsAsEnded) {
    HANDLE never = CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<bool> waiting{false}, cleaned{false};
    struct slow_cleanup {
        std::atomic<bool>& done;
        ~slow_cleanup() {
            std::this_thread::sleep_for(milliseconds(100));
            done = true;
        }
    };
    job j{[&] {
        slow_cleanup c{cleaned};
        waiting = true;
        WaitForSingleObject(never, INFINITE);
        return DWORD(1);
    }};
    HANDLE t = start(j);
    wait_until([&] { return waiting.load() && inspect(never, [](w32_object* o) { return o->waiters; }) == 1; });
    EXPECT_EQ(TerminateThread(t, 9), 1);
    EXPECT_EQ(exit_code(t), STILL_ACTIVE);  // still running its cleanup
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(exit_code(t), 9u);
    // The event's lock was let go and the thread's place among its waiters given back.
    w32_object* o = obj_get(never);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(pthread_mutex_trylock(&o->lock), 0);
    EXPECT_EQ(o->waiters, 0);
    pthread_mutex_unlock(&o->lock);
    obj_release(o);
    EXPECT_EQ(SetEvent(never), 1);
    EXPECT_EQ(TerminateThread(t, 10), 1);  // already ended: nothing changes
    EXPECT_EQ(exit_code(t), 9u);
    CloseHandle(t);

    // Terminated while held at its start: the routine never runs.
    std::atomic<bool> ran{false};
    job held{[&] {
        ran = true;
        return DWORD(0);
    }};
    t = start(held, CREATE_SUSPENDED);
    EXPECT_EQ(TerminateThread(t, 3), 1);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(t), 3u);
    EXPECT_FALSE(ran.load());
    CloseHandle(never);
    CloseHandle(t);
}

// TerminateThread ends a thread wherever it stops or blocks in the layer:
// queued on a critical section (it leaves the queue and never takes the
// section), asleep on a condition variable (it does not take the section
// back), computing between suspension points, parked at one, or asleep.
// Each ends with the given exit code and leaves the section free.
TEST(TerminateThreads, EndsAThreadWhereverItStopsOrBlocks) {
    enum where { queued_on_section, sleeping_on_condition, computing, parked_at_checkpoint, sleeping };
    struct row {
        const char* what;
        where at;
    } rows[] = {
        {"queued on a critical section", queued_on_section},
        {"asleep on a condition variable", sleeping_on_condition},
        {"computing between suspension points", computing},
        {"parked at its suspension point", parked_at_checkpoint},
        {"asleep in Sleep", sleeping},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        CRITICAL_SECTION cs{};
        CONDITION_VARIABLE cv{};
        std::atomic<int64_t> laps{0};
        std::atomic<bool> started{false};
        if (r.at == queued_on_section) EnterCriticalSection(&cs);
        job j{[&]() -> DWORD {
            started = true;
            switch (r.at) {
            case queued_on_section: EnterCriticalSection(&cs); return 1;  // must never get here
            case sleeping_on_condition:
                EnterCriticalSection(&cs);
                for (;;) SleepConditionVariableCS(&cv, &cs, INFINITE);
            case computing:
            case parked_at_checkpoint:
                for (;;) {
                    if (w32_suspend_pending()) w32_suspend_checkpoint();
                    laps += 1;
                }
            case sleeping: Sleep(600000); return 1;
            }
            return 1;
        }};
        HANDLE t = start(j);
        wait_until([&] { return started.load(); });
        switch (r.at) {
        case queued_on_section: wait_until([&] { return cs.Lock.load()->waiters() == 1; }); break;
        case sleeping_on_condition:
            wait_until([&] { return cv.Ptr.load() != nullptr && cv.Ptr.load()->sleepers.load() == 1; });
            break;
        case computing: wait_until([&] { return laps.load() > 0; }); break;
        case parked_at_checkpoint:
            wait_until([&] { return laps.load() > 0; });
            EXPECT_EQ(SuspendThread(t), 0u);
            wait_until([&] { return parked(t); });
            break;
        case sleeping: std::this_thread::sleep_for(milliseconds(20)); break;
        }
        EXPECT_EQ(TerminateThread(t, 7), 1);
        EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(exit_code(t), 7u);
        if (r.at == queued_on_section) {
            EXPECT_EQ(cs.Lock.load()->waiters(), 0u);
            EXPECT_EQ(cs.RecursionCount.load(), 1);
            LeaveCriticalSection(&cs);
        }
        if (cs.Lock.load() != nullptr) {
            // Nobody holds the section now.
            std::thread([&] {
                EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
                EXPECT_EQ(cs.RecursionCount.load(), 1);
                LeaveCriticalSection(&cs);
            }).join();
            EXPECT_EQ(cs.Lock.load()->owner(), 0u);
        }
        if (cv.Ptr.load() != nullptr) {
            EXPECT_EQ(cv.Ptr.load()->sleepers.load(), 0u);
        }
        CloseHandle(t);
        DeleteCriticalSection(&cs);
    }
}

// Another thread's suspension takes effect at the target's next checkpoint.
TEST(SuspendThreads, SuspendedThreadParksAtItsCheckpointUntilResumed) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> laps{0};
    job j{[&] {
        while (!stop.load()) {
            if (w32_suspend_pending()) w32_suspend_checkpoint();
            laps += 1;
        }
        return DWORD(0);
    }};
    HANDLE t = start(j);
    wait_until([&] { return laps.load() > 0; });
    EXPECT_EQ(SuspendThread(t), 0u);
    EXPECT_EQ(SuspendThread(t), 1u);
    wait_until([&] { return parked(t); });
    int64_t at_park = laps.load();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(laps.load(), at_park);
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_TRUE(parked(t));  // one suspension still stands
    EXPECT_EQ(ResumeThread(t), 1u);
    // The resume gives it a bounded chance to leave before returning; on a
    // loaded machine it may still be on its way out.
    wait_until([&] { return !parked(t); });
    wait_until([&] { return laps.load() > at_park; });
    stop = true;
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
}

// Resumes that come before their suspend are banked, at most 16 of them;
// each cancels one self-suspension.
TEST(SuspendThreads, BankedResumesCancelSelfSuspensions) {
    if (vlyn_test::ran_in_fresh_process()) return;  // messages once per process, counts since its start
    std::atomic<bool> banked{false};
    std::atomic<int> quick{0};
    std::atomic<bool> parked_last{false};
    job j{[&] {
        while (!banked.load()) std::this_thread::yield();
        for (int i = 0; i < 17; ++i) {
            auto t0 = clock_type::now();
            EXPECT_EQ(SuspendThread(W32_CURRENT_THREAD), 0u);
            if (clock_type::now() - t0 < milliseconds(100))
                quick += 1;
            else
                parked_last = i == 16;
        }
        return DWORD(0);
    }};
    HANDLE t = start(j);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 17; ++i) EXPECT_EQ(ResumeThread(t), 0u);
    EXPECT_EQ(inspect(t, [](w32_object* o) { return o->banked_resumes; }), 16);
    banked = true;
    // The seventeenth suspension parks, and nobody resumes it: it releases
    // itself after about 400 ms.
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quick.load(), 16);
    EXPECT_TRUE(parked_last.load());
    EXPECT_NE(err.find("  [THREAD] a resume arrived before its suspend and was held; the worker "
                       "did not park\n"),
              std::string::npos);
    EXPECT_NE(err.find(" ms for a resume that did not come and was released (1 so far)\n"), std::string::npos) << err;
    CloseHandle(t);
}

TEST(SuspendThreads, SelfSuspensionEndsWithTheResume) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the report counts every call since the start
    std::atomic<bool> back{false};
    std::atomic<DWORD> previous{99};
    job j{[&] {
        previous = SuspendThread(W32_CURRENT_THREAD);
        back = true;
        return DWORD(0);
    }};
    HANDLE t = start(j);
    wait_until([&] { return parked(t); });
    EXPECT_FALSE(back.load());
    EXPECT_EQ(w32_suspend_pending(), 0);  // the caller itself has nothing pending
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(back.load());
    EXPECT_EQ(previous.load(), 0u);

    testing::internal::CaptureStderr();
    w32_handoff_report();
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("  [HANDOFF] last 2 suspend/resume calls (S=parked self, s=suspended "
                           "another, R=resumed, r=resume banked for a suspend that had not "
                           "happened):\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("  S  thread "), std::string::npos) << report;
    EXPECT_NE(report.find("  R  thread "), std::string::npos) << report;
    CloseHandle(t);
}

// With RECOMP_SUSPEND_REAL the target stops where it is, even in a loop
// without checkpoints, and carries on by itself after a quarter of a second
// when nobody resumes it.
TEST(SuspendThreads, RealSuspensionStopsAThreadAnywhere) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once per process
    setenv("RECOMP_SUSPEND_REAL", "1", 1);          // read at the first suspension of another thread
    std::atomic<bool> stop{false};
    std::atomic<int64_t> laps{0};
    job j{[&] {
        while (!stop.load()) laps += 1;
        return DWORD(0);
    }};
    HANDLE t = start(j);
    wait_until([&] { return laps.load() > 0; });
    EXPECT_EQ(SuspendThread(t), 0u);
    wait_until([&] { return parked(t); });
    int64_t at_park = laps.load();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(laps.load(), at_park);
    EXPECT_EQ(ResumeThread(t), 1u);
    wait_until([&] { return !parked(t); });
    wait_until([&] { return laps.load() > at_park; });

    testing::internal::CaptureStderr();
    auto t0 = clock_type::now();
    EXPECT_EQ(SuspendThread(t), 0u);
    wait_until([&] { return parked(t); });
    wait_until([&] { return !parked(t); });  // nobody resumed it
    EXPECT_GE(clock_type::now() - t0, milliseconds(250));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [THREAD] a suspended thread waited a quarter of a second for a resume "
                       "that did not come, and has carried on\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(ResumeThread(t), 1u);
    stop = true;
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
}

std::atomic<DWORD> g_apc_thread{0};
std::atomic<int> g_apc_sum{0};
void record_apc(uint64_t p) {
    g_apc_thread = GetCurrentThreadId();
    g_apc_sum = (g_apc_sum * 10 + int(p)) % 1000000;
}

// APCs run on their target, in order, during its next alertable wait.
TEST(ApcThreads, QueuedApcsRunOnTheTargetInOrder) {
    std::atomic<bool> queued{false};
    std::atomic<DWORD> result{0};
    DWORD id = 0;
    job j{[&] {
        while (!queued.load()) std::this_thread::yield();
        result = SleepEx(INFINITE - 1, 1);  // drained before sleeping
        return DWORD(0);
    }};
    HANDLE t = start(j, 0, &id);
    for (int i = 1; i <= 16; ++i) EXPECT_EQ(QueueUserAPC(record_apc, t, uint64_t(i % 10)), 1u);
    EXPECT_EQ(QueueUserAPC(record_apc, t, 1), 0u);  // the seventeenth
    queued = true;
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), WAIT_IO_COMPLETION);
    EXPECT_EQ(g_apc_thread.load(), id);
    // 16 digits do not fit; the order shows in the last ones.
    EXPECT_EQ(g_apc_sum.load() % 1000000, 123456);
    CloseHandle(t);
}

// Alertable sleeps and single waits run APCs queued while they sleep, as
// the multiple wait does: the APC ends the sleep (a thread that pumps its
// APCs with SleepEx(INFINITE, 1) runs them), and the result is
// WAIT_IO_COMPLETION.
TEST(ApcThreads, AlertableSleepsAndWaitsRunApcsQueuedWhileTheySleep) {
    HANDLE never = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE hs[] = {never};
    struct row {
        const char* what;
        std::function<DWORD()> sleep;
    } rows[] = {
        {"SleepEx without limit", [] { return SleepEx(INFINITE, 1); }},
        {"SleepEx for a minute", [] { return SleepEx(60000, 1); }},
        {"single wait without limit", [&] { return WaitForSingleObjectEx(never, INFINITE, 1); }},
        {"single wait for a minute", [&] { return WaitForSingleObjectEx(never, 60000, 1); }},
        {"multiple wait for a minute", [&] { return WaitForMultipleObjectsEx(1, hs, 0, 60000, 1); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::atomic<bool> sleeping{false};
        std::atomic<DWORD> result{0};
        g_apc_sum = 0;
        job j{[&] {
            GetCurrentThread();
            sleeping = true;
            result = r.sleep();
            return DWORD(0);
        }};
        HANDLE t = start(j);
        wait_until([&] { return sleeping.load(); });
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(QueueUserAPC(record_apc, t, 4), 1u);
        EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(result.load(), WAIT_IO_COMPLETION);
        EXPECT_EQ(g_apc_sum.load(), 4);
        if (WaitForSingleObject(t, 0) != WAIT_OBJECT_0) {
            TerminateThread(t, 0);  // it would sleep for good
            WaitForSingleObject(t, 5000);
        }
        CloseHandle(t);
    }
    CloseHandle(never);
}

}  // namespace
