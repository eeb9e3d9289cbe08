#include "core/mmio.h"

#include "audio/apu.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "input/ohci.h"

#include <cstring>

recomp_mmio_read_router g_recomp_mmio_read_fn;
recomp_mmio_write_router g_recomp_mmio_write_fn;

namespace {

constexpr uint32_t k_apu_base = 0xFE800000;
constexpr uint32_t k_apu_span = 0x30000;
constexpr uint32_t k_usb_lo = 0xFED00000, k_usb_hi = 0xFED09000;

uint32_t plain_read(uint32_t address, int width) {
    uint32_t v = 0;
    memcpy(&v, guest_host(address), width == 1 ? 1 : width == 2 ? 2 : 4);
    return v;
}

void plain_write(uint32_t address, uint32_t value, int width) {
    memcpy(guest_host(address), &value, width == 1 ? 1 : width == 2 ? 2 : 4);
}

}  // namespace

uint32_t recomp_mmio_read(uint32_t address, uint32_t size) {
    recomp_mmio_read_router router = g_recomp_mmio_read_fn;
    return router ? router(address, int(size)) : plain_read(address, int(size));
}

void recomp_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
    plain_write(address, value, int(size));
    recomp_mmio_write_router router = g_recomp_mmio_write_fn;
    if (router) router(address, value, int(size));
}

// Without an audio unit or USB emulation their ranges answer as the plain
// memory of the aperture.
uint32_t vlyn_apu_mmio_read(uint32_t address, int width) {
    if (g_apu_state && address - k_apu_base < k_apu_span)
        return mcpx_apu_mmio_read(g_apu_state, address - k_apu_base, width);
    if (xbox_OhciEnabled() && address >= k_usb_lo && address < k_usb_hi) return xbox_OhciRead(address, width);
    return plain_read(address, width);
}

void vlyn_apu_mmio_write(uint32_t address, uint32_t value, int width) {
    if (g_apu_state && address - k_apu_base < k_apu_span)
        mcpx_apu_mmio_write(g_apu_state, address - k_apu_base, value, width);
    else if (xbox_OhciEnabled() && address >= k_usb_lo && address < k_usb_hi)
        xbox_OhciWrite(address, value, width);
}
