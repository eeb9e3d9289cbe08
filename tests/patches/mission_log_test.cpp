// The mission diagnostics and the flow switches: VLYN_MISSION's texts, the
// request log and its redirect on the log clock, the flag words against
// the game's global flag set, the script lists and dump, and the timed
// switches of the flow override.
#include "patches/flow.h"
#include "patches/map_selector.h"
#include "patches/mission_log.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace pad_test;

// Guest addresses in scratch memory, spaced so that the tests' structures do not overlap: the flow
// object is written as far as +0x1040, which ends below k_manager at +0x2000 from it, and five
// script commands take 420 bytes of k_list and 0x500 of k_words. The log texts expected below
// contain these addresses as literals (flow 00403000, mgr 00405000), so moving one means changing
// those strings too.
constexpr uint32_t k_flow = k_scratch + 0x3000, k_manager = k_scratch + 0x5000;
constexpr uint32_t k_list = k_scratch + 0x6000, k_words = k_scratch + 0x7000, k_header = k_scratch + 0x8000;

// Packs a flag word: the bank from bit 0, the number from bit 3, the wanted value at bit 19.
// flag(2, 300, 1) is 2 | 0x960 | 0x80000 = 0x80962. Nothing is masked, and tests rely on that:
// number 512 spills into bit 12 and bank 4 sets bit 2, which gives the unusable words.
uint32_t flag(uint32_t bank, uint32_t number, uint32_t value) { return bank | number << 3 | value << 19; }

TEST(MissionRedirects, TextsToPairsAndStartTime) {
    // Decimal ids split at the hundreds, the quotient in the high half and the remainder in the
    // low: 1107 becomes 11 and 7, so 0x000B0007. Ids with 0x are taken as they stand. A space or
    // an "@" ends the list, so pairs after it are dropped.
    struct row {
        const char* text;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        double start;
    } const rows[] = {
        {"205:1107@30", {{0x00020005, 0x000B0007}}, 30},
        {"0x20005:0x30004", {{0x00020005, 0x00030004}}, 0},
        {"1:2,3:4,5:6,7:8,9:10", {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 0},  // five pairs keep four
        {"205:1107 306:401", {{0x00020005, 0x000B0007}}, 0},
        {"205:1107@12,306:401", {{0x00020005, 0x000B0007}}, 12},
        {"205:1107,306:401@5", {{0x00020005, 0x000B0007}, {0x00030006, 0x00040001}}, 5},
        {"x", {}, 0},
    };
    for (const row& r : rows) {
        mission_redirect got[k_mission_redirects_max] = {};
        // Starts at a value no row expects, so the parser has to store 0 itself when the text has
        // no "@", even for the text without a pair.
        double start = -1;
        const uint32_t n = mission_redirects_parse(r.text, got, &start);
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t i = 0; i < n; i++) pairs.push_back({got[i].from, got[i].to});
        EXPECT_EQ(pairs, r.pairs) << r.text;
        EXPECT_EQ(start, r.start) << r.text;
    }
}

