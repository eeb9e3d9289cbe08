// Test title, loop scene: the game's frame loop as the game-loop, audio
// middleware and voice diagnostics watch it, in the translator's form. A
// task tree (a root with two children, the second with a child of its own)
// under a root update that the loop calls from the game's own call site,
// whose translated body calls it once more; a frame pass; the stream
// server, the two decoders, the core decode and the voice-channel update,
// each frame on this thread and three times on a worker. The middleware's
// bodies are instrumented, as the translator leaves its functions: while
// the hook flag is set their entries reach the entry hook. The title notes
// what ran. With the launch data "loop" the loop runs 90 frames 16 ms
// apart; with "bad-tree" the second child's sibling link is damaged before
// the first frame; otherwise 8 frames at once.
//
// The block (L = 0x290000, past the executable's image, so that no decoder
// output lies in its data): +0x000 the worker's handle, +0x004 the join's
// status, +0x008 the worker's passes; +0x010 the frames run, +0x014 the
// root update's bodies at the loop's call, +0x018 its bodies at its own
// call, +0x01C the body is inside its own call; +0x020 the frame passes'
// bodies, +0x024 the stream server's, +0x028 the decoders', +0x02C the
// voice updates'; +0x040 a 16 ms interval, +0x048 a 5 s time-out; +0x180
// one word a part, 1 when it held; +0x400 the task tree (nodes of 0x40:
// root, first child, second child, its child), +0x600 the nodes' table;
// +0x800 the ADXT handle, +0x900 its stream buffer; +0xA00 the voice
// manager, +0xC00 and +0xD00 its channels' handles; +0xE00 the frame
// object; +0x1000 the decode's source, +0x1400 and +0x1800 its outputs.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t L = 0x00290000;
constexpr uint32_t V = 0x00254000, k_scene_index = 15;
constexpr uint32_t k_NtClose = 0x001C400C, k_PsCreateSystemThreadEx = 0x001C401C,
                   k_NtWaitForSingleObjectEx = 0x001C4030, k_KeDelayExecutionThread = 0x001C4068,
                   k_LaunchDataPage = 0x001C409C;
constexpr uint32_t k_root = L + 0x400, k_child1 = L + 0x440, k_child2 = L + 0x480, k_grandchild = L + 0x4C0,
                   k_node_table = L + 0x600;
constexpr uint32_t k_adxt = L + 0x800, k_stm = L + 0x900, k_manager = L + 0xA00, k_channel_a = L + 0xC00,
                   k_channel_b = L + 0xD00, k_frame = L + 0xE00, k_src = L + 0x1000, k_out_l = L + 0x1400,
                   k_out_r = L + 0x1800;
constexpr uint32_t k_worker_passes = 3;

// The texts of each part: what it should find first, then the others.
constexpr uint32_t k_text_tree = 0x001CB200, k_text_tree_still = 0x001CB280, k_text_tree_not = 0x001CB300,
                   k_text_streams = 0x001CB380, k_text_streams_not = 0x001CB400;

// "loop" and "bad-", the launch data's first words that ask for the long
// run and for the damaged tree.
constexpr uint32_t k_loop_word = 0x706F6F6C, k_bad_word = 0x2D646162;
constexpr uint32_t k_long_frames = 90, k_short_frames = 8;

void count(uint32_t at) { recomp_store32(at, recomp_load32(at) + 1); }

// A part's line and its word in the block.
void part_done(uint32_t part, uint32_t held, uint32_t text) {
    recomp_store32(L + 0x180 + 4 * part, held);
    g_ecx = text;
    recomp_call(sub_00012380, 0x00012380, 0x00014852);
}

// A task node: its table, nine fields, its first child and next sibling.
void place_node(uint32_t at, uint32_t child, uint32_t sibling) {
    recomp_store32(at, k_node_table);
    for (uint32_t f = 4; f <= 0x24; f += 4) recomp_store32(at + f, at + f);
    recomp_store32(at + 0x28, child);
    recomp_store32(at + 0x30, sibling);
}

}  // namespace

// ---- the game's functions, as translated ----

void sub_00143240_gen() { recomp_ret(0); }
void sub_0006F730_gen() { recomp_ret(0); }

