// The meaning of the guest instructions that are more than plain integer
// arithmetic on the register file: the x87 stack held as host doubles, its
// compares and status word, rounding by the control word, the SSE lanes,
// the string instructions, division, rdtsc, locked operations and int 2Dh.
// Translated code includes this header in every unit, so the helpers are
// inline and small; only the unaligned atomics live out of line.
//
// Nothing here changes the host's floating-point environment: rounding by
// the guest's control word is explicit code, so it is exact and safe on
// every thread at once. No conversion from floating point to an integer is
// made before the value is known to fit.
#pragma once

#include "core/debug_service.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "kernel/hardware.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// x87 register stack

// ST(i): the slot i places above the top, wrapping within the eight slots.
inline double& recomp_st(int i) { return g_fp_stack[(g_fp_top + i) & 7]; }

// Push and pop wrap silently (there are no tag bits); a popped slot keeps
// its value.
inline void recomp_fpush(double value) {
    g_fp_top = (g_fp_top - 1) & 7;
    g_fp_stack[g_fp_top] = value;
}
inline double recomp_fpop() {
    double value = g_fp_stack[g_fp_top & 7];
    g_fp_top = (g_fp_top + 1) & 7;
    return value;
}

// fld m32 / m64, fild m16 / m32 / m64 with the value already loaded.
inline void recomp_fld_f32(float value) { recomp_fpush(double(value)); }
inline void recomp_fld_f64(double value) { recomp_fpush(value); }
inline void recomp_fild_i16(int16_t value) { recomp_fpush(double(value)); }
inline void recomp_fild_i32(int32_t value) { recomp_fpush(double(value)); }
inline void recomp_fild_i64(int64_t value) { recomp_fpush(double(value)); }

// fst / fstp: the value to store; the p forms pop.
inline float recomp_fst_f32() { return float(recomp_st(0)); }
inline double recomp_fst_f64() { return recomp_st(0); }
inline float recomp_fstp_f32() { return float(recomp_fpop()); }
inline double recomp_fstp_f64() { return recomp_fpop(); }

inline void recomp_fxch(int i) {
    double& a = recomp_st(0);
    double& b = recomp_st(i);
    double t = a;
    a = b;
    b = t;
}

inline void recomp_fabs() { recomp_st(0) = std::fabs(recomp_st(0)); }
inline void recomp_fchs() { recomp_st(0) = -recomp_st(0); }
inline void recomp_fsqrt() { recomp_st(0) = std::sqrt(recomp_st(0)); }

inline void recomp_fldcw(uint16_t word) { g_fp_control_word = word; }
inline uint16_t recomp_fnstcw() { return uint16_t(g_fp_control_word); }

// Rounding control, bits 10..11 of the control word.
enum : uint32_t { recomp_rc_nearest = 0, recomp_rc_down = 1, recomp_rc_up = 2, recomp_rc_zero = 3 };
inline uint32_t recomp_fp_rc() { return (g_fp_control_word >> 10) & 3; }

// Nearest integer value, ties to even. x - floor(x) is exact for every
// double below 2^52; at or above it every double is already an integer.
inline double recomp_round_even(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return x;  // 2^52, infinities, NaN
    double r = std::floor(x);
    double fraction = x - r;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    return std::copysign(r, x);  // -0.3 rounds to -0, as on the guest
}

// Integer value of x by the rounding mode (the RC field's encoding).
inline double recomp_round_by(double x, uint32_t rc) {
    switch (rc & 3) {
    case recomp_rc_down: return std::floor(x);
    case recomp_rc_up: return std::ceil(x);
    case recomp_rc_zero: return std::trunc(x);
    default: return recomp_round_even(x);
    }
}
inline double recomp_round_rc(double x) { return recomp_round_by(x, recomp_fp_rc()); }

inline void recomp_frndint() { recomp_st(0) = recomp_round_rc(recomp_st(0)); }

