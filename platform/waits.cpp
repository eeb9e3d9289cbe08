// Events, semaphores, mutexes and the waits on them.
//
// Every state change happens under the object's lock; the waiters are woken
// (a broadcast of its state condition) after the lock is let go, so that a
// woken waiter does not at once sleep again on that lock. The changer's
// reference keeps the object alive for the wake. Waits hold their locks
// through scope guards, so a thread cancelled inside a condition wait
// (TerminateThread) unwinds with every lock released and every reference
// dropped.
#include "platform/waits.h"

#include "host/clock.h"
#include "platform/handles.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

namespace {

using lock_guard = w32_lock_guard;

struct deadline {
    bool infinite;
    timespec at;  // CLOCK_MONOTONIC
};

deadline make_deadline(DWORD ms) {
    if (ms == INFINITE) return {true, {}};
    return {false, host_deadline_after_ms(ms)};
}

bool passed(const deadline& d) { return !d.infinite && host_deadline_passed(d.at); }

bool always_signalled(HANDLE h) { return h == INVALID_HANDLE_VALUE || h == W32_CURRENT_THREAD; }

// One waiter's view of one object. For events: the pulse generation that
// was current when the waiter began, or when it last gave up the pulses it
// had seen.
struct view {
    w32_object* o = nullptr;  // null: a pseudo handle, always signalled
    bool entered = false;     // counted among the object's waiters
    uint32_t gen = 0;
};

void enter_locked(view& w) {
    w.o->waiters += 1;
    w.entered = true;
    w.gen = w.o->pulse_gen;
}

// The waiter stops counting on the pulses it has seen: it was waiting at
// them, and now it is not (it took one, took something else, left, or a
// wait-all pass could not use them). A token that no waiter who was there
// at a pulse can take any more dies, so it never reaches a wait that began
// after the pulse.
void retire_pulses_locked(view& w) {
    w32_object* o = w.o;
    if (o->kind != W32_EVENT || w.gen == o->pulse_gen) return;
    w.gen = o->pulse_gen;
    o->pulse_eligible -= 1;
    o->pulse_tokens = std::min(o->pulse_tokens, o->pulse_eligible);
}

void leave_locked(view& w) {
    if (!w.entered) return;
    retire_pulses_locked(w);
    w.entered = false;
    w.o->waiters -= 1;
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
            retire_pulses_locked(w);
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

// Views of a multiple wait: their references and their place among the
// objects' waiters, given back however the wait ends.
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
// passes or `cap_ns` has gone by (0: no cap). Caller holds the lock; the
// wait is where a TerminateThread takes effect.
void wait_state_locked(w32_object* o, const deadline& d, int64_t cap_ns) {
    w32_cancel_point cancel;
    if (d.infinite && cap_ns == 0) {
        pthread_cond_wait(&o->state_cond, &o->lock);
        return;
    }
    timespec at = d.at;
    if (cap_ns != 0) {
        timespec cap = host_timespec_add_ns(host_monotonic_now(), cap_ns);
        if (d.infinite || host_timespec_before(cap, at)) at = cap;
    }
    pthread_cond_timedwait(&o->state_cond, &o->lock, &at);
}

// After a change made under the lock: whether anyone waits to be woken.
// Read under the lock; a waiter that comes later looks at the new state
// before it sleeps.
bool has_waiters_locked(const w32_object* o) { return o->waiters > 0; }

void wake_waiters(w32_object* o) { pthread_cond_broadcast(&o->state_cond); }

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

// Applies a change to an event and wakes its waiters when `wakes`.
template <typename F>
BOOL with_event(HANDLE h, bool wakes, F&& change) {
    w32_object* o = obj_get_kind(h, W32_EVENT);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    bool wake;
    {
        lock_guard l(&o->lock);
        change(o);
        wake = wakes && has_waiters_locked(o);
    }
    if (wake) wake_waiters(o);
    obj_release(o);
    return 1;
}

// One pass of a wait for any: the lowest index that is signalled is taken.
// Returns its index, or count when none is; *blocker is an object to sleep
// on until the next pass.
DWORD pass_any(views_holder& vs, uint32_t tid, w32_object** blocker) {
    for (DWORD i = 0; i < vs.n; ++i) {
        view& w = vs.v[i];
        if (w.o == nullptr) return i;
        lock_guard l(&w.o->lock);
        if (signalled_locked(w, tid)) {
            take_locked(w, tid);
            return i;
        }
        if (*blocker == nullptr) *blocker = w.o;
    }
    return vs.n;
}

// One pass of a wait for all, with every object locked at once in the
// given order: all are taken, or none. A pass that cannot take them all
// gives up the pulses it saw: the pulse is over, and the event was never
// signalled together with the rest.
bool pass_all(views_holder& vs, const DWORD* order, DWORD locked_n, uint32_t tid, w32_object** blocker) {
    // Every object's lock, taken in the order given and let go in reverse.
    struct all_locked {
        views_holder& vs;
        const DWORD* order;
        DWORD n;
        all_locked(views_holder& v, const DWORD* o, DWORD count) : vs(v), order(o), n(count) {
            for (DWORD k = 0; k < n; ++k) pthread_mutex_lock(&vs.v[order[k]].o->lock);
        }
        ~all_locked() {
            for (DWORD k = n; k > 0; --k) pthread_mutex_unlock(&vs.v[order[k - 1]].o->lock);
        }
    } locked(vs, order, locked_n);
    for (DWORD k = 0; k < locked_n && *blocker == nullptr; ++k) {
        if (!signalled_locked(vs.v[order[k]], tid)) *blocker = vs.v[order[k]].o;
    }
    for (DWORD k = 0; k < locked_n; ++k) {
        if (*blocker == nullptr)
            take_locked(vs.v[order[k]], tid);
        else
            retire_pulses_locked(vs.v[order[k]]);
    }
    return *blocker == nullptr;
}

}  // namespace

HANDLE CreateEventA(void*, BOOL manual_reset, BOOL initial_state, const char*) {
    return make_event(manual_reset, initial_state);
}
HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const wchar_t*) {
    return make_event(manual_reset, initial_state);
}

