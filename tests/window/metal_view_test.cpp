// The window's Metal view on the tests' display: the renderer's grant, the
// layer it makes, the drawable size it keeps, the pictures its layer's
// drawables paint, and the turn to OpenGL. Each test opens its window in a
// process of its own (the window is made once per process).
#include "gpu/nv2a_hooks.h"
#include "host/clock.h"
#include "host/metal.h"
#include "host/metal/layer.h"
#include "host/prefs.h"
#include "host/ui_gtk.h"
#include "render/mtl_backend.h"
#include "window/window.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/display.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> s_now_ns{0};
const host_wait_clock k_test_clock = {[] { return s_now_ns.load(); }, [](uint64_t ns) { s_now_ns += ns; }};

// A configuration folder of the test's own on the tests' display.
::testing::AssertionResult on_display(const std::string& tag) {
    std::string why;
    if (!vlyn_test::use_test_display(&why)) return ::testing::AssertionFailure() << why;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_metal_view_" + std::to_string(getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    if (!host_gtk_init()) return ::testing::AssertionFailure() << "GTK opened no display";
    host_set_wait_clock(&k_test_clock);
    return ::testing::AssertionSuccess();
}

std::string shot_path(const std::string& name) {
    mkdir(VLYN_SHOT_DIR, 0755);
    return std::string(VLYN_SHOT_DIR) + "/" + name + ".png";
}

struct rgb {
    int r, g, b;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct shot {
    GdkPixbuf* p = nullptr;
    ~shot() {
        if (p) g_object_unref(p);
    }
    bool take(const std::string& name) {
        if (p) g_object_unref(p);
        p = nullptr;
        const std::string path = shot_path(name);
        if (!nv_window_snapshot(path.c_str())) return false;
        p = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        return p != nullptr;
    }
    int w() const { return gdk_pixbuf_get_width(p); }
    int h() const { return gdk_pixbuf_get_height(p); }
    rgb at(int x, int y) const {
        const guchar* c = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
        return {c[0], c[1], c[2]};
    }
};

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

void expect_quadrants(const shot& s, int w, int h) {
    const int mx = w / 2, my = h / 2;
    EXPECT_TRUE(box_is(s, 0, 0, mx - 1, my - 1, {255, 0, 0})) << "top left";
    EXPECT_TRUE(box_is(s, mx + 1, 0, w, my - 1, {0, 255, 0})) << "top right";
    EXPECT_TRUE(box_is(s, 0, my + 1, mx - 1, h, {0, 0, 255})) << "bottom left";
    EXPECT_TRUE(box_is(s, mx + 1, my + 1, w, h, {255, 255, 255})) << "bottom right";
}

// The quadrants in B, G, R, A order: rows top first when top_first (a
// drawable), else the first row at the bottom (the OpenGL hand-off).
std::vector<uint8_t> quadrants(int w, int h, bool top_first) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int row = 0; row < h; row++)
        for (int x = 0; x < w; x++) {
            const bool top = top_first ? row < h / 2 : row >= h / 2, left = x < w / 2;
            const rgb c = top ? (left ? rgb{255, 0, 0} : rgb{0, 255, 0}) : (left ? rgb{0, 0, 255} : rgb{255, 255, 255});
            uint8_t* p = &px[(size_t(row) * w + x) * 4];
            p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
        }
    return px;
}

