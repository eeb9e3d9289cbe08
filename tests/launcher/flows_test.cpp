// The launcher run as the user runs it, with scripted dialogs and a fake
// main program: the choice of the game files, the check's outcomes, the
// hand-over, unpacking and the dialogs' roads.
#include "tests/launcher/app_fixture.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using launcher_test::app_fixture;
using launcher_test::exists;
using launcher_test::lines_of;
using launcher_test::make_dirs;
using launcher_test::read_file;
using launcher_test::session_bus;
using launcher_test::write_file;
using vlyn_test::lines_in_order;

// "@" in an expected text stands for the fixture's top folder.
std::string at(const app_fixture& f, std::string s) {
    // Each round searches again from the front, so the loop ends only if the top folder's own path
    // holds no "@". With a top of /tmp/x, "--check-game @/g" becomes "--check-game /tmp/x/g".
    for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, f.top);
    return s;
}

// The list comes in by value, so the case tables keep their "@" and every fixture, with its own
// top folder, can expand them afresh.
std::vector<std::string> at(const app_fixture& f, std::vector<std::string> v) {
    for (std::string& s : v) s = at(f, s);
    return v;
}

// Shared by two rows that end alike for different reasons: a game lying too deep below the folder,
// and a folder whose one image has a hidden name.
const std::string k_no_image_text =
    "That folder has no default.xbe in it, so it isn't the game's files: the game's folder has default.xbe and "
    "Media in it. Pick that folder, or an image of the disc (.iso).";

// One row of the choice table. Every row gets a fixture of its own, so nothing remembered or
// recorded in one row reaches the next.
struct choice_case {
    const char* name;
    // May be left empty ({}), which means the fixture is used as it was made; the loop tests for
    // that before calling.
    std::function<void(app_fixture&)> setup;
    std::vector<std::string> args;     // "@" for the top folder
    std::vector<std::string> answers;  // the probe's script
    // Compared as a whole list, so an empty one claims that no dialog was shown at all.
    std::vector<std::string> dialogs;  // kinds and titles
    // Compared as a whole too. Empty means the main program wasn't started even for a check; a
    // single "--check-..." entry means it was asked once and no hand-over followed.
    std::vector<std::string> calls;    // the fake's starts, the hand-over last
    std::string remembered;            // gameFolderPath afterwards ("" none)
    // Empty means the text isn't compared, not that the alert had none. The default lets rows
    // without an alert leave the field out.
    std::string informative = {};      // the first alert's text, when one is shown
};

// Each row sets up files and preferences, starts the launcher once and compares four traces of its
// choice: the dialogs, the main program's starts, the remembered folder and, where given, the
// alert's text.
TEST(LauncherChoice, HowStartedDecidesTheFilesAndWhatIsRemembered) {
    const std::vector<choice_case> cases = {
        {"folder argument", [](app_fixture& f) { f.game("g"); }, {"@/g"}, {}, {}, {"--check-game @/g", "@/g"}, "@/g"},
        {"-x then the folder",
         [](app_fixture& f) { f.game("g"); },
         {"-x", "@/g"},
         {},
         {},
         {"--check-game @/g", "@/g"},
         "@/g"},
        {"a missing path, then the remembered folder",
         [](app_fixture& f) { f.prefs().set_string("gameFolderPath", f.game("r")); },
         {"@/missing"},
         {},
         {},
         {"--check-game @/r", "@/r"},
         "@/r"},
        {"a missing path and nothing remembered: the panel alone", {}, {"@/missing"}, {}, {"panel"}, {}, ""},
        {"an early open request beats the argument and the remembered folder",
         [](app_fixture& f) {
             // Three separate games, one for each way of naming a folder, so the single folder in
             // the expected calls shows which of them won.
             f.game("g");
             f.game("o");
             f.prefs().set_string("gameFolderPath", f.game("r"));
         },
         {"@/g"},
         {"open @/o"},
         {},
         {"--check-game @/o", "@/o"},
         "@/o"},
        {"a later request for the same item is ignored",
         [](app_fixture& f) {
             // Two images leave the launcher unable to choose, so it stops at an alert. The
             // request then names the same folder as "@/./two/": comparing the raw text would take
             // it for a new item and show a second alert, while the row expects one.
             make_dirs(f.top + "/two");
             write_file(f.top + "/two/a.iso", "");
             write_file(f.top + "/two/b.iso", "");
         },
         {"@/two"},
         {"open-at 0 @/./two/", "button 1"},
         {"alert: Where is Harbor Nights?"},
         {},
         ""},
        {"a folder above the game",
         [](app_fixture& f) { f.game("p/sub"); },
         {"@/p"},
         {},
         {},
         {"--check-game @/p/sub", "@/p/sub"},
         "@/p"},
        {"two levels above: not found",
         [](app_fixture& f) { f.game("q/a/b"); },
         {"@/q"},
         {},
         {"alert: Where is Harbor Nights?"},
         {},
         "",
         k_no_image_text},
        {"b.ISO and A.xiso",
         [](app_fixture& f) {
             // The endings are matched without regard to case and ".xiso" counts like ".iso", so
             // both files are candidates and the alert says 2.
             make_dirs(f.top + "/imgs");
             write_file(f.top + "/imgs/b.ISO", "");
             write_file(f.top + "/imgs/A.xiso", "");
         },
         {"@/imgs"},
         {},
         {"alert: Where is Harbor Nights?"},
         {},
         "",
         "That folder has 2 disc images in it. Pick the one of Harbor Nights."},
        {"only .hidden.iso",
         [](app_fixture& f) {
             // A name that starts with a dot isn't counted as an image, so the folder is treated
             // as one with neither a game nor an image, not as one with a single image to check.
             make_dirs(f.top + "/hid");
             write_file(f.top + "/hid/.hidden.iso", "");
         },
         {"@/hid"},
         {},
         {"alert: Where is Harbor Nights?"},
         {},
         "",
         k_no_image_text},
        {"DEFAULT.XBE",
         [](app_fixture& f) {
             // The argument is a file here, and what gets checked, started and remembered is the
             // folder that holds it. Both spellings are written, so the upper-case name given is a
             // real file beside the usual lower-case one.
             make_dirs(f.top + "/up");
             write_file(f.top + "/up/DEFAULT.XBE", "xbe");
             write_file(f.top + "/up/default.xbe", "xbe");
         },
         {"@/up/DEFAULT.XBE"},
         {},
         {},
         {"--check-game @/up", "@/up"},
         "@/up"},
        {"a zip file: the main program's refusal",
         [](app_fixture& f) {
             // The launcher doesn't judge the file itself: it passes it to --check-iso and shows
             // the answer. The two bytes written here play no part in the fake's verdict, which
             // the scripted text and status 4 decide.
             write_file(f.top + "/game.zip", "PK");
             f.answer("check-iso", "That is a zip archive, not a disc image.\n", "4");
         },
         {"@/game.zip"},
         {},
         {"alert: These files won't work with Vlyn Zentrel"},
         {"--check-iso @/game.zip"},
         "",
         "That is a zip archive, not a disc image."},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_fixture f;
        // Calling an empty std::function throws, and the row with nothing remembered has no setup.
        if (c.setup) c.setup(f);
        // The "@" can be expanded only now, since the top folder belongs to the fixture made for
        // this row.
        const auto r = f.run(at(f, c.args), at(f, c.answers));
        // Ending at an alert or at a closed panel is a normal end too, so status 0 holds for every
        // row and says nothing about whether a game was started.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(f.dialog_kinds(), c.dialogs);
        EXPECT_EQ(f.calls(), at(f, c.calls));
        // An absent key and an empty value both read as "" here, which is what the rows with
        // nothing remembered expect.
        EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), at(f, c.remembered));
        if (!c.informative.empty()) {
            // Stops before the index below, which would read past the end if no dialog had been
            // recorded.
            ASSERT_FALSE(f.dialogs().empty());
            EXPECT_EQ(f.dialogs()[0].informative, c.informative);
        }
    }
}

