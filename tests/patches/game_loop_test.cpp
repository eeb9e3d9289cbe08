// The game loop's overrides on recording bodies: the root update's freeze
// skip, dump schedule and tree check, the tree dump's bounds, the
// object-table guard, the stack probe, the frame counters, the make-space
// switch, the gamma ramp, the save records and the save menu.
#include "patches/game_loop.h"
#include "patches/photo.h"
#include "tests/patches/diag_rig.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

using namespace patch_test;
using namespace diag_test;

// Guest structures are written into the sandbox's memory and registers, an override is called with
// a chosen return address, and the outcome is read back from the list of bodies run, the registers
// or stderr. Cases that depend on switches or may end the process run their body through
// with_switches, which hands back an exit status and the stderr text. A check inside such a body
// therefore prints a line on failure, and the outer comparison of stderr catches it. The cases
// that run in the test's own process instead start with reset, and the freeze table also clears
// the globals it has set.
constexpr uint32_t k_loop = 0x000124C3, k_elsewhere = 0x00012345;
constexpr uint32_t k_root = 0x00300000;

// A task node: its vtable, nine fields and its links.
void node(uint32_t at, uint32_t child, uint32_t sibling, uint32_t vtable = 0) {
    // The dump reads its upd and drw columns through this pointer, at +4 and +0xC of the table; a
    // node with vtable 0 shows zero for both.
    put(at, vtable);
    // Each field holds its own offset, so +0x10 contains 0x10. A dump that read the wrong field
    // would print a value that disagrees with its label.
    for (uint32_t f = 4; f <= 0x24; f += 4) put(at + f, f);
    // The link offsets matter to the tree check's messages: the child link of the node at 00300040
    // lies at 00300068 and its sibling link at 00300070. The word at +0x2C is left as it was.
    put(at + 0x28, child);
    put(at + 0x30, sibling);
}

uint32_t root_update(uint32_t from) {
    // The root goes in ECX, where the override takes its object from; only the return address
    // differs between callers, and it decides whether a call counts as the frame loop's.
    g_ecx = k_root;
    return call_override(sub_00011070, 0x00011070, from);
}

// The freeze skip: only the frame loop's call at depth 0 while frozen
// returns as a ret would.
TEST(RootUpdate, TheFreezeSkipAsOneTable) {
    reset();
    node(k_root, 0, 0);
    struct row {
        bool frozen;
        uint32_t from;
        bool nested;
        bool body_runs;
    } const rows[] = {
        {true, k_loop, false, false},
        {false, k_loop, false, true},
        {true, k_elsewhere, false, true},
        {true, k_elsewhere, true, true},  // the body calls it again from the loop's site, at depth 1
    };
    for (const row& r : rows) {
        g_bodies_run.clear();
        g_photo.photo_freeze = r.frozen;
        bool inner = false;
        // The body's second call comes from the loop's own site while the first is still running,
        // so the return address alone would qualify it for the skip. The flag inner stops the
        // recursion after that one call.
        g_body_hook = [&](uint32_t) {
            if (!r.nested || inner) return;
            inner = true;
            root_update(k_loop);
        };
        const uint32_t esp = g_esp;
        root_update(r.from);  // the sandbox checks that ESP moved by 4 either way
        EXPECT_EQ(g_esp, esp);
        // A nested row expects two bodies, the outer call's and the inner one's: 1u + true is 2. A
        // skipped call expects none.
        EXPECT_EQ(g_bodies_run.size(), r.body_runs ? 1u + r.nested : 0u)
            << r.frozen << " " << std::hex << r.from << " " << r.nested;
    }
    g_photo.photo_freeze = 0;
    // The hook holds references to loop variables that no longer exist, so a later test that ran a
    // body with it still set would read dead storage.
    g_body_hook = nullptr;
}

