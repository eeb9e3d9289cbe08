// The entry hook's seven watches called as the core calls the hook, on the
// sandbox's guest memory and a clock of the test's own, the rail lookup,
// the ride, and the file-open hook. Each case sets its switches in a
// child of a fresh process, before anything reads them.
#include "core/instrumentation.h"
#include "core/trace.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/hooks.h"
#include "patches/static_init.h"
#include "tests/patches/diag_rig.h"
#include "tests/patches/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace patch_test;
using namespace diag_test;

// Each test plays a stream of function entries to the entry hook: enter sets up ESP, the return
// address, the arguments and ECX as they stand at a call, and the hook passes the entry to the
// watches that the switches turned on. The watches keep state from entry to entry, such as counts,
// the previous ESP or the time of the last report, so the order of the entries and the clock
// between them are part of each case. Results are read from the child's stderr, mostly as exact
// text.
const char* name_of(uint32_t va) {
    // A deque leaves its elements where they are when it grows at the end, so the pointers handed
    // to the hook stay valid. The watches print names of earlier entries, which a vector's
    // reallocation could leave dangling.
    static std::deque<std::string> names;
    char text[16];
    snprintf(text, sizeof text, "sub_%08X", va);
    names.emplace_back(text);
    return names.back().c_str();
}

// A hooked entry of the function at va, called from `from`, with ESP at
// the return address and the stack arguments above it.
void enter(uint32_t va, uint32_t from, uint32_t esp = k_stack_top - 0x100, std::vector<uint32_t> args = {},
           uint32_t self = 0) {
    // ESP stays at this value after the call; a test that plays several entries gives each its own
    // stack level directly, with no call or return in between.
    g_esp = esp;
    put(esp, from);
    // Argument i sits at ESP + 4 * (i + 1), just above the return address: {1, 2, tree} lands at
    // +4, +8 and +0xC.
    for (size_t i = 0; i < args.size(); i++) put(esp + 4 * uint32_t(i + 1), args[i]);
    g_ecx = self;
    vlyn_trace_user_hook(name_of(va), va);
}

TEST(CriCensus, CountsCallsFromOutsideAndReportsChangedRowsEveryTenSeconds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_CRI_CALLS", "0"}}, [] {
        enter(0x00138100, 0x00012000);  // counted, and the first report comes at once
        enter(0x00138100, 0x00139000);  // from inside the middleware: not counted
        enter(0x00012000, 0x00012345);  // outside the middleware: not counted
        // These 767 callers and the pair from the first line fill 768 rows, so the next new pair
        // is dropped. Pairs that already have a row go on counting.
        for (uint32_t i = 1; i < 768; i++) enter(0x00140000, 0x00020000 + 4 * i);
        enter(0x00140000, 0x00030000);  // the 769th pair: no row left
        at_time(9.9);
        // A tenth of a second before the second report is due: the entry is only counted, and
        // turns up as x1 at 10.0.
        enter(0x00138100, 0x00012000);
        at_time(10.0);
        // The entry that triggers the report is counted first, which makes this row x2 with the
        // one from the loop above.
        enter(0x00140000, 0x00020004);
        at_time(20.5);
        enter(0x00140000, 0x00030000);  // only a header: no row changed
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(e.find("[CRI] t=0.0 calls since the last report:\n[CRI]   sub_00138100 <- 00012000 x1\n"), 0u) << e;
    EXPECT_EQ(e.find("sub_00138100 <- 00139000"), std::string::npos);
    EXPECT_EQ(e.find("sub_00140000 <- 00030000"), std::string::npos);
    // The 767 rows counted after the first report, one of them twice.
    EXPECT_NE(e.find("[CRI] t=10.0 calls since the last report:\n[CRI]   sub_00138100 <- 00012000 x1\n"
                     "[CRI]   sub_00140000 <- 00020004 x2\n[CRI]   sub_00140000 <- 00020008 x1\n"),
              std::string::npos)
        << e;
    // The count covers all reports. The third, at 20.5, adds no rows because its only entry
    // belongs to the pair without a row.
    EXPECT_EQ(count_of(e, "[CRI]   sub_00140000 <- "), 767u);
    EXPECT_NE(e.find("[CRI] t=20.5 calls since the last report:\n"), std::string::npos);
    EXPECT_EQ(count_of(e, "[CRI] t="), 3u) << e;
}

