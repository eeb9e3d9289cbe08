// The MMIO window with the program's own routers installed and neither an
// audio unit nor USB emulation: the audio and USB ranges are plain memory,
// the AC97 bus master's bit 1 reads back clear, and the trace switch prints
// one line per access.
#include "core/device_routers.h"
#include "core/guest_memory.h"
#include "core/mmio.h"
#include "tests/core/guest_ram.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
        {0xFEC0011B, 0x03, 1, 0x01},
        {0xFEC0011B, 0x0003, 2, 0x0003},
        {0xFEC00200, 0x02, 1, 0x02},
        {0xFEC00100, 0xFF, 1, 0xFD},
        {0xFEC000FF, 0x02, 1, 0x02},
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

}  // namespace
