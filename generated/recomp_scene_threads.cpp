// Test title, threads scene: the title's main routine (the routine of its
// first PsCreateSystemThreadEx) arms the timer scene, then starts four
// workers and wakes each its own way: one waits on an event in its own
// memory (KeSetEvent), one takes a semaphore twice (NtReleaseSemaphore), one
// sits in an alertable wait that only an alert ends (KeAlertThread), and one
// ends itself (PsTerminateSystemThread). The main routine waits for all of
// them, then finishes the timer scene. Every worker writes what it saw into
// the scene's block at 0x250000.
//
// The block (T = 0x250000): +0x00 the main thread's handle word, +0x08 the
// semaphore, +0x0C an event nobody sets, +0x10 the four workers' handles,
// +0x20 the embedded synchronisation event, +0x40 the event worker's status,
// +0x44 its mark, +0x48 and +0x4C the semaphore worker's two statuses,
// +0x50 the alerted worker's status, +0x54 the ending worker's mark, +0x58
// what that worker would write after ending itself, +0x5C the main
// routine's wait for the workers, +0x60 how many workers ran, +0x64 how many
// started, +0x70 the handles waited for, +0x80 a 5 s and +0x88 a 10 s
// time-out.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t T = 0x00250000;

// The thunk-table words of the imports.
constexpr uint32_t k_NtClose = 0x001C400C, k_PsCreateSystemThreadEx = 0x001C401C,
                   k_PsTerminateSystemThread = 0x001C4020, k_NtCreateEvent = 0x001C4024,
                   k_NtCreateSemaphore = 0x001C4028, k_NtReleaseSemaphore = 0x001C402C,
                   k_NtWaitForSingleObjectEx = 0x001C4030, k_NtWaitForMultipleObjectsEx = 0x001C4034,
                   k_KeWaitForSingleObject = 0x001C4038, k_KeSetEvent = 0x001C403C, k_KeAlertThread = 0x001C4040;

}  // namespace

// 00011800: call sub_00011C00 ; call sub_00011840 ; call sub_00011D00
//           xor eax, eax ; ret 8
void sub_00011800() {
    recomp_call(sub_00011C00, 0x00011C00, 0x00011805);
    recomp_call(sub_00011840, 0x00011840, 0x0001180A);
    recomp_call(sub_00011D00, 0x00011D00, 0x0001180F);
    g_eax = 0;
    recomp_ret(8);
}

