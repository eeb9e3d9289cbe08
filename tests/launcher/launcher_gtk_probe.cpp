// The launcher with the GTK dialogs, copied into a test's application
// folder as vlyn_launcher, with a user in it: a thread posts a task to the
// main thread every few milliseconds, and the task, running inside the
// modal loop of whatever dialog is on show, reads a new dialog's texts and
// buttons back from its widgets, records them, and acts on it as the next
// line of VLYN_TEST_SCRIPT says:
//   first | last | close | escape       an alert: its first or last button,
//                                       its close control, the Escape key
//   cancel                              Cancel of the progress dialog (after
//                                       its first update) or of the panel
//   wait                                the progress dialog or the panel:
//                                       nothing, it stays open
//   select PATH | type PATH | use       the panel: a click on the row of
//                                       PATH, PATH typed on the keyboard,
//                                       or nothing; then a click on
//                                       "Use This"
//   open DIR                            the panel: a double click on the row
//                                       of DIR, which opens it; then the next
//                                       line acts on the same panel
// The panel is driven as a user's hand does it: the pointer and the keys
// of the X server moved by xdotool, at the places its widgets show.
// Records go to VLYN_TEST_RECORDS as launcher_probe writes them (kind,
// style, message, informative, prompt, buttons, answer); for an alert the
// prompt field holds its default button's label, for the panel the message
// is its title and the informative text the message shown in it. With
// VLYN_TEST_SHOTS, each dialog's screenshot goes there as N-KIND.png.
#include "host/app.h"
#include "host/ui_gtk.h"
#include "launcher/launcher.h"
#include "tests/support/gtk_probe.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::deque<std::string> s_script;
std::string s_records;
std::string s_shots;
int s_count = 0;
bool s_busy = false;

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

void record(const std::string& kind, const std::string& style, const std::string& message,
            const std::string& informative, const std::string& prompt, const std::vector<std::string>& buttons,
            int answer) {
    if (s_records.empty()) return;
    std::string joined;
    for (size_t i = 0; i < buttons.size(); i++) joined += (i ? "|" : "") + buttons[i];
    std::ofstream(s_records, std::ios::app)
        << kind << "\t" << style << "\t" << escaped(message) << "\t" << escaped(informative) << "\t" << prompt << "\t"
        << joined << "\t" << answer << "\n";
}

std::string next_step() {
    if (s_script.empty()) return "";
    std::string s = s_script.front();
    s_script.pop_front();
    return s;
}

void shoot(const std::string& kind) {
    if (s_shots.empty()) return;
    if (GdkPixbuf* p = vlyn_test::screenshot(s_shots + "/" + std::to_string(s_count) + "-" + kind + ".png"))
        g_object_unref(p);
}

void drive_alert(GtkDialog* d, const std::string& step) {
    const std::vector<std::string> buttons = vlyn_test::numbered_buttons(d);
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(d, "message-type", &type, nullptr);
    const int def = vlyn_test::default_response(d);
    const std::string def_label =
        def >= 0 ? vlyn_test::button_label(gtk_dialog_get_widget_for_response(d, def)) : std::string();
    int answer = -1;
    if (step == "first") answer = 0;
    if (step == "last") answer = int(buttons.size()) - 1;
    record("alert", type == GTK_MESSAGE_WARNING ? "warning" : "plain", vlyn_test::string_property(d, "text"),
           vlyn_test::string_property(d, "secondary-text"), def_label, buttons, answer);
    shoot("alert");
    if (answer >= 0)
        vlyn_test::click(d, answer);
    else if (step == "escape")
        vlyn_test::press_key(GTK_WIDGET(d), GDK_KEY_Escape);
    else
        gtk_window_close(GTK_WINDOW(d));
}

GtkWidget* first_of(GtkWidget* w, GType type) {
    const auto all = vlyn_test::find_all(w, type);
    return all.empty() ? nullptr : all.front();
}

void drive_panel_step(GtkDialog* d, const std::string& step);

bool folder_on_show_is(GtkFileChooser* chooser, const std::string& path) {
    char* f = gtk_file_chooser_get_current_folder(chooser);
    const bool same = f && path == f;
    g_free(f);
    return same;
}

