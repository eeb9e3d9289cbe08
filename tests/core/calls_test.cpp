// Indirect calls and jumps of translated code: the code-range test, the
// lookup through the dispatch table, the records they leave, the reports of
// targets that fail, and the stack repair after a failure.
#include "core/calls.h"
#include "tests/support/guest_ram.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t k_code_lo = 0x11000, k_code_hi = 0x27E920;

// SetUp gives each test the same code range and stack pointer. Nothing is put back afterwards, so
// a test may set g_xbox_code_hi to 0 and leave it so.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test writes through a ram
        // pointer that was never set.
        ASSERT_TRUE(memory.ok());
        ram = memory.bytes;
        g_xbox_code_lo = k_code_lo;
        g_xbox_code_hi = k_code_hi;
        g_esp = 0xF7FFF0;
    }
    // A return site at guest 0x20000 with the given first bytes.
    void return_site(std::initializer_list<uint8_t> bytes) {
        uint32_t at = k_site;
        // Only the given bytes are written; what an earlier, longer sequence left after them
        // stays.
        for (uint8_t b : bytes) ram[at++] = b;
    }
    static constexpr uint32_t k_site = 0x20000;
    test_guest_ram memory;
    uint8_t* ram = nullptr;
};

TEST_F(Calls, ResolvedCallRunsTheTargetAndRecordsIt) {
    constexpr uint32_t k_leaf = 0x00011000;  // the test title's stdcall leaf: doubles its argument, ret 4
    // The counter runs on across tests in one process, so only its growth is compared.
    const uint64_t calls_before = g_icall_count.load();
    // The argument goes on the stack before the call pushes its return address. The leaf's ret 4
    // takes both off, which brings ESP back to 0xF7FFF0.
    recomp_push32(21);
    recomp_icall(k_leaf, k_site);
    EXPECT_EQ(g_eax, 42u);
    EXPECT_EQ(g_esp, 0xF7FFF0u);
    EXPECT_EQ(g_icall_count.load(), calls_before + 1);
    // The trace is a ring of 16 whose index is already past the newest entry: at index 16 that
    // entry is in slot 15, at 17 in slot 0.
    EXPECT_EQ(g_icall_trace[(g_icall_trace_idx.load() - 1) & 15].load(), k_leaf);
    // The seen map holds 1 for a target that was found and 2 for one whose lookup failed; a target
    // refused as not code leaves it at 0.
    EXPECT_EQ(g_icall_seen[k_leaf - k_icall_seen_base].load(), 1);
}

TEST_F(Calls, TargetOutsideTheCodeIsSkippedWithoutALookup) {
    // A nonzero value beforehand shows that the skipped call itself sets EAX to 0.
    g_eax = 0x1234;
    ::testing::internal::CaptureStderr();
    recomp_icall(0x00010FFF, k_site);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_esp, 0xF7FFF0u);
    EXPECT_EQ(g_eax, 0u);
    EXPECT_EQ(g_icall_seen[0x00010FFF - k_icall_seen_base].load(), 0);
    EXPECT_NE(err.find("[ICALL] not-code target 0x00010FFF called from site 0x00020000\n"), std::string::npos);
    EXPECT_NE(err.find("[ICALL] target 0x00010FFF is not code -- skipped 1 time(s)"), std::string::npos);
}

TEST_F(Calls, WithoutACodeRangeNothingIsRefusedAsNotCode) {
    // An upper bound of 0 turns the range test off, so the address refused in the test above now
    // reaches the lookup and is marked 2.
    g_xbox_code_hi = 0;
    ::testing::internal::CaptureStderr();
    recomp_icall(0x00010FFF, k_site);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ICALL] Failed to resolve VA 0x00010FFF"), std::string::npos);
    EXPECT_EQ(g_icall_seen[0x00010FFF - k_icall_seen_base].load(), 2);
}

TEST_F(Calls, UnresolvedTargetsMarkTheSeenMapOnlyInsideIt) {
    ::testing::internal::CaptureStderr();
    recomp_icall(0x00123456, k_site);
    g_xbox_code_hi = 0;
    // This is the first address past the end of the map. The range test must be off, or it could
    // refuse the target before the bound of the map matters.
    recomp_icall(k_icall_seen_base + k_icall_seen_size, k_site);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_icall_seen[0x00123456 - k_icall_seen_base].load(), 2);
    EXPECT_EQ(g_esp, 0xF7FFF0u);
    EXPECT_EQ(count_of(err, "  Recent ICALL targets:\n"), 2);
}

TEST_F(Calls, FailureReportsAreBudgeted) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; i++) recomp_icall(0x00123458, k_site);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Six lines for 2000 failures: four with the recent targets, then one each at the 1000th and
    // the 2000th.
    EXPECT_EQ(count_of(err, "[ICALL] Failed to resolve VA 0x00123458"), 6);
    EXPECT_EQ(count_of(err, "  Recent ICALL targets:\n"), 4);
    EXPECT_EQ(count_of(err, "  (1000 times for this address)\n"), 1);
    EXPECT_EQ(count_of(err, "  (2000 times for this address)\n"), 1);
}

