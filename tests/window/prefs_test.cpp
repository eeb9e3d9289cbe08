// The right-stick and vibration readers against the user defaults: their
// reading rules as one table (each row read in a process of its own, since
// a reading is kept for the run), and the reading kept once taken.
#include "host/prefs.h"
#include "window/prefs.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Every reader over a fresh key file per row, each row in a process of
// its own (a reading may be kept for the run).
TEST(WindowPrefs, TheReadersOverOneKeyFilePerRow) {
    struct row {
        const char* what;
        std::function<void(host_prefs&)> store;
        const char* gl_scale;  // RECOMP_GL_SCALE, null unset
        const char* want;      // scale metal widescreen smaa msaa rstick vibration
        const char* err = "";  // what the readers say
    } const rows[] = {
        {"nothing stored", [](host_prefs&) {}, nullptr, "2 1 0 0 0 1 1"},
        {"glScale 9", [](host_prefs& p) { p.set_int("glScale", 9); }, nullptr, "2 1 0 0 0 1 1",
         "  [WIN] the preference glScale=9 is outside 1 to 6: 2 is taken instead\n"},
        {"glScale -5", [](host_prefs& p) { p.set_int("glScale", -5); }, nullptr, "2 1 0 0 0 1 1",
         "  [WIN] the preference glScale=-5 is outside 1 to 6: 2 is taken instead\n"},
        {"glScale huge", [](host_prefs& p) { p.set_int("glScale", 1ll << 40); }, nullptr, "2 1 0 0 0 1 1",
         "  [WIN] the preference glScale=1099511627776 is outside 1 to 6: 2 is taken instead\n"},
        {"glScale 0", [](host_prefs& p) { p.set_int("glScale", 0); }, nullptr, "2 1 0 0 0 1 1"},
        {"glScale 4", [](host_prefs& p) { p.set_int("glScale", 4); }, nullptr, "4 1 0 0 0 1 1"},
        {"RECOMP_GL_SCALE 0 over glScale 4", [](host_prefs& p) { p.set_int("glScale", 4); }, "0", "1 1 0 0 0 1 1",
         "  [SWITCH] RECOMP_GL_SCALE=0 is outside 1 to 8: 1 is taken instead\n"},
        {"RECOMP_GL_SCALE 9", [](host_prefs&) {}, "9", "8 1 0 0 0 1 1",
         "  [SWITCH] RECOMP_GL_SCALE=9 is outside 1 to 8: 8 is taken instead\n"},
        {"RECOMP_GL_SCALE 0x3", [](host_prefs&) {}, "0x3", "3 1 0 0 0 1 1"},
        {"RECOMP_GL_SCALE abc over glScale 4", [](host_prefs& p) { p.set_int("glScale", 4); }, "abc", "4 1 0 0 0 1 1",
         "  [SWITCH] RECOMP_GL_SCALE=abc is not a number: 4 is taken instead\n"},
        {"RECOMP_GL_SCALE empty reads glScale", [](host_prefs& p) { p.set_int("glScale", 3); }, "", "3 1 0 0 0 1 1"},
        {"msaa 16", [](host_prefs& p) { p.set_int("msaa", 16); }, nullptr, "2 1 0 0 0 1 1"},
        {"msaa 3", [](host_prefs& p) { p.set_int("msaa", 3); }, nullptr, "2 1 0 0 0 1 1"},
        {"msaa 4 and smaa", [](host_prefs& p) { p.set_int("msaa", 4), p.set_bool("smaa", true); }, nullptr,
         "2 1 0 1 4 1 1"},
        {"widescreen", [](host_prefs& p) { p.set_bool("widescreen", true); }, nullptr, "2 1 1 0 0 1 1"},
        {"camera off, tracking on",
         [](host_prefs& p) { p.set_bool("rstickCamera", false), p.set_bool("rstickTracking", true); }, nullptr,
         "2 1 0 0 0 0 1"},
        {"tracking alone", [](host_prefs& p) { p.set_bool("rstickTracking", true); }, nullptr, "2 1 0 0 0 2 1"},
        {"renderer Metal", [](host_prefs& p) { p.set_string("renderer", "Metal"); }, nullptr, "2 1 0 0 0 1 1"},
        {"renderer OpenGL", [](host_prefs& p) { p.set_string("renderer", "OpenGL"); }, nullptr, "2 1 0 0 0 1 1"},
        {"renderer opengl", [](host_prefs& p) { p.set_string("renderer", "opengl"); }, nullptr, "2 0 0 0 0 1 1"},
        {"wrong types read as absent",
         [](host_prefs& p) {
             p.set_string("glScale", "big"), p.set_string("widescreen", "perhaps"), p.set_string("msaa", "4x");
             p.set_string("vibration", "sometimes");
         },
         nullptr, "2 1 0 0 0 1 1"},
    };
    int n = 0;
    for (const row& r : rows) {
        const fs::path dir = config_with({}, "row" + std::to_string(n++));
        host_prefs prefs((dir / "Vlyn Zentrel" / "preferences").string());
        r.store(prefs);
        vlyn_test::child_options o;
        o.deadline_ms = 10000;
        o.body = [&] {
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            if (r.gl_scale)
                setenv("RECOMP_GL_SCALE", r.gl_scale, 1);
            else
                unsetenv("RECOMP_GL_SCALE");
            printf("%d %d %d %d %d %d %d", nv_window_pref_scale(), nv_window_pref_metal(), nv_window_pref_widescreen(),
                   nv_window_pref_smaa(), nv_window_pref_msaa(), nv_window_pref_rstick_camera(),
                   nv_window_pref_vibration());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << r.what << c.err;
        EXPECT_EQ(c.out, r.want) << r.what;
        EXPECT_EQ(c.err, r.err) << r.what;
        fs::remove_all(dir);
    }
}

// The file as other processes and accidents leave it: a value one process
// wrote is read by the next (the launcher's case); a file cut short reads
// what it still holds, never a crash; a writer that died between its
// temporary file and the rename left the old file whole.
TEST(WindowPrefs, TheFileAsOtherProcessesLeaveIt) {
    const fs::path dir = config_with({}, "file");
    const fs::path file = dir / "Vlyn Zentrel" / "preferences";
    const auto read_in_child = [&](const std::function<int()>& read) {
        vlyn_test::child_options o;
        o.deadline_ms = 10000;
        o.body = [&] {
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            unsetenv("RECOMP_GL_SCALE");
            printf("%d", read());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << c.err;
        return c.out;
    };
    // One process writes, the next reads.
    vlyn_test::child_options w;
    w.deadline_ms = 10000;
    w.body = [&] {
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        return host_prefs::standard().set_int("glScale", 5) && host_prefs::standard().set_int("msaa", 8) ? 0 : 1;
    };
    EXPECT_EQ(vlyn_test::run_child(w).status, 0);
    EXPECT_EQ(read_in_child(nv_window_pref_scale), "5");
    EXPECT_EQ(read_in_child(nv_window_pref_msaa), "8");

    // A writer killed after writing its temporary file: the old file is whole.
    std::ofstream(file.string() + ".Kx81Qz") << "[defaults]\nglScale=";
    EXPECT_EQ(read_in_child(nv_window_pref_scale), "5");

    // Cut short in the middle of a line, or of its group header.
    std::ofstream(file) << "[defaults]\nmsaa=8\nglScale=";
    EXPECT_EQ(read_in_child(nv_window_pref_msaa), "8");
    EXPECT_EQ(read_in_child(nv_window_pref_scale), "2");
    std::ofstream(file) << "[defa";
    EXPECT_EQ(read_in_child(nv_window_pref_scale), "2");
    EXPECT_EQ(read_in_child(nv_window_pref_vibration), "1");
    fs::remove_all(dir);
}

}  // namespace
