// The window's menus without a display: the tree against the table it is
// built from, and the menu target's actions as decision tables with
// scripted alert answers, a fake restart service and the user defaults in
// a folder of the test's own.
#include "gpu/display.h"
#include "host/prefs.h"
#include "host/ui_menu.h"
#include "host/ui_window.h"
#include "window/keys.h"
#include "window/maps.h"
#include "window/menu.h"
#include "window/overlay.h"
#include "window/prefs.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using menus_t = std::vector<std::shared_ptr<host_menu>>;

// The modifiers are always joined in the order Ctrl, Alt, Shift, so expected strings must be
// spelled that way, as in "Ctrl+Alt+f". The key keeps the case it is stored in, and an item
// without a key gives an empty text whatever its modifiers say.
std::string key_text(const host_menu_item& i) {
    if (i.key.empty()) return "";
    std::string s;
    if (i.key_modifiers & host_mod_ctrl) s += "Ctrl+";
    if (i.key_modifiers & host_mod_alt) s += "Alt+";
    if (i.key_modifiers & host_mod_shift) s += "Shift+";
    return s + i.key;
}

// One line per item: "path | title | key | tag | action | mark", with
// "---" for separators and "[x]" / "[ ]" for check items.
void describe(const host_menu& m, const std::string& path, std::vector<std::string>* out) {
    for (const auto& i : m.items) {
        if (i->kind == host_menu_kind::separator) {
            out->push_back(path + " | ---");
        } else if (i->kind == host_menu_kind::submenu) {
            // A submenu gets no line of its own. Its title shows only in the path of its items, as
            // in "Video>Resolution", so an empty submenu would leave no trace in the list.
            describe(*i->submenu, path + ">" + i->title, out);
        } else {
            // Items that are not check items get an empty mark, so their lines end in "| " and the
            // expected strings need that trailing space.
            const char* mark = i->kind == host_menu_kind::check ? (i->checked ? "[x]" : "[ ]") : "";
            out->push_back(path + " | " + i->title + " | " + key_text(*i) + " | " + std::to_string(i->tag) + " | " +
                           i->action + " | " + mark);
        }
    }
}

// Walks the menus in the order of the bar, each path starting from the menu's own title, so
// comparing the result also checks order and count.
std::vector<std::string> describe(const menus_t& menus) {
    std::vector<std::string> out;
    for (const auto& m : menus) describe(*m, m->title, &out);
    return out;
}

// The item of that title and the menu that holds it.
std::pair<host_menu*, host_menu_item*> find(host_menu& m, const std::string& title) {
    // Depth first, and the first exact match wins. The title of a submenu itself is never
    // compared, only the items inside it. The menu returned is the innermost one, which pick hands
    // to host_menu_activate together with the item. Both pointers are borrowed and hold only while
    // the menus live.
    for (auto& i : m.items) {
        if (i->submenu) {
            auto r = find(*i->submenu, title);
            if (r.second) return r;
        } else if (i->title == title) {
            return {&m, i.get()};
        }
    }
    return {nullptr, nullptr};
}

std::pair<host_menu*, host_menu_item*> find(const menus_t& menus, const std::string& title) {
    for (const auto& m : menus) {
        auto r = find(*m, title);
        if (r.second) return r;
    }
    return {nullptr, nullptr};
}

// An item that is not found counts as unchecked, so a title must be spelled exactly for an
// EXPECT_FALSE on it to mean anything.
bool checked(const menus_t& menus, const std::string& title) {
    auto r = find(menus, title);
    return r.second && r.second->checked;
}