// "gameFolderPath" edited by hand to a relative path: taken against the
// folder the launcher starts in, and the main program is handed the
// absolute one (it runs in the game folder, where the relative one names
// nothing).
TEST(LauncherChoice, ARelativeRememberedFolderGoesOnAbsolute) {
    app_fixture f;
    const std::string g = f.game("g");
    f.prefs().set_string("gameFolderPath", "g");
    // The last argument is the working folder, so the remembered "g" means the game folder made
    // above. Started from elsewhere, the same preference would name nothing.
    const auto r = f.run({}, {}, {}, f.top);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(f.handed_over());
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-game " + g, g}));
    EXPECT_EQ(f.run_args(), (std::vector<std::string>{f.app + "/vlyn_recomp", g}));
    EXPECT_EQ(f.run_env("VLYN_GAME_DIR"), g);
    // The game runs inside its own folder. A relative "g" handed on unchanged would be looked for
    // there as g/g, which is why the absolute path matters in the argument and in VLYN_GAME_DIR.
    EXPECT_EQ(read_file(f.fake + "/run/cwd"), g + "\n");
}

// One answer of the main program to --check-game and what the launcher must make of it. The status
// is text because it can also name a signal, as in "signal 11".
struct check_case {
    const char* name;
    std::string out, status;
    // An empty title also ends the row's checks early: the loop expects no dialog and a hand-over,
    // then goes on to the next row.
    std::string title;        // "" accepted
    // Unlike in the choice table, "@" here counts only as the first character and stands for the
    // executable's path, not for the top folder.
    std::string informative;  // "@" the application folder's vlyn_recomp
};

// The status alone decides the road: 0 accepts whatever was printed, 2 to 4 refuse the files, and
// 1 or a signal means the main program itself failed. The printed text only fills the alert.
TEST(LauncherCheck, OnlyStatusZeroAcceptsAndRefusalsShowTheMainProgramsText) {
    // The launcher's own wording for a refusal, used when the main program printed nothing or when
    // its text isn't valid UTF-8 and so can't be shown.
    const std::string fixed = "These are not the files of the standalone US disc of Harbor Nights.";
    const std::string refused = "These files won't work with Vlyn Zentrel";
    const std::string failed = "The game wouldn't start.";
    const std::vector<check_case> cases = {
        {"status 2 with one line", "There is no default.xbe here.\n", "2", refused, "There is no default.xbe here."},
        {"status 3: outer space trimmed, inner breaks kept", " \n Another build.\n\nThe one supported.\nIts id.\n\n",
         "3", refused, "Another build.\n\nThe one supported.\nIts id."},
        {"status 4", "A zip archive.\n", "4", refused, "A zip archive."},
        {"status 2 with nothing", "", "2", refused, fixed},
        {"status 2 with invalid UTF-8", "bad \xff\xfe\n", "2", refused, fixed},
        {"status 0 with text: accepted", "ok but chatty\n", "0", "", ""},
        {"status 1", "", "1", failed, "@\n\nIt ended with status 1."},
        {"status 1 with text", "default.xbe is unreadable.\n", "1", failed, "@\n\ndefault.xbe is unreadable."},
        {"killed by a signal", "", "signal 11", failed, "@\n\nIt was stopped by signal 11 (Segmentation fault)."},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_fixture f;
        const std::string g = f.game("g");
        // Scripted before the start, since the fake reads its answer when the launcher runs it for
        // the check.
        f.answer("check-game", c.out, c.status);
        const auto r = f.run({g});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto d = f.dialogs();
        if (c.title.empty()) {
            EXPECT_TRUE(d.empty());
            EXPECT_TRUE(f.handed_over());
            continue;
        }
        // Neither a refusal nor a failure may lead to a start of the game, so this holds for all
        // the remaining rows.
        EXPECT_FALSE(f.handed_over());
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].message, c.title);
        std::string want = c.informative;
        // "@\n\nIt ended with status 1." becomes the path of vlyn_recomp, a blank line and the
        // sentence. Texts without the sign, the refusals, are compared as they stand.
        if (want[0] == '@') want = f.app + "/vlyn_recomp" + want.substr(1);
        EXPECT_EQ(d[0].informative, want);
        // A refused chosen folder is not remembered (and nothing was before).
        EXPECT_FALSE(f.prefs().has("gameFolderPath"));
    }
}

