// The game's window on the tests' display: prepared, fed frames as the
// graphics core hands them over, pumped, and looked at as the X server
// holds its pixels. Each test opens its window in a process of its own (the
// window is made once per process).
#include "host/clock.h"
#include "host/prefs.h"
#include "host/ui_window.h"
#include "gpu/display.h"
#include "host/ui_gtk.h"
#include "window/keys.h"
#include "window/menu.h"
#include "host/ui_menu.h"
#include "window/overlay.h"
#include "window/window.h"
#include "tests/support/capture.h"
#include "tests/support/display.h"
#include "tests/support/gtk_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The clock the scripts read, moved by the test.
std::atomic<uint64_t> s_now_ns{0};
const host_wait_clock k_test_clock = {[] { return s_now_ns.load(); }, [](uint64_t ns) { s_now_ns += ns; }};

// The tests' display and a configuration folder of their own, so that no
// preference of the developer's reaches the window.
::testing::AssertionResult on_display(const std::string& tag) {
    std::string why;
    if (!vlyn_test::use_test_display(&why)) return ::testing::AssertionFailure() << why;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_window_gtk_" + std::to_string(getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    if (!host_gtk_init()) return ::testing::AssertionFailure() << "GTK opened no display on " << getenv("DISPLAY");
    host_set_wait_clock(&k_test_clock);
    return ::testing::AssertionSuccess();
}

std::string shot_path(const std::string& name) {
    mkdir(VLYN_SHOT_DIR, 0755);
    return std::string(VLYN_SHOT_DIR) + "/" + name + ".png";
}

GtkWindow* game_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

// The height of the game window's menu bar (0 without one).
int menu_bar_height() {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(game_window()));
    if (!box || !GTK_IS_CONTAINER(box)) return 0;
    int h = 0;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = kids; l; l = l->next)
        if (GTK_IS_MENU_BAR(l->data)) h = gtk_widget_get_allocated_height(GTK_WIDGET(l->data));
    g_list_free(kids);
    return h;
}

struct rgb {
    int r, g, b;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A frame as the graphics core hands it over: blue, green, red, alpha, the
// first row at the bottom. Quadrants of the picture as seen: top left red,
// top right green, bottom left blue, bottom right white.
std::vector<uint8_t> quadrants(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int row = 0; row < h; row++)
        for (int x = 0; x < w; x++) {
            const bool top = row >= h / 2, left = x < w / 2;
            const rgb c = top ? (left ? rgb{255, 0, 0} : rgb{0, 255, 0}) : (left ? rgb{0, 0, 255} : rgb{255, 255, 255});
            uint8_t* p = &px[(size_t(row) * w + x) * 4];
            p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
        }
    return px;
}

std::vector<uint8_t> solid(int w, int h, rgb c) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = uint8_t(c.b), px[i + 1] = uint8_t(c.g), px[i + 2] = uint8_t(c.r);
    return px;
}

// Pumps every 4 ms for ms milliseconds of wall time (the scripts' clock
// moves only when the test moves it).
void pump_for(int ms, const std::function<void()>& each = nullptr) {
    const int64_t end = vlyn_test::monotonic_ms() + ms;
    while (vlyn_test::monotonic_ms() < end) {
        if (each) each();
        nv_window_pump();
        g_usleep(4000);
    }
}

// Pumps (each pass running `each` first) until the predicate holds or 20 s
// have passed: a loaded machine draws late, never differently.
bool pump_until(const std::function<bool()>& pred, const std::function<void()>& each = nullptr) {
    const int64_t end = vlyn_test::monotonic_ms() + 20000;
    while (vlyn_test::monotonic_ms() < end) {
        for (int i = 0; i < 10; i++) {
            if (each) each();
            nv_window_pump();
            g_usleep(4000);
        }
        if (pred()) return true;
    }
    return false;
}

struct shot {
    GdkPixbuf* p = nullptr;
    ~shot() {
        if (p) g_object_unref(p);
    }
    int w() const { return gdk_pixbuf_get_width(p); }
    int h() const { return gdk_pixbuf_get_height(p); }
    rgb at(int x, int y) const {
        const guchar* c = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
        return {c[0], c[1], c[2]};
    }
};

// The window's content as the X server holds it, written beside the tests'
// output and read back.
void snapshot(const std::string& name, shot* s) {
    const std::string path = shot_path(name);
    ASSERT_EQ(nv_window_snapshot(path.c_str()), 1);
    s->p = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(s->p, nullptr);
}

