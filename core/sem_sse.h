// Guest SSE and MMX instructions: scalar single precision on lane 0, the
// 128-bit logic, the conversions to integers, and MMX movq. SSE arithmetic
// rounds to nearest and never traps; g_mxcsr is not consulted.
#pragma once

#include "core/guest_cpu.h"
#include "core/sem_x87.h"

#include <cmath>
#include <cstdint>
#include <cstring>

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

// MMX movq to or from memory: a plain 64-bit host access, without the MMIO
// test; emms has no effect.
[[gnu::always_inline]] inline uint64_t recomp_movq_load(uint32_t address) {
    uint64_t v;
    std::memcpy(&v, guest_host(address), sizeof v);
    return v;
}
[[gnu::always_inline]] inline void recomp_movq_store(uint32_t address, uint64_t v) {
    std::memcpy(guest_host(address), &v, sizeof v);
}
