// Critical sections, condition variables, slim reader/writer locks and
// one-time initialisation. None of them is a handle object: each is a
// record in its caller's memory that points at a host primitive the layer
// makes, at the latest on first use. A zero-filled record of any of them is
// valid and not yet initialised.
#pragma once

#include "host/fair_lock.h"
#include "platform/win32.h"

#include <atomic>
#include <pthread.h>

struct CRITICAL_SECTION {
    std::atomic<int32_t> RecursionCount;  // raised by every enter, lowered by every leave
    std::atomic<host_fair_lock*> Lock;    // null: not initialised
    std::atomic<uint64_t> SpinCount;      // kept, never used
};

struct CONDITION_VARIABLE {
    std::atomic<host_cond*> Ptr;
};

struct SRWLOCK {
    std::atomic<pthread_rwlock_t*> Ptr;
};

struct INIT_ONCE {
    std::atomic<uintptr_t> Ptr;  // 0: not done, 1: done
};

typedef BOOL (*PINIT_ONCE_FN)(INIT_ONCE* init_once, void* parameter, void** context);

// Critical sections. The lock is recursive; with RECOMP_LOCK_FAIR set (any
// value; read once, at the first initialisation of any section) it hands
// itself to its waiters in arrival order. Initialising a section that a
// thread holds is not allowed. Entering and leaving an initialised section
// that nobody else holds is inline: one compare-and-swap each.
void InitializeCriticalSection(CRITICAL_SECTION* section);
void InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// The slow sides of the inline enter and leave: a section that is not
// initialised yet or is held by another thread (the wait is where a
// TerminateThread takes effect: the thread leaves the queue without taking
// the section), and a leave by a thread that does not hold the section.
void w32_enter_section_slow(CRITICAL_SECTION* section, uint32_t me);
void w32_report_foreign_leave(CRITICAL_SECTION* section, uint32_t owner);

inline void EnterCriticalSection(CRITICAL_SECTION* section) {
    const uint32_t me = host_thread_token();
    host_fair_lock* lock = section->Lock.load(std::memory_order_acquire);
    if (lock == nullptr || !lock->try_lock(me)) return w32_enter_section_slow(section, me);
    // Only the holder writes the count; others may read it.
    section->RecursionCount.store(section->RecursionCount.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
}

// A leave by a thread that does not hold the section is reported (with a
// budget) and changes nothing.
inline void LeaveCriticalSection(CRITICAL_SECTION* section) {
    host_fair_lock* lock = section->Lock.load(std::memory_order_acquire);
    if (lock == nullptr) return;
    const uint32_t me = host_thread_token();
    if (!lock->owned_by(me)) return w32_report_foreign_leave(section, lock->owner());
    section->RecursionCount.store(section->RecursionCount.load(std::memory_order_relaxed) - 1,
                                  std::memory_order_relaxed);
    lock->unlock_owned(me);
}

// Whether sections made from now on hand over in arrival order.
bool w32_sections_fair();
// Initialises a section that hands over in arrival order whatever
// RECOMP_LOCK_FAIR says: for a section that one thread holds through long
// work and leaves only between its steps, so that a thread that waits for
// it gets it at the next step instead of losing it, step after step, to
// the holder's next enter.
void w32_initialize_fair_section(CRITICAL_SECTION* section);

// Condition variables that wait on a critical section.
void InitializeConditionVariable(CONDITION_VARIABLE* cond);
// 1 when woken (possibly without a wake call: re-check), 0 with last error
// WAIT_TIMEOUT when the milliseconds passed first. The section must be held
// by the caller (0 with ERROR_NOT_OWNER otherwise); it is held again, at the
// same count, on return. While the caller sleeps it holds no level of the
// section, and its recursion count says so; a thread terminated in the
// sleep ends without taking the section again.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cond, CRITICAL_SECTION* section, DWORD milliseconds);
void WakeConditionVariable(CONDITION_VARIABLE* cond);
void WakeAllConditionVariable(CONDITION_VARIABLE* cond);

// Slim reader/writer locks; no initialisation call. Releasing a cell that
// was never acquired does nothing.
void AcquireSRWLockShared(SRWLOCK* lock);
void ReleaseSRWLockShared(SRWLOCK* lock);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);

// Runs routine(init_once, parameter, context) once per cell, whatever it
// returns; 1. The routine runs under a lock that also guards the first use
// of every SRW lock, so it must not call InitOnceExecuteOnce nor make the
// first use of an SRW lock.
BOOL InitOnceExecuteOnce(INIT_ONCE* init_once, PINIT_ONCE_FN routine, void* parameter, void** context);
