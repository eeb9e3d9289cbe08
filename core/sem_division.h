// Guest division. Never traps: a zero divisor gives quotient 0 with the low
// half of the dividend in the remainder register; a quotient too wide for
// the destination is truncated. The host divides only values it cannot
// fault on.
#pragma once

#include "core/guest_cpu.h"

#include <climits>
#include <cstdint>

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
