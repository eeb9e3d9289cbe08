// A stand-in for the main program, copied into a test's application folder
// as vlyn_recomp. Its answers come from files the test writes in "fake/"
// beside it: for each mode ("check-game", "check-iso", "unpack-iso") the
// output (MODE.out), the status (MODE.status: a number or "signal N") and a
// pause after the first output line (MODE.pause, milliseconds); "unpack-iso"
// also makes a game in its folder when "unpack-iso.game" exists (half of
// one, a temporary file left, before its output when "unpack-iso.early"
// exists); MODE.gate holds a mode before its end until "gate" exists;
// "ignore-term" makes every mode ignore SIGTERM; each mode writes its
// process id to MODE.pid once it is under way. Each start appends its
// arguments to "calls". Run as the game it records its arguments, its
// environment, its working folder and the files behind its descriptors in
// "fake/run/" and ends with "run.status" (default 0).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string s_dir;

std::string read_file(const std::string& name, bool* found = nullptr) {
    std::ifstream in(s_dir + name, std::ios::binary);
    if (found) *found = bool(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool present(const std::string& name) { return access((s_dir + name).c_str(), F_OK) == 0; }

void write_out(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = write(1, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += size_t(n);
    }
}

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

int finish(const std::string& mode) {
    bool found = false;
    const std::string status = read_file(mode + ".status", &found);
    if (!found) return 0;
    if (status.rfind("signal ", 0) == 0) {
        const int sig = atoi(status.c_str() + 7);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return atoi(status.c_str());
}

int run_as_game(int argc, char** argv) {
    const std::string rec = s_dir + "run/";
    mkdir(rec.c_str(), 0755);
    {
        std::ofstream args(rec + "args");
        for (int i = 0; i < argc; i++) args << argv[i] << "\n";
        std::ofstream env(rec + "env");
        for (char** e = environ; *e; e++) env << *e << "\n";
        char cwd[PATH_MAX];
        std::ofstream(rec + "cwd") << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    }
    // Listed before the record file opens: only what the program inherited.
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            char target[PATH_MAX];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            fds += std::string(e->d_name) + " " + std::string(target, n > 0 ? size_t(n) : 0) + "\n";
        }
        closedir(d);
    }
    std::ofstream(rec + "fds") << fds;
    fprintf(stdout, "fake game: out\n");
    fprintf(stderr, "fake game: err\n");
    return finish("run");
}

}  // namespace

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? size_t(n) : 0);
    s_dir = exe.substr(0, exe.rfind('/')) + "/fake/";

    const bool option = argc >= 2 && strncmp(argv[1], "--", 2) == 0;
    {
        std::ofstream calls(s_dir + "calls", std::ios::app);
        for (int i = 1; i < argc; i++) calls << (i > 1 ? " " : "") << argv[i];
        calls << "\n";
    }
    if (!option) return run_as_game(argc, argv);

    const std::string mode = argv[1] + 2;
    if (present("ignore-term")) signal(SIGTERM, SIG_IGN);
    // Half an unpacking, as one killed part-way leaves it: the game's
    // executable written, a file still under its temporary name.
    if (mode == "unpack-iso" && argc >= 4 && present("unpack-iso.early")) {
        mkdir(argv[3], 0755);
        std::ofstream(std::string(argv[3]) + "/default.xbe") << "xbe";
        mkdir((std::string(argv[3]) + "/Media").c_str(), 0755);
        std::ofstream(std::string(argv[3]) + "/Media/.vlyn-unpack-" + std::to_string(getpid()) + "-1") << "half";
    }
    std::ofstream(s_dir + mode + ".pid") << getpid() << "\n";
    const std::string out = read_file(mode + ".out");
    const long pause = atol(read_file(mode + ".pause").c_str());
    const size_t nl = out.find('\n');
    if (pause > 0 && nl != std::string::npos) {
        write_out(out.substr(0, nl + 1));
        pause_ms(pause);
        write_out(out.substr(nl + 1));
    } else {
        write_out(out);
    }
    // Held until the test opens the gate.
    if (present(mode + ".gate"))
        for (int i = 0; i < 12000 && !present("gate"); i++) pause_ms(10);
    if (mode == "unpack-iso" && argc >= 4 && present("unpack-iso.game")) {
        mkdir(argv[3], 0755);
        std::ofstream(std::string(argv[3]) + "/default.xbe") << "xbe";
    }
    return finish(mode);
}
