// Test title, boot scene: the rest of what a game's start does once its
// main thread runs. Four workers: two share a critical section, the holder
// keeping it across time slices while the other waits for it; one unwinds
// an exception-handler chain on its own stack with RtlUnwind; one waits
// until a timer DPC and a vertical blank's DPC have both run, then runs the
// files scene (D:\ read, U:\ save) and reads the save back with a
// completion routine that runs as an APC in its alertable sleep. At the end
// the main routine prints what it found, one line per part, through the
// debug service (int 2Dh), then its verdict over all its scenes (the
// results at V = 0x254000, one word per scene, 1 when it passed), and
// returns to the firmware.
//
// The block (B = 0x252000): +0x00 the critical section, +0x20 an event set
// once the holder has the section, +0x30 the four workers' handles, +0x40
// the handles waited for, +0x50 a 10 s time-out, +0x58 the wait for the
// workers, +0x60 the waiter has tried, +0x64 the holder's passes, +0x68 the
// holder is done, +0x6C what the waiter saw of that once inside, +0x70 the
// worker's fs:[0] before the chain, +0x74 fs:[0] after the unwind, +0x78
// the outermost record, +0x7C the handlers' count, +0x80 and +0x84 the
// inner and middle handler's (count << 8 | flags), +0x88 runs of the
// outermost handler, +0x8C the waiter's wait for the event, +0x90 the files
// worker's wait for the DPCs, +0x94 the files scene's result, +0x98 the
// bytes the completion routine saw, +0x9C its runs, +0xA0 the wait array,
// +0xA8 a 2 s time-out, +0xB0 a 50 ms sleep, +0xB8 the sleep's status,
// +0xBC the save's first word as read back, +0xC0 the open's status, +0xC4
// the pool block, +0xC8 its words read back, +0xCC the contiguous buffer,
// +0xD0 its words read back.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t B = 0x00252000, M = 0x00251000, T = 0x00250000;
// The verdict's block: +0x00 the scenes' results, room for 32 (start,
// threads, blank, save, apc, section, unwind, memory, ring, voices, usb,
// batches, playback, fixes, pad, loop, flow, frames, flat, geometry, play,
// window, textures, picture),
// +0x80 the counted string of a verdict of failures, +0x88 its characters.
constexpr uint32_t V = 0x00254000;

constexpr uint32_t k_HalReturnToFirmware = 0x001C4004, k_NtClose = 0x001C400C, k_PsCreateSystemThreadEx = 0x001C401C,
                   k_NtWaitForMultipleObjectsEx = 0x001C4034, k_KeWaitForSingleObject = 0x001C4038,
                   k_KeSetEvent = 0x001C403C, k_KeWaitForMultipleObjects = 0x001C4044,
                   k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_RtlInitializeCriticalSection = 0x001C407C, k_RtlEnterCriticalSection = 0x001C4080,
                   k_RtlLeaveCriticalSection = 0x001C4084, k_RtlUnwind = 0x001C4088,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098,
                   k_KeTickCount = 0x001C4008;

// The texts in .rdata (counted strings).
constexpr uint32_t k_text_main = 0x001C6100, k_text_threads = 0x001C6180, k_text_threads_not = 0x001C6200,
                   k_text_blank = 0x001C6280, k_text_blank_not = 0x001C6300, k_text_save = 0x001C6380,
                   k_text_save_not = 0x001C6400, k_text_apc = 0x001C6480, k_text_apc_not = 0x001C6500,
                   k_text_cs = 0x001C6580, k_text_cs_not = 0x001C6600, k_text_unwind = 0x001C6680,
                   k_text_unwind_not = 0x001C6700, k_text_firmware = 0x001C6780, k_save_path = 0x001C6808,
                   k_text_memory = 0x001C6880, k_text_memory_not = 0x001C6900, k_text_all_passed = 0x001C6980,
                   k_text_failed = 0x001C6A00, k_text_scene_names = 0x001CC000, k_text_ring = 0x001C6F80,
                   k_text_ring_not = 0x001C7000, k_text_voices = 0x001C7080, k_text_voices_not = 0x001C7100,
                   k_text_usb = 0x001C8800, k_text_usb_not = 0x001C8880, k_text_usb_none = 0x001C8900,
                   k_text_batches = 0x001C8980, k_text_batches_not = 0x001C8A00, k_text_playback = 0x001C8A80,
                   k_text_playback_set_up = 0x001C8B00, k_text_playback_not = 0x001C8B80;
