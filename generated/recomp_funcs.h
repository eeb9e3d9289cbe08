// Test title: every translated function, as the translator declares them
// for its units and its dispatch table.
#pragma once

void sub_00011000();
void sub_00011020();
void sub_00011040();
void sub_00011100();
void sub_00011120();
void sub_00011140();
void sub_00011160();
void sub_00011180();
void sub_000111A0();
void sub_00011200();  // a hole
void sub_00011220();  // seeded
void sub_00011240();
void sub_00011260();
void sub_00011300();  // the files scene
void sub_00011400();
void sub_00011800();  // the title's main routine
void sub_00011840();
void sub_00011A00();
void sub_00011A40();
void sub_00011A80();
void sub_00011AC0();
void sub_00011B00();
void sub_00011B40();
void sub_00011B80();
void sub_00011BC0();
void sub_00011C00();
void sub_00011E00();  // the diagnostics scene
void sub_00011E20();
void sub_00011E40();
void sub_00011E60();
void sub_00011E80();
void sub_00011EA0();
void sub_00011EC0();
void sub_00011EE0();
void sub_00011F00();
void sub_00011F40();  // the timer scene's end
void sub_00012040();  // the boot scene
void sub_00012100();
void sub_00012140();
void sub_00012180();
void sub_000121C0();
void sub_00012200();
void sub_00012240();
void sub_00012280();
void sub_00012300();
void sub_00012340();
void sub_00012380();
void sub_00012400();
void sub_00012480();
void sub_00012600();  // the verdict
void sub_00012700();  // the ring scene
void sub_00012780();
void sub_000127C0();  // the ring scene's wait, under the player-variable override
void sub_000127C0_gen();
void sub_00012800();
void sub_00012A00();  // the voices scene
void sub_00012B00();
void sub_00012C00();  // the usb scene
void sub_00012C80();
void sub_00012D00();
void sub_00012E00();  // the playback scene
void sub_00012E40();
void sub_00012F00();
void sub_00012F40();
void sub_00013000();  // the batches scene
void sub_00013200();  // the frames scene
void sub_00013C00();  // the flat scene
void sub_00013400();  // the fixes scene
void sub_00013440();
void sub_00013500();
void sub_00013580();
void sub_00013600();
void sub_00013640();
void sub_00013700();
void sub_00013780();
void sub_00013800();
void sub_00013880();
void sub_00013E00();  // the geometry scene
void sub_00014000();  // the pad scene
void sub_00014040();
void sub_00014100();
void sub_00014200();
void sub_00014300();
void sub_00014400();  // the flow scene
void sub_00014C00();  // the play scene
void sub_00014E00();  // its player's step
void sub_00015400();  // the window scene
void sub_00015600();  // the textures scene
void sub_000157C0();  // its small texture's fill
void sub_00015A00();  // the picture scene
void sub_00015B00();  // its frame drawn again
void sub_00047960();  // the game's event code's pose, as the play scene calls it
void sub_001BA8A0();  // the game's identity transform
// Game functions that hand-written overrides take over: the plain names
// are the overrides', the translated bodies have _gen appended.
void sub_000689A0();
void sub_000689A0_gen();
void sub_00069040();
void sub_00069040_gen();
void sub_0006B6A0();
void sub_0006B6A0_gen();
void sub_0006B8F0();
void sub_0006B8F0_gen();
void sub_0006C360();
void sub_0006C360_gen();
void sub_00074460();
void sub_00074460_gen();
void sub_00077000();
void sub_00077000_gen();
void sub_00079740();
void sub_00079740_gen();
void sub_0007A170();
void sub_0007A170_gen();
void sub_0007DAE0();
void sub_0007DAE0_gen();
void sub_000F9C40();
void sub_000F9C40_gen();
void sub_000FA070();
void sub_000FA070_gen();
void sub_0011B680();
void sub_0011B680_gen();
void sub_0013B180();
void sub_0013B180_gen();
void sub_00149407();
void sub_00149407_gen();
void sub_001497DC();
void sub_001497DC_gen();
void sub_00149F5E();
void sub_00149F5E_gen();
void sub_0014A12E();
void sub_0014A12E_gen();
void sub_0014C410();
void sub_0014C410_gen();
void sub_0017CEC0();  // replaced whole: no translated body
void sub_001912A0();
void sub_001912A0_gen();
void sub_00194210();
void sub_00194210_gen();
void sub_001A1769();
void sub_001A1769_gen();
void sub_001A200D();
void sub_001A200D_gen();
void sub_001A308E();
void sub_00011D00();
void sub_00011D00_gen();
void sub_00015130();
void sub_00015130_gen();
void sub_0001DF30();
void sub_0001DF30_gen();
void sub_00024AE0();
void sub_00024AE0_gen();
void sub_00065800();
void sub_00065800_gen();
void sub_00066110();
void sub_00066110_gen();
void sub_00066AD0();
void sub_00066AD0_gen();
void sub_0006F8C0();
void sub_0006F8C0_gen();
void sub_000A28B0();
void sub_000A28B0_gen();
void sub_000A2960();
void sub_000A2960_gen();
void sub_000A3A70();
void sub_000A3A70_gen();
void sub_000A3BD0();
void sub_000A3BD0_gen();
void sub_000A3D10();
void sub_000A3D10_gen();
void sub_000A3E50();
void sub_000A3E50_gen();
void sub_000A4100();
void sub_000A4100_gen();
void sub_000A4890();
void sub_000A4890_gen();
void sub_000A4C30();
void sub_000A4C30_gen();
void sub_000A4D80();
void sub_000A4D80_gen();
void sub_000A5070();
void sub_000A5070_gen();
void sub_000A58B0();
void sub_000A58B0_gen();
void sub_000A58C0();
void sub_000A58C0_gen();
void sub_000A58E0();
void sub_000A58E0_gen();
void sub_000A59B0();
void sub_000A59B0_gen();
void sub_000A5A00();
void sub_000A5A00_gen();
void sub_000A5A70();
void sub_000A5A70_gen();
void sub_000A5AC0();
void sub_000A5AC0_gen();
void sub_000A5AF0();
void sub_000A5AF0_gen();
void sub_001678F0();
void sub_001678F0_gen();
void sub_001BD5FF();  // replaced whole, as are the input functions below
void sub_001BD621();
void sub_001C3BA1();
void sub_001C3C16();
void sub_001C3C22();
void sub_001C3E14();
void sub_001C3E85();
void sub_001C3EBD();
void sub_00030490();  // the game flow, widescreen and the mission-file requests
void sub_00030490_gen();
void sub_00030690();
void sub_00030690_gen();
void sub_00051FC0();
void sub_00051FC0_gen();
void sub_00153A90();
void sub_00153A90_gen();
void sub_00153EC0();
void sub_00153EC0_gen();
void sub_00154420();
void sub_00154420_gen();
void sub_00038460();
void sub_00038460_gen();
void sub_000256A0();
void sub_000256A0_gen();
void sub_000256C0();
void sub_000256C0_gen();
void sub_0005B3F0();
void sub_0005B3F0_gen();
void sub_00039BE0();
void sub_00039BE0_gen();
void sub_000585E0();
void sub_000585E0_gen();
void sub_00080BD0();
void sub_00080BD0_gen();
void sub_0006D9A0();
void sub_0006D9A0_gen();
void sub_00052780();
void sub_00052780_gen();
void sub_00057DE0();
void sub_00057DE0_gen();
void sub_0004A6F0();
void sub_0004A6F0_gen();
void sub_0006C680();
void sub_0006C680_gen();
void sub_00020156();  // a stub: no translation at that address
void xbe_entry_point();

