// Test title, fixes scene: the game functions the default-on fixes, the
// draw-distance widening and the menus' right-stick mute take over, in the
// translator's form: their translated bodies (the _gen functions at the
// game's addresses) and callers that reach them by their plain names, so
// each call lands in the override. In order: a small heap behind the four
// heap functions (a block freed, allocated again and freed, a free of
// nothing, a re-allocation that moves a block); moves of overlapping spans
// both ways and one of nothing; the flag wait, with a worker that sets the
// flag 20 ms later; the push-buffer kick; the graphics interrupt handler,
// once clearing all it read and once with a bit raised while it ran; the
// DSP registration of a DSP object chain, twice; voice-done notifications
// for an owned voice and two unowned ones; the vector normalise of (1, 0, 0)
// and (0, 2, 0); the three area passes on the area table the fixture writer
// placed at 0x20C6C4, with the game's mask naming area 0; a menu routine
// that calls another, with the second stick of the pad records set. Each
// part prints what it found. With the launch data "double-free" the heap
// part frees its last block a second time at its end.
//
// The block (F = 0x25A000): +0x000 the heap, +0x004 A, +0x008 B, +0x00C the
// block allocated after A's free, +0x010 the re-allocated block; +0x030 the
// worker's handle, +0x034 the wait's body runs, +0x038 the counter the body
// saw, +0x03C the worker set the flag, +0x040 a 20 ms interval, +0x048 a 5 s
// time-out, +0x050 the join's status, +0x054 the kick's body runs; +0x060
// the first interrupt's EAX, status and PMC bit, +0x06C the second's, +0x078
// the handler raises a bit while it runs, +0x07C the handler's runs; +0x080
// the DSP body runs, +0x084 the DSP's memory; +0x090 the voice body runs,
// +0x094 the voice it saw, +0x098 EAX after the drops, +0x09C ESP before
// the calls less ESP after them; +0x0A0 and +0x0B0 the two normalised
// vectors; +0x0C0 the passes' mask (words 0 and 1 of each), +0x0E0 the
// game's mask word 0 after each pass, +0x0EC its other words after the
// last; +0x100 the outer menu routine saw record 0's second stick and
// record 1's, +0x110 the inner one saw record 0's, +0x118 record 0's and
// +0x120 record 1's after; +0x180 one word a part, 1 when it held;
// +0x200 the DSP object, +0x220 and +0x240 its chain; +0x300 the sound
// object (owner table at +0x2C4); +0x600 an owner; +0x640 and +0x650 the
// vectors, +0x660 and +0x670 where they go; +0x700 the bytes moved; +0x800
// the heap's 1 KB.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t F = 0x0025A000;
constexpr uint32_t V = 0x00254000, k_scene_index = 13;
constexpr uint32_t k_NtClose = 0x001C400C, k_PsCreateSystemThreadEx = 0x001C401C,
                   k_NtWaitForSingleObjectEx = 0x001C4030, k_KeDelayExecutionThread = 0x001C4068,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_LaunchDataPage = 0x001C409C;
// The game's places the overrides know.
constexpr uint32_t k_wait_flag = 0x0025EFC0, k_wait_counter = 0x0025EFA8;
constexpr uint32_t k_pgraph_intr = 0xFD400100, k_pmc_intr = 0xFD000100;
constexpr uint32_t k_area_mask = 0x0020C6C8, k_pad_records = 0x00251DC0;
constexpr uint32_t k_heap = F + 0x800, k_bytes = F + 0x700;
constexpr uint32_t k_dsp = F + 0x200, k_sound = F + 0x300;

// The texts of each part: what it should find first, then the others.
constexpr uint32_t k_text_heap = 0x001CA000, k_text_heap_not = 0x001CA080, k_text_move = 0x001CA100,
                   k_text_move_not = 0x001CA180, k_text_wait = 0x001CA200, k_text_wait_not = 0x001CA280,
                   k_text_kick = 0x001CA300, k_text_kick_not = 0x001CA380, k_text_intr = 0x001CA400,
                   k_text_intr_not = 0x001CA480, k_text_dsp = 0x001CA500, k_text_dsp_not = 0x001CA580,
                   k_text_voice = 0x001CA600, k_text_voice_not = 0x001CA680, k_text_norm = 0x001CA700,
                   k_text_norm_exact = 0x001CA780, k_text_norm_not = 0x001CA800, k_text_areas = 0x001CA880,
                   k_text_areas_own = 0x001CA900, k_text_areas_not = 0x001CA980, k_text_menus = 0x001CAA00,
                   k_text_menus_both = 0x001CAA80, k_text_menus_not = 0x001CAB00;

