// The desktop stand-ins of the launcher: folders, the user defaults, child
// processes, the main thread's loop and the dialogs' backends (the
// terminal's through a pseudo-terminal).
#include "host/app.h"
#include "host/paths.h"
#include "host/prefs.h"
#include "host/process.h"
#include "host/ui.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <pty.h>
#include <termios.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Exercises the desktop host layer against real resources: temporary folders, environment
// variables, child processes, threads, pipes and pseudo-terminals. Small scope types set these up
// and undo them, so a failed assertion that returns early still leaves the folder, the environment
// and the terminal's descriptors cleaned up. The main loop's task queue and the dialog backend are
// shared by the whole process, so the tests that use them run in a fresh process, or drain the
// queue and reset the backend before they end. Dialog answers are queued or typed before the call
// that consumes them, because that call blocks until it has one.
int remove_entry(const char* p, const struct stat*, int, FTW*) { return remove(p); }

struct temp_folder {
    std::string path;
    temp_folder() {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string
        // of its own and not a literal or a temporary.
        std::string tmpl = ::testing::TempDir() + "vlyn-host-app-XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    // FTW_DEPTH visits a folder's contents before the folder itself, so remove finds each folder
    // already empty. FTW_PHYS keeps the walk from following symbolic links, so nothing outside the
    // temporary folder is deleted.
    ~temp_folder() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
};

// Sets or clears variables for one scope.
struct env_scope {
    // The old values in the order they were replaced. An empty optional means the variable was not
    // set at all, which is different from being set to an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = getenv(name.c_str());
        // The old value is copied before the change, because the pointer from getenv may no longer
        // be valid once setenv or unsetenv has run.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~env_scope() {
        // Undone backwards, so that a name set twice in one scope ends with the value saved first,
        // which is the one from before the scope.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
};

TEST(HostPaths, SupportAndConfigurationFolders) {
    struct paths_case {
        std::optional<std::string> xdg_data, xdg_config, home;
        std::string support, config;
    };
    // Each row gives the two XDG variables and HOME, then the expected folders. A null entry
    // unsets the variable and "" sets it to nothing; both must fall back to the folder below HOME.
    const std::vector<paths_case> cases = {
        {"/d", "/c", "/h", "/d", "/c"},
        {std::nullopt, std::nullopt, "/h", "/h/.local/share", "/h/.config"},
        // A relative XDG folder is to be ignored.
        {"rel", "rel", "/h", "/h/.local/share", "/h/.config"},
        {"", "", "/h", "/h/.local/share", "/h/.config"},
    };
    for (const paths_case& c : cases) {
        // Declared inside the loop, so each row's variables are put back before the next row saves
        // and sets its own.
        env_scope e;
        e.set("XDG_DATA_HOME", c.xdg_data);
        e.set("XDG_CONFIG_HOME", c.xdg_config);
        e.set("HOME", c.home);
        EXPECT_EQ(host_app_support_folder().value_or("<none>"), c.support);
        EXPECT_EQ(host_config_folder().value_or("<none>"), c.config);
    }
    {
        // No HOME: the account entry's home folder.
        env_scope e;
        e.set("XDG_DATA_HOME", std::nullopt);
        e.set("HOME", std::nullopt);
        const auto support = host_app_support_folder();
        // An assertion rather than an expectation, because the next line dereferences the result.
        ASSERT_TRUE(support);
        // The suffix "/.local/share" is 13 characters long, so it must start 13 before the end: in
        // "/h/.local/share", 15 characters, that is position 2. The part before it depends on the
        // account running the test and is not checked.
        EXPECT_EQ(support->rfind("/.local/share"), support->size() - 13);
    }
    char self[4096];
    // readlink does not terminate what it writes, so the string below is built from the returned
    // length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self, size_t(n));
    EXPECT_EQ(host_app_folder(), exe.substr(0, exe.rfind('/')));
}

TEST(HostPrefs, TypedValuesAbsentAndEmptyAndRemoval) {
    temp_folder t;
    // Neither folder above the file exists yet, so the first set has to create them; the space in
    // the name is part of the check.
    host_prefs p(t.path + "/sub/Vlyn Zentrel/preferences");
    EXPECT_FALSE(p.has("x"));
    EXPECT_FALSE(p.get_string("x"));
    EXPECT_FALSE(p.get_strings("x"));
    ASSERT_TRUE(p.set_string("empty", ""));
    ASSERT_TRUE(p.set_string("text", "a; b = c\nd"));
    ASSERT_TRUE(p.set_bool("yes", true));
    ASSERT_TRUE(p.set_int("n", -3));
    ASSERT_TRUE(p.set_data("blob", {0, 1, 255, '\n'}));
    ASSERT_TRUE(p.set_strings("list", {"A=B", "semi;colon", ""}));
    // An empty list must stay distinct both from an absent key and from a list holding one empty
    // string.
    ASSERT_TRUE(p.set_strings("none", {}));

    // Another store on the same file sees it all (the other program).
    host_prefs q(p.path());
    EXPECT_EQ(q.get_string("empty"), std::optional<std::string>(""));
    EXPECT_EQ(q.get_string("text"), std::optional<std::string>("a; b = c\nd"));
    EXPECT_EQ(q.get_bool("yes"), std::optional<bool>(true));
    EXPECT_EQ(q.get_int("n"), std::optional<long long>(-3));
    EXPECT_EQ(q.get_data("blob"), (std::optional<std::vector<uint8_t>>{{0, 1, 255, '\n'}}));
    EXPECT_EQ(q.get_strings("list"), (std::optional<std::vector<std::string>>{{"A=B", "semi;colon", ""}}));
    EXPECT_EQ(q.get_strings("none"), (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
    // The wrong type reads as absent.
    EXPECT_FALSE(q.get_bool("text"));
    EXPECT_FALSE(q.get_int("text"));

    ASSERT_TRUE(q.remove("text"));
    // The removal went through q, so p can only answer correctly by noticing that the file
    // changed, not from values it read earlier.
    EXPECT_FALSE(p.has("text"));
    EXPECT_TRUE(p.has("empty"));
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(p.remove("never there"));
}

// A list whose one entry is not UTF-8 keeps its other entries, read as
// the key file's own reader reads a list.
TEST(HostPrefs, AListEntryThatIsNotUtf8IsLeftOutAndTheOthersKept) {
    temp_folder t;
    const std::string path = t.path + "/preferences";
    std::ofstream(path) << "[defaults]\nenv=A=1;B=\xff\xfe;C=\\s3\\;4\\\\;\xc3\xa9=\xe2\x82;D=\\t;\nother=x\n";
    host_prefs p(path);
    std::vector<std::string> dropped;
    EXPECT_EQ(p.get_strings("env", &dropped), (std::optional<std::vector<std::string>>{{"A=1", "C= 3;4\\", "D=\t"}}));
    // The dropped entries come back with their raw bytes and in file order, so a caller can name
    // them. The second has a valid name and only its value is broken, yet the whole entry is
    // dropped.
    EXPECT_EQ(dropped, (std::vector<std::string>{"B=\xff\xfe", "\xc3\xa9=\xe2\x82"}));
    EXPECT_EQ(p.get_strings("env"), (std::optional<std::vector<std::string>>{{"A=1", "C= 3;4\\", "D=\t"}}));
    EXPECT_EQ(p.get_string("other"), std::optional<std::string>("x"));
    // What a store writes reads back the same, whatever its characters.
    const std::vector<std::string> tricky = {" lead",          "trail ", "semi;colon", "back\\slash",       "\\;",
                                             "tab\tand\nline", "",       "=",          "\xc3\xa9t\xc3\xa9", "last"};
    ASSERT_TRUE(p.set_strings("list", tricky));
    dropped.clear();
    EXPECT_EQ(host_prefs(path).get_strings("list", &dropped), std::optional<std::vector<std::string>>(tricky));
    EXPECT_TRUE(dropped.empty());
}

TEST(HostPrefs, EveryWriteReplacesTheFileWhole) {
    temp_folder t;
    const std::string path = t.path + "/preferences";
    // A file without one setting reads as empty; the next write replaces
    // it, and it is kept aside.
    std::ofstream(path) << "[defaults\n\x01garbage";
    // The section header has no closing bracket, so the file yields no settings.
    host_prefs p(path);
    EXPECT_FALSE(p.has("k"));
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader holding the old file keeps reading the old bytes.
    const int old_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(p.set_int("k", 7));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A different inode shows that a new file took the name, and the old one was not rewritten in
    // place. The open old_fd keeps the old inode in use, so its number cannot be given to the new
    // file.
    EXPECT_NE(before.st_ino, after.st_ino);
    char buf[16] = {};
    // At most 15 bytes go into the zeroed 16-byte buffer, so it is still terminated when it
    // becomes a string.
    EXPECT_GT(read(old_fd, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("[defaults\n", 0), 0u);
    close(old_fd);
    EXPECT_EQ(p.get_int("k"), std::optional<long long>(7));
    // No temporary file is left beside it: only the file, the damaged one
    // and the writers' lock file.
    std::vector<std::string> entries;
    if (DIR* d = opendir(t.path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') entries.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so the names are sorted before the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"preferences", "preferences.damaged", "preferences.lock"}));
    // Nowhere to write: the set fails and says so.
    host_prefs nowhere("/proc/no/such/preferences");
    // No folder can be created under /proc, even by root, so the failure does not depend on who
    // runs the test.
    EXPECT_FALSE(nowhere.set_bool("x", true));
    EXPECT_EQ(host_prefs::last_failure().rfind("/proc/no/such: ", 0), 0u) << host_prefs::last_failure();
}

// A process that ignores SIGCHLD has its children reaped by the system:
// their end cannot be read, and says so rather than passing as status 0.
TEST(HostProcess, AnEndThatCannotBeReadIsNotStatusZero) {
    vlyn_test::child_options o;
    o.deadline_ms = 30000;
    // Runs in a child because ignoring SIGCHLD applies to the whole process and would spoil the
    // exit statuses of the other tests here. The kernel then discards each child's status, and
    // waiting for it fails.
    o.body = [] {
        signal(SIGCHLD, SIG_IGN);
        host_process p;
        std::string error;
        if (!p.start("/bin/sh", {"-c", "exit 0"}, &error)) return 2;
        p.read_to_end();
        const host_exit e = p.wait();
        host_process q;
        if (!q.start("/bin/sh", {"-c", "exit 0"}, &error)) return 2;
        q.read_to_end();
        const auto f = q.wait_for(20000);
        // Prints -1 if the timed wait ran out, so a timeout cannot be mistaken for the expected 0,
        // an end that came but could not be read.
        printf("%d %d", int(e.known), f ? int(f->known) : -1);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 0");
}

TEST(HostProcess, OutputStatusSignalsAndStartFailures) {
    {
        host_process p;
        std::string error;
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"}, &error));
        EXPECT_EQ(p.read_to_end(), "out\n");  // standard error goes to the null device
        const host_exit e = p.wait();
        EXPECT_FALSE(e.signaled);
        EXPECT_EQ(e.value, 3);
        // The system hands out a child's status only once, so the second wait must answer from the
        // stored result.
        EXPECT_EQ(p.wait().value, 3);  // kept
    }
    {
        host_process p;
        // $$ is the shell's own process id, so the shell itself dies by the signal, and value then
        // holds the signal number instead of an exit code.
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "kill -SEGV $$"}, nullptr));
        EXPECT_EQ(p.read_to_end(), "");
        const host_exit e = p.wait();
        EXPECT_TRUE(e.signaled);
        EXPECT_EQ(e.value, SIGSEGV);
    }
    {
        host_process p;
        std::string error;
        // A program that cannot be executed has to be reported by start itself, with the system's
        // error text, and not later as an exit status of the child.
        EXPECT_FALSE(p.start("/no/such/program", {}, &error));
        EXPECT_EQ(error, "No such file or directory");
        EXPECT_EQ(p.read_to_end(), "");
    }
    {
        // The pipe's own ends do not reach the child: it has 0, 1 and 2,
        // what this process inherited itself, and ls's own listing.
        int inherited = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                const int fd = atoi(e->d_name);
                // Counts what a child would inherit: descriptors above 2 without the close-on-exec
                // flag, leaving out the one this listing uses. This runs before start, so the pipe
                // is not among them.
                if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) inherited++;
            }
            closedir(d);
        }
        host_process p;
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "ls /proc/self/fd"}, nullptr));
        // The output is read to its end before waiting, since a child blocked on a full pipe would
        // never exit.
        std::string fds = p.read_to_end();
        p.wait();
        std::istringstream in(fds);
        int count = 0;
        for (std::string line; std::getline(in, line);) count++;
        // The 4 are descriptors 0, 1, 2 and the one ls opens for its listing. If this process
        // passes on two more, six lines are expected.
        EXPECT_EQ(count, 4 + inherited) << fds;
    }
}

