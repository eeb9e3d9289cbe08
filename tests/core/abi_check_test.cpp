// The callee-saved register check of translated calls, run on the test
// title's functions: a callee that clobbers EBX is caught (and repaired
// when asked), reported once, counted always; the exempt helpers are never
// checked; and the guest's long jump comes back across checked calls to
// the frame of its setjmp, and never into a frame that has returned.
#include "core/abi_check.h"
#include "core/calls.h"
#include "core/guest_jmp.h"
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "tests/support/guest_ram.h"
#include "tests/support/text_count.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t k_stack_top = 0xF7FFF0;
constexpr uint32_t k_return = 0x00011FF0;
constexpr uint32_t k_exempt_frame_setup = 0x0017D1F8;
constexpr uint32_t k_checked_target = 0x00123400;
constexpr uint32_t k_longjmp_thunk = 0x00123500;
constexpr uint32_t k_fenced_thunk = 0x00123600;

// A callee that keeps ESP right but not EBX, and one that never pops its
// return address and clobbers ESI.
void clobbers_ebx() {
    g_ebx = 0xBAD0BAD0;
    g_esp += 4;
}
void keeps_its_return_address() { g_esi = 0x7777; }

// The guest's longjmp as a replacement makes it: back to the setjmp of the
// buffer at 0x34100 with the value stored at 0x34014.
void guest_longjmp() {
    g_ebx = 0x9999;  // what the jump must undo
    recomp_guest_longjmp(0x00034100, recomp_load32(0x00034014));
    g_esp += 4;  // no slot: an ordinary return
}

// Host code that runs guest code inside a fence, as the kernel runs an APC:
// a long jump to the setjmp outside is refused; inside, the setjmp and its
// long jump of the same buffer work as anywhere.
uint32_t g_refused = 99, g_inner_ecx;
void fenced_guest_code() {
    const int fence = recomp_jmp_fence_up();
    g_refused = uint32_t(recomp_guest_longjmp(0x00034100, 5));
    recomp_store32(0x00034010, k_longjmp_thunk);
    recomp_store32(0x00034014, 7);
    recomp_call(sub_00011F00, 0x00011F00, 0x00011FF8);
    g_inner_ecx = g_ecx;
    recomp_jmp_fence_down(fence);
    g_eax = 0x4242;  // what the outer call site goes on with
    g_esp += 4;
}

recomp_func test_targets(uint32_t address) {
    if (address == k_exempt_frame_setup || address == k_checked_target) return clobbers_ebx;
    if (address == k_longjmp_thunk) return guest_longjmp;
    if (address == k_fenced_thunk) return fenced_guest_code;
    return nullptr;
}

class AbiCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.ok());
        g_xbox_code_lo = 0x11000;
        g_xbox_code_hi = 0x27E920;
        g_esp = k_stack_top;
        g_recomp_abi_check = 1;
        recomp_set_kernel_lookup(test_targets);
    }
    void TearDown() override {
        recomp_set_kernel_lookup(nullptr);
        g_recomp_abi_check = 0;
        g_recomp_abi_restore = 0;
    }
    test_guest_ram_checked memory;
};

TEST_F(AbiCheck, ClobberedEbxIsReportedOnceRepairedAndCounted) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the offence table only grows
    for (int restore : {0, 1}) {
        SCOPED_TRACE(restore ? "with the repair" : "without the repair");
        g_recomp_abi_restore = restore;
        ::testing::internal::CaptureStderr();
        recomp_call_unchecked(sub_00011E80, k_return);  // mov ebx, 5; call 00011E60; mov eax, ebx
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_esp, k_stack_top);
        EXPECT_EQ(g_eax, restore ? 5u : 0xBAD0BAD0u) << "EBX after the call, as the caller goes on with it";
        if (!restore) {
            EXPECT_EQ(
                err,
                "[ABI] sub_00011E60: ebx\n"
                "      ebx 00000005->BAD0BAD0 esi 00000000->00000000 edi 00000000->00000000 esp 00F7FFE8->00F7FFEC\n"
                "      esp delta +4, recent icall targets: 00000000 00000000 00000000 00000000\n");
        } else {
            EXPECT_EQ(err, "") << "a callee is reported once";
        }
    }
    EXPECT_EQ(g_abi_events.load(), 2u);
    EXPECT_EQ(g_recomp_abi_repairs.load(), 1u);
    ASSERT_EQ(g_abi_count.load(), 1);
    EXPECT_EQ(g_abi_seen[0].load(), 0x00011E60u);
    EXPECT_EQ(g_abi_hits[0].load(), 2u);
}

TEST_F(AbiCheck, AStackLeftShortIsNamedAndNeverRepaired) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the offence table only grows
    g_recomp_abi_restore = 1;
    g_esi = 0x1234;
    ::testing::internal::CaptureStderr();
    recomp_call(keeps_its_return_address, 0x00012000, k_return);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ABI] sub_00012000: esi esp(epilogue never ran)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("      esp delta +0, recent icall targets:"), std::string::npos) << err;
    EXPECT_EQ(g_esi, 0x7777u) << "a frame that is not the caller's is not repaired";
    EXPECT_EQ(g_recomp_abi_repairs.load(), 0u);
}

