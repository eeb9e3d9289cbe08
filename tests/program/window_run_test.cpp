// The windowed run on the tests' display, end to end: the test title in a
// real window, its keys pressed by the key script and read by the title's
// USB gamepad, and the close request a user's close button sends.
#include "tests/program/run_recomp.h"
#include "tests/support/display.h"
#include "tests/support/files.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t>& title_image() {
    static const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    return image;
}

struct WindowGtkRun : ::testing::Test {
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vlyn_test::use_test_display(&why)) << why;
        dir = fs::temp_directory_path() / ("vlyn_window_run_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "game");
        fs::create_directories(dir / "config");
        write_file_bytes((dir / "game" / "default.xbe").string(), title_image());
    }
    void TearDown() override { fs::remove_all(dir); }

    // The run with its standard error in a file (the run writes more than a
    // pipe holds while the test looks at its window).
    run_result run(std::vector<std::pair<std::string, std::string>> env, std::function<void(pid_t)> while_running) {
        run_options o;
        o.cwd = dir.string();
        o.args = {(dir / "game").string()};
        o.env = {{"DISPLAY", getenv("DISPLAY")},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"RECOMP_WINDOW", "1"},
                 {"RECOMP_GL", "1"},
                 {"RECOMP_VBLANK", "1"},
                 {"RECOMP_PB_EXEC", "1"}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        const std::string err_path = (dir / "err.txt").string();
        o.in_child = [err_path] {
            const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return fd >= 0 && dup2(fd, 2) == 2;
        };
        o.while_running = std::move(while_running);
        o.deadline_ms = 60000;
        run_result r = run_recomp(o);
        std::ifstream in(err_path);
        std::stringstream text;
        text << in.rdbuf();
        r.err = text.str();
        return r;
    }
    fs::path dir;
};

// The top-level window of that title on the display, or 0.
Window find_window(Display* d, const char* title) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (strcmp(name, title) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// The title's window once it is mapped, or 0 after 30 s: a sanitizer build on
// a busy machine maps it late.
Window wait_for_window(Display* d) {
    Window w = 0;
    for (int i = 0; i < 1500 && !w; i++) {
        w = find_window(d, "Harbor Nights");
        if (!w) usleep(20000);
    }
    return w;
}

TEST_F(WindowGtkRun, KeysOfTheKeyScriptReachTheTitlesGamepad) {
    // Return at 1 s and Space at 1.5 s, again every second: the title's
    // gamepad scene reads its reports once it has enumerated the gamepad,
    // which a loaded machine reaches late.
    std::string keys;
    for (int i = 0; i < 24; i++) keys += std::to_string(1 + i) + " 36;" + std::to_string(1 + i) + ".5 49;";
    const run_result r = run({{"RECOMP_USB", "1"}, {"RECOMP_KEY_SCRIPT", keys}}, nullptr);
    // The down lines' times follow the pump, which a loaded machine runs late.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        lines_in_order(r.err, {"[WIN] key script: 48 presses", "[WIN] key 36 down at *", "[WIN] key 49 down at *",
                               "[GUEST] title: the USB gamepad enumerated and its reports showed start, then A"}))
        << r.err;
    // 1280 x 960 is asked for; the tests' screen may fit it smaller.
    EXPECT_NE(r.err.find(" window open (OpenGL: drawn on the main thread), window number "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("could not open a window"), std::string::npos) << r.err;
}

// The close button's request: the window stays (the program never
// destroys it) and the run ends from its loop with status 0.
TEST_F(WindowGtkRun, TheCloseRequestEndsTheRun) {
    bool sent = false, still_there = false;
    const run_result r = run({{"RECOMP_CMDLINE", "play"}}, [&](pid_t) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        const Window w = wait_for_window(d);
        if (w) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
            XFlush(d);
            sent = true;
            usleep(100000);
            still_there = find_window(d, "Harbor Nights") != 0;
        }
        XCloseDisplay(d);
    });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_TRUE(still_there);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nWindow closed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" scenes passed"), std::string::npos) << "the title ended first";
}

// Ctrl+Q is the Quit item's key: the close road, status 0. The key is sent
// as a core X event, which GTK reads with its core device events on.
TEST_F(WindowGtkRun, CtrlQEndsTheRun) {
    bool sent = false;
    const run_result r = run({{"RECOMP_CMDLINE", "play"}, {"GDK_CORE_DEVICE_EVENTS", "1"}}, [&](pid_t) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        const Window w = wait_for_window(d);
        if (w) {
            usleep(300000);  // the menu bar and its keys are set before the window shows
            for (const int type : {KeyPress, KeyRelease}) {
                XEvent e{};
                e.xkey.type = type;
                e.xkey.display = d;
                e.xkey.window = w;
                e.xkey.root = DefaultRootWindow(d);
                e.xkey.state = ControlMask;
                e.xkey.keycode = XKeysymToKeycode(d, XK_q);
                e.xkey.same_screen = True;
                e.xkey.time = CurrentTime;
                XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
            }
            XFlush(d);
            sent = true;
        }
        XCloseDisplay(d);
    });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nWindow closed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" scenes passed"), std::string::npos) << "the title ended first";
}

}  // namespace