// Every pixel of the box (x0, y0)-(x1, y1), a one-pixel seam left out at
// each inner edge, has the colour; the first miss.
::testing::AssertionResult box_is(const shot& s, int x0, int y0, int x1, int y1, rgb c) {
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (!(s.at(x, y) == c)) {
                const rgb g = s.at(x, y);
                return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is " << g.r << "," << g.g << ","
                                                     << g.b << ", not " << c.r << "," << c.g << "," << c.b;
            }
    return ::testing::AssertionSuccess();
}

// The four quadrants of a picture drawn at (x, y) size w x h, each exactly
// its colour away from the seams.
void expect_quadrants(const shot& s, int x, int y, int w, int h) {
    const int mx = x + w / 2, my = y + h / 2;
    EXPECT_TRUE(box_is(s, x, y, mx - 1, my - 1, {255, 0, 0})) << "top left";
    EXPECT_TRUE(box_is(s, mx + 1, y, x + w, my - 1, {0, 255, 0})) << "top right";
    EXPECT_TRUE(box_is(s, x, my + 1, mx - 1, y + h, {0, 0, 255})) << "bottom left";
    EXPECT_TRUE(box_is(s, mx + 1, my + 1, x + w, y + h, {255, 255, 255})) << "bottom right";
}

TEST(WindowGtkView, ShowsTheFrameTheRightWayUpThenLetterboxedAfterASizeStep) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("view"));
    setenv("RECOMP_WIN_SCRIPT", "3 size 960x450", 1);
    // A frame before the window opens is not taken.
    const std::vector<uint8_t> frame = quadrants(640, 480);
    nv_window_submit_frame(frame.data(), 640, 480);
    EXPECT_EQ(g_px, nullptr);

    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    EXPECT_EQ(nv_window_is_open(), 1);
    const std::string probe = shot_path("window_probe");
    const auto shows = [&](int w, int h, int x, int y, rgb c) {
        return [=] {
            if (!nv_window_snapshot(probe.c_str())) return false;
            shot p;
            p.p = gdk_pixbuf_new_from_file(probe.c_str(), nullptr);
            return p.p && p.w() == w && p.h() == h && p.at(x, y) == c;
        };
    };
    // Until the red quadrant is at the top left (then exactly checked).
    EXPECT_TRUE(
        pump_until(shows(640, 480, 100, 100, {255, 0, 0}), [&] { nv_window_submit_frame(frame.data(), 640, 480); }));
    shot first;
    snapshot("window_quadrants", &first);
    ASSERT_EQ(first.w(), 640);
    ASSERT_EQ(first.h(), 480);
    expect_quadrants(first, 0, 0, 640, 480);

    // At 3 s on the scripts' clock the window becomes 960 x 450 points: a
    // 1280 x 960 frame is drawn 600 x 450 between bars of 180.
    s_now_ns = 3100000000ull;
    const std::vector<uint8_t> big = quadrants(1280, 960);
    EXPECT_TRUE(
        pump_until(shows(960, 450, 190, 10, {255, 0, 0}), [&] { nv_window_submit_frame(big.data(), 1280, 960); }));
    pump_for(100);  // the draws of the last frames handed over
    shot second;
    snapshot("window_letterboxed", &second);
    const std::string log = cap.finish();
    ASSERT_EQ(second.w(), 960);
    ASSERT_EQ(second.h(), 450);
    int dw = 0, dh = 0;
    nv_window_drawable_size(&dw, &dh);
    EXPECT_EQ(dw, 960);
    EXPECT_EQ(dh, 450);
    EXPECT_TRUE(box_is(second, 0, 0, 180, 450, {0, 0, 0})) << "left bar";
    EXPECT_TRUE(box_is(second, 780, 0, 960, 450, {0, 0, 0})) << "right bar";
    expect_quadrants(second, 180, 0, 600, 450);

    EXPECT_NE(log.find("[WIN] 640x480 window open (OpenGL: drawn on the main thread), window number "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[WIN] view drew #1: 640x480 from a "), std::string::npos) << log;
    EXPECT_NE(log.find("[WIN] view drew #3: "), std::string::npos) << log;
    EXPECT_EQ(log.find("[WIN] view drew #4"), std::string::npos) << log;
    EXPECT_NE(log.find("[WINOP] t=3.1 size 960x450\n"), std::string::npos) << log;
    // Nothing on this desktop is tagged, and the line says so; the pixels
    // reach the screen as they were drawn (the quadrants above, exactly).
    EXPECT_NE(log.find("[WIN] screen colour space: ?; window (screen's); layer GtkGLArea untagged (nothing to tag "
                       "here: the pixels go to the screen as they are)\n"),
              std::string::npos)
        << log;
}

// The close button asks; the window stays and the flag stays up.
TEST(WindowGtkView, TheCloseRequestIsRefusedAndReported) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("close"));
    setenv("RECOMP_WINDOW_SRGB", "0", 1);
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(400, 300, nullptr), 1);
    pump_for(100);
    GtkWindow* w = game_window();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w), "Vlyn");
    EXPECT_EQ(nv_window_should_close(), 0);
    gtk_window_close(w);
    pump_for(100);
    EXPECT_EQ(nv_window_should_close(), 1);
    EXPECT_EQ(game_window(), w);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
    EXPECT_EQ(nv_window_visible(), 1);
    int sw = 0, sh = 0;
    nv_window_size(&sw, &sh);
    EXPECT_EQ(sw, 400);
    EXPECT_EQ(sh, 300);
    EXPECT_EQ(nv_window_metal_layer(), nullptr);
    const std::string log = cap.finish();
    EXPECT_NE(log.find("layer GtkGLArea (untagged: RECOMP_WINDOW_SRGB=0)\n"), std::string::npos) << log;
}

