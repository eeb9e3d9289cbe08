// Critical sections, condition variables, SRW locks and init-once.
#include "platform/sync.h"

#include "host/clock.h"
#include "host/fair_lock.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "platform/handles.h"

#include <cstdio>

namespace {

// Serialises the creation of SRW locks and every InitOnceExecuteOnce.
pthread_mutex_t g_srw_boot = PTHREAD_MUTEX_INITIALIZER;

bool lock_fair_switch() {
    static const bool fair = switch_present("RECOMP_LOCK_FAIR");
    return fair;
}

// A record used before (or without) its initialisation gets its lock
// here. Several threads may get here at once: each makes a lock, one
// installs it and the others free theirs, so all end up on the same one.
host_fair_lock* section_lock(CRITICAL_SECTION* section) {
    host_fair_lock* lock = section->Lock.load(std::memory_order_acquire);
    if (lock != nullptr) return lock;
    host_fair_lock* made = new host_fair_lock(lock_fair_switch());
    if (section->Lock.compare_exchange_strong(lock, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    delete made;
    return lock;  // the winner's
}

host_cond* cond_of(CONDITION_VARIABLE* cell) {
    host_cond* cond = cell->Ptr.load(std::memory_order_acquire);
    if (cond != nullptr) return cond;
    host_cond* made = new host_cond;
    if (cell->Ptr.compare_exchange_strong(cond, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    delete made;
    return cond;
}

pthread_rwlock_t* rwlock_of(SRWLOCK* cell) {
    pthread_rwlock_t* lock = cell->Ptr.load(std::memory_order_acquire);
    if (lock != nullptr) return lock;
    w32_lock_guard boot(&g_srw_boot);
    lock = cell->Ptr.load(std::memory_order_acquire);
    if (lock == nullptr) {
        lock = new pthread_rwlock_t;
        pthread_rwlock_init(lock, nullptr);
        cell->Ptr.store(lock, std::memory_order_release);
    }
    return lock;
}

// A leave from the wrong thread is a bug in the caller; it is reported
// (the first 8, then every 1000th) and ignored.
log_counter s_foreign_leaves;

void count_levels(CRITICAL_SECTION* section, int32_t by) {
    section->RecursionCount.store(section->RecursionCount.load(std::memory_order_relaxed) + by,
                                  std::memory_order_relaxed);
}

}  // namespace

void w32_report_foreign_leave(CRITICAL_SECTION* section, uint32_t owner) {
    uint64_t n = s_foreign_leaves.next();
    if (!log_budget_due(n, 8, 1000)) return;
    fprintf(stderr,
            "  [SYNC] LeaveCriticalSection(%p) by a thread that does not hold it (owner %u); "
            "ignored (%lu so far)\n",
            static_cast<void*>(section), owner, static_cast<unsigned long>(n));
}

void w32_enter_section_slow(CRITICAL_SECTION* section, uint32_t me) {
    host_fair_lock* lock = section_lock(section);
    if (!lock->try_lock(me)) {
        w32_cancel_point cancel;
        lock->lock(me);
    }
    count_levels(section, 1);
}

bool w32_sections_fair() { return lock_fair_switch(); }

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    section->RecursionCount.store(0, std::memory_order_relaxed);
    section->SpinCount.store(0, std::memory_order_relaxed);
    section->Lock.store(new host_fair_lock(lock_fair_switch()), std::memory_order_release);
}

void w32_initialize_fair_section(CRITICAL_SECTION* section) {
    section->RecursionCount.store(0, std::memory_order_relaxed);
    section->SpinCount.store(0, std::memory_order_relaxed);
    section->Lock.store(new host_fair_lock(true), std::memory_order_release);
}

void InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count) {
    InitializeCriticalSection(section);
    section->SpinCount.store(spin_count, std::memory_order_relaxed);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
    if (!section_lock(section)->try_lock()) return 0;
    count_levels(section, 1);
    return 1;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete section->Lock.exchange(nullptr, std::memory_order_acq_rel);
}

void InitializeConditionVariable(CONDITION_VARIABLE* cond) {
    cond->Ptr.store(new host_cond, std::memory_order_release);
}

BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cond, CRITICAL_SECTION* section, DWORD milliseconds) {
    host_cond* c = cond_of(cond);
    host_fair_lock* lock = section_lock(section);
    if (!lock->owned_by_caller()) {
        SetLastError(ERROR_NOT_OWNER);
        return 0;
    }
    timespec deadline{};
    if (milliseconds != INFINITE) deadline = host_deadline_after_ms(milliseconds);
    // The levels are given back in the count with the lock, and taken again
    // with it; a thread that does not come back has given them up.
    const int32_t levels = section->RecursionCount.load(std::memory_order_relaxed);
    count_levels(section, -levels);
    bool woken;
    {
        w32_cancel_point cancel;
        woken = host_cond_wait(c, lock, milliseconds == INFINITE ? nullptr : &deadline);
    }
    count_levels(section, levels);
    if (!woken) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
    }
    return 1;
}

void WakeConditionVariable(CONDITION_VARIABLE* cond) { host_cond_wake_one(cond_of(cond)); }

void WakeAllConditionVariable(CONDITION_VARIABLE* cond) { host_cond_wake_all(cond_of(cond)); }

void AcquireSRWLockShared(SRWLOCK* lock) { pthread_rwlock_rdlock(rwlock_of(lock)); }

void AcquireSRWLockExclusive(SRWLOCK* lock) { pthread_rwlock_wrlock(rwlock_of(lock)); }

// A release on a cell that holds no lock has nothing to release (unlocking
// a fresh read-write lock is undefined on the host).
void ReleaseSRWLockShared(SRWLOCK* lock) {
    pthread_rwlock_t* l = lock->Ptr.load(std::memory_order_acquire);
    if (l != nullptr) pthread_rwlock_unlock(l);
}

void ReleaseSRWLockExclusive(SRWLOCK* lock) {
    pthread_rwlock_t* l = lock->Ptr.load(std::memory_order_acquire);
    if (l != nullptr) pthread_rwlock_unlock(l);
}

BOOL InitOnceExecuteOnce(INIT_ONCE* init_once, PINIT_ONCE_FN routine, void* parameter, void** context) {
    if (init_once->Ptr.load(std::memory_order_acquire) == 1) return 1;
    w32_lock_guard boot(&g_srw_boot);
    if (init_once->Ptr.load(std::memory_order_relaxed) == 0) {
        routine(init_once, parameter, context);
        init_once->Ptr.store(1, std::memory_order_release);
    }
    return 1;
}
