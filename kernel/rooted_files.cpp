#include "kernel/rooted_files.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether the kernel resolves beneath a folder in one call (openat2, Linux
// 5.6 and later); once it says it cannot, the walk below is used.
std::atomic<bool> s_no_openat2{false};
std::atomic<uint32_t> s_private_serial{0};

int openat2_beneath(int dir_fd, const char* path, int flags) {
    if (s_no_openat2.load(std::memory_order_relaxed)) return -2;
    open_how how{};
    how.flags = uint64_t(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        s_no_openat2.store(true, std::memory_order_relaxed);
        return -2;
    }
    return int(fd);
}

// One folder below another, not through a link: ELOOP for a link, ENOTDIR
// for anything else that is not a folder.
int open_folder_at(int dir_fd, const char* name) {
    const int fd = openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    return fd;
}

// The folders of relative up to (not including) its last component.
int walk_to_parent(int root_fd, const char* relative, const char* leaf) {
    const size_t folders = size_t(leaf - relative);
    if (folders == 0) return fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    const std::string path(relative, folders - 1);  // without the slash before the leaf
    const int fd = openat2_beneath(root_fd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd != -2) return fd;
    int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (dir >= 0 && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        const int next = open_folder_at(dir, name.c_str());
        const int error = errno;
        close(dir);
        errno = error;
        dir = next;
        at = end + 1;
    }
    return dir;
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

// A private file for the name: the bytes of fd (none when empty is asked),
// the same permissions, renamed over the name; its descriptor, open
// read-write with the status flags asked. The other names of the old file
// keep it whole. Nothing is left behind when this fails.
int make_private(int dir_fd, const char* leaf, int fd, const struct stat& st, bool empty, int flags) {
    char temp[64];
    int copy = -1;
    for (int tries = 0; copy < 0 && tries < 16; tries++) {
        snprintf(temp, sizeof temp, ".vlyn-private-%ld-%u", long(getpid()),
                 s_private_serial.fetch_add(1, std::memory_order_relaxed));
        copy = openat(dir_fd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copy < 0 && errno != EEXIST) return -1;
    }
    if (copy < 0) return -1;
    fchmod(copy, st.st_mode & 07777);  // the permissions are best kept, not required
    bool ok = true;
    constexpr size_t k_chunk = 1 << 16;
    const std::unique_ptr<char[]> buffer(empty ? nullptr : new char[k_chunk]);
    for (off_t at = 0; ok && !empty;) {
        const ssize_t n = pread(fd, buffer.get(), k_chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = pwrite(copy, buffer.get() + done, size_t(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        at += n;
    }
    if (ok) ok = renameat(dir_fd, temp, dir_fd, leaf) == 0;
    if (!ok) {
        const int error = errno;
        unlinkat(dir_fd, temp, 0);
        close(copy);
        errno = error;
        return -1;
    }
    if (flags & O_APPEND) fcntl(copy, F_SETFL, O_APPEND);
    return copy;
}

}  // namespace

int xbox_rooted_parent(int root_fd, const char* relative, const char** leaf) {
    const char* slash = strrchr(relative, '/');
    *leaf = slash ? slash + 1 : relative;
    const int fd = walk_to_parent(root_fd, relative, *leaf);
    if (fd >= 0 && **leaf == '\0') *leaf = ".";
    return fd;
}

namespace {

// What op(folder, leaf) gives on the folder of the path's last component,
// with its errno; -1 when that folder cannot be reached.
template <class Op>
int at_parent(int root_fd, const char* relative, Op op) {
    const char* leaf;
    const int dir = xbox_rooted_parent(root_fd, relative, &leaf);
    if (dir < 0) return -1;
    const int r = op(dir, leaf);
    const int error = errno;
    close(dir);
    errno = error;
    return r;
}

}  // namespace

int xbox_rooted_stat(int root_fd, const char* relative, struct stat* st) {
    return at_parent(root_fd, relative,
                     [st](int dir, const char* leaf) { return fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW); });
}

int xbox_rooted_open(int root_fd, const char* relative, int flags, mode_t mode) {
    return at_parent(root_fd, relative,
                     [=](int dir, const char* leaf) { return xbox_open_unshared(dir, leaf, flags, mode); });
}

int xbox_open_unshared(int dir_fd, const char* leaf, int flags, mode_t mode) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // The truncation waits until the file is known to be this name's alone.
    int fd;
    do {
        fd = openat(dir_fd, leaf, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A folder open of a link says "not a folder"; it is a link.
        struct stat st;
        if (errno == ENOTDIR && fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    if (S_ISREG(st.st_mode) && writes(flags) && st.st_nlink > 1) {
        const int copy = make_private(dir_fd, leaf, fd, st, truncate, flags);
        const int error = errno;
        close(fd);
        if (copy < 0) {
            errno = error;
            return -1;
        }
        fd = copy;
    } else if (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

namespace {

// The first entry of the folder named like the component, letter case
// aside, takes its place (same length). False when there is none.
bool fix_component(int dir_fd, char* name) {
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    const size_t n = strlen(name);
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (strlen(e->d_name) == n && strcasecmp(e->d_name, name) == 0) {
            memcpy(name, e->d_name, n);
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

bool xbox_rooted_fix_case(int root_fd, char* relative) {
    if (*relative == '\0') return true;
    int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    char* at = relative;
    while (dir >= 0) {
        char* end = strchr(at, '/');
        if (end) *end = '\0';
        struct stat st;
        bool exists = fstatat(dir, at, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno == ENOENT && fix_component(dir, at))
            exists = fstatat(dir, at, &st, AT_SYMLINK_NOFOLLOW) == 0;
        const int next = exists && end && S_ISDIR(st.st_mode) ? open_folder_at(dir, at) : -1;
        if (end) *end = '/';
        close(dir);
        if (!end) return exists;
        dir = next;
        at = end + 1;
    }
    return false;
}
