// Events, semaphores, mutexes and the waits on them.
//
// Every state change happens under the object's lock and is followed by a
// broadcast of its state condition. Waits hold their locks through scope
// guards, so a thread cancelled inside a condition wait (TerminateThread)
// unwinds with every lock released and every reference dropped.
#include "platform/waits.h"

#include "platform/handles.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

using lock_guard = w32_lock_guard;

struct deadline {
    bool infinite;
    timespec at;  // CLOCK_MONOTONIC
};

deadline make_deadline(DWORD ms) {
    deadline d{ms == INFINITE, {}};
    if (d.infinite) return d;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    return d;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool passed(const deadline& d) {
    if (d.infinite) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !before(now, d.at);
}

// One waiter's view of one object: for events, the pulse generation that was
// current when the waiter began.
struct view {
    w32_object* o = nullptr;  // null: never signalled
    bool always = false;      // the pseudo handles -1 and -2
    bool entered = false;     // counted among an event's waiters
    uint32_t gen = 0;
};

void enter_locked(view& w) {
    if (w.o->kind != W32_EVENT) return;
    w.gen = w.o->pulse_gen;
    w.o->waiters += 1;
    w.entered = true;
}

void leave_locked(view& w) {
    if (!w.entered) return;
    w.entered = false;
    // Releases of a pulse that nobody present can take die with the last
    // waiter, so they never reach a wait that starts later.
    if (--w.o->waiters == 0) w.o->pulse_tokens = 0;
}

bool pulsed_locked(const view& w) {
    const w32_object* o = w.o;
    return w.gen != o->pulse_gen && (o->manual_reset || o->pulse_tokens > 0);
}

bool signalled_locked(const view& w, uint32_t tid) {
    const w32_object* o = w.o;
    switch (o->kind) {
    case W32_EVENT: return o->signalled || pulsed_locked(w);
    case W32_SEMAPHORE: return o->sem_count > 0;
    case W32_MUTEX: return o->owner_tid == 0 || o->owner_tid == tid;
    case W32_THREAD: return o->ended != 0;
    default: return true;
    }
}

// Caller checked signalled_locked.
void take_locked(view& w, uint32_t tid) {
    w32_object* o = w.o;
    switch (o->kind) {
    case W32_EVENT:
        if (o->signalled) {
            if (!o->manual_reset) o->signalled = 0;
        } else {
            if (!o->manual_reset) o->pulse_tokens -= 1;
            w.gen = o->pulse_gen;
        }
        break;
    case W32_SEMAPHORE: o->sem_count -= 1; break;
    case W32_MUTEX:
        o->owner_tid = tid;
        o->recursion += 1;
        break;
    default: break;
    }
}

uint32_t tid_for(const w32_object* o) { return o->kind == W32_MUTEX ? w32_current_tid() : 0; }

// Views of a multiple wait: their references and their place among an
// event's waiters, given back however the wait ends.
struct views_holder {
    view v[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    ~views_holder() {
        for (DWORD i = 0; i < n; ++i) {
            if (v[i].o == nullptr) continue;
            if (v[i].entered) {
                lock_guard l(&v[i].o->lock);
                leave_locked(v[i]);
            }
            obj_release(v[i].o);
        }
    }
};

// Waits on one object's state condition until it changes, the deadline
// passes or `cap_ns` has gone by (0: no cap). Caller holds the lock.
void wait_state_locked(w32_object* o, const deadline& d, long cap_ns) {
    if (d.infinite && cap_ns == 0) {
        pthread_cond_wait(&o->state_cond, &o->lock);
        return;
    }
    timespec at = d.at;
    if (cap_ns != 0) {
        timespec cap;
        clock_gettime(CLOCK_MONOTONIC, &cap);
        cap.tv_nsec += cap_ns;
        if (cap.tv_nsec >= 1000000000L) {
            cap.tv_sec += 1;
            cap.tv_nsec -= 1000000000L;
        }
        if (d.infinite || before(cap, at)) at = cap;
    }
    pthread_cond_timedwait(&o->state_cond, &o->lock, &at);
}

HANDLE make_event(BOOL manual_reset, BOOL initial_state) {
    w32_object* o = obj_alloc(W32_EVENT);
    if (o == nullptr) return nullptr;
    lock_guard l(&o->lock);
    o->manual_reset = manual_reset ? 1 : 0;
    o->signalled = initial_state ? 1 : 0;
    return o;
}

HANDLE make_semaphore(LONG initial, LONG maximum) {
    w32_object* o = obj_alloc(W32_SEMAPHORE);
    if (o == nullptr) return nullptr;
    lock_guard l(&o->lock);
    o->sem_count = initial;
    o->sem_max = maximum;
    return o;
}

HANDLE make_mutex(BOOL initial_owner) {
    w32_object* o = obj_alloc(W32_MUTEX);
    if (o == nullptr) return nullptr;
    uint32_t tid = initial_owner ? w32_current_tid() : 0;
    lock_guard l(&o->lock);
    if (initial_owner) {
        o->owner_tid = tid;
        o->recursion = 1;
    }
    return o;
}

template <typename F>
BOOL with_event(HANDLE h, F&& change) {
    w32_object* o = obj_get_kind(h, W32_EVENT);
    if (o == nullptr) return 0;
    {
        lock_guard l(&o->lock);
        change(o);
        pthread_cond_broadcast(&o->state_cond);
    }
    obj_release(o);
    return 1;
}

}  // namespace

HANDLE CreateEventA(void*, BOOL manual_reset, BOOL initial_state, const char*) {
    return make_event(manual_reset, initial_state);
}
HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const wchar_t*) {
    return make_event(manual_reset, initial_state);
}

