// Threads, cooperative suspension, priorities, APC queues and sleep.
//
// A thread made here ends in two steps: the thread itself fixes its exit
// code as the last thing it does (after its routine returned or unwound,
// with no lock of the layer held), and the reaper joins it and only then
// marks the object ended and signalled. So a wait on a thread, or its exit
// code, never reports a thread that is still running, and TerminateThread
// can cancel any thread whose object is not yet ended without touching a
// thread that has gone.
#include "platform/threads.h"

#include "host/thread_start.h"
#include "platform/handles.h"
#include "platform/waits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <unistd.h>

namespace {

using lock_guard = w32_lock_guard;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec in_ms(int ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_nsec += long(ms) * 1000000L;
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
    return ts;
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

std::atomic<bool> s_told_banked{false};
std::atomic<bool> s_told_checkpoint{false};
std::atomic<unsigned long> s_forced_releases{0};

// Threads made here whose routine is over, waiting to be joined.
struct reaper_state {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<w32_object*, pthread_t>> ending;
};
reaper_state& reaper() {
    static reaper_state* r = new reaper_state;  // lives as long as the process
    return *r;
}

void* reaper_main(void*) {
    reaper_state& r = reaper();
    for (;;) {
        std::pair<w32_object*, pthread_t> next;
        {
            std::unique_lock<std::mutex> l(r.m);
            r.cv.wait(l, [&] { return !r.ending.empty(); });
            next = r.ending.front();
            r.ending.pop_front();
        }
        pthread_join(next.second, nullptr);
        w32_object* o = next.first;
        {
            lock_guard l(&o->lock);
            o->ended = 1;
            o->signalled = 1;
            pthread_cond_broadcast(&o->state_cond);
        }
        obj_release(o);  // the running thread's reference
    }
    return nullptr;
}

bool start_reaper() {
    static bool started = [] {
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        bool ok = pthread_create(&t, &attr, reaper_main, nullptr) == 0;
        pthread_attr_destroy(&attr);
        return ok;
    }();
    return started;
}

// Runs when the thread's routine returned or unwound (ExitThread,
// cancellation): fixes the exit code and hands the thread to the reaper.
struct thread_end {
    w32_object* o;
    uint32_t result = 0;
    ~thread_end() {
        {
            lock_guard l(&o->lock);
            if (!o->exit_requested) o->exit_code = static_cast<int32_t>(result);
            // From here on the host thread may be joined at any moment: no
            // one may signal or cancel it any more.
            o->host_thread = pthread_t{};
        }
        w32_set_self_object(nullptr);
        reaper_state& r = reaper();
        {
            std::lock_guard<std::mutex> l(r.m);
            r.ending.emplace_back(o, pthread_self());
        }
        r.cv.notify_one();
    }
};

void* thread_trampoline(void* arg) {
    // What the program asks of every thread before it runs anything (the
    // crash report's alternate signal stack).
    host_run_thread_start_hook();
    w32_object* o = static_cast<w32_object*>(arg);
    w32_set_self_object(o);  // waits for CreateThread to finish filling o
    thread_end end{o};
    w32_thread_start routine;
    void* parameter;
    {
        lock_guard l(&o->lock);
        if (o->suspend_count.load(std::memory_order_relaxed) > 0) {
            parked_scope p(o);
            while (o->suspend_count.load(std::memory_order_relaxed) > 0) {
                pthread_cond_wait(&o->resume_cond, &o->lock);
            }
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
        if (self == nullptr) return nullptr;
        handle = self;
    }
    return obj_get_kind(handle, W32_THREAD);
}

struct thread_ref {
    w32_object* o;
    explicit thread_ref(w32_object* object) : o(object) {}
    ~thread_ref() { obj_release(o); }
    thread_ref(const thread_ref&) = delete;
    thread_ref& operator=(const thread_ref&) = delete;
};

}  // namespace

DWORD GetCurrentThreadId() { return w32_current_tid(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentThread() { return w32_self_object(); }

BOOL w32_is_current_thread(HANDLE handle) {
    if (handle == W32_CURRENT_THREAD) return 1;
    return handle != nullptr && handle == w32_peek_self_object();
}

HANDLE CreateThread(void*, size_t stack_size, LPTHREAD_START_ROUTINE routine, void* parameter,
                    DWORD flags, DWORD* thread_id) {
    if (!start_reaper()) {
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
    int rc;
    {
        // Held across the start so that the new thread (and TerminateThread)
        // see its host thread and started flag filled in.
        lock_guard l(&o->lock);
        o->start = routine;
        o->start_parameter = parameter;
        o->tid = tid;
        o->suspend_count.store((flags & CREATE_SUSPENDED) ? 1 : 0, std::memory_order_relaxed);
        o->refs.fetch_add(1, std::memory_order_relaxed);  // the running thread's
        pthread_t thread;
        rc = pthread_create(&thread, &attr, thread_trampoline, o);
        if (rc == 0) {
            o->host_thread = thread;
            o->started = 1;
        }
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        obj_release(o);
        obj_release(o);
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
    thread_ref ref(o);
    lock_guard l(&o->lock);
    *exit_code = o->ended ? static_cast<DWORD>(o->exit_code) : STILL_ACTIVE;
    return 1;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    bool self = o == w32_peek_self_object();
    {
        thread_ref ref(o);
        lock_guard l(&o->lock);
        if (o->ended) return 1;
        if (!o->exit_requested) {
            o->exit_code = static_cast<int32_t>(exit_code);
            o->exit_requested = 1;
        }
        // A host thread that is still named has not reached its end (for
        // a thread not made here: not ended means its thread-exit handlers
        // have not run), so its id is valid. Cancellation is deferred: it takes effect
        // at the thread's next wait, sleep or suspension point.
        if (!self && o->host_thread != pthread_t{}) pthread_cancel(o->host_thread);
    }
    if (self) pthread_exit(nullptr);
    return 1;
}

DWORD SuspendThread(HANDLE thread) {
    w32_object* o = resolve_thread(thread, true);
    if (o == nullptr) return 0xFFFFFFFFu;
    thread_ref ref(o);
    bool self = o == w32_peek_self_object();
    int32_t previous;
    uint32_t target;
    bool banked = false;
    {
        lock_guard l(&o->lock);
        previous = o->suspend_count.load(std::memory_order_relaxed);
        target = o->tid;
        if (self && o->banked_resumes > 0) {
            o->banked_resumes -= 1;
            banked = true;
        } else {
            o->suspend_count.store(previous + 1, std::memory_order_relaxed);
            if (self) {
                o->parked.store(1, std::memory_order_relaxed);
                o->parked_since_ms = now_ms();
            }
        }
    }
    if (banked) {
        if (!s_told_banked.exchange(true)) {
            fprintf(stderr,
                    "  [THREAD] a resume arrived before its suspend and was held; the worker "
                    "did not park\n");
        }
        handoff(target, 'r', 0);
        return static_cast<DWORD>(previous);
    }
    if (!self) {
        // The target stops at its own next suspension point.
        static const bool real = getenv("RECOMP_SUSPEND_REAL") != nullptr;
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

    handoff(target, 'S', 1);
    int64_t start = now_ms();
    int64_t waited = 0;
    bool forced = false;
    {
        lock_guard l(&o->lock);
        parked_scope p(o);  // parked was set above; cleared however this ends
        while (o->suspend_count.load(std::memory_order_relaxed) > 0) {
            timespec at = in_ms(50);
            pthread_cond_timedwait(&o->resume_cond, &o->lock, &at);
            waited = now_ms() - start;
            if (o->suspend_count.load(std::memory_order_relaxed) > 0 && waited >= 400) {
                // Nobody came: a worker that parked itself must not hang.
                o->suspend_count.store(0, std::memory_order_relaxed);
                forced = true;
            }
        }
    }
    if (forced) {
        unsigned long n = s_forced_releases.fetch_add(1) + 1;
        if (n <= 8 || n % 256 == 0) {
            fprintf(stderr,
                    "  [THREAD] thread %u waited %lld ms for a resume that did not come and was "
                    "released (%lu so far)\n",
                    w32_current_tid(), static_cast<long long>(waited), n);
        }
    }
    return static_cast<DWORD>(previous);
}

DWORD ResumeThread(HANDLE thread) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0xFFFFFFFFu;
    thread_ref ref(o);
    int32_t previous;
    int32_t now;
    uint32_t target;
    char op;
    {
        lock_guard l(&o->lock);
        target = o->tid;
        previous = o->suspend_count.load(std::memory_order_relaxed);
        if (previous <= 0) {
            if (o->banked_resumes < k_w32_max_banked_resumes) o->banked_resumes += 1;
            op = 'r';
            now = 0;
        } else {
            now = previous - 1;
            o->suspend_count.store(now, std::memory_order_relaxed);
            op = 'R';
            if (now == 0) {
                pthread_cond_broadcast(&o->resume_cond);
                // Give the target the chance to leave its suspension point
                // before the caller goes on (and perhaps suspends it again).
                for (int i = 0; i < 2000 && o->parked.load(std::memory_order_relaxed); ++i) {
                    pthread_mutex_unlock(&o->lock);
                    sched_yield();
                    pthread_mutex_lock(&o->lock);
                }
                now = o->suspend_count.load(std::memory_order_relaxed);
            }
        }
    }
    handoff(target, op, now);
    return static_cast<DWORD>(previous);
}

void w32_suspend_checkpoint() {
    w32_object* o = w32_peek_self_object();
    if (o == nullptr) return;
    lock_guard l(&o->lock);
    if (o->suspend_count.load(std::memory_order_relaxed) < 1) return;
    if (!s_told_checkpoint.exchange(true)) {
        fprintf(stderr,
                "  [THREAD] a thread suspended by another thread has stopped at a checkpoint "
                "(this used not to stop at all)\n");
    }
    parked_scope p(o);
    while (o->suspend_count.load(std::memory_order_relaxed) > 0) {
        pthread_cond_wait(&o->resume_cond, &o->lock);
    }
}

void w32_suspend_signal(int) {
    w32_object* o = t_self_obj;
    if (o == nullptr) return;
    int saved_errno = errno;
    o->parked.store(1, std::memory_order_relaxed);
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (o->suspend_count.load(std::memory_order_relaxed) >= 1) {
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t ns = int64_t(now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        if (ns > 250000000) {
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
                    static_cast<long long>(now - int64_t(e.time_ms)),
                    static_cast<unsigned long>(e.caller), e.op,
                    static_cast<unsigned long>(e.target), e.count);
        }
    }
    fflush(stderr);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 1;
    thread_ref ref(o);
    lock_guard l(&o->lock);
    o->priority = priority;
    return 1;
}

int GetThreadPriority(HANDLE thread) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    thread_ref ref(o);
    lock_guard l(&o->lock);
    return o->priority;
}

BOOL SwitchToThread() {
    sched_yield();
    return 0;
}

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, uint64_t parameter) {
    w32_object* o = resolve_thread(thread, false);
    if (o == nullptr) return 0;
    thread_ref ref(o);
    lock_guard l(&o->lock);
    if (o->apc_count >= k_w32_apc_slots) return 0;
    o->apc_routine[o->apc_count] = routine;
    o->apc_parameter[o->apc_count] = parameter;
    o->apc_count += 1;
    return 1;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    if (!alertable) {
        Sleep(milliseconds);
        return 0;
    }
    if (drain_apcs() > 0) return WAIT_IO_COMPLETION;
    Sleep(milliseconds);
    return drain_apcs() > 0 ? WAIT_IO_COMPLETION : 0;
}