// "doub", the launch data's first word that asks for the double free.
constexpr uint32_t k_double_free_word = 0x62756F64;

// A part's line and its word in the block.
void part_done(uint32_t part, uint32_t held, uint32_t text) {
    recomp_store32(F + 0x180 + 4 * part, held);
    g_ecx = text;
    recomp_call(sub_00012380, 0x00012380, 0x00013432);
}

}  // namespace

// ---- the game's functions, as translated ----

// 00149407: RtlCreateHeap(flags, base, reserve, commit, lock, parameters):
// the heap's record at its base (+0 "HEAP", +4 the next free byte, +8 the
// end, +C the free list).
void sub_00149407_gen() {
    g_eax = recomp_load32(g_esp + 8);
    if (g_eax != 0) {
        recomp_store32(g_eax, 0x50414548);
        recomp_store32(g_eax + 4, g_eax + 0x10);
        recomp_store32(g_eax + 8, g_eax + recomp_load32(g_esp + 12));
        recomp_store32(g_eax + 12, 0);
    }
    recomp_ret(24);
}

// 001497DC: RtlAllocateHeap(heap, flags, size): the free list's first
// block when it is large enough, else the next bytes; each block's size
// stands in the word before it.
void sub_001497DC_gen() {
    g_ecx = recomp_load32(g_esp + 4);
    g_edx = (recomp_load32(g_esp + 12) + 7) & ~7u;
    g_eax = recomp_load32(g_ecx + 12);
    if (g_eax != 0 && recomp_load32(g_eax - 4) >= g_edx) {
        recomp_store32(g_ecx + 12, recomp_load32(g_eax));
        recomp_ret(12);
        return;
    }
    g_eax = recomp_load32(g_ecx + 4) + 4;
    if (g_eax + g_edx > recomp_load32(g_ecx + 8)) {
        g_eax = 0;
        recomp_ret(12);
        return;
    }
    recomp_store32(g_eax - 4, g_edx);
    recomp_store32(g_ecx + 4, g_eax + g_edx);
    recomp_ret(12);
}

// 00149F5E: RtlFreeHeap(heap, flags, block): the block goes first on the
// free list; TRUE.
void sub_00149F5E_gen() {
    g_ecx = recomp_load32(g_esp + 4);
    g_edx = recomp_load32(g_esp + 12);
    if (g_edx != 0) {
        recomp_store32(g_edx, recomp_load32(g_ecx + 12));
        recomp_store32(g_ecx + 12, g_edx);
    }
    g_eax = 1;
    recomp_ret(12);
}

// 0014A12E: RtlReAllocateHeap(heap, flags, block, size): a block large
// enough stays; otherwise a new one, the old bytes moved into it and the
// old block freed, each through the game's own functions.
//           push esi ; push edi ; mov esi, [esp+14h] ; mov edi, [esi-4]
//           cmp edi, [esp+18h] ; jb 1 ; mov eax, esi ; jmp 9
//        1: push [esp+18h] ; push [esp+14h] ; push [esp+14h] ; call 001497DC
//           test eax, eax ; jz 9
//           push edi ; push esi ; push eax ; call 0017CEC0 ; add esp, 0Ch
//           mov edi, eax ; push esi ; push [esp+14h] ; push [esp+14h]
//           call 00149F5E ; mov eax, edi
//        9: pop edi ; pop esi ; ret 10h
void sub_0014A12E_gen() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_esi = recomp_load32(g_esp + 0x14);
    g_edi = recomp_load32(g_esi - 4);
    if (g_edi >= recomp_load32(g_esp + 0x18)) {
        g_eax = g_esi;
    } else {
        recomp_push32(recomp_load32(g_esp + 0x18));
        recomp_push32(recomp_load32(g_esp + 0x14));
        recomp_push32(recomp_load32(g_esp + 0x14));
        recomp_call(sub_001497DC, 0x001497DC, 0x0014A14C);
        if (g_eax != 0) {
            recomp_push32(g_edi);
            recomp_push32(g_esi);
            recomp_push32(g_eax);
            recomp_call(sub_0017CEC0, 0x0017CEC0, 0x0014A157);
            g_esp += 12;
            g_edi = g_eax;
            recomp_push32(g_esi);
            recomp_push32(recomp_load32(g_esp + 0x14));
            recomp_push32(recomp_load32(g_esp + 0x14));
            recomp_call(sub_00149F5E, 0x00149F5E, 0x0014A16A);
            g_eax = g_edi;
        }
    }
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(16);
}