// The scenes the verdict counts, and the words of V they may use: a slot
// no scene of this title uses stays 0 and has no name.
constexpr uint32_t k_scenes = 24, k_scene_slots = 24, k_text_stride = 0x80;
// The ring, voices, usb, playback and batches scenes' blocks, with their
// results.
constexpr uint32_t P = 0x00255000, Q = 0x00256000, U = 0x00257000, k_playback_block = 0x00258000,
                   k_batches_block = 0x00259000;

// How long the holder keeps the section waiting for the waiter's try, in
// the kernel's ticks (a loaded machine may not run the woken waiter for a
// good while), and what it leaves for its passes when the waiter never tried.
constexpr uint32_t k_holder_wait_ms = 10000, k_holder_gave_up = 0xFFFFFFFF;
constexpr uint32_t k_save_bytes = 4 + 47;  // "SAVE" and the seed's text

}  // namespace

// 00011800: the title's main routine (StartContext1, StartContext2).
//           call 00011C00                  ; a periodic timer armed early
//           mov ecx, 001C6100 ; call 00012380
//           call 00011840                  ; the threads scene
//           call 00012040                  ; the boot scene's workers
//           call 00011F40                  ; the timer scene's end
//           call 00012480                  ; the kernel's pool and contiguous memory
//           call 00012700                  ; the ring scene: the GPU walks a push buffer
//           call 00013200                  ; the frames scene: whole frames, cleared and shown
//           call 00013000                  ; the batches scene: its 3D state and draws
//           call 00013E00                  ; the geometry scene: every kind of batch, five frames
//           call 00013C00                  ; the flat scene: screen-space triangles over clears
//           call 00015600                  ; the textures scene: every kind of texture, one texel a pixel
//           call 00015A00                  ; the picture scene: the wide picture's fill, panel and HUD pieces
//           call 00012A00                  ; the voices scene: the audio unit's voice processor
//           call 00012E00                  ; the playback scene: voices that play the disc's audio
//           call 00012C00                  ; the usb scene: a host-controller driver and the gamepad
//           call 00013400                  ; the fixes scene: the game functions the patches take over
//           call 00014000                  ; the pad scene: the controller functions, the camera, the frame loop
//           call 00014800                  ; the loop scene: the task tree, the middleware, the voices
//           call 00014400                  ; the flow scene: the game flow, its missions, its camera, a script
//           call 00014C00                  ; the play scene: a player walking its ground, the animation functions
//           call 00015400                  ; the window scene: four quadrants of known colours
//           call 00012400                  ; what was found
//           mov ecx, 001C6780 ; call 00012380
//           call 00012600                  ; the verdict, the title's last line
//           push 2 ; call [001C4004]       ; HalReturnToFirmware
//           xor eax, eax ; ret 8
void sub_00011800() {
    recomp_call(sub_00011C00, 0x00011C00, 0x00011805);
    g_ecx = k_text_main;
    recomp_call(sub_00012380, 0x00012380, 0x0001180F);
    recomp_call(sub_00011840, 0x00011840, 0x00011814);
    recomp_call(sub_00012040, 0x00012040, 0x00011819);
    recomp_call(sub_00011F40, 0x00011F40, 0x0001181E);
    recomp_call(sub_00012480, 0x00012480, 0x00011823);
    recomp_call(sub_00012700, 0x00012700, 0x00011826);
    recomp_call(sub_00013200, 0x00013200, 0x00011826);
    recomp_call(sub_00013000, 0x00013000, 0x00011826);
    recomp_call(sub_00013E00, 0x00013E00, 0x00011826);
    recomp_call(sub_00013C00, 0x00013C00, 0x00011826);
    recomp_call(sub_00015600, 0x00015600, 0x00011826);
    recomp_call(sub_00015A00, 0x00015A00, 0x00011826);
    recomp_call(sub_00012A00, 0x00012A00, 0x00011827);
    recomp_call(sub_00012E00, 0x00012E00, 0x00011827);
    recomp_call(sub_00012C00, 0x00012C00, 0x00011827);
    recomp_call(sub_00013400, 0x00013400, 0x00011827);
    recomp_call(sub_00014000, 0x00014000, 0x00011827);
    recomp_call(sub_00014800, 0x00014800, 0x00011827);
    recomp_call(sub_00014400, 0x00014400, 0x00011827);
    recomp_call(sub_00014C00, 0x00014C00, 0x00011827);
    recomp_call(sub_00015400, 0x00015400, 0x00011827);
    recomp_call(sub_00012400, 0x00012400, 0x00011828);
    g_ecx = k_text_firmware;
    recomp_call(sub_00012380, 0x00012380, 0x0001182D);
    recomp_call(sub_00012600, 0x00012600, 0x00011832);
    recomp_push32(2);
    recomp_icall(recomp_load32(k_HalReturnToFirmware), 0x0001183A);
    g_eax = 0;
    recomp_ret(8);
}

