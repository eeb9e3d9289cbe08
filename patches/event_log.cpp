// The talk and event logs.
#include "patches/event_log.h"

#include "gpu/kelvin_methods.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/mission_log.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One command is 21 words: the address and count of its conditions at +0 and +4, the address and
// count of its sets at +8 and +0xC, the op at +0x10, then its arguments. Entry 3 of a list
// therefore starts 252 bytes in.
constexpr uint32_t k_command_bytes = 84;

// The switch is looked up at the first call and the answer kept, so the overrides can ask on each
// call at little cost, and a later change of the switch has no effect.
bool talk_log() {
    static const bool on = switch_present("VLYN_TALK_LOG");
    return on;
}
// The seconds between two position lines of one character. Text that atof cannot read as a number
// gives 0, which character_position_log takes as off, as it does a negative value.
double evt_log() {
    static const double seconds = switch_present("VLYN_EVT_LOG") ? atof(switch_text("VLYN_EVT_LOG")) : 0;
    return seconds;
}

// The address is 64 bits wide so that a guest pointer plus an offset is tested as its true sum:
// 0xFFFFFFFC + 8 stays 0x100000004 instead of wrapping to 4.
bool readable(uint64_t address, uint64_t bytes) { return script_span_ok(address, bytes); }
// A word that may lie anywhere: 0 when the host cannot read it.
uint32_t word_or_0(uint64_t address) { return readable(address, 4) ? guest_word(uint32_t(address)) : 0; }

double now() { return vlyn_launch_seconds(); }

// Up to max flag words of a command's conditions or sets, each as its
// bank, flag number and value, stopping at one outside guest memory.
void print_words(uint32_t address, uint32_t count, uint32_t max) {
    for (uint32_t i = 0; i < count && i < max; i++) {
        if (!readable(uint64_t(address) + 4 * i, 4)) break;
        const uint32_t w = guest_word(address + 4 * i);
        fprintf(stderr, " [b%u f%u =%u]", flag_bank(w), flag_number(w), flag_value(w));
    }
}
// Reads the command's first four words unchecked, so the caller must have found the whole record
// readable. The lists they lead to are checked word by word in print_words, and at most 12 words
// of each are shown.
void print_conds_and_sets(uint32_t command) {
    print_words(guest_word(command + 0), guest_word(command + 4), 12);
    fprintf(stderr, "; sets");
    print_words(guest_word(command + 8), guest_word(command + 0xC), 12);
}

// ---- the event-change table ----

struct change_row {
    // caller, code and argument form the key, and result is the last answer seen for it. The used
    // word marks a filled row, because a code or argument of 0 is a valid part of a key.
    uint32_t caller, code, argument, result, used;
};
// Must stay a power of two: the probe wraps by masking with the count less one.
constexpr uint32_t k_change_rows = 512;
change_row s_changes[k_change_rows];

// Whether the result is new for the key; the table never forgets a key,
// and when it is full every key it does not hold counts as new.
bool changed(uint32_t caller, uint32_t code, uint32_t argument, uint32_t result) {
    // The hash only picks where the search starts. The probe then goes row by row and wraps, so a
    // start at 510 looks at 510, 511, 0 and on until it has seen the whole table.
    const uint32_t start = (caller * 433 ^ code * 55 ^ argument * 97) & (k_change_rows - 1);
    for (uint32_t i = 0; i < k_change_rows; i++) {
        change_row& r = s_changes[(start + i) & (k_change_rows - 1)];
        // An empty row ends the search: rows are never freed, so a key already stored would have
        // been met before the gap.
        if (!r.used) {
            r = {caller, code, argument, result, 1};
            return true;
        }
        if (r.caller == caller && r.code == code && r.argument == argument) {
            // Only a change of answer counts: a query that gives 0, 0, 1 from one caller is
            // reported at the first and third call.
            if (r.result == result) return false;
            r.result = result;
            return true;
        }
    }
    return true;
}