// Key events as the X server sends them: by position (the keycode), with
// whatever label the layout gives the key.
void put_key(uint16_t keycode, guint keyval, guint state, bool down) {
    GtkWindow* w = game_window();
    GdkEvent* e = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    e->key.hardware_keycode = keycode;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gdk_event_put(e);
    gdk_event_free(e);
}

void put_focus(bool in) {
    GtkWindow* w = game_window();
    GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
    e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
    e->focus_change.send_event = TRUE;
    e->focus_change.in = in;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gdk_event_put(e);
    gdk_event_free(e);
}

int s_seen_by_application = 0;

TEST(WindowGtkKeys, PlainKeysPressPadsCtrlKeysGoToTheApplication) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("keys"));
    ASSERT_EQ(nv_window_prepare(400, 300, "Harbor Nights"), 1);
    pump_for(100);
    g_signal_connect_after(game_window(), "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer) {
                               s_seen_by_application++;
                               return FALSE;
                           }),
                           nullptr);
    put_focus(true);
    struct row {
        const char* what;
        uint16_t keycode;
        guint keyval, state;
        uint16_t bits;
        int analog, seen;
    } const rows[] = {
        {"Q alone: the left trigger, no menu sees it", 24, GDK_KEY_q, 0, 0, 6, 0},
        {"the same position labelled A on AZERTY", 24, GDK_KEY_a, 0, 0, 6, 0},
        {"Ctrl+J goes to the application", 44, GDK_KEY_j, GDK_CONTROL_MASK, 0, -1, 1},
        {"W by position (Z on AZERTY)", 25, GDK_KEY_z, 0, 1, -1, 0},
        {"Shift does not stop a key", 65, GDK_KEY_space, GDK_SHIFT_MASK, 0, 0, 0},
        {"keypad Enter: start", 104, GDK_KEY_KP_Enter, 0, 1u << 4, -1, 0},
        {"an unmapped key is taken and changes nothing", 10, GDK_KEY_1, 0, 0, -1, 0},
    };
    for (const row& r : rows) {
        s_seen_by_application = 0;
        put_key(r.keycode, r.keyval, r.state, true);
        nv_window_pump();
        uint16_t bits = 0;
        uint8_t analog[8] = {};
        nv_window_keys(&bits, analog);
        EXPECT_EQ(bits, r.bits) << r.what;
        for (int i = 0; i < 8; i++) EXPECT_EQ(analog[i], i == r.analog ? 255 : 0) << r.what << " " << i;
        EXPECT_EQ(s_seen_by_application, r.seen) << r.what;
        put_key(r.keycode, r.keyval, r.state, false);
        nv_window_pump();
        EXPECT_EQ(nv_window_keys(nullptr, nullptr), 0) << r.what;
    }

    // Walking with W, Ctrl+P pressed, W let go first: the release reaches
    // the pad though Ctrl is held (and the application sees it too).
    put_key(25, GDK_KEY_w, 0, true);
    nv_window_pump();
    EXPECT_EQ(g_kb_buttons.load(), 1u);
    put_key(37, GDK_KEY_Control_L, 0, true);
    put_key(33, GDK_KEY_p, GDK_CONTROL_MASK, true);
    nv_window_pump();
    EXPECT_EQ(g_kb_buttons.load(), 1u) << "W is still held";
    put_key(25, GDK_KEY_w, GDK_CONTROL_MASK, false);
    nv_window_pump();
    EXPECT_EQ(nv_window_keys(nullptr, nullptr), 0) << "W let go while Ctrl is held";
    put_key(33, GDK_KEY_p, GDK_CONTROL_MASK, false);
    put_key(37, GDK_KEY_Control_L, GDK_CONTROL_MASK, false);
    nv_window_pump();
    EXPECT_EQ(nv_window_keys(nullptr, nullptr), 0);

    // Ctrl+Q is the Quit item's key: the close road.
    EXPECT_EQ(nv_window_should_close(), 0);
    put_key(24, GDK_KEY_q, GDK_CONTROL_MASK, true);
    nv_window_pump();
    put_key(24, GDK_KEY_q, GDK_CONTROL_MASK, false);
    nv_window_pump();
    EXPECT_EQ(nv_window_should_close(), 1);

    // W held while the window loses the keyboard: the next pump drops it.
    put_key(25, GDK_KEY_w, 0, true);
    nv_window_pump();
    EXPECT_EQ(g_kb_buttons.load(), 1u);
    put_focus(false);
    nv_window_pump();
    EXPECT_EQ(nv_window_keys(nullptr, nullptr), 0);
}

