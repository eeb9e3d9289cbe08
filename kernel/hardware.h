// The console's hardware as the kernel exports it.
#pragma once

#include <cstdint>

// The CPU's time-stamp counter: 733,333,333 ticks per second of the host's
// monotonic clock.
uint64_t xbox_ReadTimeStampCounter();
