// Writing a whole buffer to a descriptor, through short writes and
// interruptions by signals.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// False when a write fails or makes no progress.
inline bool host_write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
