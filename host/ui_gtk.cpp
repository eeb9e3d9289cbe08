#include "host/ui_gtk.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// host_ui_abort_modal's response: no button has it, nor any of GTK's own.
constexpr int k_response_abort = -100;
// The panel's default button. Not one of GTK's accept responses, which
// would make the chooser step into a selected folder instead of answering:
// here a folder is as good an answer as a file.
constexpr int k_response_use = 1;

// The descriptors this process had before GTK started.
std::vector<int> s_inherited;

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            const int fd = atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != dirfd(d)) fds.push_back(fd);
        }
        closedir(d);
    }
    return fds;
}

// Not every descriptor that GLib and GTK open is close-on-exec (GIO's
// watch of the mount table is not): the ones opened since GTK started are
// made so, and the main program that the launcher hands over to starts
// without them.
void seal_descriptors() {
    for (const int fd : open_descriptors()) {
        if (fd <= 2 || std::find(s_inherited.begin(), s_inherited.end(), fd) != s_inherited.end()) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

class gtk_backend : public host_ui_backend {
public:
    ~gtk_backend() override { stop_pulsing(); }

    int alert(const host_alert_form& form) override {
        GtkWidget* dialog = gtk_message_dialog_new(
            nullptr, GTK_DIALOG_MODAL, form.style == host_alert_style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
            GTK_BUTTONS_NONE, "%s", form.message.c_str());
        if (!form.informative.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", form.informative.c_str());
        // Button i answers i; the first is the default (Return takes it).
        for (size_t i = 0; i < form.buttons.size(); i++)
            gtk_dialog_add_button(GTK_DIALOG(dialog), form.buttons[i].c_str(), int(i));
        if (!form.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
        const int response = run(GTK_DIALOG(dialog));
        finish(dialog);
        return response >= 0 && size_t(response) < form.buttons.size() ? response : -1;
    }

    std::optional<std::string> open_panel(const host_panel_form& form) override {
        // GTK's chooser picks either files or folders. With both asked for it
        // opens on files, and its default button takes the selected item of
        // either kind; a double click on a folder still opens it.
        const bool either = form.files && form.folders;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            form.title.c_str(), nullptr,
            form.files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, nullptr);
        const int use = either ? k_response_use : GTK_RESPONSE_ACCEPT;
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), form.prompt.c_str(), use);
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), use);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, form.multiple);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // On a folder, not on GTK's list of recent files: the one the
        // program was started in.
        if (gchar* here = g_get_current_dir()) {
            gtk_file_chooser_set_current_folder(chooser, here);
            g_free(here);
        }
        if (!form.message.empty()) {
            GtkWidget* label = gtk_label_new(form.message.c_str());
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_widget_set_margin_start(label, 6);
            gtk_widget_set_margin_end(label, 6);
            gtk_widget_set_margin_top(label, 6);
            GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
            gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
            gtk_box_reorder_child(GTK_BOX(area), label, 0);
            gtk_widget_show(label);
        }
        // GTK selects a row of the folder on show by itself (the first,
        // when the list takes the focus): only a row the user picked, or a
        // path typed, is the answer; otherwise the folder on show is.
        panel_user user;
        if (either) watch_user(dialog, &user);
        std::optional<std::string> chosen;
        if (run(GTK_DIALOG(dialog)) == use) {
            char* name =
                !either || user.picked || typed_location(dialog) ? gtk_file_chooser_get_filename(chooser) : nullptr;
            if (!name && either) name = gtk_file_chooser_get_current_folder(chooser);
            if (name) chosen = name;
            g_free(name);
        }
        finish(dialog);
        return chosen;
    }

    host_modal_end progress_run(const host_progress_form& form) override {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                                   form.message.c_str());
        if (!form.informative.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", form.informative.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), form.button.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);

        // The accessory, 320 x 42: the bar (320 x 20) at the top, the label
        // (320 x 16) at the bottom, in the small font and the dimmed colour.
        GtkWidget* accessory = gtk_fixed_new();
        gtk_widget_set_size_request(accessory, 320, 42);
        GtkWidget* bar = gtk_progress_bar_new();
        gtk_widget_set_size_request(bar, 320, 20);
        gtk_fixed_put(GTK_FIXED(accessory), bar, 0, 2);
        GtkWidget* label = gtk_label_new("");
        gtk_widget_set_size_request(label, 320, 16);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        PangoAttrList* small = pango_attr_list_new();
        pango_attr_list_insert(small, pango_attr_scale_new(PANGO_SCALE_SMALL));
        gtk_label_set_attributes(GTK_LABEL(label), small);
        pango_attr_list_unref(small);
        gtk_style_context_add_class(gtk_widget_get_style_context(label), GTK_STYLE_CLASS_DIM_LABEL);
        gtk_fixed_put(GTK_FIXED(accessory), label, 0, 26);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(area), accessory, FALSE, FALSE, 0);
        gtk_widget_show_all(accessory);

        bar_ = GTK_PROGRESS_BAR(bar);
        label_ = GTK_LABEL(label);
        gtk_progress_bar_set_pulse_step(bar_, 0.1);
        pulse_ = g_timeout_add(100, pulse, this);
        const int response = run(GTK_DIALOG(dialog));
        stop_pulsing();
        bar_ = nullptr;
        label_ = nullptr;
        finish(dialog);
        // Cancel, Escape and the close control all cancel.
        return response == k_response_abort ? host_modal_end::aborted : host_modal_end::cancelled;
    }

    void progress_update(double fraction, const std::string& label) override {
        if (!bar_) return;
        stop_pulsing();
        gtk_progress_bar_set_fraction(bar_, std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0);
        gtk_label_set_text(label_, label.c_str());
    }

    void abort_modal() override {
        if (!running_.empty()) gtk_dialog_response(running_.back(), k_response_abort);
    }

    void activate() override { present_next_ = true; }

