// The memory move: one host move in guest RAM (overlapping spans both
// ways, nothing for 0 bytes), spans in the MMIO window moved word by word
// through the routers, spans outside guest memory not moved and reported
// once, and the watch's report at the edges of its destination rules.
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace patch_test;

constexpr uint32_t k_bytes = k_scratch, k_from = 0x00012345;

uint32_t move(uint32_t d, uint32_t s, uint32_t n) { return call_override(sub_0017CEC0, 0x0017CEC0, k_from, {d, s, n}); }

void fill() {
    for (uint32_t i = 0; i < 0x40; i++) *guest_host(k_bytes + i) = uint8_t(i);
}
std::vector<uint8_t> bytes(uint32_t at, uint32_t n) { return std::vector<uint8_t>(guest_host(at), guest_host(at) + n); }
std::vector<uint8_t> run(uint8_t from, uint8_t count) {
    std::vector<uint8_t> v;
    for (uint8_t i = 0; i < count; i++) v.push_back(uint8_t(from + i));
    return v;
}

TEST(MemoryMove, MovesWithinGuestRamAsOneMemmove) {
    reset();
    struct row {
        const char* name;
        uint32_t d, s, n;
        std::vector<uint8_t> first_bytes;  // at k_bytes afterwards
    };
    auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const row rows[] = {
        {"up over itself", k_bytes + 4, k_bytes, 0x20, with(run(0, 4), with(run(0, 0x20), run(0x24, 4)))},
        {"down over itself", k_bytes, k_bytes + 4, 0x20, with(run(4, 0x20), run(0x20, 8))},
        {"an odd length", k_bytes + 1, k_bytes + 8, 7, with(run(0, 1), with(run(8, 7), run(8, 4)))},
        {"nothing", k_bytes, k_bytes + 8, 0, run(0, 0x28)},
    };
    for (const row& r : rows) {
        fill();
        EXPECT_EQ(move(r.d, r.s, r.n), r.d) << r.name;
        EXPECT_EQ(bytes(k_bytes, uint32_t(r.first_bytes.size())), r.first_bytes) << r.name;
    }
}

// In a process of its own: the refusal is reported once per run.
TEST(MemoryMove, SpansInTheWindowGoThroughTheRoutersAndOthersOutsideGuestMemoryStay) {
    if (vlyn_test::ran_in_fresh_process()) return;
    reset();
    recording_routers routers;
    using access = recording_routers::access;
    // A source in the window: each word read through the router, the last
    // piece byte by byte; the destination gets what the router answered.
    fill();
    EXPECT_EQ(move(k_bytes, 0xFE820000, 6), k_bytes);
    std::vector<access> want = {
        {0xFE820000, 0xA0000000, 4, false}, {0xFE820004, 0xA0000004, 1, false}, {0xFE820005, 0xA0000005, 1, false}};
    ASSERT_EQ(routers.seen().size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(routers.seen()[i].address, want[i].address) << i;
        EXPECT_EQ(routers.seen()[i].width, want[i].width) << i;
        EXPECT_FALSE(routers.seen()[i].write) << i;
    }
    EXPECT_EQ(bytes(k_bytes, 8), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xA0, 0x04, 0x05, 6, 7}));
    // A destination in the window: stored there and seen by the router.
    routers.seen().clear();
    EXPECT_EQ(move(0xFE821000, k_bytes + 8, 8), 0xFE821000u);
    ASSERT_EQ(routers.seen().size(), 2u);
    EXPECT_EQ(routers.seen()[0].address, 0xFE821000u);
    EXPECT_EQ(routers.seen()[0].value, 0x0B0A0908u);
    EXPECT_EQ(routers.seen()[1].value, 0x0F0E0D0Cu);
    EXPECT_TRUE(routers.seen()[1].write);
    EXPECT_EQ(word(0xFE821004), 0x0F0E0D0Cu);
    // Outside guest memory: past the end of RAM, wrapping past 2^32, across
    // the window's edge, into the unmapped space. Nothing moves; the first
    // is reported, the rest not again.
    routers.seen().clear();
    fill();
    vlyn_test::stderr_capture out;
    EXPECT_EQ(move(0x03FFFFF8, k_bytes, 0x10), 0x03FFFFF8u);
    EXPECT_EQ(move(k_bytes, 0xFFFFFFF8, 0x10), k_bytes);
    EXPECT_EQ(move(0xFE7FFFFC, k_bytes, 8), 0xFE7FFFFCu);
    EXPECT_EQ(move(k_bytes, 0x20000000, 4), k_bytes);
    EXPECT_EQ(out.finish(),
              "[MEMCPY] dst=03FFFFF8 src=00400000 n=16 from 00012345 -- outside guest memory, not moved\n");
    EXPECT_EQ(bytes(k_bytes, 0x40), run(0, 0x40));
    EXPECT_EQ(word(0x03FFFFF8), 0u);
    EXPECT_TRUE(routers.seen().empty());
}

// VLYN_MEMCPY_WATCH: a move of 1024 bytes or more whose destination
// reaches into the game's data region is reported with the code
// references of the guest stack's 120 words, before it is made.
TEST(MemoryMove, TheWatchReportsMovesIntoTheGamesDataAtTheEdgesOfItsRules) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once
    setenv("VLYN_MEMCPY_WATCH", "", 1);
    reset();
    struct row {
        uint32_t d, n;
        bool reported;
    } const rows[] = {
        {0x001EB760 - 1024, 1024, false},  // ends where the data begins
        {0x001EB761 - 1024, 1024, true},  {0x001EB761 - 1024, 1023, false}, {0x0027E073, 1024, true},
        {0x0027E074, 1024, false},        {0x03FFFC00, 1024, false},        {0x04000000, 1024, true},
    };
    g_esp = 0x00F7F000;
    put(g_esp - 16 + 0x1DC, 0x001C3F5F);  // the last word of the window
    put(g_esp - 16 + 0x1E0, 0x00011001);  // past it
    for (const row& r : rows) {
        vlyn_test::stderr_capture out;
        move(r.d, k_bytes, r.n);
        const std::string err = out.finish();
        char head[128];
        snprintf(head, sizeof head, "[MEMCPY] dst=%08X src=00400000 n=%u from 00012345 -- guest stack:\n", r.d, r.n);
        const std::string report = std::string(head) + "    [esp+000] 00012345\n    [esp+1DC] 001C3F5F\n";
        if (r.reported)
            EXPECT_EQ(err.substr(0, report.size()), report) << std::hex << r.d;
        else
            EXPECT_EQ(err.find("guest stack"), std::string::npos) << std::hex << r.d << err;
    }
}

}  // namespace
