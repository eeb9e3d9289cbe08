// The game-specific initialisers that run before main, first in the
// program's initialiser list.
#pragma once

// Turns on the trace hooks when one of the game's diagnostic switches is set.
void vlyn_hook_switch();
// The initial wide-scene flag of the graphics core (VLYN_WIDE_BOOT).
void vlyn_wide_boot();
// The process start time of the game-specific logs (monotonic seconds):
// the launch clock's g_vlyn_t0 (patches/clocks.h).
void vlyn_t0_init();
