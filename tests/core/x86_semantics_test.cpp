// The instruction helpers of translated code: the x87 stack and its
// rounding, compares and status word, transcendentals, SSE scalars, string
// instructions, division, rdtsc and locked operations. Guest memory is a
// plain 64 KB host buffer that g_xbox_mem_offset points at.
#include "core/translated.h"
#include "kernel/hardware.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

// The mutexes of the unaligned locked operations.
extern pthread_mutex_t g_unaligned_locks[64];

namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr float k_nanf = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inff = std::numeric_limits<float>::infinity();
// A multiple of the 4096-byte alignment, as aligned_alloc requires.
constexpr size_t k_guest_size = 64 * 1024;

// Comparing bit patterns tells -0.0 from 0.0, which compare equal as numbers, and lets a result be
// checked for its exact rounding.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Replaces the rounding control, bits 10 and 11, in the x87 default control word: 0 is to nearest
// with ties to even, 1 down, 2 up, 3 toward zero. With rc = 3 the word becomes 0x0F7F.
void set_rc(uint32_t rc) { g_fp_control_word = (0x037Fu & ~0x0C00u) | (rc << 10); }

// Guest addresses 0 .. 64 KB on a host buffer, filled with a marker byte.
class GuestMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // Page alignment gives a guest address and its host address the same low 12 bits. The
        // locked operation tests depend on that: a misaligned guest address is misaligned on the
        // host, and a cache line is crossed at the same place.
        buffer_ = static_cast<uint8_t*>(std::aligned_alloc(4096, k_guest_size));
        ASSERT_NE(buffer_, nullptr);
        std::memset(buffer_, 0xEE, k_guest_size);
        // The old base is kept before the new one replaces it, so that TearDown can put it back.
        saved_ = g_xbox_mem_offset;
        recomp_set_guest_base(buffer_);
        // Some tests leave the direction flag at 1; those that do not set it expect to count
        // upward.
        g_df = 0;
    }
    void TearDown() override {
        // The base is moved off the buffer before the buffer is freed, so it does not go on
        // pointing at released memory.
        recomp_set_guest_base(saved_);
        std::free(buffer_);
    }
    // Reads the buffer directly rather than through the helpers under test. memcpy allows any
    // alignment; there is no bounds check, so the address may be at most 0xFFFC.
    uint32_t u32(uint32_t a) const {
        uint32_t v;
        std::memcpy(&v, buffer_ + a, 4);
        return v;
    }
    void put32(uint32_t a, uint32_t v) { std::memcpy(buffer_ + a, &v, 4); }

    uint8_t* buffer_ = nullptr;
    uint8_t* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// x87 stack

TEST(X87Stack, PushPopAndStWrapAroundEightSlots) {
    g_fp_top = 0;
    // A push lowers TOP modulo 8 and then stores: value 1 goes to slot 7, value 8 to slot 0 and
    // value 9 to slot 7 again. ST(i) is slot (TOP + i) mod 8, so ST(7) is slot 6, which holds 2.
    for (int i = 1; i <= 9; ++i) recomp_fpush(double(i));
    // Nine pushes wrap once: the ninth value overwrote the first one's slot.
    EXPECT_EQ(g_fp_top, 7);
    EXPECT_EQ(recomp_st(0), 9.0);
    EXPECT_EQ(recomp_st(1), 8.0);
    EXPECT_EQ(recomp_st(7), 2.0);
    EXPECT_EQ(recomp_st(8), 9.0);  // ST(8) is ST(0) again

    EXPECT_EQ(recomp_fpop(), 9.0);
    EXPECT_EQ(g_fp_top, 0);
    EXPECT_EQ(g_fp_stack[7], 9.0);  // the vacated slot keeps its value
    // After the pop ST(0) is slot 0 with 8 and ST(3) is slot 3 with 5; the exchange swaps the two
    // values and leaves TOP alone.
    recomp_fxch(3);
    EXPECT_EQ(recomp_st(0), 5.0);
    EXPECT_EQ(recomp_st(3), 8.0);
}

TEST(X87Stack, FloatAndDoubleConversions) {
    g_fp_top = 0;
    // 0.1f is not the double 0.1. Loading must widen it without changing it, so the result is
    // compared with the widened float.
    recomp_fld_f32(0.1f);
    double widened = recomp_fstp_f64();
    EXPECT_EQ(bits(widened), bits(double(0.1f)));  // the float's exact value
    EXPECT_EQ(g_fp_top, 0);

    struct row {
        double in;
        float out;
    };
    // The two ties go different ways. 1 + 2^-23 + 2^-24 lies between an odd and an even last bit
    // and goes up to 1 + 2^-22; 1 + 2^-24 goes down to 1. 1e300 is beyond the range of float and
    // becomes infinity.
    const row rows[] = {
        {1.0 + std::ldexp(1.0, -30), 1.0f},                                                 // below half an ulp
        {1.0 + std::ldexp(1.0, -23) + std::ldexp(1.0, -24), 1.0f + std::ldexp(1.0f, -22)},  // tie, to even
        {1.0 + std::ldexp(1.0, -24), 1.0f},                                                 // tie, to even
        {1e300, k_inff},
    };
    for (const row& r : rows) {
        recomp_fld_f64(r.in);
        // fst leaves the value on the stack, so fstp can convert the same one again and then pop
        // it.
        EXPECT_EQ(bits(recomp_fst_f32()), bits(r.out)) << r.in;
        EXPECT_EQ(bits(recomp_fstp_f32()), bits(r.out)) << r.in;
    }
    EXPECT_EQ(g_fp_top, 0);

    // Written as a subtraction because 2147483648 does not fit in an int, so the minus sign would
    // be applied to a wider type.
    recomp_fild_i32(-2147483647 - 1);
    EXPECT_EQ(recomp_st(0), -2147483648.0);
    recomp_fild_i16(-5);
    EXPECT_EQ(recomp_st(0), -5.0);
}

