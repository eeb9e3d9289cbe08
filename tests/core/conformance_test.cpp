// The test title's conformance scene, run as the game would run it: guest
// functions in the translator's form, called with a guest stack, checked by
// what the guest can see (registers, memory, the stack pointer).
#include "core/calls.h"
#include "core/instrumentation.h"
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "tests/support/guest_ram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t k_stack_top = 0xF7FFF0;
constexpr uint32_t k_return = 0x00011FF0;

class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.ok());
        g_xbox_code_lo = 0x11000;  // .text
        g_xbox_code_hi = 0x18CB30;
        g_esp = k_stack_top;
    }
    // call F from guest code: push the return address, run F.
    void guest_call(recomp_func f) { recomp_call_unchecked(f, k_return); }
    test_guest_ram memory;
};

TEST_F(Scene, DirectIndirectAndStubCallsKeepTheStackBalanced) {
    ::testing::internal::CaptureStderr();
    guest_call(sub_00011020);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_eax, 30u);  // 2 * 5, then 2 * 10 through the register
    EXPECT_EQ(g_esp, k_stack_top);
    // The first indirect call of the run also announces the manual lookups.
    EXPECT_NE(err.find("[STUB] sub_00020156 called (ret 4) from 0001103B\n"), std::string::npos);
    EXPECT_EQ(err.find("[ICALL]"), std::string::npos);
    EXPECT_EQ(g_icall_seen[0x11000 - k_icall_seen_base].load(), 1);
}

TEST_F(Scene, ThunkJumpsThroughMemory) {
    recomp_host_store<uint32_t>(0x0001F000, 0x00011000);
    recomp_push32(21);
    guest_call(sub_00011040);
    EXPECT_EQ(g_eax, 42u);
    EXPECT_EQ(g_esp, k_stack_top);  // ret 4 took the argument
}

TEST_F(Scene, ThunkToNoFunctionReturnsZeroAndPopsLikeItsReturn) {
    recomp_host_store<uint32_t>(0x0001F000, 0x00011010);  // inside a function, not an entry
    recomp_push32(21);
    g_eax = 99;
    ::testing::internal::CaptureStderr();
    guest_call(sub_00011040);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_eax, 0u);
    EXPECT_EQ(g_esp, k_stack_top);  // the return site does not pop, so the jump's ret 4 does
    EXPECT_NE(err.find("[ICALL] Failed to resolve VA 0x00011010"), std::string::npos);
}

TEST_F(Scene, InstrumentedEntriesCountTicks) {
    const uint32_t before = g_recomp_tick.load();
    ::testing::internal::CaptureStderr();
    guest_call(sub_00011020);  // itself and its two calls of the leaf
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_recomp_tick.load() - before, 3u);
}

TEST_F(Scene, X87CompareWithNaNIsUnordered) {
    recomp_storef(0x30000, 1.0f);
    recomp_stored(0x30008, __builtin_nan(""));
    g_fp_top = 0;
    g_eax = 0xABCD0000;
    guest_call(sub_00011100);
    EXPECT_EQ(g_fp_cmp, 2);
    EXPECT_EQ(g_fp_top, 0);                  // fcomp popped what fld pushed
    EXPECT_EQ(g_eax, 0xABCD0000u | 0x4500);  // C3 C2 C0, TOP 0, upper half kept
    EXPECT_EQ(g_esp, k_stack_top);
}

TEST_F(Scene, FistpFollowsTheControlWordsRounding) {
    struct row {
        uint16_t control_word;
        double value;
        uint32_t stored;
    };
    const row rows[] = {
        {0x037F, -2.5, uint32_t(-2)},
        {0x037F, 3.5, 4},
        {0x0F7F, -2.5, uint32_t(-2)},
        {0x077F, -2.5, uint32_t(-3)},
        {0x0B7F, 2.1, 3},
        {0x037F, 3e9, 0x80000000},
        {0x037F, __builtin_nan(""), 0x80000000},
    };
    for (const row& r : rows) {
        recomp_store16(0x30010, r.control_word);
        recomp_stored(0x30018, r.value);
        guest_call(sub_00011120);
        EXPECT_EQ(recomp_load32(0x30020), r.stored) << r.value << " with " << std::hex << r.control_word;
    }
    g_fp_control_word = 0x037F;
}

TEST_F(Scene, SseConversionsRoundAndTruncate) {
    struct row {
        float value;
        uint32_t rounded, truncated;
    };
    const row rows[] = {{2.5f, 2, 2},
                        {-1.5f, uint32_t(-2), uint32_t(-1)},
                        {3e9f, 0x80000000, 0x80000000},
                        {__builtin_nanf(""), 0x80000000, 0x80000000}};
    for (const row& r : rows) {
        recomp_storef(0x30024, r.value);
        guest_call(sub_00011140);
        EXPECT_EQ(g_eax, r.rounded) << r.value;
        EXPECT_EQ(g_ecx, r.truncated) << r.value;
    }
}

TEST_F(Scene, RepMovsRepeatsAnOverlappingPatternAndRepStosFills) {
    recomp_store32(0x31000, 0x11111111);
    guest_call(sub_00011160);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(recomp_load32(0x31000 + 4 * i), 0x11111111u) << i;
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(recomp_load8(0x32000 + i), 0xAA) << i;
    EXPECT_EQ(recomp_load8(0x32010), 0);
    EXPECT_EQ(g_ecx, 0u);
    EXPECT_EQ(g_esi, 0x31010u);
    EXPECT_EQ(g_edi, 0x32010u);
}

TEST_F(Scene, DivisionNeverTraps) {
    guest_call(sub_00011180);
    EXPECT_EQ(g_ebx, 0x80000000u);  // -2^31 / -1 does not fit: truncated
    EXPECT_EQ(g_esi, 0u);
    EXPECT_EQ(g_eax, 0u);  // divide by zero: quotient 0
    EXPECT_EQ(g_edx, 2u);  // and the dividend's low half
}

TEST_F(Scene, LockedOperationsOnAlignedAndUnalignedWords) {
    recomp_store32(0x33002, 40);
    recomp_store32(0x33008, 9);
    guest_call(sub_000111A0);
    EXPECT_EQ(g_ecx, 40u);  // xadd gave the old value
    EXPECT_EQ(recomp_load32(0x33002), 45u);
    EXPECT_EQ(g_eax, 9u);  // cmpxchg: equal, so stored
    EXPECT_EQ(recomp_load32(0x33008), 1u);
}

}  // namespace