// The rail lists: handle h's list starts at the head for its low byte.
constexpr uint32_t k_rail_heads = 0x00230578;
// Writes one rail record and makes it the head of its list. A second call with the same low byte
// would replace the head, not link to it; a test that needs a chain sets the link at +0x94 itself.
void place_rail(uint32_t record, uint32_t handle, std::vector<std::array<float, 3>> points) {
    put(k_rail_heads + 4 * (handle & 0xFF), record);
    put(record + 0x38, handle);
    put(record + 0x94, 0);
    // The points lie inside the record's own area. With records 0x400 bytes apart, as here, 21
    // points of 24 bytes fit before the next record begins.
    const uint32_t at = record + 0x200;
    put(record + 4, at);
    put(record + 0x28, uint32_t(points.size()));
    // Six floats from 1 to 6, which the watch prints as the pair (1.0 2.0 3.0) .. (4.0 5.0 6.0).
    // They are independent of the points passed in.
    for (uint32_t i = 0; i < 6; i++) put_f32(record + 0x10 + 4 * i, float(i + 1));
    for (size_t i = 0; i < points.size(); i++)
        for (uint32_t k = 0; k < 3; k++) put_f32(at + 24 * uint32_t(i) + 4 * k, points[i][k]);
}

TEST(RoboRail, FollowsTheListOfTheHandlesLowByte) {
    reset();
    place_rail(0x00500000, 0x00000107, {{1, 2, 3}});
    // A second record on the same list, reached through the first's next.
    put(0x00500000 + 0x94, 0x00500400);
    // Handles 107 and 207 share the low byte 07 and so the list. The lookup has to compare the
    // whole handle, or it would stop at the first record.
    put(0x00500400 + 0x38, 0x00000207);
    put(0x00500400 + 0x94, 0);
    EXPECT_EQ(robo_rail(0x00000107), 0x00500000u);
    EXPECT_EQ(robo_rail(0x00000207), 0x00500400u);
    EXPECT_EQ(robo_rail(0x00000307), 0u);  // the list ends
    // The handle that stands for no rail in the robot's fields must give 0.
    EXPECT_EQ(robo_rail(0xFFFFFFFFu), 0u);
    put(0x00500400 + 0x94, 0x00500400);  // a cycle: 256 records without a match
    EXPECT_EQ(robo_rail(0x00000307), 0u);
    // A head that is no guest pointer must end the lookup with 0 before anything is read through
    // it.
    put(k_rail_heads + 4 * 0x08, 0x00000040);  // no guest pointer
    EXPECT_EQ(robo_rail(0x00000008), 0u);
    put(k_rail_heads + 4 * 0x07, 0);
}

// Addresses for the robots and the player, far enough apart for the fields the tests write. Robots
// of type 12 are placed 0x200 bytes apart from k_robot12 on.
constexpr uint32_t k_robot27 = 0x00600000, k_robot12 = 0x00601000, k_player = 0x00700000;
// The entries that make the watch look at a robot: it reads the robot's address from ECX and names
// the type after the function entered.
constexpr uint32_t k_update12 = 0x000EA6A0, k_update27 = 0x000ECDB0;

