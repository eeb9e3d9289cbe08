// Timer-queue timers and thread-pool work items.
#include "platform/timers.h"

#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

HANDLE garbage() { return reinterpret_cast<HANDLE>(uintptr_t(0x5EED0000)); }

// Polls until the condition holds or five seconds have passed.
bool eventually(const std::function<bool()>& condition) {
    auto give_up = clock_type::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (clock_type::now() > give_up) return false;
        Sleep(1);
    }
    return true;
}

HANDLE manual_event() { return CreateEventA(nullptr, 1, 0, nullptr); }

bool is_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// What a callback saw, shared with the test through the callback parameter.
struct probe {
    std::atomic<int> calls{0};
    std::atomic<int> fired_arg{-1};
    std::atomic<void*> parameter{nullptr};
    std::atomic<int64_t> first_call_ns{0};
    std::atomic<int64_t> last_call_ns{0};
    // While above 0, every call sleeps this long between `entered` and
    // `finished`.
    std::atomic<int> hold_ms{0};
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

void record(void* parameter, int fired) {
    probe* p = static_cast<probe*>(parameter);
    int64_t t = now_ns();
    int64_t none = 0;
    p->first_call_ns.compare_exchange_strong(none, t);
    p->last_call_ns.store(t);
    p->parameter.store(parameter);
    p->fired_arg.store(fired);
    p->entered.fetch_add(1);
    if (int hold = p->hold_ms.load(); hold > 0) Sleep(static_cast<DWORD>(hold));
    p->finished.fetch_add(1);
    p->calls.fetch_add(1);
}

// Deletes the timer and waits until none of its callbacks runs any more,
// so that the probe may go out of scope.
void delete_and_settle(HANDLE timer) {
    HANDLE done = manual_event();
    ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, done), 1);
    ASSERT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    CloseHandle(done);
}

TEST(TimerQueue, HandlesThatAreNotTimersAreRefused) {
    HANDLE event = manual_event();
    struct case_t {
        const char* name;
        HANDLE handle;
    };
    std::vector<case_t> cases = {
        {"null", nullptr},
        {"current process", INVALID_HANDLE_VALUE},
        {"current thread", W32_CURRENT_THREAD},
        {"unknown", garbage()},
        {"an event", event},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(ChangeTimerQueueTimer(nullptr, c.handle, 10, 10), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_EQ(DeleteTimerQueueTimer(nullptr, c.handle, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // None of that touched the event.
    EXPECT_EQ(SetEvent(event), 1);
    CloseHandle(event);
    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, W32_CURRENT_THREAD, garbage()})
        EXPECT_EQ(DeleteTimerQueue(h), 1);
    EXPECT_EQ(DeleteTimerQueueEx(garbage(), nullptr), 1);
}

TEST(TimerQueue, DeletingAQueueFreesIt) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    w32_object* o = obj_get(queue);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->kind, uint32_t(W32_TIMER));
    obj_release(o);
    EXPECT_EQ(DeleteTimerQueue(queue), 1);
    EXPECT_EQ(obj_get(queue), nullptr);

    HANDLE second = CreateTimerQueue();
    HANDLE done = manual_event();
    EXPECT_EQ(DeleteTimerQueueEx(second, done), 1);
    EXPECT_EQ(obj_get(second), nullptr);
    EXPECT_TRUE(is_set(done));
    CloseHandle(done);
}

TEST(TimerQueueThreads, OneShotTimersFireOnceWithTheirParameter) {
    struct case_t {
        const char* name;
        DWORD due_ms;
        DWORD period_ms;
        DWORD flags;
    };
    std::vector<case_t> cases = {
        {"due 0, period 0", 0, 0, WT_EXECUTEDEFAULT},
        {"due 5, period 0", 5, 0, WT_EXECUTEDEFAULT},
        {"period 2 but execute only once", 0, 2, WT_EXECUTEONLYONCE},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        probe p;
        HANDLE queue = CreateTimerQueue();
        HANDLE timer = nullptr;
        ASSERT_EQ(CreateTimerQueueTimer(&timer, queue, record, &p, c.due_ms, c.period_ms, c.flags), 1);
        ASSERT_NE(timer, nullptr);
        ASSERT_TRUE(eventually([&] { return p.calls.load() == 1; }));
        // Twenty would-be periods later there is still only the one call.
        Sleep(40);
        EXPECT_EQ(p.calls.load(), 1);
        EXPECT_EQ(p.parameter.load(), &p);
        EXPECT_EQ(p.fired_arg.load(), 1);
        delete_and_settle(timer);
        DeleteTimerQueue(queue);
    }
}

