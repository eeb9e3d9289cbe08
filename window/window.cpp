#include "window/window.h"

#include "gpu/display.h"
#include "host/clock.h"
#include "host/metal.h"
#include "host/metal/layer.h"
#include "host/prefs.h"
#include "host/switches.h"
#include "host/ui_gtk.h"
#include "host/ui_window.h"
#include "window/keys.h"
#include "window/menu.h"
#include "window/metal_view.h"
#include "window/overlay.h"
#include "window/scripts.h"
#include "window/shape.h"

#include <epoxy/gl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

std::mutex g_lock;
uint8_t* g_px = nullptr;
int g_px_w = 0, g_px_h = 0;
uint8_t g_px_new = 0;

std::atomic<int> g_visible{1};
std::atomic<int> g_should_close{0};
std::atomic<int> g_refresh_hz{0};
std::atomic<int> g_open{0};
std::atomic<int> g_w{0}, g_h{0};

namespace {

constexpr auto k_relaxed = std::memory_order_relaxed;
constexpr int k_min_w = 320, k_min_h = 240;
// The largest frame taken: the graphics core's targets stay far below it,
// and its byte count fits easily in a size_t.
constexpr int k_max_frame_side = 16384;
constexpr int k_draw_log_lines = 3;
// 16:9 plus 0.01: above it the picture is in its 21:9 mode.
constexpr double k_wide_16_9_limit = 1.7877778;

// The OpenGL view: a GL area whose render handler is drawRect.
class NvGLView {
public:
    bool isOpaque() const { return true; }
    bool acceptsFirstResponder() const { return true; }
    void drawRect(int bw, int bh);

private:
    bool make_program();
    GLuint program_ = 0, vao_ = 0, vbo_ = 0;
    GLuint tex_ = 0;  // g_tex
    int last_w_ = 640, last_h_ = 480;
    int draws_logged_ = 0;
};

// The window's reports: the close button, visibility, another screen.
class NvWindowDelegate {
public:
    void windowShouldClose();
    void windowDidChangeOcclusionState();
    void windowDidChangeScreen();
};

// Never destroyed: the window lives as long as the process, and a
// destructor at exit would talk to a display that may be gone by then.
std::unique_ptr<host_window>& g_window = *new std::unique_ptr<host_window>;
std::unique_ptr<NvGLView> g_view;
std::unique_ptr<NvMetalView> g_mview;
NvWindowDelegate s_delegate;

// The key script and the window script (main thread).
nv_key_step g_keys[k_nv_max_keys];
int g_nkeys = -1;
double g_keys_t0 = 0;
nv_wop_step g_wops[k_nv_max_wops];
int g_nwops = -1;
double g_wops_t0 = 0;

// The OpenGL view's size in pixels at its last draw (main thread writes).
std::atomic<int> s_view_w{0}, s_view_h{0};

int s_srgb_switch = -1;
bool s_colour_done = false;
std::atomic<int> s_too_large_logged{0};

double seconds_now() { return double(host_wait_clock_now_ns()) / 1e9; }

double screen_aspect() {
    std::optional<host_screen> s = g_window ? g_window->screen() : std::nullopt;
    if (!s) s = host_ui_main_screen();
    return s && s->frame.h > 0 ? s->frame.w / s->frame.h : 0;
}

void refresh_rate_step() {
    const std::optional<host_screen> s = g_window ? g_window->screen() : std::nullopt;
    if (s) {
        if (s->max_refresh != g_refresh_hz.load(k_relaxed)) {
            g_refresh_hz.store(s->max_refresh, k_relaxed);
            fprintf(stderr, "[WIN] display: %s, up to %d refreshes a second\n", s->name.c_str(), s->max_refresh);
            fflush(stderr);
        }
    } else if (g_refresh_hz.load(k_relaxed) != 0) {
        g_refresh_hz.store(0, k_relaxed);
        fprintf(stderr, "[WIN] display: %s, up to %d refreshes a second\n", "?", 0);
        fflush(stderr);
    }
}

// This desktop has no colour space of its own per window or layer to tag:
// the pixels reach the screen as they are. The line says so.
void nv_window_colour_space() {
    if (s_colour_done || !g_window || (!g_view && !g_mview)) return;
    if (s_srgb_switch < 0) {
        const char* v = switch_text("RECOMP_WINDOW_SRGB");
        s_srgb_switch = v ? atoi(v) : 1;
    }
    // The Metal view's layer is the stand-in's, the OpenGL view's its area.
    if (g_mview && !g_mlayer.load()) return;
    s_colour_done = true;
    fprintf(stderr, "[WIN] screen colour space: %s; window %s; layer %s%s\n", "?", "(screen's)",
            g_mview ? "host_mtl_layer" : g_window->view_type_name(),
            s_srgb_switch == 0 ? " (untagged: RECOMP_WINDOW_SRGB=0)"
                               : " untagged (nothing to tag here: the pixels go to the screen as they are)");
    fflush(stderr);
}

// The desktop's view, realized now so that a context it cannot make is
// known at once.
std::unique_ptr<NvGLView> make_gl_view() {
    std::string why;
    if (!g_window->add_gl_view(&why)) {
        fprintf(stderr, "[WIN] no pixel format\n");
        return nullptr;
    }
    return std::make_unique<NvGLView>();
}

bool take_key(const host_key_event& e) {
    const uint16_t code = nv_window_key_from_x(e.keycode);
    // Ctrl is this desktop's command key: a press with it is the
    // application's (menus). A release always reaches the pad, whatever is
    // held, or a key let go while Ctrl is down would stay pressed; the
    // application sees it too.
    if (e.modifiers & host_mod_ctrl) {
        if (!e.down && code != k_nv_no_key) kb_apply(code, 0);
        return false;
    }
    if (code != k_nv_no_key) kb_apply(code, e.down ? 1 : 0);
    return true;
}

void run_wop(const char* op) {
    if (!g_window) return;
    int w = 0, h = 0;
    if (strcmp(op, "fs") == 0) {
        g_window->toggle_full_screen();
    } else if (strcmp(op, "min") == 0) {
        g_window->miniaturize();
    } else if (strcmp(op, "restore") == 0) {
        g_window->restore();
    } else if (strcmp(op, "wide") == 0) {
        const int mode = !nv2a_widescreen() ? 1 : nv2a_wide_aspect() <= k_wide_16_9_limit ? 2 : 0;
        nv2a_set_picture(mode, 1, float(screen_aspect()));
        nv_window_shape_for_mode();
    } else if (sscanf(op, "size %dx%d", &w, &h) == 2) {
        // Any numbers are taken, but never below the window's minimum.
        g_window->set_content_size(w < k_min_w ? k_min_w : w, h < k_min_h ? k_min_h : h);
    }
}

}  // namespace

