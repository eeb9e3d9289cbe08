// End to end: the real launcher in a pseudo-terminal, its dialogs answered
// there, handing over to the real main program with the build's synthetic
// game folder and disc image.
#include "tests/launcher/app_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using launcher_test::app_fixture;
using launcher_test::exists;
using launcher_test::read_file;

struct pty_run {
    // Stays -1 when no child could be started. Otherwise it is the exit code, or 128 plus the
    // signal's number.
    int status = -1;
    std::string screen;  // everything the launcher wrote to the terminal
};

// Runs the launcher on a new terminal; each (text, typed) pair types its
// answer once the text has appeared.
pty_run run_in_terminal(const app_fixture& f, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& answers) {
    // All strings and arrays are built before the fork, so the child has little to do but make
    // system calls.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++) {
        const std::string s = *e;
        // Takes out settings of the machine running the tests that could change the outcome,
        // including its display, home folder and preferences. The fixture's own values follow.
        if (s.rfind("VLYN_", 0) == 0 || s.rfind("RECOMP_", 0) == 0 || s.rfind("XDG_", 0) == 0 ||
            s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0 || s.rfind("HOME=", 0) == 0)
            continue;
        env_strings.push_back(s);
    }
    env_strings.push_back("HOME=" + f.home);
    env_strings.push_back("XDG_DATA_HOME=" + f.data);
    env_strings.push_back("XDG_CONFIG_HOME=" + f.config);
    env_strings.push_back("VLYN_LAUNCHER_TRACE=" + f.trace);
    for (const auto& [name, value] : f.main_program_env()) {
        // An inherited entry is removed before the new one is added, because a lookup finds the
        // first of two. The "=" in the prefix keeps a longer name that merely begins the same way.
        std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
        env_strings.push_back(name + "=" + value);
    }
    std::vector<std::string> argv_strings = {f.app + "/vlyn_launcher"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // These point into the strings above, which must not be changed or moved from here on. execve
    // needs the closing null in both arrays.
    std::vector<char*> envp, argv;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pty_run r;
    int master = -1;
    // Writes out pending output first, so the child does not start with a copy of it in its
    // buffers.
    fflush(nullptr);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Only the terminal: what this test process inherited stays out.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // Relative arguments such as "game" are looked up from the fixture's top folder. _exit
        // leaves the child without running the test process's exit handlers.
        if (chdir(f.top.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) return r;
    size_t next = 0;
    // Two minutes for the whole run, answers included. A launcher that hangs is killed and yields
    // 128 + 9 = 137.
    const int64_t end = vlyn_test::monotonic_ms() + 120000;
    for (;;) {
        if (vlyn_test::monotonic_ms() > end) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        // Waits at most 100 ms, so the time limit is checked even while the terminal is silent.
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // the terminal's last holder has gone
            r.screen.append(buf, size_t(n));
        }
        // Searches everything gathered so far and not just the last piece, since a prompt may
        // arrive split over two reads. The answers are used strictly in order.
        if (next < answers.size() && r.screen.find(answers[next].first) != std::string::npos) {
            const std::string& typed = answers[next].second;
            if (write(master, typed.data(), typed.size()) != ssize_t(typed.size())) break;
            r.screen.clear();  // the next answer waits for text that comes after
            next++;
        }
    }
    // Closed before the wait, so a child still using the terminal sees it hang up instead of
    // blocking on output that nobody reads.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Looked for in last-run.log as the sign that the game was really started and ran to its own exit.
const std::string k_title_end = "[KERNEL] HalReturnToFirmware: routine=2 - title is exiting";

struct real_app : app_fixture {
    std::string game;
    real_app() : app_fixture(true, VLYN_LAUNCHER_PATH) {
        game = top + "/game";
        // Each test gets its own copy, because a run writes last-run.log and logs into the game
        // folder.
        std::filesystem::copy(VLYN_SYNTHETIC_GAME, game, std::filesystem::copy_options::recursive);
    }
};

TEST(LauncherTerminal, TheGameFolderThenTheRememberedOne) {
    real_app f;
    const pty_run first = run_in_terminal(f, {"game"}, {});
    EXPECT_EQ(first.status, 0) << first.screen;
    EXPECT_NE(read_file(f.game + "/last-run.log").find(k_title_end), std::string::npos);
    // The argument was the relative "game", but the absolute path is what gets stored, so the next
    // start does not depend on the working directory.
    EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), f.game);

    // With no argument, the folder can come only from the preferences the first run left.
    const pty_run second = run_in_terminal(f, {}, {});
    EXPECT_EQ(second.status, 0) << second.screen;
    EXPECT_NE(read_file(f.game + "/last-run.log").find(k_title_end), std::string::npos);
    // The first run's log was moved aside.
    EXPECT_TRUE(exists(f.game + "/logs"));
    EXPECT_FALSE(exists(f.trace));  // no dialog at all
}

