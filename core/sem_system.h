// The time-stamp counter and the guest debug-service trap.
#pragma once

#include "core/debug_service.h"
#include "core/guest_cpu.h"
#include "host/clock.h"

#include <atomic>
#include <cstdint>

// The guest CPU's counter as the kernel keeps it (from 0 at its start, at
// the console's rate); the kernel installs it as it starts. Before that,
// the host's monotonic clock at the same rate stands in.
typedef uint64_t (*recomp_tsc_fn)();
inline constinit std::atomic<recomp_tsc_fn> g_recomp_tsc_source{nullptr};
inline void recomp_set_tsc_source(recomp_tsc_fn source) {
    g_recomp_tsc_source.store(source, std::memory_order_release);
}

// rdtsc
inline void recomp_rdtsc() {
    const recomp_tsc_fn source = g_recomp_tsc_source.load(std::memory_order_acquire);
    const uint64_t t = source ? source() : host_ticks_at_rate(k_guest_tsc_hz);
    g_eax = uint32_t(t);
    g_edx = uint32_t(t >> 32);
}

// int 2Dh
inline void recomp_int2d() { recomp_debug_service(g_eax, g_ecx); }
