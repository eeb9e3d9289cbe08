// Display and picture settings: plain values written by the window, menus
// and patches and read by the GPU thread.
#pragma once

void nv2a_set_wide_scene(int on);
int nv2a_wide_scene();
