// The display fixture of the GTK tests, run by CTest before and after them:
//   display_fixture start DIR   starts Xvfb on a display number it chooses,
//                               writes the number to DIR/display and returns
//   display_fixture stop DIR    stops it and removes DIR/display
// A keeper process of its own session holds the server: it stops it on
// "stop", and also when the CTest run that started it ends without running
// "stop" (killed, interrupted), so no server outlives the tests. A server
// left by such a run in the same DIR is stopped by the next "start".
#include "tests/support/display.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

volatile sig_atomic_t s_stop = 0;
void on_stop(int) { s_stop = 1; }

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// The keeper's pid from DIR/keeper, if that process is still a keeper.
pid_t live_keeper(const std::string& dir) {
    const pid_t pid = pid_t(atoi(read_text(dir + "/keeper").c_str()));
    if (pid <= 0) return -1;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line;
    std::getline(cmd, line, '\0');
    return line.find("display_fixture") != std::string::npos ? pid : -1;
}

int stop(const std::string& dir) {
    const pid_t keeper = live_keeper(dir);
    if (keeper > 0) {
        kill(keeper, SIGTERM);
        const int64_t end = vlyn_test::monotonic_ms() + 15000;
        while (kill(keeper, 0) == 0 && vlyn_test::monotonic_ms() < end) usleep(20000);
        if (kill(keeper, 0) == 0) kill(keeper, SIGKILL);  // its server gets SIGTERM with it
    }
    unlink((dir + "/display").c_str());
    unlink((dir + "/keeper").c_str());
    return 0;
}

// The keeper: starts the server, publishes its number, and waits for
// "stop", for the server's end or for the end of the run it serves.
[[noreturn]] void keep(const std::string& dir, pid_t run) {
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    signal(SIGHUP, on_stop);
    const auto server = vlyn_test::start_xvfb(dir + "/xvfb.log");
    if (!server) _exit(1);
    { std::ofstream(dir + "/display.new", std::ios::trunc) << server->display << "\n"; }
    rename((dir + "/display.new").c_str(), (dir + "/display").c_str());
    const int run_fd = int(syscall(SYS_pidfd_open, run, 0));
    while (!s_stop) {
        if (waitpid(server->pid, nullptr, WNOHANG) == server->pid) {
            unlink((dir + "/display").c_str());
            _exit(1);
        }
        bool run_over = false;
        if (run_fd >= 0) {
            pollfd p{run_fd, POLLIN, 0};
            run_over = poll(&p, 1, 200) > 0;
        } else {
            run_over = kill(run, 0) != 0;
            usleep(200000);
        }
        if (run_over) break;
    }
    vlyn_test::stop_xvfb(*server);
    unlink((dir + "/display").c_str());
    _exit(0);
}

int start(const std::string& dir) {
    stop(dir);
    mkdir(dir.c_str(), 0755);
    const pid_t run = getppid();
    fflush(nullptr);
    const pid_t keeper = fork();
    if (keeper < 0) return 1;
    if (keeper == 0) {
        setsid();
        // Off the test's pipes: CTest waits for them to close.
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int log = open((dir + "/keeper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(null_fd, 0);
        dup2(log >= 0 ? log : null_fd, 1);
        dup2(log >= 0 ? log : null_fd, 2);
        keep(dir, run);
    }
    { std::ofstream(dir + "/keeper", std::ios::trunc) << keeper << "\n"; }
    const int64_t end = vlyn_test::monotonic_ms() + 30000;
    while (vlyn_test::monotonic_ms() < end) {
        const std::string number = read_text(dir + "/display");
        if (!number.empty()) {
            printf("display_fixture: Xvfb serves :%s (keeper %d)\n", number.c_str(), int(keeper));
            return 0;
        }
        if (waitpid(keeper, nullptr, WNOHANG) == keeper) break;
        usleep(20000);
    }
    fprintf(stderr, "display_fixture: Xvfb did not come up; see %s/xvfb.log\n", dir.c_str());
    stop(dir);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "start") == 0) return start(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stop") == 0) return stop(argv[2]);
    fprintf(stderr, "usage: display_fixture start|stop DIR\n");
    return 2;
}
