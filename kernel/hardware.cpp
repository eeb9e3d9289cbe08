#include "kernel/hardware.h"

#include <time.h>

namespace {
constexpr uint64_t k_tsc_rate = 733333333;
constexpr uint64_t k_ns_per_s = 1000000000;
}  // namespace

uint64_t xbox_ReadTimeStampCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and the nanosecond part apart, so that nothing overflows
    // for centuries of uptime.
    return uint64_t(ts.tv_sec) * k_tsc_rate + uint64_t(ts.tv_nsec) * k_tsc_rate / k_ns_per_s;
}
