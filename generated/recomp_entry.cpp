// Test title: the translation of the executable's entry point. As the
// game's start-up does, it makes its main thread: the first
// PsCreateSystemThreadEx runs the title's main routine (sub_00011800) on
// this thread and returns when that routine is done; then the entry
// returns (ret).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00148023: push 00011800 ; push 0 ; push 0 ; push 0 ; push 0 ; push 0
//           push 0 ; push 0 ; push 0 ; push 00250000
//           call [001C401C]          ; PsCreateSystemThreadEx
//           xor eax, eax ; ret
void xbe_entry_point() {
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
    recomp_icall(recomp_load32(0x001C401C), 0x00148049);
    g_eax = 0;
    g_esp += 4;
}