// A rounded value as a 32- or 64-bit integer; NaN and anything outside the
// range give the integer indefinite (the lowest value).
inline uint32_t recomp_to_i32_or_indefinite(double rounded) {
    if (!(rounded >= -2147483648.0 && rounded < 2147483648.0)) return 0x80000000u;
    return uint32_t(int32_t(rounded));
}
inline uint64_t recomp_to_i64_or_indefinite(double rounded) {
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0))
        return 0x8000000000000000ull;
    return uint64_t(int64_t(rounded));
}

// fist / fistp m32 and fistp m64: the integer to store.
inline uint32_t recomp_fist_i32() { return recomp_to_i32_or_indefinite(recomp_round_rc(recomp_st(0))); }
inline uint32_t recomp_fistp_i32() { return recomp_to_i32_or_indefinite(recomp_round_rc(recomp_fpop())); }
inline uint64_t recomp_fistp_i64() { return recomp_to_i64_or_indefinite(recomp_round_rc(recomp_fpop())); }

// ---------------------------------------------------------------------------
// x87 transcendental instructions, through the host maths library

inline void recomp_fcos() { recomp_st(0) = std::cos(recomp_st(0)); }

// One library call for both; afterwards ST(0) = cosine, ST(1) = sine.
inline void recomp_fsincos() {
    double s, c;
    ::sincos(recomp_st(0), &s, &c);
    recomp_st(0) = s;
    recomp_fpush(c);
}

inline void recomp_fpatan() {
    recomp_st(1) = std::atan2(recomp_st(1), recomp_st(0));
    recomp_fpop();
}

inline void recomp_fyl2x() {
    recomp_st(1) = recomp_st(1) * std::log2(recomp_st(0));
    recomp_fpop();
}

inline void recomp_f2xm1() { recomp_st(0) = std::exp2(recomp_st(0)) - 1.0; }

// ST(1) is taken toward zero and clamped into int range before ldexp: any
// exponent that far out already gives infinity or zero. A NaN exponent gives
// a NaN result, as on the guest.
inline void recomp_fscale() {
    double e = recomp_st(1);
    double& x = recomp_st(0);
    if (std::isnan(e)) {
        x = x + e;
        return;
    }
    e = std::trunc(e);
    int n;
    if (e >= 2147483647.0) n = 2147483647;
    else if (e <= -2147483648.0) n = -2147483647 - 1;
    else n = int(e);
    x = std::ldexp(x, n);
}

// ---------------------------------------------------------------------------
// x87 compares and the status word

// g_fp_cmp: -1 below, 0 equal, 1 above, 2 unordered.
inline int recomp_fp_order(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    return 2;
}

// fcom / fucom ST(0) with an operand (a register, or m32 / m64 widened),
// fcomp / fucomp, and fcompp / fucompp with ST(1).
inline void recomp_fcom(double operand) { g_fp_cmp = recomp_fp_order(recomp_st(0), operand); }
inline void recomp_fcomp(double operand) {
    recomp_fcom(operand);
    recomp_fpop();
}
inline void recomp_fcompp() {
    recomp_fcom(recomp_st(1));
    recomp_fpop();
    recomp_fpop();
}

// C3/C2/C0 from the last compare, TOP in bits 11..13.
inline uint16_t recomp_fp_status_word() {
    uint32_t c;
    if (g_fp_cmp == 2) c = 0x4500;
    else if (g_fp_cmp < 0) c = 0x0100;
    else if (g_fp_cmp == 0) c = 0x4000;
    else c = 0;
    return uint16_t(c + 2048u * uint32_t(g_fp_top & 7));
}

// fnstsw ax: bits 16..31 of EAX are kept.
inline void recomp_fnstsw_ax() { g_eax = (g_eax & 0xFFFF0000u) | recomp_fp_status_word(); }

// ---------------------------------------------------------------------------
// SSE scalar single precision and the 128-bit logic

inline float recomp_xmm_f32(const guest_xmm& x, int lane) {
    float f;
    std::memcpy(&f, &x.lane[lane & 3], 4);
    return f;
}
inline void recomp_xmm_set_f32(guest_xmm& x, int lane, float f) { std::memcpy(&x.lane[lane & 3], &f, 4); }

