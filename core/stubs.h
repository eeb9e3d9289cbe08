// Stubs of guest addresses that have no translation: the translator emits
// one under the address's function name; it reports the address once and
// returns as the guest function would have, so the game goes on.
#pragma once

#include <cstdint>

inline constexpr int k_stub_seen_max = 128;

// The body of a stub for guest address va: reports it the first time (and
// every time once 128 other addresses were reported), then g_esp += adjust
// (4 "not detected", 8 "ret 4", 20 "ret 16"). Other registers stay.
void recomp_stub(uint32_t va, const char* reason, uint32_t adjust);