// A launcher whose parent ignored SIGCHLD (which children inherit): the
// check's status is still read, so a wrong build gets its refusal instead
// of passing as status 0 and stopping after the hand-over.
TEST(LauncherCheck, AParentThatIgnoresSigchldHidesNoRefusal) {
    app_fixture f;
    const std::string g = f.game("g");
    f.answer("check-game", "Another build.\n\nThe one supported.\n", "3");
    // An ignored SIGCHLD survives exec, unlike a handler. While it is ignored the kernel reaps
    // children by itself and waitpid finds no status to return, so the launcher has to restore the
    // default before it starts the check. The function given last sets this up in the launcher's
    // process.
    const auto r = f.run({g}, {}, {}, {}, [] { return signal(SIGCHLD, SIG_IGN) != SIG_ERR; });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(f.handed_over());
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "These files won't work with Vlyn Zentrel");
    EXPECT_EQ(d[0].informative, "Another build.\n\nThe one supported.");
}

// The file is there and executable, so this isn't the missing-engine alert. The kernel reports the
// absent interpreter as ENOENT, and the launcher has to tell that from a check that ran and gave a
// status.
TEST(LauncherCheck, AMainProgramThatCannotStartIsAFailure) {
    app_fixture f;
    const std::string g = f.game("g");
    // Executable, but its interpreter is missing: the start itself fails.
    write_file(f.app + "/vlyn_recomp", "#!/nonexistent/interpreter\n", 0755);
    const auto r = f.run({g});
    EXPECT_EQ(r.status, 0);
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "The game wouldn't start.");
    // The same layout as for a status of 1: the executable's path, a blank line and the reason,
    // here the system's text for the error.
    EXPECT_EQ(d[0].informative, f.app + "/vlyn_recomp\n\nNo such file or directory");
}

// Follows one start through to the game and compares all that the game receives: arguments,
// working folder, open descriptors and environment, plus the log that takes its output.
TEST(LauncherHandOver, ArgumentsFolderDescriptorsAndEnvironment) {
    app_fixture f;
    const std::string g = f.game("g");
    // Leading "=" signs are dropped and the name ends at the next one: "==P=B" gives P the value
    // B, and "Q==B" gives Q the value "=B". "A", "=A" and "A=" have no name with a value, so A
    // stays unset. VLYN_GAME_DIR is listed to show that a preference can't redirect the game
    // folder.
    f.prefs().set_strings("env", {"RECOMP_FPS=30", "VLYN_GAME_DIR=/elsewhere", "A", "=A", "A=", "==P=B", "Q==B"});
    // The argument is relative to the launcher's working folder. The
    // launcher starts with 0-2 alone, so any other descriptor the game
    // gets would be the launcher's.
    const auto r = f.run({"g"}, {}, {{"RECOMP_GL", "0"}, {"INHERITED", "yes"}}, f.top,
                         [] { return syscall(SYS_close_range, 3u, ~0u, 0u) == 0; });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(f.handed_over());
    // Given as "g", handed on as an absolute path, because the game's working folder is no longer
    // the launcher's.
    EXPECT_EQ(f.run_args(), (std::vector<std::string>{f.app + "/vlyn_recomp", g}));
    EXPECT_EQ(read_file(f.fake + "/run/cwd"), g + "\n");
    EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), g);

    const std::string log = g + "/last-run.log";
    std::vector<std::string> fds = lines_of(read_file(f.fake + "/run/fds"));
    // Exactly descriptors 0, 1 and 2. A fourth entry would be a file of the launcher's that stayed
    // open across exec.
    ASSERT_EQ(fds.size(), 3u) << read_file(f.fake + "/run/fds");
    EXPECT_EQ(fds[1], "1 " + log);
    EXPECT_EQ(fds[2], "2 " + log);
    // Both streams end up in one file. Each is searched for separately, so their order in the log
    // doesn't matter.
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("fake game: out\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("fake game: err\n"), std::string::npos) << logged;

    // The order of precedence shows in the values. RECOMP_GL came in as 0 and must reach the game
    // as 1, so the launcher's settings beat the inherited ones; RECOMP_FPS is the 30 from the
    // preferences; INHERITED, which nobody sets, passes through. "<unset>" is how an absent
    // variable is reported.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"RECOMP_USB", "1"},
        {"RECOMP_GL", "1"},
        {"RECOMP_PB_EXEC", "1"},
        {"RECOMP_VBLANK", "1"},
        {"RECOMP_AC97_READY_NOTRAP", "1"},
        {"RECOMP_TRACE_BUDGET", "0"},
        {"RECOMP_GL_READBACK", "0"},
        {"RECOMP_FPS", "30"},
        {"RECOMP_ABI_RESTORE", "1"},
        {"RECOMP_LOCK_IDLE", "1"},
        {"RECOMP_GL_CURTAIN", "skip"},
        {"RECOMP_MUTE", "0"},
        {"RECOMP_WINDOW", "1"},
        {"INHERITED", "yes"},
        {"VLYN_GAME_DIR", g},
        {"VLYN_SAVE_DIR", f.root() + "/save"},
        {"A", "<unset>"},
        {"P", "B"},
        {"Q", "=B"},
    };
    for (const auto& [name, value] : env) EXPECT_EQ(f.run_env(name), value) << name;
    // Nothing in this test makes the folder, so it must have been created on the way to the game
    // that is pointed at it.
    EXPECT_TRUE(exists(f.root() + "/save"));
}

// An "env" entry that is not UTF-8 is left out with a line in the run's
// log; the entries beside it still reach the game.
TEST(LauncherHandOver, AnEnvEntryThatIsNotUtf8IsLeftOutAloneWithALine) {
    app_fixture f;
    const std::string g = f.game("g");
    const std::string prefs = f.prefs().path();
    ASSERT_TRUE(f.prefs().set_bool("vibration", true));  // the file's folder made
    // Opening the file truncates it, so the key set just above is gone and the list is the only
    // preference left. It is written as raw bytes because 0xff and 0xfe can't occur in UTF-8 at
    // all. An ofstream makes no folders, hence the preference saved first.
    std::ofstream(prefs) << "[defaults]\nenv=RECOMP_FPS=30;BAD=\xff\xfe;Q==B;\n";
    const auto r = f.run({g});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(f.handed_over());
    EXPECT_EQ(f.run_env("RECOMP_FPS"), "30");
    EXPECT_EQ(f.run_env("Q"), "=B");
    EXPECT_EQ(f.run_env("BAD"), "<unset>");
    const std::string logged = read_file(g + "/last-run.log");
    // Each of the two bad bytes is shown as one U+FFFD (ef bf bd), so the log itself stays valid
    // UTF-8. The count of 1 also fails if the line is repeated.
    EXPECT_EQ(
        count_of(logged,
                 "  [LAUNCHER] the \"env\" entry \"BAD=\xef\xbf\xbd\xef\xbf\xbd\" is not UTF-8: it is left out\n"),
        1)
        << logged;
}

