/*
 * Runs ten translated routines with the second stick of the qualifying pad records zeroed. Each
 * wrapper passes its body to muted(), which saves and clears, runs the body, then restores from
 * the same stack save. Nested wrappers therefore work: an inner one saves and returns zeros, and
 * the outermost puts the real values back.
 */
#include "patches/menu_mute.h"

#include "core/dispatch.h"
#include "host/switches.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <cstring>

namespace {

constexpr uint32_t k_record_bytes = 64, k_record_kind = 0x25, k_second_stick = 0x34;
constexpr uint8_t k_kind_muted_above = 15;

uint32_t record(uint32_t i) { return k_game_pad_records + k_record_bytes * i; }

bool both_sticks() {
    static const bool on = switch_present("RECOMP_MENU_STICK_BOTH");
    return on;
}

void muted(recomp_func body) {
    menu_stick_save save;
    menu_stick_mute(&save);
    body();
    menu_stick_restore(save);
}

}  // namespace

void menu_stick_mute(menu_stick_save* save) {
    save->mask = 0;
    if (both_sticks()) return;
    for (uint32_t i = 0; i < k_pad_records; i++) {
        if (*guest_host(record(i) + k_record_kind) <= k_kind_muted_above) continue;
        uint8_t* stick = guest_host(record(i) + k_second_stick);
        memcpy(save->pair[i], stick, 8);
        memset(stick, 0, 8);
        // The bit marks pair[i] as filled; muting records 0 and 3 gives 9.
        save->mask |= 1u << i;
    }
}

void menu_stick_restore(const menu_stick_save& save) {
    // The mask decides, not a second look at the kind byte, which the body may have changed.
    for (uint32_t i = 0; i < k_pad_records; i++)
        if (save.mask & (1u << i)) memcpy(guest_host(record(i) + k_second_stick), save.pair[i], 8);
}

void sub_00069040() { muted(sub_00069040_gen); }
void sub_000689A0() { muted(sub_000689A0_gen); }
void sub_00077000() { muted(sub_00077000_gen); }
void sub_00079740() { muted(sub_00079740_gen); }
void sub_0007A170() { muted(sub_0007A170_gen); }
void sub_0011B680() { muted(sub_0011B680_gen); }
void sub_000F9C40() { muted(sub_000F9C40_gen); }
void sub_000FA070() { muted(sub_000FA070_gen); }
void sub_00074460() { muted(sub_00074460_gen); }
void sub_0007DAE0() { muted(sub_0007DAE0_gen); }
