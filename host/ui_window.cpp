/*
 * Puts the game window, its menus and its modal alerts on GTK 3, and pumps the main thread's
 * events. GTK signals reach static handlers, which update the window's cached state and pass the
 * event on through the callbacks given at creation. One drain runs the posted tasks first, then a
 * bounded number of GLib iterations, then the key events posted to the window. Menu widgets are
 * built once from the model, and later changes of the model are pushed to them through
 * put_widget_state. The task list has a lock because other threads post to it; the rest of the
 * shared state has none and belongs to the main thread.
 */
#include "host/ui_window.h"

#include "host/ui_menu.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// The longest drain: GLib sources that are always ready (idle handlers)
// must not keep one pump call from returning.
constexpr int k_drain_iterations = 256;

// While set, it replaces the real monitors in screen(), host_ui_main_screen and the decoration
// size. Its own screen may be empty, and then both screen queries answer with none.
std::optional<host_ui_fake_screens> s_fake;  // main thread

// The main thread's task list. Other threads (a presenter, a GPU
// stand-in's queue) may still post while the process exits, so the list and
// its lock are never destroyed.
struct task_list {
    std::mutex lock;
    std::deque<std::function<void()>> tasks;  // under lock
};
// Whichever thread calls first makes the list; C++ guards the initialisation of a function's
// static against two threads at once.
task_list& main_tasks() {
    static task_list* const list = new task_list;
    return *list;
}

class gtk_window;
// Set at the end of the constructor and cleared by the destructor only if it still names that
// window, so a newer window is not lost when an older one goes.
gtk_window* s_window = nullptr;  // the one game window (main thread)

host_rect to_rect(const GdkRectangle& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

// Frames are in GDK's logical pixels; backing_scale is the factor to device pixels.
host_screen describe(GdkMonitor* m) {
    host_screen s;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    s.frame = to_rect(r);
    gdk_monitor_get_workarea(m, &r);
    s.visible = to_rect(r);
    s.backing_scale = gdk_monitor_get_scale_factor(m);
    // GDK counts in thousandths of a hertz: 59940 becomes 60, and an unknown rate of 0 stays 0.
    s.max_refresh = int(std::lround(gdk_monitor_get_refresh_rate(m) / 1000.0));
    // Either string may be null: both give "maker model", one stands alone, and with neither the
    // name is never left empty.
    const char* maker = gdk_monitor_get_manufacturer(m);
    const char* model = gdk_monitor_get_model(m);
    if (maker && model)
        s.name = std::string(maker) + " " + model;
    else if (model || maker)
        s.name = model ? model : maker;
    else
        s.name = "screen";
    return s;
}

// Super can arrive as its own mask or as Mod4, and both give the one bit. State bits without a
// counterpart here, such as Caps Lock and the mouse buttons, are dropped.
uint32_t modifiers(guint state) {
    uint32_t m = 0;
    if (state & GDK_SHIFT_MASK) m |= host_mod_shift;
    if (state & GDK_CONTROL_MASK) m |= host_mod_ctrl;
    if (state & GDK_MOD1_MASK) m |= host_mod_alt;
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) m |= host_mod_super;
    return m;
}

