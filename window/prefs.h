// The user's video and control choices in the user defaults (host/prefs),
// shared with the launcher: "glScale" (integer), "widescreen", "ultrawide",
// "smaa" (booleans), "renderer" (text), "msaa" (integer), "rstickCamera",
// "rstickTracking", "vibration" (booleans). The readers run on any thread.
//
// The right-stick camera's mode and the vibration wish are read once, at
// their first use on any thread, and kept; from then on only the menus'
// actions change them, writing the user defaults at the same time.
#pragma once

#include <atomic>

// -1 until read; then 0 off, 1 camera, 2 camera with tracking.
extern std::atomic<int> g_rstick_cam;
// -1 until read; then 1 when rumble is wanted, 0 when not.
extern std::atomic<int> g_vibration;

// Render scale: RECOMP_GL_SCALE when set and not empty, by the graphics
// core's rule (a C integer, 1 to 8; beyond an end the end, with its line),
// unless it is no number; else "glScale" when it is 1 to 6, else 2 (absent
// or 0 quietly, anything else with a line).
int nv_window_pref_scale();
// "widescreen" (absent: 0).
int nv_window_pref_widescreen();
// 1 unless "renderer" is exactly "opengl".
int nv_window_pref_metal();
// "smaa" (absent: 0); RECOMP_GL_SMAA wins where the graphics core reads it.
int nv_window_pref_smaa();
// "msaa" when it is 2, 4 or 8, else 0; RECOMP_GL_MSAA wins in the graphics
// core.
int nv_window_pref_msaa();
// A missing "rstickCamera" counts as on: 2 with "rstickTracking", else 1;
// "rstickCamera" off gives 0.
int nv_window_pref_rstick_camera();
// A missing "vibration" counts as on.
int nv_window_pref_vibration();
