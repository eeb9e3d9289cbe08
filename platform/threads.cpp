// Threads, cooperative suspension, priorities, APC queues and sleep.
//
// A thread made here runs detached, with cancellation disabled except in
// the layer's own waits, sleeps and suspension points (w32_cancel_point).
// It ends in two steps: when its routine has returned or unwound (with no
// lock of the layer held) it fixes its exit code; when its last destructor
// has run (its thread-specific value's destructor, the last thing the C
// library runs for it) it marks its object ended and signalled and drops
// its reference. So a wait on a thread, or its exit code, never reports a
// thread that is still running, each thread reports its own end however
// slowly another one ends, and TerminateThread can cancel any thread whose
// object still names its host thread.
#include "platform/threads.h"

#include "host/clock.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "platform/handles.h"
#include "platform/waits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace {

using lock_guard = w32_lock_guard;

int64_t now_ms() { return int64_t(host_monotonic_ns() / 1000000); }

// The suspend count without the termination mark, and the mark.
int32_t suspends(const w32_object* o) {
    return o->suspend_count.load(std::memory_order_relaxed) & ~k_w32_terminate_bit;
}
bool terminating(const w32_object* o) {
    return (o->suspend_count.load(std::memory_order_relaxed) & k_w32_terminate_bit) != 0;
}

// Parks the calling thread on its own object while its suspend count is
// above 0; the parked flag is cleared however the wait ends (a cancelled
// thread unwinds out of the condition wait). Caller holds the lock.
struct parked_scope {
    w32_object* o;
    explicit parked_scope(w32_object* object) : o(object) {
        o->parked.store(1, std::memory_order_relaxed);
        o->parked_since_ms = now_ms();
    }
    ~parked_scope() {
        o->parked.store(0, std::memory_order_relaxed);
        pthread_cond_broadcast(&o->park_cond);
    }
};

// The last 64 suspend and resume calls.
struct handoff_entry {
    uint64_t time_ms;
    uint32_t caller;
    uint32_t target;
    char op;
    int32_t count;
};
pthread_mutex_t g_handoff_lock = PTHREAD_MUTEX_INITIALIZER;
handoff_entry g_handoff[64];
int32_t g_handoff_n = 0;

// Taken only with no object lock held.
void handoff(uint32_t target, char op, int32_t count) {
    uint32_t caller = w32_current_tid();
    uint64_t t = uint64_t(now_ms());
    lock_guard l(&g_handoff_lock);
    g_handoff[g_handoff_n % 64] = {t, caller, target, op, count};
    g_handoff_n += 1;
}

log_counter s_banked_said;      // once per process
log_counter s_checkpoint_said;  // once per process
log_counter s_forced_releases;  // the first 8, then every 256th

// The end of a thread made here, run by the C library as the thread's last
// destructor: from here on nobody may signal or cancel its host thread.
void thread_ended(void* arg) {
    w32_object* o = static_cast<w32_object*>(arg);
    {
        lock_guard l(&o->lock);
        o->host_thread = pthread_t{};
        o->ended = 1;
        o->signalled = 1;
    }
    // Woken after the unlock; this thread's reference keeps the object.
    pthread_cond_broadcast(&o->state_cond);
    obj_release(o);  // the running thread's reference
}

pthread_key_t s_end_key;

bool make_end_key() {
    static const bool made = pthread_key_create(&s_end_key, thread_ended) == 0;
    return made;
}

// Runs when the thread's routine returned or unwound (ExitThread,
// cancellation): fixes the exit code. The end itself comes with the
// thread-specific value's destructor (or here, when it could not be set).
struct thread_end {
    w32_object* o;
    bool keyed;
    uint32_t result = 0;
    ~thread_end() {
        {
            lock_guard l(&o->lock);
            if (!o->exit_requested) o->exit_code = static_cast<int32_t>(result);
        }
        w32_set_self_object(nullptr);
        if (!keyed) thread_ended(o);
    }
};

void* thread_trampoline(void* arg) {
    w32_object* o = static_cast<w32_object*>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // What the program asks of every thread before it runs anything (the
    // crash report's alternate signal stack).
    host_run_thread_start_hook();
    bool keyed = pthread_setspecific(s_end_key, o) == 0;
    w32_set_self_object(o);  // waits for CreateThread to finish filling o
    thread_end end{o, keyed};
    w32_thread_start routine;
    void* parameter;
    {
        lock_guard l(&o->lock);
        if (suspends(o) > 0) {
            parked_scope p(o);
            w32_cancel_point cancel;
            while (suspends(o) > 0) pthread_cond_wait(&o->resume_cond, &o->lock);
        }
        // Terminated before it ever ran.
        if (o->exit_requested) return nullptr;
        routine = o->start;
        parameter = o->start_parameter;
    }
    end.result = routine != nullptr ? routine(parameter) : 0;
    return nullptr;
}

