// The player manager and variable logs, the spray-spot log with its spray
// test, and the graffiti-mesh log and skip.
#include "patches/player_log.h"

#include "host/switches.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/translated_bodies.h"

#include <cmath>
#include <cstring>

namespace {

// The player manager's variables and slot objects.
constexpr uint32_t k_manager_bytes = 0x8000, k_slot_objects = 0xC8;
// Four consecutive variables, 0x6D to 0x70 with both ends included: one for each slot, as the slot
// update reads 0x6D + i for i from 0 to 3.
constexpr uint32_t k_watched_first = 0x6D, k_watched_last = 0x70;
// Byte offsets from the guest stack pointer. The scan starts past the three words that arg(0) to
// arg(2) read, looks at up to 157 words (12, 16, ... 636) and stops after ten hits.
constexpr uint32_t k_stack_first = 12, k_stack_last = 636, k_stack_refs = 10;
constexpr uint32_t k_var_ref_first = 0x00011001, k_var_ref_last = 0x0018CB3F;

// The manager is not tested here; the caller must have checked it for k_manager_bytes first.
uint32_t variable(uint32_t manager, uint32_t v) { return guest_word(manager + k_game_variables + 4 * v); }

// The seven words last printed for each slot, in the order of v in sub_000A8370. The two sizes
// must stay the same, as the arrays are compared and copied whole.
uint32_t s_slot_last[4][7];
bool s_slots_started;

// The spray spots.
constexpr uint32_t k_spots_max = 128, k_spot_bytes = 0x100, k_spot_dump_bytes = 192, k_record_bytes = 184;
constexpr uint32_t k_spot_4c = 0x4C, k_spot_50 = 0x50, k_spot_record = 0x54, k_spot_id = 0x58, k_spot_state = 0x60;
constexpr uint32_t k_spot_8c = 0x8C, k_spot_90 = 0x90;
constexpr uint32_t k_desc_bytes = 0x110, k_desc_key = 0x9C, k_desc_next = 0x104, k_desc_parts = 0x94,
                   k_desc_count = 0x98, k_desc_steps = 256;
constexpr uint32_t k_part_bytes = 184, k_part_normals = 72, k_part_timer = 0x90, k_part_position = 0xA0;
constexpr uint32_t k_desc_parts_shown = 10, k_spray_parts = 16;
constexpr uint32_t k_player_bytes = k_player_position + 12;
constexpr double k_spray_repeat = 2.0;

// What was last printed for one spot, found by the spot's guest address. Rows are added on first
// sight and not removed, so an address used again for another spot continues the old row.
struct spot_row {
    uint32_t spot, state, w4c, w50;
    // Zero in a new row, so a description whose four words are all zero prints no line until one
    // of them changes.
    uint32_t desc[4];  // +0xA0, +0xA4, +0xA8, +0xE4 as last printed
    uint32_t signature;
    // False until the first spray line, when signature and signed_at hold nothing to compare with
    // yet.
    bool signed_once;
    double signed_at;
};
spot_row s_spots[k_spots_max];
uint32_t s_spot_count;

// The graffiti meshes.
constexpr uint32_t k_meshes_max = 32, k_mesh_bytes = 0xC0;
// A mesh is printed at most once a second. The negative start makes the first sighting pass that
// test even at time 0, since 0 - (-9) is 9.
constexpr double k_mesh_every = 1.0, k_mesh_start = -9.0;
struct mesh_row {
    uint32_t mesh;
    double printed;
};
mesh_row s_meshes[k_meshes_max];
uint32_t s_mesh_count;

bool spot_log_on() {
    static const bool on = switch_present("VLYN_SPOT_LOG");
    return on;
}

// Expects row to hold the spot's state already. The record is followed only if its whole length is
// readable, so a spot without one gets just the first line.
void spot_new_line(uint32_t spot, const spot_row& row, double now) {
    const float* p = g_rcam.player_position;
    fprintf(stderr, "[SPOT] t=%.1f new %08X id %08X state %u player (%.1f %.1f %.1f) |", now, spot,
            guest_word(spot + k_spot_id), row.state, p[0], p[1], p[2]);
    vlyn_word_dump(stderr, spot, k_spot_dump_bytes);
    fprintf(stderr, "\n");
    const uint32_t record = guest_word(spot + k_spot_record);
    if (guest_pointer_ok(record, k_record_bytes)) {
        fprintf(stderr, "[SPOT]   record %08X:", record);
        vlyn_word_dump(stderr, record, k_record_bytes);
        fprintf(stderr, "\n");
    }
}

// Compares the spot as it is now with its row, prints old and new values together, then moves the
// row on. Without the three stores at the end the same change would print on every update.
void spot_change(uint32_t spot, spot_row& row, double now) {
    const uint32_t state = guest_word(spot + k_spot_state), w4c = guest_word(spot + k_spot_4c),
                   w50 = guest_word(spot + k_spot_50);
    if (state == row.state && w4c == row.w4c && w50 == row.w50) return;
    const float* p = g_rcam.player_position;
    fprintf(stderr,
            "[SPOT] t=%.1f %08X id %08X state %u -> %u, +4C %08X -> %08X, +50 %08X -> %08X, player (%.1f %.1f %.1f)\n",
            now, spot, guest_word(spot + k_spot_id), row.state, state, row.w4c, w4c, row.w50, w50, p[0], p[1], p[2]);
    row.state = state;
    row.w4c = w4c;
    row.w50 = w50;
}

// The description of an id through the game's lists, or 0.
uint32_t spot_description(uint32_t id) {
    // The id's low byte picks one of 256 list heads. For id 0x1234 that is entry 0x34, at byte
    // 0xD0 of the table.
    uint32_t d = guest_word(k_game_spot_lists + 4 * (id & 0xFF));
    if (!guest_pointer_ok(d, k_desc_bytes)) return 0;
    // The step limit ends the walk even if the list loops back on itself; the last return then
    // reports the id as not found.
    for (uint32_t step = 0; step < k_desc_steps; step++) {
        if (guest_word(d + k_desc_key) == id) return d;
        d = guest_word(d + k_desc_next);
        // A null or unreadable link is the end of the list.
        if (!guest_pointer_ok(d, k_desc_bytes)) return 0;
    }
    return 0;
}

// Prints the description only when one of the four words in the tuple has changed. The other words
// on the line, the timers among them, are shown but do not cause a line by themselves.
void description_line(uint32_t spot, uint32_t desc, spot_row& row, double now) {
    const uint32_t tuple[4] = {guest_word(desc + 0xA0), guest_word(desc + 0xA4), guest_word(desc + 0xA8),
                               guest_word(desc + 0xE4)};
    if (memcmp(tuple, row.desc, sizeof tuple) == 0) return;
    const uint32_t count = guest_word(desc + k_desc_count), parts = guest_word(desc + k_desc_parts);
    fprintf(stderr,
            "[SPOT] t=%.1f desc %08X id %08X parts %u: A0 %u A4 %08X A8 %08X B8 %08X BC %08X E4 %u FC %08X | spot "
            "+8C %08X +90 %08X | timers",
            now, desc, guest_word(spot + k_spot_id), count, tuple[0], tuple[1], tuple[2], guest_word(desc + 0xB8),
            guest_word(desc + 0xBC), tuple[3], guest_word(desc + 0xFC), guest_word(spot + k_spot_8c),
            guest_word(spot + k_spot_90));
    const uint32_t shown = count < k_desc_parts_shown ? count : k_desc_parts_shown;
    for (uint32_t i = 0; i < shown && parts >= k_min_guest_pointer; i++) {
        // Worked out in 64 bits so that an address past the 32-bit range is seen rather than
        // wrapped: parts 0xFFFFFF80 with i = 1 gives 0x100000038, and the loop ends.
        const uint64_t part = uint64_t(parts) + uint64_t(i) * k_part_bytes;
        if (part > 0xFFFFFFFFu || !guest_pointer_ok(uint32_t(part), k_part_bytes)) break;
        float at[3];
        guest_vec3(uint32_t(part) + k_part_position, at);
        fprintf(stderr, " %.2f@(%.0f %.0f %.0f)", guest_f32(uint32_t(part) + k_part_timer), at[0], at[1], at[2]);
    }
    fprintf(stderr, "\n");
    memcpy(row.desc, tuple, sizeof tuple);
}

// Tests the player against each part's six planes, each given by a point and a normal, and prints
// the result with the player's and description's words. It changes only the row.
void spray_test(uint32_t spot, uint32_t desc, spot_row& row, double now) {
    const uint32_t player = g_rcam.player;
    if (player == 0 || !guest_pointer_ok(player, k_player_bytes)) return;
    const float* p = g_rcam.player_position;
    const uint32_t count = guest_word(desc + k_desc_count), parts = guest_word(desc + k_desc_parts);
    // At most 16 parts, so that each has its own bit in the 32-bit mask.
    const uint32_t tested = count < k_spray_parts ? count : k_spray_parts;
    uint32_t mask = 0;
    float nearest = 1e9f;
    for (uint32_t i = 0; i < tested && parts >= k_min_guest_pointer; i++) {
        const uint64_t part = uint64_t(parts) + uint64_t(i) * k_part_bytes;
        if (part > 0xFFFFFFFFu || !guest_pointer_ok(uint32_t(part), k_part_bytes)) break;
        float m = 1e9f;
        for (uint32_t j = 0; j < 6; j++) {
            float point[3], normal[3];
            guest_vec3(uint32_t(part) + 12 * j, point);
            guest_vec3(uint32_t(part) + k_part_normals + 12 * j, normal);
            // Distance from the player to the plane along its normal. With a point at x = 5 and
            // normal (1, 0, 0), a player at x = 3 gets 2 and one at x = 7 gets -2.
            const float d =
                (point[0] - p[0]) * normal[0] + (point[1] - p[1]) * normal[1] + (point[2] - p[2]) * normal[2];
            m = std::fmin(m, d);
        }
        // The smallest of the six distances decides: at zero or above the player is on the inner
        // side of all six planes, or exactly on one.
        if (m >= 0) mask |= 1u << i;
        // For a player outside, -m is how far the worst plane is missed. The lowest over the parts
        // is kept, so it turns negative once the player is inside one.
        nearest = std::fmin(nearest, -m);
    }
    const uint32_t id = guest_word(spot + k_spot_id), held = guest_word(player + 0x2C0);
    // A spot is silent unless the player's +0x2C0 word holds its id or the player is inside one of
    // its parts.
    if (held != id && mask == 0) return;
    const uint32_t a4 = guest_word(desc + 0xA4);
    // Folds the words that matter into one for the comparison below. It only serves to notice a
    // change and cannot be taken apart again.
    const uint32_t signature = mask ^ (a4 * 31) ^ (held << 8) ^ (guest_word(player + 0x438) << 20);
    // An unchanged signature prints again only after more than k_spray_repeat seconds, so standing
    // still in a spot does not flood the log.
    if (row.signed_once && signature == row.signature && now - row.signed_at <= k_spray_repeat) return;
    fprintf(stderr,
            "[SPRAY] t=%.2f spot %08X: player at (%.1f %.1f %.1f) +2C0 %08X +438 %u +44C %u +C9C %u +CA0 %u +450 "
            "%08X +468 %08X | inside mask %X (nearest miss %.1f) A4 %08X B4 %08X C4 %u\n",
            now, id, p[0], p[1], p[2], held, guest_word(player + 0x438), guest_word(player + 0x44C),
            guest_word(player + 0xC9C), guest_word(player + 0xCA0), guest_word(player + 0x450),
            guest_word(player + 0x468), mask, nearest, a4, guest_word(desc + 0xB4), guest_word(desc + 0xC4));
    row.signature = signature;
    row.signed_once = true;
    row.signed_at = now;
}

// The five words at a mesh's pointer, when it has room for 32 bytes.
void mesh_words(int offset, uint32_t at) {
    if (!guest_pointer_ok(at, 32)) return;
    fprintf(stderr, " | +%d-> %08X %08X %08X %08X %08X", offset, guest_word(at), guest_word(at + 4), guest_word(at + 8),
            guest_word(at + 12), guest_word(at + 16));
}

// Follows several pointers from the mesh and the game's globals. Each one is tested for the span
// read through it, and a failed test only leaves its part of the line out.
void mesh_line(uint32_t mesh, double now) {
    fprintf(stderr, "[GRF] t=%.2f mesh %08X: +0 %08X +4 %08X +8 %08X", now, mesh, guest_word(mesh),
            guest_word(mesh + 4), guest_word(mesh + 8));
    const uint32_t texlist = guest_word(mesh + 8);
    if (guest_pointer_ok(texlist, 16))
        fprintf(stderr, " (texlist n=%u id %08X %08X)", guest_word(texlist), guest_word(texlist + 4),
                guest_word(texlist + 8));
    mesh_words(0, guest_word(mesh));
    mesh_words(4, guest_word(mesh + 4));
    const uint32_t handle = guest_word(k_game_stage0_handle), table = guest_word(k_game_texture_table),
                   n = guest_word(k_game_texture_count);
    fprintf(stderr, " | stage0 handle %u (table %08X n %u)", handle, table, n);
    // The table must have room for handle + 1 entries: handle 3 needs 16 bytes. The sum is 64-bit
    // so that a huge handle cannot wrap to a small size.
    if (handle < n && guest_pointer_ok(table, (uint64_t(handle) + 1) * 4)) {
        const uint32_t tex = guest_word(table + 4 * handle);
        fprintf(stderr, " -> D3D tex %08X", tex);
        if (guest_pointer_ok(tex, 32))
            fprintf(stderr, " = common %08X data %08X lock %08X format %08X size %08X", guest_word(tex),
                    guest_word(tex + 4), guest_word(tex + 8), guest_word(tex + 12), guest_word(tex + 16));
    }
    const uint32_t fx = guest_word(k_game_fx_object);
    if (guest_pointer_ok(fx, 0x580)) fprintf(stderr, " | fx %08X/%08X", guest_word(fx + 0x544), guest_word(fx + 0x56C));
    fprintf(stderr, " dev %08X vb? %08X draws %u", guest_word(k_game_drawer), guest_word(k_game_drawer + 4),
            guest_word(k_game_draw_count));
    const uint32_t device = guest_word(k_game_d3d_device);
    if (guest_pointer_ok(device, 8)) {
        const uint32_t vt = guest_word(device);
        if (guest_pointer_ok(vt, 0x150))
            fprintf(stderr, " | d3d %08X vt %08X +144 %08X", device, vt, guest_word(vt + 0x144));
    }
    const uint32_t drawer = guest_word(k_game_drawer);
    if (guest_pointer_ok(drawer, 4)) {
        const uint32_t vt = guest_word(drawer);
        if (guest_pointer_ok(vt, 0x60)) fprintf(stderr, " | drawer vt %08X +58 %08X", vt, guest_word(vt + 0x58));
    }
    fprintf(stderr, "\n[GRF]   parts (fadeA fadeB | offA offB):");
    // Ten pairs, 8 bytes apart, with the A value stored after the B value: for k = 2 the fades are
    // at +0x20 and +0x1C. The last word read is at +0xB0, within k_mesh_bytes.
    for (uint32_t k = 0; k < 10; k++)
        fprintf(stderr, " %d:%.2f %.2f|%.2f %.2f", int(k), guest_f32(mesh + 0x10 + 8 * k),
                guest_f32(mesh + 0xC + 8 * k), guest_f32(mesh + 0x68 + 8 * k), guest_f32(mesh + 0x64 + 8 * k));
    fprintf(stderr, "\n");
}

}  // namespace

