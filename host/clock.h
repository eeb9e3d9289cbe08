// This machine's clocks, standing in for the desktop's Mach time base.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds of the monotonic clock (never goes back, counts from boot).
uint64_t host_monotonic_ns();
// The realtime clock.
timespec host_realtime();
