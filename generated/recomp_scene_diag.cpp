// Test title, diagnostics scene: functions the diagnostics of translated
// code are run against. A load and a store through a pointer, a recursion
// that goes on while a word is set, a function that breaks the calling convention and a
// caller of it, two functions that change the x87 stack's depth, and a
// setjmp call site with the guest's setjmp. Their data lies at guest
// 0x34000.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011E00: mov ecx, [00034000]; mov eax, [ecx]; ret
void sub_00011E00() {
    recomp_entry("sub_00011E00", 0x00011E00);
    g_ecx = recomp_load32(0x00034000);
    g_eax = recomp_load32(g_ecx);
    recomp_exit("sub_00011E00", 0x00011E00);
    recomp_ret(0);
}

// 00011E20: mov [ecx], eax; ret
void sub_00011E20() {
    recomp_store32(g_ecx, g_eax);
    recomp_ret(0);
}

// 00011E40: cmp dword [00034004], 0; jz 1; push eax; call 00011E40; add esp, 4
//        1: ret (recursion while the word is set: with no way out once it is)
void sub_00011E40() {
    recomp_entry("sub_00011E40", 0x00011E40);
    if (recomp_load32(0x00034004) != 0) {
        recomp_push32(g_eax);
        recomp_call(sub_00011E40, 0x00011E40, 0x00011E4E);
        g_esp += 4;
    }
    recomp_exit("sub_00011E40", 0x00011E40);
    recomp_ret(0);
}

// 00011E60: mov ebx, BAD0BAD0; ret (EBX was the caller's to keep)
void sub_00011E60() {
    recomp_entry("sub_00011E60", 0x00011E60);
    g_ebx = 0xBAD0BAD0;
    recomp_exit("sub_00011E60", 0x00011E60);
    recomp_ret(0);
}

// 00011E80: mov ebx, 5; call 00011E60; mov eax, ebx; ret
void sub_00011E80() {
    recomp_entry("sub_00011E80", 0x00011E80);
    g_ebx = 5;
    recomp_call(sub_00011E60, 0x00011E60, 0x00011E8A);
    recomp_point("sub_00011E80", "after call 0x00011E60");
    g_eax = g_ebx;
    recomp_exit("sub_00011E80", 0x00011E80);
    recomp_ret(0);
}

// 00011EA0: fld1; ret (a float returned on the x87 stack)
void sub_00011EA0() {
    recomp_entry("sub_00011EA0", 0x00011EA0);
    recomp_fld_f64(1.0);
    recomp_exit("sub_00011EA0", 0x00011EA0);
    recomp_ret(0);
}

// 00011EC0: fstp st0; ret (pops a value it never pushed)
void sub_00011EC0() {
    recomp_entry("sub_00011EC0", 0x00011EC0);
    recomp_fpop();
    recomp_exit("sub_00011EC0", 0x00011EC0);
    recomp_ret(0);
}

// 00011EE0: the guest's setjmp
//           mov edx, [esp+4]; mov [edx], ebp; mov [edx+4], ebx; mov [edx+8], edi
//           mov [edx+12], esi; mov [edx+16], esp; xor eax, eax; ret
void sub_00011EE0() {
    g_edx = recomp_load32(g_esp + 4);
    recomp_store32(g_edx, g_seh_ebp);
    recomp_store32(g_edx + 4, g_ebx);
    recomp_store32(g_edx + 8, g_edi);
    recomp_store32(g_edx + 12, g_esi);
    recomp_store32(g_edx + 16, g_esp);
    g_eax = 0;
    recomp_ret(0);
}

// 00011F00: push 00034100; call 00011EE0 (setjmp); add esp, 4
//           test eax, eax; jnz 1; mov ebx, 77; call [00034010] (it may long-jump)
//        1: mov ecx, eax; ret
void sub_00011F00() {
    recomp_push32(0x00034100);
    recomp_call(sub_00011EE0, 0x00011EE0, 0x00011F05);
    if (int v = setjmp(*recomp_setjmp_slot(0x00034100))) g_eax = uint32_t(v);
    g_esp += 4;
    if (g_eax == 0) {
        g_ebx = 77;
        recomp_icall(recomp_load32(0x00034010), 0x00011F18);
    }
    g_ecx = g_eax;
    recomp_setjmp_release();
    recomp_ret(0);
}
