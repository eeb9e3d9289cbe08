// The Metal presentation on the GPU stand-in: the hand-off slots, the
// presenter thread with a test display that holds drawables, the counts of
// the window's report line, the letterbox, the minimum time on screen and
// the presented handler's buckets.
#include "gpu/nv2a_hooks.h"
#include "host/metal/layer.h"
#include "render/mtl_internal.h"
#include "render/mtl_present.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// The window as the presenter reads it. The refresh read-out is also the
// gate that holds the presenter while it draws from its busy slot.
std::atomic<host_mtl_layer*> s_layer{nullptr};
std::atomic<int> s_visible{1}, s_hz{60};
std::mutex s_gate_mu;
std::condition_variable s_gate_cv;
bool s_gate_closed = false;
int s_gate_waiting = 0;

int gated_hz() {
    std::unique_lock<std::mutex> lock(s_gate_mu);
    if (s_gate_closed) {
        s_gate_waiting++;
        s_gate_cv.notify_all();
        s_gate_cv.wait(lock, [] { return !s_gate_closed; });
        s_gate_waiting--;
    }
    return s_hz.load();
}
void close_gate() {
    std::lock_guard<std::mutex> lock(s_gate_mu);
    s_gate_closed = true;
}
void wait_at_gate() {
    std::unique_lock<std::mutex> lock(s_gate_mu);
    s_gate_cv.wait(lock, [] { return s_gate_waiting > 0; });
}
void open_gate() {
    {
        std::lock_guard<std::mutex> lock(s_gate_mu);
        s_gate_closed = false;
    }
    s_gate_cv.notify_all();
}

const nv2a_window_services k_window = {
    nullptr,  nullptr, nullptr, [] { return 1; }, []() -> void* { return s_layer.load(); },
    nullptr,  nullptr, nullptr, nullptr,          [] { return s_visible.load(); },
    gated_hz, [] {},
};

// The centre of the last picture the test display showed.
std::mutex s_shown_mu;
uint32_t s_shown_pixel = 0;

// The back end started on a device of the test's, a 640 x 480 target bound,
// and a window whose layer shows into a test display. The layer and the
// display are kept for the process, as a window's layer is: the presenter
// thread may still wait on them when the test ends.
struct rig {
    host_mtl_device* dev = nullptr;
    host_mtl_layer* layer = nullptr;
    host_mtl_test_display* display = nullptr;
    uint32_t target = 0;

    explicit rig(bool with_layer = true) {
        dev = vlyn_test::start_metal();
        nv2a_set_window_services(&k_window);
        if (with_layer) {
            layer = new host_mtl_layer;
            layer->set_drawable_size(64, 48);
            display = new host_mtl_test_display(layer);
            display->set_on_show([](host_mtl_drawable* d, double) {
                std::lock_guard<std::mutex> lock(s_shown_mu);
                s_shown_pixel = d->texture()->texel(d->texture()->width() / 2, d->texture()->height() / 2);
            });
            s_layer = layer;
        }
        target = M().target_new(640, 480);
        M().target_bind(target);
    }
    // One frame of one colour (its red byte is n), presented.
    void frame(uint32_t n) {
        const float c[4] = {float(n) / 255.0f, 0.5f, 0.25f, 1};
        M().clear(1, c, 0, nullptr, 1);
        M().present(target, 640, 480);
    }
    uint32_t last_shown() {
        std::lock_guard<std::mutex> lock(s_shown_mu);
        return s_shown_pixel;
    }
};

// The BGRA texel of frame n's colour.
uint32_t bgra_of(uint32_t n) { return 64u | 128u << 8 | n << 16 | 255u << 24; }

uint64_t total(const mtl_present_counts& c) { return c.shown + c.replaced + c.hidden + c.no_drawable; }