// The thread object behind a handle, with a reference. -2 is the caller's
// own object: made on demand when `make`, else only when it exists.
w32_object* resolve_thread(HANDLE handle, bool make) {
    if (handle == W32_CURRENT_THREAD) {
        w32_object* self = make ? w32_self_object() : w32_peek_self_object();
        if (self != nullptr) obj_add_ref(self);
        return self;
    }
    return obj_get_kind(handle, W32_THREAD);
}

// A thread that suspends itself parks until resumed, for at most 400 ms:
// a worker that parked itself must not hang when nobody comes.
DWORD suspend_self(w32_object* o) {
    int32_t previous;
    uint32_t target;
    bool banked = false;
    {
        lock_guard l(&o->lock);
        previous = suspends(o);
        target = o->tid;
        if (o->banked_resumes > 0) {
            o->banked_resumes -= 1;
            banked = true;
        } else {
            o->suspend_count.fetch_add(1, std::memory_order_relaxed);
            o->parked.store(1, std::memory_order_relaxed);
            o->parked_since_ms = now_ms();
        }
    }
    if (banked) {
        if (s_banked_said.take(1)) {
            fprintf(stderr,
                    "  [THREAD] a resume arrived before its suspend and was held; the worker "
                    "did not park\n");
        }
        handoff(target, 'r', 0);
        return static_cast<DWORD>(previous);
    }

    handoff(target, 'S', 1);
    int64_t start = now_ms();
    int64_t waited = 0;
    bool forced = false;
    {
        lock_guard l(&o->lock);
        parked_scope p(o);  // parked was set above; cleared however this ends
        w32_cancel_point cancel;
        while (suspends(o) > 0) {
            timespec at = host_deadline_after_ms(50);
            pthread_cond_timedwait(&o->resume_cond, &o->lock, &at);
            waited = now_ms() - start;
            if (suspends(o) > 0 && waited >= 400) {
                o->suspend_count.fetch_and(k_w32_terminate_bit, std::memory_order_relaxed);
                forced = true;
            }
        }
    }
    if (forced) {
        uint64_t n = s_forced_releases.next();
        if (log_budget_due(n, 8, 256)) {
            fprintf(stderr,
                    "  [THREAD] thread %u waited %lld ms for a resume that did not come and was "
                    "released (%lu so far)\n",
                    w32_current_tid(), static_cast<long long>(waited), static_cast<unsigned long>(n));
        }
    }
    return static_cast<DWORD>(previous);
}

// Another thread is only asked to stop: it parks at its own next suspension
// point, and the caller does not wait for that.
DWORD suspend_other(w32_object* o) {
    int32_t previous;
    uint32_t target;
    {
        lock_guard l(&o->lock);
        previous = suspends(o);
        target = o->tid;
        o->suspend_count.fetch_add(1, std::memory_order_relaxed);
    }
    static const bool real = switch_present("RECOMP_SUSPEND_REAL");
    if (real) {
        static const bool installed = [] {
            struct sigaction sa {};
            sa.sa_handler = w32_suspend_signal;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            return sigaction(SIGUSR2, &sa, nullptr) == 0;
        }();
        if (installed) {
            lock_guard l(&o->lock);
            if (o->host_thread != pthread_t{}) pthread_kill(o->host_thread, SIGUSR2);
        }
    }
    handoff(target, 's', previous + 1);
    return static_cast<DWORD>(previous);
}

}  // namespace