TEST(RobotWatch, StateLinesSlotsAndRailsAsOneTable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_ROBO_LOG", "2"}}, [] {
        place_rail(0x00500000, 0x00000011, {{0, 0, 0}, {1, 1, 1}});
        // The robot's rail handles start at +0xC0: rail 0 here, rail 1 four bytes on.
        put(k_robot27 + 0xBC + 4, 0x00000011);   // rail 0: a record
        put(k_robot27 + 0xBC + 8, 0xFFFFFFFFu);  // rail 1: none
        put(k_robot27 + 0x128, 1);
        struct step {
            double t;
            uint32_t state;
        };
        // state 1 at 0 (new, rails), 1 at 1 (nothing), 2 at 1.5 (new), 2 at
        // 1.6 .. (every 6th call while in 2), 2 at 3.5 (period: rails).
        const step steps[] = {{0, 1}, {1.0, 1}, {1.5, 2}, {1.6, 2}, {1.7, 2}, {1.8, 2}, {3.5, 2}};
        for (const step& s : steps) {
            at_time(s.t);
            put(k_robot27 + 0x128, s.state);
            enter(k_update27, 0x00012000, k_stack_top - 0x100, {}, k_robot27);
        }
        // Sixteen more robots: the 17th finds no slot.
        for (uint32_t i = 0; i < 16; i++) {
            // The type-27 robot already has a slot, so fifteen of these sixteen get one. The last,
            // at 00601000 + 15 * 0x200 = 00602E00, must not appear.
            const uint32_t robot = k_robot12 + 0x200 * i;
            put(robot + 8, 5);
            enter(k_update12, 0x00012000, k_stack_top - 0x100, {}, robot);
        }
        at_time(4.0);
        // With no type record to read, the creation line gives the type as -1 and still shows both
        // arguments.
        enter(0x000C0B30, 0x00012000, k_stack_top - 0x100, {0x11111111, 0x00000000});  // no type record
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(e.find("[ROBO] t=0.00 type27 00600000 state 1 (new) count 0"), 0u) << e;
    EXPECT_NE(e.find("[ROBO]   rail 0: handle 00000011, 2 points, (1.0 2.0 3.0) .. (4.0 5.0 6.0)\n"
                     "[ROBO]   rail 1: handle FFFFFFFF, none\n[ROBO]   graffiti: handles"),
              std::string::npos)
        << e;
    // The second call repeats state 1 within the two-second period, so it prints nothing.
    EXPECT_EQ(e.find("t=1.00 type27"), std::string::npos);
    EXPECT_NE(e.find("[ROBO] t=1.50 type27 00600000 state 2 (new)"), std::string::npos);
    // Calls 4, 5 and 6 in state 2: the 6th prints.
    EXPECT_EQ(e.find("t=1.60 type27"), std::string::npos);
    EXPECT_EQ(e.find("t=1.70 type27"), std::string::npos);
    EXPECT_NE(e.find("[ROBO] t=1.80 type27 00600000 state 2 count"), std::string::npos);
    // 3.5 s: the period from 1.5 s has passed; the rails follow.
    EXPECT_NE(e.find("[ROBO] t=3.50 type27 00600000 state 2 count"), std::string::npos);
    // The rails are printed with the first line and again when the period is over. The state
    // change at 1.5 and the sixth call at 1.8 print their state line without them.
    EXPECT_EQ(count_of(e, "rail 1: handle FFFFFFFF, none"), 2u) << e;  // when due: 0 and 3.5 s
    EXPECT_EQ(count_of(e, "type12"), 15u) << e;
    EXPECT_EQ(e.find("type12 00602E00"), std::string::npos);
    EXPECT_NE(e.find("[ROBO] t=4.0 enemy created: type -1 (args 11111111 00000000)\n"), std::string::npos);
}