TEST(X87Stack, FabsFchsFsqrt) {
    g_fp_top = 0;
    recomp_fpush(-4.0);
    recomp_fabs();
    EXPECT_EQ(recomp_st(0), 4.0);
    recomp_fsqrt();
    EXPECT_EQ(recomp_st(0), 2.0);
    recomp_fchs();
    EXPECT_EQ(recomp_st(0), -2.0);
    recomp_fpush(-1.0);
    recomp_fsqrt();
    EXPECT_TRUE(std::isnan(recomp_st(0)));
}

// The expected value holds the bits of the signed result, so negative integers and 0x80000000 can
// stand in one column.
struct fistp_row {
    double value;
    uint32_t rc;
    uint32_t expected;
};

TEST(X87Rounding, FistpM32ByRoundingControl) {
    // The x87 stores this value for NaN, infinity and results that do not fit. It is also the
    // pattern of -2^31, so a row that expects 0x80000000 may be a valid result.
    const uint32_t ind = 0x80000000u;
    // The range has to be checked after rounding, not before. -2147483648.9 is below -2^31, yet
    // truncates to -2^31 and fits; 2147483647.5 is below 2^31, yet does not fit when rounded up.
    // Halves such as 2.5 and 3.5 tell ties to even (2 and 4) from rounding away from zero.
    const fistp_row rows[] = {
        {-2.5, 0, uint32_t(-2)},
        {-2.5, 1, uint32_t(-3)},
        {-2.5, 2, uint32_t(-2)},
        {-2.5, 3, uint32_t(-2)},
        {2.5, 0, 2},
        {2.5, 1, 2},
        {2.5, 2, 3},
        {2.5, 3, 2},
        {3.5, 0, 4},
        {3.5, 1, 3},
        {3.5, 2, 4},
        {3.5, 3, 3},
        {-3.5, 0, uint32_t(-4)},
        {-3.5, 1, uint32_t(-4)},
        {-3.5, 2, uint32_t(-3)},
        {-3.5, 3, uint32_t(-3)},
        {0.5, 0, 0},
        {0.5, 1, 0},
        {0.5, 2, 1},
        {0.5, 3, 0},
        {1.5, 0, 2},
        {1.5, 1, 1},
        {1.5, 2, 2},
        {1.5, 3, 1},
        {-0.5, 0, 0},
        {-0.5, 1, uint32_t(-1)},
        {-0.5, 2, 0},
        {2.4999999999999996, 0, 2},
        {3e9, 0, ind},
        {3e9, 3, ind},
        {-3e9, 0, ind},
        {-3e9, 3, ind},
        // 2^31 - 0.5: to nearest it becomes 2^31 (even), which does not fit.
        {2147483647.5, 0, ind},
        {2147483647.5, 1, 0x7FFFFFFF},
        {2147483647.5, 2, ind},
        {2147483647.5, 3, 0x7FFFFFFF},
        {-2147483647.5, 0, 0x80000000},
        {-2147483647.5, 3, 0x80000001},
        {-2147483648.9, 3, 0x80000000},
        {2147483647.0, 0, 0x7FFFFFFF},
        {2147483648.0, 3, ind},
        {k_nan, 0, ind},
        {k_nan, 3, ind},
        {k_inf, 0, ind},
        {-k_inf, 1, ind},
    };
    for (const fistp_row& r : rows) {
        // Starts at 3 so that the push gives 2: fist must leave TOP there, and fistp must return
        // the same integer and bring TOP back to 3.
        g_fp_top = 3;
        set_rc(r.rc);
        recomp_fpush(r.value);
        EXPECT_EQ(recomp_fist_i32(), r.expected) << r.value << " rc " << r.rc;
        EXPECT_EQ(g_fp_top, 2);
        EXPECT_EQ(recomp_fistp_i32(), r.expected) << r.value << " rc " << r.rc;
        EXPECT_EQ(g_fp_top, 3);
    }
}

struct fistp64_row {
    double value;
    uint32_t rc;
    uint64_t expected;
};

TEST(X87Rounding, FistpM64Limits) {
    const uint64_t ind = 0x8000000000000000ull;
    // 2^63 - 1 has no double of its own and would round to 2^63, so the upper limit has to be
    // "below 2^63". The neighbours are tested on both sides: doubles there are 1024 apart below
    // 2^63 and 2048 apart above it.
    const fistp64_row rows[] = {
        {9223372036854775808.0, 0, ind},                     // 2^63
        {-9223372036854775808.0, 0, ind},                    // -2^63 fits and has the same bits
        {9223372036854774784.0, 0, 9223372036854774784ull},  // largest double below 2^63
        {-9223372036854774784.0, 3, uint64_t(-9223372036854774784ll)},
        {-9223372036854777856.0, 3, ind},  // next double below -2^63
        {1e19, 0, ind},
        {-2.5, 0, uint64_t(-2)},
        {-2.5, 1, uint64_t(-3)},
        // Just below 2^52 the half is still there; at 2^52 + 1 nothing rounds.
        {4503599627370495.5, 0, 4503599627370496ull},
        {4503599627370495.5, 3, 4503599627370495ull},
        {4503599627370497.0, 1, 4503599627370497ull},
        {k_nan, 0, ind},
        {k_inf, 2, ind},
        {-k_inf, 2, ind},
    };
    for (const fistp64_row& r : rows) {
        g_fp_top = 0;
        set_rc(r.rc);
        recomp_fpush(r.value);
        EXPECT_EQ(recomp_fistp_i64(), r.expected) << r.value << " rc " << r.rc;
        EXPECT_EQ(g_fp_top, 0);
    }
}