bool pump_until(const std::function<bool()>& pred, const std::function<void()>& each = nullptr, int ms = 20000) {
    const int64_t end = vlyn_test::monotonic_ms() + ms;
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

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// One picture into the layer's next drawable, presented through a command
// buffer of the device's queue; the presented time lands in *t.
void present_picture(host_mtl_layer* layer, host_mtl_queue* queue, const std::vector<uint8_t>& top_first,
                     std::atomic<double>* t) {
    host_mtl_drawable* d = layer->next_drawable();
    ASSERT_NE(d, nullptr);
    auto& bytes = d->texture()->level_data(0);
    ASSERT_EQ(bytes.size(), top_first.size());
    std::copy(top_first.begin(), top_first.end(), bytes.begin());
    d->add_presented_handler([t](host_mtl_drawable*, double when) { *t = when; });
    host_mtl_command_buffer* cb = queue->command_buffer();
    d->present(cb);
    cb->commit();
    host_mtl_release(cb);
}

// The renderer's grant, each row in a process of its own: the switch, the
// preference and a device offered or not give the view and the open line;
// the Metal rows show the layer the view made.
TEST(WindowGtkMetal, TheRendererGrantAndTheLayerItMakes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string why;
    ASSERT_TRUE(vlyn_test::use_test_display(&why)) << why;
    struct row {
        const char* backend;   // RECOMP_BACKEND, null unset
        const char* renderer;  // the preference, null absent
        bool device;
        const char* vsync;  // RECOMP_VSYNC, null unset
        bool metal;
        bool sync;
    };
    const row rows[] = {
        {"metal", nullptr, true, nullptr, true, true},    {"metal", nullptr, false, nullptr, false, false},
        {"metal", "opengl", true, "0", true, false},      {"metal", "opengl", false, nullptr, false, false},
        {nullptr, nullptr, true, "1", true, true},        {nullptr, nullptr, false, nullptr, false, false},
        {nullptr, "opengl", true, nullptr, false, false}, {nullptr, "opengl", false, nullptr, false, false},
        {"gl", nullptr, true, nullptr, false, false},     {"gl", nullptr, false, nullptr, false, false},
        {"gl", "opengl", true, nullptr, false, false},    {"gl", "opengl", false, nullptr, false, false},
    };
    int i = 0;
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&] {
            if (!on_display("grant" + std::to_string(i))) return 2;
            if (r.backend)
                setenv("RECOMP_BACKEND", r.backend, 1);
            else
                unsetenv("RECOMP_BACKEND");
            if (r.vsync)
                setenv("RECOMP_VSYNC", r.vsync, 1);
            else
                unsetenv("RECOMP_VSYNC");
            if (r.renderer) host_prefs::standard().set_string("renderer", r.renderer);
            if (r.device) host_mtl_set_system_device(new host_mtl_device("test GPU", host_mtl_caps{}));
            if (nv_window_prepare(640, 480, "Harbor Nights") != 1) return 3;
            auto* layer = static_cast<host_mtl_layer*>(nv_window_metal_layer());
            if (layer)
                printf("metal %d %d %d %d %d\n", int(layer->pixel_format() == host_mtl_format::bgra8),
                       int(layer->framebuffer_only()), int(layer->opaque()), int(layer->display_sync()),
                       int(layer->device() == host_mtl_system_device()));
            else
                printf("gl\n");
            return 0;
        };
        const vlyn_test::child_result res = vlyn_test::run_child(o);
        const std::string what = std::string(r.backend ? r.backend : "unset") + " / " +
                                 (r.renderer ? r.renderer : "absent") + (r.device ? " / device" : " / none");
        ASSERT_EQ(res.status, 0) << what << "\n" << res.err;
        if (r.metal) {
            EXPECT_EQ(res.out, std::string("metal 1 1 1 ") + (r.sync ? "1" : "0") + " 1\n") << what;
            EXPECT_NE(res.err.find("window open (Metal: the renderer presents into its layer)"), std::string::npos)
                << what << "\n"
                << res.err;
            EXPECT_NE(res.err.find("layer host_mtl_layer untagged (nothing to tag here"), std::string::npos)
                << what << "\n"
                << res.err;
        } else {
            EXPECT_EQ(res.out, "gl\n") << what;
            EXPECT_NE(res.err.find("window open (OpenGL: drawn on the main thread)"), std::string::npos) << what << "\n"
                                                                                                         << res.err;
        }
        i++;
    }
}

// A drawable presented into the view's layer is painted one to one, the
// right way up and in its colours; a resize gives the layer a new drawable
// size, said once. (The picture after a resize is the end-to-end run's: a
// window without a window manager keeps its aspect hint on the server's
// side, so a size of another shape is not what the server shows.)
TEST(WindowGtkMetal, DrawablesPaintTheViewAndAResizeSetsTheDrawableSize) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("paint"));
    setenv("RECOMP_BACKEND", "metal", 1);
    setenv("RECOMP_WIN_SCRIPT", "1 size 1000x700", 1);
    auto* dev = new host_mtl_device("test GPU", host_mtl_caps{});
    host_mtl_set_system_device(dev);
    host_mtl_queue* queue = dev->new_queue();
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    auto* layer = static_cast<host_mtl_layer*>(nv_window_metal_layer());
    ASSERT_NE(layer, nullptr);
    double dw = 0, dh = 0;
    layer->drawable_size(&dw, &dh);
    EXPECT_EQ(dw, 640);
    EXPECT_EQ(dh, 480);

    std::atomic<double> shown_at{-1};
    const double before = double(host_monotonic_ns()) / 1e9;
    present_picture(layer, queue, quadrants(640, 480, true), &shown_at);
    shot s;
    EXPECT_TRUE(pump_until([&] {
        return shown_at.load() > 0 && s.take("metal_view_probe") && s.at(10, 10) == rgb{255, 0, 0};
    }));
    EXPECT_GE(shown_at.load(), before) << "the time the main thread painted it";
    ASSERT_TRUE(s.take("metal_view_quadrants"));
    ASSERT_EQ(s.w(), 640);
    ASSERT_EQ(s.h(), 480);
    expect_quadrants(s, 640, 480);

    s_now_ns = 1100000000ull;  // the window script's step
    EXPECT_TRUE(pump_until([&] {
        layer->drawable_size(&dw, &dh);
        return dw == 1000 && dh == 700;
    }));
    int w = 0, h = 0;
    nv_window_drawable_size(&w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 700);
    const std::string log = cap.finish();
    EXPECT_EQ(count_of(log, "[WIN] drawable 1000x700\n"), 1) << log;
    queue->wait_idle();
}