// 00012040: the workers' start and join.
void sub_00012040() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(B);
    recomp_icall(recomp_load32(k_RtlInitializeCriticalSection), 0x0001204D);
    recomp_store32(B + 0x20, 0);  // a notification event, not signalled
    recomp_store32(B + 0x24, 0);
    recomp_store64(B + 0x50, uint64_t(-100000000LL));
    recomp_store64(B + 0xA8, uint64_t(-20000000LL));
    recomp_store64(B + 0xB0, uint64_t(-500000LL));
    recomp_store32(B + 0xA0, M + 0x140);
    recomp_store32(B + 0xA4, M + 0x150);
    // PsCreateSystemThreadEx(B+30+4i, 0, 0, 0, 0, B, i, 0, 0, 00012100 + 40i)
    for (g_esi = 0; g_esi < 4; g_esi++) {
        recomp_push32(0x00012100 + 0x40 * g_esi);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(g_esi);
        recomp_push32(B);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(B + 0x30 + 4 * g_esi);
        recomp_icall(recomp_load32(k_PsCreateSystemThreadEx), 0x000120A4);
    }
    g_edi = 0;
    for (g_esi = 0; g_esi < 4; g_esi++) {
        g_eax = recomp_load32(B + 0x30 + 4 * g_esi);
        if (g_eax == 0) continue;
        recomp_store32(B + 0x40 + 4 * g_edi, g_eax);
        g_edi++;
    }
    // NtWaitForMultipleObjectsEx(n, B+40, WaitAll, UserMode, FALSE, B+50)
    recomp_push32(B + 0x50);
    recomp_push32(0);
    recomp_push32(1);
    recomp_push32(0);
    recomp_push32(B + 0x40);
    recomp_push32(g_edi);
    recomp_icall(recomp_load32(k_NtWaitForMultipleObjectsEx), 0x000120D6);
    recomp_store32(B + 0x58, g_eax);
    for (g_esi = 0; g_esi < g_edi; g_esi++) {
        recomp_push32(recomp_load32(B + 0x40 + 4 * g_esi));
        recomp_icall(recomp_load32(k_NtClose), 0x000120E8);
    }
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012100: the holder. It takes the section, lets the waiter go, and
// keeps the section through calls (each a time-slice point) until the
// waiter has tried to take it, or 10 s have passed; its passes, or
// k_holder_gave_up when the waiter never tried.
void sub_00012100() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_esi = recomp_load32(g_esp + 12);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(k_RtlEnterCriticalSection), 0x0001210C);
    recomp_push32(0);
    recomp_push32(1);
    recomp_push32(g_esi + 0x20);
    recomp_icall(recomp_load32(k_KeSetEvent), 0x0001211A);
    // The tick count at the start, on the stack.
    recomp_push32(recomp_load32(recomp_load32(k_KeTickCount)));
    g_edi = 0;
    do {
        recomp_call(sub_00012300, 0x00012300, 0x00012121);
        g_edi = g_edi + 1;
    } while (recomp_load32(g_esi + 0x60) == 0 &&
             recomp_load32(recomp_load32(k_KeTickCount)) - recomp_load32(g_esp) < k_holder_wait_ms);
    g_esp = g_esp + 4;
    if (recomp_load32(g_esi + 0x60) == 0) g_edi = k_holder_gave_up;
    recomp_store32(g_esi + 0x64, g_edi);
    recomp_store32(g_esi + 0x68, 1);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(k_RtlLeaveCriticalSection), 0x00012136);
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    g_eax = 0x11;
    recomp_ret(8);
}

