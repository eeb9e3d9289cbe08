/*
 * Runs optional watches at the entry of guest functions, through one hook that gets the function's
 * name and address. The switches are read once, at the first call, and with none on the hook
 * removes itself. The watches keep their history in file statics and compare one entry with those
 * before it; the ones that follow the stack pointer stay on the first thread, since other threads
 * have stacks of their own. They read guest memory and print, except that the ride moves the
 * player and the sound-manager watch ends the process on a bad entry. The rail lookup and the
 * file-open hook stand apart from this path.
 */
#include "patches/hooks.h"

#include "core/trace.h"
#include "core/trap_pages.h"
#include "host/switches.h"
#include "kernel/guest_threads.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/middleware.h"
#include "patches/override.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every watch's switch, read at the hook's first call (the first use of
// each watch), so that with all of them off a hooked entry costs one test.
struct hook_switches {
    bool any;
    bool cri;
    double robo_interval;  // seconds; 0 off
    uint32_t sndmgr;       // 0 off (also when its table is not in guest RAM)
    uint32_t deep_esp;
    bool bone;
    uint32_t shadow;
    uint32_t esp_watch;
};

// Takes decimal or 0x-prefixed text. An unset switch gives 0, which the watches treat as off.
uint32_t switch_address(const char* name) {
    const char* text = switch_text(name);
    return text ? uint32_t(strtoul(text, nullptr, 0)) : 0;
}

hook_switches read_switches() {
    hook_switches s{};
    s.cri = switch_present("VLYN_CRI_CALLS");
    // A negative interval, or text that is no number, gives 0 and leaves the robot watch off.
    if (const char* text = switch_text("VLYN_ROBO_LOG")) s.robo_interval = atof(text) > 0 ? atof(text) : 0;
    // The sum is tested in 64 bits before the 32-bit pointer test, as a manager near the top of
    // the address space would wrap round to a low address.
    s.sndmgr = switch_address("VLYN_WATCH_SNDMGR");
    // The manager's table is read at every hooked entry: it must lie in
    // guest RAM, else the watch stays off.
    if (s.sndmgr && (uint64_t(s.sndmgr) + k_sndmgr_count > 0xFFFFFFFFu ||
                     !guest_pointer_ok(s.sndmgr + k_sndmgr_count, k_sndmgr_table_bytes))) {
        fprintf(stderr, "[SNDWATCH] manager %08X is not in guest RAM: the watch is off\n", s.sndmgr);
        s.sndmgr = 0;
    }
    s.deep_esp = switch_address("VLYN_DEEP_ESP");
    s.bone = switch_present("VLYN_BONE_CHECK");
    s.shadow = switch_address("VLYN_SHADOW");
    s.esp_watch = switch_address("VLYN_ESP_WATCH");
    // A new watch must be added here too: if it were the only one on, the hook would take itself
    // out before running it.
    s.any = s.cri || s.robo_interval > 0 || s.sndmgr || s.deep_esp || s.bone || s.shadow || s.esp_watch;
    return s;
}

// The first thread is known by a stack top of 0.
bool on_first_thread() { return xbox_current_thread_stack_top() == 0; }

// A word read only when the pointer test passes, else 0.
uint32_t word_or_zero(uint32_t address) { return guest_pointer_ok(address, 4) ? guest_word(address) : 0; }

// 1. The census of calls into the audio middleware from outside it. The
// pairs are kept as one 64-bit key each, searched in a row.
constexpr uint32_t k_census_rows = 768;
// Row i of the three arrays belongs together, and only the first "used" rows are live. calls only
// grows; a report prints its difference from reported.
struct census_table {
    uint64_t key[k_census_rows];
    uint32_t calls[k_census_rows];
    uint32_t reported[k_census_rows];
    uint32_t used;
    double next_report;
};
census_table s_census;

bool in_middleware(uint32_t address) { return address >= k_cri_code_first && address < k_cri_code_end; }

