// The window's sums on screens of the test's own: the size a request
// becomes, the renderer wish, the re-shape for a picture mode, and the
// letterbox of a frame in the view.
#include "window/shape.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowShape, ARequestBecomesTheWideSizeAndFitsTheScreen) {
    // The shrunk sizes leave 40 points free across and 24 down, besides the title bar: 875 - 28 -
    // 24 is 823, and 823 * 4 / 3 gives 1097; 1440 - 40 is 1400, half of 2800, so 700 becomes 350.
    // By the same margins 350 x 260 leaves 310 x 236, under the 320 x 240 floor.
    struct row {
        const char* what;
        nv_window_fit_in in;
        int w, h;
        // True only where the screen shrank the request; widening 1280 to 1707 (960 * 16 / 9) logs
        // nothing.
        bool logged;
    } const rows[] = {
        {"16:9 widescreen widens a 4:3 request", {1280, 960, 1, 16.0 / 9, true, false}, 1707, 960, false},
        {"a request that is not 4:3 keeps its width", {1280, 800, 1, 16.0 / 9, true, false}, 1280, 800, false},
        {"too tall for 1440 x 875 with a 28-point title bar",
         {1280, 960, 0, 4.0 / 3, true, true, 1440, 875, 2, 0, 28},
         1097,
         823,
         true},
        {"free space below 320 x 240 keeps the request",
         {1280, 960, 0, 4.0 / 3, true, true, 350, 260, 1, 0, 0},
         1280,
         960,
         false},
        {"RECOMP_WINDOW_FIT=0 keeps it", {1280, 960, 0, 4.0 / 3, false, true, 1440, 875, 2, 0, 28}, 1280, 960, false},
        {"no screen keeps it", {1280, 960, 0, 4.0 / 3, true, false}, 1280, 960, false},
        {"a request that fits stays", {800, 600, 0, 4.0 / 3, true, true, 1920, 1050, 1, 0, 28}, 800, 600, false},
        {"too wide shrinks by the width", {2800, 700, 0, 4.0 / 3, true, true, 1440, 875, 1, 0, 0}, 1400, 350, true},
    };
    for (const row& r : rows) {
        const nv_window_fit_out out = nv_window_fit(r.in);
        EXPECT_EQ(out.width, r.w) << r.what;
        EXPECT_EQ(out.height, r.h) << r.what;
        EXPECT_EQ(!out.log.empty(), r.logged) << r.what;
    }
    // Picked by position, so a row added above the third changes the case read here. The log gives
    // the free height with the title bar still in it, 875 and not 847.
    const nv_window_fit_out shrunk = nv_window_fit(rows[2].in);
    EXPECT_EQ(shrunk.log, "[WIN] 1280x960 does not fit the screen (1440x875 points free, 2x backing): 1097x823\n");
}

