// The windowed run on the tests' display, end to end: the test title in a
// real window, its keys pressed by the key script and read by the title's
// USB gamepad, and the close request a user's close button sends.
#include "tests/program/run_recomp.h"
#include "tests/support/display.h"
#include "tests/support/files.h"
#include "tests/support/png.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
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
    run_result run(std::vector<std::pair<std::string, std::string>> env, std::function<void(pid_t)> while_running,
                   int deadline_ms = vlyn_test::k_whole_run_deadline_ms) {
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
        // A test's own value replaces the standard one.
        for (const auto& [name, value] : env)
            std::erase_if(o.env, [&](const std::pair<std::string, std::string>& e) { return e.first == name; });
        o.env.insert(o.env.end(), env.begin(), env.end());
        const std::string err_path = (dir / "err.txt").string();
        o.in_child = [err_path] {
            const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return fd >= 0 && dup2(fd, 2) == 2;
        };
        o.while_running = std::move(while_running);
        o.deadline_ms = deadline_ms;
        run_result r = run_recomp(o);
        std::ifstream in(err_path);
        std::stringstream text;
        text << in.rdbuf();
        r.err = text.str();
        return r;
    }
    // The title's scenes with the files they read, and a screen of its own
    // where the 1280 x 960 window fits, named by display. Stopped by the
    // test once the run is over (the windowed runs' pictures are grabbed
    // from it until then).
    void start_screen() {
        xiso_write_folder((dir / "game").string(), test_game_tree());
        const std::string log = (dir / "xvfb.log").string();
        server = vlyn_test::start_xvfb(log, "1920x1200x24");
        ASSERT_TRUE(server) << "Xvfb did not start; its output is in " << log;
        display = ":" + std::to_string(server->display);
    }
    fs::path dir;
    std::optional<vlyn_test::xvfb_server> server;
    std::string display;
};

// What a window manager sends when the user closes the window.
void ask_to_close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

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
            ask_to_close(d, w);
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

// The window's pixels as the X server holds them, rows top first, each
// 0xRRGGBB; empty while the window is not viewable.
struct window_image {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    bool gone = false;  // no image because the window is no more (the run has ended)
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// A window script that steps the size between 1280 x 600 and 1280 x 960
// every 2.5 s, `steps` times (up to 64: the window script holds that many),
// 1280 x 600 first: a scene that holds its picture for 5 s shows it at both.
std::string alternating_sizes(int steps) {
    std::string sizes;
    for (int i = 1; i <= steps; i++) {
        char step[40];
        snprintf(step, sizeof step, "%.1f size %s;", 2.5 * i, i % 2 ? "1280x600" : "1280x960");
        sizes += step;
    }
    return sizes;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

window_image grab(Display* d, Window w) {
    window_image out;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) {
        out.gone = true;
        return out;
    }
    // Not viewable, or resized between the two requests (the image's
    // rectangle then reaches outside the window): no image this time.
    if (a.map_state != IsViewable) return out;
    XImage* im = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!im) return out;
    out.width = a.width;
    out.height = a.height;
    out.px.resize(size_t(a.width) * size_t(a.height));
    // The screen's 32-bit pixels are read a row at a time: a call per pixel
    // costs a checked build a core's worth of the machine while it watches.
    const bool direct = im->bits_per_pixel == 32 && im->byte_order == LSBFirst;
    for (int y = 0; y < a.height; y++) {
        uint32_t* row = out.px.data() + size_t(y) * size_t(a.width);
        if (direct) {
            memcpy(row, im->data + size_t(y) * size_t(im->bytes_per_line), size_t(a.width) * 4);
            for (int x = 0; x < a.width; x++) row[x] &= 0xFFFFFF;
        } else {
            for (int x = 0; x < a.width; x++) row[x] = XGetPixel(im, x, y) & 0xFFFFFF;
        }
    }
    XDestroyImage(im);
    return out;
}

