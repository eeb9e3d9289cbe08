// Runs vlyn_recomp as a child process, as the launcher and a terminal do.
// Shared by the tests of the command-line modes and of the run mode.
#pragma once

#include "tests/support/child.h"

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using vlyn_test::lines_in_order;
using run_result = vlyn_test::child_result;
inline constexpr int k_run_setup_failed = vlyn_test::k_child_setup_failed;

// The first lines of every run mode's standard output.
inline const std::string k_banner = "=== Vlyn Zentrel 0.6.10 -- Harbor Nights, statically recompiled ===";
inline const std::string k_run_start = k_banner + "\nLoading XBE...\n";

struct run_options {
    std::vector<std::string> args;
    // Variables set for the child, over the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;   // empty: this process's working folder
    int keep_fd = -1;  // a descriptor the child inherits
    // Runs in the child before the program starts; false ends the child
    // with k_run_setup_failed instead.
    std::function<bool()> in_child;
    // Called with the child's id once it runs, before its output is read.
    std::function<void(pid_t)> while_running;
    int deadline_ms = 0;  // the child is killed after this long (0: never)
};

// The child gets this process's environment without the program's own
// switches and without a display, so that a developer's settings do not
// change the answers; the tests add what they mean.
inline run_result run_recomp(const run_options& o) {
    vlyn_test::program_options p;
    p.argv = {VLYN_RECOMP_PATH};
    p.argv.insert(p.argv.end(), o.args.begin(), o.args.end());
    p.env = o.env;
    p.drop_env = {"VLYN_*", "RECOMP_*", "DISPLAY", "WAYLAND_DISPLAY"};
    p.cwd = o.cwd;
    p.keep_fd = o.keep_fd;
    p.in_child = o.in_child;
    p.while_running = o.while_running;
    p.deadline_ms = o.deadline_ms;
    return vlyn_test::run_program(p);
}

// The command-line modes: arguments only.
inline run_result run_recomp(const std::vector<std::string>& args, int keep_fd = -1) {
    run_options o;
    o.args = args;
    o.keep_fd = keep_fd;
    return run_recomp(o);
}

// Stops the program right after its start, its signal handlers in place:
// its standard output is a pipe with room for k_run_start only, so it
// waits in the write of the next line; then it gets the signal sig. *waited tells whether it was seen waiting
// there (a system that does not show where a process waits, in
// /proc/PID/wchan, gets SIGKILL instead).
inline void stop_after_the_start(run_options& o, int sig, bool* waited) {
    *waited = false;
    o.in_child = [] {
        const size_t room = k_run_start.size();
        int p[2];
        if (pipe(p) != 0 || fcntl(p[1], F_SETPIPE_SZ, 4096) != 4096) return false;
        // Filled but for the room, without blocking; the read end stays
        // open (and inherited), so the program blocks instead of failing.
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        const std::string fill(4096 - room, '.');
        if (write(p[1], fill.data(), fill.size()) != ssize_t(fill.size())) return false;
        fcntl(p[1], F_SETFL, 0);
        return dup2(p[1], 1) == 1;
    };
    o.while_running = [sig, waited](pid_t pid) {
        for (int i = 0; i < 1000 && !*waited; i++) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
            std::string w;
            std::getline(f, w);
            *waited = w.size() >= 10 && w.compare(w.size() - 10, 10, "pipe_write") == 0;
            if (!*waited) usleep(10000);
        }
        kill(pid, *waited ? sig : SIGKILL);
    };
}
