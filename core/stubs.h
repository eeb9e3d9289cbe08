// Stubs of guest addresses that have no translation: the translator emits
// one under the address's function name; it reports the address once and
// returns as the guest function would have, so the game goes on. And the
// report of an instruction the translator left untranslated.
#pragma once

#include <cstdint>

inline constexpr int k_stub_seen_max = 128;

// The three kinds of stub: how the guest function at the address returns.
enum recomp_stub_kind : uint8_t { recomp_stub_not_detected, recomp_stub_ret4, recomp_stub_ret16 };

// The reason a stub reports and its g_esp adjustment, by kind:
// "not detected" 4, "ret 4" 8, "ret 16" 20.
const char* recomp_stub_reason(recomp_stub_kind kind);
uint32_t recomp_stub_adjust(recomp_stub_kind kind);

// The body of a stub for guest address va: reports it the first time (and
// every time once 128 other addresses were reported), then g_esp += adjust
// (4 "not detected", 8 "ret 4", 20 "ret 16"). Other registers stay.
void recomp_stub(uint32_t va, const char* reason, uint32_t adjust);

// Translated code reached an instruction the translator did not translate
// (text, at guest address va); the instruction does nothing. The first 50
// are reported; with RECOMP_UNIMPL_TRAP on (set, not empty, not starting
// with "0") every one is, and the process then aborts.
void recomp_unimpl(const char* text, uint32_t va);
