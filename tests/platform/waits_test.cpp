// Events, semaphores, mutexes and single and multiple waits.
#include "platform/waits.h"

#include "platform/handles.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include "tests/platform/inspect.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int64_t sem_count(HANDLE h) {
    return inspect(h, [](w32_object* o) { return o->sem_count; });
}

int32_t event_waiters(HANDLE h) {
    return inspect(h, [](w32_object* o) { return o->waiters; });
}

void wait_until(const std::function<bool()>& cond) {
    auto until = clock_type::now() + std::chrono::seconds(10);
    while (!cond() && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(cond());
}

HANDLE garbage() { return reinterpret_cast<HANDLE>(uintptr_t(0x5EED0000)); }

TEST(Waits, SingleWaitResults) {
    HANDLE set_event = CreateEventA(nullptr, 0, 1, nullptr);
    HANDLE clear_event = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE empty_sem = CreateSemaphoreA(nullptr, 0, 4, nullptr);
    HANDLE full_sem = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, 0, nullptr);
    struct row {
        const char* what;
        HANDLE h;
        DWORD ms;
        DWORD result;
        DWORD error;  // checked when the result is WAIT_FAILED
    } rows[] = {
        {"current thread", W32_CURRENT_THREAD, 0, WAIT_OBJECT_0, 0},
        {"current process", INVALID_HANDLE_VALUE, 0, WAIT_OBJECT_0, 0},
        {"null handle", nullptr, INFINITE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"unknown handle", garbage(), INFINITE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"signalled event", set_event, INFINITE, WAIT_OBJECT_0, 0},
        {"auto-reset event after its wait", set_event, 0, WAIT_TIMEOUT, 0},
        {"event not signalled, 0 ms", clear_event, 0, WAIT_TIMEOUT, 0},
        {"event not signalled, 20 ms", clear_event, 20, WAIT_TIMEOUT, 0},
        {"semaphore at 0", empty_sem, 0, WAIT_TIMEOUT, 0},
        {"semaphore at 1", full_sem, 0, WAIT_OBJECT_0, 0},
        {"semaphore taken to 0", full_sem, 0, WAIT_TIMEOUT, 0},
        {"free mutex", mutex, 0, WAIT_OBJECT_0, 0},
        {"mutex owned by the caller", mutex, 0, WAIT_OBJECT_0, 0},
    };
    for (const row& r : rows) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(r.h, r.ms), r.result) << r.what;
        if (r.result == WAIT_FAILED) {
            EXPECT_EQ(GetLastError(), r.error) << r.what;
        }
    }
    EXPECT_EQ(inspect(mutex, [](w32_object* o) { return o->recursion; }), 2);
    for (HANDLE h : {set_event, clear_event, empty_sem, full_sem, mutex}) CloseHandle(h);
}

TEST(Waits, TimedWaitLastsItsTime) {
    HANDLE e = CreateEventA(nullptr, 1, 0, nullptr);
    auto start = clock_type::now();
    EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(60));
    start = clock_type::now();
    HANDLE hs[] = {e};
    EXPECT_EQ(WaitForMultipleObjects(1, hs, 0, 60), WAIT_TIMEOUT);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(60));
    CloseHandle(e);
}

TEST(Waits, EventsSetResetAndRefuseOtherHandles) {
    HANDLE manual = CreateEventW(nullptr, 7, 0, nullptr);  // flags reduce to 1
    EXPECT_EQ(inspect(manual, [](w32_object* o) { return o->manual_reset; }), 1);
    EXPECT_EQ(SetEvent(manual), 1);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    EXPECT_EQ(ResetEvent(manual), 1);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, garbage(), sem}) {
        EXPECT_EQ(SetEvent(bad), 0);
        EXPECT_EQ(ResetEvent(bad), 0);
        EXPECT_EQ(PulseEvent(bad), 0);
    }
    EXPECT_EQ(sem_count(sem), 0);
    CloseHandle(sem);
    CloseHandle(manual);
}