// 00012140: the waiter. KeWaitForSingleObject(B+20, ..., B+50), then the
// section: once inside, the holder must have finished.
void sub_00012140() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    recomp_push32(g_esi + 0x50);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi + 0x20);
    recomp_icall(recomp_load32(k_KeWaitForSingleObject), 0x00012158);
    recomp_store32(g_esi + 0x8C, g_eax);
    recomp_store32(g_esi + 0x60, 1);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(k_RtlEnterCriticalSection), 0x00012166);
    recomp_store32(g_esi + 0x6C, recomp_load32(g_esi + 0x68));
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(k_RtlLeaveCriticalSection), 0x00012175);
    g_esi = recomp_pop32();
    g_eax = 0x12;
    recomp_ret(8);
}

// 00012180: the unwinding worker. Three registration records on its stack
// (handlers 00012200, 00012240, 00012280, the last innermost), then
// RtlUnwind to the outermost: the two inner handlers run, innermost first,
// and fs:[0] is left at the outermost record.
//           mov eax, fs:[0] ; mov [esi+70h], eax
//           push 00012200 ; push eax ; mov [esi+78h], esp
//           mov eax, esp ; push 00012240 ; push eax
//           mov eax, esp ; push 00012280 ; push eax
//           mov fs:[0], esp
//           push 0 ; push 0 ; push 000121B0 ; push dword [esi+78h]
//           call [001C4088]                ; RtlUnwind
//           mov eax, fs:[0] ; mov [esi+74h], eax
//           mov eax, [esi+70h] ; mov fs:[0], eax ; add esp, 18h
void sub_00012180() {
    recomp_push32(g_esi);
    g_esi = recomp_load32(g_esp + 8);
    g_eax = recomp_load32(g_fs_base);
    recomp_store32(g_esi + 0x70, g_eax);
    recomp_push32(0x00012200);
    recomp_push32(g_eax);
    recomp_store32(g_esi + 0x78, g_esp);
    g_eax = g_esp;
    recomp_push32(0x00012240);
    recomp_push32(g_eax);
    g_eax = g_esp;
    recomp_push32(0x00012280);
    recomp_push32(g_eax);
    recomp_store32(g_fs_base, g_esp);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0x000121B0);
    recomp_push32(recomp_load32(g_esi + 0x78));
    recomp_icall(recomp_load32(k_RtlUnwind), 0x000121B0);
    recomp_store32(g_esi + 0x74, recomp_load32(g_fs_base));
    recomp_store32(g_fs_base, recomp_load32(g_esi + 0x70));
    g_esp = g_esp + 0x18;
    g_esi = recomp_pop32();
    g_eax = 0x13;
    recomp_ret(8);
}

// 000121C0: the files worker. KeWaitForMultipleObjects(2, B+A0, WaitAll,
// Executive, KernelMode, FALSE, B+A8, NULL) on the events the two DPCs
// set; the files scene; then U:\Scene\save.dat opened again and read with
// the completion routine 00012340 (context B), which runs in the
// alertable KeDelayExecutionThread(UserMode, TRUE, B+B0) that follows.
void sub_000121C0() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_esi = recomp_load32(g_esp + 12);
    recomp_push32(0);
    recomp_push32(g_esi + 0xA8);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi + 0xA0);
    recomp_push32(2);
    recomp_icall(recomp_load32(k_KeWaitForMultipleObjects), 0x000121E4);
    recomp_store32(g_esi + 0x90, g_eax);
    recomp_call(sub_00011300, 0x00011300, 0x000121EF);
    recomp_store32(g_esi + 0x94, g_eax);
    g_esp = g_esp - 0x80;
    g_edi = g_esp;
    // sub_00011400(area, path, 17, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, 60h)
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(17);
    recomp_push32(k_save_path);
    recomp_push32(g_edi);
    recomp_call(sub_00011400, 0x00011400, 0x00012210);
    recomp_store32(g_esi + 0xC0, g_eax);
    recomp_store32(g_edi + 0x28, 0);
    recomp_store32(g_edi + 0x2C, 0);
    recomp_store32(g_edi + 0x40, 0);
    // NtReadFile(handle, 0, 00012340, B, area+20, area+40, 40h, area+28)
    recomp_push32(g_edi + 0x28);
    recomp_push32(0x40);
    recomp_push32(g_edi + 0x40);
    recomp_push32(g_edi + 0x20);
    recomp_push32(g_esi);
    recomp_push32(0x00012340);
    recomp_push32(0);
    recomp_push32(recomp_load32(g_edi + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00012246);
    recomp_store32(g_esi + 0xBC, recomp_load32(g_edi + 0x40));
    recomp_push32(g_esi + 0xB0);
    recomp_push32(1);
    recomp_push32(1);
    recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x0001225A);
    recomp_store32(g_esi + 0xB8, g_eax);
    recomp_push32(recomp_load32(g_edi + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00012266);
    g_esp = g_esp + 0x80;
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    g_eax = 0x14;
    recomp_ret(8);
}

