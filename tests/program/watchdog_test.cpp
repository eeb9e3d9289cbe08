// The watchdog and the store watch with the call-site statistics, in child
// processes: their switches are read once, and the watchdog ends the
// process it watches.
#include "core/calls.h"
#include "core/instrumentation.h"
#include "core/store_watch.h"
#include "core/translated.h"
#include "program/watchdog.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/waits.h"
#include "tests/support/guest_ram.h"
#include "tests/support/text_count.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using vlyn_test::lines_in_order;

// The body runs inside the child and its return value becomes the child's exit status, so the
// bodies use small distinct numbers to say what went wrong. The lambda given to run_child holds
// the switches and the body by reference. That works because the child's result is back before
// this function returns.
vlyn_test::child_result in_child(const std::vector<std::pair<std::string, std::string>>& switches,
                                 const std::function<int()>& body) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [&] {
        // The switches go into the environment before guest memory exists and before the body
        // runs, so code that reads a switch once finds the value set here. The last argument 1
        // replaces a value inherited from the test's own environment; a switch that is not listed
        // keeps its inherited value.
        for (const auto& [k, v] : switches) setenv(k.c_str(), v.c_str(), 1);
        test_guest_ram_checked memory;
        // 90 is neither a status the bodies return nor the watchdog's 3, so a failed memory setup
        // shows up as itself.
        if (!memory.ok()) return 90;
        return body();
    };
    return vlyn_test::run_child(o);
}

// The watched thread publishes its registers at its time-slice points and
// ends; the watchdog reads them from the record, which outlives it.
DWORD watched_thread(void*) {
    g_esp = 0x00F7FFE0;
    // A value from before the start: a report with eax=00000001 would mean the registers were
    // taken when the watchdog started, not at the later time-slice point.
    g_eax = 1;
    xbox_WatchdogStart();
    g_eax = 0xA;
    g_ecx = 0xC;
    g_edx = 0xD;
    g_ebx = 0xB;
    g_esi = 0x5;
    g_edi = 0x7;
    recomp_slice_check();
    g_eax = 0xDEAD;  // after the last time-slice point: not seen
    return 0;
}

TEST(Watchdog, ReportsTheWatchedThreadAndEndsWithStatus3) {
    // Of the peek list only 0x10000 and 0x20000 appear in the expected report. The entry 0xFFFF
    // between them is left out without ending the list, and neither x nor the 0x30000 after it
    // prints anything.
    const vlyn_test::child_result r =
        in_child({{"RECOMP_WATCHDOG_SECS", "1"}, {"RECOMP_PEEK", "0x10000,0xFFFF,0x20000,x,0x30000"}}, [] {
            recomp_store32(0x10000, 0x11111111);
            recomp_store32(0x20000, 0x22222222);
            // This is the word at the thread's ESP, 0x00F7FFE0. The stack walk ends before
            // 0xF7FFF0, so the report has (0xF7FFF0 - 0xF7FFE0) / 4 = 4 "GS" lines, this word in
            // the first.
            recomp_store32(0xF7FFE0, 0x00011234);
            // (A child of the whole test binary inherits the ring as other tests left it.)
            for (std::atomic<uint32_t>& slot : g_icall_trace) slot.store(0);
            g_icall_trace_idx.store(0);
            // With the ring's index at 0, the slot before it is 15, the newest entry. The expected
            // line has it last, after fifteen zeros.
            g_icall_trace[15].store(0x00011000);
            g_icall_count.store(7);
            HANDLE t = CreateThread(nullptr, 0, watched_thread, nullptr, 0, nullptr);
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            // The sleep outlasts the watchdog's 1 s and stays under the child's 60 s deadline. If
            // the watchdog never fired, the child would return 0 and fail the status check instead
            // of timing out.
            Sleep(30000);
            return 0;
        });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err,
              "[WATCHDOG] no exit after 1s; guest esp=0x00F7FFE0\n"
              "  regs: eax=0000000A ecx=0000000C edx=0000000D ebx=0000000B esi=00000005 edi=00000007\n"
              "  icalls so far: 7\n"
              "  recent ICALL targets: 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
              " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00011000\n"
              "  peek: [00010000]=11111111 [00020000]=22222222\n"
              "    GS 00F7FFE0 00011234\n"
              "    GS 00F7FFE4 00000000\n"
              "    GS 00F7FFE8 00000000\n"
              "    GS 00F7FFEC 00000000\n");
}

