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
// A surface written into the guest memory behind it (a frame written back,
// or cleared and drawn by the software path), as the console's GPU wrote its
// frame buffers in RAM, against the game's and the kernel's plain stores to
// the same memory before it was handed over (a contiguous allocation zeroed,
// say): a plain copy. The thread checker does not follow it at all: a
// surface is a megabyte of such words, and each row it reported and then
// suppressed would cost it a symbolised report.
#if defined(__SANITIZE_THREAD__)
#define VLYN_DEVICE_WORDS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLYN_DEVICE_WORDS_TSAN 1
#endif
#endif
#if defined(VLYN_DEVICE_WORDS_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif
inline void device_write_guest_bytes(void* to, const void* from, size_t length) {
#if defined(VLYN_DEVICE_WORDS_TSAN)
    __tsan_ignore_thread_begin();
    memcpy(to, from, length);
    __tsan_ignore_thread_end();
#else
    memcpy(to, from, length);
#endif
}
// The same for a surface a back end writes straight into guest memory (a
// frame read into it): the write, run as one plain copy.
template <typename Write>
inline auto device_write_guest_through(Write&& write) -> decltype(write()) {
#if defined(VLYN_DEVICE_WORDS_TSAN)
    __tsan_ignore_thread_begin();
    const auto result = write();
    __tsan_ignore_thread_end();
    return result;
#else
    return write();
#endif
}