// A key script holds its keys whatever the focus, and its presses take the
// events' road: Return, then Space held 1 s.
TEST(WindowGtkKeys, AKeyScriptPressesThroughTheEventsRoadAndKeepsItsKeys) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("script"));
    setenv("RECOMP_KEY_SCRIPT", "1 36;1.5 49@1", 1);
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(400, 300, "Harbor Nights"), 1);
    s_now_ns = 0;
    pump_for(50);
    put_focus(false);
    s_now_ns = 1000000000ull;
    nv_window_pump();
    EXPECT_EQ(g_kb_buttons.load(), 1u << 4);
    s_now_ns = 1500000000ull;
    nv_window_pump();
    EXPECT_EQ(g_kb_buttons.load(), 0u);  // Return held 0.25 s came up
    EXPECT_EQ(g_kb_analog[0].load(), 255);
    s_now_ns = 2400000000ull;
    nv_window_pump();
    EXPECT_EQ(g_kb_analog[0].load(), 255);  // not cleared without the focus
    s_now_ns = 2500000000ull;
    nv_window_pump();
    EXPECT_EQ(g_kb_analog[0].load(), 0);
    const std::string log = cap.finish();
    EXPECT_NE(log.find("[WIN] key script: 2 presses\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[WIN] key 36 down at 1.0s\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[WIN] key 49 down at 1.5s\n"), std::string::npos) << log;
}

// The GPU side hands frames of two sizes over while the main thread pumps
// and draws (the thread checker watches the lock); two frames before one
// redraw show only the second; frames above the limit are dropped, said
// once.
TEST(WindowGtkHandOff, FramesFromAnotherThreadWhileTheMainThreadDraws) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("handoff"));
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread gpu([&] {
        const std::vector<uint8_t> a = solid(640, 480, {0, 0, 255}), b = solid(320, 240, {0, 255, 0});
        while (!stop.load()) {
            const bool small = sent.load() & 1;
            nv_window_submit_frame(small ? b.data() : a.data(), small ? 320 : 640, small ? 240 : 480);
            sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    pump_for(600);
    stop = true;
    gpu.join();
    EXPECT_GT(sent.load(), 10);

    // Two frames of one size before a redraw: the second is what shows.
    const std::vector<uint8_t> red = solid(640, 480, {255, 0, 0}), white = solid(640, 480, {255, 255, 255});
    nv_window_submit_frame(red.data(), 640, 480);
    nv_window_submit_frame(white.data(), 640, 480);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_EQ(g_px_w, 640);
        EXPECT_EQ(g_px_new, 1);
        EXPECT_EQ(memcmp(g_px, white.data(), white.size()), 0);
    }
    const std::string probe = shot_path("window_probe_handoff");
    EXPECT_TRUE(pump_until([&] {
        shot p;
        if (!nv_window_snapshot(probe.c_str())) return false;
        p.p = gdk_pixbuf_new_from_file(probe.c_str(), nullptr);
        return p.p && p.at(320, 240) == rgb{255, 255, 255};
    }));
    shot s;
    snapshot("window_second_frame", &s);
    EXPECT_TRUE(box_is(s, 0, 0, 640, 480, {255, 255, 255}));

    vlyn_test::stderr_capture cap;
    const uint8_t one[4] = {};
    nv_window_submit_frame(one, 16385, 1);
    nv_window_submit_frame(one, 1, 16385);
    nv_window_submit_frame(one, 0, 5);
    nv_window_submit_frame(nullptr, 5, 5);
    const std::string log = cap.finish();
    EXPECT_EQ(log, "[WIN] a 16385x1 frame is larger than the window takes; dropped\n");
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_px_w, 640);
    EXPECT_EQ(g_px_h, 480);
}

