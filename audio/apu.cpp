#include "audio/apu.h"

MCPXAPUState* g_apu_state;

// The audio unit comes with the audio subsystem; until then there is none,
// and its register range stays plain memory.
MCPXAPUState* mcpx_apu_init_standalone(uint8_t*) { return nullptr; }
uint32_t mcpx_apu_mmio_read(MCPXAPUState*, uint32_t, int) { return 0; }
void mcpx_apu_mmio_write(MCPXAPUState*, uint32_t, uint32_t, int) {}