TEST(Waits, SemaphoreReleases) {
    struct row {
        LONG initial, maximum, release;
        BOOL ok;
        DWORD error;
        LONG previous;  // -1: not written
        int64_t after;
    } rows[] = {
        {0, 4, 1, 1, 0, 0, 1},
        {1, 4, 3, 1, 0, 1, 4},
        {2, 2, 5, 0, ERROR_TOO_MANY_POSTS, -1, 2},  // beyond the maximum: nothing changes
        {3, 4, 2, 0, ERROR_TOO_MANY_POSTS, -1, 3},
        {1, 4, 0, 0, ERROR_INVALID_PARAMETER, -1, 1},
        {1, 4, -2, 0, ERROR_INVALID_PARAMETER, -1, 1},
        {5, 0, 100, 1, 0, 5, 105},  // maximum 0: no maximum
    };
    for (const row& r : rows) {
        HANDLE s = CreateSemaphoreA(nullptr, r.initial, r.maximum, nullptr);
        ASSERT_NE(s, nullptr);
        LONG previous = -1;
        SetLastError(0);
        EXPECT_EQ(ReleaseSemaphore(s, r.release, &previous), r.ok) << r.initial << "+" << r.release;
        if (!r.ok) {
            EXPECT_EQ(GetLastError(), r.error) << r.initial << "+" << r.release;
        }
        EXPECT_EQ(previous, r.previous) << r.initial << "+" << r.release;
        EXPECT_EQ(sem_count(s), r.after) << r.initial << "+" << r.release;
        CloseHandle(s);
    }
    HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, garbage(), ev}) {
        EXPECT_EQ(ReleaseSemaphore(bad, 1, nullptr), 0);
    }
    CloseHandle(ev);
}

TEST(Waits, MutexRecursionAndOwnership) {
    HANDLE m = CreateMutexA(nullptr, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 2
    auto other_take = [m] {
        DWORD r = 0;
        std::thread([&] { r = WaitForSingleObject(m, 0); }).join();
        return r;
    };
    auto other_release = [m] {
        std::pair<BOOL, DWORD> r;
        std::thread([&] {
            SetLastError(0);
            r.first = ReleaseMutex(m);
            r.second = GetLastError();
        }).join();
        return r;
    };
    EXPECT_EQ(other_release(), (std::pair<BOOL, DWORD>{0, ERROR_NOT_OWNER}));
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(other_take(), WAIT_TIMEOUT);  // still owned once
    EXPECT_EQ(ReleaseMutex(m), 1);
    SetLastError(0);
    EXPECT_EQ(ReleaseMutex(m), 0);  // free now: the caller is no owner
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(other_take(), WAIT_OBJECT_0);  // the other thread owns it
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

    HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, garbage(), ev}) {
        SetLastError(0);
        EXPECT_EQ(ReleaseMutex(bad), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(ev);
    CloseHandle(m);
}

TEST(Waits, WaitAnyTakesOnlyTheLowestSignalledObject) {
    HANDLE off = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE s1 = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    HANDLE s2 = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    HANDLE hs[] = {off, s1, s2};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(sem_count(s1), 0);
    EXPECT_EQ(sem_count(s2), 1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 10), WAIT_TIMEOUT);
    HANDLE with_pseudo[] = {off, W32_CURRENT_THREAD};
    EXPECT_EQ(WaitForMultipleObjects(2, with_pseudo, 0, INFINITE), WAIT_OBJECT_0 + 1);
    for (HANDLE h : {off, s1, s2}) CloseHandle(h);
}

TEST(Waits, WaitAllTakesEverythingOrNothing) {
    HANDLE a = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 0, 4, nullptr);
    HANDLE hs[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, 1, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, 1, 20), WAIT_TIMEOUT);
    EXPECT_EQ(sem_count(a), 1);  // untouched while b had nothing
    ReleaseSemaphore(b, 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, 1, 0), WAIT_OBJECT_0);
    EXPECT_EQ(sem_count(a), 0);
    EXPECT_EQ(sem_count(b), 0);

    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, 1, INFINITE), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Waits, MultipleWaitRefusals) {
    HANDLE a = CreateSemaphoreA(nullptr, 2, 4, nullptr);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, a);
    HANDLE twice[] = {a, a};
    HANDLE ev = CreateEventA(nullptr, 0, 1, nullptr);
    HANDLE event_twice[] = {ev, a, ev};
    struct row {
        const char* what;
        DWORD count;
        const HANDLE* hs;
        BOOL all;
    } rows[] = {
        {"too many handles", DWORD(many.size()), many.data(), 0}, {"null array", 2, nullptr, 1},
        {"no handles to wait for any of", 0, nullptr, 0},         {"one object twice in a wait all", 2, twice, 1},
        {"one event twice in a wait all", 3, event_twice, 1},
    };
    for (const row& r : rows) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(r.count, r.hs, r.all, 0), WAIT_FAILED) << r.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << r.what;
    }
    EXPECT_EQ(sem_count(a), 2);
    // A refused wait leaves nothing behind among the event's waiters.
    EXPECT_EQ(event_waiters(ev), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
    CloseHandle(a);
}