BOOL SetEvent(HANDLE event) {
    return with_event(event, true, [](w32_object* o) { o->signalled = 1; });
}

BOOL ResetEvent(HANDLE event) {
    return with_event(event, false, [](w32_object* o) { o->signalled = 0; });
}

BOOL PulseEvent(HANDLE event) {
    return with_event(event, true, [](w32_object* o) {
        // Everyone waiting now was waiting at this pulse.
        o->pulse_gen += 1;
        o->pulse_eligible = o->waiters;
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
    bool wake = false;
    {
        lock_guard l(&o->lock);
        if (release_count < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else if (o->sem_max != 0 && o->sem_count + release_count > o->sem_max) {
            SetLastError(ERROR_TOO_MANY_POSTS);
        } else {
            if (previous_count != nullptr) *previous_count = static_cast<LONG>(o->sem_count);
            o->sem_count += release_count;
            wake = has_waiters_locked(o);
            ok = 1;
        }
    }
    if (wake) wake_waiters(o);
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
    bool wake = false;
    {
        lock_guard l(&o->lock);
        if (o->owner_tid != tid) {
            SetLastError(ERROR_NOT_OWNER);
        } else {
            if (--o->recursion <= 0) {
                o->owner_tid = 0;
                o->recursion = 0;
                wake = has_waiters_locked(o);
            }
            ok = 1;
        }
    }
    if (wake) wake_waiters(o);
    obj_release(o);
    return ok;
}

namespace {

// A single wait. With `alert_self` (the caller's own object, in an
// alertable wait) an APC queued to the caller while it sleeps ends the
// wait: the APCs run and the result is WAIT_IO_COMPLETION.
DWORD wait_one(HANDLE handle, DWORD milliseconds, w32_object* alert_self) {
    if (always_signalled(handle)) return WAIT_OBJECT_0;
    w32_object* o = obj_get(handle);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    w32_object_ref ref(o);
    uint32_t tid = tid_for(o);
    deadline d = make_deadline(milliseconds);
    w32_alertable_sleep alert(alert_self, o);
    {
        lock_guard l(&o->lock);
        view w;
        w.o = o;
        enter_locked(w);
        struct leave_on_exit {
            view& w;
            ~leave_on_exit() { leave_locked(w); }
        } leave{w};
        // Opened once the wait is about to block.
        std::optional<w32_cancel_point> cancel;
        for (;;) {
            if (signalled_locked(w, tid)) {
                take_locked(w, tid);
                return WAIT_OBJECT_0;
            }
            if (alert_self != nullptr && alert_self->apc_count.load(std::memory_order_relaxed) > 0) break;
            if (milliseconds == 0) return WAIT_TIMEOUT;
            if (!cancel) cancel.emplace();
            if (d.infinite) {
                pthread_cond_wait(&o->state_cond, &o->lock);
            } else if (pthread_cond_timedwait(&o->state_cond, &o->lock, &d.at) == ETIMEDOUT) {
                if (signalled_locked(w, tid)) continue;
                return WAIT_TIMEOUT;
            }
        }
    }
    drain_apcs();
    return WAIT_IO_COMPLETION;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return wait_one(handle, milliseconds, nullptr); }

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    if (!alertable) return wait_one(handle, milliseconds, nullptr);
    if (drain_apcs() > 0) return WAIT_IO_COMPLETION;
    return wait_one(handle, milliseconds, w32_peek_self_object());
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, 0);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, BOOL alertable) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !wait_all)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    deadline d = make_deadline(milliseconds);
    views_holder vs;
    for (DWORD i = 0; i < count; ++i) {
        view& w = vs.v[i];
        vs.n = i;
        if (always_signalled(handles[i])) continue;
        w.o = obj_get(handles[i]);
        // A handle that names nothing can never be waited for; the wait
        // fails at once, as a single wait on it does.
        if (w.o == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    vs.n = count;
    // Wait-all locks its objects in one global order (by address), so two
    // wait-alls over the same objects in different orders cannot deadlock.
    DWORD order[MAXIMUM_WAIT_OBJECTS];
    DWORD locked_n = 0;
    if (wait_all) {
        for (DWORD i = 0; i < count; ++i) {
            if (vs.v[i].o != nullptr) order[locked_n++] = i;
        }
        std::sort(order, order + locked_n, [&](DWORD a, DWORD b) { return vs.v[a].o < vs.v[b].o; });
        for (DWORD k = 1; k < locked_n; ++k) {
            if (vs.v[order[k]].o == vs.v[order[k - 1]].o) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    uint32_t tid = w32_current_tid();
    for (DWORD i = 0; i < count; ++i) {
        if (vs.v[i].o == nullptr) continue;
        lock_guard l(&vs.v[i].o->lock);
        enter_locked(vs.v[i]);
    }

    for (;;) {
        if (alertable && drain_apcs() > 0) return WAIT_IO_COMPLETION;
        w32_object* blocker = nullptr;  // an object to wait on between passes
        if (!wait_all) {
            DWORD i = pass_any(vs, tid, &blocker);
            if (i < count) return WAIT_OBJECT_0 + i;
        } else if (pass_all(vs, order, locked_n, tid, &blocker)) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds == 0 || passed(d)) return WAIT_TIMEOUT;
        // Sleep on one object that held the wait up, for at most 1 ms: a
        // change of it wakes the wait at once, a change of any other is seen
        // on the next pass.
        view* bw = nullptr;
        for (DWORD i = 0; i < count; ++i) {
            if (vs.v[i].o == blocker) bw = &vs.v[i];
        }
        lock_guard l(&blocker->lock);
        if (!signalled_locked(*bw, tid)) wait_state_locked(blocker, d, 1000000);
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
            int32_t n = o->apc_count.load(std::memory_order_relaxed);
            if (n <= 0) break;
            routine = o->apc_routine[0];
            parameter = o->apc_parameter[0];
            for (int i = 1; i < n; ++i) {
                o->apc_routine[i - 1] = o->apc_routine[i];
                o->apc_parameter[i - 1] = o->apc_parameter[i];
            }
            o->apc_count.store(n - 1, std::memory_order_relaxed);
        }
        if (routine != nullptr) routine(parameter);
        ++ran;
    }
    return ran;
}