bool NvGLView::make_program() {
    static const char* const k_vertex =
        "#version 150\n"
        "in vec2 position;\n"
        "out vec2 coord;\n"
        "void main() { coord = position * 0.5 + 0.5; gl_Position = vec4(position, 0.0, 1.0); }\n";
    static const char* const k_fragment =
        "#version 150\n"
        "uniform sampler2D picture;\n"
        "in vec2 coord;\n"
        "out vec4 colour;\n"
        "void main() { colour = texture(picture, coord); }\n";
    const auto stage = [](GLenum kind, const char* text) {
        const GLuint s = glCreateShader(kind);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        return s;
    };
    const GLuint vs = stage(GL_VERTEX_SHADER, k_vertex), fs = stage(GL_FRAGMENT_SHADER, k_fragment);
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glBindAttribLocation(program_, 0, "position");
    glLinkProgram(program_);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &ok);
    if (!ok) {
        fprintf(stderr, "[WIN] the view's program did not link\n");
        glDeleteProgram(program_);
        program_ = 0;
        return false;
    }
    // The quad from (-1, -1) to (1, 1) as two triangles.
    static const float k_quad[] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof k_quad, k_quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindVertexArray(0);
    return true;
}

void NvGLView::drawRect(int bw, int bh) {
    s_view_w.store(bw, k_relaxed);
    s_view_h.store(bh, k_relaxed);
    nv_window_colour_space();
    int w = 0, h = 0;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_px_new && g_px) {
            w = g_px_w;
            h = g_px_h;
            g_px_new = 0;
            if (!tex_) {
                glGenTextures(1, &tex_);
                glBindTexture(GL_TEXTURE_2D, tex_);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            }
            glBindTexture(GL_TEXTURE_2D, tex_);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, g_px);
        }
    }
    glViewport(0, 0, bw, bh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (tex_ && (program_ || make_program())) {
        int pw = 0, ph = 0;
        nv_window_picture_size(w, h, &last_w_, &last_h_, nv2a_wide_scene(), nv2a_wide_aspect(), &pw, &ph);
        const nv_window_box box = nv_window_letterbox(pw, ph, bw, bh);
        glViewport(box.x, box.y, box.w, box.h);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glUseProgram(program_);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, tex_);
        glUniform1i(glGetUniformLocation(program_, "picture"), 0);
        glBindVertexArray(vao_);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glBindVertexArray(0);
        glUseProgram(0);
    }
    glFlush();
    if (draws_logged_ < k_draw_log_lines) {
        draws_logged_++;
        fprintf(stderr, "[WIN] view drew #%d: %dx%d from a %dx%d frame\n", draws_logged_, bw, bh, w, h);
        fflush(stderr);
    }
}