// With the times 5 and 10, the updates at 1 and 4 come too early, 6.0 takes the first dump, 9.0 is
// before the second, 10.5 takes it, and 20.0 finds no time left.
TEST(RootUpdate, DumpsAtTheFirstUpdateAfterEachTimeAndNeverWhenNested) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_TASK_DUMP", "5,10"}}, [] {
        node(k_root, k_root + 0x40, 0, 0x00310000);
        node(k_root + 0x40, 0, k_root + 0x80);
        node(k_root + 0x80, 0, 0);
        // These two words are what the root's line shows as upd 00012000 and drw 00012010.
        put(0x00310000 + 4, 0x00012000);
        put(0x00310000 + 0xC, 0x00012010);
        bool nested = false;
        // Every outer update gets one nested update at 5.5. During the updates at 1.0 and 4.0 the
        // first dump would already be due by that clock, yet it must wait for the outer update at
        // 6.0. The flag is cleared afterwards so that the next outer update nests again.
        g_body_hook = [&](uint32_t) {
            if (nested) return;
            nested = true;
            at_time(5.5);  // the nested entry comes after 5 s: no dump there
            root_update(k_loop);
            nested = false;
        };
        for (const double t : {1.0, 4.0, 6.0, 9.0, 10.5, 20.0}) {
            at_time(t);
            root_update(k_loop);
        }
    });
    EXPECT_EQ(c.status, 0) << c.err;
    // The whole text is compared, so an extra dump fails the test too. The child and its sibling
    // share one indentation because a sibling link keeps the depth, and the header still says 6.0
    // although the body moves the clock to 5.5.
    EXPECT_EQ(c.err,
              "[TASK] ---- t=6.0 root 00300000 ----\n"
              "[TASK] 00300000 vt 00310000 upd 00012000 drw 00012010 f4 00000004 f8 00000008 fC 0000000C f10 00000010 "
              "f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n"
              "[TASK]   00300040 vt 00000000 upd 00000000 drw 00000000 f4 00000004 f8 00000008 fC 0000000C f10 "
              "00000010 f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n"
              "[TASK]   00300080 vt 00000000 upd 00000000 drw 00000000 f4 00000004 f8 00000008 fC 0000000C f10 "
              "00000010 f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n"
              "[TASK] ---- t=10.5 root 00300000 ----\n"
              "[TASK] 00300000 vt 00310000 upd 00012000 drw 00012010 f4 00000004 f8 00000008 fC 0000000C f10 00000010 "
              "f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n"
              "[TASK]   00300040 vt 00000000 upd 00000000 drw 00000000 f4 00000004 f8 00000008 fC 0000000C f10 "
              "00000010 f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n"
              "[TASK]   00300080 vt 00000000 upd 00000000 drw 00000000 f4 00000004 f8 00000008 fC 0000000C f10 "
              "00000010 f14 00000014 f18 00000018 f1C 0000001C f20 00000020 f24 00000024\n");
}

TEST(TreeDump, AChainOf4001IsDumpedToIts4000thNode) {
    reset();
    // Nodes are 0x40 bytes apart and the last one's sibling is 0, so the chain itself is sound:
    // what stops the dump one node early is its limit, not a bad link.
    for (uint32_t i = 0; i < 4001; i++) node(k_root + 0x40 * i, 0, i + 1 < 4001 ? k_root + 0x40 * (i + 1) : 0);
    vlyn_test::stderr_capture out;
    vlyn_dump_tree(k_root, 0);
    const std::string e = out.finish();
    // The dump is called directly, without the root update's header, which would also begin with
    // [TASK]; the count is therefore one line per node.
    EXPECT_EQ(count_of(e, "[TASK] "), 4000u);
    // Node 3999 is at 00300000 + 3999 * 0x40 = 0033E7C0, the last one printed; the next, at
    // 0033E800, must be missing.
    EXPECT_NE(e.find("[TASK] 0033E7C0 vt"), std::string::npos);  // node 3999
    EXPECT_EQ(e.find("[TASK] 0033E800 vt"), std::string::npos);  // node 4000
}

