// Test title, timer scene: early in the main routine the title arms a
// periodic kernel timer with a DPC, connects a vertical-blank interrupt
// routine and starts a worker that waits for both at once on two events in
// its own memory: the timer's DPC sets one, the interrupt routine queues a
// DPC that sets the other. At the end the main routine joins the worker,
// cancels the timer, disconnects the interrupt and looks, 30 ms later,
// whether either still ran.
//
// The block (M = 0x251000): +0x00 the KTIMER, +0x30 the timer's KDPC, +0x50
// the vertical blank's KDPC, +0x70 the KINTERRUPT, +0xA0 and +0xB0 the two
// synchronisation events, +0xC0 the worker's wait array, +0xC8 its handle,
// +0xD0 its 500 ms time-out, +0xD8 the timer's due time (20 ms), +0xE0 a 5 s
// time-out, +0xE8 the 30 ms pause; then what happened: +0x100 timer DPC
// runs, +0x104 vertical blanks the routine took, +0x108 the worker's wait,
// +0x10C KeSetTimerEx's result, +0x110 KeConnectInterrupt's, +0x114
// KeCancelTimer's, +0x118 KeDisconnectInterrupt's, +0x11C and +0x120 the DPC
// runs at the cancel and 30 ms later, +0x124 and +0x128 the blanks at the
// disconnect and 30 ms later, +0x12C the join, +0x130 vertical-blank DPC
// runs; +0x140 and +0x150 two notification events the two DPCs also set,
// for the boot scene's files worker.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t M = 0x00251000;

constexpr uint32_t k_NtClose = 0x001C400C, k_PsCreateSystemThreadEx = 0x001C401C,
                   k_NtWaitForSingleObjectEx = 0x001C4030, k_KeSetEvent = 0x001C403C,
                   k_KeWaitForMultipleObjects = 0x001C4044, k_KeInitializeTimerEx = 0x001C4048,
                   k_KeInitializeDpc = 0x001C404C, k_KeSetTimerEx = 0x001C4050, k_KeCancelTimer = 0x001C4054,
                   k_KeInitializeInterrupt = 0x001C4058, k_KeConnectInterrupt = 0x001C405C,
                   k_KeDisconnectInterrupt = 0x001C4060, k_KeInsertQueueDpc = 0x001C4064,
                   k_KeDelayExecutionThread = 0x001C4068;

constexpr uint32_t k_pcrtc_intr = 0xFD600100, k_pmc_intr = 0xFD000100;

}  // namespace