TEST_F(AbiCheck, IndirectTransfersToTheExemptHelpersAreNotChecked) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the offence table only grows
    ::testing::internal::CaptureStderr();
    recomp_icall(k_exempt_frame_setup, k_return);
    EXPECT_EQ(g_ebx, 0xBAD0BAD0u);
    g_ebx = 1;
    recomp_ijump(k_exempt_frame_setup, g_esp + 4);
    g_ebx = 1;
    recomp_icall(k_checked_target, k_return);
    g_ebx = 1;
    recomp_ijump(k_checked_target, g_esp + 4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[ABI] sub_"), 1) << err;
    EXPECT_NE(err.find("[ABI] sub_00123400: ebx\n"), std::string::npos) << err;
    EXPECT_EQ(g_abi_events.load(), 2u) << "the checked call and the checked jump";
}

// The table lists 32 callees; the 33rd and later are counted only. Every
// 256th offence prints the summary, largest counts first.
TEST_F(AbiCheck, FullTableAndThePeriodicSummary) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the offence table only grows
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 33; i++) recomp_abi_violation_log(0x00020000 + 16 * i, g_ebx, g_esi, g_edi, g_esp);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[ABI] sub_"), 32);
    EXPECT_EQ(err.find("sub_00020200"), std::string::npos) << "the 33rd callee is not printed";
    EXPECT_EQ(g_abi_count.load(), 32);
    ::testing::internal::CaptureStderr();
    for (int i = 33; i < 255; i++) recomp_abi_violation_log(0x00020010, g_ebx, g_esi, g_edi, g_esp);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    recomp_abi_violation_log(0x00020020, g_ebx, g_esi, g_edi, g_esp);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[ABI] 256 calls came back with a callee-saved register changed; 0 repaired. By callee:\n"
                        "        sub_00020010  223 time(s)\n"
                        "        sub_00020020  2 time(s)\n"
                        "        sub_00020000  1 time(s)\n",
                        0),
              0u)
        << err;
    EXPECT_EQ(count_of(err, " time(s)\n"), 12);
    EXPECT_EQ(g_abi_hits[1].load(), 223u) << "a summary leaves the counts as they were";
}

// sub_00011F00: the guest's setjmp on the buffer at 0x34100, then (when it
// returned 0) a call through [0x34010] to the long jump.
TEST_F(AbiCheck, GuestLongJumpComesBackAcrossCheckedCalls) {
    recomp_store32(0x00034010, k_longjmp_thunk);
    for (uint32_t value : {0u, 5u}) {
        SCOPED_TRACE(value);
        recomp_store32(0x00034014, value);
        g_ebx = 0x1111;
        g_esi = 0x2222;
        g_edi = 0x3333;
        g_seh_ebp = g_ebp = 0x4444;
        ::testing::internal::CaptureStderr();
        recomp_call(sub_00011F00, 0x00011F00, k_return);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[ABI]"), std::string::npos)
            << "the registers came back whole";
        EXPECT_EQ(g_ecx, value == 0 ? 1u : value) << "setjmp's second return";
        EXPECT_EQ(g_ebx, 0x1111u);
        EXPECT_EQ(g_esi, 0x2222u);
        EXPECT_EQ(g_edi, 0x3333u);
        EXPECT_EQ(g_seh_ebp, 0x4444u);
        EXPECT_EQ(g_ebp, 0x4444u);
        EXPECT_EQ(g_esp, k_stack_top);
        EXPECT_EQ(recomp_setjmp_slots_used(), 0) << "the slot ended with its frame";
    }
    // The frame of that setjmp has returned: a long jump to its buffer
    // finds no slot and returns, instead of landing in a dead frame.
    EXPECT_EQ(recomp_guest_longjmp(0x00034100, 1), 0);
    EXPECT_EQ(recomp_guest_longjmp(0x00034200, 1), 0);
}

// A long jump never passes a fence of host code: refused (0), the setjmp
// outside goes on as if nothing had jumped, and the slots made inside end
// with the fence.
TEST_F(AbiCheck, GuestLongJumpNeverPassesAFence) {
    recomp_store32(0x00034010, k_fenced_thunk);
    g_ebx = 0x1111;
    recomp_call(sub_00011F00, 0x00011F00, k_return);
    EXPECT_EQ(g_refused, 0u);
    EXPECT_EQ(g_inner_ecx, 7u) << "the long jump inside the fence came back to its setjmp";
    EXPECT_EQ(g_ecx, 0x4242u) << "the outer call site went on after the call, with no jump";
    EXPECT_EQ(g_esp, k_stack_top);
    EXPECT_EQ(recomp_setjmp_slots_used(), 0);
}

}  // namespace
