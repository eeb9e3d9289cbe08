// The preferences that the game-specific patches read: the right-stick
// camera's mode ("rstickCamera", "rstickTracking") and whether rumble
// reaches the controllers ("vibration"). Each reader takes the user
// defaults once, at its first use on any thread, and keeps the answer; from
// then on only the menus' actions change it, writing the user defaults at
// the same time.
#pragma once

#include <atomic>

// -1 until read; then 0 off, 1 camera, 2 camera with tracking.
extern std::atomic<int> g_rstick_cam;
// -1 until read; then 1 when rumble is wanted, 0 when not.
extern std::atomic<int> g_vibration;

// A missing "rstickCamera" counts as on: 2 with "rstickTracking", else 1;
// "rstickCamera" off gives 0.
int nv_window_pref_rstick_camera();
// A missing "vibration" counts as on.
int nv_window_pref_vibration();
