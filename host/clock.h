// This machine's clocks, standing in for the desktop's Mach time base, and
// the deadline arithmetic that timed waits share. Deadlines are absolute
// times on the monotonic clock, so a change of the wall clock never moves
// them.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds of the monotonic clock (never goes back, counts from boot).
uint64_t host_monotonic_ns();
// The monotonic clock as a timespec.
timespec host_monotonic_now();
// The realtime clock.
timespec host_realtime();

inline constexpr int64_t k_ns_per_s = 1000000000;

// A monotonic time as nanoseconds, and back.
inline int64_t host_timespec_ns(const timespec& t) { return int64_t(t.tv_sec) * k_ns_per_s + t.tv_nsec; }
inline timespec host_ns_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / k_ns_per_s), static_cast<long>(ns % k_ns_per_s)};
}

// t plus the nanoseconds (at least 0), normalised.
timespec host_timespec_add_ns(timespec t, int64_t ns);
// The monotonic clock now plus the milliseconds.
timespec host_deadline_after_ms(uint32_t milliseconds);
// Whether a is earlier than b.
inline bool host_timespec_before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
// Whether the monotonic clock has reached the deadline.
bool host_deadline_passed(const timespec& deadline);
// Nanoseconds from now until the deadline, 0 once it has passed.
int64_t host_ns_until(const timespec& deadline);

// Ticks of a counter running at rate per second of the monotonic clock
// (whole seconds and the nanosecond part apart, so nothing overflows for
// centuries of uptime).
inline uint64_t host_ticks_at_rate(uint64_t rate) {
    const timespec t = host_monotonic_now();
    return uint64_t(t.tv_sec) * rate + uint64_t(t.tv_nsec) * rate / uint64_t(k_ns_per_s);
}

// Milliseconds of the monotonic clock at the system tick's resolution (a
// few ms): a fraction of the cost of the exact clock, for bookkeeping on
// hot paths that a tick count serves.
uint64_t host_coarse_ms();

// The clock that waits of a fixed rate read and sleep on (frame pacing): the
// monotonic clock and nanosleep unless a test puts its own in, so that a wait
// runs the same way every time. Null puts the host's back.
struct host_wait_clock {
    uint64_t (*now_ns)();
    void (*sleep_ns)(uint64_t ns);
};
void host_set_wait_clock(const host_wait_clock* clock);
uint64_t host_wait_clock_now_ns();
void host_wait_clock_sleep_ns(uint64_t ns);
// Asks for 1 ns of timer slack on the calling thread, so that its short
// sleeps end when asked rather than up to the default 50 us later.
void host_fine_timer_slack();