void drive_panel(GtkDialog* d, const std::string& step) {
    // The message is the label packed first in the content area.
    std::string message;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(d)));
    if (children && GTK_IS_LABEL(children->data)) message = gtk_label_get_text(GTK_LABEL(children->data));
    g_list_free(children);
    const int def = vlyn_test::default_response(d);
    // The test display has no window manager to fit the chooser (of a size
    // of its own) on the screen: it goes to the top left corner, at a size
    // the screen holds, so that every part of it can be clicked.
    gtk_window_move(GTK_WINDOW(d), 0, 0);
    gtk_window_resize(GTK_WINDOW(d), 800, 600);
    vlyn_test::serve_until([d] {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(d), &a);
        int x = -1, y = -1;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(d)), &x, &y);
        return x == 0 && y == 0 && a.width <= 800 && a.height <= 600;
    });
    vlyn_test::serve_for(100);
    shoot("panel");
    // Recorded once set up: a test acting on the record finds the panel
    // waiting in its own loop, not in this look's.
    record("panel", "plain", gtk_window_get_title(GTK_WINDOW(d)), message,
           vlyn_test::button_label(gtk_dialog_get_widget_for_response(d, def)), {}, -1);
    drive_panel_step(d, step);
}

// xdotool with these arguments, to its end: the pointer and the keys of
// the X server, as a user's hand moves them.
bool xdo(const std::vector<std::string>& args) {
    std::vector<gchar*> argv = {const_cast<gchar*>("xdotool")};
    for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                      nullptr, &status, nullptr);
    return ran && status == 0;
}

// A click (or clicks) of the first button at a point of the screen.
void click_at(int x, int y, int clicks = 1) {
    xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(clicks),
         "--delay", "60", "1"});
}

// The middle of the widget on the screen, once it is mapped.
void click_widget(GtkWidget* w) {
    vlyn_test::serve_until([w] { return gtk_widget_get_mapped(w); });
    const GdkRectangle r = vlyn_test::on_screen(w);
    click_at(r.x + r.width / 2, r.y + r.height / 2);
}

// The middle of the row that shows path in the file list, on the screen,
// once the folder's rows have come; false when it never shows.
bool row_on_screen(GtkTreeView* view, const std::string& path, int* x, int* y) {
    GtkTreePath* row = nullptr;
    vlyn_test::serve_until([&] {
        GtkTreeModel* model = gtk_tree_view_get_model(view);
        if (!model) return false;
        // The column that holds each row's file.
        int column = -1;
        for (int c = 0; c < gtk_tree_model_get_n_columns(model) && column < 0; c++)
            if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) column = c;
        if (column < 0) return false;
        GtkTreeIter it;
        for (bool more = gtk_tree_model_get_iter_first(model, &it); more; more = gtk_tree_model_iter_next(model, &it)) {
            GFile* file = nullptr;
            gtk_tree_model_get(model, &it, column, &file, -1);
            char* p = file ? g_file_get_path(file) : nullptr;
            const bool found = p && path == p;
            g_free(p);
            if (file) g_object_unref(file);
            if (found) {
                row = gtk_tree_model_get_path(model, &it);
                return true;
            }
        }
        return false;
    });
    if (!row) return false;
    gtk_tree_view_scroll_to_cell(view, row, nullptr, FALSE, 0, 0);
    vlyn_test::serve_for(100);
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(view, row, gtk_tree_view_get_column(view, 0), &cell);
    gtk_tree_path_free(row);
    int wx = 0, wy = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x + cell.width / 2, cell.y + cell.height / 2, &wx,
                                                      &wy);
    const GdkRectangle at = vlyn_test::on_screen(GTK_WIDGET(view));
    *x = at.x + wx;
    *y = at.y + wy;
    return true;
}

