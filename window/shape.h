// The window's sums, apart from the desktop so that tests can run them on
// screens of their own: the size a request becomes (the wide size and the
// fit to the screen), the re-shape for a picture mode, the renderer wish,
// and the letterbox of a frame in the OpenGL view.
#pragma once

#include <cstdint>
#include <string>

struct nv_window_fit_in {
    int width = 0, height = 0;
    int widescreen = 0;
    double wide_aspect = 0;
    bool fit = true;          // RECOMP_WINDOW_FIT does not start with "0"
    bool has_screen = false;  // a main screen exists
    double visible_w = 0, visible_h = 0, backing_scale = 1;
    double decoration_w = 0, decoration_h = 0;
};
struct nv_window_fit_out {
    int width = 0, height = 0;
    std::string log;  // the "does not fit" line, or empty
};
// A 4:3 request becomes the wide size when widescreen is on; a request too
// large for the main screen's free space shrinks with its shape, unless the
// free space is below 320 x 240.
nv_window_fit_out nv_window_fit(const nv_window_fit_in& in);

// Metal is wished for by RECOMP_BACKEND "metal" (set and not empty; any
// other value wishes for OpenGL), else by any "renderer" but "opengl".
bool nv_window_wants_metal(const char* backend, const char* renderer);

// The re-shape to a content aspect a : c: the height stays, the width
// follows, at most the screen's visible width - 40 (then the height
// follows); the bottom edge and the horizontal centre stay. Rectangles in
// the desktop's coordinates (y downwards). False in full screen, where
// nothing but the ratio changes.
struct nv_window_frame {
    double x = 0, y = 0, w = 0, h = 0;
};
bool nv_window_shape_rect(const nv_window_frame& content, double a, double c, bool full_screen, bool has_screen,
                          double visible_w, nv_window_frame* out);

// The picture size the view draws: the frame just taken (and remembered)
// when it has one, else the last one; the wide scene's own size when the
// graphics core shows the scene wide.
void nv_window_picture_size(int frame_w, int frame_h, int* last_w, int* last_h, int wide_scene, double wide_aspect,
                            int* w, int* h);
// The letterbox of a w x h picture in a bw x bh view: centred, the sums
// in 64 bits, the offsets truncated.
struct nv_window_box {
    int x = 0, y = 0, w = 0, h = 0;
};
nv_window_box nv_window_letterbox(int w, int h, int bw, int bh);
