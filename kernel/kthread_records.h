// One row per host thread that has called the kernel, in order of first
// call: what the dispatcher writes at every call and the reports, the
// timer thread's stall check and the crash report read. The 33rd and later
// threads share the last row. A row is written by its own thread and read
// by any thread.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int k_kthread_rows = 32;
struct kthread_record {
    std::atomic<uint64_t> tid;       // host thread id
    std::atomic<uint32_t> ordinal;   // of the current or latest call
    std::atomic<uint32_t> caller;    // guest return address of that call
    std::atomic<uint64_t> start_ms;  // 64-bit tick count at the call's start
    std::atomic<uint64_t> end_ms;    // 0 while inside it
    std::atomic<uint64_t> calls;
    std::atomic<uint32_t> port;  // the system's id of the thread, for sampling
};
extern kthread_record g_kthreads[k_kthread_rows];
extern std::atomic<int> g_kthread_n;

// The calling thread's row, made on its first kernel call; null before it.
// Read on every kernel call: a local-exec thread-local (the program and the
// tests are executables), one load from the thread pointer.
extern constinit thread_local kthread_record* t_kthread __attribute__((tls_model("local-exec")));
inline kthread_record* kthread_self() { return t_kthread; }
// The calling thread's row, made now when it has none.
kthread_record* kthread_claim();
