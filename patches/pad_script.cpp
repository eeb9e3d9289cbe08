/*
 * Turns a line of text into timed presses and plays them back as controller states.
 * pad_script_read parses the switch once into a fixed table; the count and the entries are then
 * handed to pad_script_apply, which builds a state for a given time. The read must come first,
 * since until then the count is 0. Entries also remember whether they were announced, so applying
 * them changes them.
 */
#include "patches/pad_script.h"

#include "host/switches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t k_word_max = 15;

pad_script_entry s_pad_script[k_pad_script_max];
// -1 means the switch has not been looked up yet; 0 means it was, and gave no entries.
int s_count = -1;

bool separator(char c) { return c == ' ' || c == ';'; }

struct named {
    const char* word;
    uint16_t buttons;
    int analog;  // -1 none
};
// The last number is an index into the state's analog bytes; 4 and 5 have no word here.
constexpr named k_words[] = {
    {"UP", 0x01, -1},    {"DOWN", 0x02, -1}, {"LEFT", 0x04, -1}, {"RIGHT", 0x08, -1},
    {"START", 0x10, -1}, {"BACK", 0x20, -1}, {"A", 0, 0},        {"B", 0, 1},
    {"X", 0, 2},         {"Y", 0, 3},        {"LT", 0, 6},       {"RT", 0, 7},
};

// A stick word: L or R, X or Y, + or -, then digits or nothing.
bool stick_word(const char* w, pad_script_entry* e) {
    // The tests run left to right and stop at the first mismatch, so a short word such as "L"
    // fails at its terminator and nothing beyond it is read.
    if ((w[0] != 'L' && w[0] != 'R') || (w[1] != 'X' && w[1] != 'Y') || (w[2] != '+' && w[2] != '-')) return false;
    long percent = 100;
    if (w[3] != '\0') {
        char* end = nullptr;
        percent = strtol(w + 3, &end, 10);
        // strtol would take a second sign or a leading blank by itself, so "LX+-5" is turned down
        // here.
        if (*end != '\0' || w[3] == '+' || w[3] == '-' || w[3] == ' ') return false;
        percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    }
    // Whole-number division drops the fraction: 50 percent gives 1638350 / 100 = 16383. The
    // largest value is 32767, so negating it still fits.
    const int16_t value = int16_t(percent * 32767 / 100);
    // "RY-50" lands in slot 2 + 1 = 3 as -16383.
    e->sticks[(w[0] == 'R' ? 2 : 0) + (w[1] == 'Y' ? 1 : 0)] = int16_t(w[2] == '-' ? -value : value);
    e->sticks_given = 1;
    return true;
}

void meaning(const char* w, pad_script_entry* e) {
    for (const named& n : k_words) {
        if (strcmp(w, n.word) != 0) continue;
        e->buttons = n.buttons;
        if (n.analog >= 0) e->analog[n.analog] = 255;
        return;
    }
    stick_word(w, e);  // anything else presses nothing
}

}  // namespace

int pad_script_parse(const char* text, pad_script_entry* entries, int max) {
    int n = 0;
    const char* p = text;
    while (n < max) {
        while (separator(*p)) p++;
        if (*p == '\0') break;
        char* end = nullptr;
        const double start = strtod(p, &end);
        if (end == p) break;
        p = end;
        while (*p == ' ') p++;
        // The word runs to its separator; what passes 15 characters is
        // dropped with it, rather than read as an entry of its own.
        char word[k_word_max + 1] = {};
        size_t length = 0;
        for (; *p != '\0' && !separator(*p); p++)
            if (length < k_word_max) word[length++] = *p;
        // Leaves before n is raised, so a start time without a word adds no half-filled entry.
        if (length == 0) break;
        pad_script_entry& e = entries[n++];
        memset(&e, 0, sizeof e);
        e.start = start;
        e.duration = k_pad_script_duration;
        if (char* at = strchr(word, '@')) {
            *at = '\0';
            // An "@" with no number after it gives no duration: the default.
            if (at[1] != '\0') e.duration = atof(at + 1);
        }
        // Both arrays hold 16 bytes and the word always ends in a zero, so the name does too. For
        // "A@2" the "@" is a zero by now and the name prints as "A".
        memcpy(e.name, word, sizeof e.name);
        meaning(word, &e);
    }
    return n;
}

void pad_script_apply(pad_script_entry* entries, int count, double now, xbox_pad_state* state) {
    memset(state, 0, sizeof *state);
    int16_t* const sticks[4] = {&state->lx, &state->ly, &state->rx, &state->ry};
    for (int i = 0; i < count; i++) {
        pad_script_entry& e = entries[i];
        if (!(e.start <= now && now < e.start + e.duration)) continue;
        state->buttons |= e.buttons;
        // Where two active entries set the same byte, the later in the list wins; zeros are passed
        // over so that "A" and "B" can be held together.
        for (int k = 0; k < 8; k++)
            if (e.analog[k] != 0) state->analog[k] = e.analog[k];
        if (e.sticks_given)
            for (int k = 0; k < 4; k++)
                if (e.sticks[k] != 0) *sticks[k] = e.sticks[k];
        if (!e.delivered) {
            e.delivered = 1;
            fprintf(stderr, "[PAD] %s delivered at %.1fs\n", e.name, now);
            fflush(stderr);
        }
    }
}

void pad_script_read() {
    // Marked as read before the lookup, so an unset switch is not looked up again.
    if (s_count >= 0) return;
    s_count = 0;
    const char* text = switch_text("VLYN_PAD_SCRIPT");
    if (!text) return;
    s_count = pad_script_parse(text, s_pad_script, k_pad_script_max);
    fprintf(stderr, "[PAD] script: %d scheduled presses\n", s_count);
    fflush(stderr);
}

int pad_script_count() { return s_count > 0 ? s_count : 0; }
pad_script_entry* pad_script_entries() { return s_pad_script; }