void cri_census(uint32_t va) {
    if (!in_middleware(va)) return;
    // At a function's entry the top word of the guest stack is its return address, which tells
    // where the call came from.
    const uint32_t from = guest_word(g_esp);
    // Calls within the middleware are left out, so that only its use from outside is counted.
    if (in_middleware(from)) return;
    // The function goes in the high half and the return address in the low half; the report splits
    // them again the same way.
    const uint64_t key = uint64_t(va) << 32 | from;
    uint32_t i = 0;
    while (i < s_census.used && s_census.key[i] != key) i++;
    if (i < s_census.used) {
        s_census.calls[i]++;
    } else if (s_census.used < k_census_rows) {
        // Once all 768 rows are taken, new pairs are dropped while the known ones go on counting.
        s_census.key[i] = key;
        s_census.calls[i] = 1;
        s_census.reported[i] = 0;
        s_census.used++;
    }
    // Reports are driven by the calls themselves: one comes with the first counted call at least
    // ten seconds after the last, so a quiet spell prints nothing.
    const double t = pad_now();
    if (t < s_census.next_report) return;
    s_census.next_report = t + 10.0;
    fprintf(stderr, "[CRI] t=%.1f calls since the last report:\n", t);
    for (uint32_t r = 0; r < s_census.used; r++) {
        if (s_census.calls[r] == s_census.reported[r]) continue;
        fprintf(stderr, "[CRI]   sub_%08X <- %08X x%u\n", uint32_t(s_census.key[r] >> 32), uint32_t(s_census.key[r]),
                s_census.calls[r] - s_census.reported[r]);
        s_census.reported[r] = s_census.calls[r];
    }
    fflush(stderr);
}

// 2. The robot watch and the ride.
constexpr int k_robot_slots = 16, k_ride_entries = 8;
// Slots are keyed by the object's guest address, with 0 for a free one. They are taken from the
// front and not given back, so a 17th object is not watched.
struct robot_slot {
    uint32_t object, last_state, calls;
    double next_log;
};
struct ride_entry {
    double time;
    uint32_t rail;
    int32_t point;
};
// riding_until and next_trace time the position lines that follow a ride.
struct robot_watch {
    robot_slot slot[k_robot_slots];
    ride_entry ride[k_ride_entries];
    int rides, next_ride;
    bool ride_read;
    double riding_until, next_trace;
};
robot_watch s_robo;

// Entries read as time, rail, point, the last two optional. "30:2:-2,60" puts the player over the
// highest point of rail 2 at 30 seconds, then over the lowest point of rail 0 at 60.
void read_ride_list() {
    s_robo.ride_read = true;
    const char* text = switch_text("VLYN_ROBO_RIDE");
    if (!text) return;
    const char* p = text;
    while (s_robo.rides < k_ride_entries) {
        char* end = nullptr;
        const double t = strtod(p, &end);
        if (end == p) break;
        // The defaults for the parts left out: rail 0, and point -1, which stands for the lowest.
        ride_entry e{t, 0, -1};
        p = end;
        if (*p == ':') {
            e.rail = uint32_t(strtol(p + 1, &end, 10));
            p = end;
            if (*p == ':') {
                e.point = int32_t(strtol(p + 1, &end, 10));
                p = end;
            }
        }
        s_robo.ride[s_robo.rides++] = e;
        p = strchr(p, ',');
        if (!p) break;
        p++;
    }
}

// The point of the rail a ride entry asks for: P >= 0 the P-th (or the
// last), -2 the highest, any other negative value the lowest.
uint32_t ride_point(uint32_t points, uint32_t count, int32_t which) {
    // With 5 points, asking for point 9 gives 4, the last. The count must be at least 1, or count
    // - 1 would wrap; ride_step makes sure of it.
    if (which >= 0) return uint32_t(which) < count ? uint32_t(which) : count - 1;
    uint32_t best = 0;
    for (uint32_t i = 1; i < count; i++) {
        const float y = guest_f32(points + i * k_rail_point_bytes + 4),
                    best_y = guest_f32(points + best * k_rail_point_bytes + 4);
        // The comparison is strict, so among points of equal height the first one wins.
        if (which == -2 ? y > best_y : y < best_y) best = i;
    }
    return best;
}

