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
// The rumble property of the game's input device.
void sub_001678F0_gen();
// The frame loop's steps and its object step.
void sub_0006F8C0_gen();
void sub_0001DF30_gen();
void sub_00065800_gen();
void sub_00066AD0_gen();
void sub_00024AE0_gen();
void sub_00066110_gen();
void sub_00015130_gen();
void sub_00011D00_gen();
// The camera update, the per-frame camera and player update, and the
// counted camera routines.
void sub_000A28B0_gen();
void sub_000A5070_gen();
void sub_000A2960_gen();
void sub_000A3A70_gen();
void sub_000A3BD0_gen();
void sub_000A3D10_gen();
void sub_000A59B0_gen();
void sub_000A58B0_gen();
void sub_000A58C0_gen();
void sub_000A58E0_gen();
void sub_000A3E50_gen();
void sub_000A4100_gen();
void sub_000A5A00_gen();
void sub_000A5A70_gen();
void sub_000A5AC0_gen();
void sub_000A5AF0_gen();
void sub_000A4890_gen();
void sub_000A4D80_gen();
void sub_000A4C30_gen();
// The audio middleware's and the voice channels' functions, and the game
// loop's.
void sub_00143240_gen();
void sub_0006F730_gen();
void sub_001403B0_gen();
void sub_001407E0_gen();
void sub_001401B0_gen();
void sub_00140BA0_gen();
void sub_001402F0_gen();
void sub_0013D300_gen();
void sub_00143EB0_gen();
void sub_00143FD0_gen();
void sub_00144F60_gen();
void sub_00116E30_gen();
void sub_00117140_gen();
void sub_00117280_gen();
void sub_00116810_gen();
void sub_0013AA80_gen();
void sub_00011070_gen();
void sub_000128C0_gen();
void sub_00012770_gen();
void sub_0017CAB0_gen();
void sub_00013A80_gen();
void sub_001910E0_gen();
void sub_0018E584_gen();
void sub_00046FD0_gen();
void sub_00067E90_gen();
// The game flow, widescreen and the mission-file requests.
void sub_00051FC0_gen();
void sub_00153EC0_gen();
void sub_00153A90_gen();
void sub_00154420_gen();
void sub_00030490_gen();
void sub_00030690_gen();
// The talk and event logs.
void sub_00038460_gen();
void sub_000256A0_gen();
void sub_000256C0_gen();
void sub_0005B3F0_gen();
void sub_00039BE0_gen();
void sub_000585E0_gen();
void sub_00080BD0_gen();
void sub_0006D9A0_gen();
void sub_00052780_gen();
void sub_00057DE0_gen();
void sub_0004A6F0_gen();
void sub_0006C680_gen();
// The player, spray-spot and graffiti diagnostics; the animation functions.
void sub_000127C0_gen();
void sub_000A8370_gen();
void sub_000A6980_gen();
void sub_000A6110_gen();
void sub_0003FEC0_gen();
void sub_00042EE0_gen();
void sub_0005F0F0_gen();
void sub_0005E7B0_gen();
void sub_0005EC20_gen();

// Translated functions of the game that overrides call as the game does
// (no override of their own): the routine that sets the game's current
// transform to identity, which the frozen object step runs before the
// camera.
void sub_001BA8A0();
// The count of decoded samples waiting in a voice channel's output buffer
// (the channel's ADXT handle, 0), which the voice log asks for.
void sub_0013A9A0();
// The routine that opens the save menu (mode, 0), which the save-menu
// test switch calls as the game's menu does.
void sub_000681C0();
