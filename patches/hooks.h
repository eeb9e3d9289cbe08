// The diagnostic hooks that are not tied to one game function: the entry
// hook that instrumented translated functions call while the core's hook
// flag is on, the hook the kernel calls after each file it opens, and the
// rail lookup of the robot ride. Everything is off unless its switch is
// set, and then only writes lines to standard error, but for the robot
// ride (it moves the player) and the sound-manager watch (it ends the
// process). All of it runs on guest threads under the guest lock.
#pragma once

#include <cstdint>

// The game-specific entry hook (the core's user hook): name is the
// function's "sub_%08X", va its guest address; ESP points at the return
// address and ECX holds `this`. Runs its seven watches in order.
void vlyn_trace_user_hook(const char* name, uint32_t va);

// After a successful open of a console path: the trap pages' arming point
// (VLYN_PROTECT_AT) and the "[ADXOPEN]" line of the game's ADX streams.
// Always 0.
int xbox_file_open_hook(const char* path);

// The guest address of the rail record with this handle, or 0.
uint32_t robo_rail(uint32_t handle);