// Kept beside the test's output for a person to look at.
bool save_png(const window_image& im, const std::string& name) {
    mkdir(VLYN_SHOT_DIR, 0755);
    const std::string path = std::string(VLYN_SHOT_DIR) + "/" + name + ".png";
    std::vector<uint8_t> rgba;
    for (uint32_t p : im.px) rgba.insert(rgba.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), 255});
    return vlyn_test::write_png(path, im.width, im.height, rgba.data());
}

// What is wrong with the window scene's picture drawn in the rectangle
// (x0, y0, w, h) of the image: its quadrants exactly their colours but for
// `seam` pixels either side of the lines between them (and within the
// rectangle's edge); empty when it holds.
std::string picture_fault(const window_image& im, int x0, int y0, int w, int h, int seam) {
    if (x0 < 0 || y0 < 0 || x0 + w > im.width || y0 + h > im.height) return "the picture lies outside the window";
    int wrong = 0;
    std::string first;
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++) {
            const int dx = x - (x0 + w / 2), dy = y - (y0 + h / 2);
            if ((dx >= -seam && dx < seam) || (dy >= -seam && dy < seam)) continue;
            if (x < x0 + seam || x >= x0 + w - seam || y < y0 + seam || y >= y0 + h - seam) continue;
            const uint32_t want = k_title_window_colours[(dy >= 0 ? 2 : 0) + (dx >= 0 ? 1 : 0)];
            if (im.at(x, y) != want && wrong++ == 0) {
                char text[96];
                snprintf(text, sizeof text, "(%d, %d) is %06X, not %06X", x, y, im.at(x, y), want);
                first = text;
            }
        }
    return wrong ? std::to_string(wrong) + " pixels wrong, first " + first : "";
}

// Whether the columns [x0, x1) of the rows [y0, y1) are all black.
bool black(const window_image& im, int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (im.at(x, y) != 0) return false;
    return true;
}

// The window scene's two pictures as a run's window showed them, and what
// is wrong with each (empty when it holds).
struct scene_pictures {
    window_image open, letterboxed;
    std::string open_fault = "never shown", letterbox_fault = "never shown";
};

// Watches the run's window on the display until it has seen both of the
// scene's pictures, in either order, or the window is gone: its quadrants
// at 1280 x 960 (below the menu bar), and them letterboxed 800 x 600
// between black bars at 1280 x 600. A grab of another size does not count,
// nor one that does not hold while the other picture has yet to be seen
// (earlier scenes show other pictures first).
void watch_window_scene(const std::string& display, scene_pictures* s) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetErrorHandler(ignore_x_errors);
    const Window w = wait_for_window(d);
    const int64_t end = vlyn_test::monotonic_ms() + vlyn_test::k_whole_run_deadline_ms;
    while (w && vlyn_test::monotonic_ms() < end && (!s->open_fault.empty() || !s->letterbox_fault.empty())) {
        window_image now = grab(d, w);
        if (now.gone) break;  // the run has ended
        if (now.width == 1280 && now.height >= 960 && !s->open_fault.empty()) {
            s->open = std::move(now);
            const int bar = s->open.height - 960;
            s->open_fault = picture_fault(s->open, 0, bar, 1280, 960, 1);
        } else if (now.width == 1280 && now.height >= 600 && now.height < 960 && !s->letterbox_fault.empty()) {
            s->letterboxed = std::move(now);
            const int bar = s->letterboxed.height - 600;
            s->letterbox_fault =
                black(s->letterboxed, 0, 240, bar, bar + 600) && black(s->letterboxed, 1040, 1280, bar, bar + 600)
                    ? picture_fault(s->letterboxed, 240, bar, 800, 600, 2)
                    : "the bars are not black";
        }
        usleep(50000);
    }
    XCloseDisplay(d);
}

