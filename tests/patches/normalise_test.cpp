// The vector normalise with the console CPU's reciprocal-square-root
// estimate: its table against the formula, the estimate's bits at the
// special values, stored vectors and registers, vectors in the MMIO window
// and outside guest memory, and the exact mode of RECOMP_SSE_P3=0.
#include "patches/fixes.h"
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace patch_test;

uint32_t bits(float f) { return __builtin_bit_cast(uint32_t, f); }

// Entry 1024 p + m is round(4096 (2 / sqrt(s) - 1)) for s = (1 + (m + 0.5)
// / 1024) (times 2 for p = 1), worked out here in double precision.
TEST(Rsqrt, TheTableIsItsFormulaEntryForEntry) {
    for (uint32_t i = 0; i < 2048; i++) {
        const double s = (1.0 + ((i % 1024) + 0.5) / 1024.0) * (i >= 1024 ? 2.0 : 1.0);
        const long want = std::lround(4096.0 * (2.0 / std::sqrt(s) - 1.0));
        ASSERT_EQ(p3_rsq_entry(i), want) << i;
        ASSERT_LT(p3_rsq_entry(i), 4096) << i;
    }
    EXPECT_EQ(p3_rsq_entry(0), 4094);
    EXPECT_EQ(p3_rsq_entry(1024), 1695);
    EXPECT_EQ(p3_rsq_entry(2047), 1);
}

TEST(Rsqrt, TheEstimateFromTheBitsOfS) {
    struct row {
        const char* name;
        uint32_t s, r;
    } const rows[] = {
        {"1", 0x3F800000, 0x3F7FF000},
        {"4: k = 2, index 0", 0x40800000, 0x3EFFF000},
        {"0.5: k = -1 floors to -1", 0x3F000000, (127u << 23) + (1695u << 11)},
        {"the largest normal", 0x7F7FFFFF, (63u << 23) + (1u << 11)},
        {"the smallest normal", 0x00800000, (189u << 23) + (4094u << 11)},
        {"+0", 0, 0x7F800000},
        {"-0", 0x80000000, 0xFF800000},
        {"a subnormal", 0x00000001, 0x7F800000},
        {"+infinity", 0x7F800000, 0},
        {"-infinity", 0xFF800000, 0xFFC00000},
        {"a signalling NaN is quieted", 0x7F800001, 0x7FC00001},
        {"a quiet NaN stays", 0xFFC12345, 0xFFC12345},
        {"a negative number", 0xBF800000, 0xFFC00000},
    };
    for (const row& r : rows) EXPECT_EQ(p3_rsqrt_bits(r.s), r.r) << r.name;
}

struct stored {
    uint32_t x, y, z;
};

stored normalise(float x, float y, float z) {
    const uint32_t src = k_scratch, dst = k_scratch + 0x10;
    put_f32(src, x);
    put_f32(src + 4, y);
    put_f32(src + 8, z);
    g_edx = src;
    g_ecx = dst;
    call_override(sub_0014C410, 0x0014C410, 0x00012345);
    return {word(dst), word(dst + 4), word(dst + 8)};
}

bool is_nan(uint32_t b) { return std::isnan(__builtin_bit_cast(float, b)); }