// VLYN_ROBO_RIDE: each entry at its time, once a player is recorded.
TEST(RobotRide, RidesToTheChosenPointOrSaysTheRailIsMissing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // An entry is time:rail:point. Point -2 picks the highest and -1 the lowest, and an index past
    // the end becomes the last point. The long log period keeps the periodic state lines out of
    // the way.
    const auto c = with_switches({{"VLYN_ROBO_LOG", "100"}, {"VLYN_ROBO_RIDE", "12:1:-2,13:0:3,14:1:-1,15:2"}}, [] {
        // The heights 1, 9 and 3 make point 1 the highest and point 0 the lowest, so neither
        // choice can be mistaken for the last point.
        place_rail(0x00500000, 0x00000021, {{5, 1, 5}, {6, 9, 6}, {7, 3, 7}});
        place_rail(0x00500400, 0x00000022, {{1, 4, 1}, {2, 2, 2}});
        // The handles are crossed against the order of placing: rail 0 is the two-point list and
        // rail 1 the three-point one.
        put(k_robot27 + 0xBC + 4, 0x00000022);
        put(k_robot27 + 0xBC + 8, 0x00000021);
        g_rcam.player = 0;
        at_time(12.5);
        enter(k_update27, 0x00012000, k_stack_top - 0x100, {}, k_robot27);  // no player yet: waits
        // The 12.0 entry is due at 12.5 but there is no player to move. The height must still be
        // 0, and the entry must stay pending until a player is recorded.
        const bool waited = f32(k_player + 0xCA8) == 0.0f;
        g_rcam.player = k_player;
        std::string heights;
        // The player lands 40 above the chosen point: 9 + 40 = 49 at 12.6, 2 + 40 = 42 at 13.0 and
        // 1 + 40 = 41 at 14.0. At 15.0 the rail is missing and the height stays 41, as it does at
        // 15.1 with no entries left.
        for (const double t : {12.6, 13.0, 14.0, 15.0, 15.1}) {
            at_time(t);
            enter(k_update27, 0x00012000, k_stack_top - 0x100, {}, k_robot27);
            heights += " " + std::to_string(int(f32(k_player + 0xCA8)));
        }
        fprintf(stderr, "player y%s\n", heights.c_str());
        if (!waited) fprintf(stderr, "did not wait\n");
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(e.find("did not wait"), std::string::npos);
    EXPECT_EQ(e.find("t=12.5 ride"), std::string::npos);
    // 12:1:-2, the highest point of rail 1.
    EXPECT_NE(e.find("[ROBO] t=12.6 ride: player (0.0 0.0 0.0) -> 40 above point 1 of rail 1 (6.0 9.0 6.0) of the "
                     "type-27 robot\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("[ROBO] t=12.60 riding? player at"), std::string::npos);
    // 13:0:3 with two points: point 1.
    EXPECT_NE(e.find("point 1 of rail 0 (2.0 2.0 2.0)"), std::string::npos);
    // 14:1:-1: the lowest.
    EXPECT_NE(e.find("point 0 of rail 1 (5.0 1.0 5.0)"), std::string::npos);
    EXPECT_NE(e.find("[ROBO] t=15.0 ride: the robot has no rail 2\n"), std::string::npos);
    // One line per entry: three rides and the missing rail. The line that asks riding? does not
    // contain this text.
    EXPECT_EQ(count_of(e, "ride:"), 4u) << e;
    EXPECT_NE(e.find("player y 49 42 41 41 41\n"), std::string::npos) << e;
}

constexpr uint32_t k_manager = 0x00300000;

TEST(SoundManagerWatch, AnUnalignedEntryEndsTheProcessWithItsLine) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_WATCH_SNDMGR", "0x300000"}}, [] {
        // The count is at +0x3F18 and the entries follow from +0x3F1C. Entry 0 is null and entry 1
        // aligned, both accepted; entry 2 is unaligned.
        put(k_manager + 0x3F18, 3);
        put(k_manager + 0x3F1C, 0);
        put(k_manager + 0x3F20, 0x00400000);
        put(k_manager + 0x3F24, 0x00400002);
        put(k_stack_top - 0x100 + 8, 0x00012345);  // a code reference on the stack
        put(k_manager + 0x3F18, 0);                // 0: skipped
        enter(0x00020000, 0x00012000);
        // The bad entry would lie within a count of 64, so silence here shows that the count
        // itself is refused.
        put(k_manager + 0x3F18, 64);  // 64: skipped
        enter(0x00020010, 0x00012000);
        // The count leaves the bad entry outside, and this function becomes the previous entry
        // named in the report.
        put(k_manager + 0x3F18, 2);  // the two first are good
        enter(0x00020020, 0x00012000);
        put(k_manager + 0x3F18, 3);
        // Now entry 2 is inside the count and the process ends in this call. The line after it
        // must not appear in the output, which is compared whole.
        enter(0x00020030, 0x00012000);
        fprintf(stderr, "still running\n");
    });
    EXPECT_EQ(c.status, 128 + SIGABRT) << c.err;
    EXPECT_EQ(c.err,
              "[SNDWATCH] entry 2 = 00400002 (n=3) seen entering sub_00020030; previous entry was sub_00020020 "
              "(0x00020020)\n"
              "    [esp+000] 00012000\n    [esp+008] 00012345\n");
}

TEST(SoundManagerWatch, AManagerWhoseTableLeavesGuestRamLeavesTheWatchOff) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The address itself is below 04000000, but the count at +0x3F18 would be at 04000018, beyond
    // the 64 MB of guest RAM. The check has to cover the table and not just the start.
    const auto c = with_switches({{"VLYN_WATCH_SNDMGR", "0x3FFC100"}}, [] {
        enter(0x00020000, 0x00012000);
        // A second entry shows that the message is printed once and the watch then stays quiet.
        enter(0x00020010, 0x00012000);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "[SNDWATCH] manager 03FFC100 is not in guest RAM: the watch is off\n");
}

TEST(DeepStackWatch, OnceOnTheFirstThreadBelowItsThreshold) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_DEEP_ESP", "0xF70000"}}, [] {
        const uint32_t esp = 0x00F6FFF0;
        // Clears the stack from ESP upwards so that the listing contains just the words planted
        // below and the return addresses that enter writes.
        for (uint32_t a = esp; a < 0x00F80000; a += 4) put(a, 0);
        put(esp + 0x14, 0x00011001);
        // The highest address still listed as code, placed 0xFFF0 bytes up to show how far the
        // sparse scan reaches. The next address, 001C3F60, is left out.
        put(esp + 0xFFF0, 0x001C3F5F);
        put(esp + 0x20, 0x001C3F60);                // past the code
        // ESP equal to the threshold does not fire. Its return address stays at 00F70000, which is
        // why the report shows 00012000 at +0x10 as well as at +0.
        enter(0x00020000, 0x00012000, 0x00F70000);  // not below
        enter(0x00020010, 0x00012000, esp);
        enter(0x00020020, 0x00012000, esp);  // once
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[DEEP] esp=00F6FFF0 entering sub_00020010 -- guest stack code refs (sparse):\n"
              "    [esp+000000] 00012000\n    [esp+000010] 00012000\n    [esp+000014] 00011001\n"
              "    [esp+00FFF0] 001C3F5F\n");
}

