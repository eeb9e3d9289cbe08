// The game window's menu bar and modal alerts on GTK 3. The menus are a
// model first: made, read and run by the application (and by tests) without
// a display; host_window::set_menu_bar puts GTK widgets behind them.
//
// Check marks and sensitivity live in the model; setting either updates the
// widget with the item's own handler blocked, since GTK activates a check
// item whose state is set. A click toggles a GTK check item before its
// handler runs: the handler first puts the widget back to the model's state,
// so an action decides every check mark itself. A menu's validation runs
// for each of its items when the menu is about to show.
//
// Key equivalents: host_mod_ctrl plays the application's command key,
// host_mod_alt its control key; host_mod_shift stays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct host_menu;

enum class host_menu_kind { plain, check, separator, submenu };

struct host_menu_item {
    host_menu_kind kind = host_menu_kind::plain;
    std::string title;
    std::string key;  // empty: none
    uint32_t key_modifiers = 0;
    long tag = 0;
    std::string action;  // the action's name; empty for separators and submenus
    bool checked = false, enabled = true;
    std::shared_ptr<host_menu> submenu;
    // The item's own menu is handed over, for actions that set the check
    // marks of their neighbours.
    std::function<void(host_menu& menu, host_menu_item& item)> run;

    // The GTK side (main thread): the widget and its activate handler.
    void* widget_ = nullptr;
    unsigned long handler_ = 0;
};

struct host_menu {
    std::string title;
    std::vector<std::unique_ptr<host_menu_item>> items;
    // Runs for every item when the menu is about to show; answers whether
    // the item is enabled and may set its check mark.
    std::function<bool(host_menu_item& item)> validate;

    host_menu_item& add(host_menu_item item);
    host_menu_item& add_separator();
};

// Both update the widget without running the item's action.
void host_menu_set_checked(host_menu_item& item, bool checked);
void host_menu_set_enabled(host_menu_item& item, bool enabled);
// The menu's validation over its items, as when it shows.
void host_menu_validate(host_menu& menu);
// The item chosen as a click chooses it: with a widget, through GTK
// (toggle included); without one, the same road in the model.
void host_menu_activate(host_menu& menu, host_menu_item& item);
// The item with that title in the menu (submenus searched), or null.
host_menu_item* host_menu_find(host_menu& menu, const std::string& title);

// Modal alert on the game window: message, informative text, buttons in
// order (the first the default); the answer is 1000 for the first button,
// 1001 and 1002 for the next. A scripted answer waiting is taken instead
// of showing anything. Main thread.
enum : int { host_alert_first = 1000, host_alert_second = 1001, host_alert_third = 1002 };
int host_ui_alert(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons);
// Answers the next alerts take in turn, without showing (tests and runs
// without a person).
void host_ui_script_alert_answer(int response);
void host_ui_clear_alert_answers();
// Every alert asked for, scripted or shown, in order (tests).
struct host_alert_record {
    std::string message, informative;
    std::vector<std::string> buttons;
    bool shown = false;
};
const std::vector<host_alert_record>& host_ui_alerts();
void host_ui_clear_alerts();
// Tests: called with every alert as it is asked for, before a scripted
// answer is taken or anything is shown.
void host_ui_set_alert_observer(std::function<void(const host_alert_record&)> observer);
// Tests: called on the main thread once a real alert is on screen; the
// hook answers it with host_ui_answer_alert (or leaves it to a person).
void host_ui_set_alert_hook(std::function<void()> hook);
void host_ui_answer_alert(int response);
