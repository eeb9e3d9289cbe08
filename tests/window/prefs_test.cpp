// The right-stick and vibration readers against the user defaults: their
// reading rules as one table (each row read in a process of its own, since
// a reading is kept for the run), and the reading kept once taken.
#include "host/prefs.h"
#include "window/prefs.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

struct stored {
    std::optional<bool> camera, tracking, vibration;
    const char* camera_text = nullptr;  // a value of another type
};

// A configuration folder of the test's own, holding the stored values.
fs::path config_with(const stored& s, const std::string& tag) {
    const fs::path dir = fs::temp_directory_path() / ("vlyn_window_prefs_" + std::to_string(getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    host_prefs prefs((dir / "Vlyn Zentrel" / "preferences").string());
    if (s.camera) prefs.set_bool("rstickCamera", *s.camera);
    if (s.camera_text) prefs.set_string("rstickCamera", s.camera_text);
    if (s.tracking) prefs.set_bool("rstickTracking", *s.tracking);
    if (s.vibration) prefs.set_bool("vibration", *s.vibration);
    return dir;
}

TEST(WindowPrefs, TheRightStickAndVibrationReadersFollowTheirRules) {
    struct row {
        const char* what;
        stored s;
        int mode, vibration;
    } const rows[] = {
        {"nothing stored", {}, 1, 1},
        {"tracking alone", {std::nullopt, true, std::nullopt}, 2, 1},
        {"camera off, tracking on", {false, true, std::nullopt}, 0, 1},
        {"camera on, tracking off", {true, false, std::nullopt}, 1, 1},
        {"camera and tracking on", {true, true, std::nullopt}, 2, 1},
        {"vibration off", {std::nullopt, std::nullopt, false}, 1, 0},
        {"vibration on", {false, std::nullopt, true}, 0, 1},
        {"a text under rstickCamera reads as absent", {std::nullopt, std::nullopt, std::nullopt, "maybe"}, 1, 1},
    };
    int n = 0;
    for (const row& r : rows) {
        const fs::path dir = config_with(r.s, std::to_string(n++));
        vlyn_test::child_options o;
        o.deadline_ms = 10000;
        o.body = [&] {
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            const int mode = nv_window_pref_rstick_camera(), vibration = nv_window_pref_vibration();
            printf("%d %d %d %d\n", mode, vibration, g_rstick_cam.load(), g_vibration.load());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << r.what << c.err;
        char want[32];
        snprintf(want, sizeof want, "%d %d %d %d\n", r.mode, r.vibration, r.mode, r.vibration);
        EXPECT_EQ(c.out, want) << r.what;
        fs::remove_all(dir);
    }
}

// Once read, the answer stays what it was when the file changes; a value
// the menus stored in the cache is what the readers give.
TEST(WindowPrefs, AReadingIsKeptForTheRun) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the readings are kept for the process
    const fs::path dir = config_with({true, false, true}, "kept");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(g_rstick_cam.load(), -1);
    EXPECT_EQ(nv_window_pref_rstick_camera(), 1);
    EXPECT_EQ(nv_window_pref_vibration(), 1);
    host_prefs prefs((dir / "Vlyn Zentrel" / "preferences").string());
    prefs.set_bool("rstickCamera", false);
    prefs.set_bool("vibration", false);
    EXPECT_EQ(nv_window_pref_rstick_camera(), 1);
    EXPECT_EQ(nv_window_pref_vibration(), 1);
    g_rstick_cam.store(2);
    g_vibration.store(0);
    EXPECT_EQ(nv_window_pref_rstick_camera(), 2);
    EXPECT_EQ(nv_window_pref_vibration(), 0);
    fs::remove_all(dir);
}

}  // namespace
