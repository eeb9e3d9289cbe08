// Test title, kernel scene: the kernel's data reached through the data
// imports of the thunk table, and a call through a function import.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011260: mov eax, [001C4014]        ; the KrnlVersion import
//           movzx ebx, word [eax+4]    ; the build number
//           mov eax, [001C4018]        ; the XeImageFileName import
//           movzx esi, word [eax]      ; the length of the image's name
//           mov eax, [001C4008]        ; the KeTickCount import
//           mov edi, [eax]
//           call [001C4010]            ; an import of known size, no bridge
//           ret
void sub_00011260() {
    g_eax = recomp_load32(0x001C4014);
    g_ebx = recomp_load16(g_eax + 4);
    g_eax = recomp_load32(0x001C4018);
    g_esi = recomp_load16(g_eax);
    g_eax = recomp_load32(0x001C4008);
    g_edi = recomp_load32(g_eax);
    recomp_icall(recomp_load32(0x001C4010), 0x00011283);
    recomp_ret(0);
}