// The widget tree is window_, then box_, then the menu bar above content_. The overlay content_
// has one main child, either area_ or picture_, with the help box floating over it. width_ and
// height_ measure the content alone, so sizes handed to GTK add bar_h_ and sizes reported by GTK
// have it taken off.
class gtk_window : public host_window {
public:
    gtk_window(int width, int height, const std::string& title, host_window_events events)
        : events_(std::move(events)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK keeps its own reference to a toplevel; this extra one keeps the pointer valid
        // through gtk_widget_destroy until the destructor gives it up.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        // GDK delivers only the kinds of event asked for: without the visibility mask obscured_
        // would never change.
        gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK | GDK_KEY_PRESS_MASK |
                                           GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
        g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
        g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
        g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_visibility), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
        g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
        // The menu bar, when there is one, above the content: an overlay
        // whose main child is the view.
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        content_ = gtk_overlay_new();
        gtk_box_pack_end(GTK_BOX(box_), content_, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        GdkDisplay* display = gdk_display_get_default();
        if (display) {
            // The display outlives the window, so the handler numbers are kept for the destructor:
            // a handler left connected would be called with a freed window.
            monitor_added_ = g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitors), this);
            monitor_removed_ = g_signal_connect(display, "monitor-removed", G_CALLBACK(on_monitors), this);
        }
        // Realized now, so that its number and its view's context exist
        // before it is shown.
        gtk_widget_realize(window_);
        s_window = this;
    }

    // The widgets are destroyed in the body, before the members go, so the menu handlers never
    // outlast the models that menus_ holds for them.
    ~gtk_window() override {
        if (s_window == this) s_window = nullptr;
        GdkDisplay* display = gdk_display_get_default();
        if (display && monitor_added_) g_signal_handler_disconnect(display, monitor_added_);
        if (display && monitor_removed_) g_signal_handler_disconnect(display, monitor_removed_);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    // Answers true at once when the GL view exists. Otherwise it swaps the picture view out, tries
    // to get a context, and on failure leaves the window with the view it had before.
    bool add_gl_view(std::string* error) override {
        if (area_) return true;
        // The picture view steps aside, and comes back when no context can
        // be made.
        GtkWidget* picture = picture_;
        if (picture) {
            // The container's reference may be the last one, so another is taken before the
            // removal; put_back or the success path releases it.
            g_object_ref(picture);
            gtk_container_remove(GTK_CONTAINER(content_), picture);
        }
        auto put_back = [&] {
            if (!picture) return;
            gtk_container_add(GTK_CONTAINER(content_), picture);
            g_object_unref(picture);
        };
        GtkWidget* area = gtk_gl_area_new();
        gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), FALSE);
        gtk_gl_area_set_has_depth_buffer(GTK_GL_AREA(area), FALSE);
        // With automatic rendering off, a plain redraw shows the last frame again; a new one is
        // asked for through draw_view_now.
        gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);
        gtk_widget_set_can_focus(area, TRUE);
        g_signal_connect(area, "render", G_CALLBACK(on_render), this);
        gtk_container_add(GTK_CONTAINER(content_), area);
        // The context is made at realize: a failure is learned at once.
        gtk_widget_realize(area);
        GError* err = gtk_gl_area_get_error(GTK_GL_AREA(area));
        // A missing context without an error also counts as a failure, so area_ is set only for an
        // area that can draw.
        if (!err && !gtk_gl_area_get_context(GTK_GL_AREA(area))) {
            if (error) *error = "no context";
            // Destroying the area takes it out of content_, which has room for one main child, and
            // only then can put_back add the picture view.
            gtk_widget_destroy(area);
            put_back();
            return false;
        }
        if (err) {
            // The error belongs to the area, so its text is copied before the area is destroyed.
            if (error) *error = err->message ? err->message : "no context";
            gtk_widget_destroy(area);
            put_back();
            return false;
        }
        area_ = area;
        gtk_widget_show(area_);
        gtk_widget_grab_focus(area_);
        // The old picture view is released for good: with picture_ null, show_picture does nothing
        // and the size query answers 0 by 0.
        if (picture) {
            g_object_unref(picture);
            picture_ = nullptr;
            picture_px_.clear();
        }
        return true;
    }

    // A second call answers true and changes nothing; with a GL view in place the answer is false,
    // since the two share one slot.
    bool add_picture_view() override {
        if (picture_ || area_) return picture_ != nullptr;
        picture_ = gtk_drawing_area_new();
        // Painted into the window's own surface: a child window of its own
        // lags behind the window's size as it changes.
        gtk_widget_set_has_window(picture_, FALSE);
        gtk_widget_set_can_focus(picture_, TRUE);
        g_signal_connect(picture_, "draw", G_CALLBACK(on_picture_draw), this);
        g_signal_connect(picture_, "size-allocate", G_CALLBACK(on_picture_size), this);
        g_signal_connect(picture_, "notify::scale-factor", G_CALLBACK(on_picture_scale), this);
        gtk_container_add(GTK_CONTAINER(content_), picture_);
        gtk_widget_realize(picture_);
        gtk_widget_show(picture_);
        gtk_widget_grab_focus(picture_);
        return true;
    }
    bool has_picture_view() const override { return picture_ != nullptr; }
    // Copies the picture, so the caller's buffer is free again on return; the painting comes
    // later, from the main loop. The stride is the length of a source row in bytes and must be at
    // least width * 4. Empty or null input leaves the last picture standing.
    void show_picture(const uint8_t* bgra, int width, int height, size_t stride) override {
        if (!picture_ || !bgra || width <= 0 || height <= 0) return;
        // Cairo's RGB24 is B, G, R and an unused byte in memory on this
        // little-endian machine: the drawable's own order.
        const int row = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
        picture_px_.resize(size_t(row) * size_t(height));
        // Copied row by row because the two strides may differ: a 640 pixel row has 2560 bytes of
        // picture, while the source may step 2816 from row to row.
        for (int y = 0; y < height; y++)
            memcpy(picture_px_.data() + size_t(y) * row, bgra + size_t(y) * stride, size_t(width) * 4);
        picture_w_ = width, picture_h_ = height, picture_row_ = row;
        gtk_widget_queue_draw(picture_);
    }
    // Gives logical size and scale apart: 800 by 600 at scale 2 means a picture of 1600 by 1200
    // fills the view. Without a picture view the answer is 0, 0 and 1. Each pointer may be null.
    void picture_view_size(int* width, int* height, int* scale) const override {
        int w = 0, h = 0, f = 1;
        if (picture_ && gtk_widget_get_mapped(picture_)) {
            w = gtk_widget_get_allocated_width(picture_);
            h = gtk_widget_get_allocated_height(picture_);
            f = gtk_widget_get_scale_factor(picture_);
        } else if (picture_) {
            // Not laid out before it is shown: the content size it will get.
            content_size(&w, &h);
            f = gtk_widget_get_scale_factor(window_);
        }
        if (width) *width = w;
        if (height) *height = h;
        if (scale) *scale = f;
    }

    // Takes effect once; later calls are ignored.
    void set_menu_bar(std::vector<std::shared_ptr<host_menu>> menus) override {
        if (bar_) return;
        // Kept before any widget is made, since the signal handlers hold bare pointers into these
        // models.
        menus_ = std::move(menus);
        // Made before the menus, because make_menu registers each key equivalent in this group.
        accel_ = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
        bar_ = gtk_menu_bar_new();
        for (const auto& m : menus_) {
            GtkWidget* top = gtk_menu_item_new_with_label(m->title.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), make_menu(*m));
            gtk_menu_shell_append(GTK_MENU_SHELL(bar_), top);
        }
        gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(bar_);
        int natural = 0;
        // Asked for before any layout has happened, so that the window can grow by it: content 600
        // high under a bar of 25 needs a window of 625.
        gtk_widget_get_preferred_height(bar_, nullptr, &natural);
        bar_h_ = natural;
        // The hints depend on bar_h_, so they are renewed before the resize that they constrain.
        apply_hints(true);
        gtk_window_resize(GTK_WINDOW(window_), width_, height_ + bar_h_);
    }
    int menu_bar_height() const override { return bar_h_; }

    // The box, its margins and its background are made from the style of the first call and then
    // kept. Text, font and colour runs are replaced on every call, and a hidden box is shown
    // again.
    void show_overlay(const std::string& text, const std::vector<host_text_run>& runs,
                      const host_overlay_style& style) override {
        if (!help_box_) {
            help_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_widget_set_halign(help_box_, GTK_ALIGN_START);
            gtk_widget_set_valign(help_box_, GTK_ALIGN_END);
            gtk_widget_set_margin_start(help_box_, style.inset);
            gtk_widget_set_margin_bottom(help_box_, style.inset);
            help_label_ = gtk_label_new("");
            gtk_label_set_selectable(GTK_LABEL(help_label_), FALSE);
            gtk_widget_set_margin_start(help_label_, style.label_left);
            gtk_widget_set_margin_end(help_label_, style.label_left);
            gtk_widget_set_margin_bottom(help_label_, style.label_bottom);
            gtk_widget_set_margin_top(help_label_, style.label_bottom);
            gtk_container_add(GTK_CONTAINER(help_box_), help_label_);
            GtkCssProvider* css = gtk_css_provider_new();
            // White from 0 to 1 becomes a grey level from 0 to 255: 0.5 gives 127.5, rounded to
            // 128.
            const int level = int(std::lround(style.background_white * 255));
            char rule[160];
            snprintf(rule, sizeof rule, "* { background-color: rgba(%d, %d, %d, %.3f); }", level, level, level,
                     style.background_alpha);
            gtk_css_provider_load_from_data(css, rule, -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(help_box_), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
            gtk_overlay_add_overlay(GTK_OVERLAY(content_), help_box_);
            // Lets pointer events through to the view beneath the box.
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(content_), help_box_, TRUE);
        }
        PangoAttrList* attrs = pango_attr_list_new();
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, style.font_family.c_str());
        // Pango counts in 1024ths of a point: 13.5 points become 13824.
        pango_font_description_set_size(font, int(style.font_points * PANGO_SCALE));
        pango_font_description_set_weight(font, PangoWeight(style.font_weight));
        // The attribute copies the description, which can be freed at once, and with no range set
        // it covers the whole text.
        pango_attr_list_insert(attrs, pango_attr_font_desc_new(font));
        pango_font_description_free(font);
        // Pango's colour channels have 16 bits: 0.5 becomes 32768, and values outside 0 to 1 are
        // clamped first so that they cannot wrap round.
        const auto channel = [](double v) { return guint16(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
        for (const host_text_run& r : runs) {
            PangoAttribute* a = pango_attr_foreground_new(channel(r.red), channel(r.green), channel(r.blue));
            // Pango counts these in bytes of the UTF-8 text, not in characters, with the end
            // excluded. An end past the text is cut to its length: 20 in a text of 10 bytes
            // becomes 10.
            a->start_index = guint(r.start);
            a->end_index = guint(std::min(r.end, text.size()));
            // The list takes ownership of the attribute, so it is not freed here.
            pango_attr_list_insert(attrs, a);
        }
        gtk_label_set_text(GTK_LABEL(help_label_), text.c_str());
        gtk_label_set_attributes(GTK_LABEL(help_label_), attrs);
        // The label holds its own reference to the list by now.
        pango_attr_list_unref(attrs);
        help_text_ = text;
        help_runs_ = runs;
        help_style_ = style;
        gtk_widget_show_all(help_box_);
        gtk_widget_queue_resize(help_box_);
    }

    void hide_overlay() override {
        if (help_box_) gtk_widget_hide(help_box_);
    }

    // Before the first show_overlay the answer is the default state. Hiding keeps the widgets and
    // the text, so a hidden overlay still exists but is not shown.
    host_overlay_state overlay_state() const override {
        host_overlay_state s;
        if (!help_box_) return s;
        s.exists = true;
        s.shown = gtk_widget_get_visible(help_box_) != FALSE;
        s.text = help_text_;
        s.runs = help_runs_;
        // The label's size without its margins, the box's place in the
        // view's coordinates.
        GtkAllocation label, box;
        gtk_widget_get_allocation(help_label_, &label);
        gtk_widget_get_allocation(help_box_, &box);
        s.label_w = label.width;
        s.label_h = label.height;
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(help_box_, content_, 0, 0, &x, &y);
        s.box = {double(x), double(y), double(box.width), double(box.height)};
        return s;
    }

    bool has_gl_view() const override { return area_ != nullptr; }
    const char* view_type_name() const override {
        return area_ ? G_OBJECT_TYPE_NAME(area_) : picture_ ? G_OBJECT_TYPE_NAME(picture_) : "none";
    }

    void draw_view_now() override {
        if (!area_) return;
        gtk_gl_area_queue_render(GTK_GL_AREA(area_));
    }

    // The limits are on the content and count only when both are above 0; apply_hints adds the
    // menu bar to the height.
    void set_min_content_size(int width, int height) override {
        min_w_ = width;
        min_h_ = height;
        apply_hints(true);
    }

    // Width over height, so 16 and 9 give about 1.778. A second value of 0 or less lifts the
    // constraint instead of dividing by it.
    void set_content_aspect(double a, double c) override {
        aspect_ = c > 0 ? a / c : 0;
        apply_hints(true);
    }

    void set_content_size(int width, int height) override {
        // GTK holds its own resizes to the aspect hint: the program's size
        // goes through without it, and the next aspect set brings it back.
        apply_hints(false);
        gtk_window_resize(GTK_WINDOW(window_), width, height + bar_h_);
        // Noted at once, so that content_size answers with the new size before a configure event
        // confirms or corrects it.
        width_ = width;
        height_ = height;
    }

    void content_size(int* width, int* height) const override {
        if (width) *width = width_;
        if (height) *height = height_;
    }

    host_rect content_frame() const override { return {double(x_), double(y_), double(width_), double(height_)}; }

    void set_content_frame(const host_rect& r) override {
        // The fields come first: apply_hints reads width_, and the move and resize below are
        // requests whose outcome arrives with a later configure event.
        x_ = int(std::lround(r.x));
        y_ = int(std::lround(r.y));
        width_ = int(std::lround(r.w));
        height_ = int(std::lround(r.h));
        if (bar_h_ > 0) apply_hints(true);  // the window's ratio at the new width
        gtk_window_move(GTK_WINDOW(window_), x_, y_);
        gtk_window_resize(GTK_WINDOW(window_), width_, height_ + bar_h_);
    }

    // Asks the window manager to centre the window, then also moves it to a computed place: on a
    // screen 1920 wide at x 0, content 800 wide goes to x 560. Without a known screen only the
    // first request stands.
    void center() override {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        const auto s = screen();
        if (!s) return;
        x_ = int(s->frame.x + (s->frame.w - width_) / 2);
        y_ = int(s->frame.y + (s->frame.h - height_) / 2);
        gtk_window_move(GTK_WINDOW(window_), x_, y_);
    }

    void show(bool activate) override {
        // Has to be set before the window is mapped, since it is then that the window manager
        // decides on the focus.
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), activate ? TRUE : FALSE);
        gtk_widget_show_all(window_);
        if (activate) gtk_window_present(GTK_WINDOW(window_));
    }

    // Only a request: full_screen_ changes in on_state when the window manager has acted, so a
    // second call before that repeats the same request.
    void toggle_full_screen() override {
        if (full_screen_)
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        else
            gtk_window_fullscreen(GTK_WINDOW(window_));
    }
    bool full_screen() const override { return full_screen_; }
    void miniaturize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void restore() override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }
    bool is_key() const override { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; }
    // Only a window covered completely counts as obscured; one partly covered is still visible.
    bool visible() const override { return mapped_ && !iconified_ && !obscured_; }

    std::optional<host_screen> screen() const override {
        if (s_fake) return s_fake->screen;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!display || !gw) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw);
        if (!m) return std::nullopt;
        return describe(m);
    }

    // The X11 window id, or 0 on another backend such as Wayland.
    long number() const override {
#ifdef GDK_WINDOWING_X11
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (gw && GDK_IS_X11_WINDOW(gw)) return long(GDK_WINDOW_XID(gw));
#endif
        return 0;
    }

    // Queued with no modifiers until the end of the next host_ui_drain. It goes straight to the
    // key callback and not through GTK, so it sets off no menu accelerator.
    void post_key(uint16_t keycode, bool down) override { posted_.push_back({keycode, 0, down}); }

    // GTK raises a delete event from its main loop, so the request reaches on_delete as a click on
    // the close button does, not during this call.
    void send_close_request() override { gtk_window_close(GTK_WINDOW(window_)); }

    bool snapshot(const std::string& png_path, bool whole) override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return false;
        // Waits until the display server has dealt with the requests already sent, so that the
        // pixels read below include them.
        gdk_display_sync(gtk_widget_get_display(window_));
        GdkPixbuf* pixels = nullptr;
        if (whole) {
            // The root window's pixels over the window's frame, so that
            // open menus (windows of their own) are in the picture.
            GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
            int x = 0, y = 0;
            gdk_window_get_origin(gw, &x, &y);
            pixels = gdk_pixbuf_get_from_window(root, x, y, gdk_window_get_width(gw), gdk_window_get_height(gw));
        } else {
            // The content's place within the window, which leaves the menu bar out of the picture.
            GtkAllocation a;
            gtk_widget_get_allocation(content_, &a);
            pixels = gdk_pixbuf_get_from_window(gw, a.x, a.y, a.width, a.height);
        }
        if (!pixels) return false;
        const gboolean ok = gdk_pixbuf_save(pixels, png_path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixels);
        return ok != FALSE;
    }

    GtkWidget* widget() const { return window_; }

    // The posted key events, after the desktop's own.
    void deliver_posted() {
        // Swapped out first: a key posted by a callback waits for the next drain and cannot
        // disturb this loop.
        std::vector<host_key_event> keys;
        keys.swap(posted_);
        for (const host_key_event& k : keys)
            if (events_.key) events_.key(k);
    }

    // The window's move to another screen, reported as a monitor change does.
    void notify_screen() {
        if (events_.screen_changed) events_.screen_changed();
    }

