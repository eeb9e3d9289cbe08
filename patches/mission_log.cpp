// The script dump and the mission-file requests.
#include "patches/mission_log.h"

#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prints a mission's script against the live flag set, and logs the game's mission-file requests
// with an optional redirect to another mission. On the dump side mscript_dump finds the script
// header and hands its two lists to mscript_list, which asks flag_holds about each condition. On
// the request side both overrides go through mission_hook before the translated body, so that an
// id rewritten on the guest stack is in place when the body starts. The redirect pairs are parsed
// once, at the first request, and kept in file statics.
constexpr uint32_t k_command_bytes = 84, k_list_max = 400, k_words_max = 16;
constexpr uint32_t k_header_bytes = 0x200;
constexpr uint32_t k_bank_words = 16;
// Bank 0 lies apart; banks 1 to 3 follow each other 0x40 bytes apart, which is 16 words of 32
// flags, the 512 flags that flag_usable admits.
constexpr uint32_t k_bank_offsets[4] = {0x6A14, 0x18, 0x58, 0x98};

bool readable(uint64_t address, uint64_t bytes) { return script_span_ok(address, bytes); }

constexpr uint32_t k_logged_max = 32;
constexpr uint32_t k_stack_window = 64, k_stack_refs = 8, k_ref_first = 0x00011001, k_ref_end = 0x00138000;
mission_redirect s_redirects[k_mission_redirects_max];
uint32_t s_redirect_count;
double s_redirect_start;
// Ids already printed. Once 32 are held, further ids go unprinted but are still redirected.
uint32_t s_logged[k_logged_max], s_logged_count;
uint32_t s_last_manager;
bool s_read;

void read_redirects() {
    if (const char* text = switch_text("VLYN_MISSION"))
        s_redirect_count = mission_redirects_parse(text, s_redirects, &s_redirect_start);
}

}  // namespace

bool script_span_ok(uint64_t address, uint64_t bytes) {
    // The sum is taken in 64 bits, so a span near the top of the 32-bit range cannot wrap to a low
    // address; only then is the address narrowed.
    return address >= k_min_guest_pointer && address + bytes < k_game_ram_limit &&
           guest_data_span_ok(uint32_t(address), bytes);
}

// "1203:1304@20" gives one pair, 0x000C0003 to 0x000D0004, and start 20. A malformed pair ends the
// list but keeps the pairs before it.
uint32_t mission_redirects_parse(const char* text, mission_redirect* out, double* start) {
    // A value below 0x10000 is the decimal XXYY of the file name.
    auto mission_of = [](int value) {
        // 1203 splits into 12 and 3, giving 12 << 16 | 3; a value of 0x10000 or more is taken as a
        // finished id.
        const uint32_t v = uint32_t(value);
        return v < 0x10000 ? (v / 100) << 16 | v % 100 : v;
    };
    uint32_t count = 0;
    const char* p = text;
    while (count < k_mission_redirects_max) {
        int from = 0, to = 0, used = 0;
        // %n is not counted in sscanf's result, so 2 means both numbers were read, and used tells
        // how far to advance.
        if (sscanf(p, "%i:%i%n", &from, &to, &used) != 2) break;
        out[count++] = {mission_of(from), mission_of(to)};
        p += used;
        const char* comma = strchr(p, ',');
        const char* at = strchr(p, '@');
        // A comma behind the "@" belongs to no pair, so the list ends there.
        if (!comma || (at && at < comma)) break;
        p = comma + 1;
    }
    // Searched from the start of the text, so the time is found however the pair loop ended.
    const char* at = strchr(text, '@');
    *start = at ? atof(at + 1) : 0;
    return count;
}

// The mask keeps the index inside the table; flag_holds turns away banks 4 to 7 before they get
// here.
uint32_t flag_bank_address(uint32_t owner, uint32_t bank) { return owner + k_bank_offsets[bank & 3]; }

int flag_holds(uint32_t owner, uint32_t word) {
    if (!flag_usable(word)) return -1;
    const uint32_t n = flag_number(word);
    // Word 0x80129 is bank 1, number 37, value 1: it is tested in the second word of the bank (37
    // >> 5 = 1), bit 5.
    const uint32_t at = flag_bank_address(owner, flag_bank(word)) + 4 * (n >> 5);
    if (!readable(at, 4)) return -1;
    return ((guest_word(at) >> (n & 31)) & 1) == flag_value(word) ? 1 : 0;
}

