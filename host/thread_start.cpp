#include "host/thread_start.h"

#include <atomic>

namespace {
std::atomic<void (*)()> s_hook{nullptr};
}  // namespace

void host_set_thread_start_hook(void (*hook)()) { s_hook.store(hook, std::memory_order_release); }

void host_run_thread_start_hook() {
    if (void (*hook)() = s_hook.load(std::memory_order_acquire)) hook();
}
