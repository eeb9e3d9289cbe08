// Test title, voices scene: the audio unit's voice processor as a game's
// sound library starts it. The title allocates contiguous memory for 64
// voice records, its scatter-gather page table and its notification
// records, gives the unit their addresses and enables its interrupt
// (IEN = 0x61), connects a routine on vector 5, and then, through the
// method port, fills four voices' words, links voices 1, 2 and 3 into list
// 1 and voice 7 after voice 3, and turns voice 2 off. It checks in guest
// memory what the unit left: the list (3, 7, 2, 1), each record's words,
// the active bits, the notification record of voice 2, and that its
// routine ran and acknowledged the notification.
//
// The block (Q = 0x256000): +0x00 the interrupt object, +0x40 the routine's
// runs, +0x44 the status it saw, +0x48 a 1 ms interval, +0x50 the memory,
// +0x54 KeConnectInterrupt's result, +0x58 the checks that held (a bit
// each), +0x5C the status after the routine, +0x60 the scene's result (1
// when everything held).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t Q = 0x00256000;
constexpr uint32_t k_KeInitializeInterrupt = 0x001C4058, k_KeConnectInterrupt = 0x001C405C,
                   k_KeDisconnectInterrupt = 0x001C4060, k_KeDelayExecutionThread = 0x001C4068,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
// The unit's registers and its method port.
constexpr uint32_t k_apu = 0xFE800000, k_port = 0xFE820000;
constexpr uint32_t k_ists = k_apu + 0x1000, k_ien = k_apu + 0x1004, k_notify_base = k_apu + 0x115C,
                   k_voice_base = k_apu + 0x202C, k_sge_base = k_apu + 0x2030, k_list1_top = k_apu + 0x2054;
constexpr uint32_t k_set_insert_after = 0x120, k_voice_on = 0x124, k_voice_off = 0x128, k_set_voice = 0x2F8,
                   k_set_cfg_fmt = 0x304, k_set_vol_a = 0x360;
// Voice record fields, and the notification record's flags.
constexpr uint32_t k_record = 128, k_vol_a = 96, k_voice_state = 84, k_next_voice = 124, k_active = 1u << 21;
constexpr uint32_t k_notify_flags = 32 + 64 * 2 + 14;
constexpr uint32_t k_memory = 0x5000, k_sge_at = 0x2000, k_notify_at = 0x3000, k_wait_ms = 3000;

void method(uint32_t offset, uint32_t data) { recomp_store32(k_port + offset, data); }

}  // namespace

