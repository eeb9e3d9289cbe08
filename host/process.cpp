/*
 * Runs one child program with its standard output on a pipe and collects how it ended. start
 * stores the child's pid and the pipe's read end; the read methods drain that pipe, and the wait
 * methods first look for the end without reaping, then reap under the lock that signal also takes.
 * A child that fills the pipe blocks, so its output needs draining before an unlimited wait.
 */
#include "host/process.h"

#include "host/clock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Closes only the pipe; a child still running is neither ended nor reaped here.
host_process::~host_process() {
    if (out_fd_ >= 0) close(out_fd_);
}

bool host_process::start(const std::string& path, const std::vector<std::string>& args, std::string* error) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        if (error) *error = strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto 1 clears close-on-exec there; the pipe's own ends close.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: Ctrl-C at the terminal is the launcher's Cancel,
    // and the launcher, not the terminal, decides how the child ends.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> strings;
    strings.push_back(path);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into strings, which must be complete by now: growing it later could move
    // the text.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number, hence strerror(rc) below and not errno.
    const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held a write end, reads would never meet the end of the output.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        if (error) *error = strerror(rc);
        return false;
    }
    pid_ = pid;
    out_fd_ = p[0];
    return true;
}

// 0 stands for end of output, a read error and a child never started alike.
size_t host_process::read_some(char* buf, size_t size) {
    if (out_fd_ < 0) return 0;
    for (;;) {
        const ssize_t n = read(out_fd_, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? size_t(n) : 0;
    }
}

std::string host_process::read_to_end() {
    std::string out;
    char buf[4096];
    while (const size_t n = read_some(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// Whether the child has ended, leaving it a zombie: its number stays taken
// until the reaping below, which happens under the lock.
bool host_process::ended_without_reaping(bool block) {
    siginfo_t info;
    for (;;) {
        // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid tells that
        // case apart.
        memset(&info, 0, sizeof info);
        const int rc = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (rc == 0) return info.si_pid == pid_;
        if (errno == EINTR) continue;
        return true;  // ECHILD: someone reaped it already (below, or never ours)
    }
}

host_exit host_process::wait() {
    if (pid_ <= 0) return exit_;
    // Blocks without the lock, so another thread can still signal the child meanwhile.
    ended_without_reaping(true);
    std::lock_guard<std::mutex> hold(lock_);
    if (!reaped_) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
        if (got == pid_) {
            exit_.signaled = WIFSIGNALED(status);
            // An exit with code 3 gives value 3; a death by SIGKILL gives signaled and value 9.
            exit_.value = exit_.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
        } else {
            exit_.known = false;
            exit_.value = -1;
        }
        reaped_ = true;
    }
    return exit_;
}

std::optional<host_exit> host_process::wait_for(int ms) {
    if (pid_ <= 0) return exit_;
    // A negative time counts as 0, which still looks at the child once.
    const timespec end = host_deadline_after_ms(uint32_t(ms < 0 ? 0 : ms));
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (reaped_) return exit_;
        }
        // wait takes the lock itself, so the block above must have released it.
        if (ended_without_reaping(false)) return wait();
        if (host_deadline_passed(end)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void host_process::signal(int sig) {
    std::lock_guard<std::mutex> hold(lock_);
    // Until reaped_ is set under this lock the pid can't pass to another process.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void host_process::terminate() { signal(SIGTERM); }
void host_process::kill() { signal(SIGKILL); }