// The turn to OpenGL asked twice from another thread: one OpenGL view, one
// line, no layer from then on, and the OpenGL road's frames in the view.
TEST(WindowGtkMetal, TheTurnToOpenGlFromAnotherThread) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("fallback"));
    setenv("RECOMP_BACKEND", "metal", 1);
    host_mtl_set_system_device(new host_mtl_device("test GPU", host_mtl_caps{}));
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    ASSERT_NE(nv_window_metal_layer(), nullptr);
    std::thread a([] { nv_window_use_gl(); }), b([] { nv_window_use_gl(); });
    a.join();
    b.join();
    EXPECT_NE(nv_window_metal_layer(), nullptr) << "the task runs on the main thread";
    const std::vector<uint8_t> frame = quadrants(640, 480, false);
    shot s;
    EXPECT_TRUE(pump_until(
        [&] {
            return s.take("metal_fallback_probe") && s.at(10, 10) == rgb{255, 0, 0};
        },
        [&] { nv_window_submit_frame(frame.data(), 640, 480); }));
    EXPECT_EQ(nv_window_metal_layer(), nullptr);
    ASSERT_TRUE(s.take("metal_fallback_gl"));
    expect_quadrants(s, 640, 480);
    const std::string log = cap.finish();
    EXPECT_EQ(count_of(log, "[WIN] Metal unavailable: the window draws with OpenGL\n"), 1) << log;
    EXPECT_NE(log.find("[WIN] view drew #1: 640x480"), std::string::npos) << log;
}

// The Metal back end's frames through its presenter thread into the view:
// a target of four rectangle clears, presented as the graphics core does
// each frame, shows in the window exactly (the RGBA target through a BGRA
// drawable, rows the right way up), and the report's window line counts
// the frames shown.
TEST(WindowGtkMetal, TheBackEndsFramesThroughThePresenterIntoTheView) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_TRUE(on_display("presenter"));
    setenv("RECOMP_BACKEND", "metal", 1);
    host_mtl_set_system_device(new host_mtl_device("test GPU", host_mtl_caps{}));
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(nv_window_prepare(640, 480, "Harbor Nights"), 1);
    nv2a_set_window_services(nv_window_services());  // as start-up does
    const nv2a_gfx& m = *nv2a_gfx_metal();
    ASSERT_EQ(m.init(), 1);
    const uint32_t target = m.target_new(640, 480);
    m.target_bind(target);
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
    const int32_t tl[4] = {0, 0, 320, 240}, tr[4] = {320, 0, 640, 240}, bl[4] = {0, 240, 320, 480},
                  br[4] = {320, 240, 640, 480};
    int frames = 0;
    const auto frame = [&] {
        m.clear(1, red, 0, tl, 1);
        m.clear(1, green, 0, tr, 1);
        m.clear(1, blue, 0, bl, 1);
        m.clear(1, white, 0, br, 1);
        m.present(target, 640, 480);
        frames++;
    };
    shot s;
    EXPECT_TRUE(pump_until([&] { return s.take("metal_presenter_probe") && s.at(10, 10) == rgb{255, 0, 0}; }, frame));
    ASSERT_TRUE(s.take("metal_presenter_quadrants"));
    ASSERT_EQ(s.w(), 640);
    ASSERT_EQ(s.h(), 480);
    expect_quadrants(s, 640, 480);
    pump_until([] { return false; }, nullptr, 500);  // the last drawables back
    m.report();
    const std::string log = cap.finish();
    EXPECT_NE(log.find("  [MTL] first frame into the window: 640x480 drawable, picture 640x480 from a 640x480 frame; "),
              std::string::npos)
        << log;
    unsigned long long shown = 0, replaced = 0, hidden = 0, none = 0;
    const size_t at = log.find("  [MTL] window: ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(sscanf(log.c_str() + at,
                     "  [MTL] window: %llu frames shown, %llu replaced by a newer one before the display had room, "
                     "%llu while hidden, %llu without a drawable",
                     &shown, &replaced, &hidden, &none),
              4)
        << log;
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(shown + replaced + hidden + none, unsigned(frames)) << log;
}

}  // namespace
