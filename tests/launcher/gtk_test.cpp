// The launcher's dialogs on GTK, on the tests' display: the alerts and the
// panel driven from inside their modal loops by the GTK probe (a launcher
// with a scripted user), the progress dialog's Cancel, and the real
// launcher end to end, keys pressed with xdotool. Without a display the
// launcher speaks through the terminal.
#include "tests/launcher/app_fixture.h"
#include "tests/support/display.h"
#include "tests/support/gtk_probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/syscall.h>

namespace {

using launcher_test::app_fixture;
using launcher_test::exists;
using launcher_test::make_dirs;
using launcher_test::read_file;
using launcher_test::write_file;
using vlyn_test::lines_in_order;

std::vector<std::pair<std::string, std::string>> display_env() {
    std::string why;
    EXPECT_TRUE(vlyn_test::use_test_display(&why)) << why;
    const char* d = getenv("DISPLAY");
    return {{"DISPLAY", d ? d : ""}};
}

std::string shot_dir() {
    make_dirs(VLYN_SHOT_DIR);
    return VLYN_SHOT_DIR;
}

const std::string k_no_image_text =
    "That folder has no default.xbe in it, so it isn't the game's files: the game's folder has default.xbe and "
    "Media in it. Pick that folder, or an image of the disc (.iso).";

struct alert_case {
    const char* kind;  // "fail", "refuse", "ask"
    const char* step;  // "first", "last", "close", "escape"
    int answer;
    bool panel_next;  // else the launcher ends
};

TEST(LauncherGtk, AlertsShowTheirTextsAndButtonsAndTheAnswerLeadsOn) {
    const std::vector<alert_case> cases = {
        {"fail", "first", 0, true},   {"fail", "last", 1, false},   {"fail", "close", -1, false},
        {"refuse", "first", 0, true}, {"refuse", "last", 1, false}, {"refuse", "close", -1, false},
        {"ask", "first", 0, true},    {"ask", "last", 1, false},    {"ask", "close", -1, false},
        {"ask", "escape", -1, false},
    };
    const auto env = display_env();
    for (const alert_case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.step);
        app_fixture f(false, VLYN_LAUNCHER_GTK_PROBE);
        std::vector<std::string> args;
        std::string message, informative, buttons, style = "warning";
        if (std::string(c.kind) == "fail") {
            // The missing engine.
            unlink((f.app + "/vlyn_recomp").c_str());
            f.prefs().set_string("gameFolderPath", f.game("remembered"));
            message = "This app is missing the game engine.";
            informative = "Expected it at:\n" + f.app + "/vlyn_recomp\n\nRebuild the app with build_app.sh.";
            buttons = "Choose Game\u2026|Quit";
        } else if (std::string(c.kind) == "refuse") {
            f.answer("check-game", "There is no default.xbe here.\n", "2");
            args = {f.game("g")};
            message = "These files won't work with Vlyn Zentrel";
            informative = "There is no default.xbe here.";
            buttons = "Choose Other Files\u2026|Quit";
        } else {
            make_dirs(f.top + "/empty");
            args = {f.top + "/empty"};
            message = "Where is Harbor Nights?";
            informative = k_no_image_text;
            buttons = "Choose\u2026|Quit";
            style = "plain";
        }
        const auto r = f.run(args, {c.step, "cancel"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto d = f.dialogs();
        ASSERT_EQ(d.size(), c.panel_next ? 2u : 1u) << read_file(f.records);
        EXPECT_EQ(d[0].kind, "alert");
        EXPECT_EQ(d[0].style, style);
        EXPECT_EQ(d[0].message, message);
        EXPECT_EQ(d[0].informative, informative);
        EXPECT_EQ(d[0].buttons, buttons);
        EXPECT_EQ(d[0].prompt, buttons.substr(0, buttons.find('|')));  // the default: the first
        EXPECT_EQ(d[0].answer, c.answer);
        if (c.panel_next) {
            EXPECT_EQ(d[1].kind, "panel");
        }
        EXPECT_TRUE(f.calls().empty() || std::string(c.kind) == "refuse");
        // The failure's first button forgets the remembered folder first.
        if (std::string(c.kind) == "fail") {
            EXPECT_EQ(f.prefs().has("gameFolderPath"), !c.panel_next);
        }
    }
}

struct panel_case {
    const char* name;
    std::function<std::string(app_fixture&)> step;  // the script lines ("@" the top folder)
    std::string started_in;                         // where the launcher starts ("@" the top folder)
    std::vector<std::string> calls;                 // the fake's starts
    std::string remembered = {};                    // gameFolderPath afterwards, when it matters
};

// A game folder as the disc's files make it: "default.xbe" beside "Media",
// whose row GTK puts first.
std::string disc_folder(app_fixture& f, const std::string& relative) {
    const std::string g = f.game(relative);
    make_dirs(g + "/Media");
    write_file(g + "/Media/sound.bin", "media");
    return g;
}

// The panel driven as a user does it, the pointer and the keys moved with
// xdotool: rows GTK selects by itself are no answer, a row the user picks
// or a path typed is.
TEST(LauncherGtk, ThePanelHandsTheChosenItemToUse) {
    const std::vector<panel_case> cases = {
        {"a folder clicked",
         [](app_fixture& f) { return "select " + disc_folder(f, "g"); },
         "@",
         {"--check-game @/g", "@/g"}},
        {"a file clicked",
         [](app_fixture& f) {
             write_file(f.top + "/x.iso", "not an image");
             f.answer("check-iso", "Not a disc image.\n", "4");
             return "select " + f.top + "/x.iso";
         },
         "@",
         {"--check-iso @/x.iso"}},
        {"the game folder opened, nothing clicked in it: the folder on show",
         [](app_fixture& f) { return "open " + disc_folder(f, "g") + "\nuse"; },
         "@",
         {"--check-game @/g", "@/g"},
         "@/g"},
        {"nothing clicked in the folder it opens on: the one started in",
         [](app_fixture& f) {
             disc_folder(f, "g");
             return std::string("use");
         },
         "@/g",
         {"--check-game @/g", "@/g"}},
        {"a path typed",
         [](app_fixture& f) { return "type " + disc_folder(f, "g"); },
         "@",
         {"--check-game @/g", "@/g"}},
        {"a folder opened, then a row in it clicked",
         [](app_fixture& f) {
             disc_folder(f, "outer/inner");
             return "open " + f.top + "/outer\nselect " + f.top + "/outer/inner";
         },
         "@",
         {"--check-game @/outer/inner", "@/outer/inner"},
         "@/outer/inner"},
        {"cancelled", [](app_fixture&) { return std::string("cancel"); }, "@", {}},
    };
    const auto env = display_env();
    const auto at = [](const app_fixture& f, std::string s) {
        for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, f.top);
        return s;
    };
    for (const panel_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_fixture f(false, VLYN_LAUNCHER_GTK_PROBE);
        const std::string step = c.step(f);
        // The launcher starts with 0, 1 and 2 alone, as from the desktop.
        const auto r = f.run({}, {step, "last"}, env, at(f, c.started_in), [] {
            syscall(SYS_close_range, 3u, ~0u, 0u);
            return true;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto d = f.dialogs();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].kind, "panel");
        EXPECT_EQ(d[0].message, "Choose the game");
        EXPECT_EQ(d[0].informative, "Pick the folder of the game's extracted files, or an image of its disc (.iso).");
        EXPECT_EQ(d[0].prompt, "Use This");
        std::vector<std::string> want;
        for (const std::string& s : c.calls) want.push_back(at(f, s));
        EXPECT_EQ(f.calls(), want);
        if (!c.remembered.empty()) {
            EXPECT_EQ(f.prefs().get_string("gameFolderPath").value_or(""), at(f, c.remembered));
        }
        // Nothing that the desktop's libraries opened (the display's
        // connection, the chooser's folder watches) reaches the game.
        if (f.handed_over()) {
            EXPECT_EQ(launcher_test::lines_of(read_file(f.fake + "/run/fds")).size(), 3u)
                << read_file(f.fake + "/run/fds");
        }
    }
}

TEST(LauncherGtk, CancelOfTheProgressDialogEndsTheChildAndOpensThePanel) {
    const auto env = display_env();
    app_fixture f(false, VLYN_LAUNCHER_GTK_PROBE);
    write_file(f.top + "/Game.iso", "image");
    f.answer("check-iso", "ok\n", "0");
    // One progress line, then ten minutes of silence; the bound on a child
    // deaf to SIGTERM is held by the scripted dialogs' test.
    f.answer("unpack-iso", "progress 1 100\nok\n", "0", 600000);
    const auto r = f.run({f.top + "/Game.iso"}, {"cancel", "cancel"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto d = f.dialogs();
    ASSERT_EQ(d.size(), 2u) << read_file(f.records);
    EXPECT_EQ(d[0].kind, "progress");
    EXPECT_EQ(d[0].message, "Unpacking Game.iso\u2026");
    EXPECT_EQ(d[0].informative, "This happens once. The files go to:\n" + f.root() + "/Game");
    EXPECT_EQ(d[0].buttons, "Cancel");
    EXPECT_EQ(d[1].kind, "panel");
    EXPECT_FALSE(exists(f.root() + "/Game"));
    const pid_t child = pid_t(atoi(read_file(f.fake + "/unpack-iso.pid").c_str()));
    ASSERT_GT(child, 0);
    EXPECT_NE(kill(child, 0), 0) << "the unpacker is still running";
    EXPECT_TRUE(
        lines_in_order(read_file(f.trace), {"[alert] Unpacking Game.iso*", "[progress] 0.0 of 0.0 GB", "[picker] *"}));
}

// The real launcher and main program from the application folder.
struct real_gtk_app : app_fixture {
    real_gtk_app() : app_fixture(true, VLYN_LAUNCHER_PATH) {
        // The unpacker runs as it is, then keeps its output open a moment,
        // so that its dialog stays on the screen long enough to be taken.
        rename((app + "/vlyn_recomp").c_str(), (app + "/vlyn_recomp.real").c_str());
        write_file(app + "/vlyn_recomp",
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "if [ \"$1\" = --unpack-iso ]; then \"$here/vlyn_recomp.real\" \"$@\"; s=$?; sleep 2; exit $s; fi\n"
                   "exec \"$here/vlyn_recomp.real\" \"$@\"\n",
                   0755);
    }
};

// Waits for a trace line starting with prefix; whether it came.
bool trace_has(const app_fixture& f, const std::string& prefix, int ms = 60000) {
    const int64_t end = vlyn_test::monotonic_ms() + ms;
    while (vlyn_test::monotonic_ms() < end) {
        if (lines_in_order(read_file(f.trace), {prefix + "*"})) return true;
        usleep(20000);
    }
    return false;
}

// Another start hands its item over while the panel is on show (through
// the session bus): the item is taken there, and when its road ends the
// application (a refusal's Quit), the panel goes too and the launcher ends.
TEST(LauncherGtk, AnItemHandedOverWhileThePanelShowsIsTakenThere) {
    const auto env = display_env();
    struct row {
        const char* name;
        bool refused;
    } const rows[] = {{"a game folder: handed over to the game", false}, {"refused, then Quit", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        app_fixture f(false, VLYN_LAUNCHER_GTK_PROBE);
        launcher_test::session_bus bus;
        ASSERT_FALSE(bus.address.empty()) << "no dbus-daemon";
        const std::string g = f.game("g");
        if (r.refused) f.answer("check-game", "Another build.\n", "3");
        auto bus_env = env;
        bus_env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.address});
        vlyn_test::child_result second;
        const auto first = f.run({}, {"wait", "last"}, bus_env, {}, {}, [&](pid_t) {
            // The panel on show, and seen by the hand.
            const int64_t end = vlyn_test::monotonic_ms() + 60000;
            while (f.dialogs().empty() && vlyn_test::monotonic_ms() < end) usleep(20000);
            ASSERT_EQ(f.dialogs().size(), 1u);
            second = f.run({g}, {}, bus_env, f.top);
        });
        EXPECT_EQ(first.status, 0) << first.out << first.err << read_file(f.trace);
        EXPECT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_NE(second.err.find("[LAUNCHER] Vlyn Zentrel is running already: the item went to it."),
                  std::string::npos)
            << second.err;
        const std::vector<std::string> calls = r.refused ? std::vector<std::string>{"--check-game " + g}
                                                         : std::vector<std::string>{"--check-game " + g, g};
        EXPECT_EQ(f.calls(), calls);
        const auto d = f.dialogs();
        ASSERT_GE(d.size(), 1u);
        EXPECT_EQ(d[0].kind, "panel");
        if (r.refused) {
            ASSERT_EQ(d.size(), 2u) << read_file(f.records);
            EXPECT_EQ(d[1].message, "These files won't work with Vlyn Zentrel");
            EXPECT_EQ(d[1].answer, 1);
        }
    }
}

// The visible window of the process, through xdotool; "" when none came.
std::string window_of(pid_t pid) {
    vlyn_test::program_options o;
    o.argv = {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)};
    o.deadline_ms = 30000;
    const auto r = vlyn_test::run_program(o);
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

// The screen as a PNG, taken through GDK on the tests' display.
void keep_screen(const std::string& name) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkPixbuf* p = vlyn_test::screenshot(shot_dir() + "/" + name + ".png");
    ASSERT_TRUE(p);
    g_object_unref(p);
}

TEST(LauncherGtk, EndToEndTheDiscImageShowsTheProgressDialogAndHandsOver) {
    auto env = display_env();
    real_gtk_app f;
    for (const auto& e : f.main_program_env()) env.push_back(e);
    const auto r = f.run({VLYN_SYNTHETIC_IMAGE}, {}, env, {}, {}, [&](pid_t pid) {
        if (!trace_has(f, "[progress] ")) return;
        EXPECT_FALSE(window_of(pid).empty());
        keep_screen("launcher-progress");
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string folder = f.root() + "/game";
    EXPECT_TRUE(lines_in_order(read_file(f.trace), {"[alert] Unpacking game.iso\u2026 | This happens once. The files "
                                                    "go to: / " +
                                                        folder,
                                                    "[progress] *"}))
        << read_file(f.trace);
    const std::string log = read_file(folder + "/last-run.log");
    EXPECT_NE(log.find("[KERNEL] HalReturnToFirmware: routine=2 - title is exiting"), std::string::npos) << log;
}

TEST(LauncherGtk, EndToEndAZipFileIsRefusedAndEscapeQuits) {
    const auto env = display_env();
    real_gtk_app f;
    write_file(f.top + "/game.zip", std::string("PK\x03\x04", 4) + std::string(4096, '\0'));
    const auto r = f.run({f.top + "/game.zip"}, {}, env, {}, {}, [&](pid_t pid) {
        if (!trace_has(f, "[alert] These files won't work with Vlyn Zentrel | ")) return;
        const std::string window = window_of(pid);
        ASSERT_FALSE(window.empty());
        keep_screen("launcher-refusal");
        vlyn_test::program_options o;
        o.argv = {"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Escape"};
        o.deadline_ms = 30000;
        EXPECT_EQ(vlyn_test::run_program(o).status, 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto trace = launcher_test::lines_of(read_file(f.trace));
    ASSERT_EQ(trace.size(), 1u) << read_file(f.trace);  // no panel after it
    EXPECT_EQ(trace[0].rfind("[alert] These files won't work with Vlyn Zentrel | ", 0), 0u);
}

// No display at all, or one that refuses: the terminal's dialogs, said
// once on the standard error. Runs without the display fixture.
TEST(LauncherTerminal, WithoutADisplayTheDialogsUseTheTerminalAndSaySoOnce) {
    const std::string said = "[LAUNCHER] No display could be opened: the dialogs speak through the terminal.";
    for (const char* display : {"", ":65000"}) {
        SCOPED_TRACE(display);
        app_fixture f(false, VLYN_LAUNCHER_PATH);
        make_dirs(f.top + "/empty");
        std::vector<std::pair<std::string, std::string>> env;
        if (display[0]) env.push_back({"DISPLAY", display});
        const auto r = f.run({f.top + "/empty"}, {}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t count = 0;
        for (size_t at = 0; (at = r.err.find(said, at)) != std::string::npos; at += said.size()) count++;
        EXPECT_EQ(count, 1u) << r.err;
        // The alert on the terminal: no terminal to answer on, so it quits.
        EXPECT_NE(r.err.find("Where is Harbor Nights?"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(no terminal to answer on: Quit)"), std::string::npos) << r.err;
    }
}

}  // namespace
