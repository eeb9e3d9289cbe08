/*
 * Works out window and picture sizes from plain numbers. nv_window_fit gives the opening size and
 * nv_window_shape_rect the frame after a change of picture mode. For drawing,
 * nv_window_picture_size picks the picture's shape and nv_window_letterbox then places it in the
 * view. No state is kept here; the last frame size belongs to the caller.
 */
#include "window/shape.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int k_fit_min_w = 320, k_fit_min_h = 240;
constexpr double k_fit_margin_w = 40, k_fit_margin_h = 24;
constexpr double k_shape_margin_w = 40;
constexpr int k_wide_scene_h = 900;

}  // namespace

nv_window_fit_out nv_window_fit(const nv_window_fit_in& in) {
    nv_window_fit_out out{in.width, in.height, {}};
    // Cross-multiplied to test for exactly 4:3 without rounding: 640x480 at an aspect of 1.7778
    // becomes 853x480.
    if (in.widescreen && int64_t(out.width) * 3 == int64_t(out.height) * 4)
        out.width = int(out.height * in.wide_aspect + 0.5);
    if (!in.fit || !in.has_screen || out.width <= 0 || out.height <= 0) return out;
    const double free_w = in.visible_w - in.decoration_w - k_fit_margin_w;
    const double free_h = in.visible_h - in.decoration_h - k_fit_margin_h;
    if (free_w < k_fit_min_w || free_h < k_fit_min_h) return out;
    // The tighter side decides. For 1600x900 with 1200x600 free, the width gives 0.75, but 675 is
    // still too high, so s becomes 0.667 and the result is 1066x600.
    double s = free_w / out.width < 1 ? free_w / out.width : 1;
    if (s * out.height > free_h) s = free_h / out.height;
    if (s >= 1) return out;
    const int w = int(s * out.width);
    const int h = int(double(out.height) * w / out.width + 0.5);
    char line[192];
    snprintf(line, sizeof line, "[WIN] %dx%d does not fit the screen (%.0fx%.0f points free, %.0fx backing): %dx%d\n",
             out.width, out.height, in.visible_w, in.visible_h, in.backing_scale, w, h);
    out.log = line;
    out.width = w;
    out.height = h;
    return out;
}

bool nv_window_wants_metal(const char* backend, const char* renderer) {
    // A backend that is set decides alone, and the match is case-sensitive.
    if (backend && *backend) return strcmp(backend, "metal") == 0;
    return !(renderer && strcmp(renderer, "opengl") == 0);
}

bool nv_window_shape_rect(const nv_window_frame& content, double a, double c, bool full_screen, bool has_screen,
                          double visible_w, nv_window_frame* out) {
    if (full_screen || c <= 0 || a <= 0) return false;
    double h = content.h;
    double w = a * h / c;
    // At 16:9 and a height of 900 the width would be 1600; with 1440 visible it becomes 1400 and
    // the height 787.5.
    if (has_screen && w > visible_w - k_shape_margin_w) {
        w = visible_w - k_shape_margin_w;
        h = c * w / a;
    }
    out->x = content.x + (content.w - w) / 2;
    out->y = content.y + content.h - h;  // the bottom edge stays
    out->w = w;
    out->h = h;
    return true;
}

void nv_window_picture_size(int frame_w, int frame_h, int* last_w, int* last_h, int wide_scene, double wide_aspect,
                            int* w, int* h) {
    if (frame_w >= 1 && frame_h >= 1) {
        *last_w = frame_w;
        *last_h = frame_h;
    }
    *w = *last_w;
    *h = *last_h;
    // The last size was updated above even so, ready for when the wide scene ends.
    if (wide_scene) {
        *w = int(wide_aspect * k_wide_scene_h + 0.5);
        *h = k_wide_scene_h;
    }
}

nv_window_box nv_window_letterbox(int w, int h, int bw, int bh) {
    nv_window_box b;
    if (w <= 0 || h <= 0 || bw <= 0 || bh <= 0) return b;
    // Compares the shapes without division. 640x480 in 1280x720 takes the other branch: full
    // height, width 960, x 160.
    if (int64_t(h) * bw <= int64_t(w) * bh) {
        b.w = bw;
        b.h = int(int64_t(h) * bw / w);
    } else {
        b.w = int(int64_t(w) * bh / h);
        b.h = bh;
    }
    b.x = (bw - b.w) / 2;
    b.y = (bh - b.h) / 2;
    return b;
}
