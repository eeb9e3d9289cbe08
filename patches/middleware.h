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