// 00011C00: the scene's start.
void sub_00011C00() {
    // KeInitializeTimerEx(M, NotificationTimer)
    recomp_push32(0);
    recomp_push32(M);
    recomp_icall(recomp_load32(k_KeInitializeTimerEx), 0x00011C0C);
    // KeInitializeDpc(M+30, 00011B00, M); KeInitializeDpc(M+50, 00011B80, M)
    recomp_push32(M);
    recomp_push32(0x00011B00);
    recomp_push32(M + 0x30);
    recomp_icall(recomp_load32(k_KeInitializeDpc), 0x00011C1C);
    recomp_push32(M);
    recomp_push32(0x00011B80);
    recomp_push32(M + 0x50);
    recomp_icall(recomp_load32(k_KeInitializeDpc), 0x00011C2C);
    // KeSetTimerEx(M, -20 ms, 10 ms, M+30)
    recomp_store64(M + 0xD8, uint64_t(-200000LL));
    recomp_push32(M + 0x30);
    recomp_push32(10);
    recomp_push32(recomp_load32(M + 0xDC));
    recomp_push32(recomp_load32(M + 0xD8));
    recomp_push32(M);
    recomp_icall(recomp_load32(k_KeSetTimerEx), 0x00011C48);
    recomp_store32(M + 0x10C, g_eax);
    // KeInitializeInterrupt(M+70, 00011B40, M, 3, 3, LevelSensitive, FALSE)
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(3);
    recomp_push32(3);
    recomp_push32(M);
    recomp_push32(0x00011B40);
    recomp_push32(M + 0x70);
    recomp_icall(recomp_load32(k_KeInitializeInterrupt), 0x00011C64);
    recomp_push32(M + 0x70);
    recomp_icall(recomp_load32(k_KeConnectInterrupt), 0x00011C6E);
    recomp_store32(M + 0x110, g_eax);
    // Two synchronisation events, not signalled, and the wait array.
    recomp_store32(M + 0xA0, 1);
    recomp_store32(M + 0xA4, 0);
    recomp_store32(M + 0xB0, 1);
    recomp_store32(M + 0xB4, 0);
    recomp_store32(M + 0xC0, M + 0xA0);
    recomp_store32(M + 0xC4, M + 0xB0);
    recomp_store64(M + 0xD0, uint64_t(-5000000LL));
    recomp_store64(M + 0xE0, uint64_t(-50000000LL));
    recomp_store64(M + 0xE8, uint64_t(-300000LL));
    // PsCreateSystemThreadEx(M+C8, 0, 0, 0, 0, M, 0, 0, 0, 00011BC0)
    recomp_push32(0x00011BC0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(M);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(M + 0xC8);
    recomp_icall(recomp_load32(k_PsCreateSystemThreadEx), 0x00011CB4);
    recomp_ret(0);
}

// 00011F40: the scene's end.
void sub_00011F40() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(M + 0xC8);
    if (g_esi != 0) {
        // NtWaitForSingleObjectEx(worker, KernelMode, FALSE, M+E0); NtClose
        recomp_push32(M + 0xE0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(g_esi);
        recomp_icall(recomp_load32(k_NtWaitForSingleObjectEx), 0x00011F98);
        recomp_store32(M + 0x12C, g_eax);
        recomp_push32(g_esi);
        recomp_icall(recomp_load32(k_NtClose), 0x00011FA2);
    }
    recomp_push32(M);
    recomp_icall(recomp_load32(k_KeCancelTimer), 0x00011FAC);
    recomp_store32(M + 0x114, g_eax);
    recomp_store32(M + 0x11C, recomp_load32(M + 0x100));
    recomp_push32(M + 0x70);
    recomp_icall(recomp_load32(k_KeDisconnectInterrupt), 0x00011FBE);
    recomp_store32(M + 0x118, g_eax);
    recomp_store32(M + 0x124, recomp_load32(M + 0x104));
    // KeDelayExecutionThread(KernelMode, FALSE, M+E8)
    recomp_push32(M + 0xE8);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00011FD6);
    recomp_store32(M + 0x120, recomp_load32(M + 0x100));
    recomp_store32(M + 0x128, recomp_load32(M + 0x104));
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00011B00: the timer's DPC (Dpc, Context, Arg1, Arg2): counts its run and
// sets the first event, and the notification event at +0x140 that the boot
// scene's files worker waits on.
void sub_00011B00() {
    g_ecx = recomp_load32(g_esp + 8);
    recomp_store32(g_ecx + 0x100, recomp_load32(g_ecx + 0x100) + 1);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_ecx + 0xA0);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x00011B1C);
    g_ecx = recomp_load32(g_esp + 8);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_ecx + 0x140);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x00011B2E);
    recomp_ret(16);
}

// 00011B40: the vertical-blank routine (Interrupt, Context): a blank is
// acknowledged and counted, and the first one queues the second DPC;
// anything else is declined.
void sub_00011B40() {
    g_ecx = recomp_load32(g_esp + 8);
    g_eax = recomp_load32(k_pcrtc_intr);
    if ((g_eax & 1) == 0) {
        g_eax = 0;
        recomp_ret(8);
        return;
    }
    recomp_store32(k_pcrtc_intr, 0);
    recomp_store32(k_pmc_intr, recomp_load32(k_pmc_intr) & ~0x01000000u);
    recomp_store32(g_ecx + 0x104, recomp_load32(g_ecx + 0x104) + 1);
    if (recomp_load32(g_ecx + 0x104) == 1) {
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(g_ecx + 0x50);
        recomp_icall(recomp_load32(k_KeInsertQueueDpc), 0x00011B7A);
    }
    g_eax = 1;
    recomp_ret(8);
}

// 00011B80: the vertical blank's DPC: sets the second event, and the
// notification event at +0x150 for the files worker.
void sub_00011B80() {
    g_ecx = recomp_load32(g_esp + 8);
    recomp_store32(g_ecx + 0x130, recomp_load32(g_ecx + 0x130) + 1);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_ecx + 0xB0);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x00011B9C);
    g_ecx = recomp_load32(g_esp + 8);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_ecx + 0x150);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x00011BAE);
    recomp_ret(16);
}

// 00011BC0: the worker: KeWaitForMultipleObjects(2, M+C0, WaitAll,
// Executive, KernelMode, FALSE, M+D0, NULL).
void sub_00011BC0() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(0);
    recomp_push32(g_esi + 0xD0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi + 0xC0);
    recomp_push32(2);
    recomp_icall(recomp_load32(k_KeWaitForMultipleObjects), 0x00011BE0);
    recomp_store32(g_esi + 0x108, g_eax);
    g_esi = recomp_pop32();
    recomp_ret(8);
}
