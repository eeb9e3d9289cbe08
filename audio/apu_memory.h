// The unit's only way into guest memory. Every address the unit takes from
// a register, a voice record or a table is an APU address: bit 31 (or
// RECOMP_APU_WINDOW_ALL) picks the contiguous window at 0x80000000 over
// guest RAM at 0, and the low 26 bits pick the byte. The whole access is
// checked against the guest space after that rule: a read that fails gives
// 0, a write that fails is dropped, and the first few are logged.
#pragma once

#include <cstdint>
#include <cstring>

// The unit's own reads and writes at host bytes of guest memory that the
// game shares with it (voice and notification records, tables, samples):
// an aligned word is one relaxed atomic access in place, so the unit never
// sees half of a word the game is storing. The game's side is translated
// code's plain accesses and the kernel's bridges, which write guest memory
// with plain host code (a file read into a buffer a voice plays): the order
// between them and the unit is the order of the console's memory, as its
// audio hardware saw it. The thread checkers are told so by these names.
template <typename T>
inline T apu_device_read(const uint8_t* at) {
    if (reinterpret_cast<uintptr_t>(at) % sizeof(T) == 0)
        return __atomic_load_n(reinterpret_cast<const T*>(at), __ATOMIC_RELAXED);
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
template <typename T>
inline void apu_device_write(uint8_t* at, T value) {
    if (reinterpret_cast<uintptr_t>(at) % sizeof(T) == 0)
        __atomic_store_n(reinterpret_cast<T*>(at), value, __ATOMIC_RELAXED);
    else
        std::memcpy(at, &value, sizeof value);
}

// The unit's change of the bits of `mask` in a word of guest memory the
// game changes too (a voice record's state word, cbo, ebo): one atomic
// read-modify-write of the whole word, so a bit the game sets or clears at
// the same moment (by a method, on its own thread) is never undone by the
// unit's write of the bits beside it. The word as it was before.
inline uint32_t apu_device_update(uint8_t* at, uint32_t mask, uint32_t bits) {
    if (reinterpret_cast<uintptr_t>(at) % sizeof(uint32_t) != 0) {
        uint32_t value;
        std::memcpy(&value, at, sizeof value);
        const uint32_t changed = (value & ~mask) | (bits & mask);
        std::memcpy(at, &changed, sizeof changed);
        return value;
    }
    uint32_t* word = reinterpret_cast<uint32_t*>(at);
    uint32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(word, &value, (value & ~mask) | (bits & mask), true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {}
    return value;
}

// The guest address an APU address reaches.
uint32_t apu_guest_address(uint32_t apu_address);

uint8_t apu_load8(uint32_t apu_address);
uint16_t apu_load16(uint32_t apu_address);
uint32_t apu_load32(uint32_t apu_address);
void apu_store8(uint32_t apu_address, uint8_t value);
void apu_store16(uint32_t apu_address, uint16_t value);
void apu_store32(uint32_t apu_address, uint32_t value);
// The bits of `mask` of the word at the address replaced by those of
// `bits`, in one atomic read-modify-write (apu_device_update); the word as
// it was, or 0 when it is not writable guest memory (nothing is written).
uint32_t apu_update32(uint32_t apu_address, uint32_t mask, uint32_t bits);

// The host bytes of a whole span by the same rule, or null when any byte of
// it lies outside guest memory (or, with `for_writes`, is not writable); a
// probe: nothing is counted or logged, and the caller falls back to the
// accessors above. The bytes are guest memory the game may write at the
// same time.
uint8_t* apu_host_span(uint32_t apu_address, uint32_t length, bool for_writes = false);

// Accesses refused so far (for tests and reports).
uint64_t apu_refused_accesses();
