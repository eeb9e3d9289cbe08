// Test title: the game's player, spray-spot, graffiti-mesh and animation
// functions that the patches take over, and its save menu's opening
// routine; the play scene calls them. Each returns as the game's does
// (ret, the caller removes the arguments). The game's player is the word
// at 002A0070h, its player manager the word at 0022FCE0h.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t k_player_word = 0x002A0070, k_manager_word = 0x0022FCE0;
// The play scene's counts: the save menu's openings (then its mode, its
// second argument and its return address), the managers made and
// destroyed, the slot updates.
constexpr uint32_t k_save_calls = 0x002A0010, k_managers_made = 0x002A0024, k_managers_gone = 0x002A0028,
                   k_slot_updates = 0x002A002C;
constexpr uint32_t k_variables = 0x7868, k_slot_objects = 0xC8;

void count(uint32_t at) { recomp_store32(at, recomp_load32(at) + 1); }

}  // namespace

// 000127C0's override wraps the ring scene's wait.

// 0003FEC0: the spray spot's update (ECX the spot): +8Ch counts its
// updates; while the player stands at it (player +2C0h its id, +58h) it is
// being painted (state 1, +4Ch the frames painted, +90h the same as its
// timer), and once the player has left it is painted (state 2).
void sub_0003FEC0_gen() {
    count(g_ecx + 0x8C);
    g_edx = recomp_load32(k_player_word);
    g_eax = g_edx != 0 ? recomp_load32(g_edx + 0x2C0) : 0;
    if (g_eax != 0 && g_eax == recomp_load32(g_ecx + 0x58)) {
        if (recomp_load32(g_ecx + 0x60) == 0) recomp_store32(g_ecx + 0x60, 1);
        count(g_ecx + 0x4C);
        recomp_store32(g_ecx + 0x90, recomp_load32(g_ecx + 0x4C));
    } else if (recomp_load32(g_ecx + 0x60) == 1) {
        recomp_store32(g_ecx + 0x60, 2);
    }
    recomp_ret(0);
}

// 00042EE0: a graffiti mesh's step (ECX the mesh): its ten parts' first
// fades (+10h + 8k) grow by an eighth up to 1; +B8h counts its steps.
void sub_00042EE0_gen() {
    for (uint32_t k = 0; k < 10; k++) {
        const float fade = recomp_loadf(g_ecx + 0x10 + 8 * k) + 0.125f;
        recomp_storef(g_ecx + 0x10 + 8 * k, fade < 1.0f ? fade : 1.0f);
    }
    count(g_ecx + 0xB8);
    recomp_ret(0);
}

// 000681C0: opens the save menu (mode, 0): notes the opening, its
// arguments and where it was called from.
void sub_000681C0() {
    count(k_save_calls);
    recomp_store32(k_save_calls + 4, recomp_load32(g_esp + 4));
    recomp_store32(k_save_calls + 8, recomp_load32(g_esp + 8));
    recomp_store32(k_save_calls + 12, recomp_load32(g_esp));
    g_eax = 1;
    recomp_ret(0);
}

// 000A6110: the player manager's destroy (ECX the manager): the game's
// word forgets it.
void sub_000A6110_gen() {
    if (recomp_load32(k_manager_word) == g_ecx) recomp_store32(k_manager_word, 0);
    count(k_managers_gone);
    recomp_ret(0);
}

// 000A6980: the player manager's create (ECX the manager, four
// arguments): the arguments into its first words, its slots empty, and
// the game's word names it.
void sub_000A6980_gen() {
    for (uint32_t i = 0; i < 4; i++) {
        recomp_store32(g_ecx + 4 * i, recomp_load32(g_esp + 4 + 4 * i));
        recomp_store32(g_ecx + k_slot_objects + 4 * i, 0);
    }
    recomp_store32(k_manager_word, g_ecx);
    count(k_managers_made);
    recomp_ret(0);
}

