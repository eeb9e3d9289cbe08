// Test title, conformance scene: instructions whose meaning this system
// fixes. Each function works on the scene's data block at guest 0x30000.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011100: fld dword [30000]; fcomp qword [30008]; fnstsw ax; ret
void sub_00011100() {
    recomp_fld_f32(recomp_loadf(0x00030000));
    recomp_fcomp(recomp_loadd(0x00030008));
    recomp_fnstsw_ax();
    g_esp += 4;
}

// 00011120: fldcw [30010]; fld qword [30018]; fistp dword [30020]; ret
void sub_00011120() {
    recomp_fldcw(recomp_load16(0x00030010));
    recomp_fld_f64(recomp_loadd(0x00030018));
    recomp_store32(0x00030020, recomp_fistp_i32());
    g_esp += 4;
}

// 00011140: movss xmm0, [30024]; cvtss2si eax, xmm0; cvttss2si ecx, xmm0; ret
void sub_00011140() {
    recomp_movss_load(g_xmm0, recomp_load32(0x00030024));
    g_eax = recomp_cvtss2si(recomp_xmm_f32(g_xmm0, 0));
    g_ecx = recomp_cvttss2si(recomp_xmm_f32(g_xmm0, 0));
    g_esp += 4;
}

// 00011160: cld; mov esi, 31000; mov edi, 31004; mov ecx, 4; rep movsd
//           mov edi, 32000; mov al, AA; mov ecx, 10; rep stosb; ret
void sub_00011160() {
    g_df = 0;
    g_esi = 0x00031000;
    g_edi = 0x00031004;
    g_ecx = 4;
    recomp_rep_movs32();
    g_edi = 0x00032000;
    g_eax = (g_eax & 0xFFFFFF00u) | 0xAA;
    g_ecx = 0x10;
    recomp_rep_stos8();
    g_esp += 4;
}

// 00011180: mov edx, FFFFFFFF; mov eax, 80000000; mov ecx, FFFFFFFF; idiv ecx
//           mov ebx, eax; mov esi, edx
//           mov edx, 1; mov eax, 2; xor ecx, ecx; div ecx; ret
void sub_00011180() {
    g_edx = 0xFFFFFFFF;
    g_eax = 0x80000000;
    g_ecx = 0xFFFFFFFF;
    recomp_idiv32(g_ecx);
    g_ebx = g_eax;
    g_esi = g_edx;
    g_edx = 1;
    g_eax = 2;
    g_ecx = 0;
    recomp_div32(g_ecx);
    g_esp += 4;
}

// 000111A0: mov eax, 5; lock xadd [33002], eax
//           mov ecx, eax; mov eax, 9; mov edx, 1; lock cmpxchg [33008], edx; ret
void sub_000111A0() {
    g_eax = 5;
    g_eax = recomp_lock_xadd32(0x00033002, g_eax);
    g_ecx = g_eax;
    g_eax = 9;
    g_edx = 1;
    g_eax = recomp_lock_cmpxchg32(0x00033008, g_eax, g_edx).old;
    g_esp += 4;
}