// The return address and arguments are copied before the body, whose return moves the guest stack;
// the result is in EAX only after it. With the log off, the body is all that runs.
void event_call(recomp_func body, const char* what, bool command) {
    if (!talk_log()) return body();
    const uint32_t from = arg(0), code = arg(1), argument = arg(2);
    body();
    // Commands and queries share one table, so the top bit keeps them apart: query 5 is stored as
    // code 5, command 5 as 0x80000005.
    if (!changed(from, command ? code | 0x80000000u : code, argument, g_eax)) return;
    fprintf(stderr, "%s t=%.2f flip %u %s %u arg %u (0x%X) -> %u from %08X\n", command ? "[EVCMD]" : "[EVQRY]", now(),
            nv2a_gl_flips(), what, code, argument, argument, g_eax, from);
    fflush(stderr);
}

// ---- the trigger-entry table ----

struct seen_row {
    // held is 1 when the entry's conditions held at its last step. A list of 0 marks a free row.
    uint32_t list, index, held;
};
// A power of two as well, for the same masking.
constexpr uint32_t k_seen_rows = 1024;
seen_row s_seen[k_seen_rows];

// Finds the row of a list entry or claims a free one. Once all rows belong to other entries, the
// row at the hash is returned with its key unchanged, so from then on entries can share one held
// value.
seen_row& seen(uint32_t list, uint32_t index) {
    const uint32_t start = (list * 433 ^ index * 97) & (k_seen_rows - 1);
    for (uint32_t i = 0; i < k_seen_rows; i++) {
        seen_row& r = s_seen[(start + i) & (k_seen_rows - 1)];
        if (r.list == 0) {
            // A new row starts as not held, so an entry whose conditions already hold is reported
            // the first time it is stepped.
            r = {list, index, 0};
            return r;
        }
        if (r.list == list && r.index == index) return r;
    }
    return s_seen[start];
}

// A command's conditions against the global flag set: none hold; an
// unusable word or one outside guest memory does not.
bool conditions_hold(uint32_t command) {
    const uint32_t count = guest_word(command + 4), at = guest_word(command + 0);
    if (count == 0) return true;
    if (at < k_min_guest_pointer) return false;
    // All conditions must hold, so the first that fails settles the answer. Only the first 16 are
    // looked at, which bounds the loop when the count is nonsense.
    for (uint32_t i = 0; i < count && i < 16; i++) {
        if (!readable(uint64_t(at) + 4 * i, 4)) return false;
        if (flag_holds(k_game_flag_owner, guest_word(at + 4 * i)) != 1) return false;
    }
    return true;
}

// The header each listing printed last, one for the script step and one for the blocking trigger,
// so that neither suppresses the other. Only the latest is remembered: headers A, B, A list A
// twice.
uint32_t s_script_header, s_listed_header;

// ---- the character tables ----

struct char_time {
    // next is the launch time from which the character may be logged again; a character of 0 marks
    // a free row.
    uint32_t character;
    double next;
};
char_time s_char_times[64];
// The four talk words as last printed for the character, in the order of k_talk_words.
struct talk_slot {
    uint32_t character, words[4];
};
talk_slot s_talk_slots[16];
// The order must match the labels in the format string of talk_point_log, which prints the words
// by position.
constexpr uint32_t k_talk_words[4] = {0x308, 0x2F8, 0x2DC, 0x2E0};
constexpr uint32_t k_character_bytes = 0xCB0;

void character_position_log(uint32_t c) {
    const double every = evt_log();
    if (every <= 0 || !readable(c, k_character_bytes)) return;
    char_time* row = nullptr;
    for (char_time& r : s_char_times)
        if (r.character == c) row = &r;
    if (!row)
        for (char_time& r : s_char_times)
            if (!row && r.character == 0) row = &r;
    if (!row) {
        // With all 64 rows taken the whole table is cleared, so the other characters lose their
        // times too and each is logged at its next call.
        memset(s_char_times, 0, sizeof s_char_times);
        row = &s_char_times[0];
    }
    if (row->character != c) *row = {c, 0};
    const double t = now();
    if (t < row->next) return;
    // Counted from this line, not from the time it was due: with an interval of 0.5, a line at
    // 10.7 that was due at 10.5 makes the next one due at 11.2.
    row->next = t + every;
    fprintf(stderr, "[EVTCHAR] t=%.2f flip %u char %08X at (%.2f %.2f %.2f)\n", t, nv2a_gl_flips(), c,
            guest_f32(c + k_player_position), guest_f32(c + k_player_position + 4),
            guest_f32(c + k_player_position + 8));
    fflush(stderr);
}

