// Test title: the game's player, spray-spot, graffiti-mesh and animation
// functions that the patches take over, and its save menu's opening
// routine. The title's scenes do not call them; each returns as the
// game's does (ret, the caller removes the arguments).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 000127C0's override wraps the ring scene's wait.
void sub_0003FEC0_gen() { recomp_ret(0); }
void sub_00042EE0_gen() { recomp_ret(0); }
void sub_000681C0() { recomp_ret(0); }
void sub_000A6110_gen() { recomp_ret(0); }
void sub_000A6980_gen() { recomp_ret(0); }
void sub_000A8370_gen() { recomp_ret(0); }

// 0005E7B0: the motion sampler (a1, destination, a3, source, frame): the
// source's nodes 1 to 3 that have data, their three values scaled by the
// frame, into the destination's nodes.
void sub_0005E7B0_gen() {
    g_edx = recomp_load32(g_esp + 8);
    g_ecx = recomp_load32(g_esp + 16);
    const float frame = recomp_loadf(g_esp + 20);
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
    recomp_ret(0);
}

// 0005EC20: the motion blender (tree, destination, a3, A, frame A, B,
// frame B, weight): nodes 1 to 3 of A and B mixed by the weight into the
// destination's.
void sub_0005EC20_gen() {
    g_edx = recomp_load32(g_esp + 8);
    g_esi = recomp_load32(g_esp + 16);
    g_edi = recomp_load32(g_esp + 24);
    const float w = recomp_loadf(g_esp + 32);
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
    recomp_ret(0);
}

// 0005F0F0: the pose function (object, model, motion, frame): each of the
// object's bones (at most 20) stands upright at its rest height, raised by
// the frame.
void sub_0005F0F0_gen() {
    g_ecx = recomp_load32(g_esp + 4);
    const float frame = recomp_loadf(g_esp + 16);
    if (g_ecx != 0) {
        g_ebx = recomp_load32(g_ecx + 0x1C);
        g_edi = recomp_load32(g_ecx + 0x20);
        for (uint32_t b = 0; b < g_ebx && b < 20; b++) {
            const uint32_t m = g_edi + 64 * b;
            for (uint32_t i = 0; i < 16; i++) recomp_storef(m + 4 * i, i % 5 == 0 ? 1.0f : 0.0f);
            recomp_storef(m + 0x34, float(b) * 0.1f + frame);
        }
    }
    recomp_ret(0);
}
