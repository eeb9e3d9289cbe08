#include "kernel/kernel_log.h"

#include "host/switches.h"
#include "kernel/rooted_files.h"
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_kept_max = 64 * 1024;  // lines kept before the file opens

const char* const k_level_names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Log lines come from any thread, with or without the guest lock; the log
// lock is an inner lock, never held around anything else.
std::mutex s_lock;
FILE* s_file;        // the open log, or null
std::string s_path;  // its name
bool s_keeping;      // between the init and the open
std::string s_kept;
std::atomic<int> s_level{-1};

int level_from_switch() {
    return int(switch_integer("XBOX_LOG_LEVEL", XBOX_LOG_INFO, XBOX_LOG_ERROR, XBOX_LOG_TRACE,
                              switch_outside::takes_nearer_end));
}

void write_line(const std::string& line) {
    if (s_file) {
        const bool put = fputs(line.c_str(), s_file) >= 0;
        if (fflush(s_file) == 0 && put) return;
        // A log that cannot be written (a full disk) says so once, and the
        // lines go where they can still be read.
        const int error = errno;
        fclose(s_file);
        s_file = nullptr;
        fprintf(stderr, "  [KERNEL] cannot write %s: %s -- the kernel log goes to standard error\n", s_path.c_str(),
                strerror(error));
        fputs(line.c_str(), stderr);
    } else if (s_keeping) {
        if (s_kept.size() + line.size() <= k_kept_max) s_kept += line;
    } else {
        fputs(line.c_str(), stderr);
    }
}

}  // namespace

int xbox_log_level() {
    int level = s_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = level_from_switch();
        s_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

void xbox_log(int level, const char* tag, const char* format, ...) {
    if (level > xbox_log_level()) return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    char head[64];
    snprintf(head, sizeof head, "[%02d:%02d:%02d.%03d] %s [%-6s] ", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
             level >= 0 && level <= 4 ? k_level_names[level] : "?????", tag ? tag : "");
    char body[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(body, sizeof body, format, args);
    va_end(args);
    std::string line = std::string(head) + body + "\n";
    std::lock_guard<std::mutex> hold(s_lock);
    write_line(line);
}

void xbox_log_init() {
    s_level.store(level_from_switch(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_file) s_keeping = true;
}

void xbox_log_open_in(const char* save_folder) {
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_file) return;
    std::string folder = save_folder && *save_folder ? save_folder : ".";
    mkdir(folder.c_str(), 0755);  // an existing folder is fine; a failure shows at the open
    const std::string path = folder + "/xbox_kernel.log";
    s_path = path;
    // A link in the save folder does not send the log elsewhere, a FIFO
    // there is not waited on, and a log that shares its file with another
    // name (a backup made with hard links) gets a file of its own before it
    // is emptied.
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = dir >= 0 ? xbox_open_unshared(dir, "xbox_kernel.log", O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    const int error = errno;
    if (dir >= 0) close(dir);
    errno = error;
    s_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!s_file) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "  [KERNEL] could not open %s (%s); the kernel log goes to standard error\n", path.c_str(),
                strerror(errno));
    }
    s_keeping = false;
    const std::string kept = std::move(s_kept);
    s_kept.clear();
    write_line(kept);
}

void xbox_log_close() {
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_file) fclose(s_file);
    s_file = nullptr;
    if (s_keeping && !s_kept.empty()) fputs(s_kept.c_str(), stderr);
    s_kept.clear();
    s_keeping = false;
}
