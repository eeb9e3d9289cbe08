// Guest memory access forms and the MMIO window, on a 4 GB reservation of
// which only the pages a test touches are accessible; and the stubs of
// untranslated addresses.
#include "core/guest_memory.h"
#include "core/mmio.h"
#include "program/stub_facts.h"
#include "core/stubs.h"
#include "core/translated.h"
#include "tests/support/guest_ram.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct device_access {
    char kind;  // 'r' or 'w'
    uint32_t address;
    uint32_t value;
    int width;
    bool operator==(const device_access&) const = default;
};

std::vector<device_access> g_log;
uint32_t g_next_read = 0x11223344;

uint32_t recording_read(uint32_t address, int width) {
    g_log.push_back({'r', address, 0, width});
    return g_next_read;
}
void recording_write(uint32_t address, uint32_t value, int width) {
    // The store has landed in guest memory before the router runs.
    uint32_t landed = 0;
    memcpy(&landed, guest_host(address), size_t(width));
    EXPECT_EQ(landed, value & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1));
    g_log.push_back({'w', address, value, width});
}

class GuestMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(space.ok());
        base = space.bytes;
        for (uint32_t page : {0x00000000u, 0xFE7FF000u, 0xFE800000u, 0xFEDFF000u, 0xFEE00000u})
            ASSERT_TRUE(space.open(page, 4096));
        g_recomp_mmio_read_fn = recording_read;
        g_recomp_mmio_write_fn = recording_write;
        g_log.clear();
    }
    void TearDown() override {
        g_recomp_mmio_read_fn = nullptr;
        g_recomp_mmio_write_fn = nullptr;
    }
    test_guest_space space;
    uint8_t* base = nullptr;
};

TEST_F(GuestMemory, OnlyTheSixMegabytesFromFE800000AreDevices) {
    struct edge {
        uint32_t address;
        bool device;
    };
    const edge edges[] = {
        {0xFE7FFFFC, false}, {0xFE800000, true}, {0xFEDFFFFC, true}, {0xFEE00000, false}, {0x00000010, false},
    };
    for (const edge& e : edges) {
        g_log.clear();
        recomp_host_store<uint32_t>(e.address, 0xCAFEF00D);
        uint32_t v = recomp_load32(e.address);
        if (e.device) {
            EXPECT_EQ(v, g_next_read) << std::hex << e.address;
            EXPECT_EQ(g_log, (std::vector<device_access>{{'r', e.address, 0, 4}}));
        } else {
            EXPECT_EQ(v, 0xCAFEF00Du) << std::hex << e.address;
            EXPECT_TRUE(g_log.empty()) << std::hex << e.address;
        }
    }
}

TEST_F(GuestMemory, WideAccessesInTheWindowAreTwoDeviceWordsLowFirst) {
    g_next_read = 0x89ABCDEF;
    EXPECT_EQ(recomp_load64(0xFE800010), 0x89ABCDEF89ABCDEFull);
    recomp_store64(0xFE800020, 0x0123456789ABCDEFull);
    EXPECT_EQ(g_log, (std::vector<device_access>{{'r', 0xFE800010, 0, 4},
                                                 {'r', 0xFE800014, 0, 4},
                                                 {'w', 0xFE800020, 0x89ABCDEF, 4},
                                                 {'w', 0xFE800024, 0x01234567, 4}}));
    g_next_read = 0x11223344;
}

TEST_F(GuestMemory, NarrowStoresAndReadModifyWrite) {
    recomp_store8(0xFE800001, 0xAB);
    recomp_store16(0xFE800002, 0xBEEF);
    // inc dword [A] in the window: device read, add, device write.
    recomp_store32(0xFE800004, recomp_load32(0xFE800004) + 1);
    EXPECT_EQ(g_log, (std::vector<device_access>{{'w', 0xFE800001, 0xAB, 1},
                                                 {'w', 0xFE800002, 0xBEEF, 2},
                                                 {'r', 0xFE800004, 0, 4},
                                                 {'w', 0xFE800004, 0x11223345, 4}}));
}

// A push or single-step store into the window reaches the device and does
// not read it first.
TEST_F(GuestMemory, PushIntoTheWindowIsADeviceWriteWithoutARead) {
    g_esp = 0xFE800008;
    recomp_push32(0x5A5A5A5A);
    EXPECT_EQ(g_esp, 0xFE800004u);
    EXPECT_EQ(g_log, (std::vector<device_access>{{'w', 0xFE800004, 0x5A5A5A5A, 4}}));
}