TEST(X87Rounding, FrndintKeepsSignsAndSpecials) {
    struct row {
        double value;
        uint32_t rc;
        double expected;
    };
    // A result of zero keeps the sign of its input, so -0.3 gives -0.0 and 0.7 gives +0.0. 1e300
    // is already whole and far beyond any integer type, so it must come back unchanged rather than
    // pass through one.
    const row rows[] = {
        {-0.3, 0, -0.0}, {-0.5, 2, -0.0},   {-0.5, 1, -1.0},   {2.5, 0, 2.0},       {-1.5, 0, -2.0},
        {0.7, 3, 0.0},   {1e300, 0, 1e300}, {k_inf, 0, k_inf}, {-k_inf, 3, -k_inf},
    };
    for (const row& r : rows) {
        g_fp_top = 0;
        set_rc(r.rc);
        recomp_fpush(r.value);
        recomp_frndint();
        // Bits are compared because an ordinary comparison would accept 0.0 where -0.0 is
        // expected.
        EXPECT_EQ(bits(recomp_st(0)), bits(r.expected)) << r.value << " rc " << r.rc;
    }
    recomp_fpush(k_nan);
    recomp_frndint();
    EXPECT_TRUE(std::isnan(recomp_st(0)));
}

// ---------------------------------------------------------------------------
// Compares and the status word

TEST(X87Compare, OrderAndStatusBits) {
    struct row {
        double st0, operand;
        int cmp;
        uint16_t c;
    };
    // cmp is -1, 0 or 1 for ST(0) below, equal to or above the operand, and 2 when either is NaN.
    // In the status word below sets C0 (0x0100), equal sets C3 (0x4000), unordered sets both and
    // C2 (0x4500), and above sets none.
    const row rows[] = {
        {1.0, 2.0, -1, 0x0100},  {2.0, 1.0, 1, 0x0000},     {1.0, 1.0, 0, 0x4000},
        {-0.0, 0.0, 0, 0x4000},  {k_inf, k_inf, 0, 0x4000}, {-k_inf, 1.0, -1, 0x0100},
        {k_nan, 1.0, 2, 0x4500}, {1.0, k_nan, 2, 0x4500},   {k_nan, k_nan, 2, 0x4500},
    };
    for (const row& r : rows) {
        g_fp_top = 1;
        recomp_fpush(r.st0);  // TOP = 0, so the status word is C alone
        recomp_fcom(r.operand);
        EXPECT_EQ(g_fp_cmp, r.cmp) << r.st0 << " vs " << r.operand;
        EXPECT_EQ(recomp_fp_status_word(), r.c) << r.st0 << " vs " << r.operand;
        EXPECT_EQ(g_fp_top, 0);
    }
}

TEST(X87Compare, FnstswAxCarriesTopAndKeepsUpperEax) {
    g_fp_top = 0;
    recomp_fpush(5.0);
    recomp_fpush(1.0);
    ASSERT_EQ(g_fp_top, 6);
    recomp_fcom(2.0);
    g_eax = 0xABCD1234;
    recomp_fnstsw_ax();
    // TOP sits in bits 11 to 13: 6 * 2048 is 0x3000. 1.0 below 2.0 adds C0, 0x0100, which makes AX
    // 0x3100; the old 0x1234 is replaced and the upper half 0xABCD stays.
    EXPECT_EQ(g_eax, 0xABCD3100u);

    recomp_fcomp(1.0);  // pops: TOP 7
    EXPECT_EQ(g_fp_cmp, 0);
    recomp_fnstsw_ax();
    // The status word is put together when it is read, so it pairs the result of the compare with
    // TOP after the pop: 0x4000 for equal plus 7 * 2048 gives 0x7800.
    EXPECT_EQ(g_eax, 0xABCD0000u | (0x4000 + 7 * 2048));

    // fcompp compares ST(0) with ST(1) and pops both.
    g_fp_top = 0;
    // The last push is ST(0), so 3.0 is compared with 1.0 and the result is 1. With the operands
    // swapped it would be -1.
    recomp_fpush(1.0);
    recomp_fpush(3.0);
    recomp_fcompp();
    EXPECT_EQ(g_fp_cmp, 1);
    EXPECT_EQ(g_fp_top, 0);
}

// ---------------------------------------------------------------------------
// Transcendentals