// movss xmm, m32 clears the upper lanes; movss xmm, xmm keeps them;
// movss m32, xmm stores lane 0. Lanes move as bits, so NaN payloads survive.
inline void recomp_movss_load(guest_xmm& x, uint32_t bits) {
    x.lane[0] = bits;
    x.lane[1] = x.lane[2] = x.lane[3] = 0;
}
inline void recomp_movss_reg(guest_xmm& dst, const guest_xmm& src) { dst.lane[0] = src.lane[0]; }
inline uint32_t recomp_movss_store(const guest_xmm& x) { return x.lane[0]; }

// The scalar arithmetic works on lane 0; the source is a register's lane 0
// or a loaded m32.
inline void recomp_addss(guest_xmm& d, float s) { recomp_xmm_set_f32(d, 0, recomp_xmm_f32(d, 0) + s); }
inline void recomp_subss(guest_xmm& d, float s) { recomp_xmm_set_f32(d, 0, recomp_xmm_f32(d, 0) - s); }
inline void recomp_mulss(guest_xmm& d, float s) { recomp_xmm_set_f32(d, 0, recomp_xmm_f32(d, 0) * s); }
inline void recomp_divss(guest_xmm& d, float s) { recomp_xmm_set_f32(d, 0, recomp_xmm_f32(d, 0) / s); }
inline void recomp_sqrtss(guest_xmm& d, float s) { recomp_xmm_set_f32(d, 0, std::sqrt(s)); }

inline void recomp_andps(guest_xmm& d, const guest_xmm& s) {
    for (int i = 0; i < 4; ++i) d.lane[i] &= s.lane[i];
}
inline void recomp_andnps(guest_xmm& d, const guest_xmm& s) {
    for (int i = 0; i < 4; ++i) d.lane[i] = ~d.lane[i] & s.lane[i];
}
inline void recomp_orps(guest_xmm& d, const guest_xmm& s) {
    for (int i = 0; i < 4; ++i) d.lane[i] |= s.lane[i];
}
inline void recomp_xorps(guest_xmm& d, const guest_xmm& s) {
    for (int i = 0; i < 4; ++i) d.lane[i] ^= s.lane[i];
}

// comiss / ucomiss: the order of lane 0 against the source, coded as
// g_fp_cmp is (-1, 0, 1, 2 unordered). The flag consumers read it in line:
// unordered sets ZF, PF and CF; below sets CF; equal sets ZF.
inline int recomp_comiss(float a, float b) { return recomp_fp_order(a, b); }

// cvtss2si rounds to nearest with ties to even, cvttss2si toward zero; NaN
// and values outside the 32-bit range give 0x80000000.
inline uint32_t recomp_cvtss2si(float f) { return recomp_to_i32_or_indefinite(recomp_round_even(double(f))); }
inline uint32_t recomp_cvttss2si(float f) { return recomp_to_i32_or_indefinite(std::trunc(double(f))); }

// ---------------------------------------------------------------------------
// String instructions

// +size with the direction flag clear, -size with it set.
inline uint32_t recomp_df_step(uint32_t size) { return g_df ? 0u - size : size; }

// One element through the window-aware access forms, so that a single
// element (and each element of rep stos) that lands in the window reaches
// the device.
template <typename T>
inline T recomp_load_elem(uint32_t a) {
    if constexpr (sizeof(T) == 1) return recomp_load8(a);
    else if constexpr (sizeof(T) == 2) return recomp_load16(a);
    else return recomp_load32(a);
}
template <typename T>
inline void recomp_store_elem(uint32_t a, T v) {
    if constexpr (sizeof(T) == 1) recomp_store8(a, v);
    else if constexpr (sizeof(T) == 2) recomp_store16(a, v);
    else recomp_store32(a, v);
}

template <typename T>
inline void recomp_movs_element() {
    recomp_store_elem<T>(g_edi, recomp_load_elem<T>(g_esi));
    uint32_t step = recomp_df_step(sizeof(T));
    g_esi += step;
    g_edi += step;
}

