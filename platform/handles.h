// Handle objects: the one record behind every host handle, the registry
// that tells live handles from anything else, and reference counting.
//
// A host handle is the address of a w32_object or one of the pseudo values
// 0, -1 (the current process) and -2 (the current thread). An object counts
// its open handles apart from its references: it is in the registry exactly
// while it has a handle, so the last CloseHandle makes the value unknown at
// once, to every later call. Calls under way keep the object's memory with a
// reference of their own (taken by obj_get), so a close racing them never
// frees what they use; a stale or garbage value is simply unknown.
//
// obj_get takes no lock when it finds the handle: it reads the registry,
// takes a reference and checks that the object still has a handle. For that
// a record, once made, stays a record: a freed object's record waits in a
// pool for the next object and is never given back to the C library, so a
// lookup that read a pointer just before the object went away touches a
// record, never freed memory, and lets it go again.
#pragma once

#include "host/fair_lock.h"
#include "platform/win32.h"

#include <atomic>
#include <pthread.h>

enum w32_object_kind : uint32_t {
    W32_EVENT = 0,
    W32_SEMAPHORE = 1,
    W32_MUTEX = 2,
    W32_THREAD = 3,
    W32_TIMER = 4,  // a timer queue or a timer
    W32_FILE_MAPPING = 6,
    W32_FILE = 7,
};

inline constexpr int k_w32_apc_slots = 16;
inline constexpr int32_t k_w32_terminate_bit = 1 << 30;
inline constexpr int k_w32_max_banked_resumes = 16;

typedef uint32_t (*w32_thread_start)(void* parameter);
typedef void (*w32_apc_routine)(uint64_t parameter);
typedef void (*w32_timer_callback)(void* parameter, int fired);

struct w32_object {
    uint32_t kind;
    // References: one for all the object's handles together, one for every
    // call under way on it, one for every owner (a running thread, a timer's
    // thread). The object is freed when the last is dropped. A record in the
    // pool holds a large negative count (lookups that meet it add and take
    // back one); nothing but atomic operations ever change it.
    std::atomic<int32_t> refs;
    // Open handles; changed only under the registry's lock. The object is
    // registered exactly while this is above 0.
    std::atomic<int32_t> handles;
    pthread_mutex_t lock;       // guards every field below
    pthread_cond_t state_cond;  // broadcast when the signalled state changes

    // Events (and thread objects, which are signalled when the thread ends).
    int32_t signalled;
    int32_t manual_reset;
    // PulseEvent: every pulse starts a new generation; a waiter that began
    // in an older one was waiting at the moment of the pulse. An auto-reset
    // event hands out at most one release per pulse (pulse_tokens), and only
    // to waiters that were there at a pulse: never more tokens than such
    // waiters (pulse_eligible) remain.
    uint32_t pulse_gen;
    int32_t pulse_tokens;
    int32_t pulse_eligible;
    int32_t waiters;  // threads inside a wait on this object (any kind)
    // Semaphores.
    int64_t sem_count;
    int64_t sem_max;  // 0: no maximum
    // Mutexes.
    uint32_t owner_tid;  // 0: free
    int32_t recursion;

    // Threads.
    pthread_t host_thread;
    // What the thread sleeps on in a host lock or condition, so that
    // TerminateThread can interrupt that sleep; valid while host_thread is.
    host_sleeper* sleeper;
    int32_t started;
    uint32_t tid;
    int32_t ended;
    int32_t exit_code;
    int32_t exit_requested;  // ExitThread or TerminateThread fixed exit_code
    // The suspensions asked for, with k_w32_terminate_bit added once
    // TerminateThread has asked the thread to end: w32_suspend_pending then
    // sends it to its suspension point, where it ends. Changed under the
    // lock; read without it on the hot path of every suspension point.
    std::atomic<int32_t> suspend_count;
    pthread_cond_t resume_cond;   // broadcast when the suspend count drops to 0
    std::atomic<int32_t> parked;  // stopped at a suspension point
    int64_t parked_since_ms;      // monotonic
    pthread_cond_t park_cond;     // broadcast when a parked thread leaves
    int32_t banked_resumes;       // 0..16: resumes that came before their suspend
    w32_thread_start start;
    void* start_parameter;
    int32_t priority;  // stored, never applied
    w32_apc_routine apc_routine[k_w32_apc_slots];
    uint64_t apc_parameter[k_w32_apc_slots];
    // Changed under the lock; an alertable wait reads it under the lock of
    // the object it waits on.
    std::atomic<int32_t> apc_count;
    // While the thread sleeps in an alertable wait: the object whose state
    // condition it sleeps on (referenced by that wait), which QueueUserAPC
    // wakes. Null otherwise.
    w32_object* alert_on;

    // Timers. The timer's thread reads due time and period while another
    // thread may change them.
    int32_t cancelled;
    std::atomic<uint32_t> due_ms;
    std::atomic<uint32_t> period_ms;  // 0: one shot
    w32_timer_callback callback;
    void* callback_parameter;
    int32_t callback_running;      // a callback is under way
    w32_object* completion_event;  // referenced; set when that callback returns

    // File mappings (kind 6) and files (kind 7).
    int32_t fd;
    uint64_t mapping_size;
    char* path;  // owned; files only

    w32_object* pool_next;  // the next free record, while this one is free
};

