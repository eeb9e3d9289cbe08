/*
 * Does the locked add and compare-exchange on unaligned operands as a plain load, change and store
 * under a mutex. The operand's address picks the mutex, so two of these operations on the same
 * address exclude each other.
 */
#include "core/sem_locked.h"

#include <pthread.h>

#include <cstring>

#define RECOMP_LOCK4 \
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER
// Sixteen initialisers; four of these fill the 64 locks.
#define RECOMP_LOCK16 RECOMP_LOCK4, RECOMP_LOCK4, RECOMP_LOCK4, RECOMP_LOCK4

// Statically initialised, so the unaligned operations need no set-up and
// work from the first guest instruction on any thread.
pthread_mutex_t g_unaligned_locks[64] = {RECOMP_LOCK16, RECOMP_LOCK16, RECOMP_LOCK16, RECOMP_LOCK16};

#undef RECOMP_LOCK16
#undef RECOMP_LOCK4

uint32_t recomp_atomic_add32_unaligned(void* p, int32_t addend) {
    pthread_mutex_t* lock = &g_unaligned_locks[recomp_unaligned_lock_index(p)];
    pthread_mutex_lock(lock);
    uint32_t old;
    // Copied with memcpy, since dereferencing a misaligned uint32_t pointer is undefined.
    std::memcpy(&old, p, 4);
    // Unsigned addition wraps as the guest's does: 0 plus -1 gives 0xFFFFFFFF.
    uint32_t sum = old + uint32_t(addend);
    std::memcpy(p, &sum, 4);
    pthread_mutex_unlock(lock);
    return old;
}

// Memory changes only on a match, and the caller detects that by comparing the returned value with
// expected.
uint32_t recomp_atomic_cas32_unaligned(void* p, uint32_t expected, uint32_t desired) {
    pthread_mutex_t* lock = &g_unaligned_locks[recomp_unaligned_lock_index(p)];
    pthread_mutex_lock(lock);
    uint32_t old;
    std::memcpy(&old, p, 4);
    if (old == expected) std::memcpy(p, &desired, 4);
    pthread_mutex_unlock(lock);
    return old;
}