// The gap between check and hand-over: a passed check doesn't promise that the second start works.
// The launcher must still be alive to show the alert when its exec fails.
TEST(LauncherHandOver, AMainProgramGoneAfterStartUpGivesTheFailure) {
    app_fixture f;
    const std::string g = f.game("g");
    // The check passes; the executable loses its permission before the
    // hand-over reaches it.
    write_file(f.app + "/vlyn_recomp", "#!/bin/sh\nchmod 0644 \"$0\"\necho ok\nexit 0\n", 0755);
    // The script takes away its own execute permission while it answers the check. With no execute
    // bit left the next exec fails with EACCES, even for root, so the test doesn't depend on who
    // runs it.
    const auto r = f.run({g}, {"button 1"});
    EXPECT_EQ(r.status, 0);
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "The game wouldn't start.");
    EXPECT_EQ(d[0].informative, f.app + "/vlyn_recomp\n\nPermission denied");
}

// The log is a convenience, not a condition: when it can't be opened the game starts all the same
// and writes to the streams the launcher was given.
TEST(LauncherHandOver, ALogThatCannotBeOpenedLeavesTheStreamsAsTheyWere) {
    app_fixture f;
    const std::string g = f.game("g");
    // A link to a folder that does not exist: nothing to move, and the open fails.
    ASSERT_EQ(symlink("/nonexistent/folder/log", (g + "/last-run.log").c_str()), 0);
    // As in the test of the descriptors, everything above 2 is closed beforehand, so the count of
    // three below speaks of the launcher alone.
    const auto r = f.run({g}, {}, {}, {}, [] { return syscall(SYS_close_range, 3u, ~0u, 0u) == 0; });
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(f.handed_over());
    const std::vector<std::string> fds = lines_of(read_file(f.fake + "/run/fds"));
    ASSERT_EQ(fds.size(), 3u);
    // A pipe appears as "pipe:" followed by a number that differs on each run, so only the front
    // is compared; rfind with position 0 looks at the start of the text alone.
    EXPECT_EQ(fds[1].rfind("1 pipe:", 0), 0u) << fds[1];
    EXPECT_EQ(fds[2].rfind("2 pipe:", 0), 0u) << fds[2];
    // Compared in full, so the launcher may add nothing of its own to either stream in this case.
    EXPECT_EQ(r.out, "fake game: out\n");
    EXPECT_EQ(r.err, "fake game: err\n");
}

// Opens the fixture's folders to another user.
void open_to_all(const app_fixture& f, const std::vector<std::string>& more) {
    // Only the folders themselves are opened, not what lies in them, so a game folder made by a
    // test has to be named in the second list. The dropped user needs write access for the records
    // and for the fake's notes.
    for (const std::string& d : {f.top, f.home, f.data, f.config, f.app, f.fake, f.io}) chmod(d.c_str(), 0777);
    for (const std::string& d : more) chmod(d.c_str(), 0777);
}