template <typename T>
inline void recomp_stos_element() {
    recomp_store_elem<T>(g_edi, T(g_eax));
    g_edi += recomp_df_step(sizeof(T));
}

// Single movs / stos of 1, 2 or 4 bytes.
inline void recomp_movs8() { recomp_movs_element<uint8_t>(); }
inline void recomp_movs16() { recomp_movs_element<uint16_t>(); }
inline void recomp_movs32() { recomp_movs_element<uint32_t>(); }
inline void recomp_stos8() { recomp_stos_element<uint8_t>(); }
inline void recomp_stos16() { recomp_stos_element<uint16_t>(); }
inline void recomp_stos32() { recomp_stos_element<uint32_t>(); }

// True when count elements of size bytes from guest address a stay below
// 4 GB, so that they form one host range.
inline bool recomp_block_fits(uint32_t a, uint32_t count, uint32_t size) {
    return uint64_t(a) + uint64_t(count) * size <= 0x100000000ull;
}

// rep stos: one memset for bytes counting up, otherwise element by element.
// Block forms act on host memory directly (no MMIO test).
template <typename T>
inline void recomp_rep_stos() {
    uint32_t count = g_ecx;
    if (sizeof(T) == 1 && g_df == 0 && recomp_block_fits(g_edi, count, 1)) {
        std::memset(guest_host(g_edi), int(g_eax & 0xFF), count);
        g_edi += count;
    } else {
        T v = T(g_eax);
        uint32_t step = recomp_df_step(sizeof(T));
        uint32_t edi = g_edi;
        for (uint32_t i = 0; i < count; ++i, edi += step) recomp_store_elem<T>(edi, v);
        g_edi = edi;
    }
    g_ecx = 0;
}

// rep movs: counting up, one memcpy when the ranges are apart and element by
// element upward when they overlap (so a pattern repeats as on the guest);
// counting down, element by element downward.
template <typename T>
inline void recomp_rep_movs() {
    uint32_t count = g_ecx;
    uint32_t esi = g_esi, edi = g_edi;
    uint64_t bytes = uint64_t(count) * sizeof(T);
    bool apart = uint64_t(esi) + bytes <= edi || uint64_t(edi) + bytes <= esi;
    if (g_df == 0 && apart && recomp_block_fits(esi, count, sizeof(T)) &&
        recomp_block_fits(edi, count, sizeof(T))) {
        std::memcpy(guest_host(edi), guest_host(esi), size_t(bytes));
        esi += uint32_t(bytes);
        edi += uint32_t(bytes);
    } else {
        uint32_t step = recomp_df_step(sizeof(T));
        for (uint32_t i = 0; i < count; ++i, esi += step, edi += step) {
            T v;
            std::memcpy(&v, guest_host(esi), sizeof(T));
            std::memcpy(guest_host(edi), &v, sizeof(T));
        }
    }
    g_esi = esi;
    g_edi = edi;
    g_ecx = 0;
}

inline void recomp_rep_stos8() { recomp_rep_stos<uint8_t>(); }
inline void recomp_rep_stos16() { recomp_rep_stos<uint16_t>(); }
inline void recomp_rep_stos32() { recomp_rep_stos<uint32_t>(); }
inline void recomp_rep_movs8() { recomp_rep_movs<uint8_t>(); }
inline void recomp_rep_movs16() { recomp_rep_movs<uint16_t>(); }
inline void recomp_rep_movs32() { recomp_rep_movs<uint32_t>(); }

// ---------------------------------------------------------------------------
// Division. Never traps: a zero divisor gives quotient 0 with the low half
// of the dividend in the remainder register; a quotient too wide for the
// destination is truncated. The host divides only values it cannot fault on.