// 0013B180: the game's wait for its flag: spins, counting its passes,
// until the word at 0x25EFC0 is set; then notes its run.
void sub_0013B180_gen() {
    while (recomp_load32(k_wait_flag) == 0) recomp_store32(k_wait_counter, recomp_load32(k_wait_counter) + 1);
    recomp_store32(F + 0x34, recomp_load32(F + 0x34) + 1);
    recomp_store32(F + 0x38, recomp_load32(k_wait_counter));
    recomp_ret(0);
}

// 001912A0: the push-buffer kick; here it notes its run.
void sub_001912A0_gen() {
    recomp_store32(F + 0x54, recomp_load32(F + 0x54) + 1);
    recomp_ret(0);
}

// 00194210: the graphics engine's interrupt handler: the status read and
// written back, which acknowledges it on the console. Asked to (+0x78), it
// raises bit 8 as it does so: the title's stand-in for an interrupt that
// comes while the handler runs.
//           mov eax, [FD400100] ; inc dword [F+7Ch]
//           cmp dword [F+78h], 0 ; je 1 ; or eax, 100h
//        1: mov [FD400100], eax ; ret
void sub_00194210_gen() {
    g_eax = recomp_load32(k_pgraph_intr);
    recomp_store32(F + 0x7C, recomp_load32(F + 0x7C) + 1);
    if (recomp_load32(F + 0x78) != 0) g_eax |= 0x100;
    recomp_store32(k_pgraph_intr, g_eax);
    recomp_ret(0);
}

// 001A1769: the DSP program registration (ECX the DSP object); here it
// notes its run.
void sub_001A1769_gen() {
    recomp_store32(F + 0x80, recomp_load32(F + 0x80) + 1);
    recomp_ret(0);
}

// 001A200D: the voice-done notification (voice; ECX the sound object):
// notes its run and the voice.
void sub_001A200D_gen() {
    recomp_store32(F + 0x90, recomp_load32(F + 0x90) + 1);
    recomp_store32(F + 0x94, recomp_load32(g_esp + 4));
    recomp_ret(4);
}

// 0014C410: the vector normalise (EDX the source, ECX the destination),
// translated with an exact reciprocal square root.
//           movss xmm0, [edx] ; movss xmm1, [edx+4] ; movss xmm2, [edx+8]
//           mulss xmm1, xmm1 ; mulss xmm2, xmm2 ; movss xmm3, xmm0
//           mulss xmm3, xmm0 ; addss xmm3, xmm1 ; addss xmm3, xmm2
//           sqrtss xmm3, xmm3 ; movss xmm0, [1.0] ; divss xmm0, xmm3
//           movss xmm4, [edx] ; mulss xmm4, xmm0 ; movss [ecx], xmm4 ; ...
void sub_0014C410_gen() {
    const float x = recomp_loadf(g_edx), y = recomp_loadf(g_edx + 4), z = recomp_loadf(g_edx + 8);
    const float yy = y * y, zz = z * z;
    const float s = x * x + yy + zz;
    const float r = 1.0f / __builtin_sqrtf(s);
    auto lane = [](float f) { return guest_xmm{{__builtin_bit_cast(uint32_t, f), 0, 0, 0}}; };
    g_xmm0 = lane(r);
    g_xmm1 = lane(yy);
    g_xmm2 = lane(zz);
    g_xmm3 = lane(s);
    g_xmm4 = lane(x * r);
    g_xmm5 = lane(y * r);
    g_xmm6 = lane(z * r);
    recomp_storef(g_ecx, x * r);
    recomp_storef(g_ecx + 4, y * r);
    recomp_storef(g_ecx + 8, z * r);
    recomp_ret(0);
}

// 0006B6A0, 0006B8F0, 0006C360: the area passes; here each notes the first
// two words of the mask it draws with. The second also clears the mask's
// first word, as a pass that marks what it drew.
void sub_0006B6A0_gen() {
    recomp_store32(F + 0xC0, recomp_load32(k_area_mask));
    recomp_store32(F + 0xC4, recomp_load32(k_area_mask + 4));
    recomp_ret(0);
}

