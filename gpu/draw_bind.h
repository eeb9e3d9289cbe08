// What a draw binds before it draws: the program of its slot (with the reset
// of the values cached for the bound program) and the transform constants,
// sent by the constant clock: only the constants changed since the program
// last received them, in runs that absorb short gaps. GPU thread only.
#pragma once

#include <cstdint>

// Binds the slot's program when it is not the bound one.
void nv2a_bind_program(int slot);
// Sends the transform constants the slot's program has not received.
void nv2a_send_constants(int slot);
// The runs of constants changed since clock: [first, end) pairs into runs
// (at most 96 pairs); their count.
int nv2a_constant_runs(uint32_t clock, int32_t runs[][2]);
