/*
 * Answers the game's calls for clocks, stalls, floating-point state and bug checks. The table
 * pairs two forms under each number: a bridge that leaves its result in the guest registers, and a
 * host-convention function with ordinary parameters. The time and stall bridges pass the call on
 * to the host form. The bug-check bridges do not: they print and return to the game, while the
 * host forms end the process.
 */
#include "kernel/ke_time.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/hardware.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "platform/clock.h"

#include <cstdio>
#include <unistd.h>

namespace {

// The result goes back in the edx:eax pair, low half in eax: 0x100000002 gives g_eax 2 and g_edx
// 1.
void result64(uint64_t v) {
    g_eax = uint32_t(v);
    g_edx = uint32_t(v >> 32);
}

void bridge_KeQueryPerformanceCounter() { result64(xbox_KeQueryPerformanceCounter()); }
void bridge_KeQueryPerformanceFrequency() { result64(xbox_KeQueryPerformanceFrequency()); }
void bridge_KeQueryInterruptTime() { result64(xbox_KeQueryInterruptTime()); }

// A null pointer still returns success and writes nothing. A target whose 8 bytes cannot all be
// written gets the access-violation status before anything is stored.
void bridge_KeQuerySystemTime() {
    const uint32_t at = bridge_arg(0);
    g_eax = k_status_success;
    if (!at) return;
    if (!guest_span_writable(at, 8)) {
        g_eax = k_status_access_violation;
        return;
    }
    uint64_t now;
    xbox_KeQuerySystemTime(&now);
    recomp_store64(at, now);
}

// The guest lock stays held: the game stalls the one processor.
void bridge_KeStallExecutionProcessor() {
    xbox_KeStallExecutionProcessor(bridge_arg(0));
    g_eax = 0;
}

// Serves both the save and the restore of the floating-point state: the game's buffer is neither
// read nor written.
void bridge_no_effect() { g_eax = 0; }

void bridge_KeBugCheck() {
    fprintf(stderr, "  [KERNEL] *** KeBugCheck: code=0x%08X ***\n", bridge_arg(0));
    g_eax = 0;
}

void bridge_KeBugCheckEx() {
    fprintf(stderr, "  [KERNEL] *** KeBugCheckEx: code=0x%08X (0x%08X, 0x%08X, 0x%08X, 0x%08X) ***\n", bridge_arg(0),
            bridge_arg(1), bridge_arg(2), bridge_arg(3), bridge_arg(4));
    g_eax = 0;
}

}  // namespace

const kernel_bridge_row k_ke_time_bridges[] = {
    {95, bridge_KeBugCheck, reinterpret_cast<void*>(xbox_KeBugCheck)},
    {96, bridge_KeBugCheckEx, reinterpret_cast<void*>(xbox_KeBugCheckEx)},
    {125, bridge_KeQueryInterruptTime, reinterpret_cast<void*>(xbox_KeQueryInterruptTime)},
    {126, bridge_KeQueryPerformanceCounter, reinterpret_cast<void*>(xbox_KeQueryPerformanceCounter)},
    {127, bridge_KeQueryPerformanceFrequency, reinterpret_cast<void*>(xbox_KeQueryPerformanceFrequency)},
    {128, bridge_KeQuerySystemTime, reinterpret_cast<void*>(xbox_KeQuerySystemTime)},
    {139, bridge_no_effect, reinterpret_cast<void*>(xbox_KeRestoreFloatingPointState)},
    {142, bridge_no_effect, reinterpret_cast<void*>(xbox_KeSaveFloatingPointState)},
    {151, bridge_KeStallExecutionProcessor, reinterpret_cast<void*>(xbox_KeStallExecutionProcessor)},
};
const size_t k_ke_time_bridge_count = sizeof k_ke_time_bridges / sizeof k_ke_time_bridges[0];

uint64_t xbox_KeQueryPerformanceCounter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return uint64_t(v.QuadPart);
}

uint64_t xbox_KeQueryPerformanceFrequency() {
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return uint64_t(v.QuadPart);
}

void xbox_KeQuerySystemTime(uint64_t* time) {
    if (time) *time = xbox_system_time_100ns();
}

void xbox_KeStallExecutionProcessor(uint32_t microseconds) {
    if (microseconds == 0) return;
    const uint64_t frequency = xbox_KeQueryPerformanceFrequency();
    const uint64_t start = xbox_KeQueryPerformanceCounter();
    // Split into whole millions and the rest so that the full product of frequency and
    // microseconds, which could overflow, is not formed. At 3579545 ticks a second, 100
    // microseconds are 3 * 100 + 579545 * 100 / 1000000 = 300 + 57 = 357 ticks.
    const uint64_t ticks = frequency / 1000000 * microseconds + frequency % 1000000 * microseconds / 1000000;
    while (xbox_KeQueryPerformanceCounter() - start < ticks) __builtin_ia32_pause();
}

uint32_t xbox_KeSaveFloatingPointState(void*) { return 0; }
uint32_t xbox_KeRestoreFloatingPointState(void*) { return 0; }

void xbox_KeBugCheck(uint32_t code) {
    xbox_log(XBOX_LOG_ERROR, "HAL", "*** KeBugCheck: code=0x%08X ***", code);
    // Ends at once, without exit handlers or a flush of open streams. A parent process sees the
    // low 8 bits of the code.
    _exit(int(code));
}

void xbox_KeBugCheckEx(uint32_t code, void* p1, void* p2, void* p3, void* p4) {
    xbox_log(XBOX_LOG_ERROR, "HAL", "*** KeBugCheckEx: code=0x%08X, params=(0x%p, 0x%p, 0x%p, 0x%p) ***", code, p1, p2,
             p3, p4);
    _exit(int(code));
}