void sub_0006B8F0_gen() {
    recomp_store32(F + 0xC8, recomp_load32(k_area_mask));
    recomp_store32(F + 0xCC, recomp_load32(k_area_mask + 4));
    recomp_store32(k_area_mask, 0);
    recomp_ret(0);
}

void sub_0006C360_gen() {
    recomp_store32(F + 0xD0, recomp_load32(k_area_mask));
    recomp_store32(F + 0xD4, recomp_load32(k_area_mask + 4));
    recomp_ret(0);
}

// 000689A0: a menu routine that reads both sticks of the pad records and
// runs another (00069040) before it stores into the first record's second
// stick.
void sub_000689A0_gen() {
    recomp_store32(F + 0x100, recomp_load32(k_pad_records + 0x34));
    recomp_store32(F + 0x104, recomp_load32(k_pad_records + 0x38));
    recomp_store32(F + 0x108, recomp_load32(k_pad_records + 0x40 + 0x34));
    recomp_store32(F + 0x10C, recomp_load32(k_pad_records + 0x40 + 0x38));
    recomp_call(sub_00069040, 0x00069040, 0x000689D4);
    recomp_store32(k_pad_records + 0x34, 0x55555555);
    recomp_store32(k_pad_records + 0x38, 0x66666666);
    recomp_ret(0);
}

// 00069040: a menu routine that reads the first record's second stick.
void sub_00069040_gen() {
    recomp_store32(F + 0x110, recomp_load32(k_pad_records + 0x34));
    recomp_store32(F + 0x114, recomp_load32(k_pad_records + 0x38));
    recomp_ret(0);
}

// The game's other menu routines that the mute wraps; the title does not
// call them.
void sub_00077000_gen() { recomp_ret(0); }
void sub_00079740_gen() { recomp_ret(0); }
void sub_0007A170_gen() { recomp_ret(0); }
void sub_0011B680_gen() { recomp_ret(0); }
void sub_000F9C40_gen() { recomp_ret(0); }
void sub_000FA070_gen() { recomp_ret(0); }
void sub_00074460_gen() { recomp_ret(0); }
void sub_0007DAE0_gen() { recomp_ret(0); }

// ---- the scene ----

// 00013400: the scene; its word in the verdict is 1 when every part held.
void sub_00013400() {
    recomp_push32(g_esi);
    recomp_call(sub_00013440, 0x00013440, 0x00013405);
    recomp_call(sub_00013500, 0x00013500, 0x0001340A);
    recomp_call(sub_00013580, 0x00013580, 0x0001340F);
    recomp_call(sub_00013640, 0x00013640, 0x00013414);
    recomp_call(sub_00013700, 0x00013700, 0x00013419);
    recomp_call(sub_00013780, 0x00013780, 0x0001341E);
    recomp_call(sub_00013800, 0x00013800, 0x00013423);
    recomp_call(sub_00013880, 0x00013880, 0x00013428);
    g_eax = 1;
    for (g_esi = 0; g_esi < 10; g_esi++)
        if (recomp_load32(F + 0x180 + 4 * g_esi) != 1) g_eax = 0;
    recomp_store32(V + 4 * k_scene_index, g_eax);
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00013440: the heap. RtlCreateHeap(0, F+800, 400h, 400h, 0, 0); A and B
// of 20h bytes; B's first and last words written; A freed, 10h bytes
// allocated (A again) and freed; a free of nothing; B re-allocated to 40h
// (a new block D holding B's bytes, B freed); D freed. With the launch
// data "double-free", D is freed once more.
void sub_00013440() {
    auto call3 = [](recomp_func f, uint32_t callee, uint32_t a, uint32_t b, uint32_t c, uint32_t ret) {
        recomp_push32(c);
        recomp_push32(b);
        recomp_push32(a);
        recomp_call(f, callee, ret);
    };
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0x400);
    recomp_push32(0x400);
    recomp_push32(k_heap);
    recomp_push32(0);
    recomp_call(sub_00149407, 0x00149407, 0x00013458);
    recomp_store32(F + 0x00, g_eax);
    call3(sub_001497DC, 0x001497DC, recomp_load32(F), 0, 0x20, 0x00013466);
    recomp_store32(F + 0x04, g_eax);
    call3(sub_001497DC, 0x001497DC, recomp_load32(F), 0, 0x20, 0x00013474);
    recomp_store32(F + 0x08, g_eax);
    if (g_eax != 0) {
        recomp_store32(g_eax, 0xB10CB10C);
        recomp_store32(g_eax + 0x1C, 0x0B0B0B0B);
    }
    call3(sub_00149F5E, 0x00149F5E, recomp_load32(F), 0, recomp_load32(F + 0x04), 0x0001348A);
    call3(sub_001497DC, 0x001497DC, recomp_load32(F), 0, 0x10, 0x00013498);
    recomp_store32(F + 0x0C, g_eax);
    call3(sub_00149F5E, 0x00149F5E, recomp_load32(F), 0, recomp_load32(F + 0x0C), 0x000134A6);
    call3(sub_00149F5E, 0x00149F5E, recomp_load32(F), 0, 0, 0x000134B2);
    recomp_push32(0x40);
    recomp_push32(recomp_load32(F + 0x08));
    recomp_push32(0);
    recomp_push32(recomp_load32(F));
    recomp_call(sub_0014A12E, 0x0014A12E, 0x000134C4);
    recomp_store32(F + 0x10, g_eax);
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_edi = k_text_heap_not;
    g_esi = 0;
    if (recomp_load32(F) == k_heap && recomp_load32(F + 0x04) != 0 && recomp_load32(F + 0x08) != 0 &&
        recomp_load32(F + 0x0C) == recomp_load32(F + 0x04) && g_eax != 0 && g_eax != recomp_load32(F + 0x08) &&
        g_eax != recomp_load32(F + 0x04) && recomp_load32(g_eax) == 0xB10CB10C &&
        recomp_load32(g_eax + 0x1C) == 0x0B0B0B0B) {
        g_edi = k_text_heap;
        g_esi = 1;
    }
    call3(sub_00149F5E, 0x00149F5E, recomp_load32(F), 0, recomp_load32(F + 0x10), 0x000134F0);
    part_done(0, g_esi, g_edi);
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    // The launch data page (its command line at +400h) asks for the
    // double free.
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    if (g_eax != 0 && recomp_load32(g_eax + 0x400) == k_double_free_word)
        call3(sub_00149F5E, 0x00149F5E, recomp_load32(F), 0, recomp_load32(F + 0x10), 0x000134FA);
    recomp_ret(0);
}

