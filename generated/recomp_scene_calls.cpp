// Test title, conformance scene: calls. A stdcall leaf, a caller that
// reaches it directly, through a register and through a stub, and a thunk
// that jumps to it through memory.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011000: mov eax, [esp+4]; add eax, eax; ret 4
void sub_00011000() {
    recomp_entry("sub_00011000", 0x00011000);
    g_eax = recomp_load32(g_esp + 4);
    g_eax = g_eax + g_eax;
    recomp_exit("sub_00011000", 0x00011000);
    recomp_ret(4);
}

// 00011020: push 5; call 00011000; mov ebx, eax
//           push eax; mov ecx, 00011000; call ecx; add ebx, eax
//           push 7; call 00020156 (untranslated, ret 4)
//           mov eax, ebx; ret
void sub_00011020() {
    recomp_entry("sub_00011020", 0x00011020);
    recomp_push32(5);
    recomp_call(sub_00011000, 0x00011000, 0x00011027);
    recomp_point("sub_00011020", "after call 0x00011000");
    g_ebx = g_eax;
    recomp_push32(g_eax);
    g_ecx = 0x00011000;
    recomp_icall(g_ecx, 0x00011032);
    g_ebx = g_ebx + g_eax;
    recomp_push32(7);
    recomp_call(sub_00020156, 0x00020156, 0x0001103B);
    recomp_point("sub_00011020", "after call 0x00020156");
    g_eax = g_ebx;
    recomp_exit("sub_00011020", 0x00011020);
    recomp_ret(0);
}

// 00011040: jmp [0001F000] (a thunk: the word there names its target)
void sub_00011040() { return recomp_ijump(recomp_load32(0x0001F000), g_esp + 4 + 4); }

void sub_00020156() { recomp_stub(0x00020156, "ret 4", 8); }