// Without a display the window is not prepared and nothing is shown.
TEST(WindowNoDisplay, PreparationAnswersNoWindow) {
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        const int open = nv_window_prepare(640, 480, "Harbor Nights");
        nv_window_pump();
        const uint8_t px[4] = {};
        nv_window_submit_frame(px, 1, 1);
        printf("%d %d %d", open, nv_window_is_open(), g_px != nullptr);
        return 0;
    };
    const vlyn_test::child_result c = vlyn_test::run_child(o);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "0 0 0");
}

// The preparation on the fake screens of host/ui: the wide size, the fit
// and its line, and the open line with the final size. Each row prepares
// in a process of its own.
TEST(WindowGtkPrepare, TheSizeOnFakeScreens) {
    std::string why;
    ASSERT_TRUE(vlyn_test::use_test_display(&why)) << why;
    struct row {
        const char* what;
        host_screen screen;
        double decoration_h;
        bool widescreen;
        const char* fit;  // RECOMP_WINDOW_FIT, null unset
        std::vector<std::string> lines;
    } const rows[] = {
        {"widescreen at 16:9 widens the 4:3 request",
         {{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 1, 60, "wide"},
         0,
         true,
         nullptr,
         {"[WIN] 1707x960 window open (OpenGL: drawn on the main thread), window number "}},
        {"a 1440 x 875 screen with a 28-point title bar",
         {{0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 60, "laptop"},
         28,
         false,
         nullptr,
         {"[WIN] 1280x960 does not fit the screen (1440x875 points free, 2x backing): 1097x823\n",
          "[WIN] 1097x823 window open (OpenGL: drawn on the main thread), window number "}},
        {"RECOMP_WINDOW_FIT=0 keeps the request",
         {{0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 60, "laptop"},
         28,
         false,
         "0",
         {"[WIN] 1280x960 window open (OpenGL: drawn on the main thread), window number "}},
    };
    int n = 0;
    for (const row& r : rows) {
        const fs::path dir =
            fs::temp_directory_path() / ("vlyn_window_prep_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::remove_all(dir);
        if (r.widescreen) host_prefs((dir / "Vlyn Zentrel" / "preferences").string()).set_bool("widescreen", true);
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&] {
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            setenv("RECOMP_WINDOW", "1", 1);
            if (r.fit) setenv("RECOMP_WINDOW_FIT", r.fit, 1);
            if (!host_gtk_init()) return 3;
            const host_ui_fake_screens fake{r.screen, 0, r.decoration_h};
            host_ui_set_fake_screens(&fake);
            nv2a_set_window_services(nv_window_services());  // as start-up does
            return nv_window_prepare(1280, 960, "Harbor Nights") == 1 ? 0 : 1;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << r.what << c.err;
        size_t at = 0;
        for (const std::string& line : r.lines) {
            at = c.err.find(line, at);
            ASSERT_NE(at, std::string::npos) << r.what << ": " << line << "\n" << c.err;
        }
        // A display line from the screen's refresh rate.
        EXPECT_NE(c.err.find("[WIN] display: " + r.screen.name + ", up to 60 refreshes a second\n"), std::string::npos)
            << r.what << c.err;
        EXPECT_EQ(c.err.find("does not fit") != std::string::npos, r.lines.size() == 2) << r.what;
        fs::remove_all(dir);
    }
}

// The window moved to another screen: the new screen's refresh rate, and an
// ultrawide picture fitted again to the new screen's shape unless a fixed
// aspect was asked for.
TEST(WindowGtkPrepare, AnotherScreenRefitsTheUltrawidePicture) {
    std::string why;
    ASSERT_TRUE(vlyn_test::use_test_display(&why)) << why;
    const host_screen first{{0, 0, 2560, 1080}, {0, 0, 2560, 1040}, 1, 60, "first"};
    const host_screen second{{0, 0, 3440, 1440}, {0, 0, 3440, 1400}, 1, 120, "second"};
    struct row {
        const char* what;
        bool ultrawide;
        const char* wide_aspect;  // RECOMP_WIDE_ASPECT, null unset
        const char* refit;        // the re-fit line, null none
    } const rows[] = {
        {"an ultrawide picture takes the new screen's shape", true, nullptr,
         "[WIN] another screen: picture 21:9 at 2.389:1\n"},
        {"a fixed aspect stays", true, "2.3", nullptr},
        {"a 16:9 picture stays", false, nullptr, nullptr},
    };
    int n = 0;
    for (const row& r : rows) {
        const fs::path dir =
            fs::temp_directory_path() / ("vlyn_window_move_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::remove_all(dir);
        host_prefs prefs((dir / "Vlyn Zentrel" / "preferences").string());
        prefs.set_bool("widescreen", true);
        prefs.set_bool("ultrawide", r.ultrawide);
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&] {
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            setenv("RECOMP_WINDOW", "1", 1);
            if (r.wide_aspect) setenv("RECOMP_WIDE_ASPECT", r.wide_aspect, 1);
            if (!host_gtk_init()) return 3;
            const host_ui_fake_screens on_first{first, 0, 0};
            host_ui_set_fake_screens(&on_first);
            nv2a_set_window_services(nv_window_services());
            if (nv_window_prepare(1280, 960, "Harbor Nights") != 1) return 1;
            fprintf(stderr, "-- moved\n");
            const host_ui_fake_screens on_second{second, 0, 0};
            host_ui_set_fake_screens(&on_second);
            fprintf(stderr, "picture at %.3f\n", double(nv2a_wide_aspect()));
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        ASSERT_EQ(c.status, 0) << r.what << c.err;
        const size_t moved = c.err.find("-- moved\n");
        ASSERT_NE(moved, std::string::npos) << r.what << c.err;
        const std::string after = c.err.substr(moved);
        EXPECT_NE(after.find("[WIN] display: second, up to 120 refreshes a second\n"), std::string::npos)
            << r.what << c.err;
        if (r.refit) {
            EXPECT_NE(after.find(r.refit), std::string::npos) << r.what << c.err;
            EXPECT_NE(after.find("picture at 2.389\n"), std::string::npos) << r.what << c.err;
        } else {
            EXPECT_EQ(after.find("another screen"), std::string::npos) << r.what << c.err;
        }
        fs::remove_all(dir);
    }
}

// The window script's steps on the scripts' clock: the picture cycle with
// the preferences untouched, and sizes, a mistyped one raised to the
// window's minimum.
TEST(WindowGtkScript, ThePictureCycleAndSizes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("wops"));
    setenv("RECOMP_WINDOW", "1", 1);
    setenv("RECOMP_WIN_SCRIPT", "2 wide;4 wide;6 wide;8 size 0x0;9 size 1000x700;10 spin", 1);
    s_now_ns = 0;
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    pump_for(100);
    EXPECT_EQ(nv2a_widescreen(), 0);
    vlyn_test::stderr_capture cap;
    struct step {
        double t;
        int wide;
        double aspect;  // 0: not looked at
    } const steps[] = {{2.0, 1, 16.0 / 9}, {4.0, 1, 2.0}, {6.0, 0, 0}};
    for (const step& st : steps) {
        s_now_ns = uint64_t(st.t * 1e9);
        pump_for(50);
        EXPECT_EQ(nv2a_widescreen(), st.wide) << st.t;
        if (st.aspect == 2.0) {
            EXPECT_GT(nv2a_wide_aspect(), 1.7877778) << st.t;
        } else if (st.aspect > 0) {
            EXPECT_NEAR(nv2a_wide_aspect(), st.aspect, 1e-3) << st.t;
        }
    }
    // The preferences were not written.
    EXPECT_FALSE(fs::exists(fs::path(getenv("XDG_CONFIG_HOME")) / "Vlyn Zentrel" / "preferences"));
    const auto size_at = [&](double t) {
        s_now_ns = uint64_t(t * 1e9);
        int w = 0, h = 0;
        for (int i = 0; i < 100; i++) {
            pump_for(20);
            gtk_window_get_size(game_window(), &w, &h);
        }
        // The content: the window less its menu bar.
        return std::make_pair(w, h - menu_bar_height());
    };
    EXPECT_EQ(size_at(8), std::make_pair(320, 240));
    EXPECT_EQ(size_at(9), std::make_pair(1000, 700));
    size_at(10);
    const std::string log = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        log, {"[WINOP] t=2.0 wide", "[WINOP] t=4.0 wide", "[WINOP] t=6.0 wide", "[WINOP] t=8.0 size 0x0",
              "[WINOP] t=9.0 size 1000x700", "[WINOP] t=10.0 spin"}))
        << log;
}

GtkWidget* menu_bar_of(GtkWindow* w) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w));
    GtkWidget* bar = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = kids; l; l = l->next)
        if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
    g_list_free(kids);
    return bar;
}

