// The menus' right-stick mute. The game's menus read both analog sticks,
// and the right stick turns the camera: while one of ten menu routines
// runs, the second stick of the game's pad records reads as centred, and
// its values are put back when the routine returns, so the game's play
// code sees them unchanged. RECOMP_MENU_STICK_BOTH (presence) turns the
// mute off.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_pad_records = 5;
// The muted records' second-stick values (8 bytes each) and which records
// were muted (a bit each); held on the wrapper's host stack.
struct menu_stick_save {
    uint8_t pair[k_pad_records][8];
    uint32_t mask;
};
// Saves and centres the second stick of every record whose byte +0x25 is
// above 15; with the switch set it only clears the mask.
void menu_stick_mute(menu_stick_save* save);
// Writes the saved values back, whatever the routine stored meanwhile.
void menu_stick_restore(const menu_stick_save& save);
