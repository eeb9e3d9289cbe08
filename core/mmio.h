// The MMIO window (guest 0xFE800000 up to 0xFEE00000): device registers
// that must answer as devices, reached through installable routers.
#pragma once

#include <cstdint>

typedef uint32_t (*recomp_mmio_read_router)(uint32_t address, int width);
typedef void (*recomp_mmio_write_router)(uint32_t address, uint32_t value, int width);

// Set once by main before the game starts; null = plain memory.
extern recomp_mmio_read_router g_recomp_mmio_read_fn;
extern recomp_mmio_write_router g_recomp_mmio_write_fn;

// recomp_mmio_read and recomp_mmio_write (the device side of every guest
// access in the window) are declared in core/guest_memory.h.

// The audio unit's and the USB controllers' router.
uint32_t vlyn_apu_mmio_read(uint32_t address, int width);
void vlyn_apu_mmio_write(uint32_t address, uint32_t value, int width);
