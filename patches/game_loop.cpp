/*
 * Wraps functions of the game's loop with checks, logs and a few interventions, and runs the
 * translated bodies (the _gen functions) around them. Arguments come from guest registers and the
 * guest stack, so an override that needs them after the body saves them first. The root update
 * drives the tree check and the timed dumps before its body runs, and its depth counter tells the
 * outermost call from nested ones. Line budgets, counters and last-printed values are file statics
 * that last as long as the process. A bad tree node or a bad object-table slot ends the process
 * through vlyn_fatal.
 */
#include "patches/game_loop.h"

#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/middleware.h"
#include "patches/override.h"
#include "patches/photo.h"
#include "patches/translated_bodies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t guest_byte(uint32_t address) { return recomp_host_load<uint8_t>(address); }

// A task node: a 4-byte-aligned guest pointer whose links can be read.
bool task_node_ok(uint32_t node) { return guest_pointer_ok(node, k_task_node_bytes, true); }

// ---- the task tree ----

constexpr int k_dump_times = 16;
// Filled at the first root update. dump_at is served strictly in list order through next_dump.
struct task_statics {
    bool read, tree_check;
    double dump_at[k_dump_times];
    int dumps, next_dump;
    int depth;  // of the root update: its body calls it again
};
task_statics s_task;

// "5,12.5" asks for two dumps. Times are not sorted: with "20,10" the second dump waits for the
// first and follows at the next outermost update.
void read_task_switches() {
    s_task.read = true;
    s_task.tree_check = switch_present("VLYN_TREE_CHECK");
    const char* p = switch_text("VLYN_TASK_DUMP");
    while (p && s_task.dumps < k_dump_times) {
        char* end = nullptr;
        const double t = strtod(p, &end);
        if (end == p) break;
        s_task.dump_at[s_task.dumps++] = t;
        // Going to the next comma skips any text left after the number.
        p = strchr(end, ',');
        if (p) p++;
    }
}

// The Part's bounds are per chain (100,000 siblings) and per depth (64);
// a visit budget for the whole check keeps a damaged tree whose cycles
// hold children from taking ~100,000^64 steps.
constexpr long k_tree_visits = 200000, k_chain_siblings = 100000;
constexpr int k_tree_depth = 64;

// Must not return: check_chain reads the node's links straight after its tests and relies on a bad
// node never getting that far.
[[noreturn]] void bad_node(uint32_t node, uint32_t holder, const char* name, int depth) {
    fprintf(stderr, "[TREE] bad node %08X held at %08X (%s) depth %d -- guest stack:\n", node, holder, name, depth);
    stack_scan(800);
    vlyn_fatal();
}

// Follows siblings in the loop and recurses only into children, so the host stack goes no deeper
// than the depth limit however long a chain is. The visit count is passed by reference, which
// makes it one budget for the whole tree.
void check_chain(uint32_t node, int depth, uint32_t holder, const char* name, long& visits) {
    if (!task_node_ok(node)) bad_node(node, holder, name, depth);
    for (long siblings = 0;;) {
        if (++visits > k_tree_visits) bad_node(node, holder, "over the visit budget", depth);
        // Children of a node at depth 64 are not looked at, and that is no error.
        if (depth < k_tree_depth) {
            if (const uint32_t child = guest_word(node + k_task_child))
                check_chain(child, depth + 1, node + k_task_child, "child", visits);
        }
        const uint32_t sibling = guest_word(node + k_task_sibling);
        // A chain that reaches 100,000 siblings ends quietly, while the visit budget ends the
        // process.
        if (sibling == 0 || ++siblings >= k_chain_siblings) return;
        // Tested before stepping on, while the current node is still at hand to name the link that
        // held the bad value.
        if (!task_node_ok(sibling)) bad_node(sibling, node + k_task_sibling, "sibling", depth);
        holder = node + k_task_sibling;
        node = sibling;
    }
}

