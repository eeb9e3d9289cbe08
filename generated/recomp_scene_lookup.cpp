// Test title, conformance scene: functions reached through the other
// lookups. A hole (missed by the first scan), a seeded function, and the
// translated body of the DirectSound stop-pending wait, which indirect
// calls reach only as the hand-lifted function.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00011200: mov eax, 1200; ret
void sub_00011200() {
    g_eax = 0x1200;
    recomp_ret(0);
}

// 00011220: mov eax, 1220; ret
void sub_00011220() {
    g_eax = 0x1220;
    recomp_ret(0);
}

// 001A308E: mov eax, 308E; ret (the translation does not wait)
void sub_001A308E() {
    g_eax = 0x308E;
    recomp_ret(0);
}