// The title's window scene in a real window on a screen where its
// 1280 x 960 fits: the four quadrants in their places (top left red: the
// hand-off's bottom-up rows and GL's origin do not turn it over) and
// exactly their colours, then resized to 1280 x 600 the
// 1280 x 960 frame of render scale 2 drawn 800 x 600 between black bars.
// The snapshots are kept beside the test's output.
TEST_F(WindowGtkRun, TheWindowSceneShowsItsQuadrantsAndLetterboxes) {
    ASSERT_NO_FATAL_FAILURE(start_screen());
    // The title's last scene comes when a loaded machine gets there
    // (minutes under the thread checker beside other tests): the window
    // script steps the size between 1280 x 600 and 1280 x 960 every 2.5 s
    // for 160 s (the scene's 5 s hold both, whenever it comes), and each
    // picture is waited for.
    const std::string sizes = alternating_sizes(64);
    scene_pictures shots;
    const run_result r =
        run({{"DISPLAY", display}, {"RECOMP_CMDLINE", k_title_window_long}, {"RECOMP_WIN_SCRIPT", sizes}},
            [&](pid_t) { watch_window_scene(display, &shots); });
    vlyn_test::stop_xvfb(*server);
    if (shots.open.width > 0) save_png(shots.open, "window_scene_open");
    if (shots.letterboxed.width > 0) save_png(shots.letterboxed, "window_scene_1280x600");
    EXPECT_EQ(shots.open_fault, "") << r.err;
    EXPECT_EQ(shots.letterbox_fault, "") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {"[WIN] 1280x960 window open (OpenGL: drawn on the main thread), window number *",
                                       "[WIN] view drew #1: *", "[WIN] view drew #2: *", "[WIN] view drew #3: *",
                                       std::string("[GUEST] ") + k_title_texts[k_title_window_first_text].text}))
        << r.err;
}

// The same scene on Metal through the presenter thread into the window's
// Metal view: the RGBA target shown through a BGRA drawable with neither
// the channel order nor the rows turned around, then a new drawable size
// and the bars of the letterbox the presenter draws; the report's window
// lines count the frames shown.
TEST_F(WindowGtkRun, TheWindowSceneOnMetalThroughThePresenter) {
    ASSERT_NO_FATAL_FAILURE(start_screen());
    // The window scene runs last, when a loaded machine gets there: as in
    // the OpenGL run the size steps between 1280 x 600 and 1280 x 960 every
    // 2.5 s for 160 s (a sanitizer build reaches the scene late and draws
    // its frames slowly), so the scene holds both.
    const std::string sizes = alternating_sizes(64);
    scene_pictures shots;
    const run_result r = run({{"DISPLAY", display},
                              {"RECOMP_CMDLINE", k_title_window_long},
                              {"RECOMP_WIN_SCRIPT", sizes},
                              {"RECOMP_BACKEND", "metal"},
                              {"VLYN_HOST_METAL", "1"}},
                             // The stand-in device draws each of the scene's 300 frames in
                             // software, and the presenter each one again into the window: a
                             // sanitizer build on a loaded machine takes minutes.
                             [&](pid_t) { watch_window_scene(display, &shots); });
    vlyn_test::stop_xvfb(*server);
    if (shots.open.width > 0) save_png(shots.open, "window_scene_metal_open");
    if (shots.letterboxed.width > 0) save_png(shots.letterboxed, "window_scene_metal_1280x600");
    EXPECT_EQ(shots.open_fault, "") << r.err;
    EXPECT_EQ(shots.letterbox_fault, "") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The first frame shown into the window is the first scene's that
    // presents (its 64 x 48 surface at render scale 2), long before the
    // window scene's; a loaded machine gets there after the script's first
    // step, so its drawable is either size, its picture letterboxed into
    // it. The on-screen line is left out: it comes only when a frame stayed
    // under 70 ms, which a sanitizer build's frames never do.
    EXPECT_TRUE(lines_in_order(
        r.err, {"[WIN] 1280x960 window open (Metal: the renderer presents into its layer), window number *",
                "  [GL] backend: metal", "  [MTL] first frame into the window: *"}))
        << r.err;
    const size_t first = r.err.find("  [MTL] first frame into the window: ");
    const std::string first_line =
        first == std::string::npos ? "" : r.err.substr(first, r.err.find('\n', first) - first);
    EXPECT_TRUE(first_line.find("1280x960 drawable, picture 1280x960 from a 128x96 frame;") != std::string::npos ||
                first_line.find("1280x600 drawable, picture 800x600 from a 128x96 frame;") != std::string::npos)
        << first_line;
    EXPECT_TRUE(lines_in_order(r.err, {"[WINOP] t=*", "[WIN] drawable 1280x600", "  [MTL] window: *"})) << r.err;
    EXPECT_EQ(r.err.find("  [MTL] window: 0 frames shown"), std::string::npos) << r.err;
    // Nothing the stand-in checks (functions, formats, bindings) refused.
    EXPECT_EQ(r.err.find("[MTL-DEBUG]"), std::string::npos) << r.err;
}

