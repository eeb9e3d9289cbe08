/*
 * Sends each guest access to a device by its address, through one table of function pointers that
 * both routers share. Audio registers are tested first, then USB; a read that neither takes comes
 * from plain memory.
 */
#include "program/device_routers.h"

#include "audio/apu.h"
#include "core/guest_space.h"
#include "core/mmio.h"
#include "input/ohci.h"

namespace {

constexpr uint32_t k_apu_size = 0x30000;     // the audio processor's 192 KB of registers
constexpr uint32_t k_usb_base = 0xFED00000;  // the two OHCI host controllers
constexpr uint32_t k_usb_size = 0x9000;
constexpr uint32_t k_ac97_bus_master = 0xFEC001;  // upper 24 bits of 0xFEC00100..0xFEC001FF
constexpr uint8_t k_ac97_bit = 0x02;

vlyn_device_targets s_targets = vlyn_real_device_targets();

// Unsigned subtraction wraps for an address below the base, so one comparison checks both ends:
// for USB, 0xFED08FFF passes, 0xFED09000 and 0xFECFFFFF fail.
bool in_apu(uint32_t address) { return address - k_guest_mcpx < k_apu_size; }
bool in_usb(uint32_t address) { return address - k_usb_base < k_usb_size; }

}  // namespace

vlyn_device_targets vlyn_real_device_targets() {
    return {mcpx_apu_mmio_read, mcpx_apu_mmio_write, xbox_OhciEnabled, xbox_OhciRead, xbox_OhciWrite};
}

void vlyn_set_device_targets(const vlyn_device_targets& targets) { s_targets = targets; }

uint32_t vlyn_apu_mmio_read(uint32_t address, int width) {
    // While g_apu_state is null, audio addresses fall through to the later cases. The audio unit
    // takes an offset, USB the full address.
    if (in_apu(address) && g_apu_state) return s_targets.apu_read(g_apu_state, address - k_guest_mcpx, width);
    if (in_usb(address) && s_targets.usb_enabled()) return s_targets.usb_read(address, width);
    return recomp_mmio_plain_read(address, uint32_t(width));
}

// The AC97 case needs a one-byte write with bit 1 set: 0x03 to 0xFEC0011B is stored as 0x01.
void vlyn_apu_mmio_write(uint32_t address, uint32_t value, int width) {
    if (in_apu(address) && g_apu_state) {
        s_targets.apu_write(g_apu_state, address - k_guest_mcpx, value, width);
    } else if (in_usb(address) && s_targets.usb_enabled()) {
        s_targets.usb_write(address, value, width);
    } else if (width == 1 && (value & k_ac97_bit) && (address >> 8) == k_ac97_bus_master) {
        // The AC97 bus master's bit 1 reads back clear.
        recomp_mmio_plain_write(address, value & 0xFD, 1);
    }
}
