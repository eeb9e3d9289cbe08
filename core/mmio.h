// The MMIO window (guest 0xFE800000 up to 0xFEE00000): device registers
// that must answer as devices, reached through installable routers.
// recomp_mmio_read and recomp_mmio_write (the device side of every guest
// access in the window) are declared in core/guest_memory.h.
#pragma once

#include <cstdint>

typedef uint32_t (*recomp_mmio_read_router)(uint32_t address, int width);
typedef void (*recomp_mmio_write_router)(uint32_t address, uint32_t value, int width);

// Set once by start-up before the game starts; null = plain memory.
extern recomp_mmio_read_router g_recomp_mmio_read_fn;
extern recomp_mmio_write_router g_recomp_mmio_write_fn;

// Plain guest memory at the address with the access width (1 and 2 are
// themselves, anything else is 4): what a window access reaches without a
// device behind it.
uint32_t recomp_mmio_plain_read(uint32_t address, uint32_t width);
void recomp_mmio_plain_write(uint32_t address, uint32_t value, uint32_t width);
