// The default-on fixes: overrides that repair the game where its program
// relies on the console's hardware or timing (the overrides themselves are
// declared in patches/overrides.h).
#pragma once

#include <cstdint>

// The game acknowledges graphics-engine interrupts itself, through its
// handler's override: 1.
int nv2a_title_acks_pgraph();

// The console CPU's reciprocal-square-root estimate: entry i of its table
// (i < 2048), and the estimate of 1/sqrt(s) from the bits of s.
uint16_t p3_rsq_entry(uint32_t index);
uint32_t p3_rsqrt_bits(uint32_t s_bits);