void NvWindowDelegate::windowShouldClose() { g_should_close.store(1, k_relaxed); }

void NvWindowDelegate::windowDidChangeOcclusionState() {
    g_visible.store(g_window && g_window->visible() ? 1 : 0, k_relaxed);
}

void NvWindowDelegate::windowDidChangeScreen() {
    refresh_rate_step();
    if (nv2a_widescreen() && nv2a_wide_aspect() > k_wide_16_9_limit && !switch_present("RECOMP_WIDE_ASPECT")) {
        nv2a_set_picture(2, 0, float(screen_aspect()));
        fprintf(stderr, "[WIN] another screen: picture 21:9 at %.3f:1\n", double(nv2a_wide_aspect()));
        nv_window_shape_for_mode();
    }
}

int nv_window_prepare(int width, int height, const char* title) {
    if (g_open.load(k_relaxed)) return 1;
    // 1. The renderer. A Metal wish needs the system's default Metal device
    // (the stand-in's, when it offers one); otherwise the OpenGL view is
    // used, unlogged.
    const host_prefs prefs = host_prefs::standard();
    const std::string renderer = prefs.get_string("renderer").value_or("");
    const bool metal_wish = nv_window_wants_metal(switch_text("RECOMP_BACKEND"), renderer.c_str());
    const bool use_metal = metal_wish && host_mtl_system_device() != nullptr;
    // 2. The application; nothing throttles a process on this desktop, so
    // the activity "Running the game" needs no call.
    if (!host_gtk_init()) return 0;
    // 3. The picture from the preferences.
    if (!switch_present("RECOMP_WIDESCREEN") && !switch_present("RECOMP_WIDE_ASPECT")) {
        const bool wide = prefs.get_bool("widescreen").value_or(false);
        const bool ultra = prefs.get_bool("ultrawide").value_or(false);
        nv2a_set_picture(!wide ? 0 : ultra ? 2 : 1, 0, float(screen_aspect()));
    }
    // 4 and 5. The wide size and the fit to the screen.
    nv_window_fit_in in;
    in.width = width;
    in.height = height;
    in.widescreen = nv2a_widescreen();
    in.wide_aspect = nv2a_wide_aspect();
    const char* fit = switch_text("RECOMP_WINDOW_FIT");
    in.fit = !(fit && fit[0] == '0');
    if (const auto s = host_ui_main_screen()) {
        in.has_screen = true;
        in.visible_w = s->visible.w;
        in.visible_h = s->visible.h;
        in.backing_scale = s->backing_scale;
    }
    host_ui_decoration_size(&in.decoration_w, &in.decoration_h);
    const nv_window_fit_out size = nv_window_fit(in);
    if (!size.log.empty()) fputs(size.log.c_str(), stderr);
    // 6. The window.
    host_window_events events;
    events.close_request = [] { s_delegate.windowShouldClose(); };
    events.visibility_changed = [] { s_delegate.windowDidChangeOcclusionState(); };
    events.screen_changed = [] { s_delegate.windowDidChangeScreen(); };
    events.key = take_key;
    events.render = [](int bw, int bh) {
        if (g_view) g_view->drawRect(bw, bh);
    };
    events.picture_view_changed = [] {
        if (g_mview) g_mview->setFrameSize();
    };
    g_window = host_window::create(size.width, size.height, title ? title : "Vlyn", std::move(events));
    if (!g_window) return 0;
    if (nv2a_widescreen())
        g_window->set_content_aspect(nv2a_wide_aspect() * 9, 9);
    else
        g_window->set_content_aspect(4, 3);
    g_window->set_min_content_size(k_min_w, k_min_h);
    g_window->center();
    // 7. The view; without one nothing is shown.
    if (use_metal && g_window->add_picture_view()) {
        g_mview = std::make_unique<NvMetalView>(g_window.get());
        g_mview->makeBackingLayer();
        g_mview->viewDidMoveToWindow();
    } else {
        g_view = make_gl_view();
        if (!g_view) {
            g_window.reset();
            return 0;
        }
    }
    nv_window_colour_space();
    // 8. The menu bar; hide, quit and full screen reach the window.
    nv_window_responders responders;
    responders.hide = [] {
        if (g_window) g_window->miniaturize();
    };
    responders.terminate = [] { g_should_close.store(1, k_relaxed); };
    responders.toggle_full_screen = [] {
        if (g_window) g_window->toggle_full_screen();
    };
    responders.screen_aspect = screen_aspect;
    responders.metal_in_use = g_mview != nullptr;
    responders.metal_available = g_mview != nullptr || host_mtl_system_device() != nullptr;
    g_window->set_menu_bar(nv_window_make_menus(program_invocation_short_name, std::move(responders)));
    // 9. Showing it.
    g_window->show(!switch_present("RECOMP_WINDOW_NOACTIVATE"));
    // 10. The refresh rate.
    refresh_rate_step();
    // 11. Open.
    g_w.store(size.width, k_relaxed);
    g_h.store(size.height, k_relaxed);
    g_open.store(1, std::memory_order_release);
    fprintf(stderr, "[WIN] %dx%d window open (%s), window number %ld\n", size.width, size.height,
            g_mview ? "Metal: the renderer presents into its layer" : "OpenGL: drawn on the main thread",
            g_window->number());
    fflush(stderr);
    return 1;
}

