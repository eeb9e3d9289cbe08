/*
 * Checks three groups of host helpers: switches read from the environment, counters that decide
 * whether a log line is due, and timespec arithmetic for deadlines. The switch tests set a
 * variable first and read it afterwards, because a name's first answer is kept: later changes to
 * the environment do not reach it. For that reason cases that need different values use different
 * names. Where a bad value must be reported, stderr is captured around the reads, so both the
 * answer and the exact line are compared.
 */
#include "host/clock.h"
#include "host/log_budget.h"
#include "host/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each answer is the environment as it was at the name's first read.
TEST(Switches, StylesAndTheFirstReadIsKept) {
    setenv("VLYN_TEST_SW_ZERO", "0", 1);
    setenv("VLYN_TEST_SW_EMPTY", "", 1);
    setenv("VLYN_TEST_SW_NUM", "42", 1);
    unsetenv("VLYN_TEST_SW_UNSET");

    EXPECT_TRUE(switch_present("VLYN_TEST_SW_ZERO"));
    EXPECT_TRUE(switch_present("VLYN_TEST_SW_EMPTY"));
    EXPECT_FALSE(switch_present("VLYN_TEST_SW_UNSET"));
    EXPECT_TRUE(switch_given("VLYN_TEST_SW_ZERO"));
    // An empty value is present but not given, and it reads as no setting: the on-unless-zero
    // style stays on and the numeric styles return their default. The value "0" counts as given
    // and is what turns that style off.
    EXPECT_FALSE(switch_given("VLYN_TEST_SW_EMPTY"));
    EXPECT_FALSE(switch_on_unless_zero("VLYN_TEST_SW_ZERO"));
    EXPECT_TRUE(switch_on_unless_zero("VLYN_TEST_SW_EMPTY"));
    EXPECT_TRUE(switch_on_unless_zero("VLYN_TEST_SW_UNSET"));
    EXPECT_EQ(switch_number("VLYN_TEST_SW_NUM", 7, k_switch_min, k_switch_max), 42);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_EMPTY", 7, k_switch_min, k_switch_max), 7);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_UNSET", 7, k_switch_min, k_switch_max), 7);
    EXPECT_EQ(switch_text("VLYN_TEST_SW_UNSET"), nullptr);
    // switch_integer reads C literals, so 0x1F is 16 + 15 = 31 and the leading zero makes 010
    // octal, 8. The decimal style refuses 0x10, as the table further down shows.
    setenv("VLYN_TEST_SW_HEX", "0x1F", 1);
    setenv("VLYN_TEST_SW_OCT", "010", 1);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_HEX", 0, k_switch_min, k_switch_max), 31);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_OCT", 0, k_switch_min, k_switch_max), 8);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_EMPTY", -3, k_switch_min, k_switch_max), -3);
    EXPECT_STREQ(switch_text("VLYN_TEST_SW_NUM"), "42");

    // Both names were read above, so the new values must not show: the number stays 42 rather than
    // 5, and the unset name stays absent although it now exists.
    setenv("VLYN_TEST_SW_NUM", "5", 1);
    setenv("VLYN_TEST_SW_UNSET", "1", 1);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_NUM", 7, k_switch_min, k_switch_max), 42);
    EXPECT_FALSE(switch_present("VLYN_TEST_SW_UNSET"));
}

TEST(Switches, ConcurrentFirstReadsAgree) {
    setenv("VLYN_TEST_SW_RACE", "9", 1);
    std::vector<std::thread> threads;
    // Sized before the threads start, so the storage does not move and each thread writes an
    // element of its own without a lock. The joins come before the results are read.
    std::vector<long> seen(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { seen[i] = switch_number("VLYN_TEST_SW_RACE", 0, k_switch_min, k_switch_max); });
    for (auto& t : threads) t.join();
    // The default passed is 0, so a thread that got an answer before the value was stored would
    // show up here as 0 instead of 9.
    for (long v : seen) EXPECT_EQ(v, 9);
}

