// Test title, alias scene: one function that reaches one word of RAM
// through its mirror and through the tiled view with constant addresses.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011240: mov dword [00020100], 1
//           mov dword [04020100], 2      ; the first mirror of the same word
//           mov eax, [00020100]
//           mov dword [F0020104], 3      ; the tiled view of the next word
//           mov ecx, [00020104]
//           mov edx, [04020104]
//           ret
void sub_00011240() {
    recomp_store32(0x00020100, 1);
    recomp_store32(0x04020100, 2);
    g_eax = recomp_load32(0x00020100);
    recomp_store32(0xF0020104, 3);
    g_ecx = recomp_load32(0x00020104);
    g_edx = recomp_load32(0x04020104);
    recomp_ret(0);
}