constexpr int k_dump_chain = 4000, k_dump_depth = 32;
constexpr long k_dump_lines = 100000;

// Unlike the check, a node that fails the test just ends its chain, so a damaged tree can still be
// printed up to the damage. The line count is shared through the recursion.
void dump_chain(uint32_t node, int depth, long& lines) {
    for (int i = 0; i < k_dump_chain && task_node_ok(node) && lines < k_dump_lines; i++) {
        lines++;
        const uint32_t vt = guest_word(node);
        // 0x10 bytes cover the two table words printed, at +4 and +0xC. A table that cannot be
        // read prints as zeros instead of stopping the dump.
        const bool table = guest_pointer_ok(vt, 0x10, true);
        fprintf(stderr,
                "[TASK] %*s%08X vt %08X upd %08X drw %08X f4 %08X f8 %08X fC %08X f10 %08X f14 %08X f18 %08X f1C %08X "
                "f20 %08X f24 %08X\n",
                2 * depth, "", node, vt, table ? guest_word(vt + 4) : 0, table ? guest_word(vt + 0xC) : 0,
                guest_word(node + 4), guest_word(node + 8), guest_word(node + 0xC), guest_word(node + 0x10),
                guest_word(node + 0x14), guest_word(node + 0x18), guest_word(node + 0x1C), guest_word(node + 0x20),
                guest_word(node + 0x24));
        if (depth < k_dump_depth) {
            if (const uint32_t child = guest_word(node + k_task_child)) dump_chain(child, depth + 1, lines);
        }
        node = guest_word(node + k_task_sibling);
    }
}

// ---- the other members ----

constexpr int k_chkstk_reports = 10, k_save_records = 24, k_save_menu_lines = 400, k_makespace_lines = 3;
int s_chkstk_reports, s_save_records, s_save_menu_lines;
unsigned long s_makespace_lines;

// Counts since the last report. vblanks_before is the game's running count at that report, so that
// the difference can be printed.
struct frame_counters {
    uint32_t passes, no_present, vblank_wait, vblanks_before;
    double next_report;
};
frame_counters s_frames;

constexpr int k_save_menu_values = 16;
uint32_t s_save_menu_last[k_save_menu_values];
bool s_save_menu_printed;

}  // namespace

// Each call starts with a fresh visit budget.
void vlyn_check_tree(uint32_t node, int depth, uint32_t holder, const char* name) {
    long visits = 0;
    check_chain(node, depth, holder, name, visits);
}

void vlyn_dump_tree(uint32_t node, int depth) {
    long lines = 0;
    dump_chain(node, depth, lines);
}

void sub_00011070() {
    if (!s_task.read) read_task_switches();
    const uint32_t root = g_ecx;
    // Only the outermost call that returns to the known place is skipped; nested calls and other
    // callers still run. It leaves before depth is raised, so the counter stays balanced.
    if (s_task.depth == 0 && g_photo.photo_freeze && arg(0) == k_task_root_return) {
        pop_stack(1);  // as the game's ret would: the tree, and the world with it, stands still
        return;
    }
    if (s_task.tree_check && root) vlyn_check_tree(root, 0, 0, "root");
    // One dump at most per outermost update: when two times have passed, the second is served at
    // the next one.
    if (s_task.depth == 0 && root && s_task.next_dump < s_task.dumps) {
        const double t = pad_now();
        if (t >= s_task.dump_at[s_task.next_dump]) {
            fprintf(stderr, "[TASK] ---- t=%.1f root %08X ----\n", t, root);
            vlyn_dump_tree(root, 0);
            fflush(stderr);
            s_task.next_dump++;
        }
    }
    // The body can call this override again. The count must go up before it and down after it, or
    // the freeze and the dumps would take a nested call for the outermost.
    s_task.depth++;
    sub_00011070_gen();
    s_task.depth--;
}