// The check's fatal reports, each naming the node, its holder and what
// held it; a damaged tree with a sibling cycle whose nodes have children
// reports within a second instead of hanging.
TEST(TreeCheck, BadNodesEndTheProcessNamingTheirHolder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* name;
        std::function<void()> plant;
        const char* line;
    } const rows[] = {
        {"bad child",
         [] {
             // The root is at depth 0 and its child at depth 1, so the bad pointer in that child's
             // child link is reported at depth 2.
             node(k_root, k_root + 0x40, 0);
             node(k_root + 0x40, 0x00000042, 0);
         },
         "[TREE] bad node 00000042 held at 00300068 (child) depth 2 -- guest stack:\n"},
        {"bad sibling",
         [] {
             // Sibling links do not add depth, so the bad pointer two links along is still at
             // depth 0. It lies within guest memory and is refused for its alignment.
             node(k_root, 0, k_root + 0x40);
             node(k_root + 0x40, 0, 0x00300041);
         },
         "[TREE] bad node 00300041 held at 00300070 (sibling) depth 0 -- guest stack:\n"},
        {"cycle of siblings with children",
         [] {
             // Two siblings pointing at each other, each holding the other
             // as its child.
             node(k_root, k_root + 0x40, k_root + 0x40);
             // Both links of both nodes lead back into the pair, so a walk following child and
             // sibling would branch at each node without an end. Only a budget on visits can stop
             // it in time.
             node(k_root + 0x40, k_root, k_root);
         },
         "(over the visit budget)"},
    };
    for (const row& r : rows) {
        // The switch is present with an empty value, which is enough to turn the check on. The
        // last argument is the child's deadline in milliseconds, so a hanging walk shows up as
        // timed_out.
        const auto c = with_switches(
            {{"VLYN_TREE_CHECK", ""}},
            [&r] {
                r.plant();
                root_update(k_elsewhere);
            },
            1000);
        EXPECT_FALSE(c.timed_out) << r.name;
        // An aborted child is expected as 128 plus the signal number, which tells the check's own
        // abort from an ordinary exit.
        EXPECT_EQ(c.status, 128 + SIGABRT) << r.name << c.err;
        EXPECT_NE(c.err.find(r.line), std::string::npos) << r.name << c.err;
        // The guest stack's top word is the return address that root_update was given,
        // k_elsewhere.
        EXPECT_NE(c.err.find("    [esp+000] 00012345\n"), std::string::npos) << r.name << c.err;
    }
    // The counterpart: a sound tree with a child and a sibling must pass through the same check
    // without printing anything.
    const auto good = with_switches({{"VLYN_TREE_CHECK", ""}}, [] {
        node(k_root, k_root + 0x40, 0);
        node(k_root + 0x40, 0, k_root + 0x80);
        node(k_root + 0x80, 0, 0);
        root_update(k_elsewhere);
    });
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
}

TEST(ObjectTable, GarbageInASlotEndsTheProcess) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const uint32_t held : {0x00400000u, 0u, 0x00400002u}) {
        const auto c = with_switches({{"VLYN_TREE_CHECK", ""}}, [held] {
            // The body stands for the table lookup and returns the slot's value in EAX, which the
            // guard then judges. An aligned pointer and an empty slot, 0, both pass; 00400002 is
            // not aligned and stops the process.
            g_body_hook = [held](uint32_t) { g_eax = held; };
            g_ecx = 0x00300000;
            call_override(sub_000128C0, 0x000128C0, k_elsewhere, {3});
        });
        const bool stops = held == 0x00400002u;
        EXPECT_EQ(c.status, stops ? 128 + SIGABRT : 0) << c.err;
        // One comparison covers both directions: the report must be there when the process stops
        // and absent when it does not.
        EXPECT_EQ(c.err.find("[OBJTAB] slot 3 at 003000A4 holds garbage 00400002 (gm=00300000) -- guest stack:\n") !=
                      std::string::npos,
                  stops)
            << c.err;
    }
}

