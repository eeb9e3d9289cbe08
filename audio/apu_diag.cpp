#include "audio/apu_diag.h"

// The traces that fill these come with the diagnostics; until then the
// places cost one call.
void apu_diag_voice_frame(MCPXAPUState*, uint32_t, const float (*)[2], float, float, const voice_mix_slot*) {}
void apu_diag_sge_lookup(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
