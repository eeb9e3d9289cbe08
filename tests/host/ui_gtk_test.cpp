// The GTK dialogs on the tests' display: the progress dialog driven by
// tasks posted into its own modal loop, its widgets read back, its bar
// measured on a screenshot.
#include "host/app.h"
#include "host/ui.h"
#include "host/ui_gtk.h"
#include "tests/support/display.h"
#include "tests/support/gtk_probe.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

// The GTK backend on the tests' display, or the test fails saying why.
::testing::AssertionResult gtk_on_display() {
    std::string why;
    if (!vlyn_test::use_test_display(&why)) return ::testing::AssertionFailure() << why;
    if (!host_gtk_init()) return ::testing::AssertionFailure() << "GTK opened no display on " << getenv("DISPLAY");
    host_ui_set_backend(host_ui_gtk_backend());
    return ::testing::AssertionSuccess();
}

std::string shot_path(const std::string& name) {
    mkdir(VLYN_SHOT_DIR, 0755);
    return std::string(VLYN_SHOT_DIR) + "/" + name + ".png";
}

// The columns of a row of the shot that differ clearly from the colour at
// its left end: the trough's filled part of a progress bar.
struct span {
    int first = -1, last = -1;
    int width() const { return first < 0 ? 0 : last - first + 1; }
};

// Colour at (x, y) of the shot.
struct rgb {
    int r, g, b;
};
rgb pixel(GdkPixbuf* p, int x, int y) {
    const guchar* at = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return {at[0], at[1], at[2]};
}

// The bar's pixels, row by row, in the dialog's theme: the trough is grey,
// the filled part coloured. A column is filled where its colour is far from
// grey (a channel spread above 60).
span filled_columns(GdkPixbuf* shot, const GdkRectangle& bar) {
    span best;
    for (int y = bar.y; y < bar.y + bar.height; y++) {
        span s;
        for (int x = bar.x; x < bar.x + bar.width; x++) {
            const rgb c = pixel(shot, x, y);
            const int spread = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
            if (spread > 60) {
                if (s.first < 0) s.first = x;
                s.last = x;
            }
        }
        if (s.width() > best.width()) best = s;
    }
    return best;
}

// The bar's filled columns on n screenshots ms apart; the first is kept as
// name.png.
std::vector<span> bar_shots(const GdkRectangle& bar, const std::string& name, int n, int ms) {
    std::vector<span> spans;
    for (int i = 0; i < n; i++) {
        if (i) vlyn_test::serve_for(ms);
        GdkPixbuf* shot = vlyn_test::screenshot(i == 0 ? shot_path(name) : std::string());
        EXPECT_TRUE(shot);
        if (!shot) return spans;
        spans.push_back(filled_columns(shot, bar));
        g_object_unref(shot);
    }
    return spans;
}