void nv_window_shape_for_mode() {
    if (!g_window) return;
    const bool wide = nv2a_widescreen() != 0;
    const double a = wide ? nv2a_wide_aspect() * 9 : 4, c = wide ? 9 : 3;
    g_window->set_content_aspect(a, c);
    std::optional<host_screen> s = g_window->screen();
    if (!s) s = host_ui_main_screen();
    const host_rect r = g_window->content_frame();
    nv_window_frame out;
    if (!nv_window_shape_rect({r.x, r.y, r.w, r.h}, a, c, g_window->full_screen(), s.has_value(), s ? s->visible.w : 0,
                              &out))
        return;
    g_window->set_content_frame({out.x, out.y, out.w, out.h});
}

void nv_window_pump() {
    if (!g_window) return;
    // 1 and 2. The key script.
    if (g_nkeys < 0) {
        g_keys_t0 = seconds_now();
        const char* v = switch_text("RECOMP_KEY_SCRIPT");
        g_nkeys = nv_window_parse_keys(v, g_keys);
        if (g_nkeys > 0) fprintf(stderr, "[WIN] key script: %d presses\n", g_nkeys);
    }
    if (g_nkeys > 0)
        nv_window_step_keys(g_keys, g_nkeys, seconds_now() - g_keys_t0, [](uint16_t code, bool down) {
            const uint16_t x = nv_window_key_to_x(code);
            g_window->post_key(x == k_nv_no_key ? 0 : x, down);
        });
    // 3. The window script.
    if (g_nwops < 0) {
        g_wops_t0 = seconds_now();
        g_nwops = nv_window_parse_wops(switch_text("RECOMP_WIN_SCRIPT"), g_wops);
    }
    if (g_nwops > 0) nv_window_step_wops(g_wops, g_nwops, seconds_now() - g_wops_t0, run_wop);
    // 4. Everything waiting, the main thread's tasks and the posted keys
    // among it.
    host_ui_drain();
    if (!g_window) return;
    // 5. A window without the keyboard holds no keys, unless a script
    // presses them.
    bool redraw = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        redraw = g_px_new != 0;
        if (g_nkeys <= 0 && !g_window->is_key() && nv_window_keys(nullptr, nullptr)) nv_window_keys_clear();
    }
    // 6. A new frame is drawn.
    if (redraw && g_view) g_window->draw_view_now();
}

int nv_window_is_open() { return g_open.load(std::memory_order_acquire); }
int nv_window_visible() { return g_visible.load(k_relaxed); }
int nv_window_refresh_hz() { return g_refresh_hz.load(k_relaxed); }
int nv_window_should_close() { return g_should_close.load(k_relaxed); }

