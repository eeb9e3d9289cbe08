// The menus' right-stick mute: which pad records it mutes, writes made
// while a menu routine runs, nested routines, and RECOMP_MENU_STICK_BOTH.
#include "patches/menu_mute.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace patch_test;

uint32_t record(uint32_t i) { return k_game_pad_records + 64 * i; }

// Records with the kinds 15, 16, 0, 255 and 17: sticks 0x1000 * (i + 1)
// and that + 1.
void set_records() {
    const uint8_t kinds[5] = {15, 16, 0, 255, 17};
    for (uint32_t i = 0; i < 5; i++) {
        *guest_host(record(i) + 0x25) = kinds[i];
        put(record(i) + 0x34, 0x1000 * (i + 1));
        put(record(i) + 0x38, 0x1000 * (i + 1) + 1);
        put(record(i) + 0x30, 0xAAAA);  // the first stick, never touched
    }
}
std::string sticks() {
    std::string s;
    for (uint32_t i = 0; i < 5; i++)
        s += std::to_string(word(record(i) + 0x34)) + "," + std::to_string(word(record(i) + 0x38)) + " ";
    return s;
}

TEST(MenuStickMute, RecordsAboveFifteenReadCentredAndComeBackWhateverTheRoutineWrote) {
    reset();
    set_records();
    const std::string before = sticks();
    std::string inside;
    g_body_hook = [&](uint32_t) {
        inside = sticks();
        for (uint32_t i = 0; i < 5; i++) put(record(i) + 0x34, 7);  // the routine's own writes
    };
    call_override(sub_00069040, 0x00069040, 0x00012345);
    EXPECT_EQ(inside, "4096,4097 0,0 12288,12289 0,0 0,0 ");
    EXPECT_EQ(sticks(), "7,4097 8192,8193 7,12289 16384,16385 20480,20481 ")
        << "muted records get their values back; the others keep the routine's write";
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(word(record(i) + 0x30), 0xAAAAu);
    (void)before;
    menu_stick_save save;
    set_records();
    menu_stick_mute(&save);
    EXPECT_EQ(save.mask, 0x1Au);
    menu_stick_restore(save);
    EXPECT_EQ(sticks(), before);
}

// A routine that runs another: the inner one saves the centred values, and
// the outer one's restore puts the game's values back last.
TEST(MenuStickMute, NestedRoutinesEndWithTheOuterRestore) {
    reset();
    set_records();
    const std::string before = sticks();
    std::string inner;
    g_body_hook = [&](uint32_t address) {
        if (address == 0x000689A0) {
            call_override(sub_00069040, 0x00069040, 0x000689D4);
            put(record(1) + 0x34, 9);
        } else {
            inner = sticks();
            put(record(1) + 0x38, 9);
        }
    };
    call_override(sub_000689A0, 0x000689A0, 0x00012345);
    EXPECT_EQ(inner, "4096,4097 0,0 12288,12289 0,0 0,0 ");
    EXPECT_EQ(sticks(), before);
    EXPECT_EQ(g_bodies_run, (std::vector<uint32_t>{0x000689A0, 0x00069040}));
}

TEST(MenuStickMute, RecompMenuStickBothRunsTheRoutinesUnchanged) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    const vlyn_test::child_result c = with_switch("RECOMP_MENU_STICK_BOTH", "0", [] {
        reset();
        set_records();
        g_body_hook = [](uint32_t) {
            printf("%s\n", sticks().c_str());
            put(record(1) + 0x34, 7);
        };
        call_override(sub_0007DAE0, 0x0007DAE0, 0x00012345);
        menu_stick_save save;
        menu_stick_mute(&save);
        printf("%s mask %u\n", sticks().c_str(), save.mask);
        return 0;
    });
    EXPECT_EQ(c.out,
              "4096,4097 8192,8193 12288,12289 16384,16385 20480,20481 \n"
              "4096,4097 7,8193 12288,12289 16384,16385 20480,20481  mask 0\n");
}

}  // namespace
