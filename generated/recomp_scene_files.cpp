// Test title, files scene: a file read from the disc (D:, its folders in
// another letter case than the game folder's), a save written under U:
// into a folder the scene makes, and a folder of the disc enumerated. What
// it counted stays at 0x253000: the bytes read, the folder's entries and the
// length of their names.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011300: push ebp ; push ebx ; push esi ; push edi
//           sub esp, 400h
//           mov ebp, esp
//           mov dword [ebp+40h..54h], "D:\MEDIA\SCENE\SEED.TXT"
//           mov dword [ebp+60h..70h], "U:\Scene\save.dat"
//           mov dword [ebp+80h..8Ch], "d:\media\scene"
//           mov dword [ebp+28h], 0 ; mov dword [ebp+2Ch], 0     ; offset 0
//           mov dword [ebp+0FCh], "SAVE"
//           push 60h ; push 1 ; push 80100000h ; push 23 ; lea eax, [ebp+40h] ; push eax ; push ebp
//           call 00011400                      ; open the seed (FILE_OPEN)
//           mov esi, [ebp+1Ch]
//           lea eax, [ebp+28h] ; push eax ; push 64 ; lea eax, [ebp+100h] ; push eax
//           lea eax, [ebp+20h] ; push eax ; push 0 ; push 0 ; push 0 ; push esi
//           call [001C4070]                    ; NtReadFile
//           mov ebx, [ebp+24h]                 ; the bytes read
//           push esi ; call [001C400C]         ; NtClose
//           push 21h ; push 3 ; push 80100000h ; push 8 ; lea eax, [ebp+60h] ; push eax ; push ebp
//           call 00011400                      ; U:\Scene, a folder (FILE_OPEN_IF)
//           push dword [ebp+1Ch] ; call [001C400C]
//           push 60h ; push 5 ; push 40100000h ; push 17 ; lea eax, [ebp+60h] ; push eax ; push ebp
//           call 00011400                      ; U:\Scene\save.dat (FILE_OVERWRITE_IF)
//           mov esi, [ebp+1Ch]
//           lea eax, [ebp+28h] ; push eax ; lea eax, [ebx+4] ; push eax ; lea eax, [ebp+0FCh] ; push eax
//           lea eax, [ebp+20h] ; push eax ; push 0 ; push 0 ; push 0 ; push esi
//           call [001C4074]                    ; NtWriteFile
//           push esi ; call [001C400C]
//           push 21h ; push 1 ; push 80100001h ; push 14 ; lea eax, [ebp+80h] ; push eax ; push ebp
//           call 00011400                      ; the scene's folder
//           xor esi, esi ; xor edi, edi
// 000113F0: push 0 ; push 0 ; push 1 ; push 0B0h ; lea eax, [ebp+180h] ; push eax
//           lea eax, [ebp+20h] ; push eax ; push 0 ; push 0 ; push 0 ; push dword [ebp+1Ch]
//           call [001C4078]                    ; NtQueryDirectoryFile
//           test eax, eax ; jnz 000113FC
//           inc esi ; add edi, [ebp+1BCh]      ; the entry's FileNameLength
//           jmp 000113F0
// 000113FC: mov [ebp+30h], eax
//           push dword [ebp+1Ch] ; call [001C400C]
//           mov eax, [ebp+30h]
//           mov [00253000], ebx ; mov [00253004], esi ; mov [00253008], edi
//           add esp, 400h
//           pop edi ; pop esi ; pop ebx ; pop ebp
//           ret
void sub_00011300() {
    recomp_push32(g_ebp);
    recomp_push32(g_ebx);
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_esp = g_esp - 0x400;
    g_ebp = g_esp;
    recomp_store32(g_ebp + 0x40, 0x4D5C3A44);
    recomp_store32(g_ebp + 0x44, 0x41494445);
    recomp_store32(g_ebp + 0x48, 0x4543535C);
    recomp_store32(g_ebp + 0x4C, 0x535C454E);
    recomp_store32(g_ebp + 0x50, 0x2E444545);
    recomp_store32(g_ebp + 0x54, 0x00545854);
    recomp_store32(g_ebp + 0x60, 0x535C3A55);
    recomp_store32(g_ebp + 0x64, 0x656E6563);
    recomp_store32(g_ebp + 0x68, 0x7661735C);
    recomp_store32(g_ebp + 0x6C, 0x61642E65);
    recomp_store32(g_ebp + 0x70, 0x00000074);
    recomp_store32(g_ebp + 0x80, 0x6D5C3A64);
    recomp_store32(g_ebp + 0x84, 0x61696465);
    recomp_store32(g_ebp + 0x88, 0x6563735C);
    recomp_store32(g_ebp + 0x8C, 0x0000656E);
    recomp_store32(g_ebp + 0x28, 0);
    recomp_store32(g_ebp + 0x2C, 0);
    recomp_store32(g_ebp + 0xFC, 0x45564153);

    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(23);
    g_eax = g_ebp + 0x40;
    recomp_push32(g_eax);
    recomp_push32(g_ebp);
    recomp_call(sub_00011400, 0x00011400, 0x00011335);
    g_esi = recomp_load32(g_ebp + 0x1C);
    g_eax = g_ebp + 0x28;
    recomp_push32(g_eax);
    recomp_push32(64);
    g_eax = g_ebp + 0x100;
    recomp_push32(g_eax);
    g_eax = g_ebp + 0x20;
    recomp_push32(g_eax);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(0x001C4070), 0x00011355);
    g_ebx = recomp_load32(g_ebp + 0x24);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(0x001C400C), 0x0001135F);

    recomp_push32(0x21);
    recomp_push32(3);
    recomp_push32(0x80100000);
    recomp_push32(8);
    g_eax = g_ebp + 0x60;
    recomp_push32(g_eax);
    recomp_push32(g_ebp);
    recomp_call(sub_00011400, 0x00011400, 0x00011372);
    recomp_push32(recomp_load32(g_ebp + 0x1C));
    recomp_icall(recomp_load32(0x001C400C), 0x0001137B);
    recomp_push32(0x60);
    recomp_push32(5);
    recomp_push32(0x40100000);
    recomp_push32(17);
    g_eax = g_ebp + 0x60;
    recomp_push32(g_eax);
    recomp_push32(g_ebp);
    recomp_call(sub_00011400, 0x00011400, 0x0001138E);
    g_esi = recomp_load32(g_ebp + 0x1C);
    g_eax = g_ebp + 0x28;
    recomp_push32(g_eax);
    g_eax = g_ebx + 4;
    recomp_push32(g_eax);
    g_eax = g_ebp + 0xFC;
    recomp_push32(g_eax);
    g_eax = g_ebp + 0x20;
    recomp_push32(g_eax);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(0x001C4074), 0x000113AF);
    recomp_push32(g_esi);
    recomp_icall(recomp_load32(0x001C400C), 0x000113B7);

    recomp_push32(0x21);
    recomp_push32(1);
    recomp_push32(0x80100001);
    recomp_push32(14);
    g_eax = g_ebp + 0x80;
    recomp_push32(g_eax);
    recomp_push32(g_ebp);
    recomp_call(sub_00011400, 0x00011400, 0x000113CB);
    g_esi = 0;
    g_edi = 0;
    for (;;) {
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(1);
        recomp_push32(0xB0);
        g_eax = g_ebp + 0x180;
        recomp_push32(g_eax);
        g_eax = g_ebp + 0x20;
        recomp_push32(g_eax);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(0);
        recomp_push32(recomp_load32(g_ebp + 0x1C));
        recomp_icall(recomp_load32(0x001C4078), 0x000113F6);
        if (g_eax != 0) break;
        g_esi = g_esi + 1;
        g_edi = g_edi + recomp_load32(g_ebp + 0x1BC);
    }
    recomp_store32(g_ebp + 0x30, g_eax);
    recomp_push32(recomp_load32(g_ebp + 0x1C));
    recomp_icall(recomp_load32(0x001C400C), 0x00011405);
    g_eax = recomp_load32(g_ebp + 0x30);
    recomp_store32(0x00253000, g_ebx);
    recomp_store32(0x00253004, g_esi);
    recomp_store32(0x00253008, g_edi);
    g_esp = g_esp + 0x400;
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    g_ebx = recomp_pop32();
    g_ebp = recomp_pop32();
    recomp_ret(0);
}