constexpr uint32_t k_bone = 0x000048190, k_tree = 0x00500000;
// Clears one node of 0x80 bytes, so nodes placed 0x80 apart leave each other alone, and sets its
// two links.
void bone_node(uint32_t at, uint32_t child, uint32_t sibling) {
    for (uint32_t w = 0; w < 0x80; w += 4) put(at + w, 0);
    // The corruption report prints the words from +0x40 to +0x5C; the node's own address there
    // identifies it in the output.
    put(at + 0x40, at);
    put(at + 0x60, child);
    put(at + 0x64, sibling);
}

TEST(BoneCheck, HeadersForEightCallsAndTheWalksFailures) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_BONE_CHECK", ""}}, [] {
        // The header follows this chain: the global gives the device at 00520000, its first word
        // gives the table at 00521000, and the word at +0xF4 is printed from there.
        put(0x00251D6C, 0x00520000);  // the device and its table
        put(0x00520000, 0x00521000);
        put(0x00521000 + 0xF4, 0x00123456);
        // A good tree: root, its child and the child's sibling.
        bone_node(k_tree, k_tree + 0x80, 0);
        bone_node(k_tree + 0x80, 0, k_tree + 0x100);
        bone_node(k_tree + 0x100, 0, 0);
        enter(k_bone, 0x00012000, k_stack_top - 0x100, {1, 2, k_tree}, 0x00777777);
        // A bad child: unaligned.
        put(k_tree + 0x100 + 0x60, 0x00500302);
        enter(k_bone, 0x00012000, k_stack_top - 0x100, {1, 2, k_tree});
        enter(k_bone, 0x00012000, k_stack_top - 0x100, {1, 2, 0});  // root 0: not walked
        // A cycle: the root is its own sibling.
        bone_node(k_tree + 0x400, 0, k_tree + 0x400);
        // These bring the calls to nine. The ninth gets no header but is still walked, so eight
        // headers stand beside six reports of the cycle.
        for (int i = 0; i < 6; i++) enter(k_bone, 0x00012000, k_stack_top - 0x100, {1, 2, k_tree + 0x400});
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& e = c.err;
    EXPECT_EQ(e.find("[BONE] sub_00048190 this=00777777 a1=00000001 a2=00000002 a3=00500000 from=00012000\n"
                     "       D3D globals: 251d64=00000000 251d68=00000000 251d6c=00520000 251d70=00000000 "
                     "251d74=00000000 251d78=00000000\n"
                     "       device 00520000 vtable=00521000  [0x00]=00000000 [0xf4]=00123456 [0x148]=00000000\n"
                     "[BONE] sub_00048190 this="),
              0u)
        << e;
    EXPECT_EQ(count_of(e, "[BONE] sub_00048190"), 8u);
    EXPECT_NE(e.find("[BONE] tree at 00500000 is corrupt after 3 nodes (stopped at 00500302, depth 0)\n"
                     "  node 00500000: 00500000 00000000 00000000 00000000 00000000 00000000 00000000 00000000  "
                     "(that is +40..+5C, then +60 child=00500080 sib=00000000)\n"
                     "  node 00500080:"),
              std::string::npos)
        << e;
    // Seven failed walks, the bad child and six cycles, print six node lines each.
    EXPECT_EQ(count_of(e, "  node "), 6u * 7u);
    // A cycle has no bad pointer to find; the walk gives up when its node count passes 200000.
    EXPECT_EQ(count_of(e, "[BONE] tree at 00500400 is corrupt after 200001 nodes (stopped at 00500400, depth 0)"), 6u);
    EXPECT_EQ(count_of(e, "corrupt"), 7u);
}

