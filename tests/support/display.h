// The X display of the GTK tests: an Xvfb server that chooses its own free
// display number (-displayfd), so parallel test runs and several builds on
// one machine never meet on one display. Under CTest the display fixture
// (tests/support/display_fixture.cpp) starts one for the run and names its
// file in VLYN_TEST_DISPLAY_FILE; a test binary run on its own starts a
// server of its own, which ends with the process.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child.h"

namespace vlyn_test {

struct xvfb_server {
    pid_t pid = -1;
    int display = -1;
};

// Starts Xvfb and waits until it serves (it writes its display number on
// the descriptor once it listens). The server gets SIGTERM when the thread
// that started it ends, so a crash or a kill of the starter leaves none.
// Its output goes to log_path. Nothing when it does not come up in a minute.
// Its one screen is `screen` (width x height x depth).
inline std::optional<xvfb_server> start_xvfb_once(const std::string& log_path, const char* screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = getpid();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        if (null_in >= 0) dup2(null_in, 0);
        const int fd = dup(fds[1]);  // without close-on-exec: the server writes to it
        const std::string fd_text = std::to_string(fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string text;
    // Only a hang guard: a loaded machine can take many seconds to start it.
    const int64_t end = monotonic_ms() + 60000;
    while (text.find('\n') == std::string::npos && monotonic_ms() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // the server ended before it served
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    if (text.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return xvfb_server{pid, atoi(text.c_str())};
}

// Two servers that start at once can pick the same free display number, and
// the later one ends ("server already active"): it is started again, with
// the next free number.
inline std::optional<xvfb_server> start_xvfb(const std::string& log_path, const char* screen = "1024x768x24") {
    for (int attempt = 0; attempt < 3; attempt++)
        if (std::optional<xvfb_server> server = start_xvfb_once(log_path, screen)) return server;
    return std::nullopt;
}

inline void stop_xvfb(const xvfb_server& s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) return;
        usleep(50000);
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
}

// The environment of a GTK program under test on that display: X11 only,
// no accessibility bus and no settings daemon to reach, so a test needs
// nothing but the server.
inline void set_display_environment(int display) {
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
}

// Sets DISPLAY (and the rest above) for this process and its children:
// the fixture's server under CTest, else one of this process's own.
// Whether a display is there; a reason in *why when not.
inline bool use_test_display(std::string* why) {
    static int display = -1;
    if (display >= 0) {
        set_display_environment(display);
        return true;
    }
    if (const char* named = getenv("VLYN_TEST_DISPLAY_FILE"); named && named[0]) {
        std::ifstream in(named);
        int n = -1;
        if (!(in >> n) || n < 0) {
            *why = std::string("the display fixture wrote no display number to ") + named;
            return false;
        }
        display = n;
    } else {
        static std::optional<xvfb_server> own;
        static std::string file;
        std::string tmpl = ::testing::TempDir() + "vlyn-xvfb-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            *why = "no temporary file for the display's number";
            return false;
        }
        close(fd);
        file = tmpl;
        own = start_xvfb(file);
        if (!own) {
            *why = "Xvfb did not start (scripts/setup-deps installs it); its output is in " + file;
            return false;
        }
        std::ofstream(file, std::ios::trunc) << own->display << "\n";
        // Tests that run again in a fresh child use the same server.
        setenv("VLYN_TEST_DISPLAY_FILE", file.c_str(), 1);
        atexit([] {
            stop_xvfb(*own);
            unlink(file.c_str());
        });
        display = own->display;
    }
    set_display_environment(display);
    return true;
}

}  // namespace vlyn_test
