// The objects the game synchronises with, and its waits on them.
//
// Objects it creates through the Nt exports (events, semaphores, mutants)
// and the threads it starts are host objects behind guest handles; waits on
// them are host waits. Objects it embeds in its own memory (events,
// timers) are dispatcher objects in guest memory: a header whose byte at +0
// is the type and whose i32 at +4 is the signal state. The kernel changes
// those states under one host lock and wakes their waiters through one host
// condition; a waiter also looks again every 50 ms, which catches states the
// game writes itself.
#pragma once

#include "kernel/bridges.h"
#include "platform/win32.h"

#include <cstdint>

// Guest dispatcher types: a type whose value with bit 3 cleared is 1
// (synchronisation event, synchronisation timer) resets on a satisfied wait.
inline constexpr uint8_t k_dispatcher_notification_event = 0;
inline constexpr uint8_t k_dispatcher_synchronization_event = 1;
inline constexpr uint8_t k_dispatcher_notification_timer = 8;
inline constexpr uint8_t k_dispatcher_synchronization_timer = 9;
inline constexpr uint32_t k_dispatcher_header_size = 8;

// Sets the guest dispatcher object's signal state to 1 and wakes its
// waiters; the previous state (0, and nothing written, for an address that
// holds no object or one the game made read-only or no-access).
int32_t xbox_dispatcher_signal(uint32_t object);
// Sets its signal state to 0 (a timer being armed again); nothing for such
// addresses.
void xbox_dispatcher_clear(uint32_t object);
// Wakes every wait on guest objects so that it looks again (the kernel's
// end: a wait that finds the guest lock closed parks for good).
void xbox_dispatcher_wake_all();

// The wait exports, events, semaphores, mutants.
extern const kernel_bridge_row k_dispatcher_bridges[];
extern const size_t k_dispatcher_bridge_count;

// Host-convention forms, on host handles and host pointers. The waits take
// a time-out in 100 ns units (null: none) and give the kernel's statuses.
uint32_t xbox_NtCreateEvent(HANDLE* event, uint32_t type, uint32_t initial_state);
uint32_t xbox_NtSetEvent(HANDLE event, int32_t* previous_state);
// Wakes the event's waiters and leaves it not signalled; always success.
uint32_t xbox_NtPulseEvent(HANDLE event);
uint32_t xbox_NtClearEvent(HANDLE event);
uint32_t xbox_NtCreateSemaphore(HANDLE* semaphore, int32_t initial, int32_t maximum);
uint32_t xbox_NtReleaseSemaphore(HANDLE semaphore, int32_t count, int32_t* previous_count);
uint32_t xbox_NtCreateMutant(HANDLE* mutant, uint32_t initial_owner);
uint32_t xbox_NtReleaseMutant(HANDLE mutant, int32_t* previous_count);
uint32_t xbox_KeSetEvent(HANDLE event, int32_t increment, uint32_t wait);
uint32_t xbox_KeWaitForSingleObject(HANDLE object, uint32_t reason, uint32_t mode, uint32_t alertable,
                                    const int64_t* timeout);
uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t reason,
                                       uint32_t mode, uint32_t alertable, const int64_t* timeout);
uint32_t xbox_NtWaitForSingleObject(HANDLE object, uint32_t alertable, const int64_t* timeout);
uint32_t xbox_NtWaitForSingleObjectEx(HANDLE object, uint32_t mode, uint32_t alertable, const int64_t* timeout);
uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t mode,
                                         uint32_t alertable, const int64_t* timeout);