// The watchdog reports what the watched thread holds when it fires, also
// where that thread never reaches a time-slice point again (a hung thread
// waits in the kernel), and walks the guest stacks from its ESP upward
// while the address lies in them: the worker stacks from 0x780000 and the
// first thread's, up to 0xF7FFF0.
TEST(Watchdog, ShowsTheRegistersAndStackAsTheyAreWhenItFires) {
    struct stack_case {
        uint32_t esp;
        int lines;  // "GS" lines
    };
    // The walk stops after 400 words or at the end of the stacks, whichever comes first. From
    // 0x00B7FFF8 the 400th word is at 0x00B7FFF8 + 4 * 399 = 0x00B80634. From 0x00F7FFE8 only two
    // words lie below 0xF7FFF0. From 0x0077FFFC the next word, 0x00780000, is inside the stacks,
    // yet no line is expected: the walk ends at the first address outside and does not skip ahead.
    const stack_case cases[] = {
        {0x00780000, 400},  // the lowest worker stack
        {0x00B7FFF8, 400},  // the last worker stack's top, walked on into the first thread's
        {0x00F7FFE8, 2},    // near the first thread's top
        {0x0077FFFC, 0},    // below the stacks
    };
    for (const stack_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.esp);
        const vlyn_test::child_result r = in_child({{"RECOMP_WATCHDOG_SECS", "1"}}, [&] {
            // ESP and EAX differ here from the values set after the start, so a report built from
            // a snapshot taken at the start fails the comparison of its head.
            g_esp = 0x00F7FFF0;
            g_eax = 1;
            xbox_WatchdogStart();
            recomp_store32(c.esp, 0x00011234);
            recomp_store32(c.esp + 4, 0x00011238);
            g_esp = c.esp;
            g_eax = 0xA;
            g_ecx = 0xC;
            g_edx = 0xD;
            g_ebx = 0xB;
            g_esi = 0x5;
            g_edi = 0x7;
            // The thread blocks here without calling recomp_slice_check, so the values above were
            // never published at a time-slice point.
            Sleep(30000);
            return 0;
        });
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 3) << r.err;
        char head[160];
        snprintf(head, sizeof head,
                 "[WATCHDOG] no exit after 1s; guest esp=0x%08X\n"
                 "  regs: eax=0000000A ecx=0000000C edx=0000000D ebx=0000000B esi=00000005 edi=00000007\n",
                 c.esp);
        // rfind with position 0 matches only at the very start, so nothing may be printed before
        // the report.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(count_of(r.err, "    GS "), c.lines);
        if (c.lines == 0) continue;
        char first[80];
        snprintf(first, sizeof first, "    GS %08X 00011234\n    GS %08X 00011238\n", c.esp, c.esp + 4);
        EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
        char last[40];
        // The last line's address is ESP plus 4 * (lines - 1): 0x0078063C for the first case,
        // 0x00F7FFEC for the third.
        snprintf(last, sizeof last, "    GS %08X ", c.esp + 4 * uint32_t(c.lines - 1));
        EXPECT_NE(r.err.find(last), std::string::npos) << last;
    }
}

// A hung run may hang inside a print, holding standard error's lock: the
// watchdog still reports and ends it.
TEST(Watchdog, FiresWhileAnotherThreadHoldsStandardError) {
    const vlyn_test::child_result r = in_child({{"RECOMP_WATCHDOG_SECS", "1"}}, [] {
        HANDLE held = CreateEventA(nullptr, 1, 0, nullptr);
        HANDLE holder = CreateThread(
            nullptr, 0,
            [](void* event) -> DWORD {
                // The lock is taken before the event is set, and the main thread starts the
                // watchdog only after that event. Without this order the report could be written
                // before the lock is held, and the test would show nothing.
                flockfile(stderr);
                SetEvent(static_cast<HANDLE>(event));
                Sleep(30000);
                return 0;
            },
            held, 0, nullptr);
        if (!held || !holder) return 91;
        WaitForSingleObject(held, INFINITE);
        g_esp = 0x00F7FFF0;
        xbox_WatchdogStart();
        Sleep(30000);
        return 0;
    });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {"[WATCHDOG] no exit after 1s; guest esp=0x00F7FFF0", "  icalls so far: *",
                                       "  recent ICALL targets: *"}))
        << r.err;
}

