// The MCPX audio processing unit behind its register window.
#pragma once

#include <cstdint>

struct MCPXAPUState;

// Creates the audio unit over the contiguous window and starts its frame
// thread; null when there is none.
MCPXAPUState* mcpx_apu_init_standalone(uint8_t* contiguous);
uint32_t mcpx_apu_mmio_read(MCPXAPUState* state, uint32_t offset, int width);
void mcpx_apu_mmio_write(MCPXAPUState* state, uint32_t offset, uint32_t value, int width);

extern MCPXAPUState* g_apu_state;