// Holds a host mutex (an object's lock) for a scope, released however the
// scope ends, the unwinding of a cancelled thread included.
class w32_lock_guard {
public:
    explicit w32_lock_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~w32_lock_guard() { pthread_mutex_unlock(m_); }
    w32_lock_guard(const w32_lock_guard&) = delete;
    w32_lock_guard& operator=(const w32_lock_guard&) = delete;

private:
    pthread_mutex_t* m_;
};

// Lets go of a held host mutex for a scope and takes it again at its end.
class w32_lock_released {
public:
    explicit w32_lock_released(pthread_mutex_t* m) : m_(m) { pthread_mutex_unlock(m_); }
    ~w32_lock_released() { pthread_mutex_lock(m_); }
    w32_lock_released(const w32_lock_released&) = delete;
    w32_lock_released& operator=(const w32_lock_released&) = delete;

private:
    pthread_mutex_t* m_;
};

// Lets a TerminateThread of the calling thread take effect for a scope.
// Threads made by CreateThread run with cancellation disabled, so that they
// never end inside the C library or anywhere else they may hold a lock;
// the layer's own waits, sleeps and suspension points open it around the
// moment they block (and the thread unwinds from there with every scope
// guard released).
class w32_cancel_point {
public:
    w32_cancel_point() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_); }
    ~w32_cancel_point() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
    w32_cancel_point(const w32_cancel_point&) = delete;
    w32_cancel_point& operator=(const w32_cancel_point&) = delete;

private:
    int old_;
};

// For the scope of an alertable sleep on an object's state condition, an
// APC queued to the sleeping thread wakes that condition (QueueUserAPC).
// The sleeper holds a reference to the object; `self` (the sleeping
// thread's own object) may be null, and then nothing is registered. Taken
// with no object lock held.
class w32_alertable_sleep {
public:
    w32_alertable_sleep(w32_object* self, w32_object* on);
    ~w32_alertable_sleep();
    w32_alertable_sleep(const w32_alertable_sleep&) = delete;
    w32_alertable_sleep& operator=(const w32_alertable_sleep&) = delete;

private:
    w32_object* self_;
};

// A new object of the kind with one handle (the pointer returned):
// zero-filled, entered in the registry. Null with last error
// ERROR_NOT_ENOUGH_MEMORY when it cannot be allocated or the registry is
// full (an unregistered object would be unknown to every handle operation).
w32_object* obj_alloc(uint32_t kind);

// Takes a reference on the registered object behind a handle: null for the
// pseudo values and for anything not registered (its last handle closed).
// Every successful obj_get is paired with one obj_release.
w32_object* obj_get(HANDLE handle);
// The same, and null unless the object is of the kind.
w32_object* obj_get_kind(HANDLE handle, uint32_t kind);

// One more reference for a caller that already holds one (an owner such as
// a thread that starts running).
void obj_add_ref(w32_object* object);
// Drops one reference; the last one closes what the object owns and frees
// it (taking it out of the registry first should it still have a handle:
// an object made by obj_alloc and dropped without a close).
void obj_release(w32_object* object);

// Closes one handle of an object the caller knows to have one; the last
// takes the object out of the registry. CloseHandle on a known pointer.
void obj_close(w32_object* object);

// Holds a reference (from obj_get, say) for a scope and drops it at its end.
class w32_object_ref {
public:
    explicit w32_object_ref(w32_object* object) : o_(object) {}
    ~w32_object_ref() { obj_release(o_); }
    w32_object_ref(const w32_object_ref&) = delete;
    w32_object_ref& operator=(const w32_object_ref&) = delete;

private:
    w32_object* o_;
};
// One more handle (the same pointer) on an object the caller holds a
// reference to; an object with none is entered in the registry again.
// False with last error ERROR_NOT_ENOUGH_MEMORY when the registry is full.
bool obj_add_handle(w32_object* object);

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* out, DWORD access,
                     BOOL inherit, DWORD options);

// The calling thread's own thread object, made on demand; the thread keeps
// one reference to it (dropped when a thread whose object was made here
// ends). An object made here has no handle until one is asked for
// (DuplicateHandle of the pseudo value -2). Null with last error
// ERROR_NOT_ENOUGH_MEMORY when it cannot be made.
w32_object* w32_self_object();
// The calling thread's own object if it already has one, else null; takes no
// reference and makes nothing.
w32_object* w32_peek_self_object();
// What w32_peek_self_object returns, for inline readers on hot paths
// (w32_suspend_pending); written only through the functions here.
extern constinit thread_local w32_object* t_self_obj;
// Makes a thread object the calling thread's own (the start of a thread the
// layer created): its id becomes the thread's id. The reference it holds is
// the caller's to drop when the thread ends.
void w32_set_self_object(w32_object* object);

// Thread ids of this layer, from one process-wide counter; the first is 1.
uint32_t w32_next_tid();
// The calling thread's id, given on first request.
uint32_t w32_current_tid();

// File objects owning a descriptor and a copy of its host path (null for
// none). When no object can be made the result is null with last error
// ERROR_NOT_ENOUGH_MEMORY and the descriptor stays the caller's.
HANDLE w32_open_handle(int fd, const char* host_path);
int w32_handle_fd(HANDLE handle);
const char* w32_handle_path(HANDLE handle);