// 00012A00: the voices scene.
void sub_00012A00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(Q + 0x40, 0);
    recomp_store32(Q + 0x58, 0);
    recomp_store32(Q + 0x60, 0);
    recomp_store64(Q + 0x48, uint64_t(-10000LL));
    // MmAllocateContiguousMemory(5000h): the records, the page table, the
    // notification records.
    recomp_push32(k_memory);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00012A2A);
    recomp_store32(Q + 0x50, g_eax);
    if (g_eax == 0) goto done;
    g_edi = g_eax;
    recomp_store32(k_voice_base, g_edi);
    recomp_store32(k_sge_base, g_edi + k_sge_at);
    recomp_store32(k_notify_base, g_edi + k_notify_at);
    recomp_store32(k_list1_top, 0xFFFF);  // an empty list
    recomp_store32(k_ien, 0x61);
    // KeInitializeInterrupt(Q, 00012B00, Q, 5, 5, LevelSensitive, FALSE)
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(5);
    recomp_push32(5);
    recomp_push32(Q);
    recomp_push32(0x00012B00);
    recomp_push32(Q);
    recomp_icall(recomp_load32(k_KeInitializeInterrupt), 0x00012A66);
    recomp_push32(Q);
    recomp_icall(recomp_load32(k_KeConnectInterrupt), 0x00012A70);
    recomp_store32(Q + 0x54, g_eax);
    // Four voices' words, then list 1 gets 1, 2, 3 and voice 7 goes after 3.
    for (g_esi = 0; g_esi < 4; g_esi++) {
        g_ebx = g_esi == 3 ? 7 : g_esi + 1;
        method(k_set_voice, g_ebx);
        method(k_set_cfg_fmt, 0);  // a buffer voice
        method(k_set_vol_a, 0x1000 + g_ebx);
    }
    method(k_set_insert_after, 0x00010000);
    method(k_voice_on, 1);
    method(k_voice_on, 2);
    method(k_voice_on, 3);
    method(k_set_insert_after, 0x00000003);
    method(k_voice_on, 7);
    method(k_voice_off, 2);
    // The routine runs on the notification's interrupt.
    for (g_esi = 0; g_esi < k_wait_ms && recomp_load32(Q + 0x40) == 0; g_esi++) {
        recomp_push32(Q + 0x48);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00012AB0);
    }
    recomp_store32(Q + 0x5C, recomp_load32(k_ists));
    // What the unit left, a bit per check.
    g_ebx = 0;
    if (recomp_load32(k_list1_top) == 3) g_ebx |= 1;
    if (recomp_load16(g_edi + 3 * k_record + k_next_voice) == 7 &&
        recomp_load16(g_edi + 7 * k_record + k_next_voice) == 2 &&
        recomp_load16(g_edi + 2 * k_record + k_next_voice) == 1 &&
        recomp_load16(g_edi + 1 * k_record + k_next_voice) == 0xFFFF)
        g_ebx |= 2;
    if (recomp_load32(g_edi + 1 * k_record + k_vol_a) == 0x1001 &&
        recomp_load32(g_edi + 2 * k_record + k_vol_a) == 0x1002 &&
        recomp_load32(g_edi + 3 * k_record + k_vol_a) == 0x1003 &&
        recomp_load32(g_edi + 7 * k_record + k_vol_a) == 0x1007)
        g_ebx |= 4;
    if ((recomp_load32(g_edi + 1 * k_record + k_voice_state) & k_active) &&
        !(recomp_load32(g_edi + 2 * k_record + k_voice_state) & k_active) &&
        (recomp_load32(g_edi + 3 * k_record + k_voice_state) & k_active) &&
        (recomp_load32(g_edi + 7 * k_record + k_voice_state) & k_active))
        g_ebx |= 8;
    if (recomp_load8(g_edi + k_notify_at + k_notify_flags) == 1 &&
        recomp_load8(g_edi + k_notify_at + k_notify_flags + 1) == 1)
        g_ebx |= 0x10;
    if (recomp_load32(Q + 0x54) == 1 && recomp_load32(Q + 0x40) >= 1 && (recomp_load32(Q + 0x44) & 0x60) == 0x60 &&
        (recomp_load32(Q + 0x5C) & 0x61) == 0)
        g_ebx |= 0x20;
    recomp_store32(Q + 0x58, g_ebx);
    if (g_ebx == 0x3F) recomp_store32(Q + 0x60, 1);
    recomp_store32(k_ien, 0);
    recomp_push32(Q);
    recomp_icall(recomp_load32(k_KeDisconnectInterrupt), 0x00012AE0);
    recomp_push32(g_edi);
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00012AEA);
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012B00: the audio routine (Interrupt, Context): the unit's status read
// and its notification bits written back, which acknowledges them; counted.
void sub_00012B00() {
    g_ecx = recomp_load32(g_esp + 8);
    g_eax = recomp_load32(k_ists);
    if ((g_eax & 0x60) == 0) {
        g_eax = 0;
        recomp_ret(8);
        return;
    }
    recomp_store32(g_ecx + 0x44, g_eax);
    recomp_store32(k_ists, 0x60);
    recomp_store32(g_ecx + 0x40, recomp_load32(g_ecx + 0x40) + 1);
    g_eax = 1;
    recomp_ret(8);
}