void talk_point_log(uint32_t c) {
    if (!talk_log() || !readable(c, k_character_bytes)) return;
    talk_slot* slot = nullptr;
    for (talk_slot& s : s_talk_slots)
        if (s.character == c) slot = &s;
    // A new slot stores the first word inverted, so 0 is kept as FFFFFFFF. The comparison below is
    // then sure to differ, and the character's starting state is printed once.
    if (!slot) {
        for (talk_slot& s : s_talk_slots)
            if (!slot && s.character == 0) slot = &s;
        // Slots are not given back, so after 16 characters any further one goes unlogged.
        if (!slot) return;
        *slot = {c, {~guest_word(c + k_talk_words[0]), 0, 0, 0}};
        for (uint32_t i = 1; i < 4; i++) slot->words[i] = guest_word(c + k_talk_words[i]);
    }
    uint32_t w[4];
    bool differs = false;
    // The loop does not stop at the first difference, because the line and the saved copy need all
    // four words.
    for (uint32_t i = 0; i < 4; i++) {
        w[i] = guest_word(c + k_talk_words[i]);
        differs = differs || w[i] != slot->words[i];
    }
    if (!differs) return;
    fprintf(stderr, "[TALKPT] t=%.2f flip %u char %08X at (%.1f %.1f %.1f): +308=%08X +2F8=%08X +2DC=%08X +2E0=%08X\n",
            now(), nv2a_gl_flips(), c, guest_f32(c + k_player_position), guest_f32(c + k_player_position + 4),
            guest_f32(c + k_player_position + 8), w[0], w[1], w[2], w[3]);
    fflush(stderr);
    memcpy(slot->words, w, sizeof w);
}

// ---- the zone logs ----

constexpr uint32_t k_zone_from_first = 0x0006C6E0, k_zone_from_end = 0x0006C840;
// Return addresses of the two calls whose zone lies 0xE0 into its region; for the other callers it
// is 0x50.
constexpr uint32_t k_zone_from_far[2] = {0x0006C7E2, 0x0006C769};
// Tests in the first 60 seconds after launch are not logged and do not use up the line budgets.
constexpr double k_zone_delay = 60;
// Lines allowed for the whole run, counted apart so that frequent outside results cannot use up
// the inside ones.
constexpr uint32_t k_zone_inside_budget = 24, k_zone_outside_budget = 12;
uint32_t s_zone_inside, s_zone_outside, s_inzone_zero;

}  // namespace

void vlyn_dump_entries(const char* name, uint32_t list, uint32_t count) {
    fprintf(stderr, "[LIST] %s: %u entries at %08X\n", name, count, list);
    // The heading above is printed even for an empty list or a pointer too low to be one; the
    // entries are skipped then. At most 256 are shown, ending early at the first that cannot be
    // read.
    if (list > 0xFFFF && count != 0) {
        for (uint32_t i = 0; i < count && i < 256; i++) {
            const uint64_t c = uint64_t(list) + uint64_t(k_command_bytes) * i;
            if (!readable(c, k_command_bytes)) break;
            const uint32_t at = uint32_t(c);
            fprintf(stderr, "[LIST]   %s #%-3u op 0x%02X args %08X %08X %08X %08X %08X %08X; conds", name, i,
                    guest_word(at + 0x10), guest_word(at + 0x14), guest_word(at + 0x18), guest_word(at + 0x1C),
                    guest_word(at + 0x20), guest_word(at + 0x24), guest_word(at + 0x28));
            print_conds_and_sets(at);
            fprintf(stderr, "\n");
        }
    }
    fflush(stderr);
}

// The talk event's start (ECX the talk owner, the event the first
// argument).
void sub_00038460() {
    if (talk_log()) {
        const uint32_t self = g_ecx;
        // Read before the body runs, so it is the event from before this start. An unreadable word
        // shows as 4294967295.
        const uint32_t was = readable(uint64_t(self) + 0x1578, 4) ? guest_word(self + 0x1578) : 0xFFFFFFFF;
        fprintf(stderr,
                "[TALK] t=%.1f flip %u: start talk event %u (was %u) this=%08X from %08X  stack %08X %08X %08X %08X "
                "%08X %08X\n",
                now(), nv2a_gl_flips(), arg(1), was, self, arg(0), arg(2), arg(3), arg(4), arg(5), arg(6), arg(8));
        fflush(stderr);
    }
    sub_00038460_gen();
}