void nv_window_size(int* w, int* h) {
    if (w) *w = g_w.load(k_relaxed);
    if (h) *h = g_h.load(k_relaxed);
}

void nv_window_drawable_size(int* w, int* h) {
    // The view's size as its last draw found it: the desktop is asked on
    // the main thread only.
    int bw = s_view_w.load(k_relaxed), bh = s_view_h.load(k_relaxed);
    if (g_mlayer.load()) {
        double dw = 0, dh = 0;
        g_mlayer.load()->drawable_size(&dw, &dh);
        bw = int(dw), bh = int(dh);
    }
    if (bw <= 0 || bh <= 0) bw = g_w.load(k_relaxed), bh = g_h.load(k_relaxed);
    if (w) *w = bw;
    if (h) *h = bh;
}

void nv_window_present() {}
void nv_window_wait_visible() {}
void* nv_window_metal_layer() { return g_open.load(std::memory_order_acquire) ? g_mlayer.load() : nullptr; }

void nv_window_use_gl() {
    host_ui_post_task([] {
        if (!g_window || g_view) return;
        std::unique_ptr<NvGLView> view = make_gl_view();
        if (!view) return;
        g_view = std::move(view);
        // The layer itself stays: the presenter may still hold a drawable.
        g_mlayer.store(nullptr);
        g_mview.reset();
        fprintf(stderr, "[WIN] Metal unavailable: the window draws with OpenGL\n");
        fflush(stderr);
    });
}

void nv_window_submit_frame(const uint8_t* pixels, int width, int height) {
    if (width <= 0 || height <= 0 || !pixels || !g_open.load(std::memory_order_acquire)) return;
    if (width > k_max_frame_side || height > k_max_frame_side) {
        if (s_too_large_logged.exchange(1, k_relaxed) == 0)
            fprintf(stderr, "[WIN] a %dx%d frame is larger than the window takes; dropped\n", width, height);
        return;
    }
    const size_t bytes = size_t(width) * size_t(height) * 4;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_px || width != g_px_w || height != g_px_h) {
        free(g_px);
        g_px = static_cast<uint8_t*>(malloc(bytes));
        if (!g_px) {
            g_px_w = g_px_h = 0;
            return;
        }
        g_px_w = width;
        g_px_h = height;
    }
    memcpy(g_px, pixels, bytes);
    g_px_new = 1;
}

void nv_window_photo_help(const char* text) {
    // The caller's buffer may change once this returns: the text is copied
    // now, and the main thread does the rest.
    std::optional<std::string> copy;
    if (text) copy = std::string(text);
    host_ui_post_task([copy = std::move(copy)] {
        if (!g_window) return;
        if (!copy) {
            g_window->hide_overlay();
            return;
        }
        // The whole text white at 0.93; the first line, when there is a
        // line break, in the first-line colour.
        std::vector<host_text_run> runs = {{0, copy->size(), 0.93, 0.93, 0.93}};
        const size_t nl = copy->find('\n');
        if (nl != std::string::npos) runs.push_back({0, nl, 0.75, 0.95, 0.16});
        host_overlay_style style;
        style.font_family = "Monospace";
        style.font_points = 13;
        style.font_weight = 500;
        style.background_white = 0.05;
        style.background_alpha = 0.82;
        style.label_left = 12;
        style.label_bottom = 10;
        style.inset = 14;
        g_window->show_overlay(*copy, runs, style);
    });
}

host_overlay_state nv_window_help_state() { return g_window ? g_window->overlay_state() : host_overlay_state{}; }

int nv_window_snapshot_whole(const char* png_path) {
    return g_window && png_path && g_window->snapshot(png_path, true) ? 1 : 0;
}

int nv_window_snapshot(const char* png_path) { return g_window && png_path && g_window->snapshot(png_path) ? 1 : 0; }

const nv2a_window_services* nv_window_services() {
    static const nv2a_window_services k_services = {
        nv_window_pref_widescreen, nv_window_pref_smaa,    nv_window_pref_msaa,  nv_window_is_open,
        nv_window_metal_layer,     nv_window_submit_frame, nv_window_present,    nv_window_should_close,
        nv_window_use_gl,          nv_window_visible,      nv_window_refresh_hz, nv_window_wait_visible,
    };
    return &k_services;
}
