/*
 * Holds one atomic hook pointer for starting threads to run, and names threads.
 */
#include "host/thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<void (*)()> s_hook{nullptr};
}  // namespace

void host_set_thread_start_hook(void (*hook)()) { s_hook.store(hook, std::memory_order_release); }

void host_run_thread_start_hook() {
    if (void (*hook)() = s_hook.load(std::memory_order_acquire)) hook();
}

void host_name_thread(const char* name) {
    // pthread_setname_np refuses more than 15 characters, so snprintf cuts first.
    char cut[16];
    snprintf(cut, sizeof cut, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), cut);
}