BOOL SetEvent(HANDLE event) {
    return with_event(event, [](w32_object* o) { o->signalled = 1; });
}

BOOL ResetEvent(HANDLE event) {
    return with_event(event, [](w32_object* o) { o->signalled = 0; });
}

BOOL PulseEvent(HANDLE event) {
    return with_event(event, [](w32_object* o) {
        o->pulse_gen += 1;
        if (!o->manual_reset) o->pulse_tokens = std::min(o->pulse_tokens + 1, o->waiters);
        o->signalled = 0;
    });
}

HANDLE CreateSemaphoreA(void*, LONG initial_count, LONG maximum, const char*) {
    return make_semaphore(initial_count, maximum);
}
HANDLE CreateSemaphoreW(void*, LONG initial_count, LONG maximum, const wchar_t*) {
    return make_semaphore(initial_count, maximum);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
    w32_object* o = obj_get_kind(semaphore, W32_SEMAPHORE);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    BOOL ok = 0;
    {
        lock_guard l(&o->lock);
        if (release_count < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else if (o->sem_max != 0 && o->sem_count + release_count > o->sem_max) {
            SetLastError(ERROR_TOO_MANY_POSTS);
        } else {
            if (previous_count != nullptr) *previous_count = static_cast<LONG>(o->sem_count);
            o->sem_count += release_count;
            pthread_cond_broadcast(&o->state_cond);
            ok = 1;
        }
    }
    obj_release(o);
    return ok;
}

HANDLE CreateMutexA(void*, BOOL initial_owner, const char*) { return make_mutex(initial_owner); }
HANDLE CreateMutexW(void*, BOOL initial_owner, const wchar_t*) { return make_mutex(initial_owner); }

BOOL ReleaseMutex(HANDLE mutex) {
    w32_object* o = obj_get_kind(mutex, W32_MUTEX);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    uint32_t tid = w32_current_tid();
    BOOL ok = 0;
    {
        lock_guard l(&o->lock);
        if (o->owner_tid != tid) {
            SetLastError(ERROR_NOT_OWNER);
        } else {
            if (--o->recursion <= 0) {
                o->owner_tid = 0;
                o->recursion = 0;
                pthread_cond_broadcast(&o->state_cond);
            }
            ok = 1;
        }
    }
    obj_release(o);
    return ok;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (handle == INVALID_HANDLE_VALUE || handle == W32_CURRENT_THREAD) return WAIT_OBJECT_0;
    w32_object* o = obj_get(handle);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    struct release_on_exit {
        w32_object* o;
        ~release_on_exit() { obj_release(o); }
    } ref{o};
    uint32_t tid = tid_for(o);
    deadline d = make_deadline(milliseconds);
    lock_guard l(&o->lock);
    view w;
    w.o = o;
    enter_locked(w);
    struct leave_on_exit {
        view& w;
        ~leave_on_exit() { leave_locked(w); }
    } leave{w};
    for (;;) {
        if (signalled_locked(w, tid)) {
            take_locked(w, tid);
            return WAIT_OBJECT_0;
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (d.infinite) {
            pthread_cond_wait(&o->state_cond, &o->lock);
        } else if (pthread_cond_timedwait(&o->state_cond, &o->lock, &d.at) == ETIMEDOUT) {
            if (signalled_locked(w, tid)) continue;
            return WAIT_TIMEOUT;
        }
    }
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    if (alertable && drain_apcs() > 0) return WAIT_IO_COMPLETION;
    return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
    return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, 0);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) ||
        (count == 0 && !wait_all)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    deadline d = make_deadline(milliseconds);
    views_holder vs;
    for (DWORD i = 0; i < count; ++i) {
        view& w = vs.v[i];
        w.always = handles[i] == INVALID_HANDLE_VALUE || handles[i] == W32_CURRENT_THREAD;
        if (!w.always) w.o = obj_get(handles[i]);
    }
    vs.n = count;
    // Wait-all locks its objects in one global order (by address), so two
    // wait-alls over the same objects in different orders cannot deadlock.
    DWORD order[MAXIMUM_WAIT_OBJECTS];
    DWORD locked_n = 0;
    bool any_unknown = false;
    if (wait_all) {
        for (DWORD i = 0; i < count; ++i) {
            if (vs.v[i].o != nullptr) order[locked_n++] = i;
            else if (!vs.v[i].always) any_unknown = true;
        }
        std::sort(order, order + locked_n,
                  [&](DWORD a, DWORD b) { return vs.v[a].o < vs.v[b].o; });
        for (DWORD k = 1; k < locked_n; ++k) {
            if (vs.v[order[k]].o == vs.v[order[k - 1]].o) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    uint32_t tid = w32_current_tid();
    for (DWORD i = 0; i < count; ++i) {
        if (vs.v[i].o != nullptr && vs.v[i].o->kind == W32_EVENT) {
            lock_guard l(&vs.v[i].o->lock);
            enter_locked(vs.v[i]);
        }
    }

    for (;;) {
        if (alertable && drain_apcs() > 0) return WAIT_IO_COMPLETION;
        w32_object* blocker = nullptr;  // an object to wait on between passes
        if (!wait_all) {
            for (DWORD i = 0; i < count; ++i) {
                view& w = vs.v[i];
                if (w.always) return WAIT_OBJECT_0 + i;
                if (w.o == nullptr) continue;
                lock_guard l(&w.o->lock);
                if (signalled_locked(w, tid)) {
                    take_locked(w, tid);
                    return WAIT_OBJECT_0 + i;
                }
                if (blocker == nullptr) blocker = w.o;
            }
        } else if (!any_unknown) {
            for (DWORD k = 0; k < locked_n; ++k) pthread_mutex_lock(&vs.v[order[k]].o->lock);
            for (DWORD k = 0; k < locked_n && blocker == nullptr; ++k) {
                if (!signalled_locked(vs.v[order[k]], tid)) blocker = vs.v[order[k]].o;
            }
            if (blocker == nullptr) {
                for (DWORD k = 0; k < locked_n; ++k) take_locked(vs.v[order[k]], tid);
            }
            for (DWORD k = locked_n; k > 0; --k) pthread_mutex_unlock(&vs.v[order[k - 1]].o->lock);
            if (blocker == nullptr) return WAIT_OBJECT_0;
        }
        if (milliseconds == 0 || passed(d)) return WAIT_TIMEOUT;
        if (blocker == nullptr) {
            timespec ms1{0, 1000000L};
            nanosleep(&ms1, nullptr);
            continue;
        }
        // Sleep on one object that held the wait up, for at most 1 ms: a
        // change of it wakes the wait at once, a change of any other is seen
        // on the next pass.
        view* bw = nullptr;
        for (DWORD i = 0; i < count; ++i) {
            if (vs.v[i].o == blocker) bw = &vs.v[i];
        }
        lock_guard l(&blocker->lock);
        if (!signalled_locked(*bw, tid)) wait_state_locked(blocker, d, 1000000L);
    }
}

int drain_apcs() {
    w32_object* o = w32_peek_self_object();
    if (o == nullptr) return 0;
    int ran = 0;
    for (;;) {
        w32_apc_routine routine;
        uint64_t parameter;
        {
            lock_guard l(&o->lock);
            if (o->apc_count <= 0) break;
            routine = o->apc_routine[0];
            parameter = o->apc_parameter[0];
            for (int i = 1; i < o->apc_count; ++i) {
                o->apc_routine[i - 1] = o->apc_routine[i];
                o->apc_parameter[i - 1] = o->apc_parameter[i];
            }
            o->apc_count -= 1;
        }
        if (routine != nullptr) routine(parameter);
        ++ran;
    }
    return ran;
}