// The top item of the bar with that label.
GtkWidget* top_item(GtkWidget* bar, const char* label) {
    GtkWidget* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* l = kids; l; l = l->next)
        if (strcmp(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)), label) == 0) found = GTK_WIDGET(l->data);
    g_list_free(kids);
    return found;
}

std::pair<host_menu*, host_menu_item*> menu_item(host_menu& m, const std::string& title) {
    for (auto& i : m.items) {
        if (i->submenu) {
            auto r = menu_item(*i->submenu, title);
            if (r.second) return r;
        } else if (i->title == title) {
            return {&m, i.get()};
        }
    }
    return {nullptr, nullptr};
}

std::pair<host_menu*, host_menu_item*> menu_item(const std::string& title) {
    for (const auto& m : nv_window_menu_bar()) {
        auto r = menu_item(*m, title);
        if (r.second) return r;
    }
    return {nullptr, nullptr};
}

bool widget_active(const host_menu_item& i) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(i.widget_)) != FALSE;
}

// The menu bar on the real window: GTK's own toggle of a clicked check item
// undone by a cancelled prompt, a mark set without the action, validation
// when a menu shows, the Video menu open in a snapshot, and the 21:9 key.
TEST(WindowGtkMenus, TheBarClicksMarksValidationAndKeys) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("menus"));
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    pump_for(200);
    GtkWindow* win = game_window();
    GtkWidget* bar = menu_bar_of(win);
    ASSERT_NE(bar, nullptr);
    EXPECT_GT(menu_bar_height(), 0);
    ASSERT_EQ(nv_window_menu_bar().size(), 4u);
    for (const char* t : {"Video", "Controls", "Maps"}) EXPECT_NE(top_item(bar, t), nullptr) << t;

    // Cancel after GTK toggled 4x on: both marks as before, on screen too.
    auto [scale_menu, four] = menu_item("4x  (2560 x 1920)");
    auto [scale_menu2, two] = menu_item("2x  (1280 x 960)");
    (void)scale_menu2;
    ASSERT_TRUE(four && two && four->widget_ && two->widget_);
    host_ui_script_alert_answer(host_alert_third);
    host_menu_activate(*scale_menu, *four);
    ASSERT_EQ(host_ui_alerts().size(), 1u);
    EXPECT_FALSE(four->checked);
    EXPECT_FALSE(widget_active(*four));
    EXPECT_TRUE(two->checked);
    EXPECT_TRUE(widget_active(*two));

    // A mark set from the program does not run the item's action.
    auto [controls, vibration] = menu_item("Vibration");
    ASSERT_TRUE(vibration);
    {
        vlyn_test::stderr_capture cap;
        host_menu_set_checked(*vibration, true);
        host_menu_set_checked(*vibration, false);
        EXPECT_EQ(cap.finish().find("vibration:"), std::string::npos);
    }
    EXPECT_FALSE(widget_active(*vibration));

    // Showing the Controls menu validates it: vibration on by default.
    GtkWidget* controls_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top_item(bar, "Controls")));
    gtk_menu_popup_at_widget(GTK_MENU(controls_menu), top_item(bar, "Controls"), GDK_GRAVITY_SOUTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    pump_for(100);
    EXPECT_TRUE(vibration->checked);
    EXPECT_TRUE(widget_active(*vibration));
    gtk_menu_popdown(GTK_MENU(controls_menu));
    (void)controls;

    // The Video menu open, kept beside the test output.
    GtkWidget* video_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top_item(bar, "Video")));
    gtk_menu_popup_at_widget(GTK_MENU(video_menu), top_item(bar, "Video"), GDK_GRAVITY_SOUTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    pump_for(300);
    EXPECT_TRUE(gtk_widget_get_visible(video_menu));
    // Through host/ui: the window with its bar and the open menu.
    const std::string menu_shot = shot_path("window_menu_video");
    EXPECT_EQ(nv_window_snapshot_whole(menu_shot.c_str()), 1);
    gtk_menu_popdown(GTK_MENU(video_menu));

    // Ctrl+Shift+U through the pump and the accelerator: 21:9.
    put_focus(true);
    put_key(30, GDK_KEY_U, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true);
    nv_window_pump();
    put_key(30, GDK_KEY_U, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false);
    pump_for(100);
    EXPECT_EQ(nv2a_widescreen(), 1);
    EXPECT_GT(nv2a_wide_aspect(), 1.7877778);
    EXPECT_EQ(host_prefs::standard().get_bool("ultrawide"), true);
    auto [video, ultra] = menu_item("Ultrawide (21:9)");
    (void)video;
    EXPECT_TRUE(ultra->checked);
    EXPECT_TRUE(widget_active(*ultra));
}