TEST(X87Transcendental, SincosOfZeroAndCos) {
    g_fp_top = 0;
    recomp_fpush(0.0);
    // The sine replaces ST(0) and the cosine is pushed on top of it. One push and one fsincos
    // therefore take TOP from 0 to 6, with the cosine in ST(0).
    recomp_fsincos();
    EXPECT_EQ(g_fp_top, 6);
    EXPECT_EQ(recomp_st(0), 1.0);
    EXPECT_EQ(recomp_st(1), 0.0);

    recomp_fpush(M_PI / 6);
    recomp_fsincos();
    // The tolerance allows a few units in the last place, since the argument M_PI / 6 is itself
    // rounded.
    EXPECT_NEAR(recomp_st(0), std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(recomp_st(1), 0.5, 1e-15);

    recomp_fpush(M_PI);
    recomp_fcos();
    EXPECT_EQ(recomp_st(0), -1.0);
}

TEST(X87Transcendental, FpatanFyl2xF2xm1) {
    struct row {
        double st1, st0, expected;
    };
    // atan2(ST(1), ST(0)): the operand order decides the quadrant.
    for (const row& r : {row{1.0, 1.0, M_PI / 4}, row{1.0, -1.0, 3 * M_PI / 4}, row{-1.0, 0.0, -M_PI / 2}}) {
        g_fp_top = 0;
        // ST(1) is pushed first, because the second push moves it down one place. The instruction
        // pops one operand and leaves the result in the other's slot, so TOP ends at 7.
        recomp_fpush(r.st1);
        recomp_fpush(r.st0);
        recomp_fpatan();
        EXPECT_EQ(g_fp_top, 7);
        EXPECT_DOUBLE_EQ(recomp_st(0), r.expected) << r.st1 << ", " << r.st0;
    }

    g_fp_top = 0;
    recomp_fpush(3.0);
    recomp_fpush(8.0);
    // Computes ST(1) * log2(ST(0)), here 3 * log2(8) = 9, and pops once.
    recomp_fyl2x();
    EXPECT_EQ(g_fp_top, 7);
    EXPECT_EQ(recomp_st(0), 9.0);

    recomp_fpush(0.5);
    recomp_f2xm1();
    EXPECT_DOUBLE_EQ(recomp_st(0), std::sqrt(2.0) - 1.0);
    // -1 is the lower end of the range for which f2xm1 is defined; 2^-1 - 1 is exactly -0.5.
    recomp_fpush(-1.0);
    recomp_f2xm1();
    EXPECT_EQ(recomp_st(0), -0.5);
}

TEST(X87Transcendental, FscaleTruncatesAndSurvivesWildExponents) {
    struct row {
        double x, e, expected;
    };
    // The exponent is truncated before use: -2.7 becomes -2 and 3 * 2^-2 = 0.75, while rounding
    // down would give 0.375. 5e9 does not fit in a 32-bit integer nor 1e300 in a 64-bit one, so
    // the exponent needs limiting before a conversion. Zero stays zero even for a huge exponent,
    // where multiplying by infinity would give NaN.
    const row rows[] = {
        {3.0, 2.7, 12.0},  {3.0, -2.7, 0.75},  // toward zero, not down
        {3.0, 0.0, 3.0},   {-1.0, 10.0, -1024.0}, {1.0, 1e300, k_inf}, {-1.0, 1e300, -k_inf}, {1.0, -1e300, 0.0},
        {1.0, 5e9, k_inf}, {1.0, -5e9, 0.0},      {1.0, k_inf, k_inf}, {1.0, -k_inf, 0.0},    {0.0, 1e300, 0.0},
    };
    for (const row& r : rows) {
        g_fp_top = 0;
        // The exponent goes first so that it ends in ST(1), and the value to scale in ST(0).
        recomp_fpush(r.e);
        recomp_fpush(r.x);
        recomp_fscale();
        EXPECT_EQ(g_fp_top, 6);  // fscale pops nothing
        EXPECT_EQ(bits(recomp_st(0)), bits(r.expected)) << r.x << " scaled by " << r.e;
        EXPECT_EQ(recomp_st(1), r.e);
    }
    g_fp_top = 0;
    // A NaN exponent must be caught before any conversion to an integer, and makes the result NaN.
    recomp_fpush(k_nan);
    recomp_fpush(2.0);
    recomp_fscale();
    EXPECT_TRUE(std::isnan(recomp_st(0)));
}

// ---------------------------------------------------------------------------
// SSE

guest_xmm xmm(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return guest_xmm{{a, b, c, d}}; }

TEST(Sse, MovssLanes) {
    guest_xmm x = xmm(1, 2, 3, 4);
    // A load from memory clears the upper three lanes. The move between registers further down
    // replaces lane 0 alone, so y keeps its 6 in lane 3.
    recomp_movss_load(x, bits(2.5f));
    EXPECT_EQ(x.lane[0], bits(2.5f));
    EXPECT_EQ(x.lane[1], 0u);
    EXPECT_EQ(x.lane[2], 0u);
    EXPECT_EQ(x.lane[3], 0u);

    guest_xmm y = xmm(9, 8, 7, 6);
    recomp_movss_reg(y, x);
    EXPECT_EQ(y.lane[0], bits(2.5f));
    EXPECT_EQ(y.lane[3], 6u);

    recomp_movss_load(x, 0x7FC12345);  // a NaN payload moves as bits
    EXPECT_EQ(recomp_movss_store(x), 0x7FC12345u);
}

TEST(Sse, ScalarArithmeticOnLaneZeroInSinglePrecision) {
    guest_xmm x = xmm(bits(1.0f), 11, 22, 33);
    // 2^-30 is far below half a unit in the last place of 1.0f, so the sum must stay exactly 1.0f.
    recomp_addss(x, std::ldexp(1.0f, -30));
    EXPECT_EQ(x.lane[0], bits(1.0f));
    recomp_divss(x, 3.0f);
    EXPECT_EQ(x.lane[0], bits(1.0f / 3.0f));
    // Each step has to round to single. A third as a float, times 3, is 1 + 2^-25, which rounds to
    // 1.0f, so the subtraction that follows gives 0; a chain carried in double would leave 2^-25.
    recomp_mulss(x, 3.0f);
    EXPECT_EQ(x.lane[0], bits((1.0f / 3.0f) * 3.0f));
    recomp_subss(x, 1.0f);
    EXPECT_EQ(x.lane[0], bits((1.0f / 3.0f) * 3.0f - 1.0f));
    // The root is taken of the operand, not of what lane 0 holds, and replaces lane 0. Lanes 1 to
    // 3 have kept their first values through all five operations.
    recomp_sqrtss(x, 16.0f);
    EXPECT_EQ(x.lane[0], bits(4.0f));
    EXPECT_EQ(x.lane[1], 11u);
    EXPECT_EQ(x.lane[2], 22u);
    EXPECT_EQ(x.lane[3], 33u);

    recomp_divss(x, 0.0f);
    EXPECT_EQ(x.lane[0], bits(k_inff));
    recomp_sqrtss(x, -1.0f);
    EXPECT_TRUE(std::isnan(recomp_xmm_f32(x, 0)));
}

TEST(Sse, BitwiseOnAll128Bits) {
    const guest_xmm a = xmm(0xF0F0F0F0, 0x00000000, 0xFFFFFFFF, 0x80000000);
    const guest_xmm b = xmm(0xFF00FF00, 0x12345678, 0x0F0F0F0F, 0x3F800000);
    struct row {
        void (*op)(guest_xmm&, const guest_xmm&);
        guest_xmm expected;
    };
    const row rows[] = {
        {recomp_andps, xmm(0xF000F000, 0x00000000, 0x0F0F0F0F, 0x00000000)},
        {recomp_andnps, xmm(0x0F000F00, 0x12345678, 0x00000000, 0x3F800000)},
        {recomp_orps, xmm(0xFFF0FFF0, 0x12345678, 0xFFFFFFFF, 0xBF800000)},
        {recomp_xorps, xmm(0x0FF00FF0, 0x12345678, 0xF0F0F0F0, 0xBF800000)},
    };
    for (const row& r : rows) {
        // The operation overwrites its first operand, so each row works on a fresh copy of a.
        guest_xmm d = a;
        r.op(d, b);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d.lane[i], r.expected.lane[i]) << "lane " << i;
    }
}

