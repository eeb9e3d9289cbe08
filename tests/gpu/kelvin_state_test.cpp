// The shadow state before any method: zero, with the handler's values
// beside it at their start values; the float accessor; the texture-format
// test every component shares.
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_formats.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(KelvinState, StartsZeroWithTheHandlersValuesBeside) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Before any method: S is zero, the clock starts at 1, no slot chosen.
    const auto* p = reinterpret_cast<const uint8_t*>(&S);
    const std::vector<uint8_t> bytes(p, p + offsetof(nv2a_gl_state, indices));
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g_cclock, 1u);
    EXPECT_EQ(g_present_slot, -1);
    EXPECT_EQ(g_draw_log_flip, -1);
    EXPECT_EQ(nv2a_word_float(0x3F800000), 1.0f);
    EXPECT_EQ(nv2a_word_float(0xC0490FDB), -3.14159274f);
}

TEST(KelvinState, SwizzledFormats) {
    struct row {
        uint32_t format;
        int swizzled;
        bool sized_by_format;
    };
    const row rows[] = {{0x00, 1, true},  {0x06, 1, true},  {0x0B, 1, true},  {0x0C, 0, true},  {0x0D, 1, true},
                        {0x0E, 0, true},  {0x0F, 0, true},  {0x10, 0, false}, {0x12, 0, false}, {0x18, 0, false},
                        {0x19, 1, true},  {0x1A, 1, true},  {0x1B, 0, false}, {0x20, 0, false}, {0x21, 1, true},
                        {0x24, 0, false}, {0x25, 0, false}, {0x26, 1, true},  {0x2A, 0, false}, {0x31, 0, false},
                        {0x32, 1, true},  {0x35, 0, false}, {0x37, 0, false}, {0x38, 1, true},  {0x3D, 0, false},
                        {0x41, 0, false}, {0x42, 1, true},  {0x54, 0, false}, {0x63, 0, false}, {0x64, 1, true},
                        {0x65, 0, false}, {0x7A, 0, false}, {0x7B, 1, true},  {0xFF, 1, true}};
    for (const row& r : rows) {
        EXPECT_EQ(fmt_is_swz(r.format), r.swizzled) << std::hex << r.format;
        EXPECT_EQ(fmt_sized_by_format(r.format), r.sized_by_format) << std::hex << r.format;
    }
}

}  // namespace
