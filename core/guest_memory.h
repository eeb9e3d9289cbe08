// Guest memory as translated code reaches it. Guest address A lies at host
// g_xbox_mem_offset + A; the 6 MB from 0xFE800000 are device registers,
// reached through recomp_mmio_read and recomp_mmio_write instead.
//
// Every access of every translated function carries the window test, so it
// is one addition, one shift and one compare, with the device call on the
// unlikely branch; the plain access is one load or store at the base, which
// a function reads once and keeps in a register (recomp_guest_base in
// guest_cpu.h). Address arithmetic is the caller's, in 32 bits.
//
// Aliases. Guest RAM is seen at several guest addresses (its mirrors, the
// tiled view), which are different host addresses of one word. The
// compiler cannot know that: within one function it could keep a value
// stored through one alias and return it for a load through another after
// a store through the first. For addresses that are compile-time constants
// (the common case in game code) the access forms hide every constant
// address above the smallest RAM from the optimiser, which then assumes it
// may alias anything; this costs nothing at run time. What remains is the
// same case with addresses in registers that the compiler can still tell
// apart (one register plus two constant offsets 64 MB apart): translated
// code of that shape must not rely on the two being one word.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_space.h"

#include <cstring>

// The device side; a store lands in guest memory before a router sees it.
uint32_t recomp_mmio_read(uint32_t address, uint32_t size);
void recomp_mmio_write(uint32_t address, uint32_t value, uint32_t size);

// Only the first byte's address decides; an access is never split.
[[gnu::always_inline]] inline bool recomp_is_mmio(uint32_t a) {
    static_assert(k_mmio_window_size == 3u << 21, "the window test is a shift of 21 and a bound of 2");
    return ((a - k_guest_mcpx) >> 21) <= 2u;
}

// A constant address that may name RAM through an alias, passed through an
// empty asm so that the compiler no longer knows its value (see above).
[[gnu::always_inline]] inline uint32_t recomp_alias_guard(uint32_t a) {
    if (__builtin_constant_p(a) && a >= k_min_ram) asm("" : "+r"(a));
    return a;
}

// The plain access at a base read before the window test, so that the
// first access of a function reads it on every path and later accesses
// find it in a register.
template <class T>
[[gnu::always_inline]] inline T recomp_host_load(uint8_t* base, uint32_t a) {
    T v;
    memcpy(&v, base + recomp_alias_guard(a), sizeof v);
    return v;
}
template <class T>
[[gnu::always_inline]] inline void recomp_host_store(uint8_t* base, uint32_t a, T v) {
    memcpy(base + recomp_alias_guard(a), &v, sizeof v);
}
template <class T>
[[gnu::always_inline]] inline T recomp_host_load(uint32_t a) {
    return recomp_host_load<T>(recomp_guest_base(), a);
}
template <class T>
[[gnu::always_inline]] inline void recomp_host_store(uint32_t a, T v) {
    recomp_host_store(recomp_guest_base(), a, v);
}

[[gnu::always_inline]] inline uint8_t recomp_load8(uint32_t a) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return uint8_t(recomp_mmio_read(a, 1));
    return recomp_host_load<uint8_t>(base, a);
}
[[gnu::always_inline]] inline uint16_t recomp_load16(uint32_t a) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return uint16_t(recomp_mmio_read(a, 2));
    return recomp_host_load<uint16_t>(base, a);
}
[[gnu::always_inline]] inline uint32_t recomp_load32(uint32_t a) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_read(a, 4);
    return recomp_host_load<uint32_t>(base, a);
}
// In the window: the low half first, then the high half.
[[gnu::always_inline]] inline uint64_t recomp_load64(uint32_t a) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        uint64_t lo = recomp_mmio_read(a, 4);
        uint64_t hi = recomp_mmio_read(a + 4, 4);
        return hi << 32 | lo;
    }
    return recomp_host_load<uint64_t>(base, a);
}

[[gnu::always_inline]] inline void recomp_store8(uint32_t a, uint8_t v) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 1);
    recomp_host_store(base, a, v);
}
[[gnu::always_inline]] inline void recomp_store16(uint32_t a, uint16_t v) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 2);
    recomp_host_store(base, a, v);
}
[[gnu::always_inline]] inline void recomp_store32(uint32_t a, uint32_t v) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) return recomp_mmio_write(a, v, 4);
    recomp_host_store(base, a, v);
}
// In the window: A first, then A + 4, each a 4-byte device write.
[[gnu::always_inline]] inline void recomp_store64(uint32_t a, uint64_t v) {
    uint8_t* const base = recomp_guest_base();
    if (__builtin_expect(recomp_is_mmio(a), 0)) {
        recomp_mmio_write(a, uint32_t(v), 4);
        recomp_mmio_write(a + 4, uint32_t(v >> 32), 4);
        return;
    }
    recomp_host_store(base, a, v);
}

[[gnu::always_inline]] inline float recomp_loadf(uint32_t a) { return __builtin_bit_cast(float, recomp_load32(a)); }
[[gnu::always_inline]] inline double recomp_loadd(uint32_t a) { return __builtin_bit_cast(double, recomp_load64(a)); }
[[gnu::always_inline]] inline void recomp_storef(uint32_t a, float v) {
    recomp_store32(a, __builtin_bit_cast(uint32_t, v));
}
[[gnu::always_inline]] inline void recomp_stored(uint32_t a, double v) {
    recomp_store64(a, __builtin_bit_cast(uint64_t, v));
}