// 00012200: the outermost handler (ExceptionRecord, EstablisherFrame,
// ContextRecord, DispatcherContext): the unwind stops below it, so it
// only counts a run that should not happen.
void sub_00012200() {
    recomp_store32(B + 0x88, recomp_load32(B + 0x88) + 1);
    g_eax = 1;  // ExceptionContinueSearch
    recomp_ret(0);
}

// 00012240 and 00012280: the middle and the inner handler note their turn
// and the record's flags (unwinding is 2).
//           mov ecx, [esp+4] ; mov eax, [ecx+4]
//           mov edx, [0025207C] ; inc edx ; mov [0025207C], edx
//           shl edx, 8 ; movzx eax, al ; or edx, eax ; mov [00252084], edx
//           mov eax, 1 ; ret
void sub_00012240() {
    g_ecx = recomp_load32(g_esp + 4);
    g_eax = recomp_load32(g_ecx + 4);
    g_edx = recomp_load32(B + 0x7C) + 1;
    recomp_store32(B + 0x7C, g_edx);
    recomp_store32(B + 0x84, (g_edx << 8) | (g_eax & 0xFF));
    g_eax = 1;
    recomp_ret(0);
}

void sub_00012280() {
    g_ecx = recomp_load32(g_esp + 4);
    g_eax = recomp_load32(g_ecx + 4);
    g_edx = recomp_load32(B + 0x7C) + 1;
    recomp_store32(B + 0x7C, g_edx);
    recomp_store32(B + 0x80, (g_edx << 8) | (g_eax & 0xFF));
    g_eax = 1;
    recomp_ret(0);
}

// 00012300: a small instrumented function; its entry is a time-slice point.
void sub_00012300() {
    recomp_entry("sub_00012300", 0x00012300);
    g_eax = g_eax + 1;
    recomp_exit("sub_00012300", 0x00012300);
    recomp_ret(0);
}

// 00012340: the read's completion routine (ApcContext, IoStatusBlock,
// Reserved): the bytes read, and one more run.
void sub_00012340() {
    g_ecx = recomp_load32(g_esp + 4);
    g_edx = recomp_load32(g_esp + 8);
    recomp_store32(g_ecx + 0x98, recomp_load32(g_edx + 4));
    recomp_store32(g_ecx + 0x9C, recomp_load32(g_ecx + 0x9C) + 1);
    recomp_ret(12);
}

// 00012380: prints the counted string at ECX (mov eax, 1 ; int 2Dh ; ret).
void sub_00012380() {
    g_eax = 1;
    recomp_int2d();
    recomp_ret(0);
}

