// The window half of the desktop's user interface on GTK 3 and X11: the
// screens, one top-level window with an OpenGL view (a GL area), its key
// events by position, the non-blocking drain of waiting events and the main
// thread's own task queue. Everything but host_ui_post_task runs on the main
// thread; host_gtk_init (host/ui_gtk.h) must have answered true before a
// window is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct host_menu;

// Points in the desktop's coordinates: x to the right, y downwards from the
// top of the first screen.
struct host_rect {
    double x = 0, y = 0, w = 0, h = 0;
};

struct host_screen {
    host_rect frame;    // the whole monitor
    host_rect visible;  // less the panels and docks
    double backing_scale = 1;
    int max_refresh = 0;  // frames a second, 0 unknown
    std::string name;
};

// The main screen; nothing without a display (or a test's fake).
std::optional<host_screen> host_ui_main_screen();
// The size the window style adds around a content rectangle: the frame
// extents a window manager reports, 0 when none does (no window manager, as
// under Xvfb).
void host_ui_decoration_size(double* w, double* h);
// Tests: answers of their own for the main screen, the window's screen and
// the decoration size (null puts the display's back). A fake screen of
// another name in place of an earlier fake, with the window open, reports
// the window's move to another screen.
struct host_ui_fake_screens {
    std::optional<host_screen> screen;
    double decoration_w = 0, decoration_h = 0;
};
void host_ui_set_fake_screens(const host_ui_fake_screens* fake);

// Modifier bits of a key event. On this desktop Ctrl plays the part of the
// application's command key, and Alt that of its control key.
enum : uint32_t {
    host_mod_shift = 1,
    host_mod_ctrl = 2,
    host_mod_alt = 4,
    host_mod_super = 8,
};

struct host_key_event {
    uint16_t keycode = 0;  // the X keycode: a position on the keyboard, not a label
    uint32_t modifiers = 0;
    bool down = false;
};

// What the window reports; every slot may be empty. Called on the main
// thread from inside host_ui_drain (and the realize of the view).
struct host_window_events {
    // The user asked to close the window; it stays open.
    std::function<void()> close_request;
    // Mapped, iconified or obscured changed (host_window::visible).
    std::function<void()> visibility_changed;
    // The window now lies on another monitor, or the monitors changed.
    std::function<void()> screen_changed;
    // Answers whether the event was taken; one that is not is handled by
    // the application as usual (menus, key equivalents).
    std::function<bool(const host_key_event&)> key;
    // The OpenGL view draws: its context is current and its framebuffer
    // bound; the size is in pixels.
    std::function<void(int width, int height)> render;
    // The picture view's size in points or its scale factor changed.
    std::function<void()> picture_view_changed;
};

// A run of colour over the bytes [start, end) of an overlay's text.
struct host_text_run {
    size_t start = 0, end = 0;
    double red = 1, green = 1, blue = 1;
};

// The look of the text box over the view: font, background (white level
// and opacity), the label's distance from the box's left and bottom edges
// (the box is twice that larger than the label), the box's distance from
// the view's lower-left corner; in points.
struct host_overlay_style {
    std::string font_family = "Monospace";
    double font_points = 13;
    int font_weight = 500;  // medium
    double background_white = 0, background_alpha = 1;
    int label_left = 0, label_bottom = 0, inset = 0;
};

// What the overlay shows (tests).
struct host_overlay_state {
    bool exists = false, shown = false;
    std::string text;
    std::vector<host_text_run> runs;
    int label_w = 0, label_h = 0;  // the label's fitting size
    host_rect box;                 // in the view's coordinates, y downwards
};

class host_window {
public:
    // A top-level window of that content size in points, not yet shown.
    static std::unique_ptr<host_window> create(int width, int height, const std::string& title,
                                               host_window_events events);
    virtual ~host_window() = default;

    // The OpenGL view filling the content: realized at once, so a context
    // that cannot be made is known now. False, with GTK's reason, then.
    virtual bool add_gl_view(std::string* error) = 0;
    virtual bool has_gl_view() const = 0;
    // The picture view filling the content instead: a drawing area that
    // paints the pixels it was last given one to one from its top left
    // corner, black elsewhere (the Metal layer's view). An OpenGL view
    // added later replaces it.
    virtual bool add_picture_view() = 0;
    virtual bool has_picture_view() const = 0;
    // Copies the picture (4 bytes a pixel in B, G, R, A order, rows top
    // first, stride bytes apart) and has the view paint it.
    virtual void show_picture(const uint8_t* bgra, int width, int height, size_t stride) = 0;
    // The picture view's allocation in points (the content size until it
    // is shown) and its scale factor; 0 x 0 and 1 without one.
    virtual void picture_view_size(int* width, int* height, int* scale) const = 0;
    // The menu bar above the view, in this order; its accelerators go on
    // the window. The view keeps its content size: the bar's height is
    // decoration, like a title bar's.
    virtual void set_menu_bar(std::vector<std::shared_ptr<host_menu>> menus) = 0;
    virtual int menu_bar_height() const = 0;
    // The text box over the view, made on first use and kept; the mouse
    // passes through it. Hiding keeps it for the next text.
    virtual void show_overlay(const std::string& text, const std::vector<host_text_run>& runs,
                              const host_overlay_style& style) = 0;
    virtual void hide_overlay() = 0;
    virtual host_overlay_state overlay_state() const = 0;
    // The desktop's type name of the view ("GtkGLArea").
    virtual const char* view_type_name() const = 0;
    // Redraws the view before returning.
    virtual void draw_view_now() = 0;

    virtual void set_min_content_size(int width, int height) = 0;
    // The content aspect ratio as geometry hints (a user's resize keeps it).
    virtual void set_content_aspect(double a, double c) = 0;
    virtual void set_content_size(int width, int height) = 0;
    virtual void content_size(int* width, int* height) const = 0;
    // The content rectangle in the desktop's coordinates.
    virtual host_rect content_frame() const = 0;
    virtual void set_content_frame(const host_rect& r) = 0;
    virtual void center() = 0;

    // Shows the window: made key and raised, or only raised.
    virtual void show(bool activate) = 0;
    virtual void toggle_full_screen() = 0;
    virtual bool full_screen() const = 0;
    virtual void miniaturize() = 0;
    virtual void restore() = 0;
    // Holds the keyboard focus.
    virtual bool is_key() const = 0;
    // Mapped, not iconified and not fully obscured.
    virtual bool visible() const = 0;
    // The monitor it lies on; nothing without one.
    virtual std::optional<host_screen> screen() const = 0;
    // The X window id.
    virtual long number() const = 0;

    // A key event put behind the waiting ones: the next drain hands it to
    // the key slot after the events already queued.
    virtual void post_key(uint16_t keycode, bool down) = 0;
    // Tests: the close request a user's close button sends.
    virtual void send_close_request() = 0;
    // Tests: the content's pixels as the X server holds them, as PNG; the
    // whole window, menu bar and open menus included, with whole.
    virtual bool snapshot(const std::string& png_path, bool whole = false) = 0;
};

// One pass over everything waiting, without waiting: the task queue, the
// desktop's events, then the posted key events.
void host_ui_drain();
// One non-blocking iteration of GLib's main context and nothing more (the
// benchmarks' baseline); whether something was handled.
bool host_ui_glib_iteration();
// Runs the task on the main thread at the next drain. Any thread.
void host_ui_post_task(std::function<void()> task);
