// Timer-queue timers and thread-pool work items, each on a host thread of
// its own.
//
// The state a timer's thread shares with DeleteTimerQueueTimer is under the
// object's lock: callback_running while a callback runs, and a completion
// event (with a reference taken on it) that the timer thread signals when
// that callback returns. Together with the cancelled flag, which a callback
// is only started after reading under the same lock, this gives the delete
// its promise: no callback starts after the delete, and the event is set
// only once none runs.
#include "platform/timers.h"

#include "platform/waits.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <sched.h>

namespace {

using lock_guard = w32_lock_guard;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
    timespec t{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Sets and lets go of a completion event taken by obj_get.
void signal_completion(w32_object* event) {
    if (event == nullptr) return;
    SetEvent(event);
    obj_release(event);
}

// Calls the callback unless the timer is cancelled; false when it is
// cancelled (before or during the call).
bool fire(w32_object* o) {
    {
        lock_guard l(&o->lock);
        if (o->cancelled) return false;
        o->callback_running = 1;
    }
    if (o->callback != nullptr) o->callback(o->callback_parameter, 1);
    w32_object* completion = nullptr;
    bool cancelled;
    {
        lock_guard l(&o->lock);
        o->callback_running = 0;
        cancelled = o->cancelled != 0;
        completion = o->completion_event;
        o->completion_event = nullptr;
    }
    signal_completion(completion);
    return !cancelled;
}

// What a timer thread starts with: its timer (whose reference it owns) and
// the moment the timer was made, from which the due time counts.
struct timer_start {
    w32_object* timer;
    int64_t created_ns;
};

void* timer_thread(void* arg) {
    timer_start* start = static_cast<timer_start*>(arg);
    w32_object* o = start->timer;
    int64_t deadline = start->created_ns;
    delete start;
    // The period at the start decides whether the timer repeats.
    uint32_t first_period = o->period_ms.load(std::memory_order_relaxed);
    uint32_t due = o->due_ms.load(std::memory_order_relaxed);
    if (due != 0) {
        deadline += int64_t(due) * 1000000;
        sleep_until_ns(deadline);
    }
    if (fire(o) && first_period != 0) {
        for (;;) {
            uint32_t period = o->period_ms.load(std::memory_order_relaxed);
            if (period != 0) {
                // Deadlines stay on the timer's grid, so that lateness does
                // not add up from one firing to the next. A timer that fell
                // a whole period or more behind skips the slots it missed
                // rather than firing a burst to catch up.
                int64_t period_ns = int64_t(period) * 1000000;
                deadline += period_ns;
                int64_t behind = now_ns() - deadline;
                if (behind >= period_ns) deadline += behind / period_ns * period_ns;
                sleep_until_ns(deadline);
            } else {
                sched_yield();
                deadline = now_ns();
            }
            if (!fire(o)) break;
        }
    }
    obj_release(o);
    return nullptr;
}

struct work_item {
    PTP_SIMPLE_CALLBACK simple;
    LPTHREAD_START_ROUTINE routine;
    void* context;
};

void* work_thread(void* arg) {
    work_item* w = static_cast<work_item*>(arg);
    if (w->simple != nullptr) w->simple(nullptr, w->context);
    if (w->routine != nullptr) w->routine(w->context);
    delete w;
    return nullptr;
}

BOOL submit(work_item item) {
    work_item* w = new (std::nothrow) work_item(item);
    if (w == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, work_thread, w) != 0) {
        delete w;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_detach(thread);
    return 1;
}

}  // namespace

HANDLE CreateTimerQueue() { return obj_alloc(W32_TIMER); }

BOOL DeleteTimerQueue(HANDLE queue) {
    // CloseHandle treats the pseudo values and unknown handles as DeleteTimerQueue must.
    CloseHandle(queue);
    return 1;
}

BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completion_event) {
    DeleteTimerQueue(queue);
    signal_completion(obj_get(completion_event));
    return 1;
}

BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE /*queue*/, WAITORTIMERCALLBACK callback,
                           void* parameter, DWORD due_ms, DWORD period_ms, DWORD flags) {
    w32_object* o = obj_alloc(W32_TIMER);
    if (o == nullptr) return 0;
    o->callback = callback;
    o->callback_parameter = parameter;
    o->due_ms = due_ms;
    o->period_ms = (flags & WT_EXECUTEONLYONCE) != 0 ? 0 : period_ms;
    // One reference for the caller, one for the timer's thread.
    o->refs.store(2, std::memory_order_relaxed);
    timer_start* start = new (std::nothrow) timer_start{o, now_ns()};
    pthread_t thread;
    bool started = false;
    if (start != nullptr) {
        // The thread's handle is stored before the thread can look at the
        // object.
        lock_guard l(&o->lock);
        started = pthread_create(&thread, nullptr, timer_thread, start) == 0;
        if (started) o->host_thread = thread;
    }
    if (!started) {
        delete start;
        o->refs.store(1, std::memory_order_relaxed);
        obj_release(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_detach(thread);
    if (timer != nullptr) *timer = o;
    return 1;
}

BOOL ChangeTimerQueueTimer(HANDLE /*queue*/, HANDLE timer, DWORD due_ms, DWORD period_ms) {
    w32_object* o = obj_get_kind(timer, W32_TIMER);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    o->due_ms.store(due_ms, std::memory_order_relaxed);
    o->period_ms.store(period_ms, std::memory_order_relaxed);
    obj_release(o);
    return 1;
}

BOOL DeleteTimerQueueTimer(HANDLE /*queue*/, HANDLE timer, HANDLE completion_event) {
    w32_object* o = obj_get_kind(timer, W32_TIMER);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    w32_object* completion = obj_get(completion_event);
    bool already_deleted;
    {
        lock_guard l(&o->lock);
        already_deleted = o->cancelled != 0;
        if (!already_deleted) {
            o->cancelled = 1;
            // A running callback (this very thread's included) hands the
            // event to the timer thread, which sets it when the callback
            // returns; nobody waits here, so a delete from inside the
            // callback cannot wait for itself.
            if (o->callback_running && completion != nullptr) {
                o->completion_event = completion;
                completion = nullptr;
            }
        }
    }
    if (already_deleted) {
        // The caller's reference is gone; dropping another would take the
        // timer thread's.
        if (completion != nullptr) obj_release(completion);
        obj_release(o);
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    signal_completion(completion);
    obj_release(o);  // the caller's reference
    obj_release(o);  // the lookup's
    return 1;
}

BOOL TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, void* context,
                                 void* /*environment*/) {
    return submit(work_item{callback, nullptr, context});
}

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, void* context, DWORD /*flags*/) {
    return submit(work_item{nullptr, function, context});
}