// 00013500: the memory moves. The bytes 0..3Fh at F+700; 20h bytes moved
// up by 4 (the spans overlap), the bytes written again, 20h bytes moved
// down by 4; then a move of nothing. The caller removes the arguments.
void sub_00013500() {
    auto fill = [] {
        for (g_ecx = 0; g_ecx < 0x40; g_ecx += 4)
            recomp_store32(k_bytes + g_ecx, 0x03020100u + 0x04040404u * (g_ecx / 4));
    };
    auto move = [](uint32_t d, uint32_t s, uint32_t n, uint32_t ret) {
        recomp_push32(n);
        recomp_push32(s);
        recomp_push32(d);
        recomp_call(sub_0017CEC0, 0x0017CEC0, ret);
        g_esp += 12;
    };
    recomp_push32(g_ebx);
    g_ebx = 1;
    fill();
    move(k_bytes + 4, k_bytes, 0x20, 0x00013520);
    if (g_eax != k_bytes + 4 || recomp_load32(k_bytes) != 0x03020100 || recomp_load32(k_bytes + 0x24) != 0x27262524)
        g_ebx = 0;
    for (g_ecx = 0; g_ecx < 0x20; g_ecx += 4)
        if (recomp_load32(k_bytes + 4 + g_ecx) != 0x03020100u + 0x04040404u * (g_ecx / 4)) g_ebx = 0;
    fill();
    move(k_bytes, k_bytes + 4, 0x20, 0x00013540);
    if (g_eax != k_bytes || recomp_load32(k_bytes + 0x20) != 0x23222120) g_ebx = 0;
    for (g_ecx = 0; g_ecx < 0x20; g_ecx += 4)
        if (recomp_load32(k_bytes + g_ecx) != 0x07060504u + 0x04040404u * (g_ecx / 4)) g_ebx = 0;
    move(k_bytes + 8, k_bytes, 0, 0x00013560);
    if (g_eax != k_bytes + 8 || recomp_load32(k_bytes + 8) != 0x0F0E0D0C) g_ebx = 0;
    part_done(1, g_ebx, g_ebx ? k_text_move : k_text_move_not);
    g_ebx = recomp_pop32();
    recomp_ret(0);
}