// The redirect after 30 s with the first matching pair; a .dat request
// after the .bin one is not logged again; the 33rd id is not logged.
TEST(MissionRequests, LoggedOnceRedirectedFromItsTime) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Both pairs have the same source id, so the result at 30 s shows which one wins: 205 must
    // become 1107, not 306.
    setenv("VLYN_MISSION", "205:1107,205:306@30", 1);
    rig r;
    pad_now();
    uint32_t seen = 0;
    // Reads the id from the guest stack, one word above the return address, when the game's body
    // runs. The test thus sees what the body receives after a redirect, not what the caller
    // passed.
    g_body_hook = [&](uint32_t) { seen = word(g_esp + 4); };
    auto request = [&](recomp_func fn, uint32_t address, uint32_t id) {
        g_ecx = k_manager;
        call_override(fn, address, 0x00012345, {id});
        return seen;
    };
    vlyn_test::stderr_capture out;
    at(29.9);
    EXPECT_EQ(request(sub_00030490, 0x00030490, 0x00020005), 0x00020005u);
    at(30);
    EXPECT_EQ(request(sub_00030690, 0x00030690, 0x00020005), 0x000B0007u);
    EXPECT_EQ(request(sub_00030490, 0x00030490, 0x00030004), 0x00030004u);
    // Ids 00020005 and 00030004 are already logged, so i = 0 is the third id, i = 29 (0x1D) the
    // 32nd and i = 30 (0x1E) the 33rd. The redirect's target does not count as another id.
    for (uint32_t i = 0; i < 31; i++) request(sub_00030490, 0x00030490, 0x00100000 + i);
    const std::string lines = lines_with(out.finish(), "[MISSION]");
    // Position 0 makes this the first line: the request at 29.9 s comes before the start time and
    // is logged without a redirect.
    EXPECT_EQ(lines.find("[MISSION] t=29.9 .bin request mssn0205 (id 00020005) mgr 00405000 from 00012345"), 0u)
        << lines;
    EXPECT_NE(lines.find("[MISSION] t=30.0 .dat: redirecting mssn0205 -> mssn1107\n"), std::string::npos);
    EXPECT_EQ(lines.find(".dat request"), std::string::npos) << "the id was logged with its .bin request";
    EXPECT_NE(lines.find("(id 0010001D)"), std::string::npos) << "the 32nd id";
    EXPECT_EQ(lines.find("(id 0010001E)"), std::string::npos) << "the 33rd";
    EXPECT_EQ(mission_last_manager(), k_manager);
}

// The flag banks where the game keeps them: bank 0 at owner + 0x6A14,
// banks 1 to 3 at + 0x18, + 0x58, + 0x98; flag n is bit n & 31 of word
// n >> 5.
TEST(FlagWords, BanksAsTheGameLaysThemOut) {
    reset();
    // The four results agree on one owner address, 0x001EFFB0: adding 0x6A14 gives 0x001F69C4 and
    // adding 0x18 gives 0x001EFFC8.
    EXPECT_EQ(flag_bank_address(k_game_flag_owner, 0), 0x001F69C4u);
    EXPECT_EQ(flag_bank_address(k_game_flag_owner, 1), 0x001EFFC8u);
    EXPECT_EQ(flag_bank_address(k_game_flag_owner, 2), 0x001F0008u);
    EXPECT_EQ(flag_bank_address(k_game_flag_owner, 3), 0x001F0048u);
    // 64 bytes are 16 words, or 512 flags. Banks 1 to 3 lie exactly 0x40 apart, so each clear ends
    // where the next bank begins.
    for (uint32_t bank = 0; bank < 4; bank++) memset(guest_host(flag_bank_address(k_game_flag_owner, bank)), 0, 64);
    // 300 >> 5 is 9 and 300 & 31 is 12, so this writes 0x1000 to 0x001F002C.
    put(0x001F0008 + 4 * (300 >> 5), 1u << (300 & 31));  // bank 2, flag 300
    // The result has three values: 1 when the flag's bit equals the wanted value, 0 when it
    // differs, -1 when the word names no usable flag. A clear flag therefore holds for a wanted 0.
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(2, 300, 1)), 1);
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(2, 300, 0)), 0);
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(1, 300, 1)), 0);
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(1, 300, 0)), 1);
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(4, 3, 0)), -1) << "bank 4";
    EXPECT_EQ(flag_holds(k_game_flag_owner, flag(0, 512, 0)), -1) << "bit 12";
}