TEST(TimerQueueThreads, TimerWithoutOutHandleStillFires) {
    static probe p;
    ASSERT_EQ(CreateTimerQueueTimer(nullptr, nullptr, record, &p, 0, 0, 0), 1);
    EXPECT_TRUE(eventually([&] { return p.calls.load() == 1; }));
}

TEST(TimerQueueThreads, DueTimeIsNotCutShort) {
    probe p;
    HANDLE timer = nullptr;
    int64_t start = now_ns();
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 60, 0, 0), 1);
    ASSERT_TRUE(eventually([&] { return p.calls.load() == 1; }));
    int64_t waited_ms = (p.first_call_ns.load() - start) / 1000000;
    EXPECT_GE(waited_ms, 59);
    EXPECT_LT(waited_ms, 5000);
    delete_and_settle(timer);
}

TEST(TimerQueueThreads, PeriodicTimerRepeatsAtItsPeriod) {
    probe p;
    HANDLE timer = nullptr;
    int64_t start = now_ns();
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 0, 20, 0), 1);
    ASSERT_TRUE(eventually([&] { return p.calls.load() >= 5; }));
    delete_and_settle(timer);
    int calls = p.calls.load();
    // Calls at 0, 20, 40, ...: n calls take at least (n - 1) periods.
    int64_t span_ms = (p.last_call_ns.load() - start) / 1000000;
    EXPECT_GE(span_ms, int64_t(calls - 1) * 20 - 1);
    Sleep(60);
    EXPECT_EQ(p.calls.load(), calls) << "a call came after the delete";
}

TEST(TimerQueueThreads, ChangedPeriodAppliesToLaterFirings) {
    HANDLE timer = nullptr;
    probe q;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &q, 0, 1000, 0), 1);
    ASSERT_TRUE(eventually([&] { return q.calls.load() >= 1; }));
    ASSERT_EQ(ChangeTimerQueueTimer(nullptr, timer, 0, 1), 1);
    // The sleep under way keeps its second; after it, 30 calls at 1 ms come
    // long before the 30 s that the old period would need.
    int base = q.calls.load();
    auto start = clock_type::now();
    ASSERT_TRUE(eventually([&] { return q.calls.load() >= base + 30; }));
    delete_and_settle(timer);
    EXPECT_LT(clock_type::now() - start, milliseconds(4500));
}

// The shortest time between two calls of a timer, once `armed` is set.
struct gap_probe {
    std::atomic<bool> armed{false};
    std::atomic<int> calls{0};
    std::atomic<int64_t> last_ns{0};
    std::atomic<int64_t> shortest_ns{INT64_MAX};
};

void record_gap(void* parameter, int) {
    gap_probe* g = static_cast<gap_probe*>(parameter);
    const int64_t t = now_ns();
    const int64_t last = g->last_ns.exchange(t);
    if (g->armed.load() && last != 0 && t - last < g->shortest_ns.load()) g->shortest_ns.store(t - last);
    g->calls.fetch_add(1);
}

TEST(TimerQueueThreads, PeriodChangedToZeroKeepsCallingUntilDeleted) {
    gap_probe p;
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record_gap, &p, 0, 10, 0), 1);
    ASSERT_TRUE(eventually([&] { return p.calls.load() >= 1; }));
    ASSERT_EQ(ChangeTimerQueueTimer(nullptr, timer, 0, 0), 1);
    // Only a processor yield between calls now: among a thousand of them
    // some come far closer together than the old 10 ms period allows, however
    // loaded the machine (which only decides how long the thousand take).
    const int base = p.calls.load();
    p.armed = true;
    const auto give_up = clock_type::now() + std::chrono::seconds(60);
    while (p.calls.load() < base + 1000 && clock_type::now() < give_up) Sleep(1);
    ASSERT_GE(p.calls.load(), base + 1000);
    EXPECT_LT(p.shortest_ns.load(), 5000000);
    delete_and_settle(timer);
    int calls = p.calls.load();
    Sleep(20);
    EXPECT_EQ(p.calls.load(), calls);
}

