// Test title: the play scene's game functions. Each does what the title
// needs of it and returns as the game's does (ret, the caller removes
// the arguments).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 000127C0's override wraps the ring scene's wait; the rest are the play
// scene's own.
void sub_0003FEC0_gen() { recomp_ret(0); }
void sub_00042EE0_gen() { recomp_ret(0); }
void sub_0005E7B0_gen() { recomp_ret(0); }
void sub_0005EC20_gen() { recomp_ret(0); }
void sub_0005F0F0_gen() { recomp_ret(0); }
void sub_000681C0() { recomp_ret(0); }
void sub_000A6110_gen() { recomp_ret(0); }
void sub_000A6980_gen() { recomp_ret(0); }
void sub_000A8370_gen() { recomp_ret(0); }
void sub_00015400() { recomp_ret(0); }
