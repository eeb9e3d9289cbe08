// What the tests of guest threads, waits and timers share: the exports'
// ordinals, guest threads started through PsCreateSystemThreadEx with a
// routine written as a host function, guest dispatcher objects and guest
// time-outs in the scratch region.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "kernel/guest_threads.h"
#include "tests/kernel/harness.h"

#include <cstdint>

namespace kt {

inline constexpr uint32_t k_alert = 93, k_delay = 99, k_query_priority = 124, k_set_priority = 143;
inline constexpr uint32_t k_set_event = 145, k_wait_multiple = 158, k_wait_single = 159;
inline constexpr uint32_t k_nt_clear = 186, k_nt_close = 187, k_nt_create_event = 189, k_nt_create_mutant = 192,
                          k_nt_create_semaphore = 193, k_nt_pulse = 205, k_nt_release_mutant = 221,
                          k_nt_release_semaphore = 222, k_nt_resume = 224, k_nt_set_event = 225, k_nt_suspend = 231,
                          k_nt_wait = 233, k_nt_wait_ex = 234, k_nt_wait_multiple = 235, k_nt_yield = 238;
inline constexpr uint32_t k_create_thread = 255, k_terminate = 258;
inline constexpr uint32_t k_cancel_timer = 97, k_connect = 98, k_disconnect = 100, k_init_dpc = 107,
                          k_init_interrupt = 109, k_init_timer = 113, k_insert_dpc = 119, k_set_timer = 149,
                          k_set_timer_ex = 150, k_synchronize = 153;

// Inside a routine: its stack arguments, and its return (ret N).
inline uint32_t routine_arg(int i) { return recomp_load32(g_esp + 4 + 4 * uint32_t(i)); }
inline void routine_return(uint32_t eax, uint32_t pops = 0) {
    g_eax = eax;
    g_esp += 4 + pops;
}

// Starts the routine (already added to the harness) on a guest thread of
// its own; the thread's guest handle, 0 when none was made. g_eax holds
// the status.
inline uint32_t start_thread(kernel_harness& h, uint32_t routine, uint32_t ctx1, uint32_t ctx2 = 0) {
    xbox_SetThreadMode(1);  // even a first creation starts a thread
    const uint32_t out = h.alloc(4);
    h.call(k_create_thread, {out, 0, 0, 0, 0, ctx1, ctx2, 0, 0, routine});
    return guest_u32(out);
}

// A time-out word: 100 ns units, negative relative.
inline uint32_t timeout_word(kernel_harness& h, int64_t value) {
    const uint32_t at = h.alloc(8);
    recomp_host_store<int64_t>(at, value);
    return at;
}
inline constexpr int64_t k_ms = 10000;

// Waits for a guest thread to end (a few seconds at most) and closes its
// handle: the wait's status.
inline uint32_t join_thread(kernel_harness& h, uint32_t handle) {
    const uint32_t r = h.call(k_nt_wait, {handle, 0, timeout_word(h, -5000 * k_ms)}).eax;
    h.call(k_nt_close, {handle});
    return r;
}

// A guest dispatcher object (event or timer header) in the scratch region.
inline uint32_t guest_object(kernel_harness& h, uint8_t type, int32_t state, uint32_t size = 16) {
    const uint32_t at = h.alloc(size, 4);
    recomp_host_store<uint8_t>(at, type);
    recomp_host_store<int32_t>(at + 4, state);
    return at;
}

// A host event behind a guest handle.
inline uint32_t nt_event(kernel_harness& h, uint32_t type, uint32_t initial) {
    const uint32_t out = h.alloc(4);
    h.call(k_nt_create_event, {out, 0, type, initial});
    return guest_u32(out);
}

}  // namespace kt
