// The MMIO window with the program's own routers installed and neither an
// audio unit nor USB emulation: the audio and USB ranges are plain memory,
// the AC97 bus master's bit 1 reads back clear, and the trace switch prints
// one line per access.
#include "audio/apu.h"
#include "program/device_routers.h"
#include "core/guest_memory.h"
#include "core/mmio.h"
#include "tests/support/guest_ram.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(space.ok());
        ASSERT_TRUE(space.open(0xFE800000u, 0x600000));
        g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
        g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    }
    void TearDown() override {
        g_recomp_mmio_read_fn = nullptr;
        g_recomp_mmio_write_fn = nullptr;
    }
    test_guest_space space;
};

TEST_F(Window, DevicesThatAreAbsentAnswerAsMemory) {
    EXPECT_EQ(recomp_load32(0xFED00000), 0u);  // nothing written yet
    recomp_store32(0xFE800100, 0x12345678);
    EXPECT_EQ(recomp_load32(0xFE800100), 0x12345678u);
    recomp_store32(0xFED00004, 0xCAFE);
    EXPECT_EQ(recomp_load32(0xFED00004), 0xCAFEu);
    EXPECT_EQ(recomp_load8(0xFE800101), 0x56);
}

TEST_F(Window, Ac97BusMasterBitOneReadsBackClear) {
    struct row {
        uint32_t address;
        uint32_t value;
        uint32_t width;
        uint32_t left;
    };
    const row rows[] = {
        {0xFEC0011B, 0x03, 1, 0x01}, {0xFEC0011B, 0x0003, 2, 0x0003}, {0xFEC00200, 0x02, 1, 0x02},
        {0xFEC00100, 0xFF, 1, 0xFD}, {0xFEC000FF, 0x02, 1, 0x02},
    };
    for (const row& r : rows) {
        recomp_mmio_write(r.address, r.value, r.width);
        EXPECT_EQ(recomp_mmio_read(r.address, r.width), r.left) << std::hex << r.address << " w" << r.width;
    }
}

TEST_F(Window, OddWidthsAreFourBytesAndTraceLinesFollowTheAccess) {
    // Switches and lists that are read once or only grow.
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_MMIO_TRACE", "0", 1);  // presence is enough
    ::testing::internal::CaptureStderr();
    recomp_mmio_write(0xFE800200, 0xA1B2C3D4, 3);
    uint32_t v = recomp_mmio_read(0xFE800200, 3);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, 0xA1B2C3D4u);
    EXPECT_EQ(err,
              "  [MMIO] wr24 0xFE800200 <- 0xA1B2C3D4\n"
              "  [MMIO] rd24 0xFE800200 -> 0xA1B2C3D4\n");
}

// With an audio unit and USB emulation behind them, the routers hand each
// range to its device (the audio unit with the offset, the controllers with
// the full address) and the rest of the window to memory; a store has
// landed in guest memory before its device sees it.
struct routed {
    char device;  // 'a' audio unit, 'u' USB controllers
    char kind;    // 'r' or 'w'
    uint32_t address;
    uint32_t value;
    int width;
    bool operator==(const routed&) const = default;
};
std::vector<routed> g_routed;
bool g_landed_before = true;

void note_landed(uint32_t address, uint32_t value, int width) {
    uint32_t in_memory = 0;
    memcpy(&in_memory, guest_host(address), size_t(width));
    const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    g_landed_before = g_landed_before && in_memory == (value & mask);
}
uint32_t fake_apu_read(MCPXAPUState*, uint32_t offset, int width) {
    g_routed.push_back({'a', 'r', offset, 0, width});
    return 0xA0000000 | offset;
}
void fake_apu_write(MCPXAPUState*, uint32_t offset, uint32_t value, int width) {
    note_landed(0xFE800000 + offset, value, width);
    g_routed.push_back({'a', 'w', offset, value, width});
}
int fake_usb_enabled() { return 1; }
uint32_t fake_usb_read(uint32_t address, int width) {
    g_routed.push_back({'u', 'r', address, 0, width});
    return 0x5B000000 | (address & 0xFFFF);
}
void fake_usb_write(uint32_t address, uint32_t value, int width) {
    note_landed(address, value, width);
    g_routed.push_back({'u', 'w', address, value, width});
}

TEST_F(Window, RoutersHandEachRangeToItsDevice) {
    int unit = 0;  // any non-null state stands for an audio unit
    MCPXAPUState* const saved = g_apu_state;
    g_apu_state = reinterpret_cast<MCPXAPUState*>(&unit);
    vlyn_set_device_targets({fake_apu_read, fake_apu_write, fake_usb_enabled, fake_usb_read, fake_usb_write});
    struct row {
        uint32_t address;
        char device;         // 0: plain memory
        uint32_t forwarded;  // the offset or address the device receives
    };
    const row rows[] = {
        {0xFE800000, 'a', 0x0},        {0xFE82FFFC, 'a', 0x2FFFC},    {0xFE830000, 0, 0}, {0xFECFFFFC, 0, 0},
        {0xFED00000, 'u', 0xFED00000}, {0xFED08FFC, 'u', 0xFED08FFC}, {0xFED09000, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.address);
        g_routed.clear();
        recomp_store32(r.address, 0x600DF00D);
        const uint32_t back = recomp_load32(r.address);
        if (r.device) {
            const std::vector<routed> want = {{r.device, 'w', r.forwarded, 0x600DF00D, 4},
                                              {r.device, 'r', r.forwarded, 0, 4}};
            EXPECT_EQ(g_routed, want);
            EXPECT_EQ(back, r.device == 'a' ? 0xA0000000 | r.forwarded : 0x5B000000 | (r.forwarded & 0xFFFF));
        } else {
            EXPECT_TRUE(g_routed.empty());
            EXPECT_EQ(back, 0x600DF00Du);
        }
    }
    // The last byte of the audio range, as one byte.
    g_routed.clear();
    recomp_store8(0xFE82FFFF, 0x42);
    EXPECT_EQ(g_routed, (std::vector<routed>{{'a', 'w', 0x2FFFF, 0x42, 1}}));
    EXPECT_TRUE(g_landed_before);
    vlyn_set_device_targets(vlyn_real_device_targets());
    g_apu_state = saved;
}

}  // namespace