TEST(HostProcess, TwoThreadsWaitAndAChildDeafToSigtermIsKilled) {
    host_process p;
    // Ignores SIGTERM, prints a line, then waits for ever.
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, nullptr));
    char buf[16];
    // The "ready" line proves that the trap is in place. A SIGTERM sent earlier would simply end
    // the shell.
    ASSERT_GT(p.read_some(buf, sizeof buf), 0u);
    host_exit from_reader;
    // Two threads wait for the same child, and both must get its status although only one can reap
    // it. from_reader is read only after the join, so it needs no lock.
    std::thread reader([&] {
        p.read_to_end();
        from_reader = p.wait();
    });
    p.terminate();
    EXPECT_FALSE(p.wait_for(300));  // deaf to it
    p.kill();
    const host_exit e = p.wait();
    reader.join();
    EXPECT_TRUE(e.signaled);
    EXPECT_EQ(e.value, SIGKILL);
    EXPECT_TRUE(from_reader.signaled);
    EXPECT_EQ(from_reader.value, SIGKILL);
    // Once a child is reaped its process id may belong to another process, so a late kill must do
    // nothing.
    p.kill();  // reaped: nothing is signalled
    EXPECT_EQ(p.wait_for(0)->value, SIGKILL);
}

// The loop's state is process-wide and ends for good at terminate.
TEST(HostApp, PostedTasksRunInOrderOnTheLoopUntilTerminate) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::vector<std::string> seen;
    host_app_set_open_handler([&](const std::vector<std::string>& items) { seen.push_back("open " + items[0]); });
    host_app_open({"/early"});  // before the loop: handed over ahead of the first task
    const std::thread::id main_id = std::this_thread::get_id();
    std::thread poster;
    // Blocks until a task calls terminate. The tasks capture locals by reference, which holds
    // because those locals outlive the loop.
    const int status = host_app_run([&] {
        seen.push_back("first");
        // The thread starts from the first task, so its posts arrive while the loop is already
        // running.
        poster = std::thread([&] {
            for (int i = 0; i < 3; i++)
                host_post_to_main([&, i] {
                    EXPECT_EQ(std::this_thread::get_id(), main_id);
                    seen.push_back("task " + std::to_string(i));
                    // The item is opened just before terminate, and the expected order shows it is
                    // still handed over after this task ends.
                    if (i == 2) {
                        host_app_open({"/later"});
                        host_app_terminate();
                    }
                });
        });
    });
    poster.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"open /early", "first", "task 0", "task 1", "task 2", "open /later"}));
}