// At offset 0x10, 0x3F800000 gives " 10=1.00". A small integer such as 5 is a tiny float below the
// range, so it prints as " 10:00000005".
void vlyn_word_text(char* text, uint32_t offset, uint32_t word) {
    const float f = __builtin_bit_cast(float, word);
    const float a = std::fabs(f);
    if (std::isfinite(f) && a > 0.001f && a < 100000.0f)
        snprintf(text, 32, " %02X=%.2f", offset, double(f));
    else if (word != 0)
        snprintf(text, 32, " %02X:%08X", offset, word);
    else
        text[0] = 0;
}

void vlyn_word_dump(FILE* out, uint32_t address, uint32_t bytes) {
    char text[32];
    // A tail of fewer than four bytes is left out. The addresses are not tested here, so the
    // caller must have checked the range.
    for (uint32_t off = 0; off + 4 <= bytes; off += 4) {
        vlyn_word_text(text, off, guest_word(address + off));
        fputs(text, out);
    }
}

// The first call reads the switch and later calls reuse the answer.
bool player_log_on() {
    static const bool on = switch_present("VLYN_PLAYER_LOG");
    return on;
}

// The player variable set (variable, value).
void sub_000127C0() {
    const uint32_t v = arg(1);
    if (player_log_on() && v >= k_watched_first && v <= k_watched_last) {
        fprintf(stderr, "[PLAYER] t=%.2f set var %03X = %08X from %08X; stack:", pad_now(), v, arg(2), arg(0));
        // Lists stack words that code_ref accepts as code addresses, as a rough call chain. They
        // are candidates, since old data on the stack can look the same.
        for (uint32_t off = k_stack_first, found = 0; off <= k_stack_last && found < k_stack_refs; off += 4) {
            // The scan ends early where the guest stack's readable memory ends.
            if (!guest_span_ok(g_esp + off, 4)) break;
            const uint32_t w = guest_word(g_esp + off);
            if (!code_ref(w, k_var_ref_first, k_var_ref_last)) continue;
            fprintf(stderr, " %08X", w);
            found++;
        }
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    sub_000127C0_gen();
}

// The player slot update: each slot's values, printed on a change.
void sub_000A8370() {
    const uint32_t manager = guest_word(k_game_variable_block);
    if (player_log_on() && guest_pointer_ok(manager, k_manager_bytes)) {
        if (!s_slots_started) {
            s_slots_started = true;
            // All ones, so that each slot differs from its stored row and prints the first time,
            // unless its seven words really are all 0xFFFFFFFF.
            memset(s_slot_last, 0xFF, sizeof s_slot_last);
        }
        for (uint32_t i = 0; i < 4; i++) {
            // Variable 0x0B is common to the four slots, so a change of it prints all four lines.
            const uint32_t v[7] = {variable(manager, 0x6D + i),  variable(manager, 0x2D + i),
                                   variable(manager, 0x0D + i),  variable(manager, 0xAD + i),
                                   variable(manager, 0x14D + i), guest_word(manager + k_slot_objects + 4 * i),
                                   variable(manager, 0x0B)};
            if (memcmp(v, s_slot_last[i], sizeof v) == 0) continue;
            fprintf(stderr,
                    "[PLAYER] t=%.2f slot %u: req(6D) %08X 2D %08X char(0D) %08X AD %08X 14D %08X | obj(0C) %08X | "
                    "var0B %08X\n",
                    pad_now(), i, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
            memcpy(s_slot_last[i], v, sizeof v);
        }
        fflush(stderr);
    }
    sub_000A8370_gen();
}

// The player manager create (ECX the manager, four stack arguments).
void sub_000A6980() {
    if (player_log_on()) {
        fprintf(stderr, "[PLAYER] t=%.2f create manager %08X (args %08X %08X %08X %08X) from %08X\n", pad_now(), g_ecx,
                arg(1), arg(2), arg(3), arg(4), arg(0));
        fflush(stderr);
    }
    sub_000A6980_gen();
}

// Logs before the body runs, while ECX still holds the manager and the stack the caller's address.
void sub_000A6110() {
    if (player_log_on()) {
        fprintf(stderr, "[PLAYER] t=%.2f destroy manager %08X from %08X\n", pad_now(), g_ecx, arg(0));
        fflush(stderr);
    }
    sub_000A6110_gen();
}

// The spray-spot update (ECX the spot).
void sub_0003FEC0() {
    // Kept now, because the translated body may leave another value in g_ecx.
    const uint32_t spot = g_ecx;
    if (!spot_log_on() || !guest_pointer_ok(spot, k_spot_bytes)) {
        sub_0003FEC0_gen();
        return;
    }
    const double now = pad_now();
    uint32_t i = 0;
    while (i < s_spot_count && s_spots[i].spot != spot) i++;
    if (i == s_spot_count) {
        // With the table full, a further spot still gets its update but no log lines.
        if (s_spot_count == k_spots_max) {
            sub_0003FEC0_gen();
            return;
        }
        spot_row& row = s_spots[s_spot_count++];
        row = spot_row{};
        row.spot = spot;
        // Taken before the body runs, so that what this first update changes is already reported
        // as a change.
        row.state = guest_word(spot + k_spot_state);
        row.w4c = guest_word(spot + k_spot_4c);
        row.w50 = guest_word(spot + k_spot_50);
        spot_new_line(spot, row, now);
    }
    sub_0003FEC0_gen();
    // For a new spot, i is the count from before the row was added, which is that row's index.
    spot_row& row = s_spots[i];
    spot_change(spot, row, now);
    // Looked up after the body, so the id and the description are those the update left behind.
    const uint32_t desc = spot_description(guest_word(spot + k_spot_id));
    if (desc) {
        description_line(spot, desc, row, now);
        spray_test(spot, desc, row, now);
    }
    fflush(stderr);
}

// The graffiti mesh (ECX the mesh).
void sub_00042EE0() {
    static const bool skip = switch_present("VLYN_GRF_SKIP");
    static const bool log = switch_present("VLYN_GRF_LOG");
    if (skip) {
        // The body is left out, so the override itself takes one word off the guest stack before
        // it returns. The skip also leaves out the log.
        pop_stack(1);
        return;
    }
    // Read before the body, which may change g_ecx; the mesh is then printed as the body left it.
    const uint32_t mesh = g_ecx;
    sub_00042EE0_gen();
    if (!log || !guest_pointer_ok(mesh, k_mesh_bytes)) return;
    uint32_t i = 0;
    while (i < s_mesh_count && s_meshes[i].mesh != mesh) i++;
    if (i == s_mesh_count) {
        // Meshes beyond the first 32 are drawn but not logged.
        if (s_mesh_count == k_meshes_max) return;
        s_meshes[s_mesh_count++] = {mesh, k_mesh_start};
    }
    const double now = pad_now();
    if (now - s_meshes[i].printed < k_mesh_every) return;
    mesh_line(mesh, now);
    s_meshes[i].printed = now;
    fflush(stderr);
}