// 000A8370: the player slots' update: each slot whose request variable
// (6Dh + slot) is set holds the player, the others nothing.
void sub_000A8370_gen() {
    g_edx = recomp_load32(k_manager_word);
    if (g_edx != 0) {
        for (uint32_t i = 0; i < 4; i++) {
            g_eax = recomp_load32(g_edx + k_variables + 4 * (0x6D + i)) != 0 ? recomp_load32(k_player_word) : 0;
            recomp_store32(g_edx + k_slot_objects + 4 * i, g_eax);
        }
    }
    count(k_slot_updates);
    recomp_ret(0);
}

// 0005E7B0: the motion sampler (a1, destination, a3, source, frame): the
// source's nodes 1 to 3 that have data, their three values scaled by the
// frame, into the destination's nodes.
void sub_0005E7B0_gen() {
    g_edx = recomp_load32(g_esp + 8);
    g_ecx = recomp_load32(g_esp + 16);
    const float frame = recomp_loadf(g_esp + 20);
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    if (g_edx != 0 && g_ecx != 0) {
        for (uint32_t k = 1; k <= 3; k++) {
            const uint32_t from = recomp_load32(g_ecx + 4) + 16 * k, to = recomp_load32(g_edx + 4) + 16 * k;
            if ((recomp_load8(from) & 0x10) == 0) continue;
            recomp_store8(to, recomp_load8(to) | 0x10);
            g_esi = recomp_load32(from + 8);
            g_edi = recomp_load32(to + 8);
            for (uint32_t i = 0; i < 3; i++)
                recomp_store16(g_edi + 2 * i, uint16_t(int16_t(float(int16_t(recomp_load16(g_esi + 2 * i))) * frame)));
        }
    }
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 0005EC20: the motion blender (tree, destination, a3, A, frame A, B,
// frame B, weight): nodes 1 to 3 of A and B mixed by the weight into the
// destination's.
void sub_0005EC20_gen() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_edx = recomp_load32(g_esp + 16);
    g_esi = recomp_load32(g_esp + 24);
    g_edi = recomp_load32(g_esp + 32);
    const float w = recomp_loadf(g_esp + 40);
    if (g_edx != 0 && g_esi != 0 && g_edi != 0) {
        for (uint32_t k = 1; k <= 3; k++) {
            const uint32_t a = recomp_load32(recomp_load32(g_esi + 4) + 16 * k + 8),
                           b = recomp_load32(recomp_load32(g_edi + 4) + 16 * k + 8),
                           to = recomp_load32(recomp_load32(g_edx + 4) + 16 * k + 8);
            for (uint32_t i = 0; i < 3; i++) {
                const float va = float(int16_t(recomp_load16(a + 2 * i))),
                            vb = float(int16_t(recomp_load16(b + 2 * i)));
                recomp_store16(to + 2 * i, uint16_t(int16_t(va + (vb - va) * w)));
            }
        }
    }
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 0005F0F0: the pose function (object, model, motion, frame): each of the
// object's bones (at most 20) stands upright at its rest height, raised by
// the frame.
void sub_0005F0F0_gen() {
    recomp_push32(g_ebx);
    recomp_push32(g_edi);
    g_ecx = recomp_load32(g_esp + 12);
    const float frame = recomp_loadf(g_esp + 24);
    if (g_ecx != 0) {
        g_ebx = recomp_load32(g_ecx + 0x1C);
        g_edi = recomp_load32(g_ecx + 0x20);
        for (uint32_t b = 0; b < g_ebx && b < 20; b++) {
            const uint32_t m = g_edi + 64 * b;
            for (uint32_t i = 0; i < 16; i++) recomp_storef(m + 4 * i, i % 5 == 0 ? 1.0f : 0.0f);
            recomp_storef(m + 0x34, float(b) * 0.1f + frame);
        }
    }
    g_edi = recomp_pop32();
    g_ebx = recomp_pop32();
    recomp_ret(0);
}
