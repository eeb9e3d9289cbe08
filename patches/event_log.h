// The talk and event logs (VLYN_TALK_LOG; the character positions with
// VLYN_EVT_LOG): overrides that follow the game's script runners, event
// commands and queries, flag changes, trigger lists, zones and talk
// points, each line with the launch clock and the flip number. None of
// them changes the game.
//
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include <cstdint>

// Prints one command list for the blocking-trigger log.
void vlyn_dump_entries(const char* name, uint32_t list, uint32_t count);