DWORD GetCurrentThreadId() { return w32_current_tid(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentThread() {
    // Made now, so that -2 names it in every call that takes a thread.
    w32_self_object();
    return W32_CURRENT_THREAD;
}

HANDLE GetCurrentProcess() { return W32_CURRENT_PROCESS; }

BOOL w32_is_current_thread(HANDLE handle) {
    if (handle == W32_CURRENT_THREAD) return 1;
    return handle != nullptr && handle == w32_peek_self_object();
}

HANDLE CreateThread(void*, size_t stack_size, LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags,
                    DWORD* thread_id) {
    if (!make_end_key()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w32_object* o = obj_alloc(W32_THREAD);
    if (o == nullptr) return nullptr;
    uint32_t tid = w32_next_tid();
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t stack = std::max(stack_size, k_w32_min_thread_stack);
    stack = (stack + page - 1) / page * page;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc;
    obj_add_ref(o);  // the running thread's
    {
        // Held across the start so that the new thread (and TerminateThread)
        // see its host thread and started flag filled in.
        lock_guard l(&o->lock);
        o->start = routine;
        o->start_parameter = parameter;
        o->tid = tid;
        o->suspend_count.store((flags & CREATE_SUSPENDED) ? 1 : 0, std::memory_order_relaxed);
        pthread_t thread;
        rc = pthread_create(&thread, &attr, thread_trampoline, o);
        if (rc == 0) {
            o->host_thread = thread;
            o->started = 1;
        }
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        obj_release(o);  // the thread that did not start
        obj_close(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (thread_id != nullptr) *thread_id = tid;
    return o;
}

void ExitThread(DWORD exit_code) {
    w32_object* o = w32_peek_self_object();
    if (o != nullptr) {
        lock_guard l(&o->lock);
        o->exit_code = static_cast<int32_t>(exit_code);
        o->exit_requested = 1;
    }
    // Unwinds the thread; its end (made here or on demand) marks the object.
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
    if (exit_code == nullptr) return 0;
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    w32_object_ref ref(o);
    lock_guard l(&o->lock);
    *exit_code = o->ended ? static_cast<DWORD>(o->exit_code) : STILL_ACTIVE;
    return 1;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    bool self = o == w32_peek_self_object();
    {
        w32_object_ref ref(o);
        lock_guard l(&o->lock);
        if (o->ended) return 1;
        if (!o->exit_requested) {
            o->exit_code = static_cast<int32_t>(exit_code);
            o->exit_requested = 1;
        }
        // A computing thread ends at its next suspension point; one that
        // waits, sleeps or is parked is cancelled there. A host thread that
        // is still named has not ended, so its id is valid.
        o->suspend_count.fetch_or(k_w32_terminate_bit, std::memory_order_relaxed);
        if (!self && o->host_thread != pthread_t{}) {
            pthread_cancel(o->host_thread);
            // The C library cannot reach a thread asleep in a section or a
            // condition variable (a futex of the host lock's own).
            if (o->sleeper != nullptr) host_interrupt_sleep(o->sleeper);
        }
    }
    if (self) pthread_exit(nullptr);
    return 1;
}

DWORD SuspendThread(HANDLE thread) {
    w32_object* o = resolve_thread(thread, true);
    if (o == nullptr) return 0xFFFFFFFFu;
    w32_object_ref ref(o);
    return o == w32_peek_self_object() ? suspend_self(o) : suspend_other(o);
}

DWORD ResumeThread(HANDLE thread) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0xFFFFFFFFu;
    w32_object_ref ref(o);
    int32_t previous;
    int32_t now;
    uint32_t target;
    char op;
    {
        lock_guard l(&o->lock);
        target = o->tid;
        previous = suspends(o);
        if (previous <= 0) {
            if (o->banked_resumes < k_w32_max_banked_resumes) o->banked_resumes += 1;
            op = 'r';
            now = 0;
        } else {
            now = previous - 1;
            o->suspend_count.fetch_sub(1, std::memory_order_relaxed);
            op = 'R';
            if (now == 0) {
                pthread_cond_broadcast(&o->resume_cond);
                // Give the target the chance to leave its suspension point
                // before the caller goes on (and perhaps suspends it again).
                for (int i = 0; i < 2000 && o->parked.load(std::memory_order_relaxed); ++i) {
                    w32_lock_released unlocked(&o->lock);
                    sched_yield();
                }
                now = suspends(o);
            }
        }
    }
    handoff(target, op, now);
    return static_cast<DWORD>(previous);
}

void w32_suspend_checkpoint() {
    w32_object* o = w32_peek_self_object();
    if (o == nullptr) return;
    // A thread asked to end ends here, where no lock of its own is held.
    if (terminating(o)) pthread_exit(nullptr);
    lock_guard l(&o->lock);
    if (suspends(o) < 1) return;
    if (s_checkpoint_said.take(1)) {
        fprintf(stderr,
                "  [THREAD] a thread suspended by another thread has stopped at a checkpoint "
                "(this used not to stop at all)\n");
    }
    parked_scope p(o);
    // TerminateThread cancels the wait.
    w32_cancel_point cancel;
    while (suspends(o) > 0) pthread_cond_wait(&o->resume_cond, &o->lock);
}

void w32_suspend_signal(int) {
    w32_object* o = t_self_obj;
    if (o == nullptr) return;
    int saved_errno = errno;
    o->parked.store(1, std::memory_order_relaxed);
    const uint64_t start = host_monotonic_ns();
    while (suspends(o) >= 1 && !terminating(o)) {
        sched_yield();
        if (host_monotonic_ns() - start > 250000000) {
            static const char k_gave_up[] =
                "  [THREAD] a suspended thread waited a quarter of a second for a resume that "
                "did not come, and has carried on\n";
            ssize_t w = write(STDERR_FILENO, k_gave_up, sizeof k_gave_up - 1);
            (void)w;
            break;
        }
    }
    o->parked.store(0, std::memory_order_relaxed);
    errno = saved_errno;
}

void w32_handoff_report() {
    int64_t now = now_ms();
    {
        lock_guard l(&g_handoff_lock);
        int shown = std::min(g_handoff_n, 64);
        fprintf(stderr,
                "  [HANDOFF] last %d suspend/resume calls (S=parked self, s=suspended another, "
                "R=resumed, r=resume banked for a suspend that had not happened):\n",
                shown);
        int first = g_handoff_n > 64 ? g_handoff_n % 64 : 0;
        for (int k = 0; k < shown; ++k) {
            const handoff_entry& e = g_handoff[(first + k) % 64];
            fprintf(stderr, "  [HANDOFF]   -%6lldms  tid %lu  %c  thread %lu  count now %d\n",
                    static_cast<long long>(now - int64_t(e.time_ms)), static_cast<unsigned long>(e.caller), e.op,
                    static_cast<unsigned long>(e.target), e.count);
        }
    }
    fflush(stderr);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 1;
    w32_object_ref ref(o);
    lock_guard l(&o->lock);
    o->priority = priority;
    return 1;
}

int GetThreadPriority(HANDLE thread) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    w32_object_ref ref(o);
    lock_guard l(&o->lock);
    return o->priority;
}

BOOL SwitchToThread() {
    sched_yield();
    return 0;
}

w32_alertable_sleep::w32_alertable_sleep(w32_object* self, w32_object* on) : self_(self) {
    if (self_ == nullptr) return;
    lock_guard l(&self_->lock);
    self_->alert_on = on;
}

w32_alertable_sleep::~w32_alertable_sleep() {
    if (self_ == nullptr) return;
    lock_guard l(&self_->lock);
    self_->alert_on = nullptr;
}

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, uint64_t parameter) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    w32_object_ref ref(o);
    w32_object* sleeping_on = nullptr;
    {
        lock_guard l(&o->lock);
        int32_t n = o->apc_count.load(std::memory_order_relaxed);
        if (n >= k_w32_apc_slots) return 0;
        o->apc_routine[n] = routine;
        o->apc_parameter[n] = parameter;
        o->apc_count.store(n + 1, std::memory_order_relaxed);
        // The sleeper's reference keeps the object alive while it is named
        // here; this one keeps it for the wake below.
        sleeping_on = o->alert_on;
        if (sleeping_on != nullptr) obj_add_ref(sleeping_on);
    }
    // Woken under its own lock (never while holding the thread's), after
    // the count it reads there has been raised.
    if (sleeping_on != nullptr) {
        {
            lock_guard l(&sleeping_on->lock);
            pthread_cond_broadcast(&sleeping_on->state_cond);
        }
        obj_release(sleeping_on);
    }
    return 1;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // The whole time, whatever signals come meanwhile.
    const timespec deadline = host_deadline_after_ms(milliseconds);
    w32_cancel_point cancel;
    host_sleep_until(deadline);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    if (!alertable) {
        Sleep(milliseconds);
        return 0;
    }
    if (drain_apcs() > 0) return WAIT_IO_COMPLETION;
    // Without an own object nobody can queue an APC to this thread.
    w32_object* self = w32_peek_self_object();
    if (self == nullptr || milliseconds == 0) {
        Sleep(milliseconds);
    } else {
        // Sleeps on its own state condition, which a queued APC wakes.
        timespec deadline = host_deadline_after_ms(milliseconds);
        w32_alertable_sleep alert(self, self);
        lock_guard l(&self->lock);
        w32_cancel_point cancel;
        while (self->apc_count.load(std::memory_order_relaxed) == 0) {
            if (milliseconds == INFINITE) {
                pthread_cond_wait(&self->state_cond, &self->lock);
            } else if (pthread_cond_timedwait(&self->state_cond, &self->lock, &deadline) == ETIMEDOUT) {
                break;
            }
        }
    }
    return drain_apcs() > 0 ? WAIT_IO_COMPLETION : 0;
}