// Each row reads a name of its own: 0, negative, huge and non-numeric
// values in each style, against a stated range, with either answer for a
// number outside it.
TEST(Switches, NumbersOutsideTheRangeOrNoNumbersGiveTheStatedAnswerWithOneLine) {
    enum style { decimal, literal, real, real_or_zero, text };
    // The choice matters just for numbers outside the range: with a default of 7 and a range of 0
    // to 100, "101" gives 100 or 7. Text that is no number gives 7 under either choice, as "abc",
    // "nan" and "inf" do.
    const auto nearer = switch_outside::takes_nearer_end, fallback = switch_outside::takes_default;
    const struct row {
        style how;
        const char* value;
        switch_outside outside;
        double answer;
        const char* line;  // after "  [SWITCH] VLYN_TEST_SWR_<n>="; empty: none
    } rows[] = {
        {decimal, "0", fallback, 0, ""},
        {decimal, "  12 ", fallback, 12, ""},
        {decimal, "-1", fallback, 7, "-1 is outside 0 to 100: 7 is taken instead"},
        {decimal, "-1", nearer, 0, "-1 is outside 0 to 100: 0 is taken instead"},
        {decimal, "101", nearer, 100, "101 is outside 0 to 100: 100 is taken instead"},
        {decimal, "2147483648", fallback, 7, "2147483648 is outside 0 to 100: 7 is taken instead"},
        {decimal, "99999999999999999999", nearer, 100,
         "99999999999999999999 is outside 0 to 100: 100 is taken instead"},
        {decimal, "-99999999999999999999", nearer, 0, "-99999999999999999999 is outside 0 to 100: 0 is taken instead"},
        {decimal, "abc", nearer, 7, "abc is not a number: 7 is taken instead"},
        {decimal, "12ms", fallback, 7, "12ms is not a number: 7 is taken instead"},
        {decimal, "0x10", fallback, 7, "0x10 is not a number: 7 is taken instead"},
        {literal, "0x10", fallback, 16, ""},
        {literal, "0x1000", nearer, 100, "0x1000 is outside 0 to 100: 100 is taken instead"},
        {literal, "09", fallback, 7, "09 is not a number: 7 is taken instead"},
        {real, "0", fallback, 0, ""},
        {real, "2.5", fallback, 2.5, ""},
        {real, "-0.5", fallback, 7, "-0.5 is outside 0 to 100: 7 is taken instead"},
        {real, "1e300", nearer, 100, "1e300 is outside 0 to 100: 100 is taken instead"},
        {real, "1e999", fallback, 7, "1e999 is outside 0 to 100: 7 is taken instead"},
        {real, "nan", fallback, 7, "nan is not a number: 7 is taken instead"},
        {real, "inf", nearer, 7, "inf is not a number: 7 is taken instead"},
        {real_or_zero, "0", fallback, 0, ""},
        {real_or_zero, "0.5", fallback, 7, "0.5 is outside 0 or 1 to 100: 7 is taken instead"},
        {real_or_zero, "-3", fallback, 7, "-3 is outside 0 or 1 to 100: 7 is taken instead"},
        {text, "0", nearer, 1, "0 is outside 1 to 100: 1 is taken instead"},
        {text, "0x20", nearer, 32, ""},
        {text, "x", fallback, 7, "x is not a number: 7 is taken instead"},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string name = "VLYN_TEST_SWR_" + std::to_string(n++);
        SCOPED_TRACE(name + "=" + r.value);
        setenv(name.c_str(), r.value, 1);
        ::testing::internal::CaptureStderr();
        double got = 0;
        // Both reads fall inside one capture, so the second must repeat the answer without
        // printing its line again.
        for (int twice = 0; twice < 2; twice++) {
            switch (r.how) {
            case decimal: got = double(switch_number(name.c_str(), 7, 0, 100, r.outside)); break;
            case literal: got = double(switch_integer(name.c_str(), 7, 0, 100, r.outside)); break;
            case real: got = switch_real(name.c_str(), 7, 0, 100, r.outside); break;
            // Accepts 0 or 1 to 100, so 0.5 is refused although it lies between two accepted
            // values. It takes no outside choice, and its rows therefore expect the default.
            case real_or_zero: got = switch_real_or_zero(name.c_str(), 7, 1, 100); break;
            // Here the caller hands over the text, with the name beside it for the report. The
            // range starts at 1, so "0" moves up to 1, and "0x20" is read as a literal, 32.
            case text: got = double(switch_integer_text(name.c_str(), r.value, 7, 1, 100, r.outside)); break;
            }
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.answer);
        EXPECT_EQ(err, *r.line ? "  [SWITCH] " + name + "=" + r.line + "\n" : "") << "once, for two reads";
        unsetenv(name.c_str());
    }
    // A value beyond 40 characters, or not printable, is shown cut and
    // with question marks.
    setenv("VLYN_TEST_SWR_LONG", (std::string(50, '9') + "\x01").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The last byte makes the whole value no number, so the default 3 comes back with that message
    // and not the out-of-range one. The byte lies past the 40 characters shown.
    EXPECT_EQ(switch_number("VLYN_TEST_SWR_LONG", 3, 0, 9), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  [SWITCH] VLYN_TEST_SWR_LONG=" + std::string(40, '9') + "... is not a number: 3 is taken instead\n");
}

TEST(LogBudget, FirstThenEveryAndPowersOfTen) {
    struct row {
        // A count is due while it is at most first, and after that when it is a multiple of every.
        // An every of 0 means no repeats, so 1000000 is not due in the last row.
        uint64_t n, first, every;
        bool due;
    } rows[] = {
        {1, 4, 1000, true},    {4, 4, 1000, true}, {5, 4, 1000, false}, {999, 4, 1000, false},  {1000, 4, 1000, true},
        {2000, 4, 1000, true}, {3, 3, 0, true},    {4, 3, 0, false},    {1000000, 3, 0, false},
    };
    for (const row& r : rows) EXPECT_EQ(log_budget_due(r.n, r.first, r.every), r.due) << r.n;
    for (uint64_t n : {1ull, 10ull, 100ull, 1000000ull}) EXPECT_TRUE(log_power_of_ten(n)) << n;
    // 1 is a power of ten, but 0 is not and must be refused.
    for (uint64_t n : {0ull, 2ull, 11ull, 20ull, 1001ull}) EXPECT_FALSE(log_power_of_ten(n)) << n;

    log_counter c;
    int printed = 0;
    // Due at counts 1, 2, 3, 4, 1000 and 2000, which makes six. The counter itself advances on
    // calls that print nothing too, hence 2000 below.
    for (int i = 0; i < 2000; i++) printed += c.take(4, 1000);
    EXPECT_EQ(printed, 6);
    EXPECT_EQ(c.count(), 2000u);
}

TEST(LogBudget, OncePerValueUntilTheTableIsFull) {
    // Room for three values: 10, 11 and 12 fill it. A full table still recognises what it holds,
    // so 12 is seen after 13 was turned away.
    log_once_table<3> t;
    EXPECT_EQ(t.offer(10), t.fresh);
    EXPECT_EQ(t.offer(10), t.seen);
    EXPECT_EQ(t.offer(11), t.fresh);
    EXPECT_EQ(t.offer(12), t.fresh);
    EXPECT_EQ(t.offer(13), t.full);
    EXPECT_EQ(t.offer(13), t.full) << "a value that did not fit is reported every time";
    EXPECT_EQ(t.offer(12), t.seen);
}

TEST(Clock, DeadlinesAddAndCompare) {
    const timespec t{5, 999999999};
    // 999999999 + 2 ns is one whole second and 1 ns, so the carry has to reach tv_sec: 5 becomes
    // 6.
    const timespec u = host_timespec_add_ns(t, 2);
    EXPECT_EQ(u.tv_sec, 6);
    EXPECT_EQ(u.tv_nsec, 1);
    EXPECT_TRUE(host_timespec_before(t, u));
    EXPECT_FALSE(host_timespec_before(u, t));
    EXPECT_EQ(host_timespec_add_ns(t, -5).tv_nsec, t.tv_nsec) << "no step back";
    // 12345678901 ns splits into 12 s and 345678901 ns. The total does not fit in 32 bits, so the
    // round trip also needs 64-bit arithmetic.
    EXPECT_EQ(host_timespec_ns(host_ns_timespec(12345678901)), 12345678901);

    // A minute is long enough that a slow machine does not reach the deadline before the checks.
    // The time left may equal the full minute but not exceed it.
    const timespec soon = host_deadline_after_ms(60000);
    EXPECT_FALSE(host_deadline_passed(soon));
    const int64_t left = host_ns_until(soon);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, int64_t(60000) * 1000000);
    EXPECT_TRUE(host_deadline_passed(host_monotonic_now()));
    // A deadline long past leaves 0 ns, not a negative number.
    EXPECT_EQ(host_ns_until(timespec{0, 0}), 0);
}

}  // namespace