private:
    // Each call replaces the whole set of hints, so leaving the aspect out of the mask lifts it.
    void apply_hints(bool with_aspect) {
        GdkGeometry g{};
        int mask = 0;
        if (min_w_ > 0 && min_h_ > 0) {
            g.min_width = min_w_;
            g.min_height = min_h_ + bar_h_;
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (with_aspect && aspect_ > 0) {
            // The hint holds for the whole window, whose menu bar GTK 3
            // does not take as base size: the window's ratio that gives the
            // content its own at the content's present width.
            double a = aspect_;
            // With an aspect of 16 to 9, content 1600 wide is 900 high; under a bar of 25 the
            // window's ratio is 1600 / 925, about 1.730 instead of 1.778. It holds for this width
            // only and has to be computed again for another.
            if (bar_h_ > 0 && width_ > 0) a = width_ / (width_ / aspect_ + bar_h_);
            g.min_aspect = g.max_aspect = a;
            mask |= GDK_HINT_ASPECT;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GdkWindowHints(mask));
    }

    void notify_visibility() {
        if (events_.visibility_changed) events_.visibility_changed();
    }

    // Reports a change when the window's monitor differs from the last one seen or when monitors
    // came or went. monitor_ is only compared, never read through, so it may outlast the monitor
    // it names.
    void check_screen() {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        GdkMonitor* m = display && gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
        if (m == monitor_ && !monitors_changed_) return;
        // Finding the first monitor after creation is no move, so it is noted without a report.
        const bool first = monitor_ == nullptr && !monitors_changed_;
        monitor_ = m;
        monitors_changed_ = false;
        if (!first && events_.screen_changed) events_.screen_changed();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        if (w->events_.close_request) w->events_.close_request();
        return TRUE;  // refused: the window stays
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        w->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        w->full_screen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        // Comes with every state change, even one that leaves visible() as it was; the flags are
        // set first so that the callback can ask.
        w->notify_visibility();
        return FALSE;
    }
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        w->mapped_ = true;
        w->notify_visibility();
        w->check_screen();
        return FALSE;
    }
    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        w->mapped_ = false;
        w->notify_visibility();
        return FALSE;
    }
    static gboolean on_visibility(GtkWidget*, GdkEventVisibility* e, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        w->obscured_ = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
        w->notify_visibility();
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        w->x_ = e->x;
        w->y_ = e->y;
        w->width_ = e->width;
        // The event gives the whole window's height: 625 with a bar of 25 leaves 600 for the
        // content.
        w->height_ = e->height - w->bar_h_;
        // A move arrives as a configure event too, so this is where a drag to another monitor is
        // noticed.
        w->check_screen();
        return FALSE;
    }
    static void on_monitors(GdkDisplay*, GdkMonitor*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        // Forces the report even when the window stays on the same monitor.
        w->monitors_changed_ = true;
        w->check_screen();
    }
    static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        if (!w->events_.key) return FALSE;
        // The hardware code names the physical key whatever the layout. GDK gives the modifiers as
        // they were just before the event, so pressing Shift alone does not carry the shift bit,
        // while its release does.
        const host_key_event k{uint16_t(e->hardware_keycode), modifiers(e->state), e->type == GDK_KEY_PRESS};
        // True ends the event here, ahead of GTK's own handling, which runs the menu accelerators;
        // false lets it go on. A callback that claims every key therefore silences the menu's
        // keys.
        return w->events_.key(k) ? TRUE : FALSE;
    }
    static gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
        // The callback gets device pixels: a view 800 wide at scale 2 is reported as 1600.
        const int bw = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
        const int bh = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
        if (w->events_.render) w->events_.render(bw, bh);
        return TRUE;
    }

    static gboolean on_picture_draw(GtkWidget* area, cairo_t* cr, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        // Black goes down first, for the parts of the view that the picture does not cover and for
        // the time before the first picture.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        if (w->picture_px_.empty()) return TRUE;
        // The surface reads picture_px_ in place, without a copy, so it is made anew for each draw
        // and not kept: show_picture may move the buffer between draws.
        cairo_surface_t* surface = cairo_image_surface_create_for_data(w->picture_px_.data(), CAIRO_FORMAT_RGB24,
                                                                       w->picture_w_, w->picture_h_, w->picture_row_);
        // One pixel of the picture to one of the screen.
        const int scale = gtk_widget_get_scale_factor(area);
        // At scale 2 a picture 1600 pixels wide covers 800 logical units, which are 1600 pixels on
        // the screen.
        cairo_surface_set_device_scale(surface, scale, scale);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_surface_destroy(surface);
        return TRUE;
    }
    static void on_picture_size(GtkWidget*, GdkRectangle*, gpointer self) {
        auto* w = static_cast<gtk_window*>(self);
        if (w->events_.picture_view_changed) w->events_.picture_view_changed();
    }
    // Passing nulls works because on_picture_size uses nothing but self.
    static void on_picture_scale(GObject*, GParamSpec*, gpointer self) { on_picture_size(nullptr, nullptr, self); }

    GtkWidget* make_menu(host_menu& m);

    host_window_events events_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* content_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    // 0 until set_menu_bar, so the sums with it hold with or without a bar.
    int bar_h_ = 0;
    std::vector<std::shared_ptr<host_menu>> menus_;
    GtkWidget* help_box_ = nullptr;    // g_help_win
    GtkWidget* help_label_ = nullptr;  // g_help_field
    // The last text, runs and style asked for; overlay_state answers from the text and runs.
    std::string help_text_;
    std::vector<host_text_run> help_runs_;
    host_overlay_style help_style_;
    // At most one of area_ and picture_ is set, since both take the place of content_'s main
    // child.
    GtkWidget* area_ = nullptr;
    GtkWidget* picture_ = nullptr;
    std::vector<uint8_t> picture_px_;
    int picture_w_ = 0, picture_h_ = 0, picture_row_ = 0;
    gulong monitor_added_ = 0, monitor_removed_ = 0;
    GdkMonitor* monitor_ = nullptr;
    bool monitors_changed_ = false;
    int min_w_ = 0, min_h_ = 0;
    double aspect_ = 0;
    // The content's place and size: what was last asked for, until a configure event overwrites
    // it.
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    bool mapped_ = false, iconified_ = false, obscured_ = false, full_screen_ = false;
    std::vector<host_key_event> posted_;
};

