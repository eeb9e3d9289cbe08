// Timer-queue timers and one-shot thread-pool submission.
//
// Every timer runs on a host thread of its own that sleeps until the next
// deadline (CLOCK_MONOTONIC, with 1 ns of timer slack), calls the callback,
// and repeats for periodic timers; every work item runs on a host thread of its own. Callbacks run
// with no lock of the layer held and may run at the same time as each
// other. A timer queue holds nothing: timers do not belong to the queue they
// were made on, and deleting a queue leaves them running.
#pragma once

#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/win32.h"

// Called as callback(parameter, 1).
typedef w32_timer_callback WAITORTIMERCALLBACK;
// Called as callback(null, context).
typedef void (*PTP_SIMPLE_CALLBACK)(void* instance, void* context);

inline constexpr DWORD WT_EXECUTEDEFAULT = 0x0;
// The timer fires once whatever period is given.
inline constexpr DWORD WT_EXECUTEONLYONCE = 0x8;

// A new, empty queue object, or null with last error ERROR_NOT_ENOUGH_MEMORY.
HANDLE CreateTimerQueue();
// 1 always; drops one reference of a registered queue.
BOOL DeleteTimerQueue(HANDLE queue);
// DeleteTimerQueue, then signals the completion event when one is given (a
// queue has no timers of its own to wait for). 1 always.
BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completion_event);

// 1 with the timer in *timer (when not null), or 0 with last error
// ERROR_NOT_ENOUGH_MEMORY. The queue is ignored. The first call comes after
// due_ms, later ones every period_ms (0: once).
BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE queue, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_ms,
                           DWORD period_ms, DWORD flags);
// 1 when the timer is a timer object that was not deleted, else 0 with
// ERROR_INVALID_HANDLE. The period applies from the next firing of a running periodic timer; the due
// time only before the timer's thread has read it.
BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, DWORD due_ms, DWORD period_ms);
// Cancels the timer and closes the caller's handle: 1, or 0 with
// ERROR_INVALID_HANDLE when it is not a timer or was deleted already. No
// callback starts once this returns, and the timer's thread lets go of it
// at once. With a null completion event it does not wait for a callback
// that is running; with an event, the event is signalled once no callback
// of the timer runs any more, so the callback's context may be freed when
// it is set; with INVALID_HANDLE_VALUE it returns only once no callback
// runs. Safe from inside the timer's own callback: the event is then set
// when that callback returns, and INVALID_HANDLE_VALUE does not wait.
BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completion_event);

// Runs callback(null, context) once on a new thread: 1, or 0 with last
// error ERROR_NOT_ENOUGH_MEMORY. The environment is ignored.
BOOL TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, void* context, void* environment);
// Runs function(context) once on a new thread: 1, or 0 with last error
// ERROR_NOT_ENOUGH_MEMORY. The flags are ignored.
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, void* context, DWORD flags);