TEST(Watchdog, ZeroOrNoSecondsStartNothing) {
    const struct {
        const char* secs;
        const char* err;
    } rows[] = {
        {"0", ""},
        {"", ""},
        {"-3", "  [SWITCH] RECOMP_WATCHDOG_SECS=-3 is outside 0 to 4000000: 0 is taken instead\n"},
        {"ten", "  [SWITCH] RECOMP_WATCHDOG_SECS=ten is not a number: 0 is taken instead\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.secs);
        const vlyn_test::child_result r = in_child({{"RECOMP_WATCHDOG_SECS", row.secs}}, [] {
            xbox_WatchdogStart();
            // 1.5 s is longer than the shortest nonzero setting of 1 s, so a watchdog wrongly
            // started with 1 would end the child with 3 within this sleep.
            Sleep(1500);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, row.err);
    }
}

TEST(StoreWatch, RangesFromTheSwitches) {
    // The value is start:length. The second switch has no length, so its span stays 0 and it
    // prints no "armed" line. The printed end is exclusive: 0x1F0000 + 0x100 = 0x1F0100.
    const vlyn_test::child_result r = in_child({{"RECOMP_WATCH", "0x1F0000:0x100"}, {"RECOMP_WATCH2", "0x1F0000"}}, [] {
        watch_init();
        return g_recomp_watch_lo.load() == 0x1F0000 && g_recomp_watch_span.load() == 0x100 &&
                       g_recomp_watch2_span.load() == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[WATCH] armed: guest 001F0000..001F0100\n");
    // The leading 0 makes the start octal: 010 is 8, and 8 + 8 gives the printed end 0x10.
    const vlyn_test::child_result octal = in_child({{"RECOMP_WATCH2", "010:8"}}, [] {
        watch_init();
        return 0;
    });
    EXPECT_EQ(octal.err, "[WATCH] armed: guest 00000008..00000010\n");
}

TEST(StoreWatch, WritersAreCollectedWithTheirRanges) {
    const vlyn_test::child_result r = in_child({}, [] {
        // The hit is reported directly, with no range armed. Address 0x1F0010 and size 4 give the
        // printed range 001F0010..001F0014; the writer and chain values are left open.
        recomp_watch_hit(0x1F0010, 4);
        return 0;
    });
    EXPECT_TRUE(lines_in_order(r.err, {"[WATCH] 1 stores so far, 1 distinct writers:", "[WATCH]   writer 0x*"}));
    EXPECT_NE(r.err.find(" x1  guest 001F0010..001F0014  chain 0x"), std::string::npos) << r.err;
}

// Each recorder prints its summary at its first call: one call per child
// shows what one input counts as.
TEST(CallSiteStatistics, WhatCountsOutOfItsDomain) {
    // Kind 0 is asin, 1 acos and 2 atan2. y matters only to atan2, and the summary's "in" range
    // shows x alone. The bound -1 is still inside the domain for acos, while atan2 accepts 1.5 and
    // counts only the NaN row.
    struct trig_case {
        int kind;
        float x, y;
        std::string line;
    };
    const float nan = std::nanf("");
    const std::vector<trig_case> trig = {
        {0, 1.5f, 0.0f,
         "[TRIG]   asin  from 0001A000 x1        in [1.5000 1.5000] -> angle [100 100]  out-of-domain 1"},
        {1, -1.0f, 0.0f,
         "[TRIG]   acos  from 0001A000 x1        in [-1.0000 -1.0000] -> angle [100 100]  out-of-domain 0"},
        {2, 1.5f, 1.5f,
         "[TRIG]   atan2 from 0001A000 x1        in [1.5000 1.5000] -> angle [100 100]  out-of-domain 0"},
        {2, 0.5f, nan, "[TRIG]   atan2 from 0001A000 x1        in [0.5000 0.5000] -> angle [100 100]  out-of-domain 1"},
    };
    for (const trig_case& c : trig) {
        SCOPED_TRACE(c.line);
        const vlyn_test::child_result r = in_child({}, [&] {
            recomp_trig_log(c.kind, 100, 0x1A000, c.x, c.y);
            return 0;
        });
        EXPECT_EQ(r.err, "[TRIG] 1 call sites:\n" + c.line + "\n");
    }
    struct rot_case {
        int32_t angle;
        int beyond;
    };
    // 16384 units are 90 degrees, so a full turn is 65536. The limit itself does not count, one
    // unit past it does in either direction, and 49152 does not because it is the same direction
    // as 49152 - 65536 = -16384.
    for (const rot_case& c : std::vector<rot_case>{{16384, 0}, {16385, 1}, {-16385, 1}, {49152, 0}}) {
        SCOPED_TRACE(c.angle);
        const vlyn_test::child_result r = in_child({}, [&] {
            recomp_rot_log(2, c.angle, 0x1B000);
            return 0;
        });
        EXPECT_TRUE(lines_in_order(r.err, {"[ROT] 1 call sites:", "[ROT]   RotateZ from 0001B000 x1 *"}));
        EXPECT_NE(r.err.find("over 90deg: " + std::to_string(c.beyond) + "\n"), std::string::npos) << r.err;
    }
    const vlyn_test::child_result degrees = in_child({}, [] {
        recomp_rot_log(0, 16384, 0x1B000);
        return 0;
    });
    EXPECT_EQ(degrees.err,
              "[ROT] 1 call sites:\n"
              "[ROT]   RotateX from 0001B000 x1         angle [16384 16384] (90.0..90.0 deg)  over 90deg: 0\n");
}

TEST(CallSiteStatistics, VectorTriples) {
    struct zyx_case {
        std::vector<std::pair<std::string, std::string>> switches;
        int32_t x;
        uint32_t site;
        std::string err;
        uint32_t left;  // the first word afterwards
    };
    // A component of 131072 still passes and 131073 is bad, with the sign ignored. At site 0xAD159
    // with RECOMP_ZERO_WHEEL=0 the first word is cleared and no bad triple is listed.
    const std::vector<zyx_case> cases = {
        {{}, 131072, 0x1C000, "[ZYX] 1 call sites:\n", 131072},
        {{},
         131073,
         0x1C000,
         "[ZYX] 1 call sites:\n[ZYX]   from 0001C000 x1        BAD 1  first bad triple at 00050000 = (131073 0 0)\n",
         131073},
        {{{"RECOMP_ZERO_WHEEL", "0"}}, 131073, 0xAD159, "[ZYX] 1 call sites:\n", 0},
        {{{"RECOMP_ZERO_WHEEL", ""}}, 131073, 0x1C000, "[ZYX] 1 call sites:\n[ZYX]   from 0001C000 *", 131073},
        {{{"RECOMP_WATCH_LEAN", "1"}},
         -131073,
         0xAD10B,
         "[ZYX] lean triple at 00050000 = (-131073 0 0): store watch armed on its source 0005019C\n[ZYX] 1 call sites:\n*",
         uint32_t(-131073)},
    };
    for (const zyx_case& c : cases) {
        SCOPED_TRACE(c.err);
        const vlyn_test::child_result r = in_child(c.switches, [&] {
            recomp_store32(0x50000, uint32_t(c.x));
            recomp_zyx_log(0x50000, c.site);
            if (recomp_load32(0x50000) != c.left) return 1;
            const bool lean = !c.switches.empty() && c.switches[0].first == "RECOMP_WATCH_LEAN";
            // The armed source lies 0x19C past the triple, 0x50000 + 0x19C = 0x5019C, and its span
            // of 12 bytes covers three 32-bit words. Status 2 sets this failure apart from a wrong
            // first word, which gives 1.
            if (lean && (g_recomp_watch2_lo.load() != 0x5019C || g_recomp_watch2_span.load() != 12)) return 2;
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        // A trailing '*' in the table means that only the text before it must match, from the
        // start of the output; the other rows must match whole.
        if (c.err.back() == '*')
            EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
