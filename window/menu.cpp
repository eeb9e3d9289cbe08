/*
 * Builds the game window's menu bar and carries out what its items ask for. nv_window_make_menus
 * fills the menus with items whose closures call methods of the single NvMenuTarget, or functions
 * the window passed in as responders. Some choices act at once and are then saved; others are
 * fixed at startup, so they ask first, save, and may relaunch through the restart hook. Map and
 * photo requests are left in atomics for other code to pick up. validateMenuItem brings the check
 * marks of some items up to date, while other handlers move theirs with check_by_tag.
 */
#include "window/menu.h"

#include "gpu/display.h"
#include "host/prefs.h"
#include "host/ui_window.h"
#include "window/keys.h"
#include "window/maps.h"
#include "window/overlay.h"
#include "window/prefs.h"
#include "window/window.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Created by the first nv_window_make_menus and reused by later ones. The item closures read this
// pointer when they run, so it must stay set as long as a menu exists.
NvMenuTarget* g_menu_target = nullptr;

namespace {

// 16:9 plus 0.01: above it the picture is in its 21:9 mode.
constexpr double k_wide_16_9_limit = 1.7877778;
// Also the number of items in the Resolution menu; the largest, 6x, is 3840 x 2880.
constexpr int k_max_scale = 6;
constexpr long k_base_w = 640, k_base_h = 480;

// Kept after the menus are built, because screen_aspect and pickRenderer read it when an item is
// picked.
nv_window_responders s_responders;
std::vector<std::shared_ptr<host_menu>> s_menu_bar;
// Null until a hook is set; restart then goes straight to the alert that asks the user to relaunch
// by hand.
std::atomic<nv_window_restart_hook> s_restart{nullptr};

const char k_pad_text[] =
    "Any controller macOS recognises works: PlayStation DualSense and DualShock 4, Xbox, Switch Pro, MFi. Pair it in "
    "System Settings > Bluetooth (or plug it in by USB), before or during the game.\n\nPlayStation / Xbox label -> "
    "original Xbox button\n\nCross / A\t\tA - jump\nCircle / B\t\tB\nSquare / X\t\tX\nTriangle / Y\t\tY\nL1 / "
    "LB\t\t\tWhite\nR1 / RB\t\t\tBlack\nL2 / LT\t\t\tL trigger\nR2 / RT\t\t\tR trigger - talk, spray\nOptions / "
    "Menu\t\tStart\nCreate / View\t\tBack\nSticks, stick clicks\tthe same\n\nThe right stick turns the camera around "
    "your skater (not in the original game; Controls > Camera on the Right Stick turns it off). Let go and it drifts "
    "back behind; the L trigger puts it back at once. With Camera on the Right Stick (Tracking) it only looks around: "
    "the skater keeps going the way he was.\n\nThe keyboard keeps working alongside it. No vibration yet.";

// These bindings repeat the key table of window/keys.cpp by hand, so a change to one needs the
// same change in the other.
const char k_keys_text[] =
    "Keys are by position: AZERTY labels first, QWERTY in brackets.\n\nMove (left stick)\tZ Q S D  [W A S D]\nCamera "
    "(right stick)\tarrow keys\nA - jump\t\tSpace or J\nB\t\t\tK\nX\t\t\tH\nY\t\t\tL\nR trigger - talk, "
    "spray\tE\nL trigger\t\tA  [Q]\nBlack / White\t\tR / F\nStart / Back\t\tEnter / Esc\nStick clicks\t\tC / "
    "V\n\nA game controller works too, at the same time.";

void log_line(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

// Every modal alert starts with the pad released: the alert takes the key
// releases the game would otherwise never see.
int alert(const std::string& message, const std::string& informative, std::vector<std::string> buttons) {
    nv_window_keys_clear();
    return host_ui_alert(message, informative, buttons);
}

// The button order matters: callers take host_alert_first as restart now and host_alert_second as
// save for the next launch, and treat other answers as cancel.
int restart_prompt(const std::string& message, const char* informative) {
    return alert(message, informative, {"Restart Now", "At Next Launch", "Cancel"});
}

// A choice the preferences file did not take: the user is told where and
// why. A setting that acts at once still holds for this run; one taken at
// the next start changes nothing.
void not_saved(bool holds_for_this_run) {
    alert("Your choice could not be saved",
          host_prefs::last_failure() + "\n\n" +
              (holds_for_this_run
                   ? "It holds until the game ends; the next start has the setting the file still holds."
                   : "Nothing changed: the game keeps the setting the file holds, now and at the next start."),
          {"OK"});
}

// The relaunch, without the switch `dropped`; when it comes back, the user
// is told to do it by hand.
void restart(const char* dropped, const char* message, const char* informative) {
    // Loaded once into a local, so the hook that is tested is the hook that is called even if
    // another thread replaces it in between.
    if (const nv_window_restart_hook hook = s_restart.load()) hook(dropped);
    alert(message, informative, {"OK"});
}

// Treats the items that share an action as one radio group: the one with this tag is checked and
// the rest are cleared. A tag that none of them has clears the whole group.
void check_by_tag(host_menu& menu, const std::string& action, long tag) {
    for (auto& item : menu.items)
        if (item->action == action) host_menu_set_checked(*item, item->tag == tag);
}

// Gives 0 when the window supplied no function for it.
double screen_aspect() { return s_responders.screen_aspect ? s_responders.screen_aspect() : 0; }

int picture_mode() {
    if (!nv2a_widescreen()) return 0;
    return nv2a_wide_aspect() > k_wide_16_9_limit ? 2 : 1;
}

// The MSAA item of a stored value, by the reader's rule: a value the
// reader turns into off is the "MSAA Off" item.
long msaa_item_tag() {
    // Stored 0 and 1 both map to tag 1, the off item; 4 stays 4.
    const int m = nv_window_pref_msaa();
    return m < 2 ? 1 : m;
}

using target_action = void (NvMenuTarget::*)(host_menu&, host_menu_item&);

// The action string is more than a label: check_by_tag groups items by it and validateMenuItem
// selects on it, so its spelling must agree in those places.
host_menu_item item(const std::string& title, const char* action, target_action run, long tag = 0,
                    host_menu_kind kind = host_menu_kind::plain, bool checked = false) {
    host_menu_item i;
    i.kind = kind;
    i.title = title;
    i.action = action;
    i.tag = tag;
    i.checked = checked;
    i.run = [run](host_menu& m, host_menu_item& sender) { (g_menu_target->*run)(m, sender); };
    return i;
}

host_menu_item check(const std::string& title, const char* action, target_action run, long tag, bool checked) {
    return item(title, action, run, tag, host_menu_kind::check, checked);
}

// Changes the item in place and returns it, so it can wrap the reference that add returns.
host_menu_item& with_key(host_menu_item& i, const char* key, uint32_t modifiers) {
    i.key = key;
    i.key_modifiers = modifiers;
    return i;
}

// Menus made here pass their items through validateMenuItem. The application menu is built without
// this, as its items need no refreshing.
std::shared_ptr<host_menu> target_menu(const std::string& title) {
    auto m = std::make_shared<host_menu>();
    m->title = title;
    m->validate = [](host_menu_item& i) { return g_menu_target->validateMenuItem(i); };
    return m;
}

host_menu_item submenu(std::shared_ptr<host_menu> sub) {
    host_menu_item i;
    i.kind = host_menu_kind::submenu;
    // The title must be copied before sub is moved from; after the move the pointer is null.
    i.title = sub->title;
    i.submenu = std::move(sub);
    return i;
}

host_menu_item responder(const std::string& title, const char* action, std::function<void()> fn) {
    host_menu_item i;
    i.title = title;
    i.action = action;
    // The function is held by value, so the item keeps working when s_responders is replaced. If
    // the window gave none, the item is still there but does nothing.
    i.run = [fn = std::move(fn)](host_menu&, host_menu_item&) {
        if (fn) fn();
    };
    return i;
}

// Returns the buffer so the call can sit inside an argument list. The format must take exactly
// three longs; text that is too long is cut to fit.
char* format(char* buf, size_t size, const char* fmt, long a, long b, long c) {
    snprintf(buf, size, fmt, a, b, c);
    return buf;
}

}  // namespace

// Empty until nv_window_make_menus has run.
const std::vector<std::shared_ptr<host_menu>>& nv_window_menu_bar() { return s_menu_bar; }

void nv_window_set_restart_hook(nv_window_restart_hook hook) { s_restart.store(hook); }

void NvMenuTarget::pickScale(host_menu& menu, host_menu_item& sender) {
    const long n = sender.tag;
    host_prefs prefs = host_prefs::standard();
    const long long stored = prefs.get_int("glScale").value_or(0);
    // Nothing to do only if the file agrees too, or holds no scale. With 2 in effect and 3 stored,
    // picking 2 still asks and writes 2, so the next launch doesn't switch to 3.
    if (n == nv_window_pref_scale() && (stored == 0 || stored == n)) return;
    char message[96];
    const int r =
        restart_prompt(format(message, sizeof message, "Render at %ldx (%ld x %ld)?", n, k_base_w * n, k_base_h * n),
                       "The resolution is set when the game starts. Restarting now loses anything you have "
                       "not saved.");
    // Cancelling leaves both the file and the check mark as they were.
    if (r != host_alert_first && r != host_alert_second) return;
    // Saved before any restart, because a relaunch may not return here. A failed save stops at
    // this point, with the old item still checked.
    if (!prefs.set_int("glScale", n)) {
        not_saved(false);
        return;
    }
    // Marks the scale picked for the next launch, even when the running game keeps its old one.
    check_by_tag(menu, sender.action, n);
    if (r == host_alert_first)
        restart(nullptr, "Restart to change the resolution",
                "The renderer is set up once at startup. Quit and launch again and it will be at the size you picked.");
}

// Has two paths: a renderer that can change its sample count live takes it at once without a
// question, otherwise the choice is saved for the next start. Neither path moves the check mark;
// validateMenuItem derives it from the preference.
void NvMenuTarget::pickMsaa(host_menu&, host_menu_item& sender) {
    const long n = sender.tag;
    if (n == msaa_item_tag()) return;
    // The off item carries tag 1 but is stored as 0. The live call below still gets the tag
    // itself, so off reaches the renderer as 1.
    const long value = n < 2 ? 0 : n;
    host_prefs prefs = host_prefs::standard();
    if (nv2a_msaa_live() == 1) {
        nv2a_set_msaa(int(n));
        fprintf(stderr, "[WIN] MSAA %ldx\n", n);
        fflush(stderr);
        // The new setting is already in effect, so a failed save only costs it at the next start,
        // and the alert says so.
        if (!prefs.set_int("msaa", value)) not_saved(true);
        return;
    }
    char message[64];
    if (n < 2)
        snprintf(message, sizeof message, "Turn MSAA off?");
    else
        snprintf(message, sizeof message, "Use MSAA %ldx?", n);
    const int r = restart_prompt(
        message, "Multisampling is set when the game starts. Restarting now loses anything you have not saved.");
    if (r != host_alert_first && r != host_alert_second) return;
    if (!prefs.set_int("msaa", value)) {
        not_saved(false);
        return;
    }
    fprintf(stderr, "[WIN] MSAA %ldx from the next launch\n", n);
    fflush(stderr);
    if (r == host_alert_first) {
        // Names the switch the relaunch should leave out; pickScale has none to drop and passes
        // null.
        restart("RECOMP_GL_MSAA", "Restart to change the anti-aliasing",
                "Quit and launch again and the game will use the multisampling you picked.");
    }
}

// Flips the renderer's current state rather than the check mark, so a mark that is out of date
// can't reverse the result.
void NvMenuTarget::toggleSmaa(host_menu&, host_menu_item& sender) {
    const int on = nv2a_smaa() ? 0 : 1;
    nv2a_set_smaa(on);
    host_menu_set_checked(sender, on != 0);
    fprintf(stderr, "[WIN] SMAA %s\n", on ? "on" : "off");
    fflush(stderr);
    if (!host_prefs::standard().set_bool("smaa", on != 0)) not_saved(true);
}

void NvMenuTarget::pickRenderer(host_menu& menu, host_menu_item& sender) {
    const long t = sender.tag;
    host_prefs prefs = host_prefs::standard();
    const long running = s_responders.metal_in_use ? 1 : 0;
    // Anything but "opengl" counts as Metal, a missing preference included.
    const long stored = prefs.get_string("renderer").value_or("") == "opengl" ? 0 : 1;
    // The running and the stored renderer can differ after a choice for the next launch. With
    // Metal running and OpenGL stored, picking Metal goes on and writes it back, which undoes the
    // earlier choice.
    if (t == running && t == stored) return;
    // Without a Metal device a restart would come back on OpenGL: nothing
    // is offered, and the user is told why.
    if (t == 1 && !s_responders.metal_available) {
        alert("Metal isn't available here",
              "This computer offers the game no Metal device, so it draws with OpenGL, and a restart would too.",
              {"OK"});
        return;
    }
    const int r = restart_prompt(
        t == 1 ? "Render with Metal?" : "Render with OpenGL?",
        t == 1 ? "Metal is the Mac's own graphics API: the frame goes straight to the window, without the copy OpenGL "
                 "needs. The renderer is chosen when the game starts; restarting now loses anything you have not saved."
               : "OpenGL is the renderer the game used on the Mac before Metal, kept as a fallback. The renderer is "
                 "chosen when the game starts; restarting now loses anything you have not saved.");
    if (r != host_alert_first && r != host_alert_second) return;
    // The file is written before the mark moves, so after a failed save the menu still shows the
    // old choice.
    if (!prefs.set_string("renderer", t == 1 ? "metal" : "opengl")) {
        not_saved(false);
        return;
    }
    check_by_tag(menu, sender.action, t);
    fprintf(stderr, "[WIN] renderer: %s from the next launch\n", t == 1 ? "Metal" : "OpenGL");
    fflush(stderr);
    if (r == host_alert_first) {
        restart("RECOMP_BACKEND", "Restart to change the renderer",
                "Quit and launch again and the game will use the renderer you picked.");
    }
}

// Takes effect without a restart. The picture is set before nv_window_shape_for_mode, which gets
// no argument and so has to find the new mode already in place.
void NvMenuTarget::pickPicture(host_menu& menu, host_menu_item& sender) {
    const long tag = sender.tag;
    if (tag < 0 || tag > 2) return;
    nv2a_set_picture(int(tag), 1, float(screen_aspect()));
    // Both flags go in one edit with one result: 4:3 stores false and false, 16:9 true and false,
    // 21:9 true and true.
    const bool saved = host_prefs::standard().edit([&](host_prefs_edit& e) {
        e.set_bool("widescreen", tag != 0);
        e.set_bool("ultrawide", tag == 2);
    });
    check_by_tag(menu, sender.action, tag);
    nv_window_shape_for_mode();
    if (tag == 0)
        log_line("[WIN] picture 4:3\n");
    else
        fprintf(stderr, "[WIN] picture %s (%.3f:1)\n", tag == 1 ? "16:9" : "21:9", double(nv2a_wide_aspect()));
    fflush(stderr);
    // Reported last, because the alert is modal: by then the picture, the check mark and the
    // window have changed.
    if (!saved) not_saved(true);
}

void NvMenuTarget::pickRstickCamera(host_menu& menu, host_menu_item& sender) {
    // Picking the mode already in use turns the camera off. With tracking on, picking tag 2 gives
    // mode 0, and check_by_tag then clears both items since neither has tag 0.
    const int mode = sender.tag == nv_window_pref_rstick_camera() ? 0 : int(sender.tag);
    g_rstick_cam.store(mode);
    const bool saved = host_prefs::standard().edit([&](host_prefs_edit& e) {
        // The first flag is set for modes 1 and 2, the second for mode 2 alone.
        e.set_bool("rstickCamera", mode != 0);
        e.set_bool("rstickTracking", mode == 2);
    });
    check_by_tag(menu, sender.action, mode);
    fprintf(stderr, "[WIN] the right stick: %s\n",
            mode == 0   ? "the game's (camera off)"
            : mode == 1 ? "the camera"
                        : "the camera, tracking");
    fflush(stderr);
    if (!saved) not_saved(true);
}

void NvMenuTarget::toggleVibration(host_menu&, host_menu_item& sender) {
    const int on = nv_window_pref_vibration() ? 0 : 1;
    g_vibration.store(on);
    host_menu_set_checked(sender, on != 0);
    fprintf(stderr, "[WIN] vibration: %s\n", on ? "on" : "off");
    fflush(stderr);
    if (!host_prefs::standard().set_bool("vibration", on != 0)) not_saved(true);
}

// Only posts a request; the release store makes earlier writes visible to a thread that reads the
// flag with acquire.
void NvMenuTarget::photoMode(host_menu&, host_menu_item&) { g_photo_request.store(1, std::memory_order_release); }

void NvMenuTarget::pickMap(host_menu&, host_menu_item& sender) {
    // The tag is a map's target from k_vlyn_maps, or -1 for the on-screen selector. The targets
    // are small enough for int32_t: 0x00090061 is 589921.
    g_map_request.store(int32_t(sender.tag), std::memory_order_release);
}

void NvMenuTarget::showPad(host_menu&, host_menu_item&) { alert("Game controllers", k_pad_text, {"OK"}); }
void NvMenuTarget::showKeys(host_menu&, host_menu_item&) { alert("Keyboard controls", k_keys_text, {"OK"}); }

// Sets the check marks of four actions from the current settings, so the values given when those
// items were built don't have to stay right. Resolution, renderer and picture items aren't touched
// here; their handlers move the marks.
bool NvMenuTarget::validateMenuItem(host_menu_item& item) {
    if (item.action == "toggleVibration:") {
        item.checked = nv_window_pref_vibration() != 0;
    } else if (item.action == "pickRstickCamera:") {
        item.checked = item.tag == nv_window_pref_rstick_camera();
    } else if (item.action == "toggleSmaa:") {
        item.checked = nv2a_smaa() != 0;
    } else if (item.action == "pickMsaa:") {
        item.checked = item.tag == msaa_item_tag();
        const int max = nv2a_msaa_max();
        // A maximum of 0 sets no limit. With a maximum of 4, the 8x item gets false, while off, 2x
        // and 4x stay available.
        return max == 0 || item.tag <= max;
    }
    return true;
}

// May be called again: the target is kept, while the responders and the bar are replaced.
std::vector<std::shared_ptr<host_menu>> nv_window_make_menus(const char* app_name, nv_window_responders responders) {
    if (!g_menu_target) g_menu_target = new NvMenuTarget;
    s_responders = std::move(responders);
    const std::string name = app_name ? app_name : "";
    // Refers to the stored copy, since the parameter has just been moved from.
    const auto& r = s_responders;
    using T = NvMenuTarget;

    auto app = std::make_shared<host_menu>();
    app->title = name;
    with_key(app->add(responder("Hide " + name, "hide:", r.hide)), "h", host_mod_ctrl);
    app->add_separator();
    with_key(app->add(responder("Quit " + name, "terminate:", r.terminate)), "q", host_mod_ctrl);

    auto resolution = target_menu("Resolution");
    const int scale = nv_window_pref_scale();
    // Each tag is the scale itself, which pickScale multiplies and stores.
    for (int n = 1; n <= k_max_scale; n++) {
        char title[64];
        snprintf(title, sizeof title, "%dx  (%d x %d)%s", n, int(k_base_w) * n, int(k_base_h) * n,
                 n == k_max_scale ? "  -- 4K" : "");
        resolution->add(check(title, "pickScale:", &T::pickScale, n, n == scale));
    }
    auto aa = target_menu("Anti-aliasing");
    // The false here and on the MSAA and vibration items is a placeholder that validateMenuItem
    // overwrites.
    aa->add(check("SMAA", "toggleSmaa:", &T::toggleSmaa, 0, false));
    aa->add_separator();
    aa->add(check("MSAA Off", "pickMsaa:", &T::pickMsaa, 1, false));
    for (int n : {2, 4, 8}) aa->add(check("MSAA " + std::to_string(n) + "x", "pickMsaa:", &T::pickMsaa, n, false));
    auto renderer = target_menu("Renderer");
    // Marks the renderer in use now, which need not be the one stored for the next launch.
    renderer->add(check("Metal", "pickRenderer:", &T::pickRenderer, 1, r.metal_in_use));
    renderer->add(check("OpenGL", "pickRenderer:", &T::pickRenderer, 0, !r.metal_in_use));

    auto video = target_menu("Video");
    video->add(submenu(resolution));
    video->add(submenu(aa));
    video->add(submenu(renderer));
    video->add_separator();
    with_key(video->add(responder("Enter Full Screen", "toggleFullScreen:", r.toggle_full_screen)), "f",
             host_mod_ctrl | host_mod_alt);
    video->add_separator();
    const int picture = picture_mode();
    video->add(check("4:3", "pickPicture:", &T::pickPicture, 0, picture == 0));
    with_key(video->add(check("Widescreen (16:9)", "pickPicture:", &T::pickPicture, 1, picture == 1)), "W",
             host_mod_ctrl | host_mod_shift);
    with_key(video->add(check("Ultrawide (21:9)", "pickPicture:", &T::pickPicture, 2, picture == 2)), "U",
             host_mod_ctrl | host_mod_shift);

    auto controls = target_menu("Controls");
    with_key(controls->add(item("Keyboard...", "showKeys:", &T::showKeys)), "k", host_mod_ctrl);
    controls->add(item("Game Controller...", "showPad:", &T::showPad));
    controls->add_separator();
    const int stick = nv_window_pref_rstick_camera();
    // The tags 1 and 2 are the camera modes themselves; mode 0 has no item and shows as neither
    // checked.
    controls->add(check("Camera on the Right Stick", "pickRstickCamera:", &T::pickRstickCamera, 1, stick == 1));
    controls->add(
        check("Camera on the Right Stick (Tracking)", "pickRstickCamera:", &T::pickRstickCamera, 2, stick == 2));
    controls->add_separator();
    with_key(controls->add(item("Photo Mode (hold Back / Esc)", "photoMode:", &T::photoMode)), "p", host_mod_ctrl);
    controls->add_separator();
    controls->add(check("Vibration", "toggleVibration:", &T::toggleVibration, 0, false));

    auto maps = target_menu("Maps");
    // No map has -1 as its target, so the selector can share pickMap with the maps.
    maps->add(item("Map Selector (on screen)", "pickMap:", &T::pickMap, -1));
    maps->add_separator();
    for (size_t i = 0; i < k_vlyn_map_count; i++) {
        // Building a std::string makes this compare the text rather than two pointers. The
        // separators come before Dockside Yards, Old Town Square and Rooftop Run; the test on i
        // keeps the first row from reading the one before it.
        if (i > 0 && std::string(k_vlyn_maps[i].group) != k_vlyn_maps[i - 1].group) maps->add_separator();
        maps->add(item(k_vlyn_maps[i].name, "pickMap:", &T::pickMap, long(k_vlyn_maps[i].target)));
    }
    // The result refers to this static vector, so a later call also changes what earlier callers
    // see through their reference.
    s_menu_bar = {app, video, controls, maps};
    return s_menu_bar;
}
