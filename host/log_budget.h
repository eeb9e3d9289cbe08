// Budgets of repeating log lines: a report kind counts its occurrences and
// prints only those its budget allows, so a line that repeats millions of
// times costs a counter increment, not a write. Counters are relaxed
// atomics: any thread may report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Whether occurrence n (1-based) is printed: the first `first`, then every
// `every`-th (every = 0: none after the first).
constexpr bool log_budget_due(uint64_t n, uint64_t first, uint64_t every) {
    return n <= first || (every != 0 && n % every == 0);
}

// Whether n is 1, 10, 100, ...
constexpr bool log_power_of_ten(uint64_t n) {
    if (n == 0) return false;
    while (n % 10 == 0) n /= 10;
    return n == 1;
}

// One report kind's count.
class log_counter {
public:
    // Counts one occurrence; its number (1-based).
    uint64_t next() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Counts one occurrence; whether the budget prints it.
    bool take(uint64_t first, uint64_t every = 0) { return log_budget_due(next(), first, every); }
    uint64_t count() const { return n_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> n_{0};
};

// "Once per value": a fixed table of the values already reported. A value
// is new the first time it is offered while the table has room; once the
// table is full, values not in it are reported as full.
template <size_t N>
class log_once_table {
public:
    enum result { seen, fresh, full };

    result offer(uint32_t value) {
        const size_t n = used_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n && i < N; i++)
            if (ready_[i].load(std::memory_order_acquire) && keys_[i].load(std::memory_order_relaxed) == value)
                return seen;
        const size_t slot = used_.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= N) {
            used_.store(N, std::memory_order_release);
            return full;
        }
        keys_[slot].store(value, std::memory_order_relaxed);
        ready_[slot].store(true, std::memory_order_release);
        return fresh;
    }

private:
    std::atomic<uint32_t> keys_[N] = {};
    std::atomic<bool> ready_[N] = {};
    std::atomic<size_t> used_{0};
};
