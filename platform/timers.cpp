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
// Timer-queue timers and thread-pool work items, each on a host thread of
// its own.
//
// The state a timer's thread shares with DeleteTimerQueueTimer is under the
// object's lock: the cancelled flag, callback_running while a callback
// runs, and a completion event (with a reference taken on it) that the
// timer thread signals when that callback returns. A callback is only
// started after reading the cancelled flag under the same lock, which gives
// the delete its promise: no callback starts after the delete, and the
// event is set only once none runs. The timer thread sleeps on the object's
// state condition, so a delete wakes it at once: it lets go of the timer
// then, not at its next due time.
#include "platform/timers.h"

#include "host/clock.h"
#include "host/thread_start.h"
#include "platform/waits.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <sched.h>
#include <sys/prctl.h>

namespace {

using lock_guard = w32_lock_guard;

int64_t now_ns() { return int64_t(host_monotonic_ns()); }

// Sleeps until the deadline (monotonic nanoseconds) unless the timer is
// deleted first; false when it is.
bool sleep_until_ns(w32_object* o, int64_t deadline) {
    timespec at = host_ns_timespec(deadline);
    lock_guard l(&o->lock);
    while (!o->cancelled) {
        if (pthread_cond_timedwait(&o->state_cond, &o->lock, &at) == ETIMEDOUT) break;
    }
    return !o->cancelled;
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
    // A delete may be waiting for this callback to return.
    if (cancelled) pthread_cond_broadcast(&o->state_cond);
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
    host_run_thread_start_hook();  // as every thread of the layer does first
    host_name_thread("w32-timer");
    timer_start* start = static_cast<timer_start*>(arg);
    w32_object* o = start->timer;
    int64_t deadline = start->created_ns;
    delete start;
    // Wake at the deadline itself rather than up to the default 50 us
    // later: a 1 ms timer would otherwise run late by a twentieth of its
    // period every time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The period at the start decides whether the timer repeats.
    uint32_t first_period = o->period_ms.load(std::memory_order_relaxed);
    uint32_t due = o->due_ms.load(std::memory_order_relaxed);
    bool armed = true;
    if (due != 0) {
        deadline += int64_t(due) * 1000000;
        armed = sleep_until_ns(o, deadline);
    }
    if (armed && fire(o) && first_period != 0) {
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
                if (!sleep_until_ns(o, deadline)) break;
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
    host_run_thread_start_hook();  // as every thread of the layer does first
    host_name_thread("w32-work");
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

BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE /*queue*/, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_ms,
                           DWORD period_ms, DWORD flags) {
    w32_object* o = obj_alloc(W32_TIMER);
    if (o == nullptr) return 0;
    o->callback = callback;
    o->callback_parameter = parameter;
    o->due_ms = due_ms;
    o->period_ms = (flags & WT_EXECUTEONLYONCE) != 0 ? 0 : period_ms;
    obj_add_ref(o);  // the timer thread's; the handle is the caller's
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
        obj_release(o);  // the thread that did not start
        obj_close(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_detach(thread);
    if (timer != nullptr) *timer = o;
    return 1;
}

BOOL ChangeTimerQueueTimer(HANDLE /*queue*/, HANDLE timer, DWORD due_ms, DWORD period_ms) {
    w32_object* o = obj_get_kind(timer, W32_TIMER);
    BOOL ok = 0;
    if (o != nullptr) {
        lock_guard l(&o->lock);
        // A deleted timer is not there to change, even while a duplicate of
        // its handle keeps it registered.
        if (!o->cancelled) {
            o->due_ms.store(due_ms, std::memory_order_relaxed);
            o->period_ms.store(period_ms, std::memory_order_relaxed);
            ok = 1;
        }
    }
    if (!ok) SetLastError(ERROR_INVALID_HANDLE);
    obj_release(o);
    return ok;
}

BOOL DeleteTimerQueueTimer(HANDLE /*queue*/, HANDLE timer, HANDLE completion_event) {
    w32_object* o = obj_get_kind(timer, W32_TIMER);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // INVALID_HANDLE_VALUE: return only once no callback of the timer runs.
    const bool wait_for_callback = completion_event == INVALID_HANDLE_VALUE;
    w32_object* completion = wait_for_callback ? nullptr : obj_get(completion_event);
    bool already_deleted;
    {
        lock_guard l(&o->lock);
        already_deleted = o->cancelled != 0;
        if (!already_deleted) {
            o->cancelled = 1;
            // A running callback (this very thread's included) hands the
            // event to the timer thread, which sets it when the callback
            // returns.
            if (o->callback_running && completion != nullptr) {
                o->completion_event = completion;
                completion = nullptr;
            }
            // Wakes the timer thread from its sleep.
            pthread_cond_broadcast(&o->state_cond);
            // A wait from inside the callback would wait for itself: the
            // callback runs on the timer's thread.
            if (wait_for_callback && !pthread_equal(o->host_thread, pthread_self())) {
                w32_cancel_point cancel;
                while (o->callback_running) pthread_cond_wait(&o->state_cond, &o->lock);
            }
        }
    }
    if (already_deleted) {
        // The caller's handle was closed by the first delete (or is a
        // duplicate, which that delete left alone).
        if (completion != nullptr) obj_release(completion);
        obj_release(o);
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    signal_completion(completion);
    obj_close(o);    // the caller's handle
    obj_release(o);  // the lookup's
    return 1;
}

BOOL TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, void* context, void* /*environment*/) {
    return submit(work_item{callback, nullptr, context});
}

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, void* context, DWORD /*flags*/) {
    return submit(work_item{nullptr, function, context});
}