// What an item's activate handler and a menu's show handler hold.
struct item_link {
    host_menu* menu;
    host_menu_item* item;
};

void free_link(gpointer p, GClosure*) { delete static_cast<item_link*>(p); }

// Carries the model's enabled and checked to the widget, never the other way. Without a widget it
// does nothing, which is what lets the same model run without a display.
void put_widget_state(host_menu_item& item) {
    if (!item.widget_) return;
    GtkWidget* w = static_cast<GtkWidget*>(item.widget_);
    gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
    if (item.kind != host_menu_kind::check) return;
    // Setting the state activates a GTK check item: not the action.
    if (item.handler_) g_signal_handler_block(w, item.handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked ? TRUE : FALSE);
    if (item.handler_) g_signal_handler_unblock(w, item.handler_);
}

void run_item(host_menu& menu, host_menu_item& item) {
    // GTK toggled a clicked check item already: the model decides.
    put_widget_state(item);
    if (item.run) item.run(menu, item);
}

void on_item_activate(GtkMenuItem*, gpointer p) {
    auto* link = static_cast<item_link*>(p);
    run_item(*link->menu, *link->item);
}

void on_menu_show(GtkWidget*, gpointer p) { host_menu_validate(*static_cast<host_menu*>(p)); }

GdkModifierType accel_modifiers(uint32_t m) {
    guint g = 0;
    if (m & host_mod_shift) g |= GDK_SHIFT_MASK;
    if (m & host_mod_ctrl) g |= GDK_CONTROL_MASK;
    if (m & host_mod_alt) g |= GDK_MOD1_MASK;
    if (m & host_mod_super) g |= GDK_SUPER_MASK;
    return GdkModifierType(g);
}

