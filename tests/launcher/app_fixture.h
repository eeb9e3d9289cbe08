// A temporary user and application folder for one launcher run: a home
// (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME) and an application folder with the
// launcher under test and, as vlyn_recomp, the fake or the real main
// program. The dialogs' records and the trace file are read back.
#pragma once

#include "host/prefs.h"
#include "tests/support/child.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace launcher_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void make_dirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

inline int remove_entry(const char* p, const struct stat*, int, FTW*) { return remove(p); }

// One dialog as the probe recorded it.
struct record {
    std::string kind, style, message, informative, prompt, buttons;
    int answer = -1;
    int64_t at_ms = -1;  // the monotonic clock when it was made (the scripted probe's records)
};

struct app_fixture {
    std::string top, home, data, config, app, io, trace, records, script, fake;

    // Where the folders lie: under the test process's own temporary folder,
    // or, for a test that runs the launcher as another user, in the system's
    // temporary folder, which that user can reach wherever the build lies.
    enum class place { test_folder, reachable_by_other_users };

    explicit app_fixture(bool real_main_program = false, const char* launcher = VLYN_LAUNCHER_PROBE,
                         place where = place::test_folder) {
        std::string tmpl =
            (where == place::test_folder ? ::testing::TempDir() : std::string("/tmp/")) + "vlyn-launcher-XXXXXX";
        top = mkdtemp(tmpl.data());
        home = top + "/home";
        data = home + "/.local/share";
        config = home + "/.config";
        app = top + "/app";
        fake = app + "/fake";
        // Apart from the rest, so that a test may close top to writing.
        io = top + "/io";
        trace = io + "/trace";
        records = io + "/records";
        script = io + "/script";
        make_dirs(io);
        make_dirs(home);
        make_dirs(fake);
        copy(launcher, app + "/vlyn_launcher");
        copy(real_main_program ? VLYN_RECOMP_PATH : VLYN_FAKE_RECOMP, app + "/vlyn_recomp");
    }
    ~app_fixture() {
        // Folders made read-only by a test must be writable again to go.
        nftw(
            top.c_str(),
            [](const char* p, const struct stat* st, int type, FTW*) {
                if (type == FTW_D) chmod(p, st->st_mode | 0700);
                return 0;
            },
            16, FTW_PHYS);
        nftw(top.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // The environment of a run that hands over to the real main program:
    // under ThreadSanitizer, the project's suppressions, with their reasons;
    // and SDL's silent sound device unless the one running the tests names
    // another, as for every child of the tests (tests/support/child.h).
    std::vector<std::pair<std::string, std::string>> main_program_env() const {
        std::vector<std::pair<std::string, std::string>> env;
#if defined(__SANITIZE_THREAD__)
        env.push_back({"TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 suppressions=" +
                                           readable_copy(VLYN_SOURCE_DIR "/tests/sanitizers/tsan.supp")});
#endif
        if (!std::getenv("SDL_AUDIODRIVER")) env.push_back({"SDL_AUDIODRIVER", "dummy"});
        return env;
    }

    static void copy(const std::string& from, const std::string& to) { write_file(to, read_file(from), 0755); }

    // A copy of a file the runs read (a sanitizer's suppressions, which lie
    // in the source tree) in the fixture's own folders, quoted for a
    // sanitizer's options: a run as another user reads it there, however
    // closed the source tree's folders are.
    std::string readable_copy(const std::string& path) const {
        const std::string to = io + "/" + path.substr(path.rfind('/') + 1);
        write_file(to, read_file(path), 0644);
        return "'" + to + "'";
    }

    // The sanitizers' options that the tests were given, with every
    // suppressions file they name replaced by a readable copy.
    std::vector<std::pair<std::string, std::string>> sanitizer_env() const {
        std::vector<std::pair<std::string, std::string>> env;
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            if (!value) continue;
            std::string options = value;
            for (size_t at = 0; (at = options.find("suppressions=", at)) != std::string::npos;) {
                if (at > 0 && options[at - 1] != ' ' && options[at - 1] != ':') {
                    at++;
                    continue;
                }
                const size_t start = at + 13;
                size_t end;
                std::string path;
                if (start < options.size() && (options[start] == '\'' || options[start] == '"')) {
                    end = options.find(options[start], start + 1);
                    end = end == std::string::npos ? options.size() : end + 1;
                    path = options.substr(start + 1, end - start - 2);
                } else {
                    end = options.find_first_of(" :", start);
                    if (end == std::string::npos) end = options.size();
                    path = options.substr(start, end - start);
                }
                const std::string copy = readable_copy(path);
                options.replace(start, end - start, copy);
                at = start + copy.size();
            }
            env.push_back({name, options});
        }
        return env;
    }

    std::string root() const { return data + "/Vlyn Zentrel"; }
    host_prefs prefs() const { return host_prefs(config + "/Vlyn Zentrel/preferences"); }

    // A folder holding a game under top.
    std::string game(const std::string& relative) const {
        const std::string g = top + "/" + relative;
        make_dirs(g);
        write_file(g + "/default.xbe", "xbe");
        return g;
    }

    // The fake's answer for one mode.
    void answer(const std::string& mode, const std::string& out, const std::string& status, int pause_ms = 0) {
        write_file(fake + "/" + mode + ".out", out);
        write_file(fake + "/" + mode + ".status", status);
        if (pause_ms) write_file(fake + "/" + mode + ".pause", std::to_string(pause_ms));
    }

    vlyn_test::child_result run(const std::vector<std::string>& args, const std::vector<std::string>& answers = {},
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                const std::string& cwd = {}, std::function<bool()> in_child = {},
                                std::function<void(pid_t)> while_running = {}) {
        std::string s;
        for (const std::string& a : answers) s += a + "\n";
        write_file(script, s);
        vlyn_test::program_options o;
        o.argv = {app + "/vlyn_launcher"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // No session bus unless the test gives one: launchers of tests
        // running side by side must not hand their items to one another.
        o.drop_env = {"VLYN_*", "RECOMP_*", "DISPLAY", "WAYLAND_DISPLAY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS"};
        o.env = {{"HOME", home},
                 {"XDG_DATA_HOME", data},
                 {"XDG_CONFIG_HOME", config},
                 {"VLYN_LAUNCHER_TRACE", trace},
                 {"VLYN_TEST_SCRIPT", script},
                 {"VLYN_TEST_RECORDS", records}};
        for (const auto& e : sanitizer_env()) o.env.push_back(e);
        for (const auto& e : env) {
            std::erase_if(o.env, [&](const auto& have) { return have.first == e.first; });
            o.env.push_back(e);
        }
        o.cwd = cwd;
        o.in_child = std::move(in_child);
        o.while_running = std::move(while_running);
        o.deadline_ms = 120000;
        return vlyn_test::run_program(o);
    }

    std::vector<record> dialogs() const { return dialogs_in(records); }
    // The records of a run that wrote them to another file.
    std::vector<record> dialogs_in(const std::string& file) const {
        std::vector<record> out;
        for (const std::string& line : lines_of(read_file(file))) {
            std::vector<std::string> f;
            size_t at = 0;
            for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
                f.push_back(line.substr(at, tab - at));
            f.push_back(line.substr(at));
            f.resize(8);
            for (std::string& field : f)
                for (size_t p; (p = field.find("\\n")) != std::string::npos;) field.replace(p, 2, "\n");
            record r{f[0],
                     f[1],
                     f[2],
                     f[3],
                     f[4],
                     f[5],
                     f[6].empty() ? -1 : atoi(f[6].c_str()),
                     f[7].empty() ? -1 : atoll(f[7].c_str())};
            out.push_back(r);
        }
        return out;
    }
    // The dialogs' kinds and messages, one text each: "alert: TITLE", "panel".
    std::vector<std::string> dialog_kinds() const {
        std::vector<std::string> out;
        for (const record& r : dialogs()) {
            if (r.kind == "alert")
                out.push_back("alert: " + r.message);
            else if (r.kind == "update")
                out.push_back("update: " + r.message);
            else
                out.push_back(r.kind);
        }
        return out;
    }

    std::vector<std::string> calls() const { return lines_of(read_file(fake + "/calls")); }
    bool handed_over() const { return exists(fake + "/run/args"); }
    std::vector<std::string> run_args() const { return lines_of(read_file(fake + "/run/args")); }
    std::string run_env(const std::string& name) const {
        for (const std::string& line : lines_of(read_file(fake + "/run/env")))
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        return "<unset>";
    }
};

// A session bus of the test's own: a dbus-daemon listening on an abstract
// socket named for this process (a path under the build could be too long
// for a socket, or hold what an address must escape, and an abstract name
// leaves no file behind, whatever ends the test), ended with the test.
struct session_bus {
    pid_t pid = -1;
    std::string address;
    session_bus() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        static int serial = 0;
        const std::string listen = "--address=unix:abstract=vlyn-test-bus-" + std::to_string(getpid()) + "-" +
                                   std::to_string(++serial) + "-" + std::to_string(vlyn_test::monotonic_ms());
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            const int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) dup2(null_fd, 2);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", listen.c_str(), "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The daemon prints its address once it listens.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
        close(out[0]);
    }
    ~session_bus() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace launcher_test
