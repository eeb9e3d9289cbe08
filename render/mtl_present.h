// The Metal back end's presentation: the GPU thread copies each finished
// frame into one of three hand-off slots and submits it; a presenter thread
// of its own ("nv2a-present") letterboxes the newest slot into the window's
// Metal layer (host/metal/layer.h) and presents it, keeping each frame on
// screen for a minimum time on fast displays. The GPU thread never waits
// for the display: frames it has no room for are replaced by newer ones.
#pragma once

#include <cstdint>

// The minimum time a frame stays on screen, in seconds (0: none).
double present_min_interval();

// The letterbox of a picture in a drawable: with the wide flag the
// picture's aspect is the given one (16:9 when not above 1), else the
// frame's own.
struct mtl_letterbox {
    double x, y, width, height;
};
mtl_letterbox mtl_letterbox_for(double drawable_w, double drawable_h, uint32_t frame_w, uint32_t frame_h, int wide,
                                double aspect);

// What tests look at and do.
struct mtl_present_counts {
    uint64_t frames;  // handed to the present
    uint64_t shown, replaced, hidden, no_drawable;
    uint64_t pace[6];
    uint64_t pace_lost;
    double pace_last;
};
mtl_present_counts mtl_probe_present_counts();
// The slots as the mutex guards them.
void mtl_probe_shown(int* newest, int* busy, uint64_t* serial);
// The presented handler, as the platform calls it.
void mtl_probe_presented(double t);
// The presenter: 0 not started, -1 starting or failed, 1 running.
int mtl_probe_presenter();
// The next start of the presenter thread fails.
void mtl_probe_fail_thread_start();
// Waits (up to the milliseconds) until the presenter has handled every
// frame handed over; false when it has not by then.
bool mtl_probe_presenter_idle(uint32_t ms);
// The texture of a hand-off slot (null before its first frame).
class host_mtl_texture;
host_mtl_texture* mtl_probe_slot_texture(int slot);
