// Where the voice diagnostics observe the frame and the fetch: the frame
// calls the voice hook between a voice's filter and its mix, the fetch the
// page hook for every page-table lookup and the buffer hook for every fetch
// of a PCM buffer voice. They only read and report; what is rendered never
// depends on them.
#pragma once

#include "audio/apu.h"

#include "host/clock.h"

#include <cstdint>

// One of a voice's eight bin slots as the mix uses it.
struct voice_mix_slot {
    uint32_t bin;
    float volume;  // linear, before the envelope and the headroom
};

void apu_diag_voice_frame(MCPXAPUState* state, uint32_t voice, const float (*frames)[2], float envelope, float ratio,
                          const voice_mix_slot* slots);
void apu_diag_sge_lookup(uint32_t sge_base, uint32_t entry, uint32_t page_address, uint32_t offset, uint32_t address);
// A PCM buffer voice's fetch: its format, ba and end offset.
void apu_diag_buffer_fetch(MCPXAPUState* state, uint32_t voice, uint32_t fmt, uint32_t base, uint32_t end);

// The window of a once-a-second report, kept by the one thread that
// reports: due once a second has passed since the window opened (at its
// first look), and then it opens again.
struct apu_report_window {
    uint64_t start_ms = 0;
    bool due() {
        const uint64_t now = host_coarse_ms();
        if (start_ms == 0) start_ms = now;
        if (now - start_ms < 1000) return false;
        start_ms = now;
        return true;
    }
};