TEST(LauncherHandOver, NoApplicationSupportFolderAtAllIsAFailure) {
    // Only root can change to an arbitrary user id, and the test needs one that no account has.
    if (getuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
    constexpr uid_t k_unlisted = 54321;
    // An account entry would supply a home folder, and the launcher could then find a place for
    // its files after all.
    if (getpwuid(k_unlisted)) GTEST_SKIP() << "the unlisted user has an entry here";
    app_fixture f(false, VLYN_LAUNCHER_PROBE, app_fixture::place::reachable_by_other_users);
    const std::string g = f.game("g");
    // After the game folder is made, since chmod needs it to exist.
    open_to_all(f, {g});
    // All three sources of a home are closed together: both variables are empty and the user id
    // has no account entry to ask.
    const auto r = f.run({g}, {}, {{"XDG_DATA_HOME", ""}, {"HOME", ""}}, {}, [] {
        // The user id goes last. Once it is dropped the process may no longer change its groups,
        // and the calls before it would fail.
        return setgroups(0, nullptr) == 0 && setgid(k_unlisted) == 0 && setuid(k_unlisted) == 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 1u) << r.out << r.err << launcher_test::read_file(f.fake + "/calls");
    EXPECT_EQ(d[0].message, "The game wouldn't start.");
    // The message names the remedy, so the part with the two variables is looked for and the
    // wording around it is left free.
    EXPECT_NE(d[0].informative.find("set HOME (or XDG_DATA_HOME)"), std::string::npos) << d[0].informative;
    EXPECT_FALSE(f.handed_over());
}

// Where the log goes, decided as an unprivileged user (root may write a
// read-only folder).
TEST(LauncherLogs, TheFirstWritableOfGameFolderApplicationFolderAndLibrary) {
    // One combination of writable folders. The third candidate, the launcher's own folder for its
    // data, is writable in every row, so there is always somewhere for the log to go.
    struct log_case {
        const char* name;
        bool game_writable, app_writable;
        // A label rather than a path, because the fixture that gives the paths exists only inside
        // the loop.
        std::string folder;  // "game", "app", "root"
    };
    const std::vector<log_case> cases = {
        {"a writable game folder", true, true, "game"},
        {"a read-only game folder: the folder that holds the application's", false, true, "app"},
        {"both read-only", false, false, "root"},
    };
    const passwd* nobody = getpwnam("nobody");
    const bool as_root = getuid() == 0;
    // Run by an ordinary user, the test needs no other account: the permissions bind that user
    // already.
    if (as_root && !nobody) GTEST_SKIP() << "no unprivileged account to drop to";
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_fixture f(false, VLYN_LAUNCHER_PROBE, app_fixture::place::reachable_by_other_users);
        const std::string g = f.game("g");
        // Made beforehand so that it can be opened to the unprivileged user; chmod on a missing
        // folder would do nothing.
        make_dirs(f.root());
        // Everything open to the unprivileged user but what the case closes.
        for (const std::string& d : {f.top, f.home, f.data, f.root(), f.config, f.app, f.fake, f.io, g})
            chmod(d.c_str(), 0777);
        // 0555 still lets the user list and enter the folder, so the game is found and checked as
        // usual; only creating the log in it fails.
        if (!c.game_writable) chmod(g.c_str(), 0555);
        // The second candidate is the folder around the application's, which is the top folder
        // here, so that is the one to close. Folders inside it that exist already stay writable.
        if (!c.app_writable) chmod(f.top.c_str(), 0555);
        const uid_t uid = nobody ? nobody->pw_uid : getuid();
        const gid_t gid = nobody ? nobody->pw_gid : getgid();
        const auto r = f.run({g}, {}, {}, {}, [as_root, uid, gid] {
            // Nothing to drop for an ordinary user, whose setgroups would fail and stop the start.
            if (!as_root) return true;
            return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
        });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // "app" maps to the top folder, not to f.app, for the same reason as above.
        const std::string want = c.folder == "game" ? g : c.folder == "app" ? f.top : f.root();
        EXPECT_TRUE(exists(want + "/last-run.log")) << want;
        EXPECT_TRUE(exists(want + "/logs"));
        // The log must be in one place only. f.app is in the list too, though no row expects a log
        // there, to catch one written inside the application's folder.
        for (const std::string& other : {g, f.top, f.app, f.root()}) {
            if (other == want) continue;
            EXPECT_FALSE(exists(other + "/last-run.log")) << other;
        }
    }
}

TEST(LauncherDialogs, TheMissingEngineAlertAndItsFirstButtonForgetsBeforeThePanel) {
    app_fixture f;
    // The fixture puts the fake in this place, so removing it is enough to make the application
    // incomplete.
    unlink((f.app + "/vlyn_recomp").c_str());
    f.prefs().set_string("gameFolderPath", f.game("r"));
    // The remembered choice is held under two keys, and both have to go: the checks below would
    // fail if only the path were cleared.
    f.prefs().set_data("gameFolderBookmark", {'x'});
    // Checked when the panel opens: by then nothing is remembered.
    const auto r = f.run({}, {"button 0", "cancel-panel"});
    EXPECT_EQ(r.status, 0);
    // Forgetting the folder isn't enough to end the run: the alert's first button leads on to the
    // panel, and the second scripted answer closes that.
    EXPECT_EQ(f.dialog_kinds(), (std::vector<std::string>{"alert: This app is missing the game engine.", "panel"}));
    EXPECT_EQ(f.dialogs()[0].style, "warning");
    EXPECT_FALSE(f.prefs().has("gameFolderPath"));
    EXPECT_FALSE(f.prefs().has("gameFolderBookmark"));
    // The trace file did not exist: its first line made it, the second was
    // appended.
    EXPECT_EQ(read_file(f.trace),
              "[alert] This app is missing the game engine. | Expected it at: / " + f.app +
                  "/vlyn_recomp /  / Rebuild the app with build_app.sh.\n"
                  "[picker] Pick the folder of the game's extracted files, or an image of its disc (.iso).\n");
}

TEST(LauncherDialogs, RefuseKeepsTheRememberedFolderAndARefusedRememberedOneIsForgotten) {
    {
        // First half: the refused folder is a new choice, so the earlier one, which this check
        // said nothing about, stays remembered.
        app_fixture f;
        const std::string kept = f.game("kept");
        f.prefs().set_string("gameFolderPath", kept);
        f.answer("check-game", "Another build.\n", "3");
        // The alert's first button goes back to the panel, and cancelling that ends the run with
        // the preference untouched.
        const auto r = f.run({f.game("chosen")}, {"button 0", "cancel-panel"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(f.dialog_kinds(),
                  (std::vector<std::string>{"alert: These files won't work with Vlyn Zentrel", "panel"}));
        EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), kept);
    }
    {
        // Second half: with no argument the remembered folder is the one checked and refused.
        // Kept, it would be refused again at every start.
        app_fixture f;
        f.prefs().set_string("gameFolderPath", f.game("old"));
        f.answer("check-game", "Another build.\n", "3");
        const auto r = f.run({});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(f.dialog_kinds(), (std::vector<std::string>{"alert: These files won't work with Vlyn Zentrel"}));
        EXPECT_FALSE(f.prefs().has("gameFolderPath"));
    }
}

// One answer of the fake to --unpack-iso and the launcher's whole course after it.
struct unpack_case {
    const char* name;
    std::string out, status;
    // Whether the fake leaves a game in the folder. Kept apart from the status so that "ok" with
    // status 0 and an empty folder can be tried: the launcher must look for the game and not rely
    // on the status alone.
    bool makes_game;
    std::vector<std::string> dialogs;
    // The text of the last dialog, since the progress dialog comes before the alert. Empty for the
    // accepted row, which ends without one.
    std::string informative;
};

TEST(LauncherUnpack, OutcomesOnTheFake) {
    // Bytes done and bytes in all. The dialog counts a GB as 1000000000 bytes, so this line reads
    // "0.5 of 1.0 GB".
    const std::string progress = "progress 500000000 1000000000\n";
    const std::string space = "Not enough free space to unpack the game (it needs about as much again as the image).";
    // A line counts as progress only with two numbers and a total above zero. "progress 1 0" and
    // "progress x 5" fail that, cause no update and are kept as ordinary text for the alert, while
    // the last piece, which has no line end, is left out of it.
    const std::vector<unpack_case> cases = {
        {"unpacked and accepted",
         progress + "ok\n",
         "0",
         true,
         {"progress", "update: 0.5 of 1.0 GB", "progress-end"},
         ""},
        {"status 1 after a progress line",
         progress + space + "\n",
         "1",
         false,
         {"progress", "update: 0.5 of 1.0 GB", "progress-end", "alert: The disc image couldn't be unpacked."},
         space},
        {"status 0 and no game",
         "ok\n",
         "0",
         false,
         {"progress", "progress-end", "alert: The disc image couldn't be unpacked."},
         "The unpacker stopped (status 0)."},
        {"status 3 with text",
         "Another build.\n\nThe one supported.\n",
         "3",
         false,
         {"progress", "progress-end", "alert: These files won't work with Vlyn Zentrel"},
         "Another build.\n\nThe one supported."},
        {"status 3 without text",
         "",
         "3",
         false,
         {"progress", "progress-end", "alert: These files won't work with Vlyn Zentrel"},
         "That disc image isn't the game's."},
        {"a progress form that is not one",
         "progress 1 0\nprogress x 5\nlast without newline",
         "1",
         false,
         {"progress", "progress-end", "alert: The disc image couldn't be unpacked."},
         "progress 1 0\nprogress x 5"},
    };
    for (const unpack_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_fixture f;
        write_file(f.top + "/Game.iso", "image");
        f.answer("unpack-iso", c.out, c.status);
        // An empty marker file is all the fake needs; it is the file's presence that counts.
        if (c.makes_game) write_file(f.fake + "/unpack-iso.game", "");
        const auto r = f.run({f.top + "/Game.iso"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(f.dialog_kinds(), c.dialogs);
        // The folder takes the image's name without its ending and lies in the launcher's data
        // folder, not beside the image.
        const std::string folder = f.root() + "/Game";
        // The image is checked before anything is unpacked, in the failing rows too, so the first
        // two calls are the same for every case.
        EXPECT_EQ(f.calls()[0], "--check-iso " + f.top + "/Game.iso");
        EXPECT_EQ(f.calls()[1], "--unpack-iso " + f.top + "/Game.iso " + folder);
        if (c.makes_game) {
            EXPECT_TRUE(f.handed_over());
            // The unpacked folder is remembered, not the image.
            EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), folder);
            // The trace puts each dialog on one line and writes a line break in its text as " / ",
            // which is why the folder follows a slash and a space.
            EXPECT_TRUE(
                lines_in_order(read_file(f.trace),
                               {"[alert] Unpacking Game.iso\u2026 | This happens once. The files go to: / " + folder,
                                "[progress] 0.5 of 1.0 GB"}));
            // Once more: no check of the image, no unpacking.
            unlink((f.fake + "/calls").c_str());
            // Calls and records pile up over the runs of one fixture. Cleared here, the lists
            // below hold the second start alone.
            unlink(f.records.c_str());
            const auto again = f.run({f.top + "/Game.iso"});
            EXPECT_EQ(again.status, 0);
            EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-game " + folder, folder}));
            EXPECT_TRUE(f.dialogs().empty());
        } else {
            // After a failed unpacking the folder is removed, so the next start begins from
            // nothing instead of finding a part of a game.
            EXPECT_FALSE(exists(folder));
            const auto d = f.dialogs();
            ASSERT_FALSE(d.empty());
            EXPECT_EQ(d.back().informative, c.informative);
        }
    }
}

TEST(LauncherUnpack, CancelEndsTheChildEvenWhenItIgnoresSigterm) {
    app_fixture f;
    write_file(f.top + "/Game.iso", "image");
    // One progress line, then ten minutes of silence, deaf to SIGTERM.
    f.answer("unpack-iso", "progress 1 100\nok\n", "0", 600000);
    // Without this marker the fake would end at the first signal, and the road through SIGKILL
    // would not be tried.
    write_file(f.fake + "/ignore-term", "");
    const auto r = f.run({f.top + "/Game.iso"}, {"cancel-progress 1", "cancel-panel"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 1 and 100 bytes both round to 0.0 GB. The update still matters: it is what the scripted
    // cancel waits for, so the child is known to be running by then.
    EXPECT_EQ(f.dialog_kinds(),
              (std::vector<std::string>{"progress", "update: 0.0 of 0.0 GB", "progress-end", "panel"}));
    // The panel is back five seconds after the Cancel: SIGTERM, five
    // seconds of grace, then SIGKILL. The bound above leaves a loaded
    // machine room for a kill, a reaping and a panel, far below the
    // child's pause.
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 4u);
    // From the end of the progress dialog to the opening of the panel, the last two of the four
    // records.
    const int64_t back_after = d[3].at_ms - d[2].at_ms;
    EXPECT_GE(back_after, 5000) << "the grace of SIGTERM";
    EXPECT_LT(back_after, 5000 + 20000) << "the panel is back soon after the SIGKILL";
    EXPECT_FALSE(exists(f.root() + "/Game"));
    // The child is gone, not left running after the launcher.
    const pid_t child = atoi(read_file(f.fake + "/unpack-iso.pid").c_str());
    // An empty or missing file reads as 0, and kill with 0 would address the test's own process
    // group, so the number is checked first.
    ASSERT_GT(child, 0);
    // Signal 0 only asks whether the process exists. A child that was killed but not yet reaped
    // would still count as existing, so this covers the reaping too.
    EXPECT_NE(kill(child, 0), 0);
}

// Waits until the file is there; whether it came.
bool comes(const std::string& path, int ms = 60000) {
    // Measured on the monotonic clock, so a change of the system time can neither shorten nor
    // stretch the wait. The long default costs nothing when the file comes, since it is looked for
    // every 10 ms.
    const int64_t end = vlyn_test::monotonic_ms() + ms;
    while (!exists(path)) {
        if (vlyn_test::monotonic_ms() > end) return false;
        usleep(10000);
    }
    return true;
}

// The unpacker's temporary files below the folder (".vlyn-unpack-", its
// process number, "-", a serial).
std::vector<std::string> temporaries_below(const std::string& folder) {
    const std::string prefix = ".vlyn-unpack-";
    std::vector<std::string> out;
    // With an error code the walk doesn't throw: a folder that is missing or can't be read just
    // ends the loop. An empty result therefore doesn't prove that the folder exists.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The digit after the prefix tells a temporary file from ".vlyn-unpack-folder", the marker
        // that starts the same way and may rightly stay in the folder.
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() && isdigit(name[prefix.size()]))
            out.push_back(it->path().string());
    }
    return out;
}