// A non-empty RECOMP_BACKEND decides alone. Case matters in both texts, with opposite fallbacks: a
// backend "Metal" is not "metal" and gives no Metal, while a preference "OpenGL" is not "opengl"
// and leaves Metal on.
TEST(WindowShape, TheRendererWish) {
    struct row {
        const char* backend;   // RECOMP_BACKEND, null unset
        const char* renderer;  // the preference, null absent
        bool metal;
    } const rows[] = {
        {nullptr, nullptr, true},   {"", nullptr, true},       {"metal", nullptr, true},  {"gl", nullptr, false},
        {nullptr, "opengl", false}, {"", "opengl", false},     {"metal", "opengl", true}, {"gl", "opengl", false},
        {nullptr, "Metal", true},   {nullptr, "OpenGL", true}, {"Metal", nullptr, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(nv_window_wants_metal(r.backend, r.renderer), r.metal)
            << (r.backend ? r.backend : "(unset)") << " / " << (r.renderer ? r.renderer : "(absent)");
}

TEST(WindowShape, AReShapeKeepsTheHeightTheBottomEdgeAndTheCentre) {
    const double a21 = 21.0 / 9 * 9, c = 9;
    // Shared by the calls below, so ASSERT_TRUE ends the test before a frame left from an earlier
    // call could be checked.
    nv_window_frame out;
    // 800 high at 21:9 is 1866.7 wide: below 1880, the height stays.
    ASSERT_TRUE(nv_window_shape_rect({500, 100, 1000, 800}, a21, c, false, true, 1920, &out));
    EXPECT_NEAR(out.w, 1866.67, 0.01);
    EXPECT_DOUBLE_EQ(out.h, 800);
    EXPECT_NEAR(out.x + out.w / 2, 1000, 1e-9);  // the centre
    EXPECT_DOUBLE_EQ(out.y + out.h, 900);        // the bottom edge
    // 900 high would be 2100 wide: the width stops at 1880 and the height follows.
    ASSERT_TRUE(nv_window_shape_rect({500, 100, 1000, 900}, a21, c, false, true, 1920, &out));
    // The limit is the screen's 1920 less 40.
    EXPECT_DOUBLE_EQ(out.w, 1880);
    EXPECT_NEAR(out.h, 1880 * 9 / 21.0, 1e-9);
    // The bottom edge was 100 + 900. With the height down to 805.71, y has to move from 100 to
    // 194.29 to hold it.
    EXPECT_DOUBLE_EQ(out.y + out.h, 1000);
    EXPECT_NEAR(out.x + out.w / 2, 1000, 1e-9);
    // Without a screen nothing limits the width.
    ASSERT_TRUE(nv_window_shape_rect({500, 100, 1000, 900}, a21, c, false, false, 0, &out));
    EXPECT_DOUBLE_EQ(out.w, 2100);
    // In full screen only the ratio changes.
    EXPECT_FALSE(nv_window_shape_rect({0, 0, 1920, 1080}, a21, c, true, true, 1920, &out));
    // Back to 4:3.
    ASSERT_TRUE(nv_window_shape_rect({0, 0, 1707, 960}, 4, 3, false, true, 1920, &out));
    EXPECT_DOUBLE_EQ(out.w, 1280);
    EXPECT_DOUBLE_EQ(out.h, 960);
}

TEST(WindowShape, TheLetterboxOfAFrameInTheView) {
    struct row {
        int w, h, bw, bh;
        // The spare space is halved and cut to a whole number: 640x480 in 3840x1600 becomes 2133
        // wide, and (3840 - 2133) / 2 is 853.5, so x is 853. A 0x0 frame gives an empty box.
        nv_window_box want;
    } const rows[] = {
        {1280, 720, 2560, 1600, {0, 80, 2560, 1440}},
        {640, 480, 3840, 1600, {853, 0, 2133, 1600}},
        {640, 480, 640, 480, {0, 0, 640, 480}},
        {1280, 960, 1280, 600, {240, 0, 800, 600}},
        // Products that overflow 32 bits.
        {32768, 32768, 65535, 65535, {0, 0, 65535, 65535}},
        {0, 0, 640, 480, {0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        const nv_window_box b = nv_window_letterbox(r.w, r.h, r.bw, r.bh);
        EXPECT_EQ(b.x, r.want.x) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
        EXPECT_EQ(b.y, r.want.y) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
        EXPECT_EQ(b.w, r.want.w) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
        EXPECT_EQ(b.h, r.want.h) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
    }
}

TEST(WindowShape, ThePictureSizeFollowsTheLastFrameOrTheWideScene) {
    // last_w and last_h carry the size from call to call, so the order of the calls matters.
    int last_w = 640, last_h = 480, w = 0, h = 0;
    nv_window_picture_size(0, 0, &last_w, &last_h, 0, 1.333, &w, &h);  // before any frame: the start size
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    nv_window_picture_size(1280, 720, &last_w, &last_h, 0, 1.333, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    nv_window_picture_size(0, 0, &last_w, &last_h, 0, 1.333, &w, &h);  // no new frame: the last size
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    for (const int fw : {0, 640, 1920}) {
        // With the wide flag at 1 the frame's size has no effect, even 0 x 0: the height is 900,
        // and 900 * 2.3703704 gives the width 2133.
        nv_window_picture_size(fw, fw * 3 / 4, &last_w, &last_h, 1, 2.3703704, &w, &h);
        EXPECT_EQ(w, 2133) << fw;
        EXPECT_EQ(h, 900) << fw;
    }
}

}  // namespace