// Builds command i as an 84-byte record: pointer and count of the conditions, pointer and count of
// the sets, the op at +0x10, then 16 argument words from +0x14 to the end. An empty list gets a
// null pointer as well as a count of 0.
void command(uint32_t i, uint32_t op, std::vector<uint32_t> conds, std::vector<uint32_t> sets) {
    // Each command owns 0x100 bytes of k_words, conditions in the first half and sets in the
    // second, so more than 32 words of either kind would overwrite a neighbour.
    const uint32_t c = k_list + 84 * i, cw = k_words + 0x100 * i, sw = cw + 0x80;
    memset(guest_host(c), 0, 84);
    put(c + 0x10, op);
    put(c + 0x14, 0xA0 + i);
    put(c + 0x18, 0x1234);
    put(c + 0, conds.empty() ? 0 : cw);
    put(c + 4, uint32_t(conds.size()));
    put(c + 8, sets.empty() ? 0 : sw);
    put(c + 0xC, uint32_t(sets.size()));
    for (size_t k = 0; k < conds.size(); k++) put(cw + 4 * uint32_t(k), conds[k]);
    for (size_t k = 0; k < sets.size(); k++) put(sw + 4 * uint32_t(k), sets[k]);
}

// The script lines over the global flag set: held, not held, unusable
// words, no conditions; lists that are no lists print nothing.
TEST(ScriptDump, ListsAgainstTheGlobalFlags) {
    reset();
    for (uint32_t bank = 0; bank < 4; bank++) memset(guest_host(flag_bank_address(k_game_flag_owner, bank)), 0, 64);
    put(0x001F69C4, 1u << 5);  // bank 0, flag 5 set
    command(0, 7, {flag(0, 5, 1)}, {flag(1, 0x10, 1)});
    // One condition holds and the other is unusable; an unusable word makes the whole result
    // false.
    command(1, 8, {flag(0, 5, 1), flag(4, 3, 1)}, {});
    command(2, 9, {flag(0, 512, 0)}, {});
    command(3, 10, {flag(0, 6, 1)}, {});
    command(4, 11, {}, {flag(3, 0x1FF, 0)});
    vlyn_test::stderr_capture out;
    mscript_list("setup", k_list, 5);
    // Four lists to refuse: a count of 0, a count of 401, a command whose 84 bytes would run from
    // 0x03FFFFC0 to 0x04000014, past guest RAM, and an address just below 0x10000.
    mscript_list("setup", k_list, 0);
    mscript_list("setup", k_list, 401);
    mscript_list("setup", 0x03FFFFC0, 1);
    mscript_list("setup", 0x0000FFFF, 1);
    // Used as a format by the lambda below, which fills in the first argument, 0xA0 + i. With 1234
    // and fourteen zeros it makes the record's 16 arguments.
    const std::string args = " %X 1234 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    auto line = [&](uint32_t i, const char* op, const std::string& rest) {
        char head[64], a[96];
        snprintf(head, sizeof head, "[MSCRIPT] setup #%u op %s |", i, op);
        snprintf(a, sizeof a, args.c_str(), 0xA0 + i);
        return std::string(head) + a + " | if" + rest + "\n";
    };
    EXPECT_EQ(out.finish(), line(0, "  7", " 0:005=1(y) -> TRUE | set 1:010=1") +
                                line(1, "  8", " 0:005=1(y) 4:003=1(?) -> false | set") +
                                line(2, "  9", " 0:200=0(?) -> false | set") +
                                line(3, " 10", " 0:006=1(n) -> false | set") +
                                line(4, " 11", " -> TRUE | set 3:1FF=0"));
}