// 00012400: what was found, one line per part; each part that held notes
// it in its word of V.
void sub_00012400() {
    // The threads scene: each worker's status and mark, all four ran.
    g_ecx = k_text_threads_not;
    if (recomp_load32(T + 0x40) == 0 && recomp_load32(T + 0x44) == 0xA0A0 && recomp_load32(T + 0x48) == 0 &&
        recomp_load32(T + 0x4C) == 0 && recomp_load32(T + 0x50) == 0x101 && recomp_load32(T + 0x54) == 0xD0D0 &&
        recomp_load32(T + 0x58) == 0 && recomp_load32(T + 0x5C) == 0 && recomp_load32(T + 0x60) == 4) {
        g_ecx = k_text_threads;
        recomp_store32(V + 0x04, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012460);
    // The timer scene's worker and the files worker both woke on the DPCs.
    g_ecx = k_text_blank_not;
    if (recomp_load32(M + 0x108) == 0 && recomp_load32(M + 0x130) >= 1 && recomp_load32(B + 0x90) == 0) {
        g_ecx = k_text_blank;
        recomp_store32(V + 0x08, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012490);
    // The save holds "SAVE" and the seed.
    g_ecx = k_text_save_not;
    if (recomp_load32(B + 0xC0) == 0 && recomp_load32(B + 0xBC) == 0x45564153 &&
        recomp_load32(B + 0x98) == k_save_bytes) {
        g_ecx = k_text_save;
        recomp_store32(V + 0x0C, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x000124C0);
    // The completion routine ran once, in the alertable sleep (0xC0).
    g_ecx = k_text_apc_not;
    if (recomp_load32(B + 0x9C) == 1 && recomp_load32(B + 0xB8) == 0xC0) {
        g_ecx = k_text_apc;
        recomp_store32(V + 0x10, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x000124E0);
    // The waiter tried while the holder held the section, and got in only
    // after the holder was done; the workers were all joined.
    g_ecx = k_text_cs_not;
    if (recomp_load32(B + 0x58) == 0 && recomp_load32(B + 0x8C) == 0 && recomp_load32(B + 0x60) == 1 &&
        recomp_load32(B + 0x6C) == 1 && recomp_load32(B + 0x64) != k_holder_gave_up) {
        g_ecx = k_text_cs;
        recomp_store32(V + 0x14, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012510);
    // The inner handler first, then the middle one, both unwinding; the
    // outermost untouched and left as the chain's head.
    g_ecx = k_text_unwind_not;
    if (recomp_load32(B + 0x80) == 0x102 && recomp_load32(B + 0x84) == 0x202 && recomp_load32(B + 0x88) == 0 &&
        recomp_load32(B + 0x74) == recomp_load32(B + 0x78)) {
        g_ecx = k_text_unwind;
        recomp_store32(V + 0x18, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012540);
    // The pool block and the contiguous buffer held what was written, the
    // buffer inside the contiguous window.
    g_ecx = k_text_memory_not;
    g_eax = recomp_load32(B + 0xCC);
    if (recomp_load32(B + 0xC4) != 0 && recomp_load32(B + 0xC8) == 2 && g_eax >= 0x80000000 && g_eax < 0x84000000 &&
        recomp_load32(B + 0xD0) == 2) {
        g_ecx = k_text_memory;
        recomp_store32(V + 0x1C, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012570);
    // The GPU walked the ring through both wraps and released each step's
    // value in order.
    g_ecx = k_text_ring_not;
    if (recomp_load32(P + 0x74) == 1) {
        g_ecx = k_text_ring;
        recomp_store32(V + 0x20, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012584);
    // The voice processor linked, filled and turned off the voices as the
    // methods said, and the notification's interrupt reached the routine.
    g_ecx = k_text_voices_not;
    if (recomp_load32(Q + 0x60) == 1) {
        g_ecx = k_text_voices;
        recomp_store32(V + 0x24, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00012598);
    // The voices played the disc's files: the stream refilled by the
    // routine; or, in a run whose unit renders no frames, they were set up
    // as the title asked.
    g_ecx = k_text_playback_not;
    if (recomp_load32(k_playback_block + 0xDC) == 2) {
        g_ecx = k_text_playback_set_up;
        recomp_store32(V + 0x30, 1);
    }
    if (recomp_load32(k_playback_block + 0xDC) == 1) {
        g_ecx = k_text_playback;
        recomp_store32(V + 0x30, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x000125A2);
    // The gamepad enumerated on controller 0 and its reports showed start
    // and then A; or no controller answered at all.
    g_ecx = k_text_usb_not;
    if (recomp_load32(U + 0x68) == 2) g_ecx = k_text_usb_none;
    if (recomp_load32(U + 0x68) == 1) {
        g_ecx = k_text_usb;
        recomp_store32(V + 0x28, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x000125AC);
    // The GPU went on from the ring into the batches scene and released its
    // value at the scene's end.
    g_ecx = k_text_batches_not;
    if (recomp_load32(k_batches_block + 0x70) == 1) {
        g_ecx = k_text_batches;
        recomp_store32(V + 0x2C, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x000125C0);
    recomp_ret(0);
}

// 00012480: the kernel's memory. ExAllocatePoolWithTag(200h, 'Vlyn') and
// MmAllocateContiguousMemory(3000h); the first and last word of each
// written and read back (each word right counts one); both freed.
void sub_00012480() {
    recomp_push32(g_esi);
    recomp_push32(0x6E796C56);  // 'Vlyn'
    recomp_push32(0x200);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x0001248D);
    recomp_store32(B + 0xC4, g_eax);
    g_esi = g_eax;
    if (g_esi != 0) {
        recomp_store32(g_esi, 0x504F4F4C);
        recomp_store32(g_esi + 0x1FC, 0x4C4F4F50);
        g_eax = 0;
        if (recomp_load32(g_esi) == 0x504F4F4C) g_eax = g_eax + 1;
        if (recomp_load32(g_esi + 0x1FC) == 0x4C4F4F50) g_eax = g_eax + 1;
        recomp_store32(B + 0xC8, g_eax);
        recomp_push32(g_esi);
        recomp_icall(recomp_load32(k_ExFreePool), 0x000124BA);
    }
    recomp_push32(0x3000);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x000124C4);
    recomp_store32(B + 0xCC, g_eax);
    g_esi = g_eax;
    if (g_esi != 0) {
        recomp_store32(g_esi, 0x434F4E54);
        recomp_store32(g_esi + 0x2FFC, 0x544E4F43);
        g_eax = 0;
        if (recomp_load32(g_esi) == 0x434F4E54) g_eax = g_eax + 1;
        if (recomp_load32(g_esi + 0x2FFC) == 0x544E4F43) g_eax = g_eax + 1;
        recomp_store32(B + 0xD0, g_eax);
        recomp_push32(g_esi);
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000124F1);
    }
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012600: the verdict. Counts the words of V that are 1; with one for
// each scene, prints "all passed"; else builds the failure prefix and the
// name of each slot whose word is not 1 at V+88h (a counted string at
// V+80h; an unused slot's name is empty) and prints that. Piece ESI = -1
// is the prefix, 0 to 23 the slots' names.
//           push esi ; push edi ; push ebx
//           xor ebx, ebx ; xor esi, esi
//      l1:  cmp dword [V+esi*4], 1 ; jne n1 ; inc ebx
//      n1:  inc esi ; cmp esi, 24 ; jb l1
//           mov ecx, 001C6980 ; cmp ebx, 24 ; je print
//           mov edi, V+88h ; mov esi, -1
//      l2:  mov ecx, 001C6A00 ; test esi, esi ; js copy
//           cmp dword [V+esi*4], 1 ; je n2
//           mov ecx, esi ; shl ecx, 7 ; add ecx, 001CC000
//    copy:  movzx edx, word [ecx] ; mov eax, [ecx+4]
//      l3:  test edx, edx ; jz n2 ; mov cl, [eax] ; mov [edi], cl
//           inc eax ; inc edi ; dec edx ; jmp l3
//      n2:  inc esi ; cmp esi, 24 ; jl l2
//           mov byte [edi], 0 ; lea eax, [edi-(V+88h)] ; mov [V+80h], ax
//           inc eax ; mov [V+82h], ax ; mov dword [V+84h], V+88h
//           mov ecx, V+80h
//   print:  call 00012380
//           pop ebx ; pop edi ; pop esi ; ret
void sub_00012600() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    g_ebx = 0;
    for (g_esi = 0; g_esi < k_scene_slots; g_esi++)
        if (recomp_load32(V + 4 * g_esi) == 1) g_ebx = g_ebx + 1;
    g_ecx = k_text_all_passed;
    if (g_ebx != k_scenes) {
        g_edi = V + 0x88;
        for (g_esi = 0xFFFFFFFFu; int32_t(g_esi) < int32_t(k_scene_slots); g_esi++) {
            g_ecx = k_text_failed;
            if (int32_t(g_esi) >= 0) {
                if (recomp_load32(V + 4 * g_esi) == 1) continue;
                g_ecx = k_text_scene_names + k_text_stride * g_esi;
            }
            g_edx = recomp_load16(g_ecx);
            g_eax = recomp_load32(g_ecx + 4);
            while (g_edx != 0) {
                g_ecx = (g_ecx & 0xFFFFFF00u) | recomp_load8(g_eax);
                recomp_store8(g_edi, uint8_t(g_ecx));
                g_eax = g_eax + 1;
                g_edi = g_edi + 1;
                g_edx = g_edx - 1;
            }
        }
        recomp_store8(g_edi, 0);
        g_eax = g_edi - (V + 0x88);
        recomp_store16(V + 0x80, uint16_t(g_eax));
        g_eax = g_eax + 1;
        recomp_store16(V + 0x82, uint16_t(g_eax));
        recomp_store32(V + 0x84, V + 0x88);
        g_ecx = V + 0x80;
    }
    recomp_call(sub_00012380, 0x00012380, 0x000126A0);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