// Builds the widgets for one menu and, by calling itself, for its submenus. The handlers keep the
// addresses of the menu and its items, which hold because items are allocated one by one and
// menus_ keeps the menus alive.
GtkWidget* gtk_window::make_menu(host_menu& m) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
    g_signal_connect(menu, "show", G_CALLBACK(on_menu_show), &m);
    for (auto& owned : m.items) {
        host_menu_item& item = *owned;
        GtkWidget* w = nullptr;
        switch (item.kind) {
        case host_menu_kind::separator: w = gtk_separator_menu_item_new(); break;
        case host_menu_kind::check: w = gtk_check_menu_item_new_with_label(item.title.c_str()); break;
        case host_menu_kind::plain:
        case host_menu_kind::submenu: w = gtk_menu_item_new_with_label(item.title.c_str()); break;
        }
        if (item.kind == host_menu_kind::submenu && item.submenu)
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), make_menu(*item.submenu));
        // Separators and the items that open a submenu get no handler: they have no action to run.
        if (item.kind == host_menu_kind::plain || item.kind == host_menu_kind::check)
            item.handler_ = g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new item_link{&m, &item},
                                                  free_link, GConnectFlags(0));
        if (!item.key.empty()) {
            // A capital names the shifted key; GTK matches the lower-case
            // key value with the Shift modifier.
            const guint keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(gunichar(item.key[0])));
            gtk_widget_add_accelerator(w, "activate", accel_, keyval, accel_modifiers(item.key_modifiers),
                                       GTK_ACCEL_VISIBLE);
        }
        // From here on changes to the model reach the widget; the call below brings over what was
        // set before it existed.
        item.widget_ = w;
        put_widget_state(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
}

