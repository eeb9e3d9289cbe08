// The display and picture settings: the shape and ultrawide rules with their
// constants compared bit for bit, the picture modes, the first widescreen
// decision against the switches and the window's preference, the
// anti-aliasing wishes, and photo mode's requests taking effect only at the
// GPU thread's next draw. Tests that read switches or decide widescreen run
// in a fresh process (switches are read once; the decision is made once).
#include "gpu/display.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Display, TheShapeRuleClampsAndPrintsOnlyAChange) {
    if (vlyn_test::ran_in_fresh_process()) return;
    EXPECT_EQ(bits(nv2a_wide_aspect()), 0x3FE38E39u) << "16:9 at start";
    EXPECT_EQ(bits(nv2a_wide_squeeze()), bits(0.75f));
    struct row {
        float request;
        uint32_t aspect, squeeze;
        const char* line;  // null: nothing printed
    };
    const row rows[] = {
        // 4 / (3 x 2.4) in single precision: 0.55555552, printed 0.556.
        {3.0f, 0x4019999A, 0x3F0E38E3, "[WIN] widescreen shape 2.400:1 (the 4:3 frame squeezes it by 0.556)\n"},
        {2.4f, 0x4019999A, 0x3F0E38E3, nullptr},
        {1.5f, 0x3FE38E39, bits(0.75f), "[WIN] widescreen shape 1.778:1 (the 4:3 frame squeezes it by 0.750)\n"},
        {1.7777778f, 0x3FE38E39, bits(0.75f), nullptr},
        {2.0f, bits(2.0f), bits(4.0f / 6.0f), "[WIN] widescreen shape 2.000:1 (the 4:3 frame squeezes it by 0.667)\n"},
    };
    for (const row& r : rows) {
        vlyn_test::stderr_capture err;
        nv2a_set_wide_aspect(r.request);
        const std::string text = err.finish();
        float a, s;
        nv2a_wide_shape(&a, &s);
        EXPECT_EQ(bits(a), r.aspect) << r.request;
        EXPECT_EQ(bits(s), r.squeeze) << r.request;
        EXPECT_EQ(text, r.line ? r.line : "") << r.request;
    }
}

TEST(Display, TheUltrawideRule) {
    const struct {
        float screen;
        uint32_t want;
    } rows[] = {{2.1f, 0x4017B426}, {2.19f, 0x4017B426}, {2.2f, bits(2.2f)}, {2.3f, bits(2.3f)}, {3.0f, 0x4019999A}};
    for (const auto& r : rows) EXPECT_EQ(bits(nv2a_ultrawide_aspect(r.screen)), r.want) << r.screen;
}

TEST(Display, PictureModesSetTheShapeAndWhenAskedTheWidescreenState) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_WIDE_ASPECT");
    nv2a_set_widescreen(0);
    nv2a_set_picture(2, 0, 2.1f);
    EXPECT_EQ(bits(nv2a_wide_aspect()), 0x4017B426u);
    EXPECT_EQ(bits(nv2a_wide_squeeze()), bits(0.5625f));
    EXPECT_EQ(nv2a_widescreen(), 0) << "set = 0 leaves the widescreen state";
    nv2a_set_picture(2, 1, 3.0f);
    EXPECT_EQ(bits(nv2a_wide_aspect()), 0x4019999Au);
    EXPECT_EQ(nv2a_widescreen(), 1);
    nv2a_set_picture(0, 1, 3.0f);
    EXPECT_EQ(nv2a_widescreen(), 0);
    EXPECT_EQ(bits(nv2a_wide_aspect()), 0x3FE38E39u);
    EXPECT_EQ(bits(nv2a_wide_squeeze()), bits(0.75f));
    nv2a_set_picture(1, 1, 2.3f);
    EXPECT_EQ(nv2a_widescreen(), 1);
    EXPECT_EQ(bits(nv2a_wide_aspect()), 0x3FE38E39u) << "16:9 whatever the screen";
}

TEST(Display, AFixedAspectHoldsAgainstThePictureModes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_WIDE_ASPECT", "2.1", 1);
    setenv("RECOMP_WIDESCREEN", "1", 1);
    EXPECT_EQ(nv2a_widescreen(), 1);
    EXPECT_EQ(bits(nv2a_wide_aspect()), bits(2.1f)) << "the first decision applies the fixed shape";
    nv2a_set_picture(0, 1, 1.0f);
    EXPECT_EQ(nv2a_widescreen(), 0) << "the mode still sets the state";
    EXPECT_EQ(bits(nv2a_wide_aspect()), bits(2.1f)) << "but not the shape";
}

