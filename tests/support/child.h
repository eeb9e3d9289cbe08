// Running code or a program in a child process and collecting what it says
// on standard output and standard error and how it ended. Shared by every
// test binary; header-only, so each binary keeps no copy of its own.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vlyn_test {

// How long a run of the whole program (or the whole test title) may take
// before it counts as hung: a sanitizer build on a loaded two-core machine
// runs the title several times slower than real time. Below CTest's
// limit, so that a hung run fails with its output.
inline constexpr int k_whole_run_deadline_ms = 240000;

struct child_result {
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out;
    std::string err;
    bool timed_out = false;  // killed after the deadline
};

struct child_options {
    // Runs in the child after its output is redirected; its return value is
    // the child's exit status (it may also _exit or exec).
    std::function<int()> body;
    // Called with the child's id once it runs, before its output is read
    // (the child's output must fit in a pipe until then).
    std::function<void(pid_t)> while_running;
    // The child is killed with SIGKILL after this many milliseconds (0: no
    // deadline), so a hang fails the test instead of stopping the run.
    int deadline_ms = 0;
};

inline int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Forks; the child runs o.body with its standard output and error on pipes.
inline child_result run_child(const child_options& o) {
    child_result r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        const int status = o.body ? o.body() : 0;
        fflush(nullptr);
        _exit(status);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0 && o.while_running) o.while_running(pid);

    const int64_t end = o.deadline_ms > 0 ? monotonic_ms() + o.deadline_ms : 0;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (pid > 0 && open_count > 0) {
        int wait_ms = -1;
        if (end) {
            const int64_t left = end - monotonic_ms();
            if (left <= 0) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            wait_ms = int(left);
        }
        const int n = poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (pid > 0) {
        int status = 0;
        if (end && !r.timed_out) {
            // Output closed; the child may still hang before it ends.
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (monotonic_ms() >= end) {
                    kill(pid, SIGKILL);
                    r.timed_out = true;
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(1000);
            }
        } else {
            waitpid(pid, &status, 0);
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

struct program_options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Variables set for the child, over the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables left out of the inherited environment: an exact name, or a
    // prefix ending in '*'.
    std::vector<std::string> drop_env;
    std::string cwd;   // empty: this process's working folder
    int keep_fd = -1;  // a descriptor the child inherits
    // Runs in the child before the program starts; false ends the child
    // with k_child_setup_failed instead.
    std::function<bool()> in_child;
    std::function<void(pid_t)> while_running;
    int deadline_ms = 0;
};

// The child's status when in_child refused, when chdir failed, when exec failed.
inline constexpr int k_child_setup_failed = 125;
inline constexpr int k_child_chdir_failed = 126;
inline constexpr int k_child_exec_failed = 127;

inline bool env_dropped(const std::string& entry, const program_options& o) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const std::string& d : o.drop_env) {
        if (!d.empty() && d.back() == '*' ? name.rfind(d.substr(0, d.size() - 1), 0) == 0 : name == d) return true;
    }
    for (const auto& [k, v] : o.env)
        if (k == name) return true;
    return false;
}

// Runs a program in a child process with the given arguments and environment.
inline child_result run_program(const program_options& o) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++)
        if (!env_dropped(*e, o)) env_strings.push_back(*e);
    for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
    // A child's sound goes to SDL's silent device unless the test (or whoever
    // runs the tests) names another: a test machine has no sound server, and
    // probing for one costs seconds a run under the checkers.
    const bool driver_named =
        std::getenv("SDL_AUDIODRIVER") != nullptr ||
        std::any_of(o.env.begin(), o.env.end(), [](const auto& kv) { return kv.first == "SDL_AUDIODRIVER"; });
    if (!driver_named) env_strings.push_back("SDL_AUDIODRIVER=dummy");
    child_options c;
    c.while_running = o.while_running;
    c.deadline_ms = o.deadline_ms;
    c.body = [&]() -> int {
        std::vector<char*> envp;
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = o.argv;
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (o.keep_fd >= 0) fcntl(o.keep_fd, F_SETFD, 0);
        if (o.in_child && !o.in_child()) return k_child_setup_failed;
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) return k_child_chdir_failed;
        execve(argv[0], argv.data(), envp.data());
        return k_child_exec_failed;
    };
    return run_child(c);
}

// Whether every expected line occurs in the text as a whole line, in this
// order, with any other lines between them. An expected line ending in '*'
// matches any line that starts with what comes before the '*'.
inline ::testing::AssertionResult lines_in_order(const std::string& text, const std::vector<std::string>& expected) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    size_t at = 0;
    for (const std::string& want : expected) {
        const bool prefix = !want.empty() && want.back() == '*';
        const std::string body = prefix ? want.substr(0, want.size() - 1) : want;
        while (at < lines.size() && !(prefix ? lines[at].rfind(body, 0) == 0 : lines[at] == body)) at++;
        if (at == lines.size())
            return ::testing::AssertionFailure() << "missing (in this order): \"" << want << "\"\nin:\n" << text;
        at++;
    }
    return ::testing::AssertionSuccess();
}

// For a test that changes process-wide state it cannot undo (switches read
// once, the guest address space, lists that only grow): when this process
// runs other tests too, the test runs again alone in a child of its own
// and its result is that child's. Run by CTest (one test per process) it
// runs in place. Use as the first line of the test:
//     if (vlyn_test::ran_in_fresh_process()) return;
inline bool ran_in_fresh_process() {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    if (unit->test_to_run_count() == 1) return false;
    const ::testing::TestInfo* info = unit->current_test_info();
    program_options o;
    o.argv = {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
              "--gtest_color=no"};
    const child_result r = run_program(o);
    EXPECT_EQ(r.status, 0) << "in a fresh process:\n" << r.out << r.err;
    return true;
}

}  // namespace vlyn_test
