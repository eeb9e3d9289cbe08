// The user defaults' file as users and accidents leave it: things in its
// place that are no file of settings (read at once, as the defaults, in
// bounded memory), damaged lines (the settings that parse survive a
// write, the file kept aside), writes that fail (said, nothing changed),
// and two processes writing at once (no key lost).
#include "host/prefs.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed with whatever is in it.
// Under the test process's own temporary folder, or, for a test that
// writes as another user, in the system's, which that user can reach
// wherever the build lies.
enum class place { test_folder, reachable_by_other_users };

fs::path made_folder(const std::string& prefix, place where) {
    if (where == place::test_folder) return vlyn_test::make_temp_folder(prefix);
    std::string name = "/tmp/" + prefix + "_XXXXXX";
    if (!mkdtemp(name.data())) return {};
    return name;
}

struct temp_folder {
    fs::path path;
    explicit temp_folder(const std::string& prefix, place where = place::test_folder)
        : path(made_folder(prefix, where)) {}
    ~temp_folder() {
        std::error_code ec;
        // Folders a test closed must be open again to go.
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
        chmod(path.c_str(), 0700);
        fs::remove_all(path, ec);
    }
};

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A regular file's bytes; "" for anything else.
std::string bytes_of(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return "";
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The peak of the process's resident memory, in KB.
long peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

// Something that is no file of settings in the file's place: a read
// returns at once (a FIFO would hang a reader that opens it), with the
// defaults, in bounded memory (a link to /dev/zero has no end), and says
// so in one line however often it is read.
TEST(HostPrefs, WhatIsNoFileOfSettingsReadsAtOnceAsTheDefaults) {
    struct row {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<row> rows = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"a 100 MB file",
         [](const fs::path& p) {
             write_bytes(p, "[defaults]\nglScale=3\n");
             ASSERT_EQ(truncate(p.c_str(), 100L * 1024 * 1024), 0);
         }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir("vlyn_prefs_odd");
        const fs::path file = dir.path / "preferences";
        r.make(file);
        vlyn_test::child_options o;
        o.deadline_ms = 30000;
        o.body = [&] {
            // A reader that took what it was given would grow without end:
            // it is stopped well before it troubles the machine.
            std::thread([] {
                for (;;) {
                    if (peak_kb() > 1024 * 1024) _exit(99);
                    usleep(10000);
                }
            }).detach();
            const long before = peak_kb();
            const host_prefs prefs(file.string());
            const bool absent = !prefs.get_int("glScale") && !prefs.has("glScale") && !prefs.get_string("renderer");
            printf("%s %ld\n", absent ? "absent" : "present", peak_kb() - before);
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        // Each row is judged on its own: one that fails leaves the others
        // to run.
        if (c.timed_out) {
            ADD_FAILURE() << "the read blocked";
            continue;
        }
        if (c.status != 0) {
            ADD_FAILURE() << "status " << c.status << ": " << c.err;
            continue;
        }
        long grown = -1;
        char word[16] = {};
        if (sscanf(c.out.c_str(), "%15s %ld", word, &grown) != 2) {
            ADD_FAILURE() << c.out;
            continue;
        }
        EXPECT_STREQ(word, "absent");
        EXPECT_LT(grown, 16 * 1024) << "KB taken by the read";
        EXPECT_EQ(count_of(c.err, "[PREFS] "), 1u) << c.err;
        EXPECT_NE(c.err.find(file.string()), std::string::npos) << c.err;
    }
}

// A file with lines that are not settings: the settings of the other
// lines are read, one line says so, and the first write keeps every one of
// them beside its own change, the file as it was kept aside.
TEST(HostPrefs, EveryKeyThatParsesSurvivesAWriteAndTheDamagedFileIsKeptAside) {
    struct row {
        const char* name;
        std::string bytes;
    };
    const std::string binary("\x00\xff\xfe=\x01\x80[\x7f\n\xc3\x28=\x00\x00", 15);
    const std::vector<row> rows = {
        {"one damaged line", "[defaults]\ngameFolderPath=/games/hn\nrstickCamera true\nglScale=3\nmsaa=4\n"},
        {"a key before the group line", "gameFolderPath=/games/hn\n[defaults]\nglScale=3\nmsaa=4\n"},
        {"binary bytes among the lines", "[defaults]\ngameFolderPath=/games/hn\nglScale=3\n" + binary + "\nmsaa=4\n"},
        {"a group line cut short", "[defaults]\ngameFolderPath=/games/hn\nglScale=3\n[defa\nmsaa=4\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir("vlyn_prefs_damaged");
        const fs::path file = dir.path / "preferences";
        write_bytes(file, r.bytes);
        vlyn_test::stderr_capture cap;
        host_prefs prefs(file.string());
        EXPECT_EQ(prefs.get_string("gameFolderPath"), "/games/hn");
        EXPECT_EQ(prefs.get_int("glScale"), 3);
        EXPECT_EQ(prefs.get_int("msaa"), 4);
        EXPECT_EQ(prefs.get_int("glScale"), 3);
        ASSERT_TRUE(prefs.set_bool("vibration", false)) << host_prefs::last_failure();
        const std::string said = cap.finish();
        EXPECT_EQ(count_of(said, "[PREFS] "), 1u) << said;
        EXPECT_NE(said.find("[PREFS] " + file.string()), std::string::npos) << said;
        EXPECT_EQ(bytes_of(file.string() + ".damaged"), r.bytes);
        // What a new process reads from the file the write left.
        vlyn_test::child_options o;
        o.deadline_ms = 10000;
        o.body = [&] {
            const host_prefs again(file.string());
            printf("%s %lld %lld %d", again.get_string("gameFolderPath").value_or("-").c_str(),
                   again.get_int("glScale").value_or(-1), again.get_int("msaa").value_or(-1),
                   int(again.get_bool("vibration").value_or(true)));
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.out, "/games/hn 3 4 0") << c.err;
        EXPECT_EQ(c.err, "") << "the file written is whole";
    }
}

// A write that cannot be made: one line with the path and the reason, the
// same in last_failure, nothing changed in memory or in the file, and the
// next process reads what the file held.
TEST(HostPrefs, AWriteThatFailsSaysWhyAndChangesNothing) {
    const passwd* nobody = getpwnam("nobody");
    struct row {
        const char* name;
        // Makes the scene in the folder; the path of the preferences.
        std::function<fs::path(const fs::path&)> make;
        std::string reason;  // in the failure's text
        size_t lines;        // said on standard error
        bool unprivileged;   // written as a user who cannot override modes
    };
    const std::vector<row> rows = {
        {"a folder in the file's place",
         [](const fs::path& d) {
             fs::create_directories(d / "preferences" / "inside");
             return d / "preferences";
         },
         "not a file", 2, false},
        {"the configuration folder is a file",
         [](const fs::path& d) {
             write_bytes(d / "Vlyn Zentrel", "a file");
             return d / "Vlyn Zentrel" / "preferences";
         },
         "Not a directory", 1, false},
        {"a read-only folder",
         [](const fs::path& d) {
             write_bytes(d / "preferences", "[defaults]\nglScale=3\n");
             chmod(d.c_str(), 0555);
             return d / "preferences";
         },
         "Permission denied", 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.unprivileged && getuid() == 0 && !nobody) {
            ADD_FAILURE() << "no unprivileged account to write as";
            continue;
        }
        temp_folder dir("vlyn_prefs_fail", r.unprivileged ? place::reachable_by_other_users : place::test_folder);
        chmod(dir.path.c_str(), 0755);
        const fs::path file = r.make(dir.path);
        const std::string held = bytes_of(file);
        vlyn_test::child_options o;
        o.deadline_ms = 10000;
        o.body = [&] {
            if (r.unprivileged && getuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
                return 3;
            host_prefs prefs(file.string());
            const long long before = prefs.get_int("glScale").value_or(-1);
            if (prefs.set_int("glScale", 5)) return 4;
            printf("%lld %lld|%s", before, prefs.get_int("glScale").value_or(-1), host_prefs::last_failure().c_str());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        ASSERT_EQ(c.status, 0) << c.out << c.err;
        const std::string values = c.out.substr(0, c.out.find('|'));
        const std::string failure = c.out.substr(c.out.find('|') + 1);
        EXPECT_EQ(values, held.empty() ? "-1 -1" : "3 3") << "the value in memory is the file's";
        EXPECT_NE(failure.find(r.reason), std::string::npos) << failure;
        EXPECT_EQ(count_of(c.err, "[PREFS] "), r.lines) << c.err;
        EXPECT_NE(c.err.find(" was not written: "), std::string::npos) << c.err;
        EXPECT_NE(c.err.find(r.reason), std::string::npos) << c.err;
        EXPECT_EQ(bytes_of(file), held);
        EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
        // The next start reads the old value.
        vlyn_test::child_options next;
        next.deadline_ms = 10000;
        next.body = [&] {
            printf("%lld", host_prefs(file.string()).get_int("glScale").value_or(-1));
            return 0;
        };
        EXPECT_EQ(vlyn_test::run_child(next).out, held.empty() ? "-1" : "3");
    }
}

// Two processes each changing keys of their own, many times and at the
// same moments: every key of both is in the file at the end.
TEST(HostPrefs, TwoProcessesWritingAtOnceLoseNoKey) {
    temp_folder dir("vlyn_prefs_two");
    const fs::path file = dir.path / "Vlyn Zentrel" / "preferences";
    constexpr int k_keys = 60;
    vlyn_test::child_options two;
    two.deadline_ms = 120000;
    // One child, which forks the other itself: a fork from this process,
    // with threads of its own, could leave the child a lock held for ever.
    two.body = [&] {
        const pid_t other = fork();
        if (other < 0) return 2;
        host_prefs prefs(file.string());
        const std::string side = other == 0 ? "b" : "a";
        bool written = true;
        for (int k = 0; k < k_keys && written; k++) written = prefs.set_int(side + std::to_string(k), k);
        if (other == 0) _exit(written ? 0 : 1);
        int status = 0;
        if (waitpid(other, &status, 0) != other) return 2;
        return written && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    };
    const auto both = vlyn_test::run_child(two);
    ASSERT_EQ(both.status, 0) << both.err;
    vlyn_test::child_options o;
    o.deadline_ms = 10000;
    o.body = [&] {
        const host_prefs prefs(file.string());
        int missing = 0;
        for (const char* side : {"a", "b"})
            for (int k = 0; k < k_keys; k++)
                if (prefs.get_int(side + std::to_string(k)) != k) missing++;
        printf("%d", missing);
        return 0;
    };
    EXPECT_EQ(vlyn_test::run_child(o).out, "0") << "keys lost";
}

// Another process in the middle of a write holds the writers' lock; a
// writer of this one waits for it, and a reader meanwhile (the rumble
// patch reads under the guest lock) still reads at once.
TEST(HostPrefs, AReaderDoesNotWaitForAnotherProcesssWrite) {
    temp_folder dir("vlyn_prefs_wait");
    const fs::path file = dir.path / "preferences";
    write_bytes(file, "[defaults]\nglScale=3\n");
    // The other process's hold: a lock of its own on the lock file (locks
    // of two openings exclude each other, in one process too).
    const int other = open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writer_tid = pid_t(syscall(SYS_gettid));
        written = host_prefs(file.string()).set_int("msaa", 4);
    });
    // The writer is waiting for the lock once it sits in that call.
    const auto waiting = [&] {
        const pid_t tid = writer_tid.load();
        if (tid == 0) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        in >> number;
        return number == SYS_flock;
    };
    const int64_t end = vlyn_test::monotonic_ms() + 60000;
    while (!waiting() && vlyn_test::monotonic_ms() < end) usleep(1000);
    EXPECT_TRUE(waiting()) << "the writer never waited for the lock";
    auto read = std::async(std::launch::async, [&] { return host_prefs(file.string()).get_int("glScale"); });
    const bool at_once = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The other process's write ends: everything goes on.
    flock(other, LOCK_UN);
    close(other);
    writer.join();
    EXPECT_TRUE(at_once) << "the reader waited for the other process's write";
    EXPECT_EQ(read.get(), 3);
    EXPECT_TRUE(written.load());
    EXPECT_EQ(host_prefs(file.string()).get_int("msaa"), 4);
}

}  // namespace