// The launcher and its unpacker killed part-way (a logout, a crash), the
// game's executable already written: the next start with the image
// unpacks it again from the start, with no temporary file left, and only
// then takes the folder as the game's.
TEST(LauncherUnpack, AnUnpackingKilledPartWayIsDoneAgainFromTheStart) {
    app_fixture f;
    const std::string image = f.top + "/Game.iso";
    const std::string folder = f.root() + "/Game";
    write_file(image, "image");
    f.answer("unpack-iso", "progress 1 100\nok\n", "0", 600000);
    // Makes the fake write part of the game before its long pause, so that the kill below finds
    // default.xbe in place and a temporary file beside it.
    write_file(f.fake + "/unpack-iso.early", "");
    // The last argument is called with the launcher's process number while it runs, which is the
    // moment to interrupt it.
    const auto killed = f.run({image}, {}, {}, {}, {}, [&](pid_t launcher) {
        ASSERT_TRUE(comes(f.fake + "/unpack-iso.pid"));
        const pid_t child = atoi(read_file(f.fake + "/unpack-iso.pid").c_str());
        ASSERT_GT(child, 0);
        // The launcher goes first. Left alive, it would see its child end, treat that as a failed
        // unpacking and remove the folder, and nothing half-made would be left to test.
        kill(launcher, SIGKILL);
        kill(child, SIGKILL);
    });
    // A process ended by a signal is reported as 128 plus its number, 137 for SIGKILL.
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // These two make sure the interruption really left a misleading folder, one with the
    // executable in it. Without that the second start would prove nothing.
    ASSERT_TRUE(exists(folder + "/default.xbe")) << "half of it stays";
    ASSERT_FALSE(temporaries_below(folder).empty());

    // The fake's settings are files and outlast a run, so the early writing and the pause have to
    // be taken away before a start that should complete.
    unlink((f.fake + "/unpack-iso.early").c_str());
    unlink((f.fake + "/unpack-iso.pause").c_str());
    unlink((f.fake + "/calls").c_str());
    f.answer("unpack-iso", "ok\n", "0");
    write_file(f.fake + "/unpack-iso.game", "");
    const auto again = f.run({image});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // The whole course again, from the image's check on. Had the launcher trusted the default.xbe
    // it found, the list would begin with --check-game.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-iso " + image, "--unpack-iso " + image + " " + folder,
                                                   "--check-game " + folder, folder}));
    EXPECT_TRUE(f.handed_over());
    EXPECT_EQ(temporaries_below(folder), std::vector<std::string>{}) << "no temporary file left";
    // This second, complete unpacking by the fake makes no Media, so one found here would be left
    // from the first.
    EXPECT_FALSE(exists(folder + "/Media")) << "nothing of the killed unpacking";

    // Completed: the next start takes the folder at once.
    unlink((f.fake + "/calls").c_str());
    EXPECT_EQ(f.run({image}).status, 0);
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-game " + folder, folder}));
}

