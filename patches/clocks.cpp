#include "patches/clocks.h"

#include "host/clock.h"

#include <atomic>

namespace {

std::atomic<vlyn_clock_source> s_source{nullptr};

// The log clock's epoch. Log lines come from guest threads, which the guest
// lock serialises; the fields are atomics all the same, so a log line
// outside the lock reads no torn epoch.
std::atomic<long long> s_epoch_s{0};
std::atomic<long> s_epoch_ns{0};

}  // namespace

double g_vlyn_t0;

void vlyn_set_clock_source(vlyn_clock_source source) { s_source.store(source, std::memory_order_relaxed); }

timespec vlyn_clock_now() {
    const vlyn_clock_source source = s_source.load(std::memory_order_relaxed);
    return source ? source() : host_monotonic_now();
}

double vlyn_launch_seconds() {
    const timespec now = vlyn_clock_now();
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - g_vlyn_t0;
}

double pad_now() {
    const timespec now = vlyn_clock_now();
    if (s_epoch_s.load(std::memory_order_relaxed) == 0) {
        s_epoch_ns.store(now.tv_nsec, std::memory_order_relaxed);
        s_epoch_s.store(now.tv_sec, std::memory_order_relaxed);
    }
    return double(now.tv_sec - s_epoch_s.load(std::memory_order_relaxed)) +
           double(now.tv_nsec - s_epoch_ns.load(std::memory_order_relaxed)) / 1e9;
}