// Serves the ride entries in order, at most one per call. An entry waits for its time and for a
// known player.
void ride_step(uint32_t rails, int rail_count, int type, double t) {
    if (s_robo.next_ride >= s_robo.rides) return;
    const ride_entry& e = s_robo.ride[s_robo.next_ride];
    if (t < e.time || g_rcam.player == 0) return;
    // Used up before the remaining tests, so an entry that names a missing rail is dropped and
    // does not block those after it.
    s_robo.next_ride++;
    // The handles start one word into the rails block: rail 0 is at +4, rail 1 at +8. A negative
    // rail number has become a huge unsigned one and fails the range test.
    const uint32_t record = e.rail < uint32_t(rail_count) ? robo_rail(guest_word(rails + 4 * (e.rail + 1))) : 0;
    if (!record) {
        fprintf(stderr, "[ROBO] t=%.1f ride: the robot has no rail %d\n", t, int(e.rail));
        return;
    }
    const uint32_t points = guest_word(record + k_rail_points), count = guest_word(record + k_rail_count);
    // The whole point array must be readable before ride_point searches it. The size is worked out
    // in 64 bits.
    if (count < 1 || count > 63 || !guest_pointer_ok(points, uint64_t(count) * k_rail_point_bytes)) return;
    const uint32_t player = g_rcam.player;
    if (!guest_pointer_ok(player + k_player_position, 12)) return;
    const uint32_t n = ride_point(points, count, e.point);
    float at[3];
    guest_vec3(points + n * k_rail_point_bytes, at);
    const float* from = g_rcam.player_position;
    fprintf(stderr,
            "[ROBO] t=%.1f ride: player (%.1f %.1f %.1f) -> 40 above point %u of rail %d (%.1f %.1f %.1f) of the "
            "type-%d robot\n",
            t, from[0], from[1], from[2], n, int(e.rail), at[0], at[1], at[2], type);
    // The player is put 40 units above the point, along the same axis that ride_point compares.
    const float to[3] = {at[0], at[1] + 40.0f, at[2]};
    set_guest_vec3(player + k_player_position, to);
    s_robo.riding_until = t + 5.0;
    // Set to now, so the first trace line comes in this same update; later ones follow 0.2 seconds
    // apart until the five seconds are over.
    s_robo.next_trace = t;
}