// The progress dialog serves posted tasks; updates after it closed are
// dropped.
TEST(HostUi, ScriptedProgressServesTasksAndDropsLateUpdates) {
    auto owned = std::make_unique<host_ui_scripted>();
    // The backend takes ownership, so this plain pointer is good only until the backend is
    // replaced at the end of the test.
    host_ui_scripted* ui = owned.get();
    host_ui_set_backend(std::move(owned));
    ui->answers.push_back({host_ui_answer::button, 0, ""});
    ui->answers.push_back({host_ui_answer::path, 0, "/picked"});
    EXPECT_EQ(host_ui_alert({host_alert_style::warning, "m", "i", {"A", "B"}}), 0);
    // The next queued answer is a path, which does not fit an alert, so the last button's index,
    // 1, is returned. The path stays queued and the panel below takes it; the second panel finds
    // nothing and returns no item.
    EXPECT_EQ(host_ui_alert({host_alert_style::plain, "m", "i", {"A", "B"}}), 1);  // not a button answer: the last
    EXPECT_EQ(host_ui_open_panel({"t", "m", "p"}), std::optional<std::string>("/picked"));
    EXPECT_FALSE(host_ui_open_panel({"t", "m", "p"}));

    std::thread worker([] {
        host_post_to_main([] { host_ui_progress_update(0.5, "half"); });
        host_post_to_main([] { host_ui_abort_modal(); });
    });
    // Serves the queue in order, so the update is recorded before the abort ends the dialog.
    EXPECT_EQ(host_ui_run_progress({"Working", "info"}), host_modal_end::aborted);
    worker.join();
    host_ui_progress_update(1.0, "late");

    // Cancels after two updates: of the five posted, 0 and 1 are recorded and 2, 3 and 4 are left
    // over.
    ui->answers.push_back({host_ui_answer::cancel_progress, 2, ""});
    std::thread updates([] {
        for (int i = 0; i < 5; i++) host_post_to_main([i] { host_ui_progress_update(0.1 * i, std::to_string(i)); });
    });
    EXPECT_EQ(host_ui_run_progress({"Again", ""}), host_modal_end::cancelled);
    updates.join();
    // Runs the three leftover updates against the closed dialog, which must drop them, and leaves
    // the queue empty for later tests. The join above guarantees that all five were posted by now.
    while (host_app_serve_one(std::chrono::milliseconds(0))) {}
    std::vector<std::string> kinds;
    for (const host_ui_record& r : ui->records) kinds.push_back(r.kind + (r.kind == "update" ? " " + r.message : ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"alert", "alert", "panel", "panel", "progress", "update half",
                                               "progress-end", "progress", "update 0", "update 1", "progress-end"}));
    host_ui_set_backend(nullptr);
}

