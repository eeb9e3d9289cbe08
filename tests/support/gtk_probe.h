// Looking at GTK dialogs from inside the process that shows them, as a
// user would: the dialog on show, its texts and buttons read from its
// widgets, its buttons taken, its window closed, keys pressed, and the
// screen taken as a PNG. For tasks that run inside a dialog's modal loop.
#pragma once

// GoogleTest before X11's headers, whose macros (None, Bool) its own names
// would meet.
#include "tests/support/child.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace vlyn_test {

// The visible dialog shown last (the innermost modal one), or null.
inline GtkDialog* dialog_on_show() {
    // The innermost modal one holds the grab.
    if (GtkWidget* grab = gtk_grab_get_current()) {
        GtkWidget* top = gtk_widget_get_toplevel(grab);
        if (GTK_IS_DIALOG(top) && gtk_widget_get_visible(top)) return GTK_DIALOG(top);
    }
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
    g_list_free(all);
    return found;
}

// Serves the main context until pred holds or ms have passed; whether it held.
inline bool serve_until(const std::function<bool()>& pred, int ms = 10000) {
    const int64_t end = monotonic_ms() + ms;
    while (!pred()) {
        if (monotonic_ms() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// Serves the main context for ms.
inline void serve_for(int ms) {
    const int64_t end = monotonic_ms() + ms;
    serve_until([end] { return monotonic_ms() > end; }, ms + 1000);
}

// Lets the dialog reach the screen: mapped, and a few frames drawn.
inline bool drawn(GtkWidget* w) {
    if (!serve_until([w] { return gtk_widget_get_mapped(w); })) return false;
    gdk_display_sync(gtk_widget_get_display(w));
    serve_for(150);
    return true;
}

inline std::string string_property(gpointer object, const char* name) {
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    std::string s = value ? value : "";
    g_free(value);
    return s;
}

inline std::string button_label(GtkWidget* button) {
    const gchar* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label ? label : "";
}

// The labels of the buttons answering 0, 1, 2... in that order.
inline std::vector<std::string> numbered_buttons(GtkDialog* d) {
    std::vector<std::string> out;
    for (int i = 0;; i++) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(d, i);
        if (!b) break;
        out.push_back(button_label(b));
    }
    return out;
}

// The response of the window's default button, or GTK_RESPONSE_NONE.
inline int default_response(GtkDialog* d) {
    GtkWidget* w = gtk_window_get_default_widget(GTK_WINDOW(d));
    return w ? gtk_dialog_get_response_for_widget(d, w) : GTK_RESPONSE_NONE;
}

inline void click(GtkDialog* d, int response) {
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(d, response)) gtk_button_clicked(GTK_BUTTON(b));
}

// A key pressed and released on the window as the keyboard does it:
// xdotool gives the window the focus and sends the key through XTEST.
inline bool press_key(GtkWidget* window, guint keyval) {
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    gchar* argv[] = {const_cast<gchar*>("xdotool"),
                     const_cast<gchar*>("windowfocus"),
                     const_cast<gchar*>("--sync"),
                     const_cast<gchar*>(xid.c_str()),
                     const_cast<gchar*>("key"),
                     const_cast<gchar*>(gdk_keyval_name(keyval)),
                     nullptr};
    gint status = -1;
    const gboolean ran =
        g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    return ran && status == 0;
}

// Every widget below w of the type, in tree order.
inline void find_all(GtkWidget* w, GType type, std::vector<GtkWidget*>* out) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out->push_back(w);
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next) find_all(GTK_WIDGET(l->data), type, out);
        g_list_free(children);
    }
}

inline std::vector<GtkWidget*> find_all(GtkWidget* w, GType type) {
    std::vector<GtkWidget*> out;
    find_all(w, type, &out);
    return out;
}

// The whole screen as the display server shows it; null when it can't be
// read. Written to png_path when one is given.
inline GdkPixbuf* screenshot(const std::string& png_path = {}) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot && !png_path.empty()) gdk_pixbuf_save(shot, png_path.c_str(), "png", nullptr, nullptr);
    return shot;
}

// Where the widget's allocation lies on the screen.
inline GdkRectangle on_screen(GtkWidget* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(w)), &x, &y);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &wx, &wy);
    return GdkRectangle{x + wx, y + wy, a.width, a.height};
}

}  // namespace vlyn_test