// The alerts: scripted answers, the record, the one alert on screen.
std::deque<int> s_answers;
std::vector<host_alert_record> s_alerts;
std::function<void()> s_alert_hook;
std::function<void(const host_alert_record&)> s_alert_observer;
// Set only while gtk_dialog_run is busy with the dialog; it also marks that an alert is up, so a
// second one is turned away.
GtkWidget* s_alert = nullptr;

gboolean call_alert_hook(gpointer) {
    // The timer may fire after the alert was answered, and the hook must not run then.
    if (s_alert && s_alert_hook) s_alert_hook();
    return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<host_window> host_window::create(int width, int height, const std::string& title,
                                                 host_window_events events) {
    // Without an open display the answer is null, before any widget is made.
    if (!gdk_display_get_default()) return nullptr;
    auto w = std::make_unique<gtk_window>(width, height, title, std::move(events));
    // The size asked for until the first configure reports the real one.
    w->set_content_size(width, height);
    return w;
}

std::optional<host_screen> host_ui_main_screen() {
    if (s_fake) return s_fake->screen;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // A desktop need not name a primary monitor, and Wayland has no such notion; the first monitor
    // stands in.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return describe(m);
}

void host_ui_decoration_size(double* w, double* h) {
    double dw = 0, dh = 0;
    if (s_fake) {
        dw = s_fake->decoration_w;
        dh = s_fake->decoration_h;
    }
    // Without a fake: the frame extents of the window manager, none of
    // which is known before a window is framed; 0 with none (Xvfb).
    if (w) *w = dw;
    if (h) *h = dh;
}

// Screens are told apart by name alone. Setting the first fake, removing it, or replacing it with
// one of the same name reports nothing.
void host_ui_set_fake_screens(const host_ui_fake_screens* fake) {
    std::string before;
    // Copied now, because the assignment below overwrites the old name.
    if (s_fake && s_fake->screen) before = s_fake->screen->name;
    if (fake)
        s_fake = *fake;
    else
        s_fake.reset();
    // The window on a fake screen that another one replaces has moved to
    // that screen, as one dragged onto another monitor.
    if (s_window && !before.empty() && fake && fake->screen && fake->screen->name != before) s_window->notify_screen();
}

// Main thread only, and it never waits for an event.
void host_ui_drain() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> hold(main_tasks().lock);
        // The tasks run after the lock is released, so a task may post another without a deadlock;
        // that one waits for the next drain.
        tasks.swap(main_tasks().tasks);
    }
    for (auto& t : tasks) t();
    for (int i = 0; i < k_drain_iterations && g_main_context_pending(nullptr); i++)
        g_main_context_iteration(nullptr, FALSE);
    // Read only now, since a task or a callback above may have destroyed the window.
    if (s_window) s_window->deliver_posted();
}