// The first decision, each row in its own process: the switches against
// the window's preference.
int s_pref_wide;
const nv2a_window_services k_window = [] {
    nv2a_window_services w{};
    w.nv_window_pref_widescreen = [] { return s_pref_wide; };
    return w;
}();

struct decision_row {
    const char* widescreen;  // null: unset
    const char* window;      // null: unset
    const char* aspect;      // null: unset
    int preference;
    int want;
    uint32_t want_aspect;
};
const decision_row k_decisions[] = {
    {"0", "1", nullptr, 1, 0, 0x3FE38E39},     // the switch beats the preference
    {"", "1", nullptr, 1, 1, 0x3FE38E39},      // empty: the preference decides
    {"", nullptr, nullptr, 1, 0, 0x3FE38E39},  // no window: off
    {nullptr, "", nullptr, 0, 0, 0x3FE38E39}, {"2", nullptr, "3.0", 0, 1, 0x4019999A},  // a fixed shape, clamped
    {"1", nullptr, "0", 0, 1, 0x3FE38E39},                                              // 0 is no shape
    {"1", nullptr, "wide", 0, 1, 0x3FE38E39},                                           // nor is a non-number
};

class WidescreenDecision : public testing::TestWithParam<decision_row> {};

TEST_P(WidescreenDecision, IsMadeOnceFromTheSwitchesAndThePreference) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const decision_row& r = GetParam();
    const auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("RECOMP_WIDESCREEN", r.widescreen);
    set("RECOMP_WINDOW", r.window);
    set("RECOMP_WIDE_ASPECT", r.aspect);
    s_pref_wide = r.preference;
    nv2a_set_window_services(&k_window);
    g_wide_scene.store(1);
    EXPECT_EQ(nv2a_wide_scene(), r.want) << "the scene follows widescreen";
    EXPECT_EQ(nv2a_widescreen(), r.want);
    EXPECT_EQ(bits(nv2a_wide_aspect()), r.want_aspect);
    s_pref_wide = !r.preference;
    EXPECT_EQ(nv2a_widescreen(), r.want) << "decided once";
    nv2a_set_wide_scene(0);
    EXPECT_EQ(nv2a_wide_scene(), 0);
    nv2a_set_window_services(nullptr);
}
INSTANTIATE_TEST_SUITE_P(Rows, WidescreenDecision, testing::ValuesIn(k_decisions));

TEST(Display, AntiAliasingWishes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    EXPECT_EQ(nv2a_msaa(), 1);
    EXPECT_EQ(nv2a_msaa_max(), 0);
    for (const auto& [n, want] : {std::pair{0, 1}, {1, 1}, {-4, 1}, {2, 2}, {8, 8}}) {
        nv2a_set_msaa(n);
        EXPECT_EQ(g_msaa_want.load(), want) << n;
    }
    EXPECT_EQ(nv2a_msaa(), 1) << "a wish is not what is in use";
    nv2a_set_smaa(7);
    EXPECT_EQ(nv2a_smaa(), 1);
    EXPECT_EQ(g_smaa_now.load(), 0);
    nv2a_set_smaa(0);
    EXPECT_EQ(nv2a_smaa(), 0);
}

TEST(Display, TheTestSkipsSayWhatTheyLeaveOut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::stderr_capture err;
    nv2a_gl_test_skip_bit(3);
    nv2a_gl_test_skip(0x00123400, 5);
    EXPECT_EQ(err.finish(),
              "  [GL] test: 3D draws with bit 3 of their place in the frame left out\n"
              "  [GL] test: draw 5 of texture 00123400 left out\n");
    EXPECT_EQ(g_tskip_bit.load(), 3);
    EXPECT_EQ(g_tskip_tex.load(), 0x00123400u);
    EXPECT_EQ(g_tskip_k.load(), 5);
}

// Photo mode through the handler: a request from another thread changes the
// pin record only at the next draw on the GPU thread.
const nv2a_gl_entry_points k_quiet = {
    [] {}, [](uint32_t) {}, [] {}, [](int) {}, [] {}, [](const char*) {}, [](uint32_t, uint32_t, uint32_t) {}, [] {}};