// The middleware's functions: instrumented.
void sub_001403B0_gen() {
    recomp_entry("sub_001403B0", 0x001403B0);
    recomp_ret(0);
}
void sub_001407E0_gen() {
    recomp_entry("sub_001407E0", 0x001407E0);
    recomp_ret(0);
}
void sub_001401B0_gen() {
    recomp_entry("sub_001401B0", 0x001401B0);
    recomp_ret(0);
}
void sub_00140BA0_gen() {
    recomp_entry("sub_00140BA0", 0x00140BA0);
    recomp_ret(0);
}
void sub_001402F0_gen() {
    recomp_entry("sub_001402F0", 0x001402F0);
    recomp_ret(0);
}

// 0013D300: the stream server; counts its runs.
void sub_0013D300_gen() {
    recomp_entry("sub_0013D300", 0x0013D300);
    count(L + 0x24);
    recomp_ret(0);
}

// 00143EB0, 00143FD0: the decoders; count their runs.
void sub_00143EB0_gen() {
    recomp_entry("sub_00143EB0", 0x00143EB0);
    count(L + 0x28);
    recomp_ret(0);
}
void sub_00143FD0_gen() {
    recomp_entry("sub_00143FD0", 0x00143FD0);
    count(L + 0x28);
    recomp_ret(0);
}

// 00144F60: the core decode (source, blocks, left, a4, right, a6, a7, a8):
// 32 samples a block pair into each output.
void sub_00144F60_gen() {
    recomp_entry("sub_00144F60", 0x00144F60);
    g_edx = recomp_load32(g_esp + 8);
    for (g_ecx = 0; g_ecx < (g_edx / 2) * 32 && g_ecx < 0x200; g_ecx++) {
        recomp_store16(recomp_load32(g_esp + 12) + 2 * g_ecx, g_ecx);
        recomp_store16(recomp_load32(g_esp + 20) + 2 * g_ecx, 0 - g_ecx);
    }
    recomp_ret(0);
}

// 00116E30: the voice-channel update; counts its runs.
void sub_00116E30_gen() {
    count(L + 0x2C);
    recomp_ret(0);
}
void sub_00117140_gen() { recomp_ret(0); }
void sub_00117280_gen() { recomp_ret(0); }
void sub_00116810_gen() { recomp_ret(0); }
void sub_0013AA80_gen() { recomp_ret(0); }

// 00011070: the task tree's root update (ECX = the root). At the loop's
// call its body calls the root update once more, from its own site.
void sub_00011070_gen() {
    if (recomp_load32(L + 0x1C) == 0) {
        count(L + 0x14);
        recomp_store32(L + 0x1C, 1);
        g_ecx = k_root;
        recomp_call(sub_00011070, 0x00011070, 0x000110A5);
        recomp_store32(L + 0x1C, 0);
    } else {
        count(L + 0x18);
    }
    recomp_ret(0);
}

void sub_000128C0_gen() {
    g_eax = 0;
    recomp_ret(0);
}
void sub_00012770_gen() { recomp_ret(0); }
void sub_0017CAB0_gen() { recomp_ret(0); }

// 00013A80: the frame pass (ECX = the frame object); counts its runs.
void sub_00013A80_gen() {
    count(L + 0x20);
    recomp_ret(0);
}
void sub_001910E0_gen() {
    g_eax = 0x10000;
    recomp_ret(0);
}
void sub_0018E584_gen() { recomp_ret(0); }
void sub_00046FD0_gen() { recomp_ret(0); }
void sub_00067E90_gen() { recomp_ret(0); }

// 0013A9A0: the samples waiting in a channel's output buffer (handle, 0):
// none here.
void sub_0013A9A0() {
    g_eax = 0;
    recomp_ret(0);
}

// ---- the scene ----

// 00014A40: the middleware's share of one frame: the stream server, the
// two decoders, the core decode of four blocks and the voice-channel
// update, each call's arguments removed by the caller.
void sub_00014A40() {
    recomp_push32(k_adxt);
    recomp_call(sub_0013D300, 0x0013D300, 0x00014A46);
    g_esp += 4;
    recomp_push32(k_adxt);
    recomp_call(sub_00143EB0, 0x00143EB0, 0x00014A50);
    recomp_call(sub_00143FD0, 0x00143FD0, 0x00014A55);
    g_esp += 4;
    for (uint32_t a : {0u, 0u, 0u, k_out_r, 0u, k_out_l, 4u, k_src}) recomp_push32(a);
    recomp_call(sub_00144F60, 0x00144F60, 0x00014A6A);
    g_esp += 32;
    g_ecx = k_manager;
    recomp_call(sub_00116E30, 0x00116E30, 0x00014A74);
    recomp_ret(0);
}