// At most one round of GLib, without waiting: true when something was dispatched. Posted tasks and
// posted keys stay where they are.
bool host_ui_glib_iteration() { return g_main_context_iteration(nullptr, FALSE) != FALSE; }

// Callable from any thread. It does not wake the main loop: the task waits until host_ui_drain is
// called.
void host_ui_post_task(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(main_tasks().lock);
    main_tasks().tasks.push_back(std::move(task));
}

// Each item has its own allocation, so the reference returned stays good as more items are added.
host_menu_item& host_menu::add(host_menu_item item) {
    items.push_back(std::make_unique<host_menu_item>(std::move(item)));
    return *items.back();
}

host_menu_item& host_menu::add_separator() {
    host_menu_item sep;
    sep.kind = host_menu_kind::separator;
    return add(std::move(sep));
}

void host_menu_set_checked(host_menu_item& item, bool checked) {
    item.checked = checked;
    put_widget_state(item);
}

void host_menu_set_enabled(host_menu_item& item, bool enabled) {
    item.enabled = enabled;
    put_widget_state(item);
}

// Covers this menu's own items only; a submenu is validated when it shows itself.
void host_menu_validate(host_menu& menu) {
    if (!menu.validate) return;
    for (auto& item : menu.items)
        if (item->kind == host_menu_kind::plain || item->kind == host_menu_kind::check) {
            // The validation may change item.checked as well, so the widget is updated after it
            // and receives both.
            item->enabled = menu.validate(*item);
            put_widget_state(*item);
        }
}