// A multiple wait holding a handle of 0 or one that names nothing fails at
// once with ERROR_INVALID_HANDLE, as a single wait on it does, whether it
// waits for any or for all, and takes nothing.
TEST(Waits, MultipleWaitWithAnInvalidHandleFailsAtOnce) {
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    HANDLE closed = CreateEventA(nullptr, 1, 1, nullptr);
    CloseHandle(closed);
    struct row {
        const char* what;
        HANDLE bad;
        BOOL all;
    } rows[] = {
        {"wait all with 0", nullptr, 1},
        {"wait any with 0", nullptr, 0},
        {"wait all with an unknown value", garbage(), 1},
        {"wait any with an unknown value", garbage(), 0},
        {"wait all with a closed handle", closed, 1},
    };
    for (const row& r : rows) {
        HANDLE hs[] = {sem, r.bad};
        SetLastError(0);
        // Without the mend a wait all never ends; the limit keeps the test
        // from hanging.
        EXPECT_EQ(WaitForMultipleObjects(2, hs, r.all, 5000), WAIT_FAILED) << r.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << r.what;
        EXPECT_EQ(sem_count(sem), 1) << r.what;
    }
    CloseHandle(sem);
}

std::vector<uint64_t> g_ran;
void note_apc(uint64_t p) { g_ran.push_back(p); }

TEST(Waits, AlertableWaitsRunQueuedApcsFirst) {
    HANDLE self = GetCurrentThread();
    HANDLE set = CreateEventA(nullptr, 1, 1, nullptr);
    HANDLE hs[] = {set};
    struct row {
        const char* what;
        std::function<DWORD(BOOL)> wait;
    } rows[] = {
        {"single", [&](BOOL alertable) { return WaitForSingleObjectEx(set, 0, alertable); }},
        {"multiple", [&](BOOL alertable) { return WaitForMultipleObjectsEx(1, hs, 0, 0, alertable); }},
        {"sleep", [&](BOOL alertable) { return SleepEx(0, alertable); }},
    };
    for (const row& r : rows) {
        g_ran.clear();
        ASSERT_EQ(QueueUserAPC(note_apc, self, 1), 1u);
        ASSERT_EQ(QueueUserAPC(note_apc, W32_CURRENT_THREAD, 2), 1u);
        // Not alertable: the queue stays as it is.
        DWORD plain = r.wait(0);
        EXPECT_TRUE(plain == WAIT_OBJECT_0 || plain == 0) << r.what;
        EXPECT_TRUE(g_ran.empty()) << r.what;
        EXPECT_EQ(r.wait(1), WAIT_IO_COMPLETION) << r.what;
        EXPECT_EQ(g_ran, (std::vector<uint64_t>{1, 2})) << r.what;
        EXPECT_NE(r.wait(1), WAIT_IO_COMPLETION) << r.what;  // queue now empty
    }
    EXPECT_EQ(drain_apcs(), 0);
    CloseHandle(set);
}

