// Runs vlyn_recomp as a child process, as the launcher and a terminal do,
// and collects what it says on standard output and standard error and how
// it ended. Shared by the tests of the command-line modes and of the run
// mode.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

struct run_result {
    int status;  // the exit status, or 128 + the signal that ended the child
    std::string out;
    std::string err;
};

// The child's status when in_child refused.
inline constexpr int k_run_setup_failed = 125;

struct run_options {
    std::vector<std::string> args;
    // Variables set for the child, over the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;   // empty: this process's working folder
    int keep_fd = -1;  // a descriptor the child inherits
    // Runs in the child before the program starts; false ends the child
    // with k_run_setup_failed instead.
    std::function<bool()> in_child;
    // Called with the child's id once it runs, before its output is read
    // (the child's output must fit in a pipe until then).
    std::function<void(pid_t)> while_running;
};

// The child gets this process's environment without the program's own
// switches and without a display, so that a developer's settings do not
// change the answers; the tests add what they mean.
inline bool run_recomp_scrubbed(const std::string& entry, const run_options& o) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("VLYN_", 0) == 0 || name.rfind("RECOMP_", 0) == 0) return true;
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") return true;
    for (const auto& [k, v] : o.env)
        if (k == name) return true;
    return false;
}

inline run_result run_recomp(const run_options& o) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++)
        if (!run_recomp_scrubbed(*e, o)) env_strings.push_back(*e);
    for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{VLYN_RECOMP_PATH};
    arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return {-1, "", ""};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return {-1, "", ""};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (o.keep_fd >= 0) fcntl(o.keep_fd, F_SETFD, 0);
        if (o.in_child && !o.in_child()) _exit(k_run_setup_failed);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        execve(VLYN_RECOMP_PATH, argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0 && o.while_running) o.while_running(pid);

    run_result r{-1, "", ""};
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (pid > 0 && open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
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
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

// The command-line modes: arguments only.
inline run_result run_recomp(const std::vector<std::string>& args, int keep_fd = -1) {
    run_options o;
    o.args = args;
    o.keep_fd = keep_fd;
    return run_recomp(o);
}

// Whether every expected line occurs in the text as a whole line, in this
// order, with any other lines between them. An expected line ending in '*'
// matches any line that starts with what comes before the '*'.
inline ::testing::AssertionResult lines_in_order(const std::string& text,
                                                 const std::vector<std::string>& expected) {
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
