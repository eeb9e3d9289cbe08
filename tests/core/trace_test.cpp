// The call trace, the profile and the guest debug service. The trace
// switches are read once per process, so each case runs in a child of its
// own with its switches set; the traced functions are the test title's.
#include "core/debug_service.h"
#include "core/instrumentation.h"
#include "core/trace.h"
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "tests/support/guest_ram.h"
#include "tests/support/text_count.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using vlyn_test::lines_in_order;

// Runs the body in a child with the switches set, guest RAM at 0 (the span
// check takes it) and the hooks on; what the child wrote on standard error.
std::string traced(const std::vector<std::pair<std::string, std::string>>& switches,
                   const std::function<void()>& body) {
    // The exit status carries set-up failures back: 90 when guest RAM could not be had, 91 when
    // reading the switches left the hooks off. Both fail the status check below, which also prints
    // what the child wrote.
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [&] {
        // Clears the switches inherited from the environment of the test run first, so that a case
        // sees just its own. A switch given as "" is still set, with an empty value, and several
        // cases rely on that.
        for (const char* name : {"RECOMP_TRACE_PROFILE", "RECOMP_TRACE_AFTER_VA", "RECOMP_TRACE_ARGS",
                                 "RECOMP_TRACE_DEREF", "RECOMP_TRACE_FUNCS", "RECOMP_TRACE_BUDGET", "RECOMP_FP_CHECK"})
            unsetenv(name);
        for (const auto& [k, v] : switches) setenv(k.c_str(), v.c_str(), 1);
        test_guest_ram_checked memory;
        if (!memory.ok()) return 90;
        g_xbox_code_lo = 0x11000;
        g_xbox_code_hi = 0x27E920;
        // The registers as a fresh thread has them, whatever the tests run
        // before in this process left on this thread.
        g_eax = g_ecx = g_edx = g_ebx = g_esi = g_edi = g_ebp = 0;
        // The ESP values expected below follow from this start: sub_00011020 runs at 0xF7FFEC, 4
        // lower, and the functions it calls at 0xF7FFE4, 12 lower.
        g_esp = 0xF7FFF0;
        // Has to come after setenv, since this reads the switches, and before the body, whose
        // translated functions report through the hooks it turns on.
        recomp_trace_switches();
        if (!g_recomp_hooks) return 91;
        body();
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

void guest_call(recomp_func f) { recomp_call_unchecked(f, 0x00011FF0); }

// sub_00011020 is entered before the chosen address is reached, so its entry is missing. Tracing
// starts inside it, at the first call of sub_00011000, which is why its own exit line does appear.
TEST(Trace, StartsAtTheChosenFunctionAndTracesItsEntry) {
    const std::string err = traced({{"RECOMP_TRACE_AFTER_VA", "0x11000"}}, [] { guest_call(sub_00011020); });
    EXPECT_EQ(err.find("[TRACE] -> sub_00011020"), std::string::npos) << "before the start: nothing";
    EXPECT_TRUE(lines_in_order(
        err,
        {
            "[TRACE] -> sub_00011000 (0x00011000)  from=00011027 esp=00F7FFE4 eax=00000000 ecx=00000000 esi=00000000 edi=00000000 ebx=00000000",
            "[TRACE] <- sub_00011000 (0x00011000)  esp=00F7FFE4 eax=0000000A ecx=00000000 esi=00000000 edi=00000000 ebx=00000000",
            "[ESP] sub_00011020 @after call 0x00011000  esp=00F7FFEC esi=00000000 edi=00000000",
            "[TRACE] -> sub_00011000 (0x00011000)  from=00011032 *",
            "[ESP] sub_00011020 @after call 0x00020156  esp=00F7FFEC esi=00000000 edi=00000000",
            "[TRACE] <- sub_00011020 (0x00011020)  esp=00F7FFEC eax=0000001E *",
        }))
        << err;
    EXPECT_EQ(err.find("args:"), std::string::npos);
}

// Both line kinds draw on one budget. A single call of sub_00011020 already gives more than three
// lines, so the limit cuts in during the first call. A negative budget prints nothing rather than
// turning into a huge unsigned count.
TEST(Trace, TheBudgetCountsEveryLine) {
    const std::string err = traced({{"RECOMP_TRACE_FUNCS", ""}, {"RECOMP_TRACE_BUDGET", "3"}}, [] {
        guest_call(sub_00011020);
        guest_call(sub_00011020);
    });
    EXPECT_EQ(count_of(err, "[TRACE]") + count_of(err, "[ESP]"), 3) << err;
    const std::string none =
        traced({{"RECOMP_TRACE_FUNCS", ""}, {"RECOMP_TRACE_BUDGET", "-5"}}, [] { guest_call(sub_00011020); });
    EXPECT_EQ(count_of(none, "[TRACE]") + count_of(none, "[ESP]"), 0) << none;
}

TEST(Trace, ArgumentCountsOutsideOneToThirtyTwoGiveEight) {
    struct args_case {
        std::string value;
        int shown;
    };
    for (const args_case& c : std::vector<args_case>{{"0", 8}, {"33", 8}, {"32", 32}, {"3", 3}, {"", 8}}) {
        SCOPED_TRACE("RECOMP_TRACE_ARGS=" + c.value);
        const std::string err = traced({{"RECOMP_TRACE_ARGS", c.value}}, [] {
            // Argument i sits at ESP + 4 * i, above the slot ESP points at. Forty are filled, more
            // than the limit of 32, so a dump that ran on would show up as an extra 33=00000121.
            for (uint32_t i = 1; i <= 40; i++) recomp_store32(g_esp + 4 * i, 0x100 + i);
            recomp_trace_enter("sub_00011000", 0x00011000);
        });
        // Builds the line the dump should give; a count of 3 ends in " 1=00000101 2=00000102
        // 3=00000103".
        std::string want = "         args:";
        for (int i = 1; i <= c.shown; i++) {
            char item[24];
            snprintf(item, sizeof item, " %d=%08X", i, 0x100 + i);
            want += item;
        }
        EXPECT_TRUE(lines_in_order(err, {"[TRACE] -> sub_00011000 *", want})) << err;
    }
}

// Values that look like guest pointers are followed only where the whole
// dump lies in guest memory: here RAM ends at 16 MB.
TEST(Trace, PointersAreDumpedOnlyWhereMapped) {
    const std::string err = traced({{"RECOMP_TRACE_ARGS", "4"}, {"RECOMP_TRACE_DEREF", ""}}, [] {
        // 16 MB still covers the stack at 0xF7FFF0, so the arguments themselves stay readable.
        g_memory_size = 16 << 20;
        // One value for each edge: just below the lowest address followed, that lowest address, 32
        // MB and so past RAM, and 16 bytes before the end of RAM, where a dump of 12 words (48
        // bytes) would run over.
        const uint32_t args[] = {0x0000FFFF, 0x00010000, 0x02000000, 0x00FFFFF0};
        for (uint32_t i = 0; i < 4; i++) recomp_store32(g_esp + 4 * (i + 1), args[i]);
        for (uint32_t k = 0; k < 24; k++) recomp_store32(0x00010000 + 4 * k, 0xA0 + k);
        g_eax = 0x00010004;
        recomp_trace_enter("sub_00011000", 0x00011000);
        g_eax = 0x00010000;  // below the lowest that counts for EAX
        recomp_trace_enter("sub_00011000", 0x00011000);
    });
    EXPECT_TRUE(lines_in_order(
        err,
        {
            "         args: 1=0000FFFF 2=00010000 3=02000000 4=00FFFFF0",
            "         arg2 -> [00010000]: 000000A0 000000A1 000000A2 000000A3 000000A4 000000A5 000000A6 000000A7 000000A8 000000A9 000000AA 000000AB",
            "         [eax=00010004]: 000000A1 *",
        }))
        << err;
    EXPECT_EQ(count_of(err, "arg1 ->"), 0);
    EXPECT_EQ(count_of(err, "arg3 ->"), 0) << "past the end of RAM";
    EXPECT_EQ(count_of(err, "arg4 ->"), 0) << "the dump would pass the end of RAM";
    // The counts cover both entries. EAX = 0x10000 gives no dump although the same value is
    // followed as an argument, so the two have different lower limits.
    EXPECT_EQ(count_of(err, "[eax="), 1);
}

TEST(Trace, ProfileCountsEntriesHottestFirst) {
    const std::string err = traced({{"RECOMP_TRACE_PROFILE", "1"}}, [] {
        // Each call of sub_00011020 enters sub_00011000 twice, hence 3 and 6 in the report.
        // sub_00012000 is counted from the hook alone, without running any function.
        for (int i = 0; i < 3; i++) guest_call(sub_00011020);  // 3 entries, 6 of the leaf
        recomp_trace_enter("sub_00012000", 0x00012000);
        prof_report();
        // The report also comes at exit; make it the only one.
        _exit(0);
    });
    // Compares everything from the report's heading to the end, so the order of the rows counts
    // and nothing may follow them.
    EXPECT_EQ(err.substr(err.find("\n[PROFILE]")),
              "\n[PROFILE] 3 functions entered, hottest first:\n"
              "               6  sub_00011000 (0x00011000)\n"
              "               3  sub_00011020 (0x00011020)\n"
              "               1  sub_00012000 (0x00012000)\n");
    EXPECT_EQ(count_of(err, "[TRACE]"), 0) << "the profile traces nothing";
}

TEST(Trace, ProfileTableFullDropsNewFunctionsAndSaysSo) {
    const std::string err = traced({{"RECOMP_TRACE_PROFILE", "0x100000"}}, [] {
        // Runs to 8192 inclusive, which makes 8193 addresses, one more than the table takes. They
        // share the name sub_x, so the count of 8192 also shows that entries are told apart by
        // address.
        for (uint32_t i = 0; i <= 8192; i++) recomp_trace_enter("sub_x", 0x00100000 + 4 * i);
        recomp_trace_enter("sub_00011000", 0x00011000);
        prof_report();
        _exit(0);
    });
    // The message is cut to 300 characters because the report can have a row for each of the 8192
    // functions.
    EXPECT_EQ(count_of(err, "[PROFILE] 8192 functions entered (table full, some dropped), hottest first:"), 1)
        << err.substr(0, 300);
    EXPECT_EQ(err.find("sub_00011000"), std::string::npos);
}

// A counted string {length, maximum, characters} in guest memory.
void guest_string(uint32_t at, const std::string& text) {
    // No terminator is written, so the length alone ends the text. The cases below reuse one
    // address: after "Loading level 3", storing "done\n" leaves "ng level 3" behind it, which must
    // not be printed.
    recomp_store16(at, uint16_t(text.size()));
    recomp_store16(at + 2, uint16_t(text.size()));
    recomp_store32(at + 4, at + 16);
    for (size_t i = 0; i < text.size(); i++) recomp_store8(at + 16 + uint32_t(i), uint8_t(text[i]));
}

TEST(DebugService, PrintsTheGamesTextEscaped) {
    test_guest_ram_checked memory;
    ASSERT_TRUE(memory.ok());
    struct print_case {
        std::string text;
        std::string line;  // empty: nothing printed
    };
    // One newline at the end is absorbed by the line's own; one in the middle becomes \x0A.
    // Backslashes are doubled so that an escape cannot be confused with the game's own text.
    const std::vector<print_case> cases = {
        {"Loading level 3", "[GUEST] Loading level 3\n"},
        {"done\n", "[GUEST] done\n"},
        {"two\nlines\n", "[GUEST] two\\x0Alines\n"},
        {"C:\\save\x1b[2J\x7f\xe9", "[GUEST] C:\\\\save\\x1B[2J\\x7F\\xE9\n"},
        {"", ""},
    };
    for (const print_case& c : cases) {
        SCOPED_TRACE(c.text);
        guest_string(0x40000, c.text);
        ::testing::internal::CaptureStderr();
        recomp_debug_service(1, 0x40000);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
    struct other_case {
        uint32_t service, argument;
        std::string line;
    };
    // Three headers with different faults: 0x40100 has a length of 5 and a null character pointer,
    // which prints nothing; 0x40200 is readable but its characters are not; 0x7FFFFFF0, used
    // directly as the argument, is itself outside. The last two give different messages.
    recomp_store32(0x40104, 0);  // a string without characters
    recomp_store16(0x40100, 5);
    recomp_store16(0x40200, 5);
    recomp_store32(0x40204, 0x7FFFFFF0);
    const std::vector<other_case> others = {
        {2, 0x1234, "[GUEST] DebugService 2 (arg 0x00001234), ignored\n"},
        {1, 0, ""},
        {1, 0x40100, ""},
        {1, 0x7FFFFFF0, "[GUEST] DebugService 1 (arg 0x7FFFFFF0): the string is outside guest memory, skipped\n"},
        {1, 0x40200,
         "[GUEST] DebugService 1 (arg 0x00040200): its 5 characters at 0x7FFFFFF0 are outside guest memory, skipped\n"},
    };
    for (const other_case& c : others) {
        SCOPED_TRACE(c.argument);
        ::testing::internal::CaptureStderr();
        recomp_debug_service(c.service, c.argument);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

}  // namespace