// 00013580: the flag wait. The flag and its counter cleared; a worker
// (00013600) that sets the flag 20 ms after its start; the wait, when the
// worker started; the worker joined and closed.
void sub_00013580() {
    recomp_store32(k_wait_flag, 0);
    recomp_store32(k_wait_counter, 0);
    recomp_store64(F + 0x40, uint64_t(-200000LL));
    recomp_store64(F + 0x48, uint64_t(-50000000LL));
    // PsCreateSystemThreadEx(F+30, 0, 0, 0, 0, F, 0, 0, 0, 00013600)
    recomp_push32(0x00013600);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(F);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(F + 0x30);
    recomp_icall(recomp_load32(k_PsCreateSystemThreadEx), 0x000135A4);
    // test eax, eax ; js: with no worker to set the flag there is no wait
    // (a small RAM has no stack left for it); the part then fails.
    if (int32_t(g_eax) >= 0) recomp_call(sub_0013B180, 0x0013B180, 0x000135A9);
    recomp_store32(F + 0x50, 0xFFFFFFFF);
    if (recomp_load32(F + 0x30) != 0) {
        recomp_push32(F + 0x48);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(recomp_load32(F + 0x30));
        recomp_icall(recomp_load32(k_NtWaitForSingleObjectEx), 0x000135C0);
        recomp_store32(F + 0x50, g_eax);
        recomp_push32(recomp_load32(F + 0x30));
        recomp_icall(recomp_load32(k_NtClose), 0x000135CA);
    }
    g_eax = recomp_load32(F + 0x34) == 1 && recomp_load32(F + 0x38) >= 1 && recomp_load32(F + 0x3C) == 1 &&
            recomp_load32(F + 0x50) == 0;
    part_done(2, g_eax, g_eax ? k_text_wait : k_text_wait_not);
    recomp_ret(0);
}

// 00013600: the worker (StartContext1 = F): KeDelayExecutionThread(
// KernelMode, FALSE, F+40), then the flag set.
void sub_00013600() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(g_esi + 0x40);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00013612);
    recomp_store32(k_wait_flag, 1);
    recomp_store32(g_esi + 0x3C, 1);
    g_esi = recomp_pop32();
    g_eax = 0x15;
    recomp_ret(8);
}

// 00013640: the kick, then the graphics interrupt handler: the status
// 00100001h with the chip's PGRAPH bit; then 1 with a bit raised while the
// handler runs, which must stay pending (and is cleared by a third call).
// The GPU thread acknowledges a PGRAPH status that it finds raised with no
// software method in flight, and on a slow run its pass can fall between
// the handler's raise and the title's look; the three calls are tried up to
// five times, and one round seen whole is the handler's answer.
void sub_00013640() {
    auto pgraph_pending = [](uint32_t status) {
        recomp_store32(k_pgraph_intr, status);
        recomp_store32(k_pmc_intr, recomp_load32(k_pmc_intr) | 0x1000);
    };
    recomp_call(sub_001912A0, 0x001912A0, 0x00013645);
    g_eax = recomp_load32(F + 0x54) == 1;
    part_done(3, g_eax, g_eax ? k_text_kick : k_text_kick_not);
    recomp_push32(g_esi);
    g_eax = 0;
    for (g_esi = 0; g_esi < 5 && g_eax == 0; g_esi++) {
        recomp_store32(F + 0x7C, 0);
        recomp_store32(F + 0x78, 0);
        pgraph_pending(0x00100001);
        recomp_call(sub_00194210, 0x00194210, 0x00013668);
        recomp_store32(F + 0x60, g_eax);
        recomp_store32(F + 0x64, recomp_load32(k_pgraph_intr));
        recomp_store32(F + 0x68, recomp_load32(k_pmc_intr) & 0x1000);
        recomp_store32(F + 0x78, 1);
        pgraph_pending(0x00000001);
        recomp_call(sub_00194210, 0x00194210, 0x00013690);
        recomp_store32(F + 0x6C, g_eax);
        recomp_store32(F + 0x70, recomp_load32(k_pgraph_intr));
        recomp_store32(F + 0x74, recomp_load32(k_pmc_intr) & 0x1000);
        recomp_store32(F + 0x78, 0);
        recomp_call(sub_00194210, 0x00194210, 0x000136A4);
        g_edx = g_eax == 0 && (recomp_load32(k_pmc_intr) & 0x1000) == 0;
        g_eax = g_edx && recomp_load32(F + 0x60) == 0 && recomp_load32(F + 0x64) == 0 && recomp_load32(F + 0x68) == 0 &&
                recomp_load32(F + 0x6C) == 0x100 && recomp_load32(F + 0x70) == 0x100 &&
                recomp_load32(F + 0x74) == 0x1000 && recomp_load32(F + 0x7C) == 3;
    }
    g_esi = recomp_pop32();
    part_done(4, g_eax, g_eax ? k_text_intr : k_text_intr_not);
    recomp_ret(0);
}

