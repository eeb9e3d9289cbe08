// Placing the threads of a two-thread benchmark: both on one core (the
// figures are then stable: every hand-over is a switch on that core) or on
// two cores (a hand-over is a wake-up on another core). The cores are the
// first ones this process may use, so the placement follows `taskset`.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace vlyn_bench {

enum placement : int { k_one_core = 0, k_two_cores = 1 };

inline const char* placement_name(int p) { return p == k_one_core ? "one_core" : "two_cores"; }

// The n-th core this process may use, or -1.
inline int allowed_core(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set) && n-- == 0) return cpu;
    return -1;
}

// Pins the calling thread to one core for its lifetime and puts back the
// cores it had.
class pinned {
public:
    explicit pinned(int cpu) {
        ok_ = cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
        if (!ok_) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ok_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~pinned() {
        if (ok_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;

private:
    cpu_set_t saved_;
    bool ok_;
};

// The cores of the two threads of a placement: {main, partner}.
inline bool placement_cores(int p, int* main_cpu, int* partner_cpu) {
    *main_cpu = allowed_core(0);
    *partner_cpu = p == k_one_core ? *main_cpu : allowed_core(1);
    return *main_cpu >= 0 && *partner_cpu >= 0;
}

}  // namespace vlyn_bench
