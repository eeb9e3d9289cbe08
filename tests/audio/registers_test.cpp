// The register file over the MMIO router: whole cells whatever the width,
// the PIO status word, the clock, FE_MEM_DATA by the address rule, the
// interrupt rule and the start check.
#include "tests/audio/apu_space.h"

#include "host/clock.h"
#include "tests/support/child.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace apu_test;

TEST_F(Unit, CellsAreWholeWordsOnePerByteOffset) {
    set_reg(ISTS + 4, 0);
    apu_reg_set(state, ISTS, 0x12345678);
    EXPECT_EQ(recomp_mmio_read(k_mmio + ISTS, 2), 0x12345678u);  // the whole cell, not 16 bits
    EXPECT_EQ(recomp_mmio_read(k_mmio + ISTS, 1), 0x12345678u);
    recomp_mmio_write(k_mmio + ISTS + 2, 0xFFFFFFFF, 2);  // its own cell: not a write of ISTS
    EXPECT_EQ(apu_reg(state, ISTS), 0x12345678u);
    EXPECT_EQ(apu_reg(state, ISTS + 2), 0xFFFFFFFFu);
    EXPECT_EQ(apu_reg(state, ISTS + 1), 0u);
    set_reg(0x1234, 0xCAFEF00D);
    EXPECT_EQ(reg(0x1234), 0xCAFEF00Du);
}

TEST_F(Unit, PioAndOutOfRangeReads) {
    struct row {
        uint32_t offset, expected;
    };
    const row rows[] = {{0x20010, 0x1000}, {0x20000, 0}, {0x20014, 0}, {0x2FFFC, 0}, {0x20011, 0}};
    for (const row& r : rows) EXPECT_EQ(recomp_mmio_read(k_mmio + r.offset, 4), r.expected) << std::hex << r.offset;
    // Above the register file outside PIO: nothing, and nothing stored.
    EXPECT_EQ(mcpx_apu_read(state, 0x20000), 0u);
    EXPECT_EQ(mcpx_apu_mmio_read(state, 0x30000, 4), 0u);
    mcpx_apu_write(state, 0x20010, 5);
    EXPECT_EQ(mcpx_apu_read(state, 0x20010), 0u);
    EXPECT_EQ(mcpx_apu_mmio_read(nullptr, 0x1000, 4), 0u);
    EXPECT_EQ(mcpx_apu_irq_pending(nullptr), 0);
    EXPECT_EQ(mcpx_apu_vp_read(0x10), 0x1000u);
    EXPECT_EQ(mcpx_apu_vp_read(0x14), 0u);
}

// The clock is the monotonic clock in 100 ns units; a product of the
// nanosecond counter with 10^9 would have overflowed after 18 s of uptime.
TEST_F(Unit, TimerFollowsTheMonotonicClock) {
    set_reg(TIMER_100NS, 7);  // stored, never read back
    const uint32_t before = uint32_t(host_monotonic_ns() / 100);
    const uint32_t first = reg(TIMER_100NS);
    const uint32_t after = uint32_t(host_monotonic_ns() / 100);
    EXPECT_LE(first - before, after - before);
    const uint64_t start = host_monotonic_ns();
    while (host_monotonic_ns() - start < 2000000) {}
    const uint32_t second = reg(TIMER_100NS);
    const uint32_t end = uint32_t(host_monotonic_ns() / 100);
    // Both reads lie between the clock readings around them, however long
    // the thread was kept off the processor in between.
    EXPECT_GE(second - first, 20000u);
    EXPECT_LE(second - first, end - before);
    EXPECT_EQ(apu_reg(state, TIMER_100NS), 7u);
}

TEST_F(Unit, MemDataStoresByTheAddressRule) {
    struct row {
        uint32_t address, guest;
    };
    const row rows[] = {
        {0x80001000, 0x80001000}, {0x00001000, 0x00001000}, {0x84001000, 0x80001000}, {0x0C001000, 0x00001000}};
    uint32_t value = 0x11110000;
    for (const row& r : rows) {
        put(r.guest, 0);
        set_reg(FE_MEM_ADDR, r.address);
        set_reg(FE_MEM_DATA, ++value);
        EXPECT_EQ(word(r.guest), value) << std::hex << r.address;
        EXPECT_EQ(reg(FE_MEM_DATA), value);
    }
}

// An access whose last bytes run past the end of RAM or the window is
// dropped (and a read of one gives 0) instead of reaching the host.
TEST_F(Unit, AccessesPastTheEndAreRefused) {
    const uint32_t ram_end = uint32_t(xbox_GetMappedSize());
    const uint32_t first_word = word(0), window_first = word(0x80000000);
    for (uint32_t address : {0x83FFFFFEu, 0x03FFFFFEu, 0x83FFFFFFu}) {
        const uint64_t refused = apu_refused_accesses();
        set_reg(FE_MEM_ADDR, address);
        set_reg(FE_MEM_DATA, 0xDEADBEEF);
        EXPECT_EQ(apu_refused_accesses(), refused + 1) << std::hex << address;
        EXPECT_EQ(apu_load32(address), 0u);
    }
    EXPECT_EQ(word(0), first_word);
    EXPECT_EQ(word(0x80000000), window_first);
    if (ram_end == 0x4000000) {
        EXPECT_NE(recomp_load16(0x03FFFFFE), 0xBEEFu);
    }
    EXPECT_NE(recomp_load16(0x83FFFFFE), 0xBEEFu);
}

