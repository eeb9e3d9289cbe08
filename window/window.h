// The game's window: preparation, the event pump and the close request.
// Everything here runs on the main thread.
#pragma once

// Render scale 1 to 6: RECOMP_GL_SCALE when set and not empty, else the
// glScale preference (absent or 0 gives 2).
int nv_window_pref_scale();
// 1 when the window is open, 0 when it could not be opened.
int nv_window_prepare(int width, int height, const char* title);
void nv_window_pump();
int nv_window_should_close();
int nv_window_is_open();