// 00013700: the DSP registration of the object at F+200 (its chain: +8 ->
// F+220, +10h -> F+240, whose word is the DSP's memory), twice; then the
// voice-done notifications of the sound object at F+300: voice 0, owned,
// then voices 1 and 2, which no voice owns (EAX set before them is kept).
void sub_00013700() {
    recomp_push32(0x1000);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x0001370A);
    recomp_store32(F + 0x84, g_eax);
    recomp_store32(k_dsp + 8, F + 0x220);
    recomp_store32(F + 0x220 + 0x10, F + 0x240);
    recomp_store32(F + 0x240, g_eax);
    g_ecx = k_dsp;
    recomp_call(sub_001A1769, 0x001A1769, 0x00013725);
    g_ecx = k_dsp;
    recomp_call(sub_001A1769, 0x001A1769, 0x0001372F);
    g_eax = recomp_load32(F + 0x80) == 2 && recomp_load32(F + 0x84) != 0;
    part_done(5, g_eax, g_eax ? k_text_dsp : k_text_dsp_not);
    recomp_store32(k_sound + 0x2C4, F + 0x600);
    recomp_store32(k_sound + 0x2C8, 0);
    recomp_store32(k_sound + 0x2CC, 0x1234);
    recomp_store32(F + 0x9C, g_esp);
    g_ecx = k_sound;
    recomp_push32(0);
    recomp_call(sub_001A200D, 0x001A200D, 0x0001374E);
    g_eax = 0x5EEDF00D;
    g_ecx = k_sound;
    recomp_push32(1);
    recomp_call(sub_001A200D, 0x001A200D, 0x0001375D);
    g_ecx = k_sound;
    recomp_push32(2);
    recomp_call(sub_001A200D, 0x001A200D, 0x00013767);
    recomp_store32(F + 0x98, g_eax);
    recomp_store32(F + 0x9C, recomp_load32(F + 0x9C) - g_esp);
    g_eax = recomp_load32(F + 0x90) == 1 && recomp_load32(F + 0x94) == 0 && recomp_load32(F + 0x98) == 0x5EEDF00D &&
            recomp_load32(F + 0x9C) == 0;
    part_done(6, g_eax, g_eax ? k_text_voice : k_text_voice_not);
    recomp_ret(0);
}

// 00013780: the vector normalise of (1, 0, 0) and (0, 2, 0): the
// console's estimate stores 0.99975586 (3F7FF000h) where the exact value
// is 1.0.
void sub_00013780() {
    recomp_store32(F + 0x640, 0x3F800000);
    recomp_store32(F + 0x644, 0);
    recomp_store32(F + 0x648, 0);
    recomp_store32(F + 0x650, 0);
    recomp_store32(F + 0x654, 0x40000000);
    recomp_store32(F + 0x658, 0);
    g_edx = F + 0x640;
    g_ecx = F + 0x660;
    recomp_call(sub_0014C410, 0x0014C410, 0x000137A2);
    g_edx = F + 0x650;
    g_ecx = F + 0x670;
    recomp_call(sub_0014C410, 0x0014C410, 0x000137B1);
    for (g_ecx = 0; g_ecx < 12; g_ecx += 4) {
        recomp_store32(F + 0xA0 + g_ecx, recomp_load32(F + 0x660 + g_ecx));
        recomp_store32(F + 0xB0 + g_ecx, recomp_load32(F + 0x670 + g_ecx));
    }
    g_ecx = k_text_norm_not;
    g_edx = 0;
    if (recomp_load32(F + 0xA4) == 0 && recomp_load32(F + 0xA8) == 0 && recomp_load32(F + 0xB0) == 0 &&
        recomp_load32(F + 0xB8) == 0) {
        g_eax = recomp_load32(F + 0xA0);
        if (g_eax == 0x3F7FF000 && recomp_load32(F + 0xB4) == 0x3F7FF000) {
            g_ecx = k_text_norm;
            g_edx = 1;
        }
        if (g_eax == 0x3F800000 && recomp_load32(F + 0xB4) == 0x3F800000) {
            g_ecx = k_text_norm_exact;
            g_edx = 1;
        }
    }
    part_done(7, g_edx, g_ecx);
    recomp_ret(0);
}

