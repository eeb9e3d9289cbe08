/*
 * Carries out Win32 file calls on POSIX descriptors. CreateFileA turns the access and disposition
 * into open flags and wraps the descriptor in a handle, and CreateFileW converts its name and goes
 * the same way. The other calls look the handle up through file_ref, which holds a reference on
 * the object until the call returns. ReadFile and WriteFile share one transfer routine for retries
 * and error reports.
 */
#include "platform/files.h"

#include "platform/handles.h"
#include "platform/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_wide_name_bytes = 1024;

// The descriptor of a live file object, with a reference held; -1 and last
// error 6 otherwise.
struct file_ref {
    w32_object* object = nullptr;
    int fd = -1;
    explicit file_ref(HANDLE h) {
        object = obj_get_kind(h, W32_FILE);
        if (object) fd = object->fd;
        if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
    }
    ~file_ref() {
        if (object) obj_release(object);
    }
};

}  // namespace

HANDLE CreateFileA(const char* name, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (strlen(name) > k_w32_max_file_name) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    int create = 0;
    switch (disposition) {
    case CREATE_NEW: create = O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: create = O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: create = O_CREAT; break;
    case TRUNCATE_EXISTING: create = O_TRUNC; break;
    // OPEN_EXISTING lands here: without a create flag, open fails when the file is absent.
    default: break;
    }
    const bool reads = access & (GENERIC_READ | GENERIC_ALL);
    const bool writes = access & (GENERIC_WRITE | GENERIC_ALL);
    int mode = O_RDONLY;
    // Creating or truncating without write access still opens for both, since POSIX leaves O_TRUNC
    // with O_RDONLY undefined. GENERIC_ALL sets both reads and writes, so it is also settled here.
    if ((reads && writes) || ((create & (O_CREAT | O_TRUNC)) && !writes))
        mode = O_RDWR;
    else if (access & GENERIC_WRITE)
        mode = O_WRONLY;
    // Only this copy gets forward slashes; the handle is given the name as the caller wrote it.
    std::string host_name(name);
    for (char& c : host_name)
        if (c == '\\') c = '/';
    int fd = open(host_name.c_str(), mode | create | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = w32_open_handle(fd, name);
    if (!h) {
        // No handle owns the descriptor at this point, so it would leak if left open.
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, void* attributes, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
    // Each unit on its own (no surrogate pairs), the terminator included; a
    // name that needs more room becomes the empty name, which opens nothing.
    char bytes[k_wide_name_bytes];
    if (!name || WideCharToMultiByte(CP_UTF8, 0, name, -1, bytes, sizeof bytes, nullptr, nullptr) == 0) bytes[0] = '\0';
    return CreateFileA(bytes, access, share, attributes, disposition, flags, template_file);
}

namespace {

// One read or write at the descriptor's position: out done gets the count
// moved; last error 6 for a bad handle, 31 for a failed transfer.
template <class Transfer>
BOOL transfer(HANDLE file, DWORD* done, Transfer&& op) {
    // Cleared before the handle is checked, so each failing return leaves a count of 0.
    if (done) *done = 0;
    file_ref f(file);
    if (f.fd < 0) return 0;
    ssize_t r;
    // A signal that arrives before any byte has moved gives EINTR, and the call is simply
    // repeated. A read at the end of the file moves 0 bytes and still returns 1.
    do r = op(f.fd);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    if (done) *done = DWORD(r);
    return 1;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void*) {
    return transfer(file, done, [&](int fd) { return read(fd, buffer, count); });
}

BOOL WriteFile(HANDLE file, const void* data, DWORD count, DWORD* done, void*) {
    return transfer(file, done, [&](int fd) { return write(fd, data, count); });
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
    file_ref f(file);
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFF;
    }
    if (high) *high = DWORD(uint64_t(st.st_size) >> 32);
    return DWORD(uint64_t(st.st_size));
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    DWORD high = 0;
    // A file of exactly 4294967295 bytes has the low half 0xFFFFFFFF, the same value GetFileSize
    // returns on failure. Clearing the last error first lets the test below tell the two apart.
    SetLastError(ERROR_SUCCESS);
    DWORD low = GetFileSize(file, &high);
    if (low == 0xFFFFFFFF && GetLastError() != ERROR_SUCCESS) return 0;
    // The halves are joined unsigned: high 1 and low 0 give 4294967296.
    if (size) size->QuadPart = int64_t(uint64_t(high) << 32 | low);
    return 1;
}

BOOL FlushFileBuffers(HANDLE file) {
    file_ref f(file);
    return f.fd >= 0 && fsync(f.fd) == 0 ? 1 : 0;
}