TEST(HostGtkProgress, PulsesUntilTheFirstUpdateThenShowsItsFractionAndLabel) {
    ASSERT_TRUE(gtk_on_display());
    bool looked = false;
    host_post_to_main([&] {
        GtkDialog* d = vlyn_test::dialog_on_show();
        ASSERT_TRUE(d);
        ASSERT_TRUE(vlyn_test::drawn(GTK_WIDGET(d)));
        looked = true;
        EXPECT_EQ(vlyn_test::string_property(d, "text"), "Unpacking game.iso\u2026");
        EXPECT_EQ(vlyn_test::string_property(d, "secondary-text"), "This happens once. The files go to:\n/f");
        EXPECT_EQ(vlyn_test::button_label(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CANCEL)), "Cancel");
        const auto bars = vlyn_test::find_all(GTK_WIDGET(d), GTK_TYPE_PROGRESS_BAR);
        ASSERT_EQ(bars.size(), 1u);
        GtkWidget* bar = bars[0];
        const GdkRectangle where = vlyn_test::on_screen(bar);
        EXPECT_EQ(where.width, 320);
        EXPECT_EQ(where.height, 20);

        // Pulsing: a block, never the whole bar, that moves. It pulses every
        // 100 ms and turns at the ends, so two looks may find it at one place;
        // four looks 130 ms apart never all do.
        const std::vector<span> pulsing = bar_shots(where, "progress-pulsing", 4, 130);
        std::set<int> places;
        for (const span& p : pulsing) {
            EXPECT_GT(p.width(), 0);
            EXPECT_LT(p.width(), where.width / 2);
            places.insert(p.first);
        }
        EXPECT_GT(places.size(), 1u) << "the block did not move";

        host_ui_progress_update(3.2e9 / 7.8e9, "3.2 of 7.8 GB");
        const auto labels = vlyn_test::find_all(GTK_WIDGET(d), GTK_TYPE_LABEL);
        bool found = false;
        for (GtkWidget* l : labels) found = found || std::string(gtk_label_get_text(GTK_LABEL(l))) == "3.2 of 7.8 GB";
        EXPECT_TRUE(found);
        EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.41, 0.001);
        vlyn_test::drawn(GTK_WIDGET(d));
        // Determinate now: the filled span stays put from the bar's start.
        const std::vector<span> fixed = bar_shots(where, "progress-41", 2, 300);
        ASSERT_EQ(fixed.size(), 2u);
        EXPECT_EQ(fixed[0].first, where.x);
        EXPECT_NEAR(fixed[0].width(), 0.41 * where.width, 2.0);
        EXPECT_EQ(fixed[0].first, fixed[1].first);
        EXPECT_EQ(fixed[0].last, fixed[1].last);
        host_ui_abort_modal();
    });
    EXPECT_EQ(host_ui_run_progress({"Unpacking game.iso\u2026", "This happens once. The files go to:\n/f"}),
              host_modal_end::aborted);
    EXPECT_TRUE(looked);
    EXPECT_FALSE(vlyn_test::dialog_on_show());
    host_ui_set_backend(nullptr);
}

// A worker whose child ended at once: its completion is queued before the
// dialog exists, and runs inside the dialog's own loop, which it ends.
TEST(HostGtkProgress, ACompletionPostedBeforeTheRunStartsStillEndsIt) {
    ASSERT_TRUE(gtk_on_display());
    std::thread worker([] { host_post_to_main([] { host_ui_abort_modal(); }); });
    worker.join();
    const int64_t start = vlyn_test::monotonic_ms();
    EXPECT_EQ(host_ui_run_progress({"Unpacking x.iso\u2026", ""}), host_modal_end::aborted);
    EXPECT_LT(vlyn_test::monotonic_ms() - start, 5000);
    EXPECT_FALSE(vlyn_test::dialog_on_show());
    host_ui_set_backend(nullptr);
}

// Updates a worker posts for a dialog that has closed are dropped: they
// touch neither the closed dialog (its widgets are gone) nor the next one.
TEST(HostGtkProgress, UpdatesPostedForAClosedDialogAreDropped) {
    ASSERT_TRUE(gtk_on_display());
    // Posted while the first dialog shows, queued behind its end.
    host_post_to_main([&] {
        std::thread worker([] {
            for (int i = 0; i < 200; i++)
                host_post_to_main([i] { host_ui_progress_update(0.5, "late " + std::to_string(i)); });
        });
        worker.join();
        host_ui_abort_modal();
    });
    EXPECT_EQ(host_ui_run_progress({"First", ""}), host_modal_end::aborted);
    // The next dialog serves what is left of the first one's updates.
    std::string label_text = "?";
    host_post_to_main([&] {
        GtkDialog* d = vlyn_test::dialog_on_show();
        ASSERT_TRUE(d);
        while (host_app_serve_one(std::chrono::milliseconds(0))) {}
        for (GtkWidget* l : vlyn_test::find_all(GTK_WIDGET(d), GTK_TYPE_LABEL))
            if (GTK_IS_FIXED(gtk_widget_get_parent(l))) label_text = gtk_label_get_text(GTK_LABEL(l));
        host_ui_abort_modal();
    });
    EXPECT_EQ(host_ui_run_progress({"Second", ""}), host_modal_end::aborted);
    EXPECT_EQ(label_text, "");
    host_ui_set_backend(nullptr);
}

}  // namespace
