// Host threads as Win32-style thread objects: creation (optionally held
// suspended), identity, exit codes, termination, stored priorities, user
// APC queues, sleeping, and cooperative suspension of one thread by another.
//
// Suspension is cooperative: SuspendThread raises the target's suspend
// count and the target stops at its next suspension point, where it asks
// w32_suspend_pending and parks in w32_suspend_checkpoint (with any lock of
// its own released first).
#pragma once

#include "platform/handles.h"
#include "platform/win32.h"

inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
// Host stack of every thread made here: each guest call nests a host frame.
inline constexpr size_t k_w32_min_thread_stack = size_t(8) << 20;

typedef DWORD (*LPTHREAD_START_ROUTINE)(void* parameter);
typedef void (*PAPCFUNC)(uint64_t parameter);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// The pseudo value -2, which every call that takes a thread resolves to
// the calling thread's own object (made here on the first call for a thread
// this layer did not start). Closing it does nothing; DuplicateHandle of it
// gives a real handle of the thread.
HANDLE GetCurrentThread();
// The pseudo value -1.
HANDLE GetCurrentProcess();
// 1 for -2 and for the caller's own object, else 0.
BOOL w32_is_current_thread(HANDLE handle);

// The new thread object (its id in *thread_id when not null), or null with
// last error ERROR_NOT_ENOUGH_MEMORY. The stack is at least
// k_w32_min_thread_stack whatever is asked for.
HANDLE CreateThread(void* attributes, size_t stack_size, LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags,
                    DWORD* thread_id);
[[noreturn]] void ExitThread(DWORD exit_code);
// STILL_ACTIVE until the thread has stopped.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// Ends the thread where it next stops or blocks in this layer: at its next
// suspension point (w32_suspend_pending reports the request, and
// w32_suspend_checkpoint ends the thread there), or in a wait, a sleep, a
// critical section or condition variable it is queued on or sleeping in
// (it leaves the section's queue without taking it). It unwinds with no
// lock of the layer held and counts as ended (signalled, exit code) only
// once it has stopped. A thread made here never ends anywhere else: one
// that computes without reaching a suspension point and without blocking
// in the layer carries on (its exit code stays STILL_ACTIVE and waits on it
// go on) until it does; one that never does is never stopped. A thread
// this layer did not start also ends at the C library's own cancellation
// points.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);

// The suspend count before the call, or 0xFFFFFFFF for 0, -1, unknown
// values and other kinds. A resume that finds a count of 0 is banked (up to
// 16) and cancels the thread's next self-suspension.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
// 1 when the calling thread has been asked to suspend (or to end) and is
// not parked: two relaxed loads, on the path of every time-slice point.
inline int w32_suspend_pending() {
    w32_object* o = t_self_obj;
    return o != nullptr && o->suspend_count.load(std::memory_order_relaxed) >= 1 &&
           o->parked.load(std::memory_order_relaxed) == 0;
}
// Parks the calling thread while its suspend count is above 0; ends it when
// TerminateThread asked for that.
void w32_suspend_checkpoint();
// With RECOMP_SUSPEND_REAL set, SuspendThread of another thread also sends
// it SIGUSR2, whose handler is this: the thread stops wherever it is until
// resumed, for at most a quarter of a second. Takes no lock.
void w32_suspend_signal(int signal);
// Prints the last 64 suspend and resume calls on standard error.
void w32_handoff_report();

BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL SwitchToThread();

// 1 when queued on the thread's APC queue (16 entries), else 0.
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, uint64_t parameter);
void Sleep(DWORD milliseconds);
// Alertable: runs the APCs queued before the sleep, or those queued while it
// sleeps (the sleep then ends early), and returns WAIT_IO_COMPLETION (192)
// when any ran; else 0.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
