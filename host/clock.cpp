#include "host/clock.h"

uint64_t host_monotonic_ns() { return uint64_t(host_timespec_ns(host_monotonic_now())); }

timespec host_monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec host_realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

timespec host_timespec_add_ns(timespec t, int64_t ns) {
    if (ns <= 0) return t;
    t.tv_sec += static_cast<time_t>(ns / k_ns_per_s);
    t.tv_nsec += static_cast<long>(ns % k_ns_per_s);
    if (t.tv_nsec >= k_ns_per_s) {
        t.tv_sec += 1;
        t.tv_nsec -= k_ns_per_s;
    }
    return t;
}

timespec host_deadline_after_ms(uint32_t milliseconds) {
    return host_timespec_add_ns(host_monotonic_now(), int64_t(milliseconds) * 1000000);
}

bool host_deadline_passed(const timespec& deadline) { return !host_timespec_before(host_monotonic_now(), deadline); }

int64_t host_ns_until(const timespec& deadline) {
    const int64_t left = host_timespec_ns(deadline) - host_timespec_ns(host_monotonic_now());
    return left > 0 ? left : 0;
}

uint64_t host_coarse_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
