// Guest memory as translated code reaches it. Guest address A lies at host
// g_xbox_mem_offset + A; the 6 MB from 0xFE800000 are device registers,
// reached through recomp_mmio_read and recomp_mmio_write instead.
//
// Every access of every translated function carries the window test, so it
// is one addition, one shift and one compare, with the device call on the
// unlikely branch. Address arithmetic is the caller's, in 32 bits.
#pragma once

#include "core/guest_cpu.h"

#include <cstring>

inline constexpr uint32_t k_mmio_window = 0xFE800000;
inline constexpr uint32_t k_mmio_window_size = 0x600000;

// The device side; a store lands in guest memory before a router sees it.
uint32_t recomp_mmio_read(uint32_t address, uint32_t size);
void recomp_mmio_write(uint32_t address, uint32_t value, uint32_t size);

// Only the first byte's address decides; an access is never split.
[[gnu::always_inline]] inline bool recomp_is_mmio(uint32_t a) {
    return ((a + 0x01800000u) >> 21) <= 2u;
}

template <class T>
[[gnu::always_inline]] inline T recomp_host_load(uint32_t a) {
    T v;
    memcpy(&v, g_xbox_mem_offset + a, sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline void recomp_host_store(uint32_t a, T v) {
    memcpy(g_xbox_mem_offset + a, &v, sizeof v);
}

[[gnu::always_inline]] inline uint8_t recomp_load8(uint32_t a) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return uint8_t(recomp_mmio_read(a, 1));
    return recomp_host_load<uint8_t>(a);
}
[[gnu::always_inline]] inline uint16_t recomp_load16(uint32_t a) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return uint16_t(recomp_mmio_read(a, 2));
    return recomp_host_load<uint16_t>(a);
}
[[gnu::always_inline]] inline uint32_t recomp_load32(uint32_t a) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_read(a, 4);
    return recomp_host_load<uint32_t>(a);
}
// In the window: the low half first, then the high half.
[[gnu::always_inline]] inline uint64_t recomp_load64(uint32_t a) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        uint64_t lo = recomp_mmio_read(a, 4);
        uint64_t hi = recomp_mmio_read(a + 4, 4);
        return hi << 32 | lo;
    }
    return recomp_host_load<uint64_t>(a);
}

[[gnu::always_inline]] inline void recomp_store8(uint32_t a, uint8_t v) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 1);
    recomp_host_store(a, v);
}
[[gnu::always_inline]] inline void recomp_store16(uint32_t a, uint16_t v) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 2);
    recomp_host_store(a, v);
}
[[gnu::always_inline]] inline void recomp_store32(uint32_t a, uint32_t v) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 4);
    recomp_host_store(a, v);
}
// In the window: A first, then A + 4, each a 4-byte device write.
[[gnu::always_inline]] inline void recomp_store64(uint32_t a, uint64_t v) {
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        recomp_mmio_write(a, uint32_t(v), 4);
        recomp_mmio_write(a + 4, uint32_t(v >> 32), 4);
        return;
    }
    recomp_host_store(a, v);
}

[[gnu::always_inline]] inline float recomp_loadf(uint32_t a) { return __builtin_bit_cast(float, recomp_load32(a)); }
[[gnu::always_inline]] inline double recomp_loadd(uint32_t a) { return __builtin_bit_cast(double, recomp_load64(a)); }
[[gnu::always_inline]] inline void recomp_storef(uint32_t a, float v) { recomp_store32(a, __builtin_bit_cast(uint32_t, v)); }
[[gnu::always_inline]] inline void recomp_stored(uint32_t a, double v) { recomp_store64(a, __builtin_bit_cast(uint64_t, v)); }

// fs:[n] is guest g_fs_base + n, wrapping in 32 bits.
[[gnu::always_inline]] inline uint32_t recomp_fs(uint32_t n) { return g_fs_base + n; }

// Pushes and the other stores that translated code emits as one step go
// through the store forms above, so a store into the window always reaches
// the device and never starts with a device read.
[[gnu::always_inline]] inline void recomp_push32(uint32_t v) {
    g_esp -= 4;
    recomp_store32(g_esp, v);
}
[[gnu::always_inline]] inline uint32_t recomp_pop32() {
    uint32_t v = recomp_load32(g_esp);
    g_esp += 4;
    return v;
}

// Pointer helpers for loads: outside the window the host address; inside
// it the value read from the device, held in a scratch cell of the calling
// unit and thread. (static: every translation unit has cells of its own.)
static inline uint8_t* recomp_p8(uint32_t a) {
    static thread_local uint8_t scr;
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        scr = uint8_t(recomp_mmio_read(a, 1));
        return &scr;
    }
    return g_xbox_mem_offset + a;
}
static inline uint16_t* recomp_p16(uint32_t a) {
    static thread_local uint16_t scr;
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        scr = uint16_t(recomp_mmio_read(a, 2));
        return &scr;
    }
    return reinterpret_cast<uint16_t*>(g_xbox_mem_offset + a);
}
static inline uint32_t* recomp_p32(uint32_t a) {
    static thread_local uint32_t scr;
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        scr = recomp_mmio_read(a, 4);
        return &scr;
    }
    return reinterpret_cast<uint32_t*>(g_xbox_mem_offset + a);
}
static inline uint64_t* recomp_p64(uint32_t a) {
    static thread_local uint64_t scr;
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        uint64_t lo = recomp_mmio_read(a, 4);
        uint64_t hi = recomp_mmio_read(a + 4, 4);
        scr = hi << 32 | lo;
        return &scr;
    }
    return reinterpret_cast<uint64_t*>(g_xbox_mem_offset + a);
}
