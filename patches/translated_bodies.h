// The translated bodies that the overrides call: the translation's
// functions of those guest addresses, named with _gen appended. They come
// with the translated functions (generated/), which the program links
// beside the patches; a test binary may bring bodies of its own.
#pragma once

// The heap, the flag wait, the kick, the graphics interrupt handler, the
// DSP registration, the voice-done notification and the vector normalise.
void sub_00149407_gen();
void sub_001497DC_gen();
void sub_00149F5E_gen();
void sub_0014A12E_gen();
void sub_0013B180_gen();
void sub_001912A0_gen();
void sub_00194210_gen();
void sub_001A1769_gen();
void sub_001A200D_gen();
void sub_0014C410_gen();
// The area visibility passes.
void sub_0006B6A0_gen();
void sub_0006B8F0_gen();
void sub_0006C360_gen();
// The menu routines.
void sub_00069040_gen();
void sub_000689A0_gen();
void sub_00077000_gen();
void sub_00079740_gen();
void sub_0007A170_gen();
void sub_0011B680_gen();
void sub_000F9C40_gen();
void sub_000FA070_gen();
void sub_00074460_gen();
void sub_0007DAE0_gen();
