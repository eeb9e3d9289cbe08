#include "core/mmio.h"

#include "audio/apu.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "input/ohci.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

recomp_mmio_read_router g_recomp_mmio_read_fn;
recomp_mmio_write_router g_recomp_mmio_write_fn;

namespace {

constexpr uint32_t k_apu_base = 0xFE800000;
constexpr uint32_t k_ac97_bus_master = 0xFEC001;  // upper 24 bits of 0xFEC00100..0xFEC001FF
constexpr uint8_t k_ac97_bit = 0x02;

// -1 until read at the first access; every first reader gets the same value.
std::atomic<int> s_mmio_trace{-1};

bool tracing() {
    int t = s_mmio_trace.load(std::memory_order_relaxed);
    if (t < 0) {
        t = getenv("RECOMP_MMIO_TRACE") ? 1 : 0;
        s_mmio_trace.store(t, std::memory_order_relaxed);
    }
    return t != 0;
}

// 1 and 2 are themselves; anything else is 4.
uint32_t bytes_of(uint32_t width) { return width == 1 || width == 2 ? width : 4; }

uint32_t plain_read(uint32_t address, uint32_t width) {
    uint32_t v = 0;
    memcpy(&v, guest_host(address), bytes_of(width));
    return v;
}

void plain_write(uint32_t address, uint32_t value, uint32_t width) {
    memcpy(guest_host(address), &value, bytes_of(width));
}

bool in_apu(uint32_t address) { return address + 0x1800000u < 0x30000u; }
bool in_usb(uint32_t address) { return address + 0x1300000u < 0x9000u; }

}  // namespace

uint32_t recomp_mmio_read(uint32_t address, uint32_t size) {
    recomp_mmio_read_router router = g_recomp_mmio_read_fn;
    const uint32_t v = router ? router(address, int(size)) : plain_read(address, size);
    if (tracing()) fprintf(stderr, "  [MMIO] rd%u 0x%08X -> 0x%08X\n", size * 8, address, v);
    return v;
}

void recomp_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
    if (tracing()) fprintf(stderr, "  [MMIO] wr%u 0x%08X <- 0x%08X\n", size * 8, address, value);
    // Guest memory always holds the last value written to every register.
    plain_write(address, value, size);
    recomp_mmio_write_router router = g_recomp_mmio_write_fn;
    if (router) router(address, value, int(size));
}

uint32_t vlyn_apu_mmio_read(uint32_t address, int width) {
    if (in_apu(address) && g_apu_state) return mcpx_apu_mmio_read(g_apu_state, address - k_apu_base, width);
    if (in_usb(address) && xbox_OhciEnabled()) return xbox_OhciRead(address, width);
    return plain_read(address, uint32_t(width));
}

void vlyn_apu_mmio_write(uint32_t address, uint32_t value, int width) {
    if (in_apu(address) && g_apu_state) {
        mcpx_apu_mmio_write(g_apu_state, address - k_apu_base, value, width);
    } else if (in_usb(address) && xbox_OhciEnabled()) {
        xbox_OhciWrite(address, value, width);
    } else if (width == 1 && (value & k_ac97_bit) && (address >> 8) == k_ac97_bus_master) {
        // The AC97 bus master's bit 1 reads back clear.
        plain_write(address, value & 0xFD, 1);
    }
}