TEST(MtlPresentShape, TheLetterboxAsOneTable) {
    struct row {
        double W, H;
        uint32_t w, h;
        int wide;
        double aspect;
        double x, y, pw, ph;
    };
    const row rows[] = {
        {1920, 1080, 640, 480, 0, 0, 240, 0, 1440, 1080},
        {1920, 1080, 640, 480, 1, 0, 0, 0, 1920, 1080},  // wide, no aspect: 16:9
        {1920, 1080, 640, 480, 1, 2.3703704, 0, 135, 1920, 810},
        {800, 600, 800, 600, 0, 0, 0, 0, 800, 600},
        {1280, 600, 1280, 960, 0, 0, 240, 0, 800, 600},
    };
    for (const row& r : rows) {
        const mtl_letterbox b = mtl_letterbox_for(r.W, r.H, r.w, r.h, r.wide, r.aspect);
        EXPECT_NEAR(b.x, r.x, 0.01) << r.W << "x" << r.H << " " << r.w << "x" << r.h;
        EXPECT_NEAR(b.y, r.y, 0.01) << r.W << "x" << r.H << " " << r.w << "x" << r.h;
        EXPECT_NEAR(b.width, r.pw, 0.01) << r.W << "x" << r.H << " " << r.w << "x" << r.h;
        EXPECT_NEAR(b.height, r.ph, 0.01) << r.W << "x" << r.H << " " << r.w << "x" << r.h;
    }
}

// Each row in a process of its own: the switch is read once.
TEST(MtlPresentShape, TheMinimumOnScreenByDisplayAndSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* pace;  // null: unset
        int hz;
        double ms;
    };
    const row rows[] = {
        {nullptr, 60, 0}, {nullptr, 90, 0}, {nullptr, 120, 12.5}, {nullptr, 144, 10.4167}, {nullptr, 240, 14.5833},
        {nullptr, 0, 0},  {"0", 240, 0},    {"8", 60, 8},         {"-5", 240, 0},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&] {
            if (r.pace)
                setenv("RECOMP_MTL_PACE", r.pace, 1);
            else
                unsetenv("RECOMP_MTL_PACE");
            s_hz = r.hz;
            nv2a_set_window_services(&k_window);
            printf("%.4f %.4f\n", present_min_interval() * 1000, present_min_interval() * 1000);
            return 0;
        };
        const vlyn_test::child_result res = vlyn_test::run_child(o);
        double a = -1, b = -1;
        ASSERT_EQ(sscanf(res.out.c_str(), "%lf %lf", &a, &b), 2) << res.err;
        EXPECT_NEAR(a, r.ms, 0.001) << (r.pace ? r.pace : "unset") << " at " << r.hz << " Hz";
        EXPECT_EQ(a, b) << "the same on every call";
    }
}

TEST(MtlPresentPace, ThePresentedHandlerAsOneTableOfTimes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        double t;
        int bucket;  // -1 none
        bool lost;
        double last_after;
    };
    // From a first time of 10 s, each row's difference from the one before
    // (and a nanosecond, so that a boundary is not lost to the rounding of
    // the sum).
    double t = 10;
    auto after = [&](double ms) { return t += ms / 1000.0 + 1e-9; };
    std::vector<row> rows = {{10, -1, false, 10}, {0, -1, true, 10}, {9.5, -1, false, 10}};
    for (auto [ms, bucket] : std::initializer_list<std::pair<double, int>>{
             {11.9, 0}, {12, 1}, {20.9, 1}, {21, 2}, {28.9, 2}, {29, 3}, {37.9, 3}, {38, 4}, {69.9, 4}, {70, 5}}) {
        const double at = after(ms);
        rows.push_back({at, bucket, false, at});
    }
    uint64_t want[6] = {}, lost = 0;
    for (const row& r : rows) {
        mtl_probe_presented(r.t);
        if (r.bucket >= 0) want[r.bucket]++;
        lost += r.lost;
        const mtl_present_counts c = mtl_probe_present_counts();
        for (int i = 0; i < 6; i++) EXPECT_EQ(c.pace[i], want[i]) << "at " << r.t << ", bucket " << i;
        EXPECT_EQ(c.pace_lost, lost) << "at " << r.t;
        EXPECT_DOUBLE_EQ(c.pace_last, r.last_after) << "at " << r.t;
    }
    vlyn_test::stderr_capture cap;
    mtl_present_report();
    const std::string text = cap.finish();
    double p[5];
    unsigned long long pauses = 0, never = 0;
    const size_t at = text.find("  [MTL] on screen, each frame stayed: ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + at,
                     "  [MTL] on screen, each frame stayed: under 12 ms %lf%%, a 60th of a second %lf%%, 1.5 %lf%%, 2 "
                     "%lf%%, longer %lf%% (and %llu pauses over 70 ms; %llu frames the system never showed)",
                     &p[0], &p[1], &p[2], &p[3], &p[4], &pauses, &never),
              7)
        << text;
    EXPECT_NEAR(p[0] + p[1] + p[2] + p[3] + p[4], 100.0, 0.25);
    EXPECT_NEAR(p[0], 100.0 / 9, 0.06);
    EXPECT_EQ(pauses, 1u);
    EXPECT_EQ(never, 1u);
}

