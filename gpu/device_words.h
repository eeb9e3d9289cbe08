// The GPU's own reads and writes of guest memory: the push buffer's words,
// semaphore releases, the report's readers. Each is one relaxed atomic
// access of the word in place. The game's side of the same words is
// translated code's plain loads and stores, and the kernel's bridges write
// guest memory with plain host code too (a contiguous allocation zeroed,
// a file read into it): the order between them and the GPU is the order
// of the console's memory, which its devices saw in the order the CPU
// stored. The thread checkers are told so by these two names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t device_read_guest_word(const void* at) {
    return __atomic_load_n(static_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
}
inline void device_write_guest_word(void* at, uint32_t value) {
    __atomic_store_n(static_cast<uint32_t*>(at), value, __ATOMIC_RELAXED);
}
// A run of words the game has handed over (index data in the push buffer),
// copied in bulk: the game no longer writes them, so a copy sees each word
// whole.
inline void device_copy_guest_words(uint32_t* to, const uint32_t* from, size_t count) { memcpy(to, from, count * 4); }
