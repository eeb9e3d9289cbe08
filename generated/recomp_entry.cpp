// Test title: the translation of the executable's entry point. As a game's
// start-up does, it reads its TLS and the kernel's data through its imports,
// says what it found (and notes for its verdict whether that held), and
// makes its main thread: the first
// PsCreateSystemThreadEx runs the title's main routine (sub_00011800) on
// this thread. That routine ends the title through the firmware; were it to
// return, the entry would return too (ret).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00148023: mov eax, fs:[4] ; mov edx, [eax-60h]  ; the template's second word
//           xor ebx, ebx ; cmp edx, 544C5304h ; jne 0014803A ; inc ebx
//           mov eax, [001C4014] ; movzx ecx, word [eax+4]   ; KrnlVersion's build
//           cmp ecx, 5849 ; jne ... ; inc ebx
//           mov eax, [001C4018] ; movzx ecx, word [eax]     ; XeImageFileName's length
//           test ecx, ecx ; jz ... ; inc ebx
//           mov eax, [001C4008] ; mov edi, [eax]            ; KeTickCount
//           mov ecx, 001C6080 ; cmp ebx, 3 ; jne ...
//           mov ecx, 001C6000 ; mov dword [00254000], 1   ; the start scene passed
//           mov eax, 1 ; int 2Dh
//           push 00011800 ; push 0 ; push 0 ; push 0 ; push 0 ; push 0
//           push 0 ; push 0 ; push 0 ; push 00250000
//           call [001C401C]          ; PsCreateSystemThreadEx
//           xor eax, eax ; ret
void xbe_entry_point() {
    g_eax = recomp_load32(g_fs_base + 4);
    g_edx = recomp_load32(g_eax - 0x60);
    g_ebx = 0;
    if (g_edx == 0x544C5304) g_ebx = g_ebx + 1;
    g_eax = recomp_load32(0x001C4014);
    g_ecx = recomp_load16(g_eax + 4);
    if (g_ecx == 5849) g_ebx = g_ebx + 1;
    g_eax = recomp_load32(0x001C4018);
    g_ecx = recomp_load16(g_eax);
    if (g_ecx != 0) g_ebx = g_ebx + 1;
    g_eax = recomp_load32(0x001C4008);
    g_edi = recomp_load32(g_eax);
    g_ecx = 0x001C6080;
    if (g_ebx == 3) {
        g_ecx = 0x001C6000;
        recomp_store32(0x00254000, 1);
    }
    g_eax = 1;
    recomp_int2d();
    recomp_push32(0x00011800);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0x00250000);  // the handle word of the threads scene's block
    recomp_icall(recomp_load32(0x001C401C), 0x0014808C);
    g_eax = 0;
    g_esp += 4;
}
