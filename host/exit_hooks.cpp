/*
 * Keeps a fixed table of hooks per stage, filled without locks, and runs the tables in stage order
 * on the first thread that asks. An atomic flag picks that thread and parks later ones, while a
 * thread-local flag lets a hook re-enter.
 */
#include "host/exit_hooks.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr size_t k_hooks_per_stage = 32;
constexpr int k_stages = 2;

struct stage_table {
    std::atomic<host_exit_hook> hooks[k_hooks_per_stage] = {};
    std::atomic<size_t> claimed{0};
};
stage_table s_stages[k_stages];

// Set by the one thread that ends the process; a hook that itself ends it
// is on that thread.
std::atomic<bool> s_started{false};
thread_local bool t_running;

}  // namespace

bool host_exit_hooks_add(host_exit_stage stage, host_exit_hook hook) {
    if (!hook || int(stage) < 0 || int(stage) >= k_stages) return false;
    stage_table& t = s_stages[stage];
    // Each caller gets its own slot number, so concurrent adds never write the same entry.
    const size_t slot = t.claimed.fetch_add(1, std::memory_order_relaxed);
    if (slot >= k_hooks_per_stage) {
        // Pulls the counter back to 32 so that repeated refused adds do not keep growing it.
        t.claimed.store(k_hooks_per_stage, std::memory_order_relaxed);
        return false;
    }
    t.hooks[slot].store(hook, std::memory_order_release);
    return true;
}

bool host_exit_write_always(host_exit_hook hook) {
    return host_exit_hooks_add(host_exit_write, hook) && atexit(hook) == 0;
}

void host_exit_hooks_run() {
    // Must come before the exchange: a hook that re-enters would otherwise find s_started set and
    // pause its own thread for ever.
    if (t_running) return;
    if (s_started.exchange(true, std::memory_order_acq_rel)) {
        // Another thread is ending the process with its own status.
        for (;;) pause();
    }
    t_running = true;
    for (stage_table& t : s_stages) {
        const size_t n = t.claimed.load(std::memory_order_relaxed);
        // A slot claimed but not yet stored reads as null and is skipped; the second bound covers
        // a counter briefly above 32.
        for (size_t i = 0; i < n && i < k_hooks_per_stage; i++)
            if (host_exit_hook hook = t.hooks[i].load(std::memory_order_acquire)) hook();
    }
    t_running = false;
}

size_t host_exit_hooks_count(host_exit_stage stage) {
    if (int(stage) < 0 || int(stage) >= k_stages) return 0;
    const size_t n = s_stages[stage].claimed.load(std::memory_order_relaxed);
    return n < k_hooks_per_stage ? n : k_hooks_per_stage;
}