TEST(Sse, ComissOrder) {
    // The codes are those of the x87 compare: -1, 1, 0, and 2 for unordered.
    EXPECT_EQ(recomp_comiss(1.0f, 2.0f), -1);
    EXPECT_EQ(recomp_comiss(2.0f, 1.0f), 1);
    EXPECT_EQ(recomp_comiss(-0.0f, 0.0f), 0);
    EXPECT_EQ(recomp_comiss(k_nanf, 1.0f), 2);
    EXPECT_EQ(recomp_comiss(1.0f, k_nanf), 2);
}

TEST(Sse, FloatToIntegerConversions) {
    struct row {
        float value;
        uint32_t nearest, truncated;
    };
    const uint32_t ind = 0x80000000u;
    // The first column rounds to nearest with ties to even, the second toward zero, so 3.5 gives 4
    // and 3. Whatever does not fit gives 0x80000000 in both, which -2^31 also gives as a valid
    // result.
    const row rows[] = {
        {2.5f, 2, 2},
        {3.5f, 4, 3},
        {-2.5f, uint32_t(-2), uint32_t(-2)},
        {-3.5f, uint32_t(-4), uint32_t(-3)},
        {0.5f, 0, 0},
        {1.5f, 2, 1},
        {2.7f, 3, 2},
        {-2.7f, uint32_t(-3), uint32_t(-2)},
        {-0.9f, uint32_t(-1), 0},
        {2147483520.0f, 2147483520u, 2147483520u},  // largest float below 2^31
        {2147483648.0f, ind, ind},
        {-2147483648.0f, ind, ind},  // fits, same bits
        {-2147483904.0f, ind, ind},  // next float below -2^31
        {1e10f, ind, ind},
        {k_inff, ind, ind},
        {-k_inff, ind, ind},
        {k_nanf, ind, ind},
    };
    // With truncation set here, a cvtss2si that followed the x87 control word would turn 3.5 into
    // 3 instead of 4.
    set_rc(3);  // the x87 rounding control must not leak into SSE
    for (const row& r : rows) {
        EXPECT_EQ(recomp_cvtss2si(r.value), r.nearest) << r.value;
        EXPECT_EQ(recomp_cvttss2si(r.value), r.truncated) << r.value;
    }
}

// ---------------------------------------------------------------------------
// String instructions

using StringOps = GuestMemory;

TEST_F(StringOps, RepStosWithZeroCountStoresNothing) {
    g_edi = 0x100;
    // The count is tested before the first store. A loop that stored first would write 0x55 at
    // 0x100 and wrap ECX to 0xFFFFFFFF.
    g_ecx = 0;
    g_eax = 0x55;
    recomp_rep_stos8();
    EXPECT_EQ(g_edi, 0x100u);
    EXPECT_EQ(g_ecx, 0u);
    for (size_t i = 0; i < 0x200; ++i) ASSERT_EQ(buffer_[i], 0xEE) << i;
}

TEST_F(StringOps, RepStosBothDirections) {
    struct row {
        void (*op)();
        uint32_t size;
        int df;
    };
    const row rows[] = {
        {recomp_rep_stos8, 1, 0}, {recomp_rep_stos16, 2, 0}, {recomp_rep_stos32, 4, 0},
        {recomp_rep_stos8, 1, 1}, {recomp_rep_stos16, 2, 1}, {recomp_rep_stos32, 4, 1},
    };
    // EAX in memory order, low byte first. The narrower forms use the start of it: the byte form
    // stores 0x44, the word form 0x44 0x33.
    const uint8_t value[4] = {0x44, 0x33, 0x22, 0x11};
    for (const row& r : rows) {
        std::memset(buffer_, 0xEE, 0x400);
        g_df = r.df;
        g_eax = 0x11223344;
        g_edi = 0x200;
        g_ecx = 3;
        r.op();
        EXPECT_EQ(g_ecx, 0u);
        // Counting down, the first element lands at EDI and the run grows below it.
        uint32_t lo = r.df ? 0x200 - 2 * r.size : 0x200;
        uint32_t hi = lo + 3 * r.size;
        EXPECT_EQ(g_edi, r.df ? 0x200 - 3 * r.size : 0x200 + 3 * r.size) << r.size << " df " << r.df;
        // The scan goes well past the run on both sides to catch stray stores. The pattern can be
        // indexed from lo in both directions, because the bytes within an element keep their
        // order.
        for (uint32_t a = 0x100; a < 0x300; ++a) {
            uint8_t want = (a >= lo && a < hi) ? value[(a - lo) % r.size] : 0xEE;
            ASSERT_EQ(buffer_[a], want) << "size " << r.size << " df " << r.df << " at " << a;
        }
    }
}