// A handle that leads to no record still gets a line, so the rail numbers printed match those a
// ride entry takes.
void rail_lines(uint32_t rails, int rail_count) {
    for (int r = 0; r < rail_count; r++) {
        const uint32_t handle = guest_word(rails + 4 * uint32_t(r + 1));
        const uint32_t record = robo_rail(handle);
        if (!record) {
            fprintf(stderr, "[ROBO]   rail %d: handle %08X, none\n", r, handle);
            continue;
        }
        float b[6];
        for (uint32_t i = 0; i < 6; i++) b[i] = guest_f32(record + k_rail_bounds + 4 * i);
        fprintf(stderr, "[ROBO]   rail %d: handle %08X, %u points, (%.1f %.1f %.1f) .. (%.1f %.1f %.1f)\n", r, handle,
                guest_word(record + k_rail_count), b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    fprintf(stderr, "[ROBO]   graffiti: handles %08X %08X %08X %08X progress %.2f %.2f %.2f %.2f\n",
            guest_word(rails + 0x3C), guest_word(rails + 0x40), guest_word(rails + 0x44), guest_word(rails + 0x48),
            guest_f32(rails + 0x4C), guest_f32(rails + 0x50), guest_f32(rails + 0x54), guest_f32(rails + 0x58));
}

void robot_update(uint32_t va, double interval) {
    const uint32_t object = g_ecx;
    if (!guest_pointer_ok(object, k_robot_bytes)) return;
    robot_slot* slot = nullptr;
    // The search may stop at the first free slot because the slots fill from the front and are not
    // released.
    for (robot_slot& s : s_robo.slot) {
        if (s.object == object) {
            slot = &s;
            break;
        }
        if (s.object == 0) {
            // No real state is expected to be 0xFFFFFFFF, so the first state counts as new; a
            // next_log of 0 makes the first line due as well.
            s = {object, 0xFFFFFFFFu, 0, 0.0};
            slot = &s;
            break;
        }
    }
    if (!slot) return;
    slot->calls++;
    // Both robot types share this code, but keep their state and rails at different offsets and
    // have their own rail counts.
    const bool type27 = va == k_game_robot27_update;
    const uint32_t state = guest_word(object + (type27 ? k_robot27_state : k_robot12_state));
    const uint32_t rails = object + (type27 ? k_robot27_rails : k_robot12_rails);
    const int rail_count = type27 ? k_robot27_rail_count : k_robot12_rail_count;
    const double t = pad_now();

    // Runs ahead of the logging limits below, so that rides and their traces are not held back by
    // the log interval.
    ride_step(rails, rail_count, type27 ? 27 : 12, t);
    const float* player = g_rcam.player_position;
    if (t < s_robo.riding_until && t >= s_robo.next_trace) {
        fprintf(stderr, "[ROBO] t=%.2f riding? player at (%.1f %.1f %.1f)\n", t, player[0], player[1], player[2]);
        s_robo.next_trace = t + 0.2;
    }

    const bool changed = state != slot->last_state, due = t >= slot->next_log;
    // Beyond changes and due times, a type 27 robot in state 2 or 3 is logged at every sixth
    // update (6, 12, 18 and so on), to follow its movement closely.
    if (!changed && !due && !(type27 && (state == 2 || state == 3) && slot->calls % 6 == 0)) return;
    const char* fresh = changed ? " (new)" : "";
    if (type27) {
        fprintf(stderr,
                "[ROBO] t=%.2f type27 %08X state %u%s count %u idx %u shot %u flags %08X motion %08X@%.2f %08X@%.2f "
                "at (%.1f %.1f %.1f) ground %.1f dist %.1f player (%.1f %.1f %.1f)\n",
                t, object, state, fresh, guest_word(object + 0x12C), guest_word(object + 0x134),
                guest_word(object + 0x138), guest_word(object + 0x90), guest_word(object + 0x148),
                guest_f32(object + 0x154), guest_word(object + 0x14C), guest_f32(object + 0x158),
                guest_f32(object + 0x48), guest_f32(object + 0x4C), guest_f32(object + 0x50), guest_f32(object + 0x88),
                guest_f32(object + 0x74), player[0], player[1], player[2]);
    } else {
        const uint32_t entity = guest_word(object + 4);
        // The entity pointer comes from the robot object and is tested on its own; 0xA8 bytes
        // cover the flags word at +0xA4. When it fails, the entity's values print as zeros.
        const bool seen = guest_pointer_ok(entity, 0xA8);
        fprintf(stderr,
                "[ROBO] t=%.1f type12 %08X state %u%s +10 %08X +144 %08X at (%.1f %.1f %.1f) ground %.1f entity %08X "
                "at (%.1f %.1f %.1f) flags %08X player (%.1f %.1f %.1f)\n",
                t, object, state, fresh, guest_word(object + 0x10), guest_word(object + 0x144),
                guest_f32(object + 0x14), guest_f32(object + 0x18), guest_f32(object + 0x1C), guest_f32(object + 0x2C),
                entity, seen ? guest_f32(entity + 0x44) : 0.0f, seen ? guest_f32(entity + 0x48) : 0.0f,
                seen ? guest_f32(entity + 0x4C) : 0.0f, seen ? guest_word(entity + 0xA4) : 0u, player[0], player[1],
                player[2]);
    }
    if (due) rail_lines(rails, rail_count);
    fflush(stderr);
    // The sixth-update lines leave the timer alone, so they cannot push back the regular line and
    // its rail list.
    if (changed || due) slot->next_log = t + interval;
    // The early return above is taken only with an unchanged state, so no change is missed by
    // skipping this.
    slot->last_state = state;
}

// Lets only enemy creation and the two robot updates through. The ride list is read at the first
// of these.
void robot_watch_entry(uint32_t va, double interval) {
    if (va != k_game_enemy_create && va != k_game_robot12_update && va != k_game_robot27_update) return;
    if (!s_robo.ride_read) read_ride_list();
    if (va != k_game_enemy_create) return robot_update(va, interval);
    const uint32_t kind = arg(2);
    // The second argument is taken as a pointer to a record whose first word is the type; -1 is
    // printed when it cannot be read.
    const int type = guest_pointer_ok(kind, 4) ? int(guest_word(kind)) : -1;
    fprintf(stderr, "[ROBO] t=%.1f enemy created: type %d (args %08X %08X)\n", pad_now(), type, arg(1), arg(2));
    fflush(stderr);
}

// 3. The sound-manager watch; the previous entry is kept whether it is on
// or not.
const char* s_prev_name;
uint32_t s_prev_va;

// Looks through the manager's entries at each hooked entry, so a bad value is caught soon after it
// is written, and the previous function's name narrows down where.
void sndmgr_watch(uint32_t manager, const char* name) {
    const uint32_t n = guest_word(manager + k_sndmgr_count);
    // A count outside 1 to 63 is not taken as a table to check, and the watch passes over it.
    if (n < 1 || n > 63) return;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t entry = guest_word(manager + k_sndmgr_entries + 4 * i);
        // 0 is an empty entry. Any other value must be an aligned guest pointer.
        if (entry == 0 || guest_pointer_ok(entry, 4, true)) continue;
        fprintf(stderr, "[SNDWATCH] entry %u = %08X (n=%u) seen entering %s; previous entry was %s (0x%08X)\n", i,
                entry, n, name, s_prev_name ? s_prev_name : "?", s_prev_va);
        stack_scan(480);
        vlyn_fatal();
    }
}

// 4. The deep-stack watch.
bool s_deep_done;

void deep_watch(const char* name) {
    // One report per process: the hook tests this flag before calling.
    s_deep_done = true;
    fprintf(stderr, "[DEEP] esp=%08X entering %s -- guest stack code refs (sparse):\n", g_esp, name);
    int lines = 0;
    // Goes up from the stack pointer towards the main stack's top, one word at a time. It prints
    // only words that look like code addresses, so values left over from earlier calls can show up
    // among the real return addresses.
    for (uint32_t at = g_esp; at < k_main_stack_top && lines < 400; at += 4) {
        if (!guest_span_ok(at, 4)) break;
        const uint32_t w = guest_word(at);
        if (!code_ref(w)) continue;
        fprintf(stderr, "    [esp+%06X] %08X\n", at - g_esp, w);
        lines++;
    }
    fflush(stderr);
}

// 5. The bone check.
constexpr int k_bone_headers = 8, k_bone_stack = 512;
constexpr long k_bone_visits = 200000;
int s_bone_headers;

// Walks the tree without recursion: siblings are followed at once and children are kept on a local
// stack for later. With a child A and a sibling B, the root is followed by B, then A. Running out
// of nodes returns silently; leaving the loop by break means damage, which is reported.
void bone_walk(uint32_t root) {
    uint32_t stack[k_bone_stack];
    int depth = 0;
    long visited = 0;
    uint32_t node = root;
    for (;;) {
        // The visit limit also catches links that form a cycle, which the pointer test alone would
        // follow for ever.
        if (!guest_pointer_ok(node, k_bone_sibling + 4, true) || ++visited > k_bone_visits) break;
        const uint32_t child = guest_word(node + k_bone_child), sibling = guest_word(node + k_bone_sibling);
        // With 512 children already waiting, a further one is left out of the walk, which keeps
        // the local array in bounds.
        if (child && depth < k_bone_stack) stack[depth++] = child;
        if (sibling) {
            node = sibling;
        } else if (depth > 0) {
            node = stack[--depth];
        } else {
            return;
        }
    }
    fprintf(stderr, "[BONE] tree at %08X is corrupt after %ld nodes (stopped at %08X, depth %d)\n", root, visited, node,
            depth);
    // Shows the first six node-sized blocks from the root's address on, in memory order, which
    // need not be the order of the tree.
    for (uint32_t i = 0; i < 6; i++) {
        const uint32_t at = root + i * k_bone_node_bytes;
        if (!guest_pointer_ok(at, k_bone_node_bytes)) break;
        fprintf(stderr, "  node %08X:", at);
        for (uint32_t w = 0x40; w < 0x60; w += 4) fprintf(stderr, " %08X", guest_word(at + w));
        fprintf(stderr, "  (that is +40..+5C, then +60 child=%08X sib=%08X)\n", guest_word(at + k_bone_child),
                guest_word(at + k_bone_sibling));
    }
    fflush(stderr);
}

void bone_check() {
    // Only the first eight calls print the arguments and device words; the tree itself is walked
    // at each call that passes a root.
    if (s_bone_headers < k_bone_headers) {
        s_bone_headers++;
        const uint32_t g = k_game_d3d_globals;
        fprintf(stderr,
                "[BONE] sub_00048190 this=%08X a1=%08X a2=%08X a3=%08X from=%08X\n       D3D globals: 251d64=%08X "
                "251d68=%08X 251d6c=%08X 251d70=%08X 251d74=%08X 251d78=%08X\n",
                g_ecx, arg(1), arg(2), arg(3), arg(0), guest_word(g), guest_word(g + 4), guest_word(g + 8),
                guest_word(g + 12), guest_word(g + 16), guest_word(g + 20));
        const uint32_t device = guest_word(k_game_d3d_device);
        // Each step goes through the pointer test, so a damaged device or table prints zeros and
        // the check goes on.
        const uint32_t vtable = device ? word_or_zero(device) : 0;
        fprintf(stderr, "       device %08X vtable=%08X  [0x00]=%08X [0xf4]=%08X [0x148]=%08X\n", device, vtable,
                vtable ? word_or_zero(vtable) : 0, vtable ? word_or_zero(vtable + 0xF4) : 0,
                vtable ? word_or_zero(vtable + 0x148) : 0);
    }
    if (const uint32_t root = arg(3)) bone_walk(root);
}

// 6. The shadow call stack.
constexpr int k_ring = 64, k_shadow_frames = 8192, k_shadow_printed = 400, k_sh64_lines = 6;
struct ring_entry {
    const char* name;
    uint32_t esp, ret;
};
struct shadow_frame {
    const char* name;
    uint32_t va, esp;
};
// The ring keeps the last 64 entries whether they have returned or not; frame holds only the calls
// thought to be still open.
struct shadow_watch {
    ring_entry ring[k_ring];
    uint32_t ring_count;
    shadow_frame frame[k_shadow_frames];
    int depth;
    uint32_t sh64_esp, sh64_ret;
    int sh64_lines;
    bool fired;
};
shadow_watch s_shadow;

void shadow_fire(const char* name) {
    s_shadow.fired = true;
    fprintf(stderr, "[SHADOW] esp=%08X depth=%d entering %s\n", g_esp, s_shadow.depth, name);
    // After 100 entries, n is 64 and the loop runs from 36 to 99, oldest first; entry 99 sits in
    // slot 99 % 64 = 35.
    const uint32_t n = s_shadow.ring_count < k_ring ? s_shadow.ring_count : k_ring;
    for (uint32_t i = s_shadow.ring_count - n; i < s_shadow.ring_count; i++) {
        const ring_entry& e = s_shadow.ring[i % k_ring];
        fprintf(stderr, "    ring %s esp=%08X ret=%08X\n", e.name, e.esp, e.ret);
    }
    for (int i = 0; i < s_shadow.depth && i < k_shadow_printed; i++) {
        const int at = s_shadow.depth - 1 - i;
        const shadow_frame& f = s_shadow.frame[at];
        // A frame's size is the distance to its caller's stack pointer: caller 0x1000 and callee
        // 0xFC0 give 64. The outermost frame has no caller to measure from and prints 0.
        const uint32_t size = at > 0 ? s_shadow.frame[at - 1].esp - f.esp : 0;
        fprintf(stderr, "    #%-4d %s (0x%08X) esp=%08X frame=%u\n", i, f.name, f.va, f.esp, size);
    }
    fflush(stderr);
}

// There is no hook at returns, so finished calls are found at the next entry. The guest stack
// grows down: frames at or below the new stack pointer have returned. With frames at 0x1000 and
// 0xFC0, an entry at 0xFE0 drops the second and is put on top of the first.
void shadow_watch_entry(const char* name, uint32_t va, uint32_t threshold) {
    const uint32_t esp = g_esp, ret = guest_word(esp);
    s_shadow.ring[s_shadow.ring_count % k_ring] = {name, esp, ret};
    s_shadow.ring_count++;
    if (va == k_game_sh64_routine) {
        // True when this entry lies exactly 64 bytes below the routine's previous one, that is,
        // when the stack has sunk by 64 between the two.
        if (s_shadow.sh64_esp - esp == 64 && s_shadow.sh64_lines < k_sh64_lines) {
            s_shadow.sh64_lines++;
            // The count has already been raised for this entry, so -1 would be the entry itself
            // and -2 is the one before it.
            const char* before = s_shadow.ring_count > 1 ? s_shadow.ring[(s_shadow.ring_count - 2) % k_ring].name : "?";
            fprintf(stderr, "[SH64] sub_00080BD0 esp=%08X ret=%08X (prev esp=%08X ret=%08X) prev-entry=%s ecx=%08X\n",
                    esp, ret, s_shadow.sh64_esp, s_shadow.sh64_ret, before, g_ecx);
        }
        s_shadow.sh64_esp = esp;
        s_shadow.sh64_ret = ret;
    }
    while (s_shadow.depth > 0 && s_shadow.frame[s_shadow.depth - 1].esp <= esp) s_shadow.depth--;
    // With the table full the call is not recorded, but the threshold is still tested.
    if (s_shadow.depth < k_shadow_frames) s_shadow.frame[s_shadow.depth++] = {name, va, esp};
    if (esp < threshold) shadow_fire(name);
}

// 7. The ESP watch.
constexpr int k_espw_lines = 400;
uint32_t s_espw_prev;
int s_espw_lines;

// Prints the stack pointer only when it differs from the last entry of the watched function, with
// the signed change: 0x1000 followed by 0xFC0 shows -64. The first line is measured from 0.
void esp_watch(const char* name) {
    if (g_esp != s_espw_prev && s_espw_lines < k_espw_lines) {
        s_espw_lines++;
        fprintf(stderr, "[ESPW] %s esp=%08X (%+d)\n", name, g_esp, int32_t(g_esp - s_espw_prev));
        fflush(stderr);
    }
    s_espw_prev = g_esp;
}

}  // namespace