void mscript_list(const char* name, uint32_t list, uint32_t count) {
    if (list < k_min_guest_pointer || count == 0 || count > k_list_max ||
        !readable(list, uint64_t(count) * k_command_bytes))
        return;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t c = list + i * k_command_bytes;
        // A command holds the condition list and its count at 0 and 4, the set list and its count
        // at 8 and 0xC, the op at 0x10, then sixteen arguments that end at byte 84.
        fprintf(stderr, "[MSCRIPT] %s #%u op %3u |", name, i, guest_word(c + 0x10));
        for (uint32_t a = 0; a < 16; a++) fprintf(stderr, " %X", guest_word(c + 0x14 + 4 * a));
        fprintf(stderr, " | if");
        // Starts true, so a command with no conditions prints TRUE; a flag of unknown state (-1)
        // makes it false, as one that does not hold does.
        bool all = true;
        const uint32_t conds = guest_word(c + 0), cond_count = guest_word(c + 4);
        if (cond_count >= 1 && cond_count <= k_words_max && readable(conds, 4 * cond_count)) {
            for (uint32_t k = 0; k < cond_count; k++) {
                const uint32_t w = guest_word(conds + 4 * k);
                const int held = flag_holds(k_game_flag_owner, w);
                if (held != 1) all = false;
                fprintf(stderr, " %u:%03X=%u(%s)", flag_bank(w),
                        flag_usable(w) ? flag_number(w) & 0x1FF : flag_number(w), flag_value(w),
                        held == 1   ? "y"
                        : held == 0 ? "n"
                                    : "?");
            }
        }
        fprintf(stderr, " -> %s | set", all ? "TRUE" : "false");
        const uint32_t sets = guest_word(c + 8), set_count = guest_word(c + 0xC);
        if (set_count >= 1 && set_count <= k_words_max && readable(sets, 4 * set_count)) {
            for (uint32_t k = 0; k < set_count; k++) {
                const uint32_t w = guest_word(sets + 4 * k);
                fprintf(stderr, " %u:%03X=%u", flag_bank(w), flag_number(w), flag_value(w));
            }
        }
        fprintf(stderr, "\n");
    }
}

void mscript_dump(uint32_t mission, uint32_t state) {
    if (!readable(mission, k_script_header + 4)) return;
    const uint32_t header = guest_word(mission + k_script_header);
    if (!readable(header, k_header_bytes)) return;
    fprintf(stderr, "[MSCRIPT] ---- t=%.1f mission %08X state %u: %u setup commands (pc %u), %u triggers ----\n",
            pad_now(), guest_word(mission + k_flow_mission), state, guest_word(header + k_setup_list + 4),
            guest_word(mission + k_script_pc), guest_word(header + k_trigger_list + 4));
    for (uint32_t bank = 0; bank < 4; bank++) {
        fprintf(stderr, "[MSCRIPT] flags bank %u:", bank);
        const uint32_t at = flag_bank_address(k_game_flag_owner, bank);
        // A bank that cannot be read prints as sixteen zero words, which keeps the line's form.
        for (uint32_t i = 0; i < k_bank_words; i++)
            fprintf(stderr, " %08X", readable(at, 4 * k_bank_words) ? guest_word(at + 4 * i) : 0u);
        fprintf(stderr, "\n");
    }
    mscript_list("setup", guest_word(header + k_setup_list), guest_word(header + k_setup_list + 4));
    mscript_list("trig", guest_word(header + k_trigger_list), guest_word(header + k_trigger_list + 4));
    fflush(stderr);
}

void mission_hook(const char* kind) {
    if (!s_read) {
        s_read = true;
        read_redirects();
    }
    const uint32_t id = arg(1);
    const double now = pad_now();
    bool logged = false;
    // The id alone is compared, not the kind, so a .dat request after a .bin request for the same
    // mission prints no second line.
    for (uint32_t i = 0; i < s_logged_count; i++) logged = logged || s_logged[i] == id;
    if (!logged && s_logged_count < k_logged_max) {
        s_logged[s_logged_count++] = id;
        fprintf(stderr, "[MISSION] t=%.1f %s request mssn%02u%02u (id %08X) mgr %08X from", now, kind, id >> 16,
                id & 0xFFFF, id, g_ecx);
        // This is a plain scan from the return address upward, not a stack walk: any word within
        // the range is printed, so stale values can appear.
        for (uint32_t i = 0, found = 0; i < k_stack_window && found < k_stack_refs; i++) {
            if (!guest_span_ok(g_esp + 4 * i, 4)) break;
            const uint32_t w = guest_word(g_esp + 4 * i);
            if (w < k_ref_first || w >= k_ref_end) continue;
            fprintf(stderr, " %08X", w);
            found++;
        }
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    if (strcmp(kind, ".bin") == 0) s_last_manager = g_ecx;
    for (uint32_t i = 0; i < s_redirect_count; i++) {
        // The first pair that matches decides, and its target is not looked up again: with
        // 1203:1304,1304:1405 a request for 1203 goes to 1304.
        if (s_redirects[i].from != id) continue;
        if (now < s_redirect_start) break;
        const uint32_t to = s_redirects[i].to;
        fprintf(stderr, "[MISSION] t=%.1f %s: redirecting mssn%02u%02u -> mssn%02u%02u\n", now, kind, id >> 16,
                id & 0xFFFF, to >> 16, to & 0xFFFF);
        fflush(stderr);
        // This is the word arg(1) read; it must change before the translated body runs.
        set_guest_word(g_esp + 4, to);
        break;
    }
}

uint32_t mission_last_manager() { return s_last_manager; }

// The mission's .bin and .dat requests (ECX the mission manager, the
// mission id the first stack argument).
void sub_00030490() {
    mission_hook(".bin");
    sub_00030490_gen();
}
void sub_00030690() {
    mission_hook(".dat");
    sub_00030690_gen();
}
