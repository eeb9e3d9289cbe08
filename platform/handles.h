// Handle objects: the one record behind every host handle, the registry
// that tells live handles from anything else, and reference counting.
//
// A host handle is the address of a w32_object or one of the pseudo values
// 0, -1 (the current process) and -2 (the current thread). Operations never
// use a handle's object without holding a reference taken under the
// registry's lock (obj_get), so a CloseHandle racing another thread cannot
// free an object that thread is still using; a stale or garbage value is
// simply unknown.
#pragma once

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
inline constexpr int k_w32_max_banked_resumes = 16;

typedef uint32_t (*w32_thread_start)(void* parameter);
typedef void (*w32_apc_routine)(uint64_t parameter);
typedef void (*w32_timer_callback)(void* parameter, int fired);

struct w32_object {
    uint32_t kind;
    std::atomic<int32_t> refs;  // 1 at creation
    pthread_mutex_t lock;       // guards every field below
    pthread_cond_t state_cond;  // broadcast when the signalled state changes

    // Events (and thread objects, which are signalled when the thread ends).
    int32_t signalled;
    int32_t manual_reset;
    // PulseEvent: every pulse starts a new generation; a waiter that began
    // in an older one was waiting at the moment of the pulse. An auto-reset
    // event hands out at most one release per pulse (pulse_tokens, never
    // more than the waiters there are).
    uint32_t pulse_gen;
    int32_t pulse_tokens;
    int32_t waiters;  // threads inside a wait on this event
    // Semaphores.
    int64_t sem_count;
    int64_t sem_max;  // 0: no maximum
    // Mutexes.
    uint32_t owner_tid;  // 0: free
    int32_t recursion;

    // Threads.
    pthread_t host_thread;
    int32_t started;
    uint32_t tid;
    int32_t ended;
    int32_t exit_code;
    int32_t exit_requested;  // ExitThread or TerminateThread fixed exit_code
    // Changed under the lock; read without it on the hot path of every
    // suspension point (w32_suspend_pending).
    std::atomic<int32_t> suspend_count;
    pthread_cond_t resume_cond;  // broadcast when the suspend count drops to 0
    std::atomic<int32_t> parked;  // stopped at a suspension point
    int64_t parked_since_ms;     // monotonic
    pthread_cond_t park_cond;    // broadcast when a parked thread leaves
    int32_t banked_resumes;      // 0..16: resumes that came before their suspend
    w32_thread_start start;
    void* start_parameter;
    int32_t priority;  // stored, never applied
    w32_apc_routine apc_routine[k_w32_apc_slots];
    uint64_t apc_parameter[k_w32_apc_slots];
    int32_t apc_count;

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

// A new object of the kind: zero-filled, one reference, entered in the
// registry. Null with last error ERROR_NOT_ENOUGH_MEMORY when it cannot be
// allocated or the registry is full (an unregistered object would be
// unknown to every handle operation).
w32_object* obj_alloc(uint32_t kind);

// Takes a reference on the registered object behind a handle: null for the
// pseudo values and for anything not registered (or already being freed).
// Every successful obj_get is paired with one obj_release.
w32_object* obj_get(HANDLE handle);
// The same, and null unless the object is of the kind.
w32_object* obj_get_kind(HANDLE handle, uint32_t kind);

// Drops one reference; the last one closes what the object owns, takes it
// out of the registry and frees it.
void obj_release(w32_object* object);

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* out,
                     DWORD access, BOOL inherit, DWORD options);

// The calling thread's own thread object, made on demand; the thread keeps
// one reference to it (dropped when a thread whose object was made here
// ends). Null with last error ERROR_NOT_ENOUGH_MEMORY when it cannot be made.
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