void vlyn_trace_user_hook(const char* name, uint32_t va) {
    static const hook_switches s = read_switches();
    if (!s.any) {
        // No watch will ever run: the hook leaves the core's entry path,
        // which then costs what it costs without one.
        recomp_set_trace_user_hook(nullptr);
        return;
    }
    if (s.cri) cri_census(va);
    if (s.robo_interval > 0) robot_watch_entry(va, s.robo_interval);
    // Must come before the two assignments below: its report names the previous entry, which they
    // replace with the current one.
    if (s.sndmgr) sndmgr_watch(s.sndmgr, name);
    s_prev_name = name;
    s_prev_va = va;
    // The cheap tests come first, so the thread is looked up only when the stack is already below
    // the limit.
    if (s.deep_esp && !s_deep_done && g_esp < s.deep_esp && on_first_thread()) deep_watch(name);
    if (s.bone && va == k_game_bone_routine) bone_check();
    if (s.shadow && !s_shadow.fired && on_first_thread()) shadow_watch_entry(name, va, s.shadow);
    if (s.esp_watch && va == s.esp_watch && on_first_thread()) esp_watch(name);
}

// Finds a rail's record by its handle. The low byte picks one of 256 linked lists, so handle 0x305
// is looked for in list 5, and the whole handle must then match. Returns 0 when there is none.
uint32_t robo_rail(uint32_t handle) {
    if (handle == 0xFFFFFFFFu) return 0;
    uint32_t record = guest_word(k_game_rail_heads + 4 * (handle & 0xFF));
    // The step limit ends the search even if the list's links run in a circle.
    for (int i = 0; i < 256; i++) {
        if (!guest_pointer_ok(record, k_rail_bytes)) return 0;
        if (guest_word(record + k_rail_handle) == handle) return record;
        record = guest_word(record + k_rail_next);
    }
    return 0;
}

int xbox_file_open_hook(const char* path) {
    // Called for each open, before the name is looked at and with a null path too; only the log
    // line below needs a path.
    vlyn_protect_at_file_open(path);
    if (path && strstr(path, "Z_ADX") && strstr(path, ".adx")) {
        fprintf(stderr, "[ADXOPEN] t=%.2f frame %u %s\n", pad_now(), vlyn_sound_updates(), path);
        fflush(stderr);
    }
    return 0;
}
