// One run of vlyn_recomp as a child, for the benchmarks that time the
// program as a user starts it: its standard output thrown away, its
// standard error read as it comes (when a line first shows is a figure).
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench_run {

struct program_run {
    int status = -1;      // its exit status, 128 + the signal, or -1 when it did not start
    double mark_ms = -1;  // when `mark` first showed on standard error, -1 never
    double whole_ms = 0;  // from start to its end
    double cpu_ms = 0;    // user and system time
    double peak_mb = 0;   // peak resident memory
    std::string err;      // standard error, its end only once it passes 1 MB
};

// Runs the program at `program` in the working folder `dir` with `args`
// after its name and exactly the environment `env`.
inline program_run run_program(const std::string& program, const std::filesystem::path& dir,
                               const std::vector<std::string>& args, std::vector<std::string> env, const char* mark) {
    program_run r;
    int err[2];
    if (pipe(err) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> arg_text = {program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const auto ms_since_start = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        return r;
    }
    char buffer[65536];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        r.err.append(buffer, size_t(n));
        if (r.mark_ms < 0 && r.err.find(mark) != std::string::npos) r.mark_ms = ms_since_start();
        if (r.err.size() > (1u << 20)) r.err.erase(0, r.err.size() - 4096);
    }
    close(err[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.whole_ms = ms_since_start();
    r.cpu_ms = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    r.peak_mb = double(usage.ru_maxrss) / 1024.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace bench_run
