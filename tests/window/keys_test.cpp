// The keyboard as a pad: the 22 key positions, their X keycodes, and what
// a press and a release of each do to the state port 0 reads.
#include "window/keys.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct key_case {
    const char* name;
    uint16_t code, x_keycode;
    int bit, analog;  // one of them is -1
};

constexpr key_case k_cases[] = {
    {"W", 13, 25, 0, -1},      {"S", 1, 39, 1, -1},       {"A", 0, 38, 2, -1},        {"D", 2, 40, 3, -1},
    {"Return", 36, 36, 4, -1}, {"Enter", 76, 104, 4, -1}, {"Escape", 53, 9, 5, -1},   {"Up", 126, 111, 6, -1},
    {"Down", 125, 116, 7, -1}, {"Left", 123, 113, 8, -1}, {"Right", 124, 114, 9, -1}, {"C", 8, 54, 10, -1},
    {"V", 9, 55, 11, -1},      {"Space", 49, 65, -1, 0},  {"J", 38, 44, -1, 0},       {"K", 40, 45, -1, 1},
    {"H", 4, 43, -1, 2},       {"L", 37, 46, -1, 3},      {"R", 15, 27, -1, 4},       {"F", 3, 41, -1, 5},
    {"Q", 12, 24, -1, 6},      {"E", 14, 26, -1, 7},
};

struct pad {
    uint16_t bits = 0;
    uint8_t analog[8] = {};
    int any = 0;
};

pad read() {
    pad p;
    p.any = nv_window_keys(&p.bits, p.analog);
    return p;
}

TEST(WindowKeys, EachMappedPositionSetsAndClearsItsBitOrButton) {
    static_assert(sizeof k_cases / sizeof k_cases[0] == 22);
    nv_window_keys_clear();
    for (const key_case& k : k_cases) {
        EXPECT_EQ(nv_window_key_from_x(k.x_keycode), k.code) << k.name;
        EXPECT_EQ(nv_window_key_to_x(k.code), k.x_keycode) << k.name;
        kb_apply(k.code, 1);
        kb_apply(k.code, 1);  // a repeat sets the same again
        pad p = read();
        EXPECT_EQ(p.any, 1) << k.name;
        if (k.bit >= 0) {
            EXPECT_EQ(p.bits, 1u << k.bit) << k.name;
            for (const uint8_t a : p.analog) EXPECT_EQ(a, 0) << k.name;
        } else {
            EXPECT_EQ(p.bits, 0) << k.name;
            for (int i = 0; i < 8; i++) EXPECT_EQ(p.analog[i], i == k.analog ? 255 : 0) << k.name << " " << i;
        }
        kb_apply(k.code, 0);
        p = read();
        EXPECT_EQ(p.any, 0) << k.name;
        EXPECT_EQ(p.bits, 0) << k.name;
    }
    // Unmapped positions change nothing, held keys or not.
    kb_apply(13, 1);
    for (const uint16_t code : {5, 6, 7, 11, 50, 100, 0xFFFF}) {
        kb_apply(code, 1);
        kb_apply(code, 0);
        EXPECT_EQ(read().bits, 1u) << code;
        EXPECT_EQ(nv_window_key_to_x(code), k_nv_no_key) << code;
    }
    EXPECT_EQ(nv_window_key_from_x(10), k_nv_no_key);  // the "1" key
    // Two keys of one bit: the first release clears it (as the desktop's map does).
    kb_apply(36, 1);
    kb_apply(76, 1);
    kb_apply(76, 0);
    EXPECT_EQ(read().bits, 1u);
    nv_window_keys_clear();
    EXPECT_EQ(read().any, 0);
    // Null pointers are skipped.
    kb_apply(12, 1);
    EXPECT_EQ(nv_window_keys(nullptr, nullptr), 1);
    nv_window_keys_clear();
}

// Read by other threads while the main thread presses: each read is a
// state that was set (the thread checker sees no race).
TEST(WindowKeys, OtherThreadsReadWhileTheMainThreadPresses) {
    nv_window_keys_clear();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            pad p = read();
            EXPECT_TRUE(p.bits == 0 || p.bits == 1) << p.bits;
            EXPECT_TRUE(p.analog[0] == 0 || p.analog[0] == 255);
        }
    });
    for (int i = 0; i < 20000; i++) {
        kb_apply(13, i & 1);
        kb_apply(49, i & 1);
    }
    stop = true;
    reader.join();
    nv_window_keys_clear();
}

}  // namespace