// The dump: nothing for a header that is no pointer, else the counts, the
// four banks and both lists.
TEST(ScriptDump, TheMissionsHeaderBanksAndLists) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    pad_now();
    for (uint32_t bank = 0; bank < 4; bank++) memset(guest_host(flag_bank_address(k_game_flag_owner, bank)), 0, 64);
    // The last word of bank 3, so it must be printed directly before the first setup line; a dump
    // that stops short of 16 words or changes the bank order fails.
    put(0x001F0048 + 4 * 15, 0xCAFEF00D);
    memset(guest_host(k_header), 0, 0x200);
    command(0, 7, {}, {});
    // Setup and trigger lists share one command, so the two parts of the dump differ in their
    // label alone.
    put(k_header + 0x174, k_list);
    put(k_header + 0x178, 1);
    put(k_header + 0x17C, k_list);
    put(k_header + 0x180, 1);
    put(k_flow + 0x58, 0x00020005);
    put(k_flow + 0x2B0, 3);
    put(k_flow + 0x1040, 0x0000FFFF);
    vlyn_test::stderr_capture none;
    mscript_dump(k_flow, 14);
    EXPECT_EQ(none.finish(), "");
    put(k_flow + 0x1040, k_header);
    vlyn_test::stderr_capture out;
    at(2);
    mscript_dump(k_flow, 14);
    const std::string all = out.finish();
    EXPECT_EQ(all.find("[MSCRIPT] ---- t=2.0 mission 00020005 state 14: 1 setup commands (pc 3), 1 triggers ----\n"
                       "[MSCRIPT] flags bank 0: 00000000"),
              0u)
        << all;
    EXPECT_NE(all.find(" 00000000 CAFEF00D\n[MSCRIPT] setup #0 op   7 |"), std::string::npos) << all;
    EXPECT_NE(all.find("\n[MSCRIPT] trig #0 op   7 |"), std::string::npos) << all;
}

// The flow switches, each in a process of its own: what the flow object,
// the game variables and the selector hold after the calls, and the lines.
void place_flow(uint32_t mission, uint32_t state) {
    // Clears the first 0x60 bytes and no more; a test that needs the header pointer at +0x1040 has
    // to store it itself.
    memset(guest_host(k_flow), 0, 0x60);
    put(k_flow + k_flow_mission, mission);
    put(k_flow + k_flow_state, state);
}
void flow_update() {
    g_ecx = k_flow;
    call_override(sub_00051FC0, 0x00051FC0, 0x00012345);
}

TEST(FlowSwitches, GotoWritesStateNinetyThreeWhereAMapSwitchWaits) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_FLOW_GOTO", "2:0x30004", 1);
    rig r;
    pad_now();
    place_flow(0x00020005, 14);
    vlyn_test::stderr_capture out;
    at(1.9);
    flow_update();
    EXPECT_EQ(word(k_flow + k_flow_state), 14u);
    at(2.0);
    flow_update();
    EXPECT_EQ(word(k_flow + k_flow_state), 93u);
    EXPECT_EQ(word(k_flow + k_flow_next_high), 3u);
    EXPECT_EQ(word(k_flow + k_flow_next_low), 4u);
    // Puts the old state back, so a second write of 93 at 3 s would show.
    put(k_flow + k_flow_state, 14);
    at(3.0);
    flow_update();
    EXPECT_EQ(word(k_flow + k_flow_state), 14u) << "once";
    // A state line appears when the state differs from the last one logged. At 2.0 it follows the
    // switch's own line and already says 93, because the switch acts before the state is logged
    // within one update.
    EXPECT_EQ(lines_with(out.finish(), "[FLOW]"),
              "[FLOW] t=1.9 state 14 mission 00020005\n"
              "[FLOW] t=2.0 flow 00403000: state 14 mission 00020005 -> next 3/4 via state 93\n"
              "[FLOW] t=2.0 state 93 mission 00020005\n"
              "[FLOW] t=3.0 state 14 mission 00020005\n");
}

