// Where the voice diagnostics observe the frame and the fetch: the frame
// calls the voice hook between a voice's filter and its mix, the fetch the
// page hook for every page-table lookup. They only read and report; what
// is rendered never depends on them.
#pragma once

#include "audio/apu.h"

#include <cstdint>

// One of a voice's eight bin slots as the mix uses it.
struct voice_mix_slot {
    uint32_t bin;
    float volume;  // linear, before the envelope and the headroom
};

void apu_diag_voice_frame(MCPXAPUState* state, uint32_t voice, const float (*frames)[2], float envelope, float ratio,
                          const voice_mix_slot* slots);
void apu_diag_sge_lookup(uint32_t sge_base, uint32_t entry, uint32_t page_address, uint32_t offset, uint32_t address);