// 00014A00: the worker (StartContext1 = L): three frames' middleware.
void sub_00014A00() {
    for (uint32_t i = 0; i < k_worker_passes; i++) {
        recomp_call(sub_00014A40, 0x00014A40, 0x00014A0C);
        count(L + 0x08);
    }
    g_eax = 0;
    recomp_ret(8);
}

// 00014800: the scene; its word in the verdict is 1 when both parts held.
void sub_00014800() {
    recomp_push32(g_esi);
    recomp_push32(g_ebx);
    place_node(k_root, k_child1, 0);
    place_node(k_child1, 0, k_child2);
    place_node(k_child2, k_grandchild, 0);
    place_node(k_grandchild, 0, 0);
    recomp_store32(k_node_table + 4, 0x00011070);
    recomp_store32(k_node_table + 0xC, 0x00013A80);
    recomp_store8(k_adxt + 1, 1);
    recomp_store32(k_adxt + 0x14, k_stm);
    recomp_store32(k_manager + 0x6C, k_channel_a);
    recomp_store32(k_manager + 0x70, k_channel_b);
    recomp_store8(k_channel_a + 1, 2);  // playing
    recomp_store32(k_frame + 0x94, 1);
    recomp_store64(L + 0x40, uint64_t(-160000LL));
    recomp_store64(L + 0x48, uint64_t(-50000000LL));
    g_ebx = k_short_frames;
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    if (g_eax != 0) g_eax = recomp_load32(g_eax + 0x400);
    if (g_eax == k_loop_word) g_ebx = k_long_frames;
    if (g_eax == k_bad_word) recomp_store32(k_child2 + 0x30, k_child2 + 2);

    // PsCreateSystemThreadEx(L, 0, 0, 0, 0, L, 0, 0, 0, 00014A00)
    for (uint32_t a : {0x00014A00u, 0u, 0u, 0u, L, 0u, 0u, 0u, 0u, L}) recomp_push32(a);
    recomp_icall(recomp_load32(k_PsCreateSystemThreadEx), 0x00014830);
    recomp_store32(L + 0x04, g_eax);

    for (g_esi = 0; g_esi < g_ebx; g_esi++) {
        count(L + 0x10);
        g_ecx = k_root;
        recomp_call(sub_00011070, 0x00011070, 0x000124C3);  // the game's frame loop's call
        g_ecx = k_frame;
        recomp_call(sub_00013A80, 0x00013A80, 0x00014840);
        recomp_call(sub_00014A40, 0x00014A40, 0x00014845);
        if (g_ebx == k_long_frames) {
            recomp_push32(L + 0x40);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x0001484A);
        }
    }
    if (int32_t(recomp_load32(L + 0x04)) >= 0) {
        recomp_push32(L + 0x48);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(recomp_load32(L));
        recomp_icall(recomp_load32(k_NtWaitForSingleObjectEx), 0x0001484E);
        recomp_store32(L + 0x04, g_eax);
        recomp_push32(recomp_load32(L));
        recomp_icall(recomp_load32(k_NtClose), 0x00014850);
    }

    // The tree: its root update ran at each frame and once within, or
    // (the world frozen) never.
    const uint32_t frames = recomp_load32(L + 0x10), runs = recomp_load32(L + 0x14), nested = recomp_load32(L + 0x18);
    g_ecx = k_text_tree_not;
    g_eax = 0;
    if (runs == frames && nested == frames) {
        g_ecx = k_text_tree;
        g_eax = 1;
    } else if (runs == 0 && nested == 0) {
        g_ecx = k_text_tree_still;
        g_eax = 1;
    }
    part_done(0, g_eax, g_ecx);
    // The middleware: every frame's share here and three on the worker.
    const uint32_t all = frames + k_worker_passes;
    g_eax = recomp_load32(L + 0x04) == 0 && recomp_load32(L + 0x08) == k_worker_passes &&
            recomp_load32(L + 0x20) == frames && recomp_load32(L + 0x24) == all && recomp_load32(L + 0x28) == 2 * all &&
            recomp_load32(L + 0x2C) == all;
    part_done(1, g_eax, g_eax ? k_text_streams : k_text_streams_not);
    g_eax = recomp_load32(L + 0x180) == 1 && recomp_load32(L + 0x184) == 1;
    recomp_store32(V + 4 * k_scene_index, g_eax);
    g_ebx = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