// One restart prompt shown for real, its snapshot taken, answered by the
// test through the alert hook as a person would.
TEST(WindowGtkMenus, ARealRestartPromptAnsweredThroughTheHook) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("prompt"));
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    pump_for(200);
    bool shot_ok = false;
    host_ui_set_alert_hook([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data)) {
                GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
                GdkPixbuf* p =
                    gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw))
                       : nullptr;
                if (p) {
                    shot_ok = gdk_pixbuf_save(p, shot_path("window_restart_prompt").c_str(), "png", nullptr, nullptr) !=
                              FALSE;
                    g_object_unref(p);
                }
            }
        g_list_free(all);
        host_ui_answer_alert(host_alert_second);
    });
    auto [menu, three] = menu_item("3x  (1920 x 1440)");
    ASSERT_TRUE(three);
    host_menu_activate(*menu, *three);
    host_ui_set_alert_hook(nullptr);
    ASSERT_EQ(host_ui_alerts().size(), 1u);
    EXPECT_TRUE(host_ui_alerts()[0].shown);
    EXPECT_EQ(host_ui_alerts()[0].message, "Render at 3x (1920 x 1440)?");
    EXPECT_TRUE(shot_ok);
    EXPECT_EQ(host_prefs::standard().get_int("glScale"), 3) << "At Next Launch, as a scripted answer takes it";
    EXPECT_TRUE(three->checked);
    EXPECT_TRUE(widget_active(*three));
}

