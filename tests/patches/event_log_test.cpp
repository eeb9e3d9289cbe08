// The talk and event logs: the event-change table (collisions, a full
// table), the trigger entries' held flags, the zone log's window, delay,
// budgets and its region near the end of guest RAM, and the flag and
// blocking lines.
#include "patches/event_log.h"
#include "patches/mission_log.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pad_test;

constexpr uint32_t k_runner = k_scratch + 0x3000, k_list = k_scratch + 0x6000, k_conds = k_scratch + 0x7000,
                   k_sets = k_scratch + 0x7100;
// A command's flag words print as bank, flag number (bits 3 to 18) and
// value: the condition, a set of bank 3's last usable flag, and a set word
// no bank holds.
constexpr char k_flag_words[] = "; conds [b0 f5 =1]; sets [b3 f511 =0] [b7 f65535 =1]";

// The command's conditions (one) and sets (two) at their places.
void flag_words(uint32_t command) {
    put(command + 0, k_conds);
    put(command + 4, 1);
    put(command + 8, k_sets);
    put(command + 0xC, 2);
    put(k_conds, 0 | 5 << 3 | 1 << 19);  // bank 0, flag 5 set
    put(k_sets, 3 | 511 << 3);
    put(k_sets + 4, 0x000FFFFF);
}

size_t count_of(const std::string& all, const std::string& what) {
    size_t n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) n++;
    return n;
}

uint32_t s_result;
uint32_t command(uint32_t from, uint32_t code, uint32_t argument) {
    g_body_hook = [](uint32_t) { g_eax = s_result; };
    return call_override(sub_000256A0, 0x000256A0, from, {code, argument});
}

// A command prints when its result is new for (caller, code, argument);
// two callers that start at the same row keep rows of their own; once the
// 512 rows are taken every key the table does not hold prints each time.
TEST(EventLog, CommandsPrintOnAChangedResult) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_TALK_LOG", "", 1);
    rig r;
    vlyn_test::stderr_capture out;
    s_result = 1;
    command(0x00012000, 7, 3);
    command(0x00012000, 7, 3);
    command(0x00012200, 7, 3);  // the same starting row
    command(0x00012200, 7, 3);
    s_result = 2;
    command(0x00012000, 7, 3);
    const std::string first = lines_with(out.finish(), "[EVCMD]");
    EXPECT_EQ(first,
              "[EVCMD] t=0.00 flip 0 cmd 7 arg 3 (0x3) -> 1 from 00012000\n"
              "[EVCMD] t=0.00 flip 0 cmd 7 arg 3 (0x3) -> 1 from 00012200\n"
              "[EVCMD] t=0.00 flip 0 cmd 7 arg 3 (0x3) -> 2 from 00012000\n");
    // A query of the same code and argument is a key of its own.
    vlyn_test::stderr_capture query;
    g_body_hook = [](uint32_t) { g_eax = 2; };
    call_override(sub_000256C0, 0x000256C0, 0x00012000, {7, 3});
    EXPECT_EQ(lines_with(query.finish(), "[EVQRY]"), "[EVQRY] t=0.00 flip 0 query 7 arg 3 (0x3) -> 2 from 00012000\n");
    vlyn_test::stderr_capture fill;
    s_result = 5;
    for (uint32_t i = 0; i < 509; i++) command(0x00013000, 100 + i, 0);
    EXPECT_EQ(count_of(fill.finish(), "[EVCMD]"), 509u);
    vlyn_test::stderr_capture full;
    command(0x00013000, 100, 0);  // held: same result, silent
    command(0x00014000, 1, 1);    // not held and no room: every time
    command(0x00014000, 1, 1);
    EXPECT_EQ(count_of(full.finish(), "[EVCMD]"), 2u);
}

void trigger_entry(bool conditions_hold) {
    memset(guest_host(k_list), 0, 84);
    put(k_list + 0x10, 0x21);
    put(k_list + 0x14, 9);
    flag_words(k_list);
    put(0x001F69C4, conditions_hold ? 1u << 5 : 0);
}

// An entry whose conditions hold prints once while they hold, and again
// after a call where they failed; a runner word that the step sets from
// 0 prints the trigger line.
TEST(EventLog, TriggerEntriesPrintWhenTheirConditionsComeToHold) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_TALK_LOG", "", 1);
    rig r;
    memset(guest_host(k_runner), 0, 0x240);
    vlyn_test::stderr_capture out;
    for (bool hold : {true, true, true, false, true}) {
        trigger_entry(hold);
        g_ecx = k_runner;
        call_override(sub_000585E0, 0x000585E0, 0x00012345, {k_list, 0});
    }
    g_body_hook = [](uint32_t) { put(k_runner + 0x238, 1); };
    g_ecx = k_runner;
    call_override(sub_000585E0, 0x000585E0, 0x00012345, {k_list, 0});
    const std::string all = out.finish();
    const std::string entry = std::string(
                                  "[ENTRY] t=0.00 flip 0 list 00406000 #0 op 33 (0x21) args 00000009 "
                                  "00000000 00000000 00000000 00000000 00000000") +
                              k_flag_words + "\n";
    EXPECT_EQ(lines_with(all, "[ENTRY]"), entry + entry);
    EXPECT_EQ(lines_with(all, "[TRIGGER]"),
              std::string("[TRIGGER] t=0.00 flip 0 list 00406000 entry #0 op 33 (0x21) arg 9 (0x9) fired") +
                  k_flag_words + "\n");
}