TEST_F(GuestMemory, PointerHelpersReadDevicesIntoAScratchCell) {
    recomp_host_store<uint32_t>(0x100, 0x01020304);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(static_cast<uint32_t*>(recomp_p32(0x100))), base + 0x100);
    uint32_t* cell = recomp_p32(0xFE800100);
    EXPECT_NE(reinterpret_cast<uint8_t*>(cell), base + 0xFE800100);
    EXPECT_EQ(*cell, g_next_read);
    g_next_read = 0xFFFFFFAB;
    EXPECT_EQ(*recomp_p8(0xFE800101), 0xAB);
    EXPECT_EQ(*recomp_p64(0xFE800108), 0xFFFFFFABFFFFFFABull);
    g_next_read = 0x11223344;
}

// The translator's pointer form: a store through *recomp_pN(a) is the
// store form (a device write with no read before it), a compound
// assignment reads and then writes, and in RAM each is a host access.
TEST_F(GuestMemory, StoresInThePointerFormReachTheDevice) {
    struct row {
        const char* form;
        void (*run)();
        std::vector<device_access> log;
    };
    const row rows[] = {
        {"*p32 = v", [] { *recomp_p32(0xFE800100) = 0xCAFEF00D; }, {{'w', 0xFE800100, 0xCAFEF00D, 4}}},
        {"*p16 = v", [] { *recomp_p16(0xFE800102) = 0xBEEF; }, {{'w', 0xFE800102, 0xBEEF, 2}}},
        {"*p8 = v", [] { *recomp_p8(0xFE800103) = 0x7F; }, {{'w', 0xFE800103, 0x7F, 1}}},
        {"*p64 = v",
         [] { *recomp_p64(0xFE800108) = 0x1122334455667788ull; },
         {{'w', 0xFE800108, 0x55667788, 4}, {'w', 0xFE80010C, 0x11223344, 4}}},
        {"*p32 += 1",
         [] { *recomp_p32(0xFE800110) += 1; },
         {{'r', 0xFE800110, 0, 4}, {'w', 0xFE800110, 0x11223345, 4}}},
        {"(*p32)++", [] { (*recomp_p32(0xFE800110))++; }, {{'r', 0xFE800110, 0, 4}, {'w', 0xFE800110, 0x11223345, 4}}},
        {"*p32 = *p32",
         [] { *recomp_p32(0xFE800120) = *recomp_p32(0xFE800124); },
         {{'r', 0xFE800124, 0, 4}, {'w', 0xFE800120, 0x11223344, 4}}},
        {"p32[2] = v", [] { recomp_p32(0xFE800130)[2] = 5; }, {{'w', 0xFE800138, 5, 4}}},
    };
    for (const row& r : rows) {
        g_log.clear();
        r.run();
        EXPECT_EQ(g_log, r.log) << r.form;
    }
    g_log.clear();
    *recomp_p32(0x200) = 0x01020304;
    *recomp_p32(0x200) += 0x10;
    (*recomp_p8(0x200))--;
    EXPECT_EQ(recomp_host_load<uint32_t>(0x200), 0x01020313u);
    EXPECT_EQ(uint32_t(*recomp_p32(0x200)), 0x01020313u);
    EXPECT_TRUE(g_log.empty()) << "RAM never reaches the router";
}

// Single string elements, and each element of rep stos, use the access
// forms; the block copy does not (it acts on host memory).
TEST_F(GuestMemory, StringElementsReachTheDevice) {
    g_df = 0;
    g_esi = 0xFE800010;
    g_edi = 0xFE800020;
    g_eax = 0xA1B2C3D4;
    recomp_movs32();
    recomp_stos16();
    g_ecx = 2;
    g_df = 1;
    recomp_rep_stos32();
    g_df = 0;
    EXPECT_EQ(g_log, (std::vector<device_access>{{'r', 0xFE800010, 0, 4},
                                                 {'w', 0xFE800020, 0x11223344, 4},
                                                 {'w', 0xFE800024, 0xC3D4, 2},
                                                 {'w', 0xFE800026, 0xA1B2C3D4, 4},
                                                 {'w', 0xFE800022, 0xA1B2C3D4, 4}}));
    EXPECT_EQ(g_edi, 0xFE80001Eu);
}

TEST_F(GuestMemory, WithoutARouterTheWindowIsPlainMemory) {
    g_recomp_mmio_read_fn = nullptr;
    g_recomp_mmio_write_fn = nullptr;
    recomp_store32(0xFE800040, 0xDEADBEEF);
    EXPECT_EQ(recomp_host_load<uint32_t>(0xFE800040), 0xDEADBEEFu);
    EXPECT_EQ(recomp_load16(0xFE800040), 0xBEEF);
}

TEST_F(GuestMemory, FsAddressesWrap) {
    g_fs_base = 0xFFFFFFF0;
    EXPECT_EQ(recomp_fs(0x20), 0x10u);
    g_fs_base = 0x1000;
}

