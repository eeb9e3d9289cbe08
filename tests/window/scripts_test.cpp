// The key script and the window script: what they parse, and when their
// steps go down, come up and run on a clock the test moves.
#include "window/scripts.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct posted {
    double at;
    uint16_t code;
    bool down;
    bool operator==(const posted& o) const { return at == o.at && code == o.code && down == o.down; }
};

// The events a script posts, calling it at each of the times.
std::vector<posted> run_keys(const char* text, const std::vector<double>& times, int* count) {
    nv_key_step steps[k_nv_max_keys];
    *count = nv_window_parse_keys(text, steps);
    std::vector<posted> out;
    for (const double t : times)
        nv_window_step_keys(steps, *count, t, [&](uint16_t code, bool down) { out.push_back({t, code, down}); });
    return out;
}

TEST(WindowScripts, KeyStepsGoDownAndComeUpOnTime) {
    int n = 0;
    const std::vector<double> ticks = {0, 0.5, 1.0, 1.2, 1.25, 1.5, 2.0, 2.49, 2.5, 3};
    vlyn_test::stderr_capture cap;
    const auto events = run_keys("1 13;1.5 49@1", ticks, &n);
    const std::string log = cap.finish();
    EXPECT_EQ(n, 2);
    const std::vector<posted> want = {{1.0, 13, true}, {1.25, 13, false}, {1.5, 49, true}, {2.5, 49, false}};
    EXPECT_EQ(events, want);
    EXPECT_EQ(log, "[WIN] key 13 down at 1.0s\n[WIN] key 49 down at 1.5s\n");

    // A hold of 0 goes down on one call and up on the next.
    const auto zero = run_keys("0.5 36@0", {0.6, 0.6}, &n);
    EXPECT_EQ(zero, (std::vector<posted>{{0.6, 36, true}, {0.6, 36, false}}));
}

TEST(WindowScripts, KeyScriptParsing) {
    struct row {
        std::string text;
        int count;
    } rows[] = {
        {"", 0},
        {"1 13;x 49", 1},             // a step without a number ends the script
        {"1 13 ;;  ; 2 1 ; 3 0", 3},  // runs of ";" and spaces
        {"1", 0},                     // a time without a code
        {"1 13@", 0},                 // "@" without a hold
        {"abc", 0},
    };
    std::string many;
    for (int i = 0; i < 49; i++) many += std::to_string(i) + " 13;";
    for (const row& r : rows) {
        nv_key_step steps[k_nv_max_keys];
        EXPECT_EQ(nv_window_parse_keys(r.text.c_str(), steps), r.count) << r.text;
    }
    nv_key_step steps[k_nv_max_keys];
    EXPECT_EQ(nv_window_parse_keys(many.c_str(), steps), k_nv_max_keys);
    EXPECT_EQ(nv_window_parse_keys("2.5 70000@1.5", steps), 1);
    EXPECT_EQ(steps[0].code, uint16_t(70000));
    EXPECT_DOUBLE_EQ(steps[0].hold, 1.5);
    EXPECT_EQ(nv_window_parse_keys("2.5 7", steps), 1);
    EXPECT_DOUBLE_EQ(steps[0].hold, k_nv_default_hold);
}

TEST(WindowScripts, WindowStepsRunOnceInOrderWithTheirTextCut) {
    nv_wop_step steps[k_nv_max_wops];
    const int n = nv_window_parse_wops("2 wide;4 wide;6 size 1024x768;7 abcdefghijklmnopqrstuvwxyz0123", steps);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(steps[3].op, "abcdefghijklmnopqrstuvw");  // its first 23 characters
    std::vector<std::string> ran;
    vlyn_test::stderr_capture cap;
    for (const double t : {1.0, 2.0, 2.5, 5.0, 8.0, 9.0})
        nv_window_step_wops(steps, n, t, [&](const char* op) { ran.push_back(op); });
    const std::string log = cap.finish();
    EXPECT_EQ(ran, (std::vector<std::string>{"wide", "wide", "size 1024x768", "abcdefghijklmnopqrstuvw"}));
    EXPECT_EQ(log,
              "[WINOP] t=2.0 wide\n[WINOP] t=5.0 wide\n[WINOP] t=8.0 size 1024x768\n"
              "[WINOP] t=8.0 abcdefghijklmnopqrstuvw\n");

    std::string many;
    for (int i = 0; i < 70; i++) many += std::to_string(i) + " min;";
    EXPECT_EQ(nv_window_parse_wops(many.c_str(), steps), k_nv_max_wops);
    EXPECT_EQ(nv_window_parse_wops("1 fs;x min;3 restore", steps), 1);
    EXPECT_EQ(nv_window_parse_wops("", steps), 0);
    EXPECT_EQ(nv_window_parse_wops(nullptr, steps), 0);
}

}  // namespace