TEST_F(Calls, NotCodeReportsStopAtSixteenTargets) {
    ::testing::internal::CaptureStderr();
    // This output is dropped unchecked, so it does not matter whether an earlier test already used
    // up part of the budget.
    for (uint32_t t = 0; t < 16; t++) recomp_icall(0x1000 + t, k_site);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    recomp_icall(0x2000, k_site);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_esp, 0xF7FFF0u);
}

// skip_esp with ESP at the pushed return address S and A = S + 4 + 8.
TEST_F(Calls, StackRepairReadsTheReturnSite) {
    struct site {
        std::initializer_list<uint8_t> bytes;
        uint32_t code_hi;
        bool caller_pops;
    };
    // The site pops the arguments itself if it starts with an add to ESP of at least the 8 bytes
    // between S + 4 and A. So 8 and 12 count, 4 is too small, and 0x80 is a signed byte, -128. The
    // 81 C4 form carries a 32-bit amount.
    const site sites[] = {
        {{0x83, 0xC4, 0x08}, k_code_hi, true},
        {{0x83, 0xC4, 0x0C}, k_code_hi, true},
        {{0x83, 0xC4, 0x04}, k_code_hi, false},
        {{0x83, 0xC4, 0x80}, k_code_hi, false},
        {{0x81, 0xC4, 0x08, 0, 0, 0}, k_code_hi, true},
        {{0x90, 0x90, 0x90}, k_code_hi, false},
        {{0x83, 0xC4, 0x08}, 0, false},
    };
    for (const site& s : sites) {
        return_site(s.bytes);
        g_xbox_code_hi = s.code_hi;
        g_esp = 0x8000;
        recomp_host_store<uint32_t>(0x8000, k_site);
        const uint32_t a = 0x8000 + 4 + 8;
        EXPECT_EQ(recomp_icall_skip_esp(a), s.caller_pops ? 0x8004u : a) << int(*s.bytes.begin());
    }
    g_esp = 0x8000;
    // With no argument bytes, S + 4 and A are the same address, so either answer is 0x8004.
    EXPECT_EQ(recomp_icall_skip_esp(0x8004), 0x8004u);
    EXPECT_EQ(recomp_icall_skip_esp(0x8000 + 4 + 1028), 0x8000u + 4 + 1028);  // too deep to judge
}

// A failed jump repairs the stack as a failed call does.
TEST_F(Calls, UnresolvedJumpReturnsWithTheCallRepair) {
    ::testing::internal::CaptureStderr();
    for (bool caller_pops : {true, false}) {
        return_site(caller_pops ? std::initializer_list<uint8_t>{0x83, 0xC4, 0x08}
                                : std::initializer_list<uint8_t>{0x90, 0x90, 0x90});
        g_esp = 0x8000;
        recomp_host_store<uint32_t>(0x8000, k_site);
        g_eax = 7;
        // The second argument is ESP as the target's own ret 8 would leave it, 0x800C. It is used
        // unless the return site pops the 8 bytes, in which case ESP stops at 0x8004.
        recomp_ijump(0x00123460, 0x8000 + 4 + 8);
        EXPECT_EQ(g_esp, caller_pops ? 0x8004u : 0x800Cu);
        EXPECT_EQ(g_eax, 0u);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_icall_seen[0x00123460 - k_icall_seen_base].load(), 2);
}

TEST_F(Calls, ReturnsPopTheirBytes) {
    g_esp = 0x1000;
    // The return address goes too: 0x1000 + 4 + 8 = 0x100C.
    recomp_ret(8);
    EXPECT_EQ(g_esp, 0x100Cu);
    recomp_ret(0);
    EXPECT_EQ(g_esp, 0x1010u);
}

TEST_F(Calls, VerboseRingKeepsTheLast256OldestFirst) {
    for (uint32_t i = 0; i < 300; i++) recomp_icallv_record(0x11000 + i, 0x100, 0x104, i, 0x20000);
    ::testing::internal::CaptureStderr();
    recomp_icallv_dump();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so nothing may be printed
    // before this heading.
    EXPECT_EQ(err.rfind("[ICALLV] last 256 indirect calls (oldest first):\n", 0), 0u);
    EXPECT_EQ(count_of(err, " from 00020000 esp 00000100->00000104 (+4) eax="), 256);
    EXPECT_LT(err.find("   0001102C from"), err.find("   0001102D from"));  // 300 - 256 = 44 = 0x2C
    EXPECT_EQ(err.find("   0001102B from"), std::string::npos);
}

}  // namespace