// The resident memory of a running process, in kB; 0 once it has ended.
int64_t resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtoll(line.c_str() + 6, nullptr, 10);
    return 0;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The play run in a window on the stand-in's device, which the window's
// Metal layer takes by default: what the device keeps of its frames does
// not grow with the run, so its resident memory 25 s into the run is that
// of 10 s in, within a few MB (a run that kept each draw's commands grew
// by some 4 MB in those 15 s). The run lasts about 30 s; where a loaded
// machine has not shown the first frame 5 s before the first reading,
// both readings move later, and a run that ends sooner counts from 10 s
// after the first. Then the close request ends the run.
TEST_F(WindowGtkRun, ALongRunOnTheStandInKeepsItsMemoryFlat) {
    ASSERT_NO_FATAL_FAILURE(start_screen());
    const std::string err_path = (dir / "err.txt").string();
    int64_t early_kb = 0, late_kb = 0, late_ms = 0;
    // The address checker's quarantine holds freed blocks back by design
    // (up to 256 MB), which would grow any run; without it the freed
    // blocks are reused as in the other builds.
    const char* asan = getenv("ASAN_OPTIONS");
    const run_result r =
        run({{"DISPLAY", display},
             {"RECOMP_CMDLINE", k_title_pad_play},
             {"VLYN_HOST_METAL", "1"},
             {"ASAN_OPTIONS", std::string(asan ? asan : "") + " quarantine_size_mb=0"}},
            [&](pid_t pid) {
                const int64_t start = vlyn_test::monotonic_ms(), end = start + vlyn_test::k_whole_run_deadline_ms;
                int64_t shown = 0;
                while (!shown && vlyn_test::monotonic_ms() < end && resident_kb(pid) > 0) {
                    if (file_text(err_path).find("  [MTL] first frame into the window: ") != std::string::npos)
                        shown = vlyn_test::monotonic_ms();
                    else
                        usleep(100000);
                }
                if (!shown) return;
                const auto reading_at = [&](int64_t at) {
                    const int64_t wait = at - vlyn_test::monotonic_ms();
                    if (wait > 0) usleep(useconds_t(wait * 1000));
                    return resident_kb(pid);
                };
                const int64_t early = std::max(start + 10000, shown + 5000);
                early_kb = reading_at(early);
                // Then every 200 ms until 15 s later: the last reading before
                // the run ends counts, if it is 10 s or more after the first.
                for (int64_t at = early + 200; at <= early + 15000 && early_kb > 0; at += 200) {
                    const int64_t kb = reading_at(at);
                    if (kb == 0) break;
                    late_kb = kb, late_ms = at - early;
                }
                Display* d = XOpenDisplay(display.c_str());
                if (!d) return;
                if (const Window w = find_window(d, "Harbor Nights")) {
                    ask_to_close(d, w);
                }
                XCloseDisplay(d);
            });
    vlyn_test::stop_xvfb(*server);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" window open (Metal: the renderer presents into its layer), window number "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {"  [GL] backend: metal", "  [MTL] first frame into the window: *"})) << r.err;
    ASSERT_GT(early_kb, 0) << "the run ended before its first reading\n" << r.err;
    ASSERT_GE(late_ms, 10000) << "the run ended " << late_ms << " ms after its first reading\n" << r.err;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The checkers' own records grow with what a run touches (the thread
    // checker's some 100 to 200 kB a second, the address checker's 2.6 MB
    // in 15 s on a loaded machine, where the plain build's run stays within
    // 50 kB in all): their builds read the memory but compare nothing.
    RecordProperty("resident_growth_kb", std::to_string(late_kb - early_kb));
