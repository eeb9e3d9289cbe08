// Test title, the game flow's functions as translated: the flow update,
// the camera device's projection and culling set-ups, the graphics
// library's SetTransform and the mission manager's file requests.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// 00051FC0: the game-flow update (ECX the flow object); ret.
void sub_00051FC0_gen() { recomp_ret(0); }
// 00153EC0 and 00153A90: the camera device's projection and culling
// set-ups (ECX the device); ret.
void sub_00153EC0_gen() { recomp_ret(0); }
void sub_00153A90_gen() { recomp_ret(0); }
// 00154420: SetTransform(device, kind, matrix); ret 0Ch.
void sub_00154420_gen() { recomp_ret(12); }
// 00030490 and 00030690: the mission manager's .bin and .dat requests
// (ECX the manager, the mission id on the stack); ret 4.
void sub_00030490_gen() { recomp_ret(4); }
void sub_00030690_gen() { recomp_ret(4); }
// The script machinery's functions that the talk and event logs wrap;
// the title's scenes do not run them.
void sub_00038460_gen() { recomp_ret(4); }   // talk event start
void sub_000256A0_gen() { recomp_ret(8); }   // event command
void sub_000256C0_gen() { recomp_ret(8); }   // event query
void sub_0005B3F0_gen() { recomp_ret(0); }   // script runner step
void sub_00039BE0_gen() { recomp_ret(4); }   // event flag set
void sub_000585E0_gen() { recomp_ret(8); }   // trigger-list step
void sub_00080BD0_gen() { recomp_ret(0); }   // character talk point
void sub_0006D9A0_gen() { recomp_ret(28); }  // talk window open
void sub_00052780_gen() { recomp_ret(0); }   // script talk operation
void sub_00057DE0_gen() { recomp_ret(0); }   // blocking trigger
void sub_0004A6F0_gen() { recomp_ret(8); }   // zone test
void sub_0006C680_gen() { recomp_ret(8); }   // in-zone test