// The help overlay over the title's picture: its model, its place and
// colours on screen, a text changed by its caller after the call.
TEST(WindowGtkOverlay, TheHelpBoxOverTheView) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("overlay"));
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    const std::vector<uint8_t> frame = quadrants(640, 480);
    const std::string probe = shot_path("overlay_probe");
    ASSERT_TRUE(pump_until(
        [&] {
            shot p;
            if (!nv_window_snapshot(probe.c_str())) return false;
            p.p = gdk_pixbuf_new_from_file(probe.c_str(), nullptr);
            return p.p && p.w() == 640 && p.h() == 480 && p.at(100, 400) == rgb{0, 0, 255};
        },
        [&] { nv_window_submit_frame(frame.data(), 640, 480); }));

    nv_window_photo_help(nullptr);  // before any text: nothing
    pump_for(50);
    EXPECT_FALSE(nv_window_help_state().exists);

    nv_window_photo_help("one line only");
    pump_for(100);
    host_overlay_state one = nv_window_help_state();
    EXPECT_TRUE(one.shown);
    EXPECT_EQ(one.runs.size(), 1u) << "no line break: one colour";

    char text[] = "PHOTO MODE\nhold Back or Esc to leave\nA: shoot";
    nv_window_photo_help(text);
    memset(text, 'x', sizeof text - 1);  // the caller's buffer, changed at once
    host_overlay_state s;
    ASSERT_TRUE(pump_until([&] {
        s = nv_window_help_state();
        return s.text.rfind("PHOTO MODE\n", 0) == 0 && s.box.w == s.label_w + 24;
    })) << s.box.x
        << " " << s.box.y << " " << s.box.w << "x" << s.box.h << " label " << s.label_w << "x" << s.label_h;
    EXPECT_EQ(s.text, "PHOTO MODE\nhold Back or Esc to leave\nA: shoot");
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[1].start, 0u);
    EXPECT_EQ(s.runs[1].end, 10u) << "the first line alone";
    EXPECT_GT(s.box.w, one.box.w) << "the same box, resized to the second text";
    EXPECT_EQ(s.box.w, s.label_w + 24);
    EXPECT_EQ(s.box.h, s.label_h + 20);
    EXPECT_EQ(s.box.x, 14);
    EXPECT_EQ(s.box.y + s.box.h, 480 - 14);

    pump_for(200, [&] { nv_window_submit_frame(frame.data(), 640, 480); });
    shot shown;
    snapshot("window_help_overlay", &shown);
    ASSERT_EQ(shown.h(), 480);
    // The background over blue: 0.05 white at 0.82.
    const rgb bg = shown.at(int(s.box.x) + 4, int(s.box.y + s.box.h) - 4);
    EXPECT_NEAR(bg.r, 10, 2);
    EXPECT_NEAR(bg.g, 10, 2);
    EXPECT_NEAR(bg.b, 56, 2);
    // The first-line colour only in the first line's rows.
    const int line_end = int(s.box.y) + 10 + s.label_h / 3;
    int first = 0, later = 0;
    for (int y = int(s.box.y); y < int(s.box.y + s.box.h); y++)
        for (int x = int(s.box.x); x < int(s.box.x + s.box.w); x++) {
            const rgb c = shown.at(x, y);
            if (abs(c.r - 191) <= 12 && abs(c.g - 242) <= 12 && abs(c.b - 41) <= 12) (y < line_end ? first : later)++;
        }
    EXPECT_GT(first, 0);
    EXPECT_EQ(later, 0);

    nv_window_photo_help(nullptr);
    pump_for(50);
    EXPECT_TRUE(nv_window_help_state().exists) << "kept for the next text";
    EXPECT_FALSE(nv_window_help_state().shown);
}

}  // namespace