TEST(FlowSwitches, GameVariablesAtTheirTime) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string long_list = "10:";
    // "10:" and 63 pairs of four characters are exactly 255, so the cut falls after a comma and
    // 9=9 lies beyond it.
    for (int i = 0; i < 70; i++) long_list += "5=7,";
    long_list += "9=9";
    struct row {
        const char* name;
        std::string text;
        uint32_t block;
        std::vector<std::pair<uint32_t, uint32_t>> written;
    } const rows[] = {
        {"two pairs", "10:0x10=5,0x20=6", k_scratch + 0x10000, {{0x10, 5}, {0x20, 6}}},
        {"a pair without =", "10:5=1,x", k_scratch + 0x10000, {{5, 1}}},
        {"an index of 2048", "10:2048=1,3=4", k_scratch + 0x10000, {{3, 4}}},
        {"the first 255 characters", long_list, k_scratch + 0x10000, {{5, 7}}},
        {"a block below 0x10000", "10:5=1", 0x0000FF00, {}},
        {"a variable past guest RAM", "10:0x7FF=1", 0x03FFF000, {}},
    };
    for (const row& c : rows) {
        // The lambda's return value is the child's status: 10 means a variable was written before
        // its time, 20 a wrong value afterwards.
        const auto got = patch_test::with_switch("VLYN_GMVAR_SET", c.text.c_str(), [&] {
            rig r;
            pad_now();
            place_flow(0x00020005, 15);
            put(k_game_variable_block, c.block);
            // For the two bad blocks there is nothing to read back; those rows pass if the updates
            // finish without a crash.
            const bool in_ram = c.block >= 0x10000 && c.block < k_scratch + 0x20000;
            if (in_ram) memset(guest_host(c.block + k_game_variables), 0, 4 * 2048);
            at(9.9);
            flow_update();
            if (in_ram)
                for (uint32_t i = 0; i < 2048; i++)
                    if (word(c.block + k_game_variables + 4 * i) != 0) return 10;
            at(10);
            flow_update();
            if (!in_ram) return 0;
            for (uint32_t i = 0; i < 2048; i++) {
                // Unlisted variables must still be 0, so a write to a wrong index fails too.
                uint32_t want = 0;
                for (const auto& [n, v] : c.written)
                    if (n == i) want = v;
                if (word(c.block + k_game_variables + 4 * i) != want) return 20;
            }
            return 0;
        });
        EXPECT_EQ(got.status, 0) << c.name << "\n" << got.err;
        if (c.name == std::string("two pairs")) {
            EXPECT_NE(got.err.find("[GMVAR] t=10.0 var 010: 00000000 -> 00000005\n"
                                   "[GMVAR] t=10.0 var 020: 00000000 -> 00000006\n"),
                      std::string::npos)
                << got.err;
        }
    }
}

TEST(FlowSwitches, PanelTestSelectsRowModFifteenAndOpens) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_MAP_PANEL_TEST", "3:17", 1);
    rig r;
    pad_now();
    place_flow(90, 15);
    at(2.9);
    flow_update();
    EXPECT_EQ(g_map_panel.open_request, 0u);
    at(3);
    flow_update();
    // 17 mod 15 is 2. The switch only leaves a request; the panel opens at the next pad read.
    EXPECT_EQ(g_map_panel.row, 2u);
    EXPECT_EQ(g_map_panel.open_request, 1u);
    read_pad();
    EXPECT_EQ(g_map_panel.open, 1u);
}

TEST(FlowSwitches, ScriptDumpAtFourteenAndAtTheFirstFifteenAfterNineteen) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_MSCRIPT_DUMP", "0x20005", 1);
    rig r;
    pad_now();
    place_flow(0x00020005, 15);
    memset(guest_host(k_header), 0, 0x200);
    put(k_flow + 0x1040, k_header);
    vlyn_test::stderr_capture out;
    // The first 15 comes before any 19 and prints nothing, the first 14 dumps, and so does the 15
    // after the first 19. The repeats and the second 19 and 15 add nothing.
    for (uint32_t state : {15u, 14u, 14u, 15u, 19u, 15u, 15u, 19u, 15u}) {
        put(k_flow + k_flow_state, state);
        flow_update();
    }
    // Another mission than the switch names, in a state that would otherwise qualify: no further
    // heading may appear.
    put(k_flow + k_flow_mission, 0x00020006);
    put(k_flow + k_flow_state, 14);
    flow_update();
    const std::string heads = lines_with(out.finish(), "[MSCRIPT] ----");
    EXPECT_EQ(heads,
              "[MSCRIPT] ---- t=0.0 mission 00020005 state 14: 0 setup commands (pc 0), 0 triggers ----\n"
              "[MSCRIPT] ---- t=0.0 mission 00020005 state 15: 0 setup commands (pc 0), 0 triggers ----\n");
}

}  // namespace