// The access forms keep the base in a register for a whole function; a
// change of base in the same function (and in each pass of a loop) is still
// seen by the next access, and the old memory is left as it was.
TEST(GuestBase, AChangeIsSeenByTheNextAccessOfTheSameFunction) {
    test_guest_ram first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    recomp_set_guest_base(first.bytes);
    recomp_store32(0x100, 0x11111111);
    recomp_set_guest_base(second.bytes);
    EXPECT_EQ(recomp_load32(0x100), 0u);
    recomp_store32(0x100, 0x22222222);
    recomp_set_guest_base(first.bytes);
    EXPECT_EQ(recomp_load32(0x100), 0x11111111u);
    uint32_t in_first = 0, in_second = 0;
    memcpy(&in_first, first.bytes + 0x100, 4);
    memcpy(&in_second, second.bytes + 0x100, 4);
    EXPECT_EQ(in_first, 0x11111111u);
    EXPECT_EQ(in_second, 0x22222222u);

    uint8_t* const bases[] = {first.bytes, second.bytes, first.bytes, second.bytes};
    uint32_t seen[4] = {};
    for (int i = 0; i < 4; i++) {
        recomp_set_guest_base(bases[i]);
        seen[i] = recomp_load32(0x100);
        recomp_store32(0x100, seen[i] + 1);
    }
    EXPECT_EQ(seen[0], 0x11111111u);
    EXPECT_EQ(seen[1], 0x22222222u);
    EXPECT_EQ(seen[2], 0x11111112u);
    EXPECT_EQ(seen[3], 0x22222223u);
    EXPECT_EQ(g_xbox_mem_offset, second.bytes);
}

TEST_F(GuestMemory, StubReportsOnceAndPopsAsItsReturnSays) {
    // Switches and lists that are read once or only grow.
    if (vlyn_test::ran_in_fresh_process()) return;
    struct call {
        uint32_t va;
        const char* reason;
        uint32_t adjust;
        bool reported;
    };
    const call calls[] = {
        {0x00020156, "ret 4", 8, true},
        {0x00020156, "ret 4", 8, false},
        {0x0002055B, "ret 16", 20, true},
        {0x000110D0, "not detected", 4, true},
    };
    for (const call& c : calls) {
        g_esp = 0x800;
        recomp_host_store<uint32_t>(0x800, 0x00012345);
        ::testing::internal::CaptureStderr();
        recomp_stub(c.va, c.reason, c.adjust);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_esp, 0x800 + c.adjust);
        char want[96];
        snprintf(want, sizeof want, "[STUB] sub_%08X called (%s) from 00012345\n", c.va, c.reason);
        EXPECT_EQ(err, c.reported ? std::string(want) : std::string()) << std::hex << c.va;
    }
}

// The translation's list of untranslated addresses: ascending, every kind's
// reason and adjustment as its stub applies them, the test title's own stub
// among them.
TEST(StubFacts, KindsGiveTheirReasonAndAdjustment) {
    EXPECT_EQ(k_stub_fact_count, 73u);
    for (size_t i = 1; i < k_stub_fact_count; i++) EXPECT_LT(k_stub_facts[i - 1].address, k_stub_facts[i].address);
    int counts[3] = {};
    for (const recomp_stub_fact& f : k_stub_facts) counts[f.kind]++;
    EXPECT_EQ(counts[recomp_stub_not_detected], 63);
    EXPECT_EQ(counts[recomp_stub_ret4], 6);
    EXPECT_EQ(counts[recomp_stub_ret16], 4);
    const struct {
        recomp_stub_kind kind;
        const char* reason;
        uint32_t adjust;
    } kinds[] = {{recomp_stub_not_detected, "not detected", 4},
                 {recomp_stub_ret4, "ret 4", 8},
                 {recomp_stub_ret16, "ret 16", 20}};
    for (const auto& k : kinds) {
        EXPECT_STREQ(recomp_stub_reason(k.kind), k.reason);
        EXPECT_EQ(recomp_stub_adjust(k.kind), k.adjust);
    }
    bool found = false;
    for (const recomp_stub_fact& f : k_stub_facts)
        found = found || (f.address == 0x00020156 && f.kind == recomp_stub_ret4);
    EXPECT_TRUE(found);
}

TEST_F(GuestMemory, PastTheStubListEveryNewAddressReportsEachTime) {
    g_esp = 0x800;
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < k_stub_seen_max; i++) {
        recomp_stub(0x00100000 + i, "not detected", 0);
    }
    ::testing::internal::GetCapturedStderr();
    for (int round = 0; round < 2; round++) {
        ::testing::internal::CaptureStderr();
        recomp_stub(0x00200000, "not detected", 0);
        EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace
