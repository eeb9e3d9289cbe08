// The pad script: texts read into entries, and the state delivered at the
// edges of their windows.
#include "patches/pad_script.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct want {
    double start, duration;
    uint16_t buttons;
    std::vector<uint8_t> analog;  // index, value pairs
    std::vector<int16_t> sticks;  // all four, or none given
    const char* name;
};

TEST(PadScript, TextsAsOneTable) {
    struct row {
        const char* text;
        std::vector<want> entries;
    } const rows[] = {
        {"2 START 3.5 A@1 4 LX-50",
         {{2, 0.25, 0x10, {}, {}, "START"},
          {3.5, 1, 0, {0, 255}, {}, "A"},
          {4, 0.25, 0, {}, {-16383, 0, 0, 0}, "LX-50"}}},
        {"1 UP;1.5 DOWN ; 2 LEFT;;2.5  RIGHT 3 BACK",
         {{1, 0.25, 0x01, {}, {}, "UP"},
          {1.5, 0.25, 0x02, {}, {}, "DOWN"},
          {2, 0.25, 0x04, {}, {}, "LEFT"},
          {2.5, 0.25, 0x08, {}, {}, "RIGHT"},
          {3, 0.25, 0x20, {}, {}, "BACK"}}},
        {"0 B 0 X 0 Y 0 LT 0 RT@2.5",
         {{0, 0.25, 0, {1, 255}, {}, "B"},
          {0, 0.25, 0, {2, 255}, {}, "X"},
          {0, 0.25, 0, {3, 255}, {}, "Y"},
          {0, 0.25, 0, {6, 255}, {}, "LT"},
          {0, 2.5, 0, {7, 255}, {}, "RT"}}},
        {"1 RX+ 2 RY-25@0.5 3 LY+150 4 LX-0",
         {{1, 0.25, 0, {}, {0, 0, 32767, 0}, "RX+"},
          {2, 0.5, 0, {}, {0, 0, 0, -8191}, "RY-25"},
          {3, 0.25, 0, {}, {0, 32767, 0, 0}, "LY+150"},
          {4, 0.25, 0, {}, {0, 0, 0, 0}, "LX-0"}}},
        {"1 JUMP 2 LX+ten 3 start",
         {{1, 0.25, 0, {}, {}, "JUMP"}, {2, 0.25, 0, {}, {}, "LX+ten"}, {3, 0.25, 0, {}, {}, "start"}}},
        // A word longer than 15 characters keeps its first 15; the rest is
        // no entry of its own.
        {"1 ABCDEFGHIJKLMNOPQRS 2 B", {{1, 0.25, 0, {}, {}, "ABCDEFGHIJKLMNO"}, {2, 0.25, 0, {1, 255}, {}, "B"}}},
        // An "@" with no number after it: the default duration.
        {"1 A@ 2 START@0", {{1, 0.25, 0, {0, 255}, {}, "A"}, {2, 0, 0x10, {}, {}, "START"}}},
        // The list ends at an entry without a start time or a word.
        {"1 A START 2 B", {{1, 0.25, 0, {0, 255}, {}, "A"}}},
        {"1 A 2", {{1, 0.25, 0, {0, 255}, {}, "A"}}},
        {"", {}},
        {" ;; ", {}},
    };
    for (const row& r : rows) {
        pad_script_entry e[k_pad_script_max];
        memset(e, 0xCD, sizeof e);
        const int n = pad_script_parse(r.text, e, k_pad_script_max);
        ASSERT_EQ(n, int(r.entries.size())) << r.text;
        for (int i = 0; i < n; i++) {
            const want& w = r.entries[size_t(i)];
            EXPECT_EQ(e[i].start, w.start) << r.text << " #" << i;
            EXPECT_EQ(e[i].duration, w.duration) << r.text << " #" << i;
            EXPECT_EQ(e[i].buttons, w.buttons) << r.text << " #" << i;
            uint8_t analog[8] = {};
            for (size_t k = 0; k + 1 < w.analog.size(); k += 2) analog[w.analog[k]] = w.analog[k + 1];
            EXPECT_EQ(memcmp(e[i].analog, analog, 8), 0) << r.text << " #" << i;
            EXPECT_EQ(e[i].sticks_given, w.sticks.empty() ? 0u : 1u) << r.text << " #" << i;
            for (size_t k = 0; k < 4; k++)
                EXPECT_EQ(e[i].sticks[k], w.sticks.empty() ? 0 : w.sticks[k]) << r.text << " #" << i << " stick " << k;
            EXPECT_STREQ(e[i].name, w.name) << r.text << " #" << i;
            EXPECT_EQ(e[i].delivered, 0u);
        }
    }
}

// 65 entries: 64 kept.
TEST(PadScript, AtMostSixtyFourEntriesAreKept) {
    std::string text;
    for (int i = 0; i < 65; i++) text += std::to_string(i) + " A ";
    pad_script_entry e[k_pad_script_max + 1];
    memset(e, 0, sizeof e);
    EXPECT_EQ(pad_script_parse(text.c_str(), e, k_pad_script_max), 64);
    EXPECT_EQ(e[63].start, 63.0);
    EXPECT_EQ(e[64].start, 0.0) << "nothing past the table";
}

// Each entry's window is half open: its start included, its end not.
// Buttons of entries at once are ORed; an analog byte and a given stick
// replace what came before; each entry is announced the first time.
TEST(PadScript, DeliveryAtTheEdgesOfTheWindows) {
    pad_script_entry e[k_pad_script_max];
    const int n = pad_script_parse("2 START@1 2.5 UP@1 2.5 A@0.5 2.75 RX-50 2.75 RX+@1 3 LX+", e, k_pad_script_max);
    ASSERT_EQ(n, 6);
    struct row {
        double now;
        uint16_t buttons;
        uint8_t a;
        int16_t lx, rx;
    } const rows[] = {
        {1.999, 0, 0, 0, 0},         {2.0, 0x10, 0, 0, 0},         {2.5, 0x11, 255, 0, 0},
        {2.75, 0x11, 255, 0, 32767}, {2.999, 0x11, 255, 0, 32767}, {3.0, 0x01, 0, 32767, 32767},
        {3.25, 0x01, 0, 0, 32767},   {3.5, 0, 0, 0, 32767},        {3.75, 0, 0, 0, 0},
    };
    vlyn_test::stderr_capture out;
    for (const row& r : rows) {
        xbox_pad_state s;
        memset(&s, 0xEE, sizeof s);
        pad_script_apply(e, n, r.now, &s);
        EXPECT_EQ(s.packet, 0u) << r.now;
        EXPECT_EQ(s.buttons, r.buttons) << r.now;
        EXPECT_EQ(s.analog[0], r.a) << r.now;
        EXPECT_EQ(s.lx, r.lx) << r.now;
        EXPECT_EQ(s.rx, r.rx) << r.now;
        EXPECT_EQ(s.ry, 0) << r.now;
    }
    EXPECT_EQ(out.finish(),
              "[PAD] START delivered at 2.0s\n[PAD] UP delivered at 2.5s\n[PAD] A delivered at 2.5s\n"
              "[PAD] RX-50 delivered at 2.8s\n[PAD] RX+ delivered at 2.8s\n[PAD] LX+ delivered at 3.0s\n");
}

}  // namespace