// Owner and slot are saved first, as the body may change the registers and the stack. The result
// is left in g_eax for the caller; 0 is accepted as an empty slot.
void sub_000128C0() {
    static const bool check = switch_present("VLYN_TREE_CHECK");
    const uint32_t owner = g_ecx, slot = arg(1);
    sub_000128C0_gen();
    const uint32_t held = g_eax;
    if (!check || held == 0 || guest_pointer_ok(held, 4, true)) return;
    fprintf(stderr, "[OBJTAB] slot %d at %08X holds garbage %08X (gm=%08X) -- guest stack:\n", int32_t(slot),
            owner + 4 * slot + k_object_table_slots, held, owner);
    stack_scan(800);
    vlyn_fatal();
}

// Prints and flushes before the body, since a fatal path may not come back.
void sub_00012770() {
    fprintf(stderr, "[FATALX] sub_00012770 reached, ecx=%08X -- guest stack code refs:\n", g_ecx);
    stack_scan(1600);
    fflush(stderr);
    sub_00012770_gen();
}

// g_eax holds the size asked for. Only sizes above 0x10000 (65,536 bytes) are reported, and only
// the first ten.
void sub_0017CAB0() {
    if (g_eax > 0x10000 && s_chkstk_reports < k_chkstk_reports) {
        s_chkstk_reports++;
        fprintf(stderr, "[CHKSTK] size=0x%X esp=%08X ret=%08X\n", g_eax, g_esp, arg(0));
        stack_scan(240);
        fflush(stderr);
    }
    sub_0017CAB0_gen();
}

void sub_00013A80() {
    static const bool log = switch_present("VLYN_FRAME_LOG");
    const uint32_t frame = g_ecx;
    const bool object = guest_pointer_ok(frame, 0x98);
    // Read before the body, while the no-present word is read after it. The 0x98 bytes tested
    // above just cover this word at +0x94.
    const bool waited = object && frame > 0x10000 && guest_word(frame + 0x94) != 0;
    sub_00013A80_gen();
    if (!object || !log) return;
    s_frames.passes++;
    if (guest_word(frame + 0x74) != 0) s_frames.no_present++;
    if (waited) s_frames.vblank_wait++;
    const double t = pad_now();
    // next_report starts at 0, so the first logged pass reports at once, with the game's whole
    // vblank count. After that a line covers at least one second.
    if (t < s_frames.next_report) return;
    const uint32_t vblanks = guest_word(k_game_vblank_count);
    fprintf(stderr, "[FRAMES] t=%.1f passes %u, no-present %u, vblank-wait %u, vblanks %u, sound updates %u\n", t,
            s_frames.passes, s_frames.no_present, s_frames.vblank_wait, vblanks - s_frames.vblanks_before,
            vlyn_sound_updates());
    s_frames = {0, 0, 0, vblanks, t + 1.0};
}

void sub_001910E0() {
    static const bool on = [] {
        const char* v = switch_text("VLYN_TEST_MAKESPACE_WAIT");
        return v && v[0] == '1';
    }();
    // The return address, which must be taken before the body's return pops it.
    const uint32_t from = arg(0);
    sub_001910E0_gen();
    // Only the call from the waiting place is changed, and only when its result is below the
    // threshold; it is then raised to exactly the threshold. This goes on for as long as the
    // switch is on, though just three lines are printed.
    if (!on || from != k_makespace_wait_return || g_eax >= k_makespace_room) return;
    g_eax = k_makespace_room;
    if (s_makespace_lines < k_makespace_lines)
        fprintf(stderr, "  [TEST] make-space: sleeping branch forced (#%lu)\n", ++s_makespace_lines);
}

