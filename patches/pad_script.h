// The scripted controller of the test switches. VLYN_PAD_SCRIPT, read at
// the game's first state read, holds timed presses on port 0; while it has
// entries the host's pad is not read and each port-0 read is built from
// them.
//
// The text: entries separated by blanks and ";", each a start time in
// seconds of the log clock, optional blanks, and a word of at most 15
// characters, optionally ending in "@" and a duration (0.25 s unless
// given). The words: "UP", "DOWN", "LEFT", "RIGHT", "START", "BACK" (the
// buttons), "A", "B", "X", "Y", "LT", "RT" (their analog bytes at 255), and
// L or R, X or Y, "+" or "-" and an optional percentage (a stick axis at
// that share of full deflection, 100 unless given). Any other word
// schedules an entry that presses nothing.
#pragma once

#include "input/pad.h"

#include <cstddef>
#include <cstdint>

struct pad_script_entry {
    double start;
    double duration;
    uint16_t buttons;       // ORed into the state
    uint8_t analog[8];      // a non-zero byte replaces the state's
    int16_t sticks[4];      // left x, left y, right x, right y
    uint32_t sticks_given;  // a non-zero stick value replaces the state's
    char name[16];          // the word as written, without its duration
    uint32_t delivered;     // announced
    uint32_t unused;
};
static_assert(sizeof(pad_script_entry) == 64);
static_assert(offsetof(pad_script_entry, analog) == 18 && offsetof(pad_script_entry, sticks) == 26 &&
              offsetof(pad_script_entry, sticks_given) == 36 && offsetof(pad_script_entry, name) == 40 &&
              offsetof(pad_script_entry, delivered) == 56);

inline constexpr int k_pad_script_max = 64;
inline constexpr double k_pad_script_duration = 0.25;

// Parses a script into at most max entries; the count. The list ends at
// the first entry without a start time or without a word.
int pad_script_parse(const char* text, pad_script_entry* entries, int max);

// The state at time now, from the entries whose half-open window
// [start, start + duration) holds it: buttons ORed, non-zero analog bytes
// and given sticks replacing. The state is zeroed first; its packet number
// is left to the caller. Each entry is announced the first time it is
// delivered ("[PAD] %s delivered at %.1fs").
void pad_script_apply(pad_script_entry* entries, int count, double now, xbox_pad_state* state);

// s_pad_script: VLYN_PAD_SCRIPT read once ("[PAD] script: %d scheduled
// presses" when it is set), and its entries.
void pad_script_read();
int pad_script_count();
pad_script_entry* pad_script_entries();