// 00011400: an open of a counted console path, stdcall (area, path, length,
// access, disposition, options): the area holds the OBJECT_STRING (+0),
// the OBJECT_ATTRIBUTES (+8), the IO_STATUS_BLOCK (+14h) and the handle
// (+1Ch); the result is NtCreateFile's.
//           mov edx, esp
//           mov ecx, [edx+4]
//           mov eax, [edx+12] ; mov [ecx], ax ; inc eax ; mov [ecx+2], ax
//           mov eax, [edx+8] ; mov [ecx+4], eax
//           mov dword [ecx+8], 0 ; mov [ecx+12], ecx ; mov dword [ecx+16], 40h
//           push dword [edx+24] ; push dword [edx+20] ; push 1 ; push 80h ; push 0
//           lea eax, [ecx+14h] ; push eax ; lea eax, [ecx+8] ; push eax
//           push dword [edx+16] ; lea eax, [ecx+1Ch] ; push eax
//           call [001C406C]                    ; NtCreateFile
//           ret 24
void sub_00011400() {
    g_edx = g_esp;
    g_ecx = recomp_load32(g_edx + 4);
    g_eax = recomp_load32(g_edx + 12);
    recomp_store16(g_ecx, uint16_t(g_eax));
    g_eax = g_eax + 1;
    recomp_store16(g_ecx + 2, uint16_t(g_eax));
    g_eax = recomp_load32(g_edx + 8);
    recomp_store32(g_ecx + 4, g_eax);
    recomp_store32(g_ecx + 8, 0);
    recomp_store32(g_ecx + 12, g_ecx);
    recomp_store32(g_ecx + 16, 0x40);
    recomp_push32(recomp_load32(g_edx + 24));
    recomp_push32(recomp_load32(g_edx + 20));
    recomp_push32(1);
    recomp_push32(0x80);
    recomp_push32(0);
    g_eax = g_ecx + 0x14;
    recomp_push32(g_eax);
    g_eax = g_ecx + 8;
    recomp_push32(g_eax);
    recomp_push32(recomp_load32(g_edx + 16));
    g_eax = g_ecx + 0x1C;
    recomp_push32(g_eax);
    recomp_icall(recomp_load32(0x001C406C), 0x0001143A);
    recomp_ret(24);
}