TEST(ShadowStack, FiresOnceWithItsRingAndFramesAndReportsSixtyFourByteSteps) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The tests call the hook directly through enter, so the watch runs here without the flag that
    // guards the hook in the core.
    const auto c = with_switches({{"VLYN_SHADOW", "0xF7F000"}}, [] {
        enter(0x00020000, 0x00012000, 0x00F7FF00);
        enter(0x00080BD0, 0x00012004, 0x00F7FE00, {}, 0x00000042);
        // The same function again, exactly 0x40 bytes further down, gives the 64-byte line with
        // both stack levels and the new ECX.
        enter(0x00080BD0, 0x00012008, 0x00F7FDC0, {}, 0x00000043);  // 64 bytes below
        enter(0x00020010, 0x0001200C, 0x00F7FD00);
        // ESP rises from 00F7FD00 to 00F7FD80, so the frame of 00020010 is gone, while the one at
        // 00F7FDC0 is still above and stays. The ring keeps the returned entry, the frame list
        // does not.
        enter(0x00020020, 0x00012010, 0x00F7FD80);  // returned from 0x20010 only
        // The fall from 00F7FD80 to 00F7EF00 is 0xE80, the 3712 bytes shown as this frame. Five
        // frames are live, and the outermost has no caller to measure against, so it shows 0.
        enter(0x00020030, 0x00012014, 0x00F7EF00);  // below: fires
        enter(0x00020040, 0x00012018, 0x00F7E000);  // once
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[SH64] sub_00080BD0 esp=00F7FDC0 ret=00012008 (prev esp=00F7FE00 ret=00012004) prev-entry=sub_00080BD0 "
              "ecx=00000043\n"
              "[SHADOW] esp=00F7EF00 depth=5 entering sub_00020030\n"
              "    ring sub_00020000 esp=00F7FF00 ret=00012000\n"
              "    ring sub_00080BD0 esp=00F7FE00 ret=00012004\n"
              "    ring sub_00080BD0 esp=00F7FDC0 ret=00012008\n"
              "    ring sub_00020010 esp=00F7FD00 ret=0001200C\n"
              "    ring sub_00020020 esp=00F7FD80 ret=00012010\n"
              "    ring sub_00020030 esp=00F7EF00 ret=00012014\n"
              "    #0    sub_00020030 (0x00020030) esp=00F7EF00 frame=3712\n"
              "    #1    sub_00020020 (0x00020020) esp=00F7FD80 frame=64\n"
              "    #2    sub_00080BD0 (0x00080BD0) esp=00F7FDC0 frame=64\n"
              "    #3    sub_00080BD0 (0x00080BD0) esp=00F7FE00 frame=256\n"
              "    #4    sub_00020000 (0x00020000) esp=00F7FF00 frame=0\n");
}