TEST_F(StringOps, RepMovsdOverlappingUpwardRepeatsThePattern) {
    // The destination is two dwords above the source, so from the third element on each read sees
    // what this copy wrote two steps earlier. A copy with memmove semantics would bring the 0xEE
    // marker along instead of repeating 1, 2.
    put32(0x200, 1);
    put32(0x204, 2);
    g_esi = 0x200;
    g_edi = 0x208;
    g_ecx = 6;
    recomp_rep_movs32();
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(u32(0x200 + 4 * i), i % 2 + 1) << i;
    EXPECT_EQ(u32(0x220), 0xEEEEEEEEu);
    EXPECT_EQ(g_esi, 0x218u);
    EXPECT_EQ(g_edi, 0x220u);
    EXPECT_EQ(g_ecx, 0u);

    // The classic byte fill: destination one byte past the source.
    buffer_[0x300] = 0x5A;
    g_esi = 0x300;
    g_edi = 0x301;
    // Fifteen bytes fill 0x301 to 0x30F from the one at 0x300, so 0x310 must still hold the
    // marker.
    g_ecx = 15;
    recomp_rep_movs8();
    for (uint32_t a = 0x300; a < 0x310; ++a) EXPECT_EQ(buffer_[a], 0x5A) << a;
    EXPECT_EQ(buffer_[0x310], 0xEE);
}

TEST_F(StringOps, RepMovsApartCopiesTheBlock) {
    for (uint32_t i = 0; i < 64; ++i) buffer_[0x1000 + i] = uint8_t(i);
    g_esi = 0x1000;
    g_edi = 0x2000;
    // Sixteen dwords are the 64 bytes prepared above. A block copy must still leave ESI and EDI
    // past the end and ECX at 0, as stepping through the elements would.
    g_ecx = 16;
    recomp_rep_movs32();
    EXPECT_EQ(std::memcmp(buffer_ + 0x1000, buffer_ + 0x2000, 64), 0);
    EXPECT_EQ(buffer_[0x2040], 0xEE);
    EXPECT_EQ(g_esi, 0x1040u);
    EXPECT_EQ(g_edi, 0x2040u);
    EXPECT_EQ(g_ecx, 0u);

    // Ranges that touch but do not overlap are apart too.
    g_esi = 0x1000;
    g_edi = 0x1040;
    g_ecx = 8;
    recomp_rep_movs16();
    EXPECT_EQ(std::memcmp(buffer_ + 0x1000, buffer_ + 0x1040, 16), 0);
    EXPECT_EQ(g_edi, 0x1050u);
}

TEST_F(StringOps, RepMovsDownward) {
    for (uint32_t i = 0; i < 4; ++i) put32(0x200 + 4 * i, i + 1);
    // Stays set for both copies below.
    g_df = 1;
    // Apart: ESI and EDI name the highest element.
    g_esi = 0x20C;
    g_edi = 0x40C;
    g_ecx = 4;
    recomp_rep_movs32();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(0x400 + 4 * i), i + 1);
    // EDI ends at 0x3FC, one dword below the last one written; that dword must be untouched.
    EXPECT_EQ(u32(0x3FC), 0xEEEEEEEEu);
    EXPECT_EQ(g_esi, 0x1FCu);
    EXPECT_EQ(g_edi, 0x3FCu);
    EXPECT_EQ(g_ecx, 0u);

    // Overlapping with the destination above: copying from the top down
    // moves the block intact.
    g_esi = 0x20C;
    g_edi = 0x210;
    g_ecx = 4;
    recomp_rep_movs32();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(0x204 + 4 * i), i + 1) << i;
    EXPECT_EQ(g_edi, 0x200u);
}

TEST_F(StringOps, SingleElementsStepByDirection) {
    buffer_[0x10] = 0xA1;
    buffer_[0x11] = 0xB2;
    g_esi = 0x10;
    g_edi = 0x20;
    // A word moves both bytes in order and steps each pointer by 2.
    recomp_movs16();
    EXPECT_EQ(buffer_[0x20], 0xA1);
    EXPECT_EQ(buffer_[0x21], 0xB2);
    EXPECT_EQ(g_esi, 0x12u);
    EXPECT_EQ(g_edi, 0x22u);

    // Goes on from EDI = 0x22. A store counting down still writes upward from EDI, here 0x22 to
    // 0x25, and then steps down by the element size: 4 to 0x1E, then 1 to 0x1D.
    g_df = 1;
    g_eax = 0xCAFEF00D;
    recomp_stos32();
    EXPECT_EQ(u32(0x22), 0xCAFEF00Du);
    EXPECT_EQ(g_edi, 0x1Eu);
    recomp_stos8();
    EXPECT_EQ(buffer_[0x1E], 0x0D);
    EXPECT_EQ(g_edi, 0x1Du);
    g_esi = 0x10;
    recomp_movs8();
    EXPECT_EQ(buffer_[0x1D], 0xA1);
    EXPECT_EQ(g_esi, 0x0Fu);
    EXPECT_EQ(g_edi, 0x1Cu);
}

// ---------------------------------------------------------------------------
// Division

struct div_row {
    const char* name;
    // Takes a 32-bit divisor for all widths; the lambdas in the test narrow it for the 8-bit and
    // 16-bit helpers.
    void (*op)(uint32_t divisor);
    uint32_t edx, eax, divisor;
    // The 32-bit and 16-bit forms leave the quotient in EAX or AX and the remainder in EDX or DX;
    // the 8-bit forms use AL and AH and must leave EDX alone.
    uint32_t edx_out, eax_out;
};

