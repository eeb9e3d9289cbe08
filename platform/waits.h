// Waitable objects of the host layer (events, semaphores, mutexes; thread
// objects are waitable too and signal when their thread has ended) and
// waits on one or several of them, with the alertable forms that run the
// calling thread's queued APCs.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_IO_COMPLETION = 192;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

HANDLE CreateEventA(void* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
// 1, or 0 with ERROR_INVALID_HANDLE for anything but an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting on the event at this moment (all of them
// when manual-reset, at most one otherwise: the first to take it) and
// leaves it not signalled; a wait that starts afterwards is not released,
// and neither is a wait-all whose other objects are not all available then.
BOOL PulseEvent(HANDLE event);

HANDLE CreateSemaphoreA(void* attributes, LONG initial_count, LONG maximum, const char* name);
HANDLE CreateSemaphoreW(void* attributes, LONG initial_count, LONG maximum, const wchar_t* name);
// Fails with ERROR_TOO_MANY_POSTS, changing nothing, when the count would
// pass the maximum; with ERROR_INVALID_PARAMETER for a count below 1.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);

HANDLE CreateMutexA(void* attributes, BOOL initial_owner, const char* name);
HANDLE CreateMutexW(void* attributes, BOOL initial_owner, const wchar_t* name);
// 0 with last error ERROR_INVALID_HANDLE (not a mutex) or ERROR_NOT_OWNER.
BOOL ReleaseMutex(HANDLE mutex);

// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_IO_COMPLETION (alertable, and APCs
// queued before or during the wait ran) or WAIT_FAILED with last error
// ERROR_INVALID_HANDLE (0 or an unknown handle). -1 and -2 are signalled.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// WAIT_OBJECT_0 + the lowest index taken (wait any), WAIT_OBJECT_0 when
// every object was taken at once (wait all), WAIT_TIMEOUT,
// WAIT_IO_COMPLETION (alertable: APCs ran; those queued during the wait
// within a millisecond), or WAIT_FAILED with ERROR_INVALID_PARAMETER (more
// than MAXIMUM_WAIT_OBJECTS handles, a null array, one object twice in a
// wait all) or ERROR_INVALID_HANDLE (a handle of 0 or one that names no
// object), before any object is taken.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds, BOOL alertable);

// Runs the calling thread's queued APCs in queue order, with no layer lock
// held; returns how many ran.
int drain_apcs();