TEST(WaitThreads, AutoResetReleasesOneWaiterAndManualReleasesAll) {
    for (BOOL manual : {0, 1}) {
        HANDLE e = CreateEventA(nullptr, manual, 0, nullptr);
        std::atomic<int> released{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 2; ++i) {
            ts.emplace_back([&] {
                if (WaitForSingleObject(e, 300) == WAIT_OBJECT_0) released += 1;
            });
        }
        wait_until([&] { return event_waiters(e) == 2; });
        SetEvent(e);
        for (auto& t : ts) t.join();
        EXPECT_EQ(released.load(), manual ? 2 : 1) << "manual " << manual;
        EXPECT_EQ(WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseHandle(e);
    }
}

// A pulse releases exactly the waits under way when it comes (single and
// multiple alike), never a wait that begins afterwards.
TEST(WaitThreads, PulseReleasesOnlyThoseWaitingAtThatMoment) {
    for (BOOL manual : {0, 1}) {
        HANDLE e = CreateEventA(nullptr, manual, 0, nullptr);
        EXPECT_EQ(PulseEvent(e), 1);  // nobody waiting: nothing to see
        EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);

        std::atomic<int> released{0};
        std::vector<std::thread> ts;
        ts.emplace_back([&] {
            if (WaitForSingleObject(e, 500) == WAIT_OBJECT_0) released += 1;
        });
        ts.emplace_back([&] {
            HANDLE hs[] = {e};
            if (WaitForMultipleObjects(1, hs, 0, 500) == WAIT_OBJECT_0) released += 1;
        });
        wait_until([&] { return event_waiters(e) == 2; });
        EXPECT_EQ(PulseEvent(e), 1);
        // Starts after the pulse, while the pulsed waiters may not have run.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        std::atomic<DWORD> late{0};
        std::thread latecomer([&] { late = WaitForSingleObject(e, 100); });
        latecomer.join();
        for (auto& t : ts) t.join();
        EXPECT_EQ(late.load(), WAIT_TIMEOUT) << "manual " << manual;
        EXPECT_EQ(released.load(), manual ? 2 : 1) << "manual " << manual;
        EXPECT_EQ(inspect(e, [](w32_object* o) { return o->signalled; }), 0);
        CloseHandle(e);
    }
}

// A pulse that a wait-all could not use (its other object was not free at
// that moment) is gone: the wait does not end when the other object comes
// free later, and the event was never set.
TEST(WaitThreads, WaitAllDoesNotKeepAPulseItCouldNotUse) {
    for (BOOL manual : {0, 1}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE e = CreateEventA(nullptr, manual, 0, nullptr);
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
        std::atomic<DWORD> result{0};
        std::thread waiter([&] {
            HANDLE hs[] = {e, s};
            result = WaitForMultipleObjects(2, hs, 1, 400);
        });
        wait_until([&] { return event_waiters(e) == 1; });
        EXPECT_EQ(PulseEvent(e), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ReleaseSemaphore(s, 1, nullptr), 1);
        waiter.join();
        EXPECT_EQ(result.load(), WAIT_TIMEOUT);
        EXPECT_EQ(sem_count(s), 1);
        CloseHandle(e);
        CloseHandle(s);
    }
}

// One auto-reset pulse releases at most one waiter, and only one that was
// waiting at the pulse: a multiple wait that was there but took another
// object leaves no release behind for threads that came later.
TEST(WaitThreads, AutoResetPulseReleasesAtMostOneWaiterOfItsMoment) {
    HANDLE e = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    std::atomic<DWORD> first{99};
    std::thread any([&] {
        HANDLE hs[] = {s, e};
        first = WaitForMultipleObjects(2, hs, 0, 5000);
    });
    wait_until([&] { return event_waiters(e) == 1; });
    // Holding the semaphore's lock keeps the multiple wait from a pass
    // until the semaphore is free, so that it takes the semaphore (the lower
    // index) and not the pulse.
    w32_object* so = obj_get(s);
    ASSERT_NE(so, nullptr);
    pthread_mutex_lock(&so->lock);
    EXPECT_EQ(PulseEvent(e), 1);
    std::atomic<int> released{0};
    // The late waiters wait long, so that a slow machine cannot end a wait
    // before the pulse it is there for; the one a pulse leaves is released
    // by hand at the end.
    auto late_waiter = [&] {
        if (WaitForSingleObject(e, 30000) == WAIT_OBJECT_0) released += 1;
    };
    std::thread b(late_waiter);  // comes after the pulse
    wait_until([&] { return event_waiters(e) == 2; });
    so->sem_count = 1;
    pthread_mutex_unlock(&so->lock);
    pthread_cond_broadcast(&so->state_cond);
    obj_release(so);
    any.join();
    EXPECT_EQ(first.load(), WAIT_OBJECT_0);
    std::thread c(late_waiter);
    wait_until([&] { return event_waiters(e) == 2; });
    EXPECT_EQ(PulseEvent(e), 1);
    // One of the two goes; the other stays waiting.
    wait_until([&] { return released.load() == 1 && event_waiters(e) == 1; });
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(event_waiters(e), 1);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(SetEvent(e), 1);
    b.join();
    c.join();
    EXPECT_EQ(released.load(), 2);
    CloseHandle(e);
    CloseHandle(s);
}