TEST(Division, NeverTraps) {
    auto div8 = [](uint32_t d) { recomp_div8(uint8_t(d)); };
    auto idiv8 = [](uint32_t d) { recomp_idiv8(uint8_t(d)); };
    auto div16 = [](uint32_t d) { recomp_div16(uint16_t(d)); };
    auto idiv16 = [](uint32_t d) { recomp_idiv16(uint16_t(d)); };
    // Where the processor would raise a divide error, these helpers return a value. A quotient
    // that is too wide keeps its low bits: 0x200000000 / 1 gives 0. Dividing by zero gives
    // quotient 0 and the low half of the dividend as remainder. Signed division truncates, and the
    // remainder has the sign of the dividend: -7 / 2 is -3, remainder -1. The lowest dividend
    // divided by -1 needs its own handling, since that quotient overflows in C++ as well.
    const div_row rows[] = {
        {"div32", recomp_div32, 0, 100, 7, 2, 14},
        {"div32 wide dividend", recomp_div32, 1, 0, 2, 0, 0x80000000},
        {"div32 by zero", recomp_div32, 0x12345678, 0x9ABCDEF0, 0, 0x9ABCDEF0, 0},
        {"div32 truncated", recomp_div32, 2, 0, 1, 0, 0},
        {"div32 truncated max", recomp_div32, 0xFFFFFFFF, 0xFFFFFFFF, 2, 1, 0xFFFFFFFF},
        {"idiv32 negative dividend", recomp_idiv32, 0xFFFFFFFF, uint32_t(-7), 2, uint32_t(-1), uint32_t(-3)},
        {"idiv32 negative divisor", recomp_idiv32, 0, 7, uint32_t(-2), 1, uint32_t(-3)},
        {"idiv32 both negative", recomp_idiv32, 0xFFFFFFFF, uint32_t(-7), uint32_t(-2), uint32_t(-1), 3},
        {"idiv32 by zero", recomp_idiv32, 0xFFFFFFFF, 0x87654321, 0, 0x87654321, 0},
        {"idiv32 INT64_MIN by -1", recomp_idiv32, 0x80000000, 0, uint32_t(-1), 0, 0},
        {"idiv32 INT64_MIN by 1", recomp_idiv32, 0x80000000, 0, 1, 0, 0},
        {"idiv32 -2^31 by -1", recomp_idiv32, 0xFFFFFFFF, 0x80000000, uint32_t(-1), 0, 0x80000000},
        {"idiv32 by -1", recomp_idiv32, 0, 5, uint32_t(-1), 0, uint32_t(-5)},
        {"idiv32 wide dividend", recomp_idiv32, 1, 0, 3, 1, 0x55555555},
        {"div16", div16, 0xAAAA0001, 0xBBBB0000, 2, 0xAAAA0000, 0xBBBB8000},
        {"div16 by zero", div16, 0xAAAA0001, 0xBBBB1234, 0, 0xAAAA1234, 0xBBBB0000},
        {"div16 truncated", div16, 0x00000003, 0x00000000, 1, 0, 0},
        {"idiv16 negative", idiv16, 0x0000FFFF, 0x0000FFF9, 2, 0xFFFF, 0xFFFD},
        {"idiv16 INT32_MIN by -1", idiv16, 0x00008000, 0x00000000, 0xFFFF, 0, 0},
        {"div8", div8, 0, 0xCCCC0107, 2, 0, 0xCCCC0183},
        {"div8 by zero", div8, 0, 0xCCCC3456, 0, 0, 0xCCCC5600},
        {"idiv8 negative", idiv8, 0, 0x0000FFF9, 2, 0, 0x0000FFFD},
        {"idiv8 -32768 by -1", idiv8, 0, 0x00008000, 0xFF, 0, 0},
    };
    for (const div_row& r : rows) {
        // Both registers are loaded again for each row, because the previous division has
        // overwritten them.
        g_edx = r.edx;
        g_eax = r.eax;
        r.op(r.divisor);
        EXPECT_EQ(g_eax, r.eax_out) << r.name;
        EXPECT_EQ(g_edx, r.edx_out) << r.name;
    }
}

// ---------------------------------------------------------------------------
// Time-stamp counter

TEST(Rdtsc, MonotonicAtAbout733MHz) {
    recomp_set_tsc_source(xbox_ReadTimeStampCounter);  // as the kernel's start does
    auto read = [] {
        recomp_rdtsc();
        return (uint64_t(g_edx) << 32) | g_eax;
    };
    // The wall clock is read before the first count and after the last, so its span encloses that
    // of the counter. Delays between the reads can lower the measured rate; the band of 0.5 to 1.5
    // leaves room for them.
    auto wall0 = std::chrono::steady_clock::now();
    uint64_t t0 = read();
    uint64_t direct = xbox_ReadTimeStampCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t t1 = read();
    auto wall1 = std::chrono::steady_clock::now();
    // A direct reading between two made through rdtsc must fall between them, which shows that the
    // helper passes the source's count on in EDX:EAX, with both halves in place.
    EXPECT_LE(t0, direct);
    EXPECT_LE(direct, t1);
    double seconds = std::chrono::duration<double>(wall1 - wall0).count();
    double rate = double(t1 - t0) / seconds;
    EXPECT_GT(rate, 0.5 * 733333333.0);
    EXPECT_LT(rate, 1.5 * 733333333.0);
}

// ---------------------------------------------------------------------------
// Locked operations

using LockedOps = GuestMemory;