// 00013800: the three area passes with the game's mask naming area 0. Each
// must draw with one mask that holds area 0 and only areas of the table's
// lists, and the game's mask must be its own after each.
void sub_00013800() {
    for (g_ecx = 0; g_ecx < 32; g_ecx += 4) recomp_store32(k_area_mask + g_ecx, 0);
    recomp_store32(k_area_mask, 1);
    recomp_call(sub_0006B6A0, 0x0006B6A0, 0x0001381E);
    recomp_store32(F + 0xE0, recomp_load32(k_area_mask));
    recomp_call(sub_0006B8F0, 0x0006B8F0, 0x0001382A);
    recomp_store32(F + 0xE4, recomp_load32(k_area_mask));
    recomp_call(sub_0006C360, 0x0006C360, 0x00013836);
    recomp_store32(F + 0xE8, recomp_load32(k_area_mask));
    g_edx = 0;
    for (g_ecx = 4; g_ecx < 32; g_ecx += 4) g_edx |= recomp_load32(k_area_mask + g_ecx);
    recomp_store32(F + 0xEC, g_edx);
    g_eax = recomp_load32(F + 0xC0);
    g_ecx = k_text_areas_not;
    g_edx = 0;
    if (recomp_load32(F + 0xC8) == g_eax && recomp_load32(F + 0xD0) == g_eax && recomp_load32(F + 0xC4) == 0 &&
        recomp_load32(F + 0xCC) == 0 && recomp_load32(F + 0xD4) == 0 && recomp_load32(F + 0xE0) == 1 &&
        recomp_load32(F + 0xE4) == 1 && recomp_load32(F + 0xE8) == 1 && recomp_load32(F + 0xEC) == 0 &&
        (g_eax & 1) != 0 && (g_eax & ~0xFu) == 0) {
        g_ecx = g_eax == 1 ? k_text_areas_own : k_text_areas;
        g_edx = 1;
    }
    part_done(8, g_edx, g_ecx);
    recomp_ret(0);
}

// 00013880: a menu routine (000689A0) that runs another, with record 0 of
// the pad records a menu's (+25h = 16) and record 1 not (15), both with a
// second stick.
void sub_00013880() {
    for (g_ecx = 0; g_ecx < 5 * 0x40; g_ecx += 0x40) recomp_store8(k_pad_records + g_ecx + 0x25, 0);
    recomp_store8(k_pad_records + 0x25, 16);
    recomp_store8(k_pad_records + 0x40 + 0x25, 15);
    recomp_store32(k_pad_records + 0x34, 0x11111111);
    recomp_store32(k_pad_records + 0x38, 0x22222222);
    recomp_store32(k_pad_records + 0x40 + 0x34, 0x33333333);
    recomp_store32(k_pad_records + 0x40 + 0x38, 0x44444444);
    recomp_call(sub_000689A0, 0x000689A0, 0x000138C2);
    recomp_store32(F + 0x118, recomp_load32(k_pad_records + 0x34));
    recomp_store32(F + 0x11C, recomp_load32(k_pad_records + 0x38));
    recomp_store32(F + 0x120, recomp_load32(k_pad_records + 0x40 + 0x34));
    recomp_store32(F + 0x124, recomp_load32(k_pad_records + 0x40 + 0x38));
    g_ecx = k_text_menus_not;
    g_edx = 0;
    const bool second_kept = recomp_load32(F + 0x108) == 0x33333333 && recomp_load32(F + 0x10C) == 0x44444444 &&
                             recomp_load32(F + 0x120) == 0x33333333 && recomp_load32(F + 0x124) == 0x44444444;
    if (second_kept && recomp_load32(F + 0x100) == 0 && recomp_load32(F + 0x104) == 0 &&
        recomp_load32(F + 0x110) == 0 && recomp_load32(F + 0x114) == 0 && recomp_load32(F + 0x118) == 0x11111111 &&
        recomp_load32(F + 0x11C) == 0x22222222) {
        g_ecx = k_text_menus;
        g_edx = 1;
    }
    if (second_kept && recomp_load32(F + 0x100) == 0x11111111 && recomp_load32(F + 0x110) == 0x11111111 &&
        recomp_load32(F + 0x118) == 0x55555555) {
        g_ecx = k_text_menus_both;
        g_edx = 1;
    }
    part_done(9, g_edx, g_ecx);
    recomp_ret(0);
}
