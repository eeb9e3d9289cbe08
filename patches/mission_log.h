// The mission and script diagnostics: the game's missions run from
// scripts, lists of 84-byte commands whose conditions and effects are flag
// words (bits 0-2 bank, bits 3-18 flag number, bit 19 value) in banks of
// an owner object. The script dump prints a mission's lists against the
// game's global flag set; the mission-file log prints each mission the
// game asks for and, with VLYN_MISSION, sends a request to another
// mission's file.
//
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include <cstdint>

// The scripts' pointer test: at least 0x10000, the bytes ending below the
// game's 64 MB, and guest RAM the host can read.
bool script_span_ok(uint64_t address, uint64_t bytes);

// A flag word's fields; usable when its bank is 0 to 3 and bits 12-18 are
// clear (a flag number below 512).
inline uint32_t flag_bank(uint32_t w) { return w & 7; }
inline uint32_t flag_number(uint32_t w) { return (w >> 3) & 0xFFFF; }
inline uint32_t flag_value(uint32_t w) { return (w >> 19) & 1; }
inline bool flag_usable(uint32_t w) { return (w & 4) == 0 && (w & 0x7F000) == 0; }
// The guest address of bank k (0 to 3) of an owner's flag set.
uint32_t flag_bank_address(uint32_t owner, uint32_t bank);
// Whether a usable flag word holds in the owner's set: 1 holds, 0 does
// not, -1 the word is not usable or the bank cannot be read.
int flag_holds(uint32_t owner, uint32_t word);

// Prints the mission's script (the flow object, which is the mission
// object) as it stands in this state.
void mscript_dump(uint32_t mission, uint32_t state);
// Prints one command list of a script.
void mscript_list(const char* name, uint32_t list, uint32_t count);

// VLYN_MISSION: up to four pairs "from:to" separated by "," (decimal,
// 0x hexadecimal or octal; a value below 0x10000 is the decimal XXYY of
// the file name mssnXXYY), then "@" and the log-clock second from which
// they act. The pairs read, into out (room for four).
struct mission_redirect {
    uint32_t from, to;
};
inline constexpr uint32_t k_mission_redirects_max = 4;
uint32_t mission_redirects_parse(const char* text, mission_redirect* out, double* start);

// The mission-file request log and redirect; kind ".bin" or ".dat". Reads
// the request's first stack argument (the mission id) and ECX (the mission
// manager).
void mission_hook(const char* kind);
// The manager of the last ".bin" request, 0 none.
uint32_t mission_last_manager();