// A fresh configuration folder; the variables that override the choices
// cleared, the cached readings and the graphics core's wishes reset.
fs::path fresh_world(const std::string& tag) {
    // The process id keeps parallel runs apart. Within one process a tag may be used again, as the
    // loops below do, so the folder is emptied first and nothing stored by an earlier round is
    // read back.
    const fs::path dir = fs::temp_directory_path() / ("vlyn_window_menu_" + std::to_string(getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    for (const char* v : {"RECOMP_GL_SCALE", "RECOMP_GL_MSAA", "RECOMP_BACKEND"}) unsetenv(v);
    // -1 stands for a choice not read yet, so the next reading comes from the new folder's
    // preferences. A value of 0 or more left by the last case would be taken as the answer.
    g_rstick_cam.store(-1);
    g_vibration.store(-1);
    g_msaa_live.store(0);
    g_msaa_max.store(0);
    nv2a_set_smaa(0);
    nv2a_set_msaa(0);
    nv2a_set_picture(0, 1, 0);
    // Alerts and scripted answers outlive a case. Without this, old alerts would be counted again
    // and an unused answer could reply to the next case's prompt.
    host_ui_clear_alerts();
    host_ui_clear_alert_answers();
    nv_window_keys_clear();
    return dir;
}

// Whether the menus are made for a machine with a Metal device.
bool s_metal_available = false;

// The screen's aspect is fixed at 2.0 so that the ultrawide picture can be computed in a check
// below. The Metal flag is read at this call, so a case must set it before the menus are made.
menus_t make_menus() {
    nv_window_responders r;
    r.screen_aspect = [] { return 2.0; };
    r.metal_available = s_metal_available;
    return nv_window_make_menus("vlyn_recomp", r);
}

TEST(WindowMenus, TheTreeFollowsItsTable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // switches and cached readings
    fresh_world("tree");
    // The switch is set after fresh_world, which clears it. It puts the mark on the 6x row, and
    // the wide picture with an aspect of 1.7878 puts the other one on the 21:9 row.
    setenv("RECOMP_GL_SCALE", "6", 1);
    nv2a_set_picture(1, 1, 0);
    nv2a_set_wide_aspect(1.7878f);
    std::vector<std::string> want = {
        "vlyn_recomp | Hide vlyn_recomp | Ctrl+h | 0 | hide: | ",
        "vlyn_recomp | ---",
        "vlyn_recomp | Quit vlyn_recomp | Ctrl+q | 0 | terminate: | ",
        "Video>Resolution | 1x  (640 x 480) |  | 1 | pickScale: | [ ]",
        "Video>Resolution | 2x  (1280 x 960) |  | 2 | pickScale: | [ ]",
        "Video>Resolution | 3x  (1920 x 1440) |  | 3 | pickScale: | [ ]",
        "Video>Resolution | 4x  (2560 x 1920) |  | 4 | pickScale: | [ ]",
        "Video>Resolution | 5x  (3200 x 2400) |  | 5 | pickScale: | [ ]",
        "Video>Resolution | 6x  (3840 x 2880)  -- 4K |  | 6 | pickScale: | [x]",
        "Video>Anti-aliasing | SMAA |  | 0 | toggleSmaa: | [ ]",
        "Video>Anti-aliasing | ---",
        "Video>Anti-aliasing | MSAA Off |  | 1 | pickMsaa: | [ ]",
        "Video>Anti-aliasing | MSAA 2x |  | 2 | pickMsaa: | [ ]",
        "Video>Anti-aliasing | MSAA 4x |  | 4 | pickMsaa: | [ ]",
        "Video>Anti-aliasing | MSAA 8x |  | 8 | pickMsaa: | [ ]",
        "Video>Renderer | Metal |  | 1 | pickRenderer: | [ ]",
        "Video>Renderer | OpenGL |  | 0 | pickRenderer: | [x]",
        "Video | ---",
        "Video | Enter Full Screen | Ctrl+Alt+f | 0 | toggleFullScreen: | ",
        "Video | ---",
        "Video | 4:3 |  | 0 | pickPicture: | [ ]",
        "Video | Widescreen (16:9) | Ctrl+Shift+W | 1 | pickPicture: | [ ]",
        "Video | Ultrawide (21:9) | Ctrl+Shift+U | 2 | pickPicture: | [x]",
        "Controls | Keyboard... | Ctrl+k | 0 | showKeys: | ",
        "Controls | Game Controller... |  | 0 | showPad: | ",
        "Controls | ---",
        "Controls | Camera on the Right Stick |  | 1 | pickRstickCamera: | [x]",
        "Controls | Camera on the Right Stick (Tracking) |  | 2 | pickRstickCamera: | [ ]",
        "Controls | ---",
        "Controls | Photo Mode (hold Back / Esc) | Ctrl+p | 0 | photoMode: | ",
        "Controls | ---",
        "Controls | Vibration |  | 0 | toggleVibration: | [ ]",
        "Maps | Map Selector (on screen) |  | -1 | pickMap: | ",
        "Maps | ---",
    };
    // Row 0, then the groups of rows 1-4, 5-9 and 10-14, each after a
    // separator.
    for (size_t i = 0; i < k_vlyn_map_count; i++) {
        if (i == 1 || i == 5 || i == 10) want.push_back("Maps | ---");
        // Tags are printed in decimal, so row 0 with its target 0x90061 appears as 589921.
        want.push_back(std::string("Maps | ") + k_vlyn_maps[i].name + " |  | " +
                       std::to_string(long(k_vlyn_maps[i].target)) + " | pickMap: | ");
    }
    const menus_t menus = make_menus();
    EXPECT_EQ(describe(menus), want);
    ASSERT_EQ(menus.size(), 4u);
    EXPECT_EQ(menus[0]->title, "vlyn_recomp");
    EXPECT_EQ(menus[1]->title, "Video");
    EXPECT_EQ(menus[2]->title, "Controls");
    EXPECT_EQ(menus[3]->title, "Maps");
}

// The start marks of the picture and of the scale by the render-scale rule.
TEST(WindowMenus, TheStartMarksOfPictureAndScale) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        int wide;
        // Used only when wide is set; the 4:3 row leaves it at 0. The border between the two wide
        // marks lies between 1.7877 and 1.7878, which the second and third rows take from either
        // side.
        float aspect;
        const char* scale_switch;  // null: unset
        // The switch wins over this value: with "1" in the environment and 4 stored, the mark is
        // at 1x. With neither, it is at 2x.
        std::optional<long long> stored_scale;
        const char* picture;
        const char* scale;
    } const rows[] = {
        {"4:3, nothing stored", 0, 0, nullptr, std::nullopt, "4:3", "2x  (1280 x 960)"},
        {"16:9 just under the limit", 1, 1.7877f, nullptr, 5, "Widescreen (16:9)", "5x  (3200 x 2400)"},
        {"21:9 just over it", 1, 1.7878f, "1", 4, "Ultrawide (21:9)", "1x  (640 x 480)"},
        {"a switch of 0 reads as 1x", 1, 2.37f, "0", std::nullopt, "Ultrawide (21:9)", "1x  (640 x 480)"},
    };
    int n = 0;
    for (const row& r : rows) {
        // A folder for each row, made before the switch and the stored scale are set, since this
        // call clears both.
        fresh_world("marks" + std::to_string(n++));
        if (r.scale_switch) setenv("RECOMP_GL_SCALE", r.scale_switch, 1);
        if (r.stored_scale) host_prefs::standard().set_int("glScale", *r.stored_scale);
        nv2a_set_picture(r.wide ? 1 : 0, 1, 0);
        if (r.wide) nv2a_set_wide_aspect(r.aspect);
        const menus_t menus = make_menus();
        for (const char* p : {"4:3", "Widescreen (16:9)", "Ultrawide (21:9)"})
            EXPECT_EQ(checked(menus, p), std::string(p) == r.picture) << r.what << ": " << p;
        // Counting the marks catches a second one. Looking only at the expected row would let two
        // checked scales pass.
        int marks = 0;
        for (const std::string& line : describe(menus))
            if (line.find("pickScale:") != std::string::npos && line.find("[x]") != std::string::npos) {
                marks++;
                EXPECT_NE(line.find(r.scale), std::string::npos) << r.what << ": " << line;
            }
        EXPECT_EQ(marks, 1) << r.what;
    }
}