// The callback's context lives on the heap, and the test frees it as soon
// as the delete's completion event is set: the event must come only once
// the running callback has returned, and no callback may start afterwards.
TEST(TimerQueueThreads, CompletionEventWaitsForTheRunningCallback) {
    probe* p = new probe;
    // Long enough that a test thread kept off the processor for a while
    // on a loaded machine still finds the callback running.
    p->hold_ms.store(1500);
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, p, 0, 1, 0), 1);
    ASSERT_TRUE(eventually([&] { return p->entered.load() >= 1; }));

    HANDLE done = manual_event();
    auto before = clock_type::now();
    ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, done), 1);
    // The delete itself does not wait for the callback ...
    EXPECT_LT(clock_type::now() - before, milliseconds(1000));
    EXPECT_EQ(p->finished.load(), 0);
    // ... but its event does.
    EXPECT_FALSE(is_set(done));
    ASSERT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(p->finished.load(), 1);
    EXPECT_EQ(p->entered.load(), 1);
    delete p;
    // A callback starting now would touch freed memory (seen by the
    // sanitizers); give it the chance.
    Sleep(20);
    CloseHandle(done);
}

// Without an event the delete returns while a callback still runs; with
// INVALID_HANDLE_VALUE it returns only once the callback has returned (its
// context may be freed then). Either way no callback starts afterwards.
TEST(TimerQueueThreads, DeleteWithoutEventStopsLaterCallbacks) {
    struct case_t {
        const char* name;
        HANDLE completion;
        int finished_at_return;
    };
    std::vector<case_t> cases = {
        {"no event", nullptr, 0},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        static probe p;
        p.calls = 0;
        p.entered = 0;
        p.finished = 0;
        p.hold_ms = 300;
        HANDLE timer = nullptr;
        ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 0, 1, 0), 1);
        ASSERT_TRUE(eventually([&] { return p.entered.load() >= 1; }));
        ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, c.completion), 1);
        EXPECT_EQ(p.finished.load(), c.finished_at_return);
        ASSERT_TRUE(eventually([&] { return p.finished.load() == 1; }));
        Sleep(20);
        EXPECT_EQ(p.entered.load(), 1);
    }
}

// A delete wakes the timer's thread at once, which lets go of the timer:
// the registry slot is free again at the delete and the thread is gone
// long before the due time. Creating and deleting long timers in a loop
// (a time-out that rarely fires) with only a few free slots left works,
// and leaves no sleeping threads behind.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(TimerQueueThreads, DeletedTimersLetGoOfTheirSlotAndThreadAtOnce) {
    std::vector<HANDLE> filler;
    while (HANDLE h = CreateEventA(nullptr, 1, 0, nullptr)) filler.push_back(h);
    ASSERT_GT(filler.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        CloseHandle(filler.back());
        filler.pop_back();
    }
    // A checker's helper thread, started with the first thread, is not one
    // of the timers'.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    probe p;
    for (int i = 0; i < 100; ++i) {
        HANDLE timer = nullptr;
        ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 600000, 0, 0), 1) << "timer " << i;
        ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, nullptr), 1);
    }
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads, " << threads_before << " before";
    for (HANDLE h : filler) CloseHandle(h);
    EXPECT_EQ(p.entered.load(), 0);
}

TEST(TimerQueueThreads, DeleteOfAnIdleTimerSignalsAtOnceAndNothingRuns) {
    probe p;
    HANDLE timer = nullptr;
    HANDLE done = manual_event();
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 200, 0, 0), 1);
    ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, done), 1);
    EXPECT_TRUE(is_set(done));
    // Past the due time.
    Sleep(300);
    EXPECT_EQ(p.entered.load(), 0);
    CloseHandle(done);
}