void sub_0018E584() {
    static const bool log = switch_present("VLYN_GAMMA_LOG");
    const uint32_t ramp = arg(1);
    if (log && ramp > 0xFFFF && guest_pointer_ok(ramp, k_gamma_ramp_bytes)) {
        bool identity = true;
        // The ramp is read as 256-byte tables one after another, so in an identity ramp byte 300
        // holds 300 % 256 = 44. The loop stops at the first byte that differs.
        for (uint32_t i = 0; i < k_gamma_ramp_bytes && identity; i++) identity = guest_byte(ramp + i) == i % 256;
        fprintf(stderr, "[GAMMA] t=%.2f ramp at %08X from %08X: %s |", pad_now(), ramp, arg(0),
                identity ? "identity" : "NOT identity");
        static const uint32_t k_samples[] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 255};
        for (uint32_t c = 0; c < 3; c++) {
            fprintf(stderr, " %c:", "RGB"[c]);
            for (uint32_t s : k_samples) fprintf(stderr, " %u", guest_byte(ramp + 256 * c + s));
        }
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    sub_0018E584_gen();
}

// Reads the record after the body, so the line shows it as the body left it. The 0x12 bytes tested
// cover the last field, a halfword at +0x10.
void sub_00046FD0() {
    const uint32_t kind = arg(1), record = arg(2);
    sub_00046FD0_gen();
    if (kind != 8 || record == 0 || s_save_records >= k_save_records || !guest_pointer_ok(record, 0x12)) return;
    s_save_records++;
    fprintf(stderr, "[SAVE] t=%.1f hard disk record %08X: present %u, %u, room %u, save %d, %04X\n", pad_now(), record,
            guest_word(record), guest_word(record + 4), guest_word(record + 8), int32_t(guest_word(record + 0xC)),
            recomp_host_load<uint16_t>(record + 0x10));
}

// Samples the menu after its update and prints only when one of the sampled values has changed, so
// an idle menu adds no lines.
void sub_00067E90() {
    const uint32_t menu = g_ecx;
    sub_00067E90_gen();
    if (menu <= 0xFFFF || !guest_pointer_ok(menu, k_save_menu_bytes) || s_save_menu_lines >= k_save_menu_lines) return;
    const uint32_t selection = guest_word(menu + 0x33C), hdd = guest_word(menu + 0x340);
    // These pointers come from the menu's memory and are tested on their own; if one fails, its
    // values print as 0 and the rest still show.
    const bool sel_ok = guest_pointer_ok(selection, 0x2C), hdd_ok = guest_pointer_ok(hdd, 0xC);
    // Masked to 0..3 where it picks a 0x40-byte port record below, so port 5 would read record 1;
    // the line prints it unmasked.
    const uint32_t port = guest_word(k_game_menu_port);
    const uint32_t v[k_save_menu_values] = {
        menu,
        guest_word(menu + 0x98),
        guest_word(menu + 0xA4),
        guest_word(menu + 0xA8),
        sel_ok ? guest_word(selection + 8) : 0,
        sel_ok ? guest_word(selection + 0x18) : 0,
        sel_ok ? guest_word(selection + 0x28) : 0,
        hdd_ok ? guest_word(hdd + 8) : 0,
        guest_word(menu + 0x5D4),
        guest_word(menu + 0x5D8),
        guest_word(menu + 0x678),
        guest_word(menu + 0x6B8),
        guest_word(k_game_menu_pressed),
        port,
        guest_word(k_game_port_flags + 0x40 * (port & 3)),
        guest_word(menu + 0x334),
    };
    // The values are plain 32-bit words with no padding between them, so a byte comparison is
    // exact.
    if (s_save_menu_printed && memcmp(v, s_save_menu_last, sizeof v) == 0) return;
    s_save_menu_printed = true;
    memcpy(s_save_menu_last, v, sizeof v);
    s_save_menu_lines++;
    fprintf(stderr,
            "[SAVEMENU] t=%.1f obj %08X state %u mode %u col %u sel %d/%d/%d hdd-item-on %u room %u save %d buf %08X "
            "new %u | pressed %08X port %u portflag %08X ready %u\n",
            pad_now(), v[0], v[1], v[2], v[3], int32_t(v[4]), int32_t(v[5]), int32_t(v[6]), v[7], v[8], int32_t(v[9]),
            v[10], v[11], v[12], v[13], v[14], v[15]);
}