// The loop scene: the game functions the middleware, voice and game-loop
// diagnostics take over, and the count of a voice channel's waiting samples.
void sub_00011070();
void sub_00011070_gen();
void sub_00012770();
void sub_00012770_gen();
void sub_000128C0();
void sub_000128C0_gen();
void sub_00013A80();
void sub_00013A80_gen();
void sub_00046FD0();
void sub_00046FD0_gen();
void sub_00067E90();
void sub_00067E90_gen();
void sub_0006F730();
void sub_0006F730_gen();
void sub_00116810();
void sub_00116810_gen();
void sub_00116E30();
void sub_00116E30_gen();
void sub_00117140();
void sub_00117140_gen();
void sub_00117280();
void sub_00117280_gen();
void sub_0013AA80();
void sub_0013AA80_gen();
void sub_0013D300();
void sub_0013D300_gen();
void sub_001401B0();
void sub_001401B0_gen();
void sub_001402F0();
void sub_001402F0_gen();
void sub_001403B0();
void sub_001403B0_gen();
void sub_001407E0();
void sub_001407E0_gen();
void sub_00140BA0();
void sub_00140BA0_gen();
void sub_00143240();
void sub_00143240_gen();
void sub_00143EB0();
void sub_00143EB0_gen();
void sub_00143FD0();
void sub_00143FD0_gen();
void sub_00144F60();
void sub_00144F60_gen();
void sub_0017CAB0();
void sub_0017CAB0_gen();
void sub_0018E584();
void sub_0018E584_gen();
void sub_001910E0();
void sub_001910E0_gen();
void sub_0013A9A0();
void sub_00014800();  // the loop scene
void sub_00014A00();  // its worker
void sub_00014A40();  // the middleware's share of a frame
// The player's, spray spots', graffiti meshes' and animation functions
// the patches take over, and the save menu's opening routine.
void sub_0003FEC0();
void sub_0003FEC0_gen();
void sub_00042EE0();
void sub_00042EE0_gen();
void sub_0005E7B0();
void sub_0005E7B0_gen();
void sub_0005EC20();
void sub_0005EC20_gen();
void sub_0005F0F0();
void sub_0005F0F0_gen();
void sub_000681C0();
void sub_000A6110();
void sub_000A6110_gen();
void sub_000A6980();
void sub_000A6980_gen();
void sub_000A8370();
void sub_000A8370_gen();