TEST(LauncherTerminal, TheDiscImageIsUnpackedOnceWithProgress) {
    real_app f;
    const pty_run r = run_in_terminal(f, {VLYN_SYNTHETIC_IMAGE}, {});
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.screen.find("Unpacking game.iso\u2026"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find(" GB"), std::string::npos) << r.screen;
    // The unpack folder is named after the image, so game.iso becomes "game" under the fixture's
    // root.
    const std::string folder = f.root() + "/game";
    EXPECT_NE(read_file(folder + "/last-run.log").find(k_title_end), std::string::npos);

    const pty_run again = run_in_terminal(f, {VLYN_SYNTHETIC_IMAGE}, {});
    EXPECT_EQ(again.status, 0) << again.screen;
    // The second run finds the unpacked folder and goes straight to the game.
    EXPECT_EQ(again.screen.find("Unpacking"), std::string::npos) << again.screen;
}

TEST(LauncherTerminal, ThePanelTakesTheFolderTypedIn) {
    real_app f;
    // Nothing is given or remembered, so the launcher has to ask. The newline ends the typed path
    // as the Enter key would.
    const pty_run r = run_in_terminal(f, {}, {{"Use This: ", f.game + "\n"}});
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(read_file(f.game + "/last-run.log").find(k_title_end), std::string::npos);
    // Comparing the whole trace also shows that no second dialog followed.
    EXPECT_EQ(read_file(f.trace),
              "[picker] Pick the folder of the game's extracted files, or an image of its disc (.iso).\n");
}

// The terminal's copies of standard input and error are close-on-exec:
// the game gets 0, 1 and 2 alone.
TEST(LauncherTerminal, TheTerminalCopiesDoNotReachTheGame) {
    app_fixture f(false, VLYN_LAUNCHER_PATH);
    const std::string g = f.game("g");
    const pty_run r = run_in_terminal(f, {g}, {});
    EXPECT_EQ(r.status, 0) << r.screen;
    const std::vector<std::string> fds = launcher_test::lines_of(read_file(f.fake + "/run/fds"));
    // An ASSERT, since the next line indexes the list. A terminal copy that leaked into the game
    // would show up as a fourth entry.
    ASSERT_EQ(fds.size(), 3u) << read_file(f.fake + "/run/fds");
    EXPECT_EQ(fds[1], "1 " + g + "/last-run.log");
}

TEST(LauncherTerminal, AnAlertAnsweredQuitEndsWithStatusZero) {
    real_app f;
    std::filesystem::create_directories(f.top + "/empty");
    // "2" picks the alert's second choice. The folder exists but has no default.xbe, which is what
    // brings the alert up.
    const pty_run r = run_in_terminal(f, {"empty"}, {{"> ", "2\n"}});
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(read_file(f.trace).find("[alert] Where is Harbor Nights? | That folder has no default.xbe"),
              std::string::npos);
}

}  // namespace