TEST(MtlPresentSlots, TheSlotChosenBesideTheNewestAndTheBusyOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    int newest = -2, busy = -2;
    r.frame(1);
    mtl_probe_shown(&newest, nullptr, nullptr);
    EXPECT_EQ(newest, 0) << "the first frame uses slot 0";
    ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    EXPECT_EQ(mtl_probe_presenter(), 1);

    close_gate();
    r.frame(2);  // slot 1, which the presenter takes and keeps busy
    wait_at_gate();
    mtl_probe_shown(&newest, &busy, nullptr);
    EXPECT_EQ(newest, 1);
    EXPECT_EQ(busy, 1);
    r.frame(3);
    mtl_probe_shown(&newest, &busy, nullptr);
    EXPECT_EQ(newest, 0) << "neither the newest nor the busy one";
    EXPECT_EQ(busy, 1);
    r.frame(4);
    mtl_probe_shown(&newest, &busy, nullptr);
    EXPECT_EQ(newest, 2) << "with the newest in slot 0 and the presenter drawing from slot 1";
    open_gate();
    ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    mtl_probe_queue()->wait_idle();
    const mtl_present_counts c = mtl_probe_present_counts();
    EXPECT_EQ(c.frames, 4u);
    EXPECT_EQ(c.shown, 3u) << "1, 2 and the newest, 4";
    EXPECT_EQ(c.replaced, 1u) << "3 was replaced before the display had room";
    EXPECT_EQ(r.last_shown(), bgra_of(4)) << "the RGBA target shown through a BGRA drawable";
    EXPECT_EQ(r.dev->misuses(), 0u) << r.dev->last_misuse();
}

TEST(MtlPresentSlots, ThreeFramesWhileThePresenterWaitsForADrawableShowTheThird) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    r.layer->set_drawable_timeout_ms(10000);
    r.display->hold(true);
    for (uint32_t n = 1; n <= 3; n++) {
        r.frame(n);
        ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    }
    mtl_probe_queue()->wait_idle();
    EXPECT_EQ(r.display->held(), 3) << "every drawable taken";
    for (uint32_t n = 4; n <= 6; n++) r.frame(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(mtl_probe_present_counts().shown, 3u) << "the presenter waits for a drawable";
    r.display->hold(false);
    r.display->release_all();
    ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    mtl_probe_queue()->wait_idle();
    const mtl_present_counts c = mtl_probe_present_counts();
    EXPECT_EQ(c.shown, 4u);
    EXPECT_EQ(c.replaced, 2u);
    EXPECT_EQ(c.no_drawable, 0u);
    EXPECT_EQ(r.last_shown(), bgra_of(6));
}