// The load and store form of each width, for code generic in the width.
template <class T>
[[gnu::always_inline]] inline T recomp_load(uint32_t a) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1)
        return T(recomp_load8(a));
    else if constexpr (sizeof(T) == 2)
        return T(recomp_load16(a));
    else if constexpr (sizeof(T) == 4)
        return T(recomp_load32(a));
    else
        return T(recomp_load64(a));
}
template <class T>
[[gnu::always_inline]] inline void recomp_store(uint32_t a, T v) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1)
        recomp_store8(a, uint8_t(v));
    else if constexpr (sizeof(T) == 2)
        recomp_store16(a, uint16_t(v));
    else if constexpr (sizeof(T) == 4)
        recomp_store32(a, uint32_t(v));
    else
        recomp_store64(a, uint64_t(v));
}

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

// The pointer helpers recomp_p8, recomp_p16, recomp_p32 and recomp_p64, in
// the form translated code writes them: *recomp_p32(a) reads, and
// *recomp_p32(a) = v (or +=, ++ and the other compound forms) writes. The
// value of *recomp_pN(a) is a reference to the guest word, not host memory:
// reading it is the load form and assigning to it the store form, so in RAM
// each is one host access and in the window a store reaches
// recomp_mmio_write with no device read before it.
//
// Code that needs a real host pointer converts the helper to one: outside
// the window that is the host address; inside it the device is read once
// into a scratch cell of the unit and thread, whose address is returned (a
// store through that pointer reaches no device). Everything here has
// internal linkage, so every translation unit has cells of its own.
namespace {

template <class T>
class recomp_guest_ref {
public:
    [[gnu::always_inline]] explicit recomp_guest_ref(uint32_t a) : a_(a) {}
    [[gnu::always_inline]] operator T() const { return recomp_load<T>(a_); }
    [[gnu::always_inline]] recomp_guest_ref& operator=(T v) {
        recomp_store<T>(a_, v);
        return *this;
    }
    // *p = *q copies the value, not the reference.
    [[gnu::always_inline]] recomp_guest_ref& operator=(const recomp_guest_ref& other) { return *this = T(other); }
    recomp_guest_ref(const recomp_guest_ref&) = default;

#define RECOMP_GUEST_REF_COMPOUND(op)                              \
    [[gnu::always_inline]] recomp_guest_ref& operator op##=(T v) { \
        recomp_store<T>(a_, T(recomp_load<T>(a_) op v));           \
        return *this;                                              \
    }
    RECOMP_GUEST_REF_COMPOUND(+)
    RECOMP_GUEST_REF_COMPOUND(-)
    RECOMP_GUEST_REF_COMPOUND(*)
    RECOMP_GUEST_REF_COMPOUND(/)
    RECOMP_GUEST_REF_COMPOUND(%)
    RECOMP_GUEST_REF_COMPOUND(&)
    RECOMP_GUEST_REF_COMPOUND(|)
    RECOMP_GUEST_REF_COMPOUND(^)
    RECOMP_GUEST_REF_COMPOUND(<<)
    RECOMP_GUEST_REF_COMPOUND(>>)
#undef RECOMP_GUEST_REF_COMPOUND
    [[gnu::always_inline]] recomp_guest_ref& operator++() { return *this += T(1); }
    [[gnu::always_inline]] recomp_guest_ref& operator--() { return *this -= T(1); }
    [[gnu::always_inline]] T operator++(int) {
        const T old = *this;
        *this = T(old + T(1));
        return old;
    }
    [[gnu::always_inline]] T operator--(int) {
        const T old = *this;
        *this = T(old - T(1));
        return old;
    }

private:
    uint32_t a_;
};

template <class T>
class recomp_guest_ptr {
public:
    [[gnu::always_inline]] explicit recomp_guest_ptr(uint32_t a) : a_(a) {}
    [[gnu::always_inline]] recomp_guest_ref<T> operator*() const { return recomp_guest_ref<T>(a_); }
    [[gnu::always_inline]] recomp_guest_ref<T> operator[](int32_t i) const {
        return recomp_guest_ref<T>(a_ + uint32_t(i) * uint32_t(sizeof(T)));
    }
    [[gnu::always_inline]] operator T*() const {
        uint8_t* const base = recomp_guest_base();
        if (__builtin_expect(recomp_is_mmio(a_), 0)) {
            static thread_local T scr;
            scr = recomp_load<T>(a_);
            return &scr;
        }
        return reinterpret_cast<T*>(base + a_);
    }

private:
    uint32_t a_;
};

[[gnu::always_inline]] inline recomp_guest_ptr<uint8_t> recomp_p8(uint32_t a) { return recomp_guest_ptr<uint8_t>(a); }
[[gnu::always_inline]] inline recomp_guest_ptr<uint16_t> recomp_p16(uint32_t a) {
    return recomp_guest_ptr<uint16_t>(a);
}
[[gnu::always_inline]] inline recomp_guest_ptr<uint32_t> recomp_p32(uint32_t a) {
    return recomp_guest_ptr<uint32_t>(a);
}
[[gnu::always_inline]] inline recomp_guest_ptr<uint64_t> recomp_p64(uint32_t a) {
    return recomp_guest_ptr<uint64_t>(a);
}

}  // namespace
