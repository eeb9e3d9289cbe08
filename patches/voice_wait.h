// The hand-written guest function for the game's wait on the stop-pending
// flag of a DirectSound voice (guest 0x1A308E). Only the manual lookup of
// indirect calls leads to it; direct calls reach the translation.
#pragma once

// Called as a guest function with the voice record's address in ECX.
void manual_sub_001A308E();