// div r/m32: EDX:EAX / divisor; EAX = quotient, EDX = remainder.
inline void recomp_div32(uint32_t divisor) {
    uint64_t n = (uint64_t(g_edx) << 32) | g_eax;
    if (divisor == 0) {
        g_edx = g_eax;
        g_eax = 0;
        return;
    }
    g_eax = uint32_t(n / divisor);
    g_edx = uint32_t(n % divisor);
}

// idiv r/m32: signed EDX:EAX / sign-extended divisor.
inline void recomp_idiv32(uint32_t divisor) {
    int64_t n = int64_t((uint64_t(g_edx) << 32) | g_eax);
    int64_t d = int32_t(divisor);
    if (d == 0) {
        g_edx = g_eax;
        g_eax = 0;
        return;
    }
    if (d == -1) {
        // Negation in unsigned arithmetic: INT64_MIN / -1 would fault.
        g_eax = uint32_t(0 - uint64_t(n));
        g_edx = 0;
        return;
    }
    g_eax = uint32_t(uint64_t(n / d));
    g_edx = uint32_t(uint64_t(n % d));
}

// div r/m16: DX:AX / divisor; AX = quotient, DX = remainder.
inline void recomp_div16(uint16_t divisor) {
    uint32_t n = ((g_edx & 0xFFFF) << 16) | (g_eax & 0xFFFF);
    uint32_t q = 0, r = n & 0xFFFF;
    if (divisor != 0) {
        q = n / divisor;
        r = n % divisor;
    }
    g_eax = (g_eax & 0xFFFF0000u) | (q & 0xFFFF);
    g_edx = (g_edx & 0xFFFF0000u) | (r & 0xFFFF);
}

inline void recomp_idiv16(uint16_t divisor) {
    int32_t n = int32_t(((g_edx & 0xFFFF) << 16) | (g_eax & 0xFFFF));
    int32_t d = int16_t(divisor);
    uint32_t q = 0, r = uint32_t(n) & 0xFFFF;
    if (d != 0) {  // 32-bit division of a 32-bit value by -32768..32767: no fault
        q = uint32_t(n == INT32_MIN && d == -1 ? 0 : n / d);
        r = uint32_t(n == INT32_MIN && d == -1 ? 0 : n % d);
    }
    g_eax = (g_eax & 0xFFFF0000u) | (q & 0xFFFF);
    g_edx = (g_edx & 0xFFFF0000u) | (r & 0xFFFF);
}

// div r/m8: AX / divisor; AL = quotient, AH = remainder.
inline void recomp_div8(uint8_t divisor) {
    uint32_t n = g_eax & 0xFFFF;
    uint32_t q = 0, r = n & 0xFF;
    if (divisor != 0) {
        q = n / divisor;
        r = n % divisor;
    }
    g_eax = (g_eax & 0xFFFF0000u) | ((r & 0xFF) << 8) | (q & 0xFF);
}

inline void recomp_idiv8(uint8_t divisor) {
    int32_t n = int16_t(g_eax & 0xFFFF);
    int32_t d = int8_t(divisor);
    uint32_t q = 0, r = uint32_t(n) & 0xFF;
    if (d != 0) {
        q = uint32_t(n / d);
        r = uint32_t(n % d);
    }
    g_eax = (g_eax & 0xFFFF0000u) | ((r & 0xFF) << 8) | (q & 0xFF);
}

// ---------------------------------------------------------------------------
// Time-stamp counter and the debug-service trap

inline void recomp_rdtsc() {
    uint64_t t = xbox_ReadTimeStampCounter();
    g_eax = uint32_t(t);
    g_edx = uint32_t(t >> 32);
}

// int 2Dh
inline void recomp_int2d() { recomp_debug_service(g_eax, g_ecx); }

// ---------------------------------------------------------------------------
// Locked operations on guest memory: host atomics at g_xbox_mem_offset +
// address with no MMIO test. A host address that is not a multiple of 4
// goes through the unaligned operations, which are atomic only against each
// other: they take mutex ((p >> 2) ^ (p >> 13)) & 63 of g_unaligned_locks,
// computed on the low 32 bits of the host pointer.

extern pthread_mutex_t g_unaligned_locks[64];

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