// What the fake restart service saw when it was called.
struct restart_seen {
    // The values are copied at the moment of the call, which lets a test prove the order of steps:
    // a choice seen here was stored before the restart was asked for.
    int calls = 0;
    // The switch the relaunch leaves out, and the two switches as this
    // run's environment still holds them.
    std::optional<std::string> dropped, msaa_switch, backend_switch;
    std::optional<long long> gl_scale;
    std::optional<std::string> renderer;
};
// The fake is a plain function with no captures, so what it saw goes into this static, which pick
// clears before each case.
restart_seen s_restart;

// Copies the value, since a later setenv or unsetenv may invalidate getenv's pointer, and keeps an
// unset variable apart from an empty one.
std::optional<std::string> env(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Unlike a restart that works, this returns to its caller. The menu action then goes on to its
// follow-up alert, so a case that answers "Restart Now" sees two alerts.
void fake_restart(const char* dropped) {
    s_restart.calls++;
    s_restart.dropped = dropped ? std::optional<std::string>(dropped) : std::nullopt;
    s_restart.msaa_switch = env("RECOMP_GL_MSAA");
    s_restart.backend_switch = env("RECOMP_BACKEND");
    const host_prefs p = host_prefs::standard();
    s_restart.gl_scale = p.get_int("glScale");
    s_restart.renderer = p.get_string("renderer");
}

// What one pick left behind. The menus are kept so that marks and enabled states can be looked up
// after the action; prefs is a placeholder until pick reads the preferences again.
struct outcome {
    menus_t menus;
    std::string log;
    std::vector<host_alert_record> alerts;
    host_prefs prefs{""};
};

// Picks the item with the answers scripted, after `before` set the scene.
outcome pick(const std::string& tag, const std::function<void()>& before, const std::string& title,
             std::vector<int> answers, bool with_hook = true) {
    // The order matters: the reset comes first, then `before` sets switches, preferences and
    // globals, and only then are the menus made, since their start marks come from that state.
    fresh_world(tag);
    s_restart = {};
    // Off unless `before` turns it on, so a case that wants Metal does not carry it over to the
    // next.
    s_metal_available = false;
    nv_window_set_restart_hook(with_hook ? fake_restart : nullptr);
    if (before) before();
    outcome o;
    o.menus = make_menus();
    // The submenus are validated through the items that hold them, one level down, which is as
    // deep as this tree goes. A submenu nested further would need a walk like the one in describe.
    for (auto& m : o.menus) host_menu_validate(*m);
    for (auto& m : o.menus)
        for (auto& i : m->items)
            if (i->submenu) host_menu_validate(*i->submenu);
    // Answers are used in the order given, one for each prompt. They are queued after fresh_world,
    // which would drop them.
    for (int a : answers) host_ui_script_alert_answer(a);
    auto [menu, item] = find(o.menus, title);
    EXPECT_TRUE(item) << title;
    // The capture starts after the scene is set, so the log holds what the action writes and not
    // the lines from making the menus.
    vlyn_test::stderr_capture cap;
    // EXPECT_TRUE does not stop the function, so a title that matched nothing must be kept from
    // being dereferenced here.
    if (item) host_menu_activate(*menu, *item);
    o.log = cap.finish();
    o.alerts = host_ui_alerts();
    o.prefs = host_prefs::standard();
    return o;
}

std::vector<std::string> messages(const outcome& o) {
    std::vector<std::string> m;
    for (const auto& a : o.alerts) m.push_back(a.message);
    return m;
}

// The order ties the buttons to the answers: host_alert_first restarts now, host_alert_second
// waits for the next launch and host_alert_third cancels.
const std::vector<std::string> k_restart_buttons = {"Restart Now", "At Next Launch", "Cancel"};

TEST(WindowMenuActions, TheResolution) {
    // The environment, the globals and the cached readings belong to the whole process, so the
    // body runs in one of its own and the calling process returns here.
    if (vlyn_test::ran_in_fresh_process()) return;
    {
        const outcome o = pick("scale_same", nullptr, "2x  (1280 x 960)", {});
        EXPECT_TRUE(o.alerts.empty()) << "the checked scale with nothing stored";
    }
    // The run is at 3x through the switch while 2 is stored. Picking 3x would change the stored
    // value and picking 2x the running one, so neither is "no change" and both prompt.
    for (const char* title : {"3x  (1920 x 1440)", "2x  (1280 x 960)"}) {
        const outcome o = pick("scale_forced",
                               [] {
                                   setenv("RECOMP_GL_SCALE", "3", 1);
                                   host_prefs::standard().set_int("glScale", 2);
                               },
                               title, {host_alert_third});
        EXPECT_EQ(o.alerts.size(), 1u) << title << " prompts while the switch and the stored value differ";
        EXPECT_EQ(o.prefs.get_int("glScale"), 2) << "Cancel stores nothing";
        // The mark follows the scale in force, 3x from the switch, and not the stored 2.
        EXPECT_TRUE(checked(o.menus, "3x  (1920 x 1440)")) << "Cancel keeps the marks";
        EXPECT_FALSE(checked(o.menus, "2x  (1280 x 960)"));
    }
    {
        const outcome o = pick("scale_next", nullptr, "4x  (2560 x 1920)", {host_alert_second});
        ASSERT_EQ(o.alerts.size(), 1u);
        EXPECT_EQ(o.alerts[0].message, "Render at 4x (2560 x 1920)?");
        EXPECT_EQ(o.alerts[0].informative,
                  "The resolution is set when the game starts. Restarting now loses anything you have not saved.");
        EXPECT_EQ(o.alerts[0].buttons, k_restart_buttons);
        // A second host_prefs on the same path reads the file afresh, so this does not depend on
        // what the first object holds in memory.
        EXPECT_EQ(host_prefs(o.prefs.path()).get_int("glScale"), 4) << "on disk";
        EXPECT_TRUE(checked(o.menus, "4x  (2560 x 1920)"));
        EXPECT_FALSE(checked(o.menus, "2x  (1280 x 960)"));
        // "At Next Launch" stores the choice and moves the mark, but must leave the restart
        // service alone.
        EXPECT_EQ(s_restart.calls, 0);
    }
    {
        const outcome o = pick("scale_now", nullptr, "5x  (3200 x 2400)", {host_alert_first});
        EXPECT_EQ(s_restart.calls, 1);
        EXPECT_EQ(s_restart.gl_scale, 5) << "stored before the restart";
        // RECOMP_GL_SCALE is unset in this case, and the hook is handed null: there is no switch
        // to leave out.
        EXPECT_EQ(s_restart.dropped, std::nullopt);
        ASSERT_EQ(o.alerts.size(), 2u) << "the restart came back";
        EXPECT_EQ(o.alerts[1].message, "Restart to change the resolution");
        EXPECT_EQ(o.alerts[1].informative,
                  "The renderer is set up once at startup. Quit and launch again and it "
                  "will be at the size you picked.");
        EXPECT_EQ(o.alerts[1].buttons.size(), 1u);
    }
    {
        // Without a restart service "Restart Now" cannot be carried out, and the user gets the
        // same follow-up alert as when the restart came back.
        const outcome o = pick("scale_nohook", nullptr, "1x  (640 x 480)", {host_alert_first}, false);
        EXPECT_EQ(messages(o), (std::vector<std::string>{"Render at 1x (640 x 480)?",
                                                         "Restart to change the "
                                                         "resolution"}));
    }
    {
        // 7 matches none of the three buttons. It has to act like Cancel, with no key written.
        const outcome o = pick("scale_other", nullptr, "1x  (640 x 480)", {7});
        EXPECT_FALSE(o.prefs.has("glScale")) << "an answer that is no button does nothing";
    }
}

TEST(WindowMenuActions, Multisampling) {
    if (vlyn_test::ran_in_fresh_process()) return;
    {
        // With g_msaa_live set, the level changes during the run: the wish goes to g_msaa_want,
        // the choice is stored, and no prompt is asked.
        const outcome o = pick("msaa_live", [] { g_msaa_live.store(1); }, "MSAA 4x", {});
        EXPECT_TRUE(o.alerts.empty());
        EXPECT_EQ(g_msaa_want.load(), 4);
        EXPECT_EQ(o.prefs.get_int("msaa"), 4);
        EXPECT_NE(o.log.find("[WIN] MSAA 4x\n"), std::string::npos) << o.log;
    }
    {
        const outcome o = pick("msaa_off",
                               [] {
                                   host_prefs::standard().set_int("msaa", 4);
                                   setenv("RECOMP_GL_MSAA", "4", 1);
                               },
                               "MSAA Off", {host_alert_first});
        ASSERT_GE(o.alerts.size(), 1u);
        EXPECT_EQ(o.alerts[0].message, "Turn MSAA off?");
        EXPECT_EQ(o.alerts[0].informative,
                  "Multisampling is set when the game starts. Restarting now loses anything you have not saved.");
        // Off has three spellings: the item's tag is 1, the stored value is 0 and the log says 1x.
        // Tag 1 must not reach the preferences as it is.
        EXPECT_EQ(o.prefs.get_int("msaa"), 0);
        EXPECT_NE(o.log.find("[WIN] MSAA 1x from the next launch\n"), std::string::npos) << o.log;
        EXPECT_EQ(s_restart.calls, 1);
        EXPECT_EQ(s_restart.dropped, "RECOMP_GL_MSAA") << "the relaunch starts without the switch";
        EXPECT_EQ(s_restart.msaa_switch, "4") << "this run's environment, which other threads read, is left alone";
        EXPECT_EQ(messages(o).back(), "Restart to change the anti-aliasing");
        EXPECT_EQ(o.alerts.back().informative,
                  "Quit and launch again and the game will use the multisampling you picked.");
    }
    {
        const outcome o = pick("msaa_8", nullptr, "MSAA 8x", {host_alert_third});
        EXPECT_EQ(messages(o), std::vector<std::string>{"Use MSAA 8x?"});
        EXPECT_FALSE(o.prefs.has("msaa"));
    }
    // A stored 3 reads as off: "MSAA Off" carries the mark, and picking it
    // is no change.
    {
        const outcome o = pick("msaa_3", [] { host_prefs::standard().set_int("msaa", 3); }, "MSAA Off", {});
        EXPECT_TRUE(checked(o.menus, "MSAA Off"));
        for (const char* t : {"MSAA 2x", "MSAA 4x", "MSAA 8x"}) EXPECT_FALSE(checked(o.menus, t)) << t;
        EXPECT_TRUE(o.alerts.empty());
        // The odd value is read as off but not rewritten; since the pick is no change, the stored
        // 3 stays.
        EXPECT_EQ(o.prefs.get_int("msaa"), 3);
    }
    // The levels above the back end's maximum are disabled; a maximum of 0
    // disables none.
    for (int max : {4, 0}) {
        // With a maximum of 4 the tags 1, 2 and 4 stay enabled and 8 does not. With 0 the
        // comparison is skipped, so all four are enabled.
        const outcome o = pick("msaa_max", [max] { g_msaa_max.store(max); }, "MSAA Off", {});
        for (const auto& [t, tag] :
             std::vector<std::pair<std::string, int>>{{"MSAA Off", 1}, {"MSAA 2x", 2}, {"MSAA 4x", 4}, {"MSAA 8x", 8}})
            EXPECT_EQ(find(o.menus, t).second->enabled, max == 0 || tag <= max) << max << " " << t;
    }
}

TEST(WindowMenuActions, SmaaRendererPictureStickVibration) {
    if (vlyn_test::ran_in_fresh_process()) return;
    {
        const outcome o = pick("smaa", nullptr, "SMAA", {});
        EXPECT_EQ(nv2a_smaa(), 1);
        EXPECT_EQ(o.prefs.get_bool("smaa"), true);
        EXPECT_TRUE(checked(o.menus, "SMAA"));
        EXPECT_NE(o.log.find("[WIN] SMAA on\n"), std::string::npos);
    }
    {
        // No Metal device is offered here, so OpenGL is the renderer in use. As it is also the
        // stored one, the pick changes nothing and asks nothing.
        const outcome o =
            pick("gl_same", [] { host_prefs::standard().set_string("renderer", "opengl"); }, "OpenGL", {});
        EXPECT_TRUE(o.alerts.empty()) << "the renderer running and stored";
    }
    {
        // OpenGL is in use here too, but the switch asks for Metal and no renderer is stored, so
        // the pick still prompts. The relaunch has to drop RECOMP_BACKEND, or the switch would
        // override the choice just stored.
        const outcome o = pick("gl", [] { setenv("RECOMP_BACKEND", "metal", 1); }, "OpenGL", {host_alert_first});
        ASSERT_GE(o.alerts.size(), 1u);
        EXPECT_EQ(o.alerts[0].message, "Render with OpenGL?");
        EXPECT_EQ(o.alerts[0].informative,
                  "OpenGL is the renderer the game used on the Mac before Metal, kept as a "
                  "fallback. The renderer is chosen when the game starts; restarting now "
                  "loses anything you have not saved.");
        EXPECT_EQ(o.prefs.get_string("renderer"), "opengl");
        EXPECT_NE(o.log.find("[WIN] renderer: OpenGL from the next launch\n"), std::string::npos);
        EXPECT_EQ(s_restart.dropped, "RECOMP_BACKEND");
        EXPECT_EQ(s_restart.backend_switch, "metal");
        EXPECT_EQ(s_restart.renderer, "opengl");
        EXPECT_EQ(messages(o).back(), "Restart to change the renderer");
    }
    {
        // `before` runs ahead of make_menus, so the flag reaches the responders and the pick leads
        // to the usual prompt instead of the alert about a missing device.
        const outcome o = pick("metal", [] { s_metal_available = true; }, "Metal", {host_alert_third});
        EXPECT_EQ(messages(o), std::vector<std::string>{"Render with Metal?"}) << "Metal is stored but not running";
        EXPECT_TRUE(checked(o.menus, "OpenGL"));
        EXPECT_FALSE(checked(o.menus, "Metal"));
    }
    {
        // No Metal device: a restart would come back on OpenGL, so none is
        // offered, and the user is told why.
        const outcome o = pick("no_metal", nullptr, "Metal", {host_alert_first});
        // The scripted answer only closes this one-button alert. It must not be taken for "Restart
        // Now", which the checks on the restart count and the stored renderer confirm.
        ASSERT_EQ(messages(o), std::vector<std::string>{"Metal isn't available here"});
        EXPECT_EQ(o.alerts[0].informative,
                  "This computer offers the game no Metal device, so it draws with OpenGL, and a restart would too.");
        EXPECT_EQ(o.alerts[0].buttons.size(), 1u);
        EXPECT_EQ(s_restart.calls, 0);
        EXPECT_FALSE(o.prefs.has("renderer"));
        EXPECT_TRUE(checked(o.menus, "OpenGL"));
        EXPECT_FALSE(checked(o.menus, "Metal"));
    }
    {
        const outcome o = pick("picture", nullptr, "Ultrawide (21:9)", {});
        EXPECT_EQ(nv2a_widescreen(), 1);
        // The 2.0 is the screen aspect that make_menus supplies; the two must change together.
        EXPECT_NEAR(nv2a_wide_aspect(), nv2a_ultrawide_aspect(2.0f), 1e-6);
        EXPECT_EQ(o.prefs.get_bool("widescreen"), true);
        EXPECT_EQ(o.prefs.get_bool("ultrawide"), true);
        EXPECT_TRUE(checked(o.menus, "Ultrawide (21:9)"));
        EXPECT_FALSE(checked(o.menus, "4:3"));
        char line[64];
        // The expected line is formatted from the aspect in force, with three decimals, so it
        // holds whatever ratio the ultrawide rule gives.
        snprintf(line, sizeof line, "[WIN] picture 21:9 (%.3f:1)\n", double(nv2a_wide_aspect()));
        EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
    }
    {
        // 4:3 is already in force after fresh_world. Picking it again asks nothing, yet the choice
        // is stored and logged.
        const outcome o = pick("picture0", nullptr, "4:3", {});
        EXPECT_EQ(nv2a_widescreen(), 0);
        EXPECT_EQ(o.prefs.get_bool("widescreen"), false);
        EXPECT_NE(o.log.find("[WIN] picture 4:3\n"), std::string::npos);
    }
    // The mode before the pick, the tag of the item picked and the mode after it. Picking the mode
    // in force turns the camera off (1, 1 gives 0), while the other item switches straight over
    // (1, 2 gives 2).
    struct stick_row {
        int mode, pick, now;
        const char* line;
    } const sticks[] = {
        {1, 1, 0, "[WIN] the right stick: the game's (camera off)\n"},
        {1, 2, 2, "[WIN] the right stick: the camera, tracking\n"},
        {0, 1, 1, "[WIN] the right stick: the camera\n"},
    };
    for (const stick_row& r : sticks) {
        const outcome o = pick("stick", [&] { g_rstick_cam.store(r.mode); },
                               r.pick == 1 ? "Camera on the Right Stick" : "Camera on the Right Stick (Tracking)", {});
        EXPECT_EQ(g_rstick_cam.load(), r.now) << r.mode << " " << r.pick;
        // Two booleans hold the three modes: 0 is false and false, 1 is true and false, 2 is true
        // and true.
        EXPECT_EQ(o.prefs.get_bool("rstickCamera"), r.now != 0);
        EXPECT_EQ(o.prefs.get_bool("rstickTracking"), r.now == 2);
        EXPECT_NE(o.log.find(r.line), std::string::npos) << o.log;
    }
    {
        const outcome o = pick("vibration", nullptr, "Vibration", {});
        // Nothing was stored, and one pick gives 0, so vibration counts as on until the user turns
        // it off.
        EXPECT_EQ(g_vibration.load(), 0);
        EXPECT_NE(o.log.find("[WIN] vibration: off\n"), std::string::npos);
        vlyn_test::child_options c;
        c.deadline_ms = 10000;
        c.body = [] {
            // The child starts with the parent's cached 0, which would pass without any file being
            // read. Setting -1 forces the reading from the preferences, and the result becomes the
            // exit status, 0 for off.
            g_vibration.store(-1);
            return nv_window_pref_vibration();
        };
        EXPECT_EQ(vlyn_test::run_child(c).status, 0) << "a new process reads vibration off";
    }
}

// The preferences cannot be written (their folder is a file): the user
// is told where and why; a setting for the next start changes nothing (no
// mark moves, no restart, no "from the next launch"), one that acts at once
// holds for this run.
TEST(WindowMenuActions, AChoiceTheFileDoesNotTakeIsSaidAndChangesNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto unwritable = [] {
        const char* config = getenv("XDG_CONFIG_HOME");
        // A plain file stands where the preferences folder belongs, so any path below it fails
        // with "Not a directory". The stream is a temporary and closes at the end of the
        // statement, so the file is in place before the menus are made.
        std::ofstream(std::string(config) + "/Vlyn Zentrel") << "a file where the folder goes";
    };
    const std::string failed = "Your choice could not be saved";
    struct row {
        const char* title;
        std::vector<int> answers;
        std::vector<std::string> alerts;
        // Null where the mark proves nothing: OpenGL is already the marked renderer, and Vibration
        // acts at once, so its own state does change.
        const char* checked;  // the item that keeps the mark
        const char* not_logged;
        bool at_once;
    } const rows[] = {
        {"4x  (2560 x 1920)",
         {host_alert_second},
         {"Render at 4x (2560 x 1920)?", failed},
         "2x  (1280 x 960)",
         "from the next launch",
         false},
        {"5x  (3200 x 2400)",
         {host_alert_first},
         {"Render at 5x (3200 x 2400)?", failed},
         "2x  (1280 x 960)",
         "from the next launch",
         false},
        {"MSAA 8x", {host_alert_first}, {"Use MSAA 8x?", failed}, "MSAA Off", "from the next launch", false},
        {"OpenGL", {host_alert_first}, {"Render with OpenGL?", failed}, nullptr, "from the next launch", false},
        {"Vibration", {}, {failed}, nullptr, nullptr, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        // The tag is the same in each round. fresh_world empties the folder and pick then runs
        // `unwritable` again, so each row meets the same obstacle.
        const outcome o = pick("unwritable", unwritable, r.title, r.answers);
        EXPECT_EQ(messages(o), r.alerts);
        ASSERT_FALSE(o.alerts.empty());
        const std::string& why = o.alerts.back().informative;
        const std::string config = getenv("XDG_CONFIG_HOME");
        // rfind from position 0 tests for a prefix: the message must open with the path and the
        // system's reason, before the text on what happens to the choice.
        EXPECT_EQ(why.rfind(config + "/Vlyn Zentrel: Not a directory\n\n", 0), 0u) << why;
        EXPECT_NE(why.find(r.at_once ? "It holds until the game ends" : "Nothing changed"), std::string::npos) << why;
        EXPECT_EQ(s_restart.calls, 0) << "no restart into the old setting";
        if (r.checked) {
            // Validated again after the pick, so the check covers the marks the user would see on
            // opening the menu next, and not only those the action left.
            for (auto& m : o.menus)
                for (auto& i : m->items)
                    if (i->submenu) host_menu_validate(*i->submenu);
            EXPECT_TRUE(checked(o.menus, r.checked)) << "the mark stays";
            EXPECT_FALSE(checked(o.menus, r.title));
        }
        if (r.not_logged) {
            EXPECT_EQ(o.log.find(r.not_logged), std::string::npos) << o.log;
        }
        EXPECT_NE(o.log.find("[PREFS] " + config + "/Vlyn Zentrel was not written: Not a directory\n"),
                  std::string::npos)
            << o.log;
        EXPECT_FALSE(o.prefs.has("glScale"));
    }
    // Vibration is the last row and no fresh_world follows it, so the 0 is still that pick's
    // result.
    EXPECT_EQ(g_vibration.load(), 0) << "vibration off holds for this run";
}

// The help alerts and the requests; the pad is released before an alert.
TEST(WindowMenuActions, HelpAlertsRequestsAndThePadBeforeAnAlert) {
    if (vlyn_test::ran_in_fresh_process()) return;
    {
        const outcome o = pick("keys", nullptr, "Keyboard...", {host_alert_first});
        ASSERT_EQ(o.alerts.size(), 1u);
        EXPECT_EQ(o.alerts[0].message, "Keyboard controls");
        // Only the opening is compared, up to the first row of keys, so the rest of the list can
        // change without touching this test.
        EXPECT_EQ(o.alerts[0].informative.rfind("Keys are by position: AZERTY labels first, QWERTY in brackets.\n\n"
                                                "Move (left stick)\tZ Q S D  [W A S D]\n",
                                                0),
                  0u);
        EXPECT_EQ(o.alerts[0].buttons.size(), 1u);
    }
    {
        const outcome o = pick("pad", nullptr, "Game Controller...", {host_alert_first});
        ASSERT_EQ(o.alerts.size(), 1u);
        EXPECT_EQ(o.alerts[0].message, "Game controllers");
        EXPECT_NE(o.alerts[0].informative.find("\nCross / A\t\tA - jump\n"), std::string::npos);
    }
    // W and Space held when a prompt comes: released when it is asked.
    uint16_t bits_seen = 0xFFFF;
    // The first byte starts at 1 and the bits above at 0xFFFF, so an observer that never ran would
    // fail the checks for zero.
    uint8_t analog_seen[8] = {1};
    // The observer reads the keys as the alert comes up, which shows the release happens before
    // the prompt and not after the answer. It holds references to locals of this test, so it is
    // removed again once the pick is done.
    host_ui_set_alert_observer([&](const host_alert_record&) { nv_window_keys(&bits_seen, analog_seen); });
    pick("held",
         [] {
             kb_apply(13, 1);  // W
             kb_apply(49, 1);  // Space
             // Proves that the keys really were held. Without it the zeros seen later could mean
             // that no key was ever pressed. The keys are pressed in `before` because fresh_world
             // clears them.
             ASSERT_NE(nv_window_keys(nullptr, nullptr), 0);
         },
         "4x  (2560 x 1920)", {host_alert_third});
    host_ui_set_alert_observer(nullptr);
    EXPECT_EQ(bits_seen, 0);
    for (uint8_t a : analog_seen) EXPECT_EQ(a, 0);

    // The requests: the selector, a map row, photo mode twice.
    nv_window_take_map_request();
    // fresh_world does not reset the requests, so anything pending is taken first. That also lets
    // a request survive from one pick to the next below.
    nv_window_take_photo_request();
    pick("map", nullptr, "Map Selector (on screen)", {});
    EXPECT_EQ(nv_window_take_map_request(), -1);
    // Taking a request clears it, and 0 means that none is pending. The selector's own request is
    // its tag, -1, so it cannot be mistaken for that.
    EXPECT_EQ(nv_window_take_map_request(), 0);
    pick("map", nullptr, k_vlyn_maps[7].name, {});
    EXPECT_EQ(nv_window_take_map_request(), int32_t(k_vlyn_maps[7].target));
    pick("photo", nullptr, "Photo Mode (hold Back / Esc)", {});
    pick("photo", nullptr, "Photo Mode (hold Back / Esc)", {});
    // The two picks before this leave one request, not a count of 2: asking for photo mode again
    // while a request is pending adds nothing.
    EXPECT_EQ(nv_window_take_photo_request(), 1u);
    EXPECT_EQ(nv_window_take_photo_request(), 0u);
}

}  // namespace