TEST(EspWatch, ChangesOnlyAndFourHundredLines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_ESP_WATCH", "0x20000"}}, [] {
        enter(0x00020000, 0x00012000, 0x00F7FF00);
        enter(0x00020000, 0x00012000, 0x00F7FF00);  // the same: nothing
        // The other function must not change the remembered ESP either: the next difference is -16
        // from 00F7FF00, not from this 00F7F000.
        enter(0x00020010, 0x00012000, 0x00F7F000);  // another function
        enter(0x00020000, 0x00012000, 0x00F7FEF0);
        // ESP alternates between two values, so every call is a change. With the two lines before,
        // 502 changes would print, and the cap holds them to 400.
        for (uint32_t i = 0; i < 500; i++) enter(0x00020000, 0x00012000, 0x00F70000 + 16 * (i % 2));
    });
    EXPECT_EQ(c.status, 0) << c.err;
    // The first difference is taken from 0, so it equals the ESP itself: 00F7FF00 is 16252672.
    EXPECT_EQ(c.err.find("[ESPW] sub_00020000 esp=00F7FF00 (+16252672)\n"
                         "[ESPW] sub_00020000 esp=00F7FEF0 (-16)\n"
                         "[ESPW] sub_00020000 esp=00F70000 (-65264)\n"
                         "[ESPW] sub_00020000 esp=00F70010 (+16)\n"),
              0u)
        << c.err;
    EXPECT_EQ(count_of(c.err, "[ESPW]"), 400u);
}

// Neither the five switches nor the core's trace switches: the flag stays
// off, so the shadow and ESP watches never run.
TEST(EntryHook, TheShadowAndEspWatchesAloneHaveNoEffect) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The shadow threshold is above any ESP used here, so the watch would fire at once if the hook
    // ran. Silence therefore means the hook was not called.
    const auto c = with_switches({{"VLYN_SHADOW", "0xFFFFFFFF"}, {"VLYN_ESP_WATCH", "0x20000"}}, [] {
        vlyn_hook_switch();
        recomp_trace_switches();
        recomp_set_trace_user_hook(vlyn_trace_user_hook);
        g_esp = 0x00F7FF00;
        // Unlike enter, this goes through the core's own entry point, where the flag decides
        // whether the registered hook is called.
        recomp_entry("sub_00020000", 0x00020000);
        fprintf(stderr, "flag %d\n", g_recomp_hooks);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "flag 0\n");
}

TEST(EntryHook, AnyOfTheFiveSwitchesTurnsTheFlagOn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const char* name :
         {"VLYN_WATCH_SNDMGR", "VLYN_DEEP_ESP", "VLYN_BONE_CHECK", "VLYN_CRI_CALLS", "VLYN_ROBO_LOG"}) {
        // The value 0 still counts as on, since presence is what matters. The ESP watch serves as
        // the probe: its line can appear only if the flag let the entry through to the hook.
        const auto c = with_switches({{name, "0"}, {"VLYN_ESP_WATCH", "0x20000"}}, [] {
            vlyn_hook_switch();
            recomp_set_trace_user_hook(vlyn_trace_user_hook);
            g_esp = 0x00F7FF00;
            put(g_esp, 0x00012000);
            recomp_entry("sub_00020000", 0x00020000);
        });
        EXPECT_EQ(c.status, 0) << name << c.err;
        // A search instead of an exact match, because the switch under test may print lines of its
        // own.
        EXPECT_NE(c.err.find("[ESPW] sub_00020000 esp=00F7FF00"), std::string::npos) << name << c.err;
    }
}

TEST(FileOpenHook, ArmsTheTrapPagesOnceAndLogsTheGamesAdxStreams) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_PROTECT_DATA", ""}, {"VLYN_PROTECT_AT", "Z_SAVE"}}, [] {
        EXPECT_EQ(xbox_file_open_hook("D:\\media\\intro.xmv"), 0);
        // Both paths contain the text of VLYN_PROTECT_AT, but the single expected line shows that
        // the second open does not arm the pages again.
        EXPECT_EQ(xbox_file_open_hook("D:\\Z_SAVE\\a.bin"), 0);
        EXPECT_EQ(xbox_file_open_hook("D:\\Z_SAVE\\b.bin"), 0);
        at_time(1.25);
        // The stream is logged because both the Z_ADX folder and the adx extension match. The next
        // two paths each miss one of them and print nothing, though all the opens return 0.
        EXPECT_EQ(xbox_file_open_hook("D:\\Z_ADX\\bgm01.adx"), 0);
        EXPECT_EQ(xbox_file_open_hook("D:\\Z_ADX\\bgm01.txt"), 0);
        EXPECT_EQ(xbox_file_open_hook("D:\\sound\\bgm01.adx"), 0);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[PROTECT] trap pages armed through all aliases\n"
              "[ADXOPEN] t=1.25 frame 0 D:\\Z_ADX\\bgm01.adx\n");
}

}  // namespace