// 00011840: the threads scene.
void sub_00011840() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    // NtCreateEvent(T+0C, 0, NotificationEvent, FALSE)
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(T + 0x0C);
    recomp_icall(recomp_load32(k_NtCreateEvent), 0x00011856);
    // NtCreateSemaphore(T+08, 0, 0, 2)
    recomp_push32(2);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(T + 0x08);
    recomp_icall(recomp_load32(k_NtCreateSemaphore), 0x00011868);
    recomp_store32(T + 0x20, 1);  // a synchronisation event, not signalled
    recomp_store32(T + 0x24, 0);
    recomp_store64(T + 0x80, uint64_t(-50000000LL));
    recomp_store64(T + 0x88, uint64_t(-100000000LL));
    // PsCreateSystemThreadEx(T+10+4i, 0, 0, 0, 0, T, i, 0, 0, 00011A00 + 40i)
    for (g_esi = 0; g_esi < 4; g_esi++) {
        recomp_push32(0x00011A00 + 0x40 * g_esi);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(g_esi);
        recomp_push32(T);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(T + 0x10 + 4 * g_esi);
        recomp_icall(recomp_load32(k_PsCreateSystemThreadEx), 0x000118A4);
        if (g_eax == 0) recomp_store32(T + 0x64, recomp_load32(T + 0x64) + 1);
    }
    // KeSetEvent(T+20, 1, FALSE)
    recomp_push32(0);
    recomp_push32(1);
    recomp_push32(T + 0x20);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x000118C0);
    // NtReleaseSemaphore([T+08], 2, NULL)
    recomp_push32(0);
    recomp_push32(2);
    recomp_push32(recomp_load32(T + 0x08));
    recomp_icall(recomp_load32(k_NtReleaseSemaphore), 0x000118D4);
    // KeAlertThread([T+18], UserMode)
    if (recomp_load32(T + 0x18) != 0) {
        recomp_push32(1);
        recomp_push32(recomp_load32(T + 0x18));
        recomp_icall(recomp_load32(k_KeAlertThread), 0x000118E8);
    }
    // The workers that started, all at once: NtWaitForMultipleObjectsEx(n,
    // T+70, WaitAll, UserMode, FALSE, T+88)
    g_edi = 0;
    for (g_esi = 0; g_esi < 4; g_esi++) {
        g_eax = recomp_load32(T + 0x10 + 4 * g_esi);
        if (g_eax == 0) continue;
        recomp_store32(T + 0x70 + 4 * g_edi, g_eax);
        g_edi++;
    }
    if (g_edi != 0) {
        recomp_push32(T + 0x88);
        recomp_push32(0);
        recomp_push32(1);
        recomp_push32(0);
        recomp_push32(T + 0x70);
        recomp_push32(g_edi);
        recomp_icall(recomp_load32(k_NtWaitForMultipleObjectsEx), 0x0001191C);
        recomp_store32(T + 0x5C, g_eax);
    }
    for (g_esi = 0; g_esi < g_edi; g_esi++) {
        recomp_push32(recomp_load32(T + 0x70 + 4 * g_esi));
        recomp_icall(recomp_load32(k_NtClose), 0x0001192E);
    }
    recomp_push32(recomp_load32(T + 0x08));
    recomp_icall(recomp_load32(k_NtClose), 0x00011938);
    recomp_push32(recomp_load32(T + 0x0C));
    recomp_icall(recomp_load32(k_NtClose), 0x00011942);
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00011A00: the event worker. KeWaitForSingleObject(T+20, Executive,
// KernelMode, FALSE, T+80); its status, its mark, one more worker ran.
void sub_00011A00() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(g_esi + 0x80);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi + 0x20);
    recomp_icall(recomp_load32(k_KeWaitForSingleObject), 0x00011A1A);
    recomp_store32(g_esi + 0x40, g_eax);
    recomp_store32(g_esi + 0x44, 0xA0A0);
    recomp_store32(g_esi + 0x60, recomp_load32(g_esi + 0x60) + 1);
    g_esi = recomp_pop32();
    g_eax = 0xA;
    recomp_ret(8);
}

// 00011A40: the semaphore worker. Twice NtWaitForSingleObjectEx([T+08],
// KernelMode, FALSE, T+80).
void sub_00011A40() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(g_esi + 0x80);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(g_esi + 0x08));
    recomp_icall(recomp_load32(k_NtWaitForSingleObjectEx), 0x00011A58);
    recomp_store32(g_esi + 0x48, g_eax);
    recomp_push32(g_esi + 0x80);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(g_esi + 0x08));
    recomp_icall(recomp_load32(k_NtWaitForSingleObjectEx), 0x00011A6A);
    recomp_store32(g_esi + 0x4C, g_eax);
    recomp_store32(g_esi + 0x60, recomp_load32(g_esi + 0x60) + 1);
    g_esi = recomp_pop32();
    g_eax = 0xB;
    recomp_ret(8);
}

// 00011A80: the alerted worker. NtWaitForMultipleObjectsEx(1, T+0C,
// WaitAny, UserMode, TRUE, T+80) on the event nobody sets.
void sub_00011A80() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(g_esi + 0x80);
    recomp_push32(1);
    recomp_push32(1);
    recomp_push32(1);
    recomp_push32(g_esi + 0x0C);
    recomp_push32(1);
    recomp_icall(recomp_load32(k_NtWaitForMultipleObjectsEx), 0x00011A9C);
    recomp_store32(g_esi + 0x50, g_eax);
    recomp_store32(g_esi + 0x60, recomp_load32(g_esi + 0x60) + 1);
    g_esi = recomp_pop32();
    g_eax = 0xC;
    recomp_ret(8);
}

// 00011AC0: the worker that ends itself: its mark, then
// PsTerminateSystemThread(7); what follows never runs.
void sub_00011AC0() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_store32(g_esi + 0x54, 0xD0D0);
    recomp_store32(g_esi + 0x60, recomp_load32(g_esi + 0x60) + 1);
    recomp_push32(7);
    recomp_icall(recomp_load32(k_PsTerminateSystemThread), 0x00011AD8);
    recomp_store32(g_esi + 0x58, 0xDEAD);
    g_esi = recomp_pop32();
    g_eax = 0xD;
    recomp_ret(8);
}