// The frames handed over are each counted once: shown, replaced, hidden or
// without a drawable, over hidden spells, held drawables and drawables that
// never come.
TEST(MtlPresentCounts, EveryFrameCountsExactlyOnceOverAMixedRun) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    r.layer->set_drawable_timeout_ms(20);
    for (uint32_t n = 1; n <= 120; n++) {
        const uint32_t phase = (n / 10) % 4;
        s_visible = phase != 1;
        r.display->hold(phase == 2 || phase == 3);
        if (phase == 0) r.display->release_all();
        r.frame(n % 256);
        if (phase == 3) std::this_thread::sleep_for(std::chrono::milliseconds(25));  // no drawable in time
        if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s_visible = 1;
    r.display->hold(false);
    r.display->release_all();
    ASSERT_TRUE(mtl_probe_presenter_idle(10000));
    mtl_probe_queue()->wait_idle();
    const mtl_present_counts c = mtl_probe_present_counts();
    EXPECT_EQ(c.frames, 120u);
    EXPECT_EQ(total(c), c.frames) << c.shown << " shown, " << c.replaced << " replaced, " << c.hidden << " hidden, "
                                  << c.no_drawable << " without a drawable";
    EXPECT_GT(c.hidden, 0u);
    EXPECT_GT(c.no_drawable, 0u);
    EXPECT_GT(c.shown, 0u);
    vlyn_test::stderr_capture cap;
    M().report();
    const std::string text = cap.finish();
    char line[256];
    snprintf(line, sizeof line,
             "  [MTL] window: %llu frames shown, %llu replaced by a newer one before the display had room, %llu while "
             "hidden, %llu without a drawable\n",
             (unsigned long long)c.shown, (unsigned long long)c.replaced, (unsigned long long)c.hidden,
             (unsigned long long)c.no_drawable);
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST(MtlPresentCounts, AHiddenWindowCountsHiddenFramesAndCopiesNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    s_visible = 0;
    for (uint32_t n = 1; n <= 5; n++) r.frame(n);
    mtl_probe_queue()->wait_idle();
    const mtl_present_counts c = mtl_probe_present_counts();
    EXPECT_EQ(c.hidden, 5u);
    EXPECT_EQ(c.shown, 0u);
    uint64_t serial = 99;
    mtl_probe_shown(nullptr, nullptr, &serial);
    EXPECT_EQ(serial, 0u) << "nothing handed over";
    for (int i = 0; i < 3; i++) EXPECT_EQ(mtl_probe_slot_texture(i), nullptr) << "no slot copy";
    EXPECT_EQ(mtl_probe_presenter(), 0) << "not started for a hidden window";
}

TEST(MtlPresentCounts, AWindowWithoutALayerCountsNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r(false);
    ASSERT_NE(r.dev, nullptr);
    for (uint32_t n = 1; n <= 5; n++) r.frame(n);
    mtl_probe_queue()->wait_idle();
    EXPECT_EQ(total(mtl_probe_present_counts()), 0u);
    EXPECT_EQ(mtl_probe_present_counts().frames, 5u);
    EXPECT_EQ(mtl_probe_presenter(), 0);
}

TEST(MtlPresentCounts, APresenterThatCannotStartSaysSoOnceAndFramesStillTurn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    mtl_probe_fail_thread_start();
    const uint64_t signals0 = mtl_probe_frame_signals();
    vlyn_test::stderr_capture cap;
    for (uint32_t n = 1; n <= 8; n++) r.frame(n);  // more than the frames in flight
    mtl_probe_queue()->wait_idle();
    const std::string text = cap.finish();
    const std::string line = "  [MTL] could not start the presenter thread: nothing will be shown in the window\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "once";
    EXPECT_EQ(mtl_probe_presenter(), -1);
    EXPECT_EQ(mtl_probe_frame_signals() - signals0, 8u) << "every frame submitted and its slot freed";
    uint64_t serial = 99;
    mtl_probe_shown(nullptr, nullptr, &serial);
    EXPECT_EQ(serial, 0u);
}

// The main thread held (no drawable comes back) for longer than the
// presenter waits: the GPU thread goes on presenting without waiting, the
// frames are replaced or have no drawable, and the newest is shown after.
TEST(MtlPresentCounts, TheGpuThreadNeverWaitsForTheDisplay) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    ASSERT_NE(r.dev, nullptr);
    r.frame(1);
    ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    r.display->hold(true);
    r.layer->set_drawable_timeout_ms(100);
    const mtl_present_counts before = mtl_probe_present_counts();
    // Far more frames than drawables and slots, and for longer than a
    // drawable wait: each one is a blit and a commit.
    uint32_t n = 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
        r.frame(n++ % 256);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint32_t newest = (n - 1) % 256;
    r.display->hold(false);
    r.display->release_all();
    ASSERT_TRUE(mtl_probe_presenter_idle(5000));
    mtl_probe_queue()->wait_idle();
    const mtl_present_counts c = mtl_probe_present_counts();
    EXPECT_GT(c.frames - before.frames, 10u);
    EXPECT_GT(c.replaced - before.replaced, 0u);
    EXPECT_GT(c.no_drawable - before.no_drawable, 0u) << "the presenter gave up waiting";
    EXPECT_EQ(total(c), c.frames);
    if (r.last_shown() != bgra_of(newest)) {
        // The newest came while the presenter waited; it is shown next.
        r.frame(newest);
        ASSERT_TRUE(mtl_probe_presenter_idle(5000));
        mtl_probe_queue()->wait_idle();
    }
    EXPECT_EQ(r.last_shown(), bgra_of(newest));
}

}  // namespace