TEST(GameLoop, TheFatalPathAndTheStackProbesFirstTen) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        g_ecx = 0x00123456;
        // The override reports and returns: the probe calls below still run and the child ends
        // with status 0.
        call_override(sub_00012770, 0x00012770, k_elsewhere, {});
        for (int i = 0; i < 12; i++) {
            // The probe takes its size from EAX. The first call, with 0x10000, is not reported and
            // uses up none of the ten lines, so the lines run from 0x20001 to 0x2000A and the
            // twelfth call, 0x2000B, is cut off.
            g_eax = i == 0 ? 0x10000 : 0x20000 + i;
            call_override(sub_0017CAB0, 0x0017CAB0, k_elsewhere, {});
        }
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("[FATALX] sub_00012770 reached, ecx=00123456 -- guest stack code refs:\n    [esp+000] "
                         "00012345\n[CHKSTK] size=0x20001 esp=00F7FFEC ret=00012345\n    [esp+000] 00012345\n"),
              0u)
        << c.err;
    EXPECT_EQ(count_of(c.err, "[CHKSTK]"), 10u);
    EXPECT_EQ(c.err.find("size=0x2000B"), std::string::npos);
}

TEST(FramePass, TheCountersReportEachSecond) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_FRAME_LOG", ""}}, [] {
        const uint32_t frame = 0x00300000;
        // The guest's vblank counter. Reports show its growth: 100 at the first, counted from
        // zero, then 160 - 100 = 60.
        put(0x00265174, 100);
        auto pass = [&](double t, uint32_t no_present, uint32_t wait) {
            at_time(t);
            put(frame + 0x74, no_present);
            put(frame + 0x94, wait);
            g_ecx = frame;
            call_override(sub_00013A80, 0x00013A80, k_elsewhere, {});
        };
        // The first pass reports at once. The next three fall into the second report: no-present
        // is set at 0.3 and 1.0, the wait at 0.6 and 1.0, giving 3, 2 and 2. The pass at 1.5 is
        // half a second after that report and prints nothing.
        pass(0.0, 0, 0);
        pass(0.3, 1, 0);
        pass(0.6, 0, 1);
        put(0x00265174, 160);
        pass(1.0, 1, 1);
        pass(1.5, 0, 0);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[FRAMES] t=0.0 passes 1, no-present 0, vblank-wait 0, vblanks 100, sound updates 0\n"
              "[FRAMES] t=1.0 passes 3, no-present 2, vblank-wait 2, vblanks 60, sound updates 0\n");
}

// The override raises the body's result to 0x8000 when the switch is on, the return address is
// 001914C6 and the result is smaller. The value 1x counts as on, while 0 and yes do not.
TEST(MakeSpace, ForcedOnlyForItsCallerAndASmallResult) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* value;
        uint32_t from, result, expected;
    } const rows[] = {
        {"1", 0x001914C6, 0x10, 0x8000},   {"1", 0x001914C6, 0x7FFF, 0x8000}, {"1", 0x001914C6, 0x8000, 0x8000},
        {"1", 0x001914C6, 0x9000, 0x9000}, {"1", 0x001914C0, 0x10, 0x10},     {"0", 0x001914C6, 0x10, 0x10},
        {"yes", 0x001914C6, 0x10, 0x10},   {"1x", 0x001914C6, 0x10, 0x8000},
    };
    for (const row& r : rows) {
        const auto c = with_switches({{"VLYN_TEST_MAKESPACE_WAIT", r.value}}, [&r] {
            g_body_hook = [&r](uint32_t) { g_eax = r.result; };
            // Four calls against three expected lines: the message stops after the third, but the
            // fourth result must still be forced.
            for (int i = 0; i < 4; i++) {
                const uint32_t eax = call_override(sub_001910E0, 0x001910E0, r.from, {});
                if (eax != r.expected) fprintf(stderr, "got %X\n", eax);
            }
        });
        EXPECT_EQ(c.status, 0) << c.err;
        // A row whose result already is 0x8000 or more expects no message, since nothing was
        // changed.
        const bool forced = r.expected != r.result;
        EXPECT_EQ(c.err, forced ? "  [TEST] make-space: sleeping branch forced (#1)\n"
                                  "  [TEST] make-space: sleeping branch forced (#2)\n"
                                  "  [TEST] make-space: sleeping branch forced (#3)\n"
                                : "")
            << r.value << " " << std::hex << r.from << " " << r.result;
    }
}

