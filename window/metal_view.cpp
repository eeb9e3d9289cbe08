/*
 * Carries each presented drawable from the renderer to the game window and keeps the layer's
 * drawable size in step with the view. makeBackingLayer comes first: it sets up the layer and
 * publishes it in g_mlayer, without which nvSyncDrawable changes nothing and drawable_size reports
 * 0. From then on display_sink moves every finished drawable to the main thread.
 */
#include "window/metal_view.h"

#include "host/clock.h"
#include "host/metal.h"
#include "host/metal/layer.h"
#include "host/switches.h"
#include "host/ui_window.h"

#include <cstdio>

std::atomic<host_mtl_layer*> g_mlayer{nullptr};
std::atomic<host_mtl_layer*> g_mlayer_made{nullptr};

namespace {

// The view the drawables are shown in: the one window, main thread only.
host_window* s_shown_in = nullptr;

// On the thread that completed the drawable's command buffer: the picture
// goes to the main thread.
void display_sink(host_mtl_drawable* d) {
    host_ui_post_task([d] {
        host_mtl_texture* t = d->texture();
        if (s_shown_in && s_shown_in->has_picture_view())
            s_shown_in->show_picture(t->level_data(0).data(), int(t->width()), int(t->height()), t->row_bytes(0));
        // Runs even when no picture view was there to paint, so the layer gets its drawable back
        // either way.
        d->layer()->presented(d, double(host_monotonic_ns()) / 1e9);
    });
}

}  // namespace

host_mtl_layer* NvMetalView::makeBackingLayer() {
    auto* layer = new host_mtl_layer;
    g_mlayer_made.store(layer, std::memory_order_release);
    layer->set_device(host_mtl_system_device());
    layer->set_pixel_format(host_mtl_format::bgra8);
    layer->set_framebuffer_only(true);
    layer->set_opaque(true);
    const char* vsync = switch_text("RECOMP_VSYNC");
    layer->set_display_sync(!(vsync && vsync[0] == '0'));
    // Set before the sink, because a picture that arrives while this is null is not shown.
    s_shown_in = window_;
    layer->set_display_sink(display_sink);
    // Stored last with release, so a thread that loads the pointer with acquire also sees the
    // settings above.
    g_mlayer.store(layer, std::memory_order_release);
    return layer;
}

void NvMetalView::nvSyncDrawable() {
    int w = 0, h = 0, scale = 1;
    window_->picture_view_size(&w, &h, &scale);
    host_mtl_layer* layer = g_mlayer.load(std::memory_order_acquire);
    if (!layer) return;
    layer->set_contents_scale(scale > 0 ? scale : 1);
    // Allocation units become pixels here: a 1280x720 view at scale 2 gives a 2560x1440 drawable.
    const double pw = double(w) * (scale > 0 ? scale : 1), ph = double(h) * (scale > 0 ? scale : 1);
    if (pw < 1 || ph < 1) return;
    double ow = 0, oh = 0;
    layer->drawable_size(&ow, &oh);
    if (ow != pw || oh != ph) {
        fprintf(stderr, "[WIN] drawable %.0fx%.0f\n", pw, ph);
        fflush(stderr);
    }
    layer->set_drawable_size(pw, ph);
}

void NvMetalView::setFrameSize() { nvSyncDrawable(); }
void NvMetalView::viewDidChangeBackingProperties() { nvSyncDrawable(); }
void NvMetalView::viewDidMoveToWindow() { nvSyncDrawable(); }

void NvMetalView::drawable_size(int* w, int* h) const {
    double pw = 0, ph = 0;
    if (host_mtl_layer* layer = g_mlayer.load(std::memory_order_acquire)) layer->drawable_size(&pw, &ph);
    if (w) *w = int(pw);
    if (h) *h = int(ph);
}
