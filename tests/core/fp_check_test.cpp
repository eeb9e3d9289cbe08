// The x87 stack-depth check on the test title's functions: a float returned
// on the x87 stack is expected and left out of the report, a function that
// pops one value too many is listed, one whose exits disagree is marked,
// and the report tells how much of the run it could follow.
#include "core/fp_check.h"
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "tests/support/guest_ram.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t k_return = 0x00011FF0;

// In the translator's form: one value more on one path, one fewer on the other.
bool g_push_this_time;
void sub_00012100() {
    recomp_entry("sub_00012100", 0x00012100);
    if (g_push_this_time)
        recomp_fld_f64(2.0);
    else
        recomp_fpop();
    recomp_exit("sub_00012100", 0x00012100);
    recomp_ret(0);
}

std::string summary() {
    ::testing::internal::CaptureStderr();
    recomp_fp_summary();
    return ::testing::internal::GetCapturedStderr();
}

class FpCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.ok());
        g_esp = 0xF7FFF0;
        g_recomp_fpcheck = 1;
    }
    void TearDown() override { g_recomp_fpcheck = 0; }
    void call(recomp_func f) { recomp_call_unchecked(f, k_return); }
    test_guest_ram memory;
};

TEST_F(FpCheck, ReportListsTheFunctionsThatChangeTheDepth) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the tallies only grow
    EXPECT_EQ(summary(),
              "[FPU] 0 returns out of 0 calls changed the x87 stack depth, over 0 function(s)\n"
              "[FPU]   coverage: 0 shadow stack(s) abandoned (OFTEN -- a clean result below means little)\n"
              "[FPU]   nothing at all.\n");
    call(sub_00011EA0);  // fld1: a float returned
    call(sub_00011EA0);
    call(sub_00011EC0);  // pops what it never pushed
    g_push_this_time = true;
    call(sub_00012100);
    g_push_this_time = false;
    call(sub_00012100);
    call(sub_00011000);  // balanced
    EXPECT_EQ(summary(),
              "[FPU] 5 returns out of 6 calls changed the x87 stack depth, over 3 function(s)\n"
              "[FPU]   coverage: 0 shadow stack(s) abandoned (rare, so a clean result below means something)\n"
              "[FPU]   2 of them are plain float returns from 1 function(s) -- expected, not shown\n"
              "[FPU]   sub_00012100  -1 deeper x1 +1 deeper x1   <-- its paths disagree\n"
              "[FPU]   sub_00011EC0  -1 deeper x1\n");
}

TEST_F(FpCheck, ExitsItCannotPairAbandonTheShadowStack) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the tallies only grow
    // The entry lies 65 frames down, beyond the search: the thread's shadow
    // stack is given up and counted.
    recomp_fp_enter(0x00011000);
    for (uint32_t i = 0; i < 64; i++) recomp_fp_enter(0x00020000 + i);
    recomp_fp_exit(0x00011000);
    EXPECT_EQ(g_fpv_resets.load(), 1u);
    // From an empty shadow stack an exit finds nothing and counts nothing.
    recomp_fp_exit(0x00011000);
    EXPECT_EQ(g_fpv_resets.load(), 1u);
    // 64 frames down is within reach; the frames above were left by tail
    // jumps and are dropped with it.
    recomp_fp_enter(0x00011000);
    for (uint32_t i = 0; i < 63; i++) recomp_fp_enter(0x00020000 + i);
    g_fp_top = (g_fp_top + 1) & 7;
    recomp_fp_exit(0x00011000);
    EXPECT_EQ(g_fpv_resets.load(), 1u);
    EXPECT_EQ(g_fpv_events.load(), 1u);
    EXPECT_NE(summary().find("[FPU]   sub_00011000  -1 deeper x1\n"), std::string::npos);
}

TEST_F(FpCheck, EveryFiveHundredthTickReportsWhileTheCheckIsOn) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the tick count only grows
    auto ticks = [](int n) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < n; i++) recomp_fp_report();
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(ticks(499), "");
    EXPECT_EQ(ticks(1).rfind("[FPU] 0 returns out of 0 calls", 0), 0u);
    g_recomp_fpcheck = 0;
    EXPECT_EQ(ticks(1000), "");
}

}  // namespace
