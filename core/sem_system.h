// The time-stamp counter and the guest debug-service trap.
#pragma once

#include "core/debug_service.h"
#include "core/guest_cpu.h"
#include "host/clock.h"

#include <cstdint>

// rdtsc: the guest CPU's counter, from the host's monotonic clock.
inline void recomp_rdtsc() {
    uint64_t t = host_ticks_at_rate(k_guest_tsc_hz);
    g_eax = uint32_t(t);
    g_edx = uint32_t(t >> 32);
}

// int 2Dh
inline void recomp_int2d() { recomp_debug_service(g_eax, g_ecx); }