// The event command and the event query (code, argument).
void sub_000256A0() { event_call(sub_000256A0_gen, "cmd", true); }
void sub_000256C0() { event_call(sub_000256C0_gen, "query", false); }

// The script runner's step (ECX the runner).
void sub_0005B3F0() {
    const uint32_t runner = g_ecx;
    if (!talk_log() || !readable(runner, k_script_header + 4)) return sub_0005B3F0_gen();
    const uint32_t header = guest_word(runner + k_script_header);
    // A header is listed once, when it first differs from the last one listed. One that cannot be
    // read is not remembered, so it is tried again at the next step.
    if (readable(header, 0x200) && header != s_script_header) {
        const uint32_t list = guest_word(header + k_setup_list), count = guest_word(header + k_setup_list + 4);
        fprintf(stderr, "[SCRIPT] t=%.2f runner %08X header %08X: %u entries at %08X\n", now(), runner, header, count,
                list);
        if (list > 0xFFFF && count != 0) {
            for (uint32_t i = 0; i < count && i < 512; i++) {
                const uint64_t c = uint64_t(list) + uint64_t(k_command_bytes) * i;
                if (!readable(c, k_command_bytes)) break;
                const uint32_t at = uint32_t(c), op = guest_word(at + 0x10);
                fprintf(stderr, "[SCRIPT]   #%-3u op %3u (0x%02X)", i, op, op);
                for (uint32_t k = 0; k < 21; k++) fprintf(stderr, " %08X", guest_word(at + 4 * k));
                const uint32_t conds = guest_word(at + 0), n = guest_word(at + 4);
                // Conditions are printed only for a count of 1 to 15, so a nonsense count neither
                // floods the line nor overflows the size passed to the check.
                if (n >= 1 && n <= 15 && readable(conds, 4 * n)) {
                    fprintf(stderr, "  conds:");
                    for (uint32_t k = 0; k < n; k++) fprintf(stderr, " %08X", guest_word(conds + 4 * k));
                }
                fprintf(stderr, "\n");
            }
        }
        fflush(stderr);
        s_script_header = header;
    }
    // The index is read on both sides of the body, and a step that leaves it where it was prints
    // nothing.
    const uint32_t before = guest_word(runner + k_script_pc);
    sub_0005B3F0_gen();
    const uint32_t after = guest_word(runner + k_script_pc);
    if (after == before) return;
    fprintf(stderr, "[SCRIPT] t=%.2f flip %u index %u -> %u, returned %d\n", now(), nv2a_gl_flips(), before, after,
            int32_t(g_eax));
    fflush(stderr);
}

// The event flag set (ECX the flag owner, the flag word the first
// argument).
void sub_00039BE0() {
    const uint32_t owner = g_ecx, w = arg(1), from = arg(0);
    const uint32_t n = flag_number(w);
    // A bank is an array of 32-bit words with one bit for each flag: flag 70 is bit 6 of the word
    // at byte 8.
    const uint64_t at = uint64_t(flag_bank_address(owner, flag_bank(w))) + 4 * (n >> 5);
    if (!talk_log() || !flag_usable(w) || !readable(owner, 4) || !readable(at, 4)) return sub_00039BE0_gen();
    const uint32_t before = (guest_word(uint32_t(at)) >> (n & 31)) & 1;
    sub_00039BE0_gen();
    const uint32_t after = (guest_word(uint32_t(at)) >> (n & 31)) & 1;
    // Setting a flag to the value it already has is not logged.
    if (after == before) return;
    fprintf(stderr, "[FLAG] t=%.2f flip %u bank %u flag %u := %u (cond %08X) from %08X\n", now(), nv2a_gl_flips(),
            flag_bank(w), n, after, w, from);
    fflush(stderr);
}

