// The player, spray-spot and graffiti diagnostics: the game's player
// manager and its variables, the spray spots where the player paints and
// the graffiti meshes. Each is off unless its switch is set, and then only
// writes lines to standard error; the graffiti skip alone changes the game
// (the game's graffiti-mesh function is left out). All of it runs on the
// game's guest threads under the guest lock.
#pragma once

#include <cstdint>
#include <cstdio>

// The word dump of a guest range: for each word at its byte offset,
// " %02X=%.2f" when it is a finite float of magnitude in (0.001, 100000),
// else " %02X:%08X" when it is not zero.
void vlyn_word_dump(FILE* out, uint32_t address, uint32_t bytes);
// One word's part of the dump, into text (room for 32); empty for 0.
void vlyn_word_text(char* text, uint32_t offset, uint32_t word);

// VLYN_PLAYER_LOG, read once for the four player overrides.
bool player_log_on();

void sub_000127C0();  // player variable set
void sub_000A8370();  // player slot update
void sub_000A6980();  // player manager create
void sub_000A6110();  // player manager destroy
void sub_0003FEC0();  // spray-spot update
void sub_00042EE0();  // graffiti mesh
