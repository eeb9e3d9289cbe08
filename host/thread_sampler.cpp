#include "host/thread_sampler.h"

#include "host/clock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int64_t k_stop_limit_ns = 250000000;  // a stopped thread never waits longer

// One request at a time; the stopped thread writes the registers, the
// sampler the rest.
std::mutex s_request;
std::atomic<int> s_state{0};  // 0 idle, 1 asked, 4 copying, 2 captured, 3 released
std::atomic<uint64_t> s_pc, s_sp, s_fp;
std::once_flag s_installed;

int signal_number() { return SIGRTMIN + 3; }

void on_sample_signal(int, siginfo_t*, void* context) {
    // The sampler must not read the registers before they are written: it
    // waits for 2, which is stored only after the copy.
    int asked = 1;
    if (!s_state.compare_exchange_strong(asked, 4)) return;  // a late signal after a time-out
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    s_pc.store(uint64_t(uc->uc_mcontext.gregs[REG_RIP]), std::memory_order_relaxed);
    s_sp.store(uint64_t(uc->uc_mcontext.gregs[REG_RSP]), std::memory_order_relaxed);
    s_fp.store(uint64_t(uc->uc_mcontext.gregs[REG_RBP]), std::memory_order_release);
    s_state.store(2, std::memory_order_release);
    const uint64_t until = host_monotonic_ns() + k_stop_limit_ns;
    while (s_state.load(std::memory_order_acquire) == 2 && host_monotonic_ns() < until) sched_yield();
}

void install() {
    struct sigaction sa {};
    sa.sa_sigaction = on_sample_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number(), &sa, nullptr);
}

// Reads memory of this process that may not be mapped: a failed read is
// false, never a fault.
bool read_word(uint64_t address, uint64_t* value) {
    iovec local{value, sizeof *value};
    iovec remote{reinterpret_cast<void*>(address), sizeof *value};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof *value);
}

}  // namespace

pid_t host_thread_tid() { return pid_t(syscall(SYS_gettid)); }

void host_thread_stack(uintptr_t* lo, uintptr_t* hi) {
    *lo = *hi = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        *lo = reinterpret_cast<uintptr_t>(base);
        *hi = *lo + size;
    }
    pthread_attr_destroy(&attr);
}

namespace {

// Stops the thread tid (it waits in its handler until release()); false
// when it did not stop within the time-out. Called with s_request held.
bool stop(pid_t tid, int timeout_ms) {
    s_state.store(1, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, signal_number()) != 0) {
        s_state.store(0);
        return false;
    }
    const uint64_t until = host_monotonic_ns() + uint64_t(timeout_ms) * 1000000;
    while (s_state.load(std::memory_order_acquire) != 2) {
        if (host_monotonic_ns() >= until) {
            int asked = 1;
            if (s_state.compare_exchange_strong(asked, 0)) return false;  // it never stopped
        }
        sched_yield();
    }
    return true;
}

void release() {
    s_state.store(3, std::memory_order_release);
    // Let a slow handler see the release before the next request.
    while (s_state.load(std::memory_order_acquire) == 2) sched_yield();
    s_state.store(0, std::memory_order_release);
}

}  // namespace

bool host_sample_thread(pid_t tid, uintptr_t stack_lo, uintptr_t stack_hi, host_thread_sample* out, int timeout_ms) {
    if (tid == host_thread_tid()) return false;
    std::call_once(s_installed, install);
    std::lock_guard<std::mutex> hold(s_request);
    if (!stop(tid, timeout_ms)) return false;
    // The thread waits in its handler: its stack holds still.
    *out = host_thread_sample{};
    out->pc = s_pc.load(std::memory_order_relaxed);
    out->sp = s_sp.load(std::memory_order_relaxed);
    out->fp = s_fp.load(std::memory_order_acquire);
    uint64_t fp = out->fp;
    while (out->frames < k_host_sample_frames) {
        if (fp % 8 != 0 || fp < stack_lo || fp + 16 > stack_hi) break;
        uint64_t next = 0, ret = 0;
        if (!read_word(fp, &next) || !read_word(fp + 8, &ret)) break;
        out->frame_pc[out->frames++] = ret;
        if (next <= fp) break;  // frame pointers only grow toward the stack's base
        fp = next;
    }
    release();
    return true;
}

bool host_inspect_stopped_thread(pid_t tid, void (*inspect)(void* argument), void* argument, int timeout_ms) {
    if (tid == host_thread_tid()) return false;
    std::call_once(s_installed, install);
    std::lock_guard<std::mutex> hold(s_request);
    if (!stop(tid, timeout_ms)) return false;
    inspect(argument);
    release();
    return true;
}

void host_symbolize(uint64_t pc, char* symbol, size_t symbol_size, uint64_t* offset, char* image, size_t image_size) {
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    const char* name = found && info.dli_sname ? info.dli_sname : "?";
    const char* file = found && info.dli_fname ? info.dli_fname : "?";
    if (const char* slash = strrchr(file, '/')) file = slash + 1;
    snprintf(symbol, symbol_size, "%s", name);
    snprintf(image, image_size, "%s", file);
    *offset = found && info.dli_saddr ? pc - reinterpret_cast<uint64_t>(info.dli_saddr) : pc;
}
