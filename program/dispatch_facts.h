// Facts of the supported build's translation that the lookup mechanism
// uses: the guest range its dispatch table covers and the one guest
// function written by hand. Another translation brings its own.
#pragma once

#include <cstdint>

// The first and last rows of the supported build's dispatch table; the flat
// index covers every byte address between them.
inline constexpr uint32_t k_dispatch_first_row = 0x00011000;
inline constexpr uint32_t k_dispatch_last_row = 0x0027E920;

// The game's wait for the stop-pending flag of a DirectSound voice, which
// only the manual lookup leads to.
inline constexpr uint32_t k_manual_voice_wait = 0x001A308E;
