/*
 * Gives a calling thread a row of a fixed table by raising a shared count, then caches the pointer
 * thread-locally.
 */
#include "kernel/kthread_records.h"

#include <sys/syscall.h>
#include <unistd.h>

kthread_record g_kthreads[k_kthread_rows];
std::atomic<int> g_kthread_n{0};
constinit thread_local kthread_record* t_kthread __attribute__((tls_model("local-exec"))) = nullptr;

kthread_record* kthread_claim() {
    if (t_kthread) return t_kthread;
    constexpr auto relaxed = std::memory_order_relaxed;
    const int n = g_kthread_n.load(relaxed);
    int row = n;
    if (n < k_kthread_rows) row = g_kthread_n.fetch_add(1, relaxed);
    if (row >= k_kthread_rows) {
        // Two threads that both read 31 draw rows 31 and 32; the second puts the count back from
        // 33 to 32.
        g_kthread_n.store(k_kthread_rows, relaxed);
        // Late threads leave tid and port as row 31's first owner set them.
        return t_kthread = &g_kthreads[k_kthread_rows - 1];
    }
    kthread_record* r = &g_kthreads[row];
    const uint64_t id = uint64_t(syscall(SYS_gettid));
    r->tid.store(id, relaxed);
    r->port.store(uint32_t(id), relaxed);
    return t_kthread = r;
}
