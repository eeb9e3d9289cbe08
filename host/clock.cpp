#include "host/clock.h"

uint64_t host_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

timespec host_realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}