void draw_once() {
    nv2a_gl_method(0x17FC, 5);
    nv2a_gl_method(0x1808, 0);
    nv2a_gl_method(0x17FC, 0);
}

TEST(Display, APhotoRequestTakesEffectAtTheNextDraw) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "", 1);
    nv2a_gl_set_entry_points(&k_quiet);
    S.presents = 41;
    g_pin[7] = 0xABCD;
    g_pin_n = 3;
    std::thread([] { nv2a_photo_pinned(1); }).join();
    EXPECT_EQ(g_pin_on, 0) << "nothing before the GPU thread draws";
    EXPECT_EQ(g_pin[7], 0xABCDu);
    draw_once();
    EXPECT_EQ(g_pin_on, 1);
    EXPECT_EQ(g_pin[7], 0u);
    EXPECT_EQ(g_pin_n, 0);
    EXPECT_EQ(g_pin_rec_frame, 42);
    EXPECT_EQ(g_pin_turned, 0);

    std::thread([] { nv2a_photo_turned(1); }).join();
    EXPECT_EQ(g_pin_turned, 0);
    draw_once();
    EXPECT_EQ(g_pin_turned, 1);
    EXPECT_EQ(g_pin_on, 1) << "a turn keeps the record";

    g_pin_left = 6;
    vlyn_test::stderr_capture err;
    nv2a_photo_pinned(0);
    draw_once();
    EXPECT_EQ(err.finish(), "[PHOTO] 6 draws pinned to the screen left out\n");
    EXPECT_EQ(g_pin_on, 0);
    EXPECT_EQ(g_pin_turned, 0);
    EXPECT_EQ(g_pin_left, 0);
    EXPECT_EQ(g_pin_rec_frame, -1);
}

// Requests that come between two draws: only the last is applied, but a
// stop among them still says what the record had left out, once, even when
// a start follows it.
TEST(Display, AStopBetweenTwoDrawsSaysWhatWasLeftOutEvenWhenAStartFollows) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "", 1);
    nv2a_gl_set_entry_points(&k_quiet);
    const struct row {
        const char* requests;  // 1 a start, 0 a stop, in the order posted
        bool line;
        int on;
    } rows[] = {
        {"01", true, 1}, {"010", true, 0}, {"00", true, 0}, {"0", true, 0}, {"1", false, 1}, {"11", false, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.requests);
        nv2a_photo_pinned(1);
        nv2a_photo_turned(1);
        draw_once();
        ASSERT_EQ(g_pin_on, 1);
        // What the pin check leaves behind while the camera has turned.
        g_pin[3] = 9;
        g_pin_n = 2;
        g_pin_left = 6;
        S.presents = 50;
        std::thread([&] {
            for (const char* c = r.requests; *c; c++) nv2a_photo_pinned(*c == '1');
        }).join();
        vlyn_test::stderr_capture err;
        draw_once();
        draw_once();
        EXPECT_EQ(err.finish(), r.line ? "[PHOTO] 6 draws pinned to the screen left out\n" : "");
        EXPECT_EQ(g_pin_on, r.on);
        EXPECT_EQ(g_pin[3], 0u);
        EXPECT_EQ(g_pin_n, 0);
        EXPECT_EQ(g_pin_left, 0);
        EXPECT_EQ(g_pin_turned, 0);
        EXPECT_EQ(g_pin_rec_frame, r.on ? 51 : -1);
    }
}

TEST(Display, PinningTurnedOffIgnoresAStartButAStopStillClears) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PHOTO_PINNED", "0", 1);
    setenv("RECOMP_GL", "", 1);
    nv2a_gl_set_entry_points(&k_quiet);
    g_pin[1] = 5;
    g_pin_n = 2;
    nv2a_photo_pinned(1);
    draw_once();
    EXPECT_EQ(g_pin[1], 5u) << "a start that is not allowed leaves everything";
    EXPECT_EQ(g_pin_n, 2);
    nv2a_photo_pinned(0);
    draw_once();
    EXPECT_EQ(g_pin[1], 0u);
    EXPECT_EQ(g_pin_n, 0);
    EXPECT_EQ(g_pin_rec_frame, -1);
}

}  // namespace