#else
    EXPECT_LE(late_kb - early_kb, 2048) << early_kb << " kB, " << late_ms << " ms later " << late_kb << " kB";
#endif
    EXPECT_EQ(r.err.find("[MTL-DEBUG]"), std::string::npos) << r.err;
}

bool near(uint32_t c, int r, int g, int b, int within) {
    return abs(int(c >> 16) - r) <= within && abs(int((c >> 8) & 0xFF) - g) <= within &&
           abs(int(c & 0xFF) - b) <= within;
}

// The photo help over the window scene's picture, as the game's photo mode
// shows it (VLYN_PHOTO_HELP_TEST shows it at the first pad read, which
// comes after the window scene, whose last frame stays in the view): the
// box 14 pixels in from the view's lower-left corner, its background over
// the blue quadrant 0.05 white at 0.82 over blue, and the first-line
// colour only in the first of its eight lines.
TEST_F(WindowGtkRun, ThePhotoHelpOverTheWindowScene) {
    ASSERT_NO_FATAL_FAILURE(start_screen());
    window_image shown;
    bool found = false;
    const run_result r =
        run({{"DISPLAY", display}, {"RECOMP_CMDLINE", k_title_window_long}, {"VLYN_PHOTO_HELP_TEST", "1"}}, [&](pid_t) {
            Display* d = XOpenDisplay(display.c_str());
            if (!d) return;
            XSetErrorHandler(ignore_x_errors);
            const Window w = wait_for_window(d);
            const int64_t end = vlyn_test::monotonic_ms() + vlyn_test::k_whole_run_deadline_ms;
            while (w && vlyn_test::monotonic_ms() < end && !found) {
                window_image now = grab(d, w);
                if (now.gone) break;   // the run has ended
                if (now.width == 0) {  // not shown yet
                    usleep(5000);
                    continue;
                }
                shown = std::move(now);
                found = shown.width == 1280 && shown.height > 960 &&
                        near(shown.at(18, shown.height - 18), 10, 10, 56, 2) &&
                        shown.at(1000, shown.height - 100) == 0xFFFFFF;
                if (!found) usleep(5000);
            }
            XCloseDisplay(d);
        });
    vlyn_test::stop_xvfb(*server);
    if (shown.width > 0) save_png(shown, "window_scene_photo_help");
    ASSERT_TRUE(found) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The box: every pixel of the lower-left quadrant that is not its blue.
    const int bottom = shown.height - 1, top_of_view = shown.height - 960;
    int x0 = 1280, y0 = shown.height, x1 = -1, y1 = -1;
    for (int y = top_of_view + 480; y <= bottom; y++)
        for (int x = 0; x < 640; x++)
            if (shown.at(x, y) != 0x0000FF) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    ASSERT_GE(x1, 0);
    EXPECT_EQ(x0, 14);
    EXPECT_EQ(y1, bottom - 14);
    EXPECT_TRUE(near(shown.at(x0 + 2, y1 - 2), 10, 10, 56, 2)) << std::hex << shown.at(x0 + 2, y1 - 2);
    // The label: 10 pixels below the box's top and 10 above its bottom.
    const int label_top = y0 + 10, line = (y1 + 1 - 10 - label_top) / 8;
    int first = 0, later = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            if (near(shown.at(x, y), 191, 242, 41, 12)) (y < label_top + line ? first : later)++;
    EXPECT_GT(first, 0);
    EXPECT_EQ(later, 0);
}

}  // namespace