void drive_panel_step(GtkDialog* d, const std::string& step) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    const int def = vlyn_test::default_response(d);
    const size_t sp = step.find(' ');
    const std::string verb = step.substr(0, sp);
    const std::string path = sp == std::string::npos ? "" : step.substr(sp + 1);
    GtkTreeView* files = GTK_TREE_VIEW(first_of(GTK_WIDGET(d), GTK_TYPE_TREE_VIEW));
    auto filename_is = [chooser](const std::string& want) {
        char* f = gtk_file_chooser_get_filename(chooser);
        const bool same = f && want == f;
        g_free(f);
        return same;
    };
    if (verb == "select") {
        // A click on the row of PATH, in the folder on show.
        int x = 0, y = 0;
        if (files && row_on_screen(files, path, &x, &y)) click_at(x, y);
        vlyn_test::serve_until([&] { return filename_is(path); });
    } else if (verb == "type") {
        // Typing "/" opens the location field with it; the rest follows.
        const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(d))));
        xdo({"windowfocus", "--sync", xid, "type", "--delay", "30", path});
        vlyn_test::serve_until([&] {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(d));
            return focus && GTK_IS_ENTRY(focus) && path == gtk_entry_get_text(GTK_ENTRY(focus));
        });
    } else if (verb == "open") {
        // A double click on the folder's row, in the folder on show, which
        // opens it; then its rows come, and GTK may select one by itself.
        int x = 0, y = 0;
        if (files && row_on_screen(files, path, &x, &y)) click_at(x, y, 2);
        vlyn_test::serve_until([&] { return folder_on_show_is(chooser, path); });
        vlyn_test::serve_until([&] {
            GtkTreeModel* model = gtk_tree_view_get_model(files);
            GtkTreeIter it;
            return model && gtk_tree_model_get_iter_first(model, &it);
        });
        vlyn_test::serve_for(300);
        // Still the same panel: the next step acts on it.
        drive_panel_step(d, next_step());
        return;
    }
    if (verb == "wait") return;  // left open, as a user away does
    if (verb == "cancel" || verb.empty()) {
        vlyn_test::click(d, GTK_RESPONSE_CANCEL);
        return;
    }
    // "use" and the steps above end with a click on "Use This".
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(d, def)) click_widget(b);
}

void drive_progress(GtkDialog* d, const std::string& step) {
    record("progress", "plain", vlyn_test::string_property(d, "text"), vlyn_test::string_property(d, "secondary-text"),
           "", {vlyn_test::button_label(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CANCEL))}, -1);
    if (step != "cancel") {
        shoot("progress");
        return;
    }
    // After the first update: the label has a text.
    GtkWidget* label = nullptr;
    for (GtkWidget* l : vlyn_test::find_all(GTK_WIDGET(d), GTK_TYPE_LABEL))
        if (GTK_IS_FIXED(gtk_widget_get_parent(l))) label = l;
    vlyn_test::serve_until([label] { return label && gtk_label_get_text(GTK_LABEL(label))[0] != '\0'; });
    shoot("progress");
    vlyn_test::click(d, GTK_RESPONSE_CANCEL);
}

// One look at the screen, from inside the modal loop of what is on show.
void drive() {
    if (s_busy) return;  // a look that serves the loop itself runs no other
    GtkDialog* d = vlyn_test::dialog_on_show();
    if (!d || g_object_get_data(G_OBJECT(d), "vlyn-seen")) return;
    s_busy = true;
    g_object_set_data(G_OBJECT(d), "vlyn-seen", GINT_TO_POINTER(1));
    vlyn_test::drawn(GTK_WIDGET(d));
    const std::string step = next_step();
    if (GTK_IS_FILE_CHOOSER(d))
        drive_panel(d, step);
    else if (vlyn_test::find_all(GTK_WIDGET(d), GTK_TYPE_PROGRESS_BAR).empty())
        drive_alert(d, step);
    else
        drive_progress(d, step);
    s_count++;
    s_busy = false;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* script = getenv("VLYN_TEST_SCRIPT")) {
        std::ifstream in(script);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) s_script.push_back(line);
    }
    if (const char* r = getenv("VLYN_TEST_RECORDS")) s_records = r;
    if (const char* s = getenv("VLYN_TEST_SHOTS")) s_shots = s;
    if (!host_ui_use_gtk()) {
        fprintf(stderr, "launcher_gtk_probe: no display\n");
        return 3;
    }
    // The user's hand, until the launcher quits (or the hand-over replaces
    // the process).
    std::atomic<bool> done{false};
    std::thread hand([&done] {
        while (!done.load()) {
            host_post_to_main(drive);
            usleep(20000);
        }
    });
    const int status = launcher_main(argc, argv);
    done.store(true);
    hand.join();
    return status;
}