// A deleted timer is gone: its handle is unknown, and a duplicate of it,
// which keeps the object registered, can neither change it nor delete it
// again.
TEST(TimerQueueThreads, DeletedTimerIsNotThereToChangeOrDeleteAgain) {
    probe p;
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, record, &p, 600000, 0, 0), 1);
    HANDLE dup = nullptr;
    ASSERT_EQ(DuplicateHandle(nullptr, timer, nullptr, &dup, 0, 0, 0), 1);
    ASSERT_EQ(DeleteTimerQueueTimer(nullptr, timer, nullptr), 1);
    for (HANDLE h : {timer, dup}) {
        SetLastError(0);
        EXPECT_EQ(ChangeTimerQueueTimer(nullptr, h, 1, 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_EQ(DeleteTimerQueueTimer(nullptr, h, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(dup);
    EXPECT_EQ(obj_get(dup), nullptr);
    EXPECT_EQ(p.entered.load(), 0);
}

struct self_deleter {
    std::atomic<HANDLE> timer{nullptr};
    HANDLE completion = nullptr;  // what the callback hands to the delete
    HANDLE done = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> delete_result{-1};
    std::atomic<int> event_set_inside{-1};
    std::atomic<int> returned{0};
};

void delete_self(void* parameter, int /*fired*/) {
    self_deleter* s = static_cast<self_deleter*>(parameter);
    s->calls.fetch_add(1);
    HANDLE timer;
    while ((timer = s->timer.load()) == nullptr) Sleep(1);
    s->delete_result.store(DeleteTimerQueueTimer(nullptr, timer, s->completion));
    Sleep(30);
    s->event_set_inside.store(is_set(s->done) ? 1 : 0);
    s->returned.store(1);
}

// From inside its own callback a delete cannot wait for that callback: with
// an event, the event is set once the callback returns; with
// INVALID_HANDLE_VALUE it returns at once instead of waiting for itself.
TEST(TimerQueueThreads, DeleteFromItsOwnCallbackDoesNotWaitForItself) {
    for (bool with_event : {true, false}) {
        SCOPED_TRACE(with_event ? "event" : "INVALID_HANDLE_VALUE");
        self_deleter s;
        s.done = manual_event();
        s.completion = with_event ? s.done : INVALID_HANDLE_VALUE;
        HANDLE timer = nullptr;
        ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, delete_self, &s, 0, 1, 0), 1);
        s.timer.store(timer);
        if (with_event) {
            ASSERT_EQ(WaitForSingleObject(s.done, 5000), WAIT_OBJECT_0);
            EXPECT_EQ(s.returned.load(), 1);
        } else {
            ASSERT_TRUE(eventually([&] { return s.returned.load() == 1; }));
        }
        EXPECT_EQ(s.delete_result.load(), 1);
        EXPECT_EQ(s.event_set_inside.load(), 0);
        Sleep(20);
        EXPECT_EQ(s.calls.load(), 1);
        CloseHandle(s.done);
    }
}

TEST(TimerQueueThreads, TimersOutliveTheirQueue) {
    probe p;
    HANDLE queue = CreateTimerQueue();
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, queue, record, &p, 0, 2, 0), 1);
    ASSERT_EQ(DeleteTimerQueue(queue), 1);
    int base = p.calls.load();
    EXPECT_TRUE(eventually([&] { return p.calls.load() >= base + 3; }));
    delete_and_settle(timer);
}

struct pool_probe {
    std::atomic<int> calls{0};
    std::atomic<void*> instance{reinterpret_cast<void*>(1)};
    std::atomic<void*> context{nullptr};
    // Every item waits here until all have arrived: they must run at once.
    std::atomic<int> arrived{0};
    int expected = 1;
};

void pool_callback(void* instance, void* context) {
    pool_probe* p = static_cast<pool_probe*>(context);
    p->instance.store(instance);
    p->context.store(context);
    p->arrived.fetch_add(1);
    auto give_up = clock_type::now() + std::chrono::seconds(5);
    while (p->arrived.load() < p->expected && clock_type::now() < give_up) Sleep(1);
    p->calls.fetch_add(1);
}

DWORD work_routine(void* context) {
    pool_callback(reinterpret_cast<void*>(1), context);
    return 0;
}

TEST(ThreadPoolThreads, SubmittedCallbacksRunOnceEachOnTheirOwnThreads) {
    pool_probe p;
    p.expected = 4;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(TrySubmitThreadpoolCallback(pool_callback, &p, &p), 1);
    ASSERT_TRUE(eventually([&] { return p.calls.load() == 4; }));
    EXPECT_EQ(p.arrived.load(), 4);
    EXPECT_EQ(p.instance.load(), nullptr);
    EXPECT_EQ(p.context.load(), &p);
    Sleep(10);
    EXPECT_EQ(p.calls.load(), 4);
}

TEST(ThreadPoolThreads, QueuedWorkItemsRunOnceEach) {
    pool_probe p;
    p.expected = 3;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QueueUserWorkItem(work_routine, &p, 0), 1);
    ASSERT_TRUE(eventually([&] { return p.calls.load() == 3; }));
    EXPECT_EQ(p.context.load(), &p);
    Sleep(10);
    EXPECT_EQ(p.calls.load(), 3);
}

}  // namespace
