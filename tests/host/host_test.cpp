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
    EXPECT_FALSE(switch_given("VLYN_TEST_SW_EMPTY"));
    EXPECT_FALSE(switch_on_unless_zero("VLYN_TEST_SW_ZERO"));
    EXPECT_TRUE(switch_on_unless_zero("VLYN_TEST_SW_EMPTY"));
    EXPECT_TRUE(switch_on_unless_zero("VLYN_TEST_SW_UNSET"));
    EXPECT_EQ(switch_number("VLYN_TEST_SW_NUM", 7), 42);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_EMPTY", 7), 7);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_UNSET", 7), 7);
    EXPECT_EQ(switch_text("VLYN_TEST_SW_UNSET"), nullptr);
    setenv("VLYN_TEST_SW_HEX", "0x1F", 1);
    setenv("VLYN_TEST_SW_OCT", "010", 1);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_HEX", 0), 31);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_OCT", 0), 8);
    EXPECT_EQ(switch_integer("VLYN_TEST_SW_EMPTY", -3), -3);
    EXPECT_STREQ(switch_text("VLYN_TEST_SW_NUM"), "42");

    setenv("VLYN_TEST_SW_NUM", "5", 1);
    setenv("VLYN_TEST_SW_UNSET", "1", 1);
    EXPECT_EQ(switch_number("VLYN_TEST_SW_NUM", 7), 42);
    EXPECT_FALSE(switch_present("VLYN_TEST_SW_UNSET"));
}

TEST(Switches, ConcurrentFirstReadsAgree) {
    setenv("VLYN_TEST_SW_RACE", "9", 1);
    std::vector<std::thread> threads;
    std::vector<long> seen(8);
    for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = switch_number("VLYN_TEST_SW_RACE", 0); });
    for (auto& t : threads) t.join();
    for (long v : seen) EXPECT_EQ(v, 9);
}

TEST(LogBudget, FirstThenEveryAndPowersOfTen) {
    struct row {
        uint64_t n, first, every;
        bool due;
    } rows[] = {
        {1, 4, 1000, true},    {4, 4, 1000, true}, {5, 4, 1000, false}, {999, 4, 1000, false},  {1000, 4, 1000, true},
        {2000, 4, 1000, true}, {3, 3, 0, true},    {4, 3, 0, false},    {1000000, 3, 0, false},
    };
    for (const row& r : rows) EXPECT_EQ(log_budget_due(r.n, r.first, r.every), r.due) << r.n;
    for (uint64_t n : {1ull, 10ull, 100ull, 1000000ull}) EXPECT_TRUE(log_power_of_ten(n)) << n;
    for (uint64_t n : {0ull, 2ull, 11ull, 20ull, 1001ull}) EXPECT_FALSE(log_power_of_ten(n)) << n;

    log_counter c;
    int printed = 0;
    for (int i = 0; i < 2000; i++) printed += c.take(4, 1000);
    EXPECT_EQ(printed, 6);
    EXPECT_EQ(c.count(), 2000u);
}

TEST(LogBudget, OncePerValueUntilTheTableIsFull) {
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
    const timespec u = host_timespec_add_ns(t, 2);
    EXPECT_EQ(u.tv_sec, 6);
    EXPECT_EQ(u.tv_nsec, 1);
    EXPECT_TRUE(host_timespec_before(t, u));
    EXPECT_FALSE(host_timespec_before(u, t));
    EXPECT_EQ(host_timespec_add_ns(t, -5).tv_nsec, t.tv_nsec) << "no step back";
    EXPECT_EQ(host_timespec_ns(host_ns_timespec(12345678901)), 12345678901);

    const timespec soon = host_deadline_after_ms(60000);
    EXPECT_FALSE(host_deadline_passed(soon));
    const int64_t left = host_ns_until(soon);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, int64_t(60000) * 1000000);
    EXPECT_TRUE(host_deadline_passed(host_monotonic_now()));
    EXPECT_EQ(host_ns_until(timespec{0, 0}), 0);
}

}  // namespace
