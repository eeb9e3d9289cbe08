#include "host/self_memory.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Where the system refuses process_vm_readv (a sandbox's filter), a pipe
// serves instead: write() copies from the caller's memory and fails with
// EFAULT where it cannot read. One reader at a time holds the pipe; another
// finds it busy and gets nothing rather than waiting in a handler.
std::atomic<int> s_vm_read_works{1};
std::atomic<bool> s_pipe_busy{false};
int s_pipe[2] = {-1, -1};

size_t read_through_pipe(void* dst, const void* src, size_t n) {
    if (s_pipe_busy.exchange(true, std::memory_order_acquire)) return 0;
    if (s_pipe[0] < 0 && pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        s_pipe[0] = s_pipe[1] = -1;
        s_pipe_busy.store(false, std::memory_order_release);
        return 0;
    }
    size_t done = 0;
    char* out = static_cast<char*>(dst);
    const char* in = static_cast<const char*>(src);
    while (done < n) {
        // Small steps: a pipe holds at least one page, and a step never
        // straddles two pages, so a short write means the next page is bad.
        const uintptr_t at = reinterpret_cast<uintptr_t>(in + done);
        size_t step = 4096 - (at & 4095);
        if (step > n - done) step = n - done;
        const ssize_t w = write(s_pipe[1], in + done, step);
        if (w <= 0) break;
        const ssize_t r = read(s_pipe[0], out + done, size_t(w));
        if (r != w) break;
        done += size_t(w);
        if (size_t(w) < step) break;
    }
    s_pipe_busy.store(false, std::memory_order_release);
    return done;
}

}  // namespace

size_t host_read_own(void* dst, const void* src, size_t n) {
    if (n == 0) return 0;
    if (s_vm_read_works.load(std::memory_order_relaxed)) {
        const int saved = errno;
        iovec local{dst, n};
        iovec remote{const_cast<void*>(src), n};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        const int why = errno;
        errno = saved;
        if (got >= 0) return size_t(got);
        if (why == EFAULT || why == ENOMEM) return 0;
        s_vm_read_works.store(0, std::memory_order_relaxed);
    }
    const int saved = errno;
    const size_t got = read_through_pipe(dst, src, n);
    errno = saved;
    return got;
}

bool host_own_readable(const void* src, size_t n) {
    // Readability goes by whole pages: one byte of each page the span
    // touches decides.
    const uintptr_t first = reinterpret_cast<uintptr_t>(src);
    if (n == 0) return true;
    if (first + n < first) return false;
    const uintptr_t last = first + n - 1;
    for (uintptr_t at = first;; at = (at | 4095) + 1) {
        char byte;
        if (host_read_own(&byte, reinterpret_cast<const void*>(at), 1) != 1) return false;
        if ((at | 4095) >= last) return true;
    }
}

bool host_read_own_u32(const void* src, uint32_t* value) {
    return host_read_own(value, src, sizeof *value) == sizeof *value;
}