TEST(GammaRamp, TheIdentityAndItsSampleEntries) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_GAMMA_LOG", ""}}, [] {
        const uint32_t ramp = 0x00300000;
        // The ramp is three tables of 256 bytes, red, green and blue. The cast wraps i at 256, so
        // each table runs from 0 to 255, the identity.
        for (uint32_t i = 0; i < 768; i++) recomp_host_store<uint8_t>(ramp + i, uint8_t(i));
        call_override(sub_0018E584, 0x0018E584, k_elsewhere, {ramp});
        // Entry 16 of the green table becomes 20. That one byte turns the verdict to NOT identity
        // and shows as the second sample of G, while R and B stay as they were.
        recomp_host_store<uint8_t>(ramp + 256 + 16, 20);
        call_override(sub_0018E584, 0x0018E584, k_elsewhere, {ramp});
        call_override(sub_0018E584, 0x0018E584, k_elsewhere, {0xFFFF});  // not a ramp: the body only
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[GAMMA] t=0.00 ramp at 00300000 from 00012345: identity | R: 0 16 32 64 96 128 160 192 224 255 G: 0 16 "
              "32 64 96 128 160 192 224 255 B: 0 16 32 64 96 128 160 192 224 255\n"
              "[GAMMA] t=0.00 ramp at 00300000 from 00012345: NOT identity | R: 0 16 32 64 96 128 160 192 224 255 G: 0 "
              "20 32 64 96 128 160 192 224 255 B: 0 16 32 64 96 128 160 192 224 255\n");
}

TEST(SaveRecords, TheFirst24HardDiskRecords) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        const uint32_t record = 0x00300000;
        put(record, 1);
        put(record + 4, 2);
        put(record + 8, 300);
        put(record + 0xC, uint32_t(-1));
        recomp_host_store<uint16_t>(record + 0x10, 0xBEEF);
        // Neither this call, whose first argument is 7, nor the next, with a null record, may
        // print: the output has to begin with the full record's line.
        call_override(sub_00046FD0, 0x00046FD0, k_elsewhere, {7, record});  // another kind
        call_override(sub_00046FD0, 0x00046FD0, k_elsewhere, {8, 0});
        // Thirty calls with the same record give 24 lines, so the log is capped by count and does
        // not look for changes.
        for (int i = 0; i < 30; i++) call_override(sub_00046FD0, 0x00046FD0, k_elsewhere, {8, record});
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("[SAVE] t=0.0 hard disk record 00300000: present 1, 2, room 300, save -1, BEEF\n"), 0u);
    EXPECT_EQ(count_of(c.err, "[SAVE]"), 24u);
}

TEST(SaveMenu, PrintsOnAChangeOnly) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({}, [] {
        const uint32_t menu = 0x00300000, selection = 0x00310000;
        put(menu + 0x98, 2);
        put(menu + 0x33C, selection);
        put(selection + 8, uint32_t(-1));
        put(menu + 0x340, 0x05000000);  // beyond guest RAM: zero
        put(0x00251F20, 5);             // port 5: the flags of port 1
        put(0x00251E1C + 0x40, 0xF1);
        auto update = [&] {
            g_ecx = menu;
            call_override(sub_00067E90, 0x00067E90, k_elsewhere, {});
        };
        // Four updates give two lines: the first prints, the second sees the same values, the
        // third sees the save number go from 0 to 7, and the fourth is unchanged again.
        update();
        update();
        put(menu + 0x5D8, 7);
        update();
        update();
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err,
              "[SAVEMENU] t=0.0 obj 00300000 state 2 mode 0 col 0 sel -1/0/0 hdd-item-on 0 room 0 save 0 buf 00000000 "
              "new 0 | pressed 00000000 port 5 portflag 000000F1 ready 0\n"
              "[SAVEMENU] t=0.0 obj 00300000 state 2 mode 0 col 0 sel -1/0/0 hdd-item-on 0 room 0 save 7 buf 00000000 "
              "new 0 | pressed 00000000 port 5 portflag 000000F1 ready 0\n");
}

}  // namespace