// A flag set prints the bit that changed; the blocking trigger lists its
// lists once per header and names the current entry.
TEST(EventLog, FlagChangesAndTheBlockingEntry) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_TALK_LOG", "", 1);
    rig r;
    const uint32_t owner = k_scratch + 0x10000, w = 2 | 40 << 3 | 1 << 19;
    memset(guest_host(owner), 0, 0x7000);
    vlyn_test::stderr_capture out;
    g_body_hook = [&](uint32_t) { put(owner + 0x58 + 4, 1u << 8); };
    g_ecx = owner;
    call_override(sub_00039BE0, 0x00039BE0, 0x00012345, {w});
    g_ecx = owner;
    call_override(sub_00039BE0, 0x00039BE0, 0x00012345, {w});  // no change: silent
    const uint32_t header = k_scratch + 0x8000;
    memset(guest_host(header), 0, 0x200);
    memset(guest_host(k_runner), 0, 0x1100);
    put(k_runner + 0x1040, header);
    put(header + 0x18C, k_list);
    put(header + 0x190, 2);
    memset(guest_host(k_list), 0, 2 * 84);
    put(k_list + 84 + 0x10, 0x33);
    flag_words(k_list + 84);
    put(k_runner + 0xFB8, k_list + 84);
    g_body_hook = [](uint32_t) { g_eax = 0x33; };
    for (int i = 0; i < 2; i++) {
        g_ecx = k_runner;
        call_override(sub_00057DE0, 0x00057DE0, 0x00012345);
    }
    const std::string all = out.finish();
    EXPECT_EQ(lines_with(all, "[FLAG]"), "[FLAG] t=0.00 flip 0 bank 2 flag 40 := 1 (cond 00080142) from 00012345\n");
    EXPECT_EQ(lines_with(all, "[LIST] blocking:"), "[LIST] blocking: 2 entries at 00406000\n");
    EXPECT_EQ(count_of(all, std::string("[LIST]   blocking #1   op 0x33 args 00000000 00000000 00000000 00000000 "
                                        "00000000 00000000") +
                                k_flag_words + "\n"),
              1u);
    EXPECT_EQ(lines_with(all, "[LIST] trigger:"), "[LIST] trigger: 0 entries at 00000000\n");
    EXPECT_EQ(lines_with(all, "[BLOCK]"),
              "[BLOCK] t=0.00 flip 0 returned op 0x33, entry #1\n[BLOCK] t=0.00 flip 0 returned op 0x33, entry #1\n");
}

uint32_t zone_test(uint32_t from, uint32_t point, uint32_t zone, uint32_t inside) {
    g_body_hook = [inside](uint32_t) { g_eax = inside; };
    return call_override(sub_0004A6F0, 0x0004A6F0, from, {point, zone});
}

// The zone log: only from its window of return addresses, after 60 s,
// 24 inside and 12 outside results in the run; the region and the point's
// words past the end of guest RAM print as 0.
TEST(EventLog, ZoneTestsWindowDelayBudgetsAndTheEndOfRam) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_TALK_LOG", "", 1);
    rig r;
    const uint32_t point = k_scratch + 0x9000, zone = k_scratch + 0x9100;
    memset(guest_host(point), 0, 0x40);
    memset(guest_host(zone - 0xE0), 0, 0x300);
    put(zone - 0x50 + 0x178, 17);
    vlyn_test::stderr_capture out;
    at(59.9);
    zone_test(0x0006C700, point, zone, 1);
    at(60);
    zone_test(0x0006C6DF, point, zone, 1);
    zone_test(0x0006C840, point, zone, 1);
    for (int i = 0; i < 30; i++) zone_test(0x0006C700, point, zone, 1);
    for (int i = 0; i < 20; i++) zone_test(0x0006C83F, point, zone, 0);
    const std::string all = out.finish();
    EXPECT_EQ(count_of(all, "[ZONE] t=60.00 INSIDE from 0006C700"), 24u);
    EXPECT_EQ(count_of(all, "[ZONE] t=60.00 outside from 0006C83F"), 12u);
    EXPECT_EQ(count_of(all, "[ZONE]"), 36u);
    EXPECT_NE(all.find("  reg 004090B0 id=17 task=0"), std::string::npos) << all;
}

TEST(EventLog, AZoneNearTheEndOfRamReadsNoRegionPastIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_TALK_LOG", "", 1);
    rig r;
    const uint32_t zone = 0x03FFFF60, point = 0x03FFFFF0;  // both end inside the 64 MB
    memset(guest_host(zone), 0, 0xA0);
    put(zone - 0x50 + 0x178, 77);  // beyond the end: never read
    put(point + 0x24, 88);
    ASSERT_GE(zone - 0x50 + 0x178, 0x04000000u);
    at(61);
    vlyn_test::stderr_capture out;
    zone_test(0x0006C700, point, zone, 1);
    const std::string all = out.finish();
    EXPECT_NE(all.find("reg 03FFFF10 id=0 task=0 param=0 type=0 shot=0 | probe idx=0 +24=0 +28=0 +2C=0 +30=0\n"),
              std::string::npos)
        << all;
}

}  // namespace