TEST(UnitWindow, EveryAddressGoesToTheWindowWithTheSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_WINDOW_ALL", "0", 1);  // presence is what counts
    prepare();
    EXPECT_EQ(g_apu_window_only, 1);
    put(0x1000, 0);
    put(0x80001000, 0);
    set_reg(FE_MEM_ADDR, 0x00001000);
    set_reg(FE_MEM_DATA, 0x600DF00D);
    EXPECT_EQ(word(0x80001000), 0x600DF00Du);
    EXPECT_EQ(word(0x1000), 0u);
    unplug();
}

// The interrupt rule: (IEN, ISTS before, FECTL, the ISTS write if any) ->
// (pending, ISTS after).
TEST_F(Unit, InterruptRule) {
    struct row {
        uint32_t ien, ists, fectl;
        bool write;
        uint32_t written;
        int pending;
        uint32_t ists_after;
    };
    const row rows[] = {
        {0x61, 0x60, 0x000, false, 0, 1, 0x61},    // a notification enabled: pending, bit 0 up
        {0x60, 0x60, 0x000, false, 0, 0, 0x60},    // bit 0 of IEN clear: never
        {0x61, 0x61, 0x000, true, 0x60, 0, 0x00},  // acknowledged, nothing enabled left: bit 0 cleared
        {0x71, 0x71, 0x000, true, 0x60, 1, 0x11},  // another enabled bit stays: bit 0 kept
        {0x61, 0x01, 0x000, false, 0, 0, 0x01},    // the poll never clears bit 0
        {0x11, 0x00, 0x080, false, 0, 1, 0x11},    // halted front end: bit 4 at every poll
        {0x11, 0x00, 0x0E0, false, 0, 1, 0x11},    // trapped
        {0x11, 0x00, 0x100, false, 0, 0, 0x00},    // FECTL bits outside the mode
        {0x01, 0x00, 0x080, false, 0, 0, 0x10},    // bit 4 set but not enabled
        {0x11, 0x11, 0x080, true, 0x10, 1, 0x11},  // cleared, set again by the rule
    };
    for (const row& r : rows) {
        apu_reg_set(state, IEN, r.ien);
        apu_reg_set(state, ISTS, r.ists);
        apu_reg_set(state, FECTL, r.fectl);
        if (r.write) set_reg(ISTS, r.written);
        EXPECT_EQ(mcpx_apu_irq_pending_global(), r.pending) << std::hex << r.ien << " " << r.ists << " " << r.fectl;
        EXPECT_EQ(reg(ISTS), r.ists_after) << std::hex << r.ien << " " << r.ists << " " << r.fectl;
    }
    g_apu_state = nullptr;
    EXPECT_EQ(mcpx_apu_irq_pending_global(), 0);
}

// ISTS bits set by notifications on one thread, acknowledged and polled on
// others: every change is one atomic operation on the cell, so none is lost.
TEST_F(Unit, IstsIsSharedWithoutARace) {
    apu_reg_set(state, IEN, 0x61);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) (void)mcpx_apu_irq_pending_global();
    });
    std::thread other([&] {
        for (int i = 0; i < 2000; i++) apu_reg_set(state, 0x1234, uint32_t(i));
    });
    for (int i = 0; i < 2000; i++) {
        mcpx_apu_write(state, ISTS, 0x60);
        voice_off(state, 1);
    }
    stop = true;
    poller.join();
    other.join();
    EXPECT_EQ(apu_reg(state, ISTS) & 0x60, 0x60u);
    EXPECT_EQ(mcpx_apu_irq_pending_global(), 1);
}

TEST_F(Unit, StartCheckClearsPauseOnceUnlessHalted) {
    struct row {
        uint32_t fectl;
        uint8_t pause_after;
        size_t lines;
    };
    const row rows[] = {{0x00, 0, 1}, {0x80, 1, 0}, {0x20, 0, 1}};
    for (const row& r : rows) {
        EnterCriticalSection(&state->lock);
        state->pause = 1;
        LeaveCriticalSection(&state->lock);
        set_reg(SECTL, 0);
        vlyn_test::stderr_capture err;
        set_reg(FECTL, r.fectl);
        set_reg(SECTL, 0x18);
        set_reg(SECTL, 0x18);
        set_reg(FECTL, r.fectl);
        const std::string text = err.finish();
        EnterCriticalSection(&state->lock);
        EXPECT_EQ(state->pause, r.pause_after) << r.fectl;
        LeaveCriticalSection(&state->lock);
        char line[96];
        snprintf(line, sizeof(line), "[APU] started by the title (SECTL=00000018 FECTL=%08X)\n", r.fectl);
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
        EXPECT_EQ(n, r.lines) << text;
    }
}

}  // namespace
