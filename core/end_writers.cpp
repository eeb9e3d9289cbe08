/*
 * Adding claims the next array slot through an atomic counter; the first run to start calls the
 * filled slots in order, without locks.
 */
#include "core/end_writers.h"

#include <atomic>
#include <cstdlib>

namespace {
constexpr int k_writers = 16;
std::atomic<void (*)()> s_writers[k_writers];
std::atomic<int> s_count{0};
std::atomic<bool> s_ran{false};
}  // namespace

bool recomp_end_writer_add(void (*writer)()) {
    const int n = s_count.fetch_add(1, std::memory_order_acq_rel);
    if (n >= k_writers) {
        // Takes the refused claim back, 17 to 16.
        s_count.store(k_writers, std::memory_order_release);
        return false;
    }
    s_writers[n].store(writer, std::memory_order_release);
    if (n == 0) atexit(recomp_end_writers_run);
    return true;
}

void recomp_end_writers_run() {
    if (s_ran.exchange(true, std::memory_order_acq_rel)) return;
    const int n = s_count.load(std::memory_order_acquire);
    // A slot counted but not yet stored reads null and is skipped.
    for (int i = 0; i < n && i < k_writers; i++)
        if (void (*w)() = s_writers[i].load(std::memory_order_acquire)) w();
}
