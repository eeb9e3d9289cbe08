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
void sub_00011D00();
void sub_00011E00();  // the diagnostics scene
void sub_00011E20();
void sub_00011E40();
void sub_00011E60();
void sub_00011E80();
void sub_00011EA0();
void sub_00011EC0();
void sub_00011EE0();
void sub_00011F00();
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
void sub_000127C0();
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
void sub_001A308E();
void sub_00020156();  // a stub: no translation at that address
void xbe_entry_point();
