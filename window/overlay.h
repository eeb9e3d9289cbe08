// The photo-mode help overlay and the two menu commands that leave a
// request for the game-specific patches (Photo Mode and the Maps menu):
// the menus set a request on the main thread, the patches take it on the
// game's thread at a moment that suits the game.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the photo-mode command waits to be taken.
extern std::atomic<uint32_t> g_photo_request;
// 0 none; -1 the on-screen map selector; any other value a map target.
extern std::atomic<int32_t> g_map_request;

// Each returns the request and clears it in one step, so that a command
// chosen at the moment of the take is not lost.
uint32_t nv_window_take_photo_request();
int32_t nv_window_take_map_request();
void nv_window_request_photo();
void nv_window_request_map(int32_t value);

// Shows the help text over the game picture (null hides it). Any thread;
// the work is the main thread's. Without a game window there is nothing to
// show it over, and it does nothing.
void nv_window_photo_help(const char* text);
