// The game window's menu bar and the target of its items: the video,
// controls and maps menus, whose actions change the graphics core's live
// settings, write the user defaults, leave the photo and map requests, show
// the help alerts and, for the settings fixed at start (render scale,
// multisampling, renderer), ask whether to restart now, at the next launch
// or not at all. Main thread.
#pragma once

#include "host/ui_menu.h"

#include <functional>
#include <memory>
#include <vector>

// What the menu items that have no target reach on this desktop (the
// window and the application), and what the target asks of the window.
struct nv_window_responders {
    std::function<void()> hide, terminate, toggle_full_screen;
    std::function<double()> screen_aspect;  // 0 without a screen
    bool metal_in_use = false;
    // A Metal device is there to render with (a restart into Metal would
    // get one).
    bool metal_available = false;
};

class NvMenuTarget {
public:
    void pickScale(host_menu& menu, host_menu_item& sender);
    void pickMsaa(host_menu& menu, host_menu_item& sender);
    void toggleSmaa(host_menu& menu, host_menu_item& sender);
    void pickRenderer(host_menu& menu, host_menu_item& sender);
    void pickPicture(host_menu& menu, host_menu_item& sender);
    void pickRstickCamera(host_menu& menu, host_menu_item& sender);
    void toggleVibration(host_menu& menu, host_menu_item& sender);
    void photoMode(host_menu& menu, host_menu_item& sender);
    void pickMap(host_menu& menu, host_menu_item& sender);
    void showPad(host_menu& menu, host_menu_item& sender);
    void showKeys(host_menu& menu, host_menu_item& sender);
    // Whether the item is enabled; sets the check marks the menus keep
    // current each time they open.
    bool validateMenuItem(host_menu_item& item);
};

extern NvMenuTarget* g_menu_target;

// The menu bar, in order: the application menu titled app_name, "Video",
// "Controls", "Maps"; makes g_menu_target on first use.
std::vector<std::shared_ptr<host_menu>> nv_window_make_menus(const char* app_name, nv_window_responders responders);

// The menu bar last made (tests read the model).
const std::vector<std::shared_ptr<host_menu>>& nv_window_menu_bar();

// The restart service, which start-up fills with the program's relaunch; it
// does not return when the relaunch works. Absent, the restart returns at
// once and the user is told to restart by hand. `dropped` names the switch
// the relaunch starts without, so that the preference just chosen holds
// over it; the environment of this run is not changed (other threads may
// be reading it).
using nv_window_restart_hook = void (*)(const char* dropped);
void nv_window_set_restart_hook(nv_window_restart_hook hook);
