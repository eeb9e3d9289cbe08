// The test title's conformance scene, run as the game would run it: guest
// functions in the translator's form, called with a guest stack, checked by
// what the guest can see (registers, memory, the stack pointer).
#include "core/calls.h"
#include "core/instrumentation.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>

void sub_00011020();
void sub_00011040();

namespace {

constexpr uint32_t k_stack_top = 0xF7FFF0;
constexpr uint32_t k_return = 0x00011FF0;

class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        ram = static_cast<uint8_t*>(mmap(nullptr, k_ram, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        ASSERT_NE(ram, MAP_FAILED);
        g_xbox_mem_offset = ram;
        g_xbox_code_lo = 0x11000;  // .text
        g_xbox_code_hi = 0x18CB30;
        g_esp = k_stack_top;
    }
    void TearDown() override { munmap(ram, k_ram); }
    // call F from guest code: push the return address, run F.
    void guest_call(recomp_func f) { recomp_call(f, k_return); }
    static constexpr size_t k_ram = 64 << 20;
    uint8_t* ram = nullptr;
};

TEST_F(Scene, DirectIndirectAndStubCallsKeepTheStackBalanced) {
    ::testing::internal::CaptureStderr();
    guest_call(sub_00011020);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_eax, 30u);  // 2 * 5, then 2 * 10 through the register
    EXPECT_EQ(g_esp, k_stack_top);
    EXPECT_EQ(err, "[STUB] sub_00020156 called (ret 4) from 0001103B\n");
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

}  // namespace
