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
void sub_00011300();
void sub_00011320();
void sub_00011340();
void sub_00011360();
void sub_00011380();
void sub_000113A0();
void sub_000113C0();
void sub_000113E0();
void sub_00011400();
void sub_001A308E();
void sub_00020156();  // a stub: no translation at that address
void xbe_entry_point();
