// The window's Metal view: the desktop's layer-backed view, here a picture
// view of host/ui_window.h (a GTK drawing area) with the stand-in's layer
// (host/metal/layer.h). The presenter thread draws into the layer; each
// drawable it presents is posted to the main thread, where the view paints
// its pixels one to one (the presenter has letterboxed them already), the
// time of that is the presented time, and the drawable goes back.
//
// The layer is never destroyed: the presenter may still hold a drawable of
// it after the window turned to OpenGL or while the process ends.
#pragma once

#include <atomic>

class host_mtl_layer;
class host_window;

// The layer made by the view; cleared by the turn to OpenGL. Written on the
// main thread, read anywhere.
extern std::atomic<host_mtl_layer*> g_mlayer;
// The layer made, kept after the turn to OpenGL clears g_mlayer: the
// presenter may still hold one of its drawables.
extern std::atomic<host_mtl_layer*> g_mlayer_made;

class NvMetalView {
public:
    explicit NvMetalView(host_window* window) : window_(window) {}
    bool isOpaque() const { return true; }
    bool acceptsFirstResponder() const { return true; }
    bool wantsUpdateLayer() const { return true; }
    // The layer with the system's default device, BGRA8, framebuffer-only,
    // opaque, display sync unless RECOMP_VSYNC starts with "0"; kept in
    // g_mlayer and given the view as its display.
    host_mtl_layer* makeBackingLayer();
    // The contents scale and the drawable size from the view's allocation
    // times its scale factor; a side under 1 keeps the old size.
    void nvSyncDrawable();
    void setFrameSize();
    void viewDidChangeBackingProperties();
    // Calls nvSyncDrawable; the caller then tags the colour space.
    void viewDidMoveToWindow();
    // The drawable size last set (pixels), 0 before.
    void drawable_size(int* w, int* h) const;

private:
    host_window* window_;
};