TEST_F(LockedOps, AddIncDecCmpxchgAlignedAndNot) {
    // 0x100 is aligned; 0x102 and 0x105 are not multiples of 4, and their words each spread over
    // two aligned dwords.
    for (uint32_t a : {0x100u, 0x102u, 0x105u}) {
        put32(a, 5);
        // Each operation returns the value from before it, inc and dec included: 5 becomes 8, then
        // 6, 7 and 6 again.
        EXPECT_EQ(recomp_lock_add32(a, 3), 5u) << a;
        EXPECT_EQ(recomp_lock_xadd32(a, 0xFFFFFFFE), 8u) << a;  // xadd of -2
        EXPECT_EQ(recomp_lock_inc32(a), 6u) << a;
        EXPECT_EQ(recomp_lock_dec32(a), 7u) << a;
        EXPECT_EQ(u32(a), 6u) << a;

        recomp_cmpxchg_result hit = recomp_lock_cmpxchg32(a, 6, 0xDEADBEEF);
        EXPECT_EQ(hit.old, 6u) << a;
        EXPECT_TRUE(hit.zf) << a;
        EXPECT_EQ(u32(a), 0xDEADBEEFu) << a;
        // A failed compare returns the current value and stores nothing; the word must still hold
        // 0xDEADBEEF, not 1.
        recomp_cmpxchg_result miss = recomp_lock_cmpxchg32(a, 6, 1);
        EXPECT_EQ(miss.old, 0xDEADBEEFu) << a;
        EXPECT_FALSE(miss.zf) << a;
        EXPECT_EQ(u32(a), 0xDEADBEEFu) << a;

        EXPECT_EQ(buffer_[a - 1], 0xEE) << a;
        EXPECT_EQ(buffer_[a + 4], 0xEE) << a;
        // Puts the marker back, because the addresses overlap: the byte before 0x102 belongs to
        // the word at 0x100, and the byte before 0x105 to the word at 0x102.
        std::memset(buffer_ + a, 0xEE, 4);
    }
}

TEST(UnalignedLock, IndexFromHostAddressBits) {
    struct row {
        uint64_t pointer;
        unsigned index;
    };
    // The rows fit address bits 2 to 7 XOR bits 13 to 18: 0x12346 gives 17 XOR 9 = 24, and 0x2002
    // gives 0 XOR 1 = 1. The higher bits do not count, as the long pointer with the same low part
    // shows.
    const row rows[] = {
        {0x0, 0}, {0x102, 0}, {0x1006, 1}, {0x2002, 1}, {0x12346, 24}, {0x7FFF000080012346ull, 24}, {0xFC, 63},
    };
    for (const row& r : rows)
        EXPECT_EQ(recomp_unaligned_lock_index(reinterpret_cast<void*>(uintptr_t(r.pointer))), r.index) << r.pointer;
}

// Waits up to two seconds for a flag.
bool wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

class UnalignedLockThreads : public GuestMemory {};

TEST_F(UnalignedLockThreads, XaddAtAddressEndingIn2TakesItsMutex) {
    const uint32_t a = 0x1002;
    put32(a, 41);
    // Worked out from the host address, which differs from run to run, so the index cannot be a
    // constant here.
    unsigned index = recomp_unaligned_lock_index(buffer_ + a);

    // Another mutex held: the operation is not held up.
    pthread_mutex_t* other = &g_unaligned_locks[(index + 1) & 63];
    pthread_mutex_lock(other);
    std::atomic<bool> done{false};
    uint32_t old = 0;
    std::thread first([&] {
        old = recomp_lock_xadd32(a, 1);
        done = true;
    });
    bool finished = wait_for(done);
    // Released and joined before the result is checked. Had the operation waited for this mutex
    // after all, it can now finish, and the test fails instead of hanging in join.
    pthread_mutex_unlock(other);
    first.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(old, 41u);

    // Its own mutex held: it waits until the mutex is released.
    pthread_mutex_lock(&g_unaligned_locks[index]);
    // Cleared before the second thread starts; otherwise it would still be true from the first.
    done = false;
    std::thread second([&] {
        old = recomp_lock_xadd32(a, 1);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // The first add made it 42. The second must not have touched the word while its mutex is held,
    // so this plain read does not meet a write.
    EXPECT_EQ(u32(a), 42u);
    pthread_mutex_unlock(&g_unaligned_locks[index]);
    second.join();
    EXPECT_EQ(old, 42u);
    EXPECT_EQ(u32(a), 43u);
}

class LockedOpsThreads : public GuestMemory {};

TEST_F(LockedOpsThreads, ConcurrentAddsAndCompareExchangesLoseNothing) {
    constexpr int k_threads = 4;
    constexpr int k_rounds = 20000;
    // 0x203E covers 0x203E to 0x2041 and so crosses the 64-byte line at 0x2040; 0x2002 is
    // misaligned but stays within one line.
    const uint32_t aligned = 0x3000, unaligned = 0x2002, across = 0x203E;  // across a cache line
    put32(aligned, 0);
    put32(unaligned, 0);
    put32(across, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // Captures by value: t changes while the threads run, and each thread needs its own
        // number.
        threads.emplace_back([=] {
            for (int i = 0; i < k_rounds; ++i) {
                recomp_lock_inc32(aligned);
                // Half the threads add, half loop on compare-exchange, on the
                // same unaligned word: both take the same mutex.
                uint32_t target = (i & 1) ? unaligned : across;
                // Threads 1 and 3 add, threads 0 and 2 use compare-exchange, so the two kinds
                // compete for the same words.
                if (t & 1) {
                    recomp_lock_add32(target, 1);
                } else {
                    // Adding 0 reads the word under the same lock as the other operations; a plain
                    // read of a misaligned word could catch half of a write.
                    uint32_t seen = recomp_lock_add32(target, 0);
                    for (;;) {
                        recomp_cmpxchg_result r = recomp_lock_cmpxchg32(target, seen, seen + 1);
                        if (r.zf) break;
                        // Another thread got in between. The failed exchange has already returned
                        // the current value, so the next try can use it without reading again.
                        seen = r.old;
                    }
                }
            }
        });
    }
    // The plain reads below are valid only once no thread is writing.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(u32(aligned), uint32_t(k_threads * k_rounds));
    // Each thread spends half its rounds on each misaligned word: 4 * 20000 / 2 = 40000 for each,
    // against 80000 for the aligned one. A lost update would leave a smaller total.
    EXPECT_EQ(u32(unaligned), uint32_t(k_threads * k_rounds / 2));
    EXPECT_EQ(u32(across), uint32_t(k_threads * k_rounds / 2));
}

}  // namespace