// A terminal backend on a pseudo-terminal; the test types the answers.
struct pty_pair {
    int master = -1, slave = -1;
    // Raw, so the text arrives as written (no "\r\n" for "\n", no echo).
    pty_pair() {
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    }
    ~pty_pair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    void type(const std::string& s) const { EXPECT_EQ(write(master, s.data(), s.size()), ssize_t(s.size())); }
    // What the backend wrote, up to and including the text.
    std::string until(const std::string& text) const {
        std::string seen;
        // A deadline, so that missing text fails the caller's comparison instead of hanging.
        // Polling in 100 ms steps lets the loop check it.
        const int64_t end = vlyn_test::monotonic_ms() + 60000;
        while (seen.find(text) == std::string::npos && vlyn_test::monotonic_ms() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
        }
        return seen;
    }
};

TEST(HostUiTerminal, AlertsAndThePanelAnswerThroughTheTerminal) {
    pty_pair t;
    // The backend gets duplicates because it closes the descriptors it is given, while the pair
    // closes its own.
    auto ui = host_ui_terminal_backend(dup(t.slave), dup(t.slave));
    const host_alert_form a{host_alert_style::warning, "Title", "Some text", {"Choose Game\u2026", "Quit"}};
    struct typed_case {
        std::string typed;
        int answer;
    };
    // Buttons are typed counting from 1 and returned counting from 0, so "1" gives 0. Anything
    // that is not a button's number, including an empty line, gives the last button.
    for (const typed_case& c : std::vector<typed_case>{{"1\n", 0}, {"2\n", 1}, {"yes\n", 1}, {"\n", 1}}) {
        SCOPED_TRACE(c.typed);
        t.type(c.typed);
        EXPECT_EQ(ui->alert(a), c.answer);
        // Reading up to the prompt also empties the terminal, so the next row sees only its own
        // output.
        EXPECT_NE(t.until("> ").find("Title\n\nSome text\n\n  1) Choose Game\u2026\n  2) Quit\n"), std::string::npos);
    }
    t.type("/some/folder\n");
    EXPECT_EQ(ui->open_panel({"Choose the game", "Pick it.", "Use This"}), std::optional<std::string>("/some/folder"));
    EXPECT_NE(t.until("Use This: ").find("Choose the game\nPick it.\n"), std::string::npos);
    t.type("\n");
    EXPECT_FALSE(ui->open_panel({"Choose the game", "Pick it.", "Use This"}));
    // The end of the input: the last button, a cancelled panel.
    close(t.master);
    // Marks the master as closed, so the destructor does not close the same number again.
    t.master = -1;
    EXPECT_EQ(ui->alert(a), 1);
    EXPECT_FALSE(ui->open_panel({"Choose the game", "Pick it.", "Use This"}));
}

