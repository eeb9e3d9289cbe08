// Decoding of NV2A vertex-program microcode into the record the emitters,
// the interpreter and the listing read.
#pragma once

#include "gpu/nv2a_shader_state.h"

#include <cstdint>

// Decodes the program whose first slot is words[0..3], with `slots` slots
// available from there to the end of program memory. Clears *out first;
// decodes at most min(slots, 136) slots, stopping after the first with the
// final bit. The slot count, also stored in out->count; 0 when slots <= 0.
// Reads at most 4 * min(slots, 136) words.
int nv2a_vsh_decode(const uint32_t* words, int slots, nv2a_vsh_prog* out);