// An event whose last handle is closed while a thread waits on it is
// unknown at once: SetEvent of the old value fails and releases nobody.
// The wait goes on (it holds the object) until its time is up.
TEST(WaitThreads, ClosedEventIsUnknownWhileAWaitOnItGoesOn) {
    HANDLE e = CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<DWORD> result{0};
    std::thread waiter([&] { result = WaitForSingleObject(e, 300); });
    wait_until([&] { return event_waiters(e) == 1; });
    EXPECT_EQ(CloseHandle(e), 1);
    SetLastError(0);
    EXPECT_EQ(SetEvent(e), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

// Two threads wait for all of {A, B} and {B, A} while a producer makes
// both available once per round. A partial take would strand the round
// (one object gone, the other left over); opposite locking orders would
// deadlock. The whole run must finish in bounded time.
TEST(WaitThreads, WaitAllIsAtomicAndCannotDeadlock) {
    for (bool semaphores : {false, true}) {
        HANDLE a = semaphores ? CreateSemaphoreA(nullptr, 0, 1, nullptr) : CreateEventA(nullptr, 0, 0, nullptr);
        HANDLE b = semaphores ? CreateSemaphoreA(nullptr, 0, 1, nullptr) : CreateEventA(nullptr, 0, 0, nullptr);
        constexpr int k_rounds = 2000;
        std::atomic<int> taken{0};
        std::atomic<bool> stop{false};
        auto waiter = [&](HANDLE first, HANDLE second) {
            HANDLE hs[] = {first, second};
            while (!stop.load()) {
                if (WaitForMultipleObjects(2, hs, 1, 5) == WAIT_OBJECT_0) taken += 1;
            }
        };
        auto make_available = [&](HANDLE h) {
            if (semaphores)
                ReleaseSemaphore(h, 1, nullptr);
            else
                SetEvent(h);
        };
        auto run = std::async(std::launch::async, [&] {
            std::thread w1(waiter, a, b), w2(waiter, b, a);
            bool stranded = false;
            for (int i = 0; i < k_rounds && !stranded; ++i) {
                if (i % 2) {
                    make_available(a);
                    make_available(b);
                } else {
                    make_available(b);
                    make_available(a);
                }
                auto until = clock_type::now() + std::chrono::seconds(2);
                while (taken.load() != i + 1 && !stranded) {
                    stranded = clock_type::now() > until;
                    std::this_thread::yield();
                }
            }
            stop = true;
            w1.join();
            w2.join();
            return stranded;
        });
        if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            fprintf(stderr, "wait-all deadlocked\n");
            std::_Exit(1);
        }
        EXPECT_FALSE(run.get()) << (semaphores ? "semaphores" : "events");
        EXPECT_EQ(taken.load(), k_rounds);
        CloseHandle(a);
        CloseHandle(b);
    }
}

// A wait-all over semaphores that a second thread drains one at a time
// must never take one without the other: the totals always match.
TEST(WaitThreads, WaitAllNeverTakesPartially) {
    HANDLE a = CreateSemaphoreA(nullptr, 0, 0, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 0, 0, nullptr);
    constexpr int k_each = 1000;
    std::atomic<int> pairs{0}, singles_a{0}, singles_b{0};
    std::atomic<bool> stop{false};
    std::thread all([&] {
        HANDLE hs[] = {b, a};
        while (!stop.load()) {
            if (WaitForMultipleObjects(2, hs, 1, 0) == WAIT_OBJECT_0) pairs += 1;
        }
    });
    std::thread single([&] {
        while (!stop.load()) {
            if (WaitForSingleObject(b, 0) == WAIT_OBJECT_0) singles_b += 1;
            if (WaitForSingleObject(a, 1) == WAIT_OBJECT_0) singles_a += 1;
        }
    });
    // One at a time, with a pause between the two, so that wait-all passes
    // keep finding only one of them available. The pause is a span of time,
    // not a number of yields: on a loaded machine each yield can give the
    // processor away for a whole time slice.
    for (int i = 0; i < k_each; ++i) {
        ReleaseSemaphore(a, 1, nullptr);
        for (const auto until = clock_type::now() + std::chrono::microseconds(20); clock_type::now() < until;) {}
        ReleaseSemaphore(b, 1, nullptr);
        wait_until([&] { return sem_count(a) == 0 && sem_count(b) == 0; });
    }
    stop = true;
    all.join();
    single.join();
    EXPECT_EQ(pairs + singles_a + sem_count(a), k_each);
    EXPECT_EQ(pairs + singles_b + sem_count(b), k_each);
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
