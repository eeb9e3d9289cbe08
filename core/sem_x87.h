// Guest x87 instructions: the register stack held as host doubles, rounding
// by the control word, the transcendental instructions through the host
// maths library, compares and the status word.
//
// Nothing here changes the host's floating-point environment: rounding by
// the guest's control word is explicit code, so it is exact and safe on
// every thread at once. No conversion from floating point to an integer is
// made before the value is known to fit.
#pragma once

#include "core/guest_cpu.h"

#include <cmath>
#include <cstdint>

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
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return 0x8000000000000000ull;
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
    if (e >= 2147483647.0)
        n = 2147483647;
    else if (e <= -2147483648.0)
        n = -2147483647 - 1;
    else
        n = int(e);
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
    if (g_fp_cmp == 2)
        c = 0x4500;
    else if (g_fp_cmp < 0)
        c = 0x0100;
    else if (g_fp_cmp == 0)
        c = 0x4000;
    else
        c = 0;
    return uint16_t(c + 2048u * uint32_t(g_fp_top & 7));
}

// fnstsw ax: bits 16..31 of EAX are kept.
inline void recomp_fnstsw_ax() { g_eax = (g_eax & 0xFFFF0000u) | recomp_fp_status_word(); }