// The trigger list's step (ECX the runner; the list and the entry index).
void sub_000585E0() {
    const uint32_t runner = g_ecx, list = arg(1), index = arg(2);
    const uint64_t entry = uint64_t(list) + uint64_t(k_command_bytes) * index;
    if (!talk_log() || list < k_min_guest_pointer || !readable(entry, k_command_bytes)) return sub_000585E0_gen();
    const uint32_t c = uint32_t(entry);
    // Taken before the body: a change of this word from 0 to non-zero across the body is what
    // counts as the entry firing. If it cannot be read it gives 0 and no [TRIGGER] line follows.
    const uint32_t noted = word_or_0(uint64_t(runner) + 0x238);
    // Tested before the body, which may itself change flags.
    const bool hold = conditions_hold(c);
    seen_row& row = seen(list, index);
    // Reports only the moment the conditions begin to hold: steps of no, yes, yes, no, yes print
    // at the second and the fifth.
    if (hold && row.held == 0) {
        fprintf(stderr, "[ENTRY] t=%.2f flip %u list %08X #%u op %u (0x%X) args %08X %08X %08X %08X %08X %08X; conds",
                now(), nv2a_gl_flips(), list, index, guest_word(c + 0x10), guest_word(c + 0x10), guest_word(c + 0x14),
                guest_word(c + 0x18), guest_word(c + 0x1C), guest_word(c + 0x20), guest_word(c + 0x24),
                guest_word(c + 0x28));
        print_conds_and_sets(c);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    row.held = hold ? 1 : 0;
    sub_000585E0_gen();
    if (noted != 0 || word_or_0(uint64_t(runner) + 0x238) == 0) return;
    fprintf(stderr, "[TRIGGER] t=%.2f flip %u list %08X entry #%u op %u (0x%X) arg %u (0x%X) fired; conds", now(),
            nv2a_gl_flips(), list, index, guest_word(c + 0x10), guest_word(c + 0x10), guest_word(c + 0x14),
            guest_word(c + 0x14));
    print_conds_and_sets(c);
    fprintf(stderr, "\n");
    fflush(stderr);
}

// The character's talk point (ECX the character).
void sub_00080BD0() {
    // ECX is saved first because the body may overwrite it. Both logs run after the body and so
    // show the state it leaves.
    const uint32_t c = g_ecx;
    sub_00080BD0_gen();
    character_position_log(c);
    talk_point_log(c);
}

// The talk window's opening (ECX the display; seven stack arguments).
void sub_0006D9A0() {
    if (talk_log()) {
        fprintf(stderr,
                "[TALKOPEN] t=%.2f flip %u display %08X from %08X args %08X %08X %08X talk=%d shot=%d %08X %08X\n",
                now(), nv2a_gl_flips(), g_ecx, arg(0), arg(1), arg(2), arg(3), int32_t(arg(4)), int32_t(arg(5)), arg(6),
                arg(7));
        fflush(stderr);
    }
    sub_0006D9A0_gen();
}

// The script's talk operation (ECX the script).
void sub_00052780() {
    if (talk_log()) {
        fprintf(stderr, "[TALKOP] t=%.2f flip %u script talk op, this=%08X from %08X\n", now(), nv2a_gl_flips(), g_ecx,
                arg(0));
        fflush(stderr);
    }
    sub_00052780_gen();
}

// The blocking trigger (ECX the runner).
void sub_00057DE0() {
    const uint32_t runner = g_ecx;
    // The span reaches just past the word at +0xFB8 that is read after the body.
    if (!talk_log() || !readable(runner, 0xFBC)) return sub_00057DE0_gen();
    const uint32_t header = guest_word(runner + k_script_header);
    const bool header_ok = readable(header, 0x200);
    if (header_ok && header != s_listed_header) {
        vlyn_dump_entries("blocking", guest_word(header + k_blocking_list), guest_word(header + k_blocking_list + 4));
        vlyn_dump_entries("trigger", guest_word(header + k_trigger_list), guest_word(header + k_trigger_list + 4));
        s_listed_header = header;
    }
    sub_00057DE0_gen();
    if (int32_t(g_eax) < 0) return;
    int entry = -1;
    if (header_ok) {
        // The current entry's address is read after the body and turned into an index: 0xA8 bytes
        // past the list's start is 168 / 84, entry 2. The index stays -1 when the header is
        // unreadable, the list is null or the address lies before it.
        const uint32_t list = guest_word(header + k_blocking_list), current = guest_word(runner + 0xFB8);
        if (list != 0 && current >= list) entry = int((current - list) / k_command_bytes);
    }
    fprintf(stderr, "[BLOCK] t=%.2f flip %u returned op 0x%02X, entry #%d\n", now(), nv2a_gl_flips(), g_eax, entry);
    fflush(stderr);
}

// The zone test (point, zone). The region's words and the point's words
// beyond its position are read only where guest RAM holds them: a zone
// near the end of RAM has its region past it.
void sub_0004A6F0() {
    const uint32_t from = arg(0), point = arg(1), zone = arg(2);
    sub_0004A6F0_gen();
    if (!talk_log() || from < k_zone_from_first || from >= k_zone_from_end || now() < k_zone_delay) return;
    // 0x90 bytes hold the six points (72 bytes) and, after them, the six vectors that the loop
    // below pairs with them.
    if (!readable(point, 12) || zone <= 0xFFFF || !readable(zone, 0x90)) return;
    const bool inside = g_eax != 0;
    uint32_t& spent = inside ? s_zone_inside : s_zone_outside;
    if (spent >= (inside ? k_zone_inside_budget : k_zone_outside_budget)) return;
    spent++;
    float p[3];
    guest_vec3(point, p);
    fprintf(stderr, "[ZONE] t=%.2f %s from %08X point %08X (%.1f %.1f %.1f) zone %08X dots", now(),
            inside ? "INSIDE" : "outside", from, point, p[0], p[1], p[2], zone);
    for (uint32_t k = 0; k < 6; k++) {
        float q[3], n[3];
        guest_vec3(zone + 12 * k, q);
        guest_vec3(zone + 72 + 12 * k, n);
        // The offset from the tested point to the zone's point, measured along the paired vector:
        // with the zone's point at x = 10, the tested one at x = 4 and the vector (1, 0, 0) it
        // prints 6.0.
        fprintf(stderr, " %.1f", (q[0] - p[0]) * n[0] + (q[1] - p[1]) * n[1] + (q[2] - p[2]) * n[2]);
    }
    float q0[3], n0[3];
    guest_vec3(zone, q0);
    guest_vec3(zone + 72, n0);
    // Steps back from the zone to the start of its region: zone 00400150 gives 00400100, or
    // 00400070 for the two far callers. The zone is above 0xFFFF here, so the subtraction cannot
    // go below zero.
    const uint64_t reg = uint64_t(zone) - (from == k_zone_from_far[0] || from == k_zone_from_far[1] ? 0xE0 : 0x50);
    fprintf(stderr,
            "  p0 (%.1f %.1f %.1f) n0 (%.2f %.2f %.2f)  reg %08X id=%u task=%u param=%u type=%u shot=%d | probe idx=%d "
            "+24=%u +28=%u +2C=%u +30=%u\n",
            q0[0], q0[1], q0[2], n0[0], n0[1], n0[2], uint32_t(reg), word_or_0(reg + 0x178), word_or_0(reg + 0x17C),
            word_or_0(reg + 0x184), word_or_0(reg + 8), int32_t(word_or_0(reg + 0xC)),
            int32_t(word_or_0(uint64_t(point) + 0xC)), word_or_0(uint64_t(point) + 0x24),
            word_or_0(uint64_t(point) + 0x28), word_or_0(uint64_t(point) + 0x2C), word_or_0(uint64_t(point) + 0x30));
    fflush(stderr);
}

// The in-zone test (ECX the object; two arguments).
void sub_0006C680() {
    const uint32_t object = g_ecx, from = arg(0), a = arg(1), b = arg(2);
    sub_0006C680_gen();
    if (!talk_log() || !readable(object, 8)) return;
    // Only the first four zero answers of the run are printed. Non-zero answers are not limited
    // and do not advance the counter.
    if (g_eax == 0 && s_inzone_zero++ >= 4) return;
    fprintf(stderr, "[INZONE] t=%.2f flip %u (%u, %u) -> %u from %08X; regs:", now(), nv2a_gl_flips(), a, b, g_eax,
            from);
    uint32_t region = guest_word(object + 4);
    // Follows the regions through their next pointer at +0x18C, the last word of the 400 bytes
    // checked. The limit of 16 also ends the walk if the links form a loop.
    for (uint32_t i = 0; i < 16 && region > 0xFFFF && readable(region, 400); i++) {
        fprintf(stderr, " [%08X id=%u task=%u in=%u]", region, guest_word(region + 0x178), guest_word(region + 0x17C),
                guest_word(region + 0x180));
        region = guest_word(region + 0x18C);
    }
    fprintf(stderr, "\n");
    fflush(stderr);
}
