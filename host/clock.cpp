/*
 * Reads the kernel's clocks and does the carry and sign handling for absolute deadlines, which are
 * built from the monotonic clock and later compared with it. Fixed-rate waits go through
 * s_wait_clock instead, a pair of function pointers read without a lock.
 */
#include "host/clock.h"

#include <sys/prctl.h>

#include <cerrno>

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
    // Both nanosecond parts are below one second, so one carry is enough: 0.7 s plus 1600000000 ns
    // gives 1 s and 1300000000 ns, then 2 s and 300000000 ns.
    if (t.tv_nsec >= k_ns_per_s) {
        t.tv_sec += 1;
        t.tv_nsec -= k_ns_per_s;
    }
    return t;
}

timespec host_deadline_after_ms(uint32_t milliseconds) {
    // Widened first, as a 32-bit product would overflow from 4295 ms on.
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

namespace {

void sleep_host(uint64_t ns) {
    timespec t = host_ns_timespec(int64_t(ns));
    // nanosleep writes the time left back into t, so a signal does not lengthen or shorten the
    // sleep.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// Written before the waits start (tests, on the thread that then paces).
host_wait_clock s_wait_clock = {host_monotonic_ns, sleep_host};

}  // namespace

void host_set_wait_clock(const host_wait_clock* clock) {
    s_wait_clock = clock ? *clock : host_wait_clock{host_monotonic_ns, sleep_host};
}

uint64_t host_wait_clock_now_ns() { return s_wait_clock.now_ns(); }
void host_wait_clock_sleep_ns(uint64_t ns) { s_wait_clock.sleep_ns(ns); }

// The value is 1 because 0 would restore the default slack.
void host_fine_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
