// The kernel's clocks and counters as the game reads them, the processor
// stall, the floating-point state exports and the bug-check exports (which
// report and let the game go on).
#pragma once

#include "kernel/bridges.h"

#include <cstdint>

extern const kernel_bridge_row k_ke_time_bridges[];
extern const size_t k_ke_time_bridge_count;

// Host-convention forms.
uint64_t xbox_KeQueryPerformanceCounter();
uint64_t xbox_KeQueryPerformanceFrequency();
void xbox_KeQuerySystemTime(uint64_t* time);
// Busy-waits on the performance counter.
void xbox_KeStallExecutionProcessor(uint32_t microseconds);
uint32_t xbox_KeSaveFloatingPointState(void* state);
uint32_t xbox_KeRestoreFloatingPointState(void* state);
// Log the bug check and end the process with its code.
[[noreturn]] void xbox_KeBugCheck(uint32_t code);
[[noreturn]] void xbox_KeBugCheckEx(uint32_t code, void* p1, void* p2, void* p3, void* p4);
