// Guest string instructions: single movs and stos elements through the
// window-aware access forms, and the rep forms, which act on host memory in
// blocks where they can.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_memory.h"

#include <cstdint>
#include <cstring>

// String instructions

// +size with the direction flag clear, -size with it set.
inline uint32_t recomp_df_step(uint32_t size) { return g_df ? 0u - size : size; }

// One element goes through the window-aware access forms (recomp_load and
// recomp_store), so that a single element, and each element of rep stos,
// that lands in the window reaches the device.

template <typename T>
inline void recomp_movs_element() {
    recomp_store<T>(g_edi, recomp_load<T>(g_esi));
    uint32_t step = recomp_df_step(sizeof(T));
    g_esi += step;
    g_edi += step;
}

template <typename T>
inline void recomp_stos_element() {
    recomp_store<T>(g_edi, T(g_eax));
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
        for (uint32_t i = 0; i < count; ++i, edi += step) recomp_store<T>(edi, v);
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
    if (g_df == 0 && apart && recomp_block_fits(esi, count, sizeof(T)) && recomp_block_fits(edi, count, sizeof(T))) {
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