// Stored components and the registers the game's code leaves: XMM0 the
// estimate, XMM1 and XMM2 y² and z², XMM4 to XMM6 the products.
TEST(VectorNormalise, StoresTheProductsWithTheConsolesEstimate) {
    reset();
    vlyn_test::stderr_capture out;
    const stored a = normalise(1, 0, 0);
    EXPECT_EQ(a.x, 0x3F7FF000u) << "0.99975586, not 1";
    EXPECT_EQ(a.y, 0u);
    EXPECT_EQ(a.z, 0u);
    EXPECT_EQ(g_xmm0.lane[0], 0x3F7FF000u);
    EXPECT_EQ(g_xmm4.lane[0], 0x3F7FF000u);
    const stored b = normalise(0, 2, 0);
    EXPECT_EQ(g_xmm0.lane[0], 0x3EFFF000u) << "0.49987793";
    EXPECT_EQ(g_xmm1.lane[0], bits(4.0f));
    EXPECT_EQ(g_xmm2.lane[0], 0u);
    EXPECT_EQ(g_xmm5.lane[0], b.y);
    EXPECT_EQ(b.y, 0x3F7FF000u);
    EXPECT_EQ(g_xmm0.lane[1] | g_xmm0.lane[2] | g_xmm0.lane[3] | g_xmm5.lane[1], 0u);
    const stored z = normalise(0, 0, 0);
    EXPECT_EQ(g_xmm0.lane[0], 0x7F800000u);
    EXPECT_TRUE(is_nan(z.x) && is_nan(z.y) && is_nan(z.z));
    // s = 0.5: the estimate 1.4138184, not the 0.7069 a division by 2 of
    // k = -1 would give.
    const stored h = normalise(0.5f, 0.5f, 0);
    EXPECT_EQ(h.x, bits(0.5f * 1.41381836f));
    EXPECT_EQ(h.y, h.x);
    const stored tiny = normalise(1e-20f, 0, 0);  // s is subnormal: r is infinite
    EXPECT_EQ(tiny.x, 0x7F800000u);
    EXPECT_TRUE(is_nan(tiny.y));
    const stored huge = normalise(1e20f, 0, 0);  // s is infinite: r is 0
    EXPECT_EQ(huge.x, 0u);
    EXPECT_EQ(huge.y, 0u);
    const stored nan = normalise(__builtin_bit_cast(float, 0x7F800001u), 1, 0);
    EXPECT_EQ(g_xmm0.lane[0] & 0x7FC00000u, 0x7FC00000u) << "quieted";
    EXPECT_TRUE(is_nan(nan.x) && is_nan(nan.y));
    EXPECT_TRUE(g_bodies_run.empty());
    const std::string err = out.finish();
    EXPECT_TRUE(err.empty() ||
                err == "[SSE] the brake sparks' vector normalise (sub_0014C410): the console's rsqrtss\n")
        << err;
}

// Vectors in the MMIO window are read and stored through the routers;
// vectors the host cannot reach run the translated body.
TEST(VectorNormalise, TheWindowGoesThroughTheRoutersAndUnreachableVectorsToTheBody) {
    reset();
    vlyn_test::stderr_capture quiet;
    {
        recording_routers routers;
        g_edx = 0xFE820000;
        g_ecx = 0xFE820100;
        call_override(sub_0014C410, 0x0014C410, 0x00012345);
        ASSERT_EQ(routers.seen().size(), 6u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(routers.seen()[i].address, 0xFE820000u + 4 * i);
            EXPECT_FALSE(routers.seen()[i].write);
            EXPECT_EQ(routers.seen()[3 + i].address, 0xFE820100u + 4 * i);
            EXPECT_TRUE(routers.seen()[3 + i].write);
        }
    }
    for (const auto& [source, target] :
         {std::pair{0x7FFFFFF0u, k_scratch}, std::pair{k_scratch, 0x7FFFFFF0u}, std::pair{0x03FFFFF8u, k_scratch}}) {
        g_bodies_run.clear();
        g_edx = source;
        g_ecx = target;
        call_override(sub_0014C410, 0x0014C410, 0x00012345);
        EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x0014C410}) << std::hex << source << " " << target;
    }
}

// The first call names the mode; RECOMP_SSE_P3 starting with "0" runs the
// translated body (its exact reciprocal square root) every time.
TEST(VectorNormalise, TheModeIsNamedOnceAndZeroRunsTheBody) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once
    for (const char* value : {static_cast<const char*>(nullptr), "1", "0", "0.5"}) {
        const vlyn_test::child_result r = with_switch("RECOMP_SSE_P3", value, [] {
            reset();
            normalise(1, 0, 0);
            normalise(0, 1, 0);
            printf("bodies %zu\n", g_bodies_run.size());
            return 0;
        });
        const bool exact = value && value[0] == '0';
        EXPECT_EQ(r.out, exact ? "bodies 2\n" : "bodies 0\n") << (value ? value : "unset");
        EXPECT_EQ(r.err, std::string("[SSE] the brake sparks' vector normalise (sub_0014C410): ") +
                             (exact ? "exact 1/sqrt (RECOMP_SSE_P3=0)" : "the console's rsqrtss") + "\n")
            << (value ? value : "unset");
    }
}

}  // namespace