private:
    // Whether the user acted on a row of the panel's file list (a click, a
    // key) since the folder on show last changed.
    struct panel_user {
        bool picked = false;
    };

    static void watch_user(GtkWidget* dialog, panel_user* user) {
        g_signal_connect(dialog, "current-folder-changed",
                         G_CALLBACK(+[](GtkFileChooser*, gpointer u) { static_cast<panel_user*>(u)->picked = false; }),
                         user);
        std::vector<GtkWidget*> lists;
        find_all(dialog, GTK_TYPE_TREE_VIEW, &lists);
        for (GtkWidget* list : lists) {
            g_signal_connect(list, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer u) {
                                 static_cast<panel_user*>(u)->picked = true;
                                 return FALSE;
                             }),
                             user);
            g_signal_connect(list, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer u) {
                                 // Moving the focus on, or a modifier alone, picks nothing.
                                 if (e->keyval != GDK_KEY_Tab && e->keyval != GDK_KEY_ISO_Left_Tab && !e->is_modifier)
                                     static_cast<panel_user*>(u)->picked = true;
                                 return FALSE;
                             }),
                             user);
        }
    }

    // Whether the panel's location field is on show with a path in it.
    static bool typed_location(GtkWidget* dialog) {
        std::vector<GtkWidget*> entries;
        find_all(dialog, GTK_TYPE_ENTRY, &entries);
        for (GtkWidget* e : entries)
            if (strcmp(G_OBJECT_TYPE_NAME(e), "GtkFileChooserEntry") == 0 && gtk_widget_get_mapped(e) &&
                gtk_entry_get_text(GTK_ENTRY(e))[0] != '\0')
                return true;
        return false;
    }

    // Every widget below w of the type, the containers' own parts included.
    static void find_all(GtkWidget* w, GType type, std::vector<GtkWidget*>* out) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out->push_back(w);
        if (!GTK_IS_CONTAINER(w)) return;
        struct search {
            GType type;
            std::vector<GtkWidget*>* out;
        } s{type, out};
        gtk_container_forall(
            GTK_CONTAINER(w),
            [](GtkWidget* child, gpointer p) {
                auto* s = static_cast<search*>(p);
                find_all(child, s->type, s->out);
            },
            &s);
    }

    int run(GtkDialog* dialog) {
        if (present_next_) {
            present_next_ = false;
            present(GTK_WINDOW(dialog));
        }
        running_.push_back(dialog);
        const int response = gtk_dialog_run(dialog);
        running_.pop_back();
        return response;
    }

    // To the front, ahead of other programs: on X11 with the server's own
    // time, which no window manager's focus-stealing guard holds back.
    static void present(GtkWindow* window) {
        gtk_widget_realize(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
        if (w && GDK_IS_X11_WINDOW(w)) {
            gtk_window_present_with_time(window, gdk_x11_get_server_time(w));
            return;
        }
#endif
        gtk_window_present(window);
    }

    // The dialog goes at once, also from the screen: the launcher may block
    // in a check before it serves the display again.
    static void finish(GtkWidget* dialog) {
        gtk_widget_destroy(dialog);
        gdk_display_flush(gdk_display_get_default());
        seal_descriptors();
    }

    static gboolean pulse(gpointer self) {
        gtk_backend* b = static_cast<gtk_backend*>(self);
        if (b->bar_) gtk_progress_bar_pulse(b->bar_);
        return G_SOURCE_CONTINUE;
    }

    void stop_pulsing() {
        if (pulse_) g_source_remove(pulse_);
        pulse_ = 0;
    }

    std::vector<GtkDialog*> running_;  // in gtk_dialog_run, innermost last
    bool present_next_ = false;
    GtkProgressBar* bar_ = nullptr;
    GtkLabel* label_ = nullptr;
    guint pulse_ = 0;
};

}  // namespace

bool host_gtk_init() {
    if (getpid() != gettid()) return false;
    static const bool opened = [] {
        if (!g_get_prgname()) {
            char self[4096];
            const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            const std::string path = n > 0 ? std::string(self, size_t(n)) : std::string("vlyn");
            g_set_prgname(path.substr(path.rfind('/') + 1).c_str());
        }
        s_inherited = open_descriptors();
        // GIO sets the folders of its MIME tables at the first call that
        // asks for them; tables read before (a content type guessed for an
        // icon) are read again then, the first ones dropped unfreed. Asked
        // for here, the folders are set before any table is read.
        g_content_type_get_mime_dirs();
        // No arguments: GTK's own options would be taken out of the
        // program's command line.
        const bool ok = gtk_init_check(nullptr, nullptr) == TRUE;
        seal_descriptors();
        return ok;
    }();
    return opened;
}

std::unique_ptr<host_ui_backend> host_ui_gtk_backend() { return std::make_unique<gtk_backend>(); }

bool host_ui_use_gtk() {
    if (!host_gtk_init()) return false;
    host_ui_set_backend(host_ui_gtk_backend());
    return true;
}