// The image opened twice at once (two double clicks): one launcher
// unpacks, the other says so and quits; one unpacking, one game.
TEST(LauncherUnpack, TwoLaunchersOnOneImageUnpackOnceAndStartOneGame) {
    app_fixture f;
    const std::string image = f.top + "/Game.iso";
    const std::string folder = f.root() + "/Game";
    write_file(image, "image");
    f.answer("unpack-iso", "progress 1 100\nok\n", "0");
    write_file(f.fake + "/unpack-iso.game", "");
    // Holds the fake's unpacking open until the file "gate" appears, so the two launchers overlap
    // by design and not by luck.
    write_file(f.fake + "/unpack-iso.gate", "");
    // The second launcher writes its dialogs and its trace to files of its own; in shared ones it
    // would be unclear who showed the alert.
    const std::string second_records = f.io + "/records-second";
    vlyn_test::child_result second;
    const auto first = f.run({image}, {}, {}, {}, {}, [&](pid_t) {
        // The unpacker's process number is on disk, so the first launcher is already past its
        // check and busy with the folder.
        ASSERT_TRUE(comes(f.fake + "/unpack-iso.pid"));
        second = f.run({image}, {"button 1"},
                       {{"VLYN_TEST_RECORDS", second_records}, {"VLYN_LAUNCHER_TRACE", f.io + "/trace-second"}});
        // Only after the second start has ended, so the first can't finish while the second is
        // still deciding.
        write_file(f.fake + "/gate", "");
    });
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    const auto d = f.dialogs_in(second_records);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "The disc image couldn't be unpacked.");
    EXPECT_EQ(d[0].informative,
              "This disc image is being unpacked already, by another start of Vlyn Zentrel. The game starts there "
              "once it is done.");
    // Both launchers use the same fake and so the same list. One check and one unpacking in it
    // mean that the second start asked the main program nothing at all.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-iso " + image, "--unpack-iso " + image + " " + folder,
                                                   "--check-game " + folder, folder}));
    EXPECT_TRUE(f.handed_over());
}

// A second launcher started while the first runs (an item opened from the
// desktop): where the session has a bus, it hands its item to the first as
// an open request and ends, and the first takes it; no second launcher
// runs the item.
TEST(LauncherInstance, ASecondStartHandsItsItemToTheLauncherRunning) {
    app_fixture f;
    // A bus of the test's own, so a launcher running in the user's real session can't take the
    // item. It has to outlive both starts.
    session_bus bus;
    ASSERT_FALSE(bus.address.empty()) << "no dbus-daemon";
    const std::string g = f.game("g");
    const std::vector<std::pair<std::string, std::string>> on_bus = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
    const std::string second_records = f.io + "/records-second";
    vlyn_test::child_result second;
    // The first shows the panel (nothing given, nothing remembered) and
    // leaves it open while the second starts.
    const auto first = f.run({}, {"linger 60000"}, on_bus, {}, {}, [&](pid_t) {
        // The first record is the panel's, so the first launcher is up and waiting before the
        // second one starts.
        ASSERT_TRUE(comes(f.records));
        // A copy, so that the separate records file applies to the second start alone.
        auto env = on_bus;
        env.push_back({"VLYN_TEST_RECORDS", second_records});
        second = f.run({g}, {}, env, f.top);
    });
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    // The one sign the second start gives of itself. Without a dialog, this line on stderr tells
    // someone at a terminal where the item went.
    EXPECT_NE(second.err.find("[LAUNCHER] Vlyn Zentrel is running already: the item went to it.\n"), std::string::npos)
        << second.err;
    EXPECT_FALSE(exists(second_records)) << "the second showed no dialog";
    // The first took the item: one check, one hand-over, the item's.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-game " + g, g}));
    ASSERT_TRUE(f.handed_over());
    EXPECT_EQ(f.run_args(), (std::vector<std::string>{f.app + "/vlyn_recomp", g}));
    // The request closes the open panel and goes straight on to the game: no second panel and no
    // alert.
    EXPECT_EQ(f.dialog_kinds(), std::vector<std::string>{"panel"});
}

