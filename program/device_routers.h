// The routers of the MMIO window: the audio processor's registers to the
// audio unit, the USB host controllers' to the controller ports, and the
// one AC97 rule; the rest of the window is plain memory.
#pragma once

#include <cstdint>

struct MCPXAPUState;

uint32_t vlyn_apu_mmio_read(uint32_t address, int width);
void vlyn_apu_mmio_write(uint32_t address, uint32_t value, int width);

// The devices the routers hand accesses to: the audio unit's and the USB
// controllers' own functions unless a test puts recording fakes in their
// place.
struct vlyn_device_targets {
    uint32_t (*apu_read)(MCPXAPUState* state, uint32_t offset, int width);
    void (*apu_write)(MCPXAPUState* state, uint32_t offset, uint32_t value, int width);
    int (*usb_enabled)();
    uint32_t (*usb_read)(uint32_t address, int width);
    void (*usb_write)(uint32_t address, uint32_t value, int width);
};
void vlyn_set_device_targets(const vlyn_device_targets& targets);
// The audio unit's and the controllers' own functions.
vlyn_device_targets vlyn_real_device_targets();
