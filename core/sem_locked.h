// Guest locked operations on guest memory: host atomics at
// g_xbox_mem_offset + address with no MMIO test. A host address that is not
// a multiple of 4 goes through the unaligned operations, which are atomic
// only against each other: they take mutex ((p >> 2) ^ (p >> 13)) & 63 of
// g_unaligned_locks (64 statically initialised mutexes, in the .cpp),
// computed on the low 32 bits of the host pointer.
#pragma once

#include "core/guest_cpu.h"

#include <cstdint>

inline unsigned recomp_unaligned_lock_index(const void* p) {
    uint32_t a = uint32_t(reinterpret_cast<uintptr_t>(p));
    return ((a >> 2) ^ (a >> 13)) & 63;
}

// Return the old value.
uint32_t recomp_atomic_add32_unaligned(void* p, int32_t addend);
uint32_t recomp_atomic_cas32_unaligned(void* p, uint32_t expected, uint32_t desired);

// lock add / xadd / inc / dec: the old value (the new one is old + addend;
// xadd puts the old value in its source register).
inline uint32_t recomp_lock_add32(uint32_t address, uint32_t addend) {
    uint8_t* p = guest_host(address);
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0)
        return __atomic_fetch_add(reinterpret_cast<uint32_t*>(p), addend, __ATOMIC_ACQ_REL);
    return recomp_atomic_add32_unaligned(p, int32_t(addend));
}
inline uint32_t recomp_lock_xadd32(uint32_t address, uint32_t addend) { return recomp_lock_add32(address, addend); }
inline uint32_t recomp_lock_inc32(uint32_t address) { return recomp_lock_add32(address, 1); }
inline uint32_t recomp_lock_dec32(uint32_t address) { return recomp_lock_add32(address, 0xFFFFFFFFu); }

struct recomp_cmpxchg_result {
    uint32_t old;  // goes to EAX
    bool zf;       // set exactly when old equalled the expected EAX
};

// lock cmpxchg [address], desired with EAX = expected.
inline recomp_cmpxchg_result recomp_lock_cmpxchg32(uint32_t address, uint32_t expected, uint32_t desired) {
    uint8_t* p = guest_host(address);
    uint32_t old;
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
        old = expected;
        __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(p), &old, desired, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    } else {
        old = recomp_atomic_cas32_unaligned(p, expected, desired);
    }
    return {old, old == expected};
}