// The unpack folder is named after the image and lies beside the launcher's own folders, so some
// names would collide with them or mean a folder itself. Those get another name: "save.iso"
// unpacks to "disc save", "..iso" to "disc ." and ".xiso.iso" to plain "disc".
TEST(LauncherUnpack, HostileImageNamesTouchNothingOfTheLibrary) {
    struct name_case {
        std::string image, folder;
    };
    const std::vector<name_case> cases = {
        {"save.iso", "disc save"}, {"..iso", "disc ."}, {".xiso.iso", "disc"}, {"logs.iso", "disc logs"}};
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.image);
        app_fixture f;
        // One example of each thing that shares the folder with unpacked games: saved games, old
        // logs and another game.
        make_dirs(f.root() + "/save");
        write_file(f.root() + "/save/slot", "saved");
        make_dirs(f.root() + "/logs");
        write_file(f.root() + "/logs/run-1.log", "log");
        make_dirs(f.root() + "/Other");
        write_file(f.root() + "/Other/default.xbe", "xbe");
        make_dirs(f.top + "/imgs");
        write_file(f.top + "/imgs/" + c.image, "image");
        // The unpacking is made to fail because a failure deletes the unpack folder. With a wrong
        // name that deletion would hit the saves or the logs, and the checks below would show it.
        f.answer("unpack-iso", "Broken image.\n", "1");
        const auto r = f.run({f.top + "/imgs/" + c.image});
        EXPECT_EQ(r.status, 0);
        // at(1) throws when there was no second call, where an index would read past the end.
        EXPECT_EQ(f.calls().at(1), "--unpack-iso " + f.top + "/imgs/" + c.image + " " + f.root() + "/" + c.folder);
        EXPECT_EQ(read_file(f.root() + "/save/slot"), "saved");
        EXPECT_EQ(read_file(f.root() + "/logs/run-1.log"), "log");
        EXPECT_EQ(read_file(f.root() + "/Other/default.xbe"), "xbe");
        // The renamed folder is cleaned up after the failure like one with an ordinary name.
        EXPECT_FALSE(exists(f.root() + "/" + c.folder));
    }
}

TEST(LauncherUnpack, AHalfWrittenUnpackFolderOfTheLauncherIsRemovedFirst) {
    app_fixture f;
    write_file(f.top + "/Game.iso", "image");
    make_dirs(f.root() + "/Game/Media");
    // This marker is what tells the launcher that it made the folder itself and may delete it. The
    // next test has the same situation without it.
    write_file(f.root() + "/Game/.vlyn-unpack-folder", "");
    write_file(f.root() + "/Game/Media/half", "cut");
    f.answer("unpack-iso", "ok\n", "0");
    write_file(f.fake + "/unpack-iso.game", "");
    const auto r = f.run({f.top + "/Game.iso"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(f.handed_over());
    // Gone, though the new unpacking doesn't write a file of that name: the old folder was removed
    // as a whole, not written over.
    EXPECT_FALSE(exists(f.root() + "/Game/Media/half"));
    EXPECT_TRUE(exists(f.root() + "/Game/default.xbe"));
}

TEST(LauncherUnpack, AnEntryInTheWayThatTheLauncherDidNotMakeIsLeftAlone) {
    app_fixture f;
    write_file(f.top + "/Thing.iso", "image");
    make_dirs(f.root() + "/Thing");
    // No marker in the folder, so it counts as the user's and must survive, even though it blocks
    // the name the image would get.
    write_file(f.root() + "/Thing/mine", "the user's");
    const auto r = f.run({f.top + "/Thing.iso"});
    EXPECT_EQ(r.status, 0);
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].message, "The disc image couldn't be unpacked.");
    // The text starts with the full path, so the user can find the entry. Only that beginning is
    // compared.
    EXPECT_EQ(d[0].informative.rfind(f.root() + "/Thing is in the way", 0), 0u) << d[0].informative;
    EXPECT_EQ(read_file(f.root() + "/Thing/mine"), "the user's");
    // The image is still checked, but the unpacker is never started on a folder that isn't the
    // launcher's.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"--check-iso " + f.top + "/Thing.iso"}));
}

// The real main program unpacks the build's disc image; the second start
// takes the unpack folder at once.
TEST(LauncherUnpack, TheRealMainProgramUnpacksOnceAndHandsOver) {
    // true puts the real main program in the fake's place, so nothing is scripted here and the
    // result depends on the files it really writes.
    app_fixture f(true);
    const auto r = f.run({VLYN_SYNTHETIC_IMAGE}, {}, f.main_program_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string folder = f.root() + "/game";
    EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), folder);
    EXPECT_TRUE(exists(folder + "/default.xbe"));
    const std::string trace = read_file(f.trace);
    // "*" stands for any rest of a line: the folder's path and the progress figures depend on the
    // machine and the image.
    EXPECT_TRUE(lines_in_order(trace, {"[alert] Unpacking game.iso*", "[progress] *"})) << trace;
    // Written by the game as it ends, so the hand-over led to a run that reached its own exit and
    // not just to a started process.
    EXPECT_NE(read_file(folder + "/last-run.log").find("HalReturnToFirmware: routine=2 - title is exiting"),
              std::string::npos);

    // With the old trace removed, any dialog of the second start would make the file again, so its
    // absence below means that none was shown.
    unlink(f.trace.c_str());
    const auto again = f.run({VLYN_SYNTHETIC_IMAGE}, {}, f.main_program_env());
    ASSERT_EQ(again.status, 0);
    EXPECT_FALSE(exists(f.trace)) << read_file(f.trace);
    EXPECT_TRUE(exists(folder + "/logs"));
}

}  // namespace
