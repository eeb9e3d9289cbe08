// The game's window: its preparation, its OpenGL view and delegate, the
// event pump with the keyboard and the test scripts, and the frame hand-off
// from the graphics core. The desktop's classes keep their names as small
// wrappers over host/ui_window.h. Everything runs on the main thread except
// the read-outs, nv_window_submit_frame and nv_window_use_gl.
#pragma once

#include "gpu/nv2a_hooks.h"
#include "window/prefs.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The frame hand-off: 4 bytes a pixel in B, G, R, A order, rows without
// gaps, the first row shown at the bottom. Under g_lock.
extern std::mutex g_lock;
extern uint8_t* g_px;
extern int g_px_w, g_px_h;
extern uint8_t g_px_new;

// Written on the main thread, read anywhere.
extern std::atomic<int> g_visible;       // 1 at start
extern std::atomic<int> g_should_close;  // never goes back to 0
extern std::atomic<int> g_refresh_hz;
extern std::atomic<int> g_open;
extern std::atomic<int> g_w, g_h;

// 1 when the window is open and shown; 0 without a display or a view (the
// run goes on offscreen).
int nv_window_prepare(int width, int height, const char* title);
// One pass: the scripts, the waiting events, the focus rule, the redraw.
void nv_window_pump();
int nv_window_is_open();
// Fits the window to the picture shape of the graphics core.
void nv_window_shape_for_mode();

// Read-outs for other threads.
int nv_window_visible();
int nv_window_refresh_hz();
int nv_window_should_close();
void nv_window_size(int* w, int* h);
void nv_window_drawable_size(int* w, int* h);
void nv_window_present();
void nv_window_wait_visible();
// The Metal view's layer (a host_mtl_layer) while the window is open;
// null with the OpenGL view.
void* nv_window_metal_layer();
// Any thread: the OpenGL view, made on the main thread when the window has
// none.
void nv_window_use_gl();

// The graphics core's present, on the GPU thread: ignored before the window
// opens, for sizes not positive, or above 16384 x 16384 (logged once).
void nv_window_submit_frame(const uint8_t* pixels, int width, int height);

// Tests: the window's content as the X server holds it, written as PNG;
// 0 without a window or when it cannot be read.
int nv_window_snapshot(const char* png_path);
// Tests: what the help overlay shows (nothing made without a window).
struct host_overlay_state;
host_overlay_state nv_window_help_state();
// Tests: the whole window, its menu bar and any open menu over it.
int nv_window_snapshot_whole(const char* png_path);

// The table of window services start-up gives the graphics core.
const nv2a_window_services* nv_window_services();