TEST(HostUiTerminal, WithNoTerminalTheLastButtonAndNoItem) {
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    // Would pick button A and the folder /x if it were taken as an answer. A pipe is not a
    // terminal, so it must be ignored, though the text is still printed.
    const std::string typed = "1\n/x\n";
    ASSERT_EQ(write(in[1], typed.data(), typed.size()), ssize_t(typed.size()));
    auto ui = host_ui_terminal_backend(in[0], err[1]);
    EXPECT_EQ(ui->alert({host_alert_style::plain, "T", "", {"A", "B", "C"}}), 2);
    EXPECT_FALSE(ui->open_panel({"Choose", "msg", "Use This"}));
    ui.reset();
    close(in[1]);
    char buf[512];
    const ssize_t n = read(err[0], buf, sizeof buf);
    close(err[0]);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, size_t(n)).find("  3) C\n"), std::string::npos);
}

TEST(HostUiTerminal, ProgressLinesAndCtrlCIsCancelWithThePreviousActionBack) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    auto owned = host_ui_terminal_backend(-1, err[1]);
    host_ui_backend* ui = owned.get();
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    ui->progress_open({"Unpacking x.iso\u2026", "This happens once."});
    ui->progress_update(0.1, "0.1 of 1.0 GB");
    ui->progress_update(0.1, "0.1 of 1.0 GB");  // the same text is not printed again
    ui->progress_update(0.2, "0.2 of 1.0 GB");
    EXPECT_FALSE(ui->progress_cancel_requested());
    // raise returns only after the handler has run, so the request is visible on the next line.
    // With the default action it would end the test process.
    raise(SIGINT);
    EXPECT_TRUE(ui->progress_cancel_requested());
    ui->progress_close();
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Destroying the backend closes the pipe's only write end. Without that, the read loop below
    // would never see the end of the data.
    owned.reset();
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(err[0]);
    EXPECT_EQ(text, "\nUnpacking x.iso\u2026\nThis happens once.\n(Ctrl-C: Cancel)\n0.1 of 1.0 GB\n0.2 of 1.0 GB\n");
}

}  // namespace