// Nothing here looks at item.enabled, so a caller that cares has to test it first.
void host_menu_activate(host_menu& menu, host_menu_item& item) {
    if (item.widget_)
        gtk_menu_item_activate(GTK_MENU_ITEM(item.widget_));
    else
        run_item(menu, item);
}

// Depth first, and the first match wins. An item that opens a submenu is never the answer itself,
// even with that title.
host_menu_item* host_menu_find(host_menu& menu, const std::string& title) {
    for (auto& item : menu.items) {
        if (item->title == title && item->kind != host_menu_kind::submenu) return item.get();
        if (item->submenu)
            if (host_menu_item* found = host_menu_find(*item->submenu, title)) return found;
    }
    return nullptr;
}

// The order is record, observer, scripted answer, dialog: an alert is recorded even when nothing
// is shown. The call returns only once there is an answer.
int host_ui_alert(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons) {
    s_alerts.push_back({message, informative, buttons, false});
    if (s_alert_observer) s_alert_observer(s_alerts.back());
    if (!s_answers.empty()) {
        const int r = s_answers.front();
        s_answers.pop_front();
        return r;
    }
    // Nobody to ask: no answer, which every caller takes as no choice.
    if (!gdk_display_get_default() || s_alert) return 0;
    s_alerts.back().shown = true;
    GtkWindow* parent = s_window ? GTK_WINDOW(s_window->widget()) : nullptr;
    // The message goes in as an argument of "%s", so that a percent sign in it is not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", informative.c_str());
    // Responses follow the order of the buttons: the first gets 1000, the second 1001.
    for (size_t i = 0; i < buttons.size(); i++)
        gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), int(host_alert_first + i));
    gtk_dialog_set_default_response(GTK_DIALOG(d), host_alert_first);
    s_alert = d;
    if (s_alert_hook)
        g_signal_connect(d, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             // The hook runs from a timer inside the dialog's own loop, 100 ms
                             // after mapping, when gtk_dialog_run is there to take the answer.
                             g_timeout_add(100, call_alert_hook, nullptr);
                             return FALSE;
                         }),
                         nullptr);
    // Runs a nested main loop: window events and timers are still served, but posted tasks wait
    // for host_ui_drain.
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    // Cleared before the dialog is destroyed, so that a late timer or answer finds no alert.
    s_alert = nullptr;
    gtk_widget_destroy(d);
    // Escape or the close button gives a negative GTK response, which becomes 0. With two buttons
    // only 1000 and 1001 pass.
    return r >= host_alert_first && r < host_alert_first + int(buttons.size()) ? r : 0;
}

// Handed out as given, without a check against the alert's buttons; the first one queued is the
// first used.
void host_ui_script_alert_answer(int response) { s_answers.push_back(response); }
void host_ui_clear_alert_answers() { s_answers.clear(); }
const std::vector<host_alert_record>& host_ui_alerts() { return s_alerts; }
void host_ui_clear_alerts() { s_alerts.clear(); }
void host_ui_set_alert_observer(std::function<void(const host_alert_record&)> observer) {
    s_alert_observer = std::move(observer);
}
void host_ui_set_alert_hook(std::function<void()> hook) { s_alert_hook = std::move(hook); }

// Ends the running gtk_dialog_run with this response; with no alert on screen it does nothing.
void host_ui_answer_alert(int response) {
    if (s_alert) gtk_dialog_response(GTK_DIALOG(s_alert), response);
}
