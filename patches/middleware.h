// The audio middleware's and the voice channels' diagnostics: the game's
// ADX stream players, their decoders and stream server, read through the
// middleware's file system CVFS, and the game's two voice channels. The
// overrides only print and then run the translated body, but for the
// count of sound updates and the fatal check of the core decode. The
// middleware's fields printed by offset mean something only for the real
// game.
#pragma once

#include <cstdint>

// Calls of the game's voice-channel update so far: the frame number of the
// voice, ADX-open and frame-pass lines.
uint32_t vlyn_sound_updates();

// The overrides, by the game function's guest address.
void sub_00143240();  // ADX error report
void sub_0006F730();  // ADXT error raise
void sub_001403B0();  // CVFS read request
void sub_001407E0();  // CVFS request issue
void sub_001401B0();  // CVFS request done
void sub_00140BA0();  // CVFS serve
void sub_001402F0();  // CVFS seek
void sub_0013D300();  // ADX stream server
void sub_00143EB0();  // ADX stereo decode
void sub_00143FD0();  // ADX mono decode
void sub_00144F60();  // ADX core decode
void sub_00116E30();  // voice-channel update
void sub_00117140();  // voice play
void sub_00117280();  // voice event play
void sub_00116810();  // voice stop
void sub_0013AA80();  // ADXT pause

// Copies the zero-terminated guest text at address (at most 255 bytes,
// ending at the end of guest RAM) into out (256 bytes); false when the
// address fails the pointer test.
bool guest_text(uint32_t address, char out[256]);
