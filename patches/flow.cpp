// The game-flow override and the flow switches (VLYN_FLOW_GOTO,
// VLYN_GMVAR_SET, VLYN_MAP_TOUR, VLYN_MAP_PANEL_TEST, VLYN_MSCRIPT_DUMP).
#include "patches/flow.h"

#include "core/guest_span.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/map_selector.h"
#include "patches/mission_log.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/photo.h"
#include "patches/translated_bodies.h"
#include "patches/widescreen.h"
#include "window/maps.h"
#include "window/overlay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The logged state starts at 0xFFFFFFFF rather than 0, so that the first state seen is logged even
// when it is 0.
flow_statics g_flow = {0, 0, 0, 0, 0xFFFFFFFF};

namespace {

constexpr uint32_t k_state_next_mission = 93, k_state_loading = 94;
constexpr uint32_t k_state_play = 15, k_state_play_2 = 31, k_state_setup = 14, k_state_marked = 19;
constexpr uint32_t k_title_mission = 90, k_no_switch_low = 94, k_no_switch_high = 99;
constexpr double k_still_before_switch = 1.0;
constexpr uint32_t k_tour_max = 32, k_gmvar_text_max = 255, k_gmvar_count = 2048;

struct timed_target {
    double time;
    uint32_t target;
};

// Each one-shot switch has an "on" flag, set when its text parses, and a "done" flag, set when it
// is served. The tour instead moves tour_next along its list.
struct flow_switches {
    bool flow_log;
    bool goto_on, goto_done;
    timed_target goto_at;
    bool gmvar_on, gmvar_done;
    double gmvar_time;
    char gmvar_list[k_gmvar_text_max + 1];
    timed_target tour[k_tour_max];
    uint32_t tour_count, tour_next;
    bool panel_on, panel_done;
    double panel_time;
    int panel_row;
    bool dump_on, dump_14_done, dump_marked, dump_15_done;
    uint32_t dump_mission;
};
flow_switches s_sw;
bool s_switches_read;

// Fills the zeroed s_sw once. A switch whose text does not parse keeps its "on" flag false, or its
// tour empty, and so does nothing.
void read_switches() {
    flow_switches& w = s_sw;
    w.flow_log = switch_present("VLYN_FLOW_LOG");
    if (const char* t = switch_text("VLYN_FLOW_GOTO")) {
        int target = 0;
        // Both parts must parse. "12.5:0x30001" gives time 12.5 and target 0x30001, which goes to
        // the game as 3/1. The jump also turns the flow log on.
        if (sscanf(t, "%lf:%i", &w.goto_at.time, &target) == 2) {
            w.goto_at.target = uint32_t(target);
            w.goto_on = w.flow_log = true;
        }
    }
    if (const char* t = switch_text("VLYN_GMVAR_SET")) {
        char* end = nullptr;
        w.gmvar_time = strtod(t, &end);
        if (end != t && *end == ':') {
            snprintf(w.gmvar_list, sizeof w.gmvar_list, "%s", end + 1);
            w.gmvar_on = true;
        }
    }
    if (const char* t = switch_text("VLYN_MAP_TOUR")) {
        const char* p = t;
        // "10:5,20:0x30001" gives two entries. The first malformed entry ends the list and keeps
        // those before it; entries past the 32nd are not read.
        while (w.tour_count < k_tour_max) {
            char* end = nullptr;
            const double time = strtod(p, &end);
            if (end == p || *end != ':') break;
            const char* number = end + 1;
            const unsigned long target = strtoul(number, &end, 0);
            if (end == number) break;
            w.tour[w.tour_count++] = {time, uint32_t(target)};
            if (*end != ',') break;
            p = end + 1;
        }
    }
    if (const char* t = switch_text("VLYN_MAP_PANEL_TEST"))
        w.panel_on = sscanf(t, "%lf:%d", &w.panel_time, &w.panel_row) == 2;
    if (const char* t = switch_text("VLYN_MSCRIPT_DUMP")) {
        char* end = nullptr;
        w.dump_mission = uint32_t(strtoul(t, &end, 0));
        // The test is whether a number was read, not its value, so mission 0 can be dumped too.
        w.dump_on = end != t;
    }
}

// VLYN_GMVAR_SET at its time: the pairs of the list written into the
// game-variable block.
void serve_game_variables(double now) {
    flow_switches& w = s_sw;
    if (!w.gmvar_on || w.gmvar_done || now < w.gmvar_time) return;
    // Marked before the block pointer is tested, so the list is attempted once, at the first pass
    // at or after its time.
    w.gmvar_done = true;
    const uint32_t block = guest_word(k_game_variable_block);
    if (block < k_min_guest_pointer) return;
    const char* p = w.gmvar_list;
    // "0x10=1,0x11=2" writes 1 to variable 0x10 and 2 to 0x11. An index out of range is skipped
    // and the walk goes on; a missing '=' or value ends it.
    for (;;) {
        char* end = nullptr;
        const unsigned long index = strtoul(p, &end, 0);
        if (*end != '=') break;
        const char* number = end + 1;
        const unsigned long value = strtoul(number, &end, 0);
        if (end == number) break;
        // Summed in 64 bits, so that a block pointer near the top of the address space cannot wrap
        // to a low address and pass the range test below.
        const uint64_t at = uint64_t(block) + k_game_variables + 4 * uint64_t(index);
        // The variable's own word must lie in guest RAM, not only the block.
        if (index < k_gmvar_count && at + 4 <= guest_ram_end() && guest_data_span_writable(uint32_t(at), 4)) {
            const uint32_t old = guest_word(uint32_t(at));
            fprintf(stderr, "[GMVAR] t=%.1f var %03X: %08X -> %08X\n", now, unsigned(index), old, uint32_t(value));
            fflush(stderr);
            set_guest_word(uint32_t(at), uint32_t(value));
        }
        if (*end != ',') break;
        p = end + 1;
    }
}

// Step 4: one map source per call.
void take_map_source(double now) {
    flow_switches& w = s_sw;
    // -1 asks for the on-screen selector, 0 is no request, and any other value is itself the
    // mission to go to. Such a request comes before the selector's choice, and that before the
    // tour; a newer target replaces one still pending.
    const int32_t a = nv_window_take_map_request();
    if (a == -1) map_selector_request_open();
    if (a != 0 && a != -1) {
        g_flow.map_target = uint32_t(a);
    } else if (const uint32_t chosen = map_selector_take_choice()) {
        g_flow.map_target = chosen;
    } else if (w.tour_next < w.tour_count && now >= w.tour[w.tour_next].time) {
        // The entry is used up even when its target is 0, which leaves a pending target as it was.
        const uint32_t target = w.tour[w.tour_next++].target;
        if (target != 0) g_flow.map_target = target;
    }
    if (w.panel_on && !w.panel_done && now >= w.panel_time) {
        w.panel_done = true;
        const int n = int(k_vlyn_map_count);
        // Wraps any row into the list, negative ones too: with 10 maps, row -1 becomes (-1 + 10) %
        // 10 = 9, the last.
        g_map_panel.row = uint32_t((w.panel_row % n + n) % n);
        map_selector_request_open();
    }
}

// The title test compares the whole mission word, the 94 to 99 test only its low half: 0x1005E
// (low half 94) is refused, while 0x1005A (low half 90) is not.
bool switch_allowed(uint32_t state, uint32_t mission) {
    const uint32_t low = mission & 0xFFFF;
    return (state == k_state_play || state == k_state_play_2) && mission != k_title_mission &&
           (low < k_no_switch_low || low > k_no_switch_high);
}

// Splits the target into its halves, 0x30001 into 3 and 1. The translated body runs later in the
// same pass, so it finds state 93 with both halves already in place.
void next_mission(uint32_t flow, uint32_t target) {
    set_guest_word(flow + k_flow_next_high, target >> 16);
    set_guest_word(flow + k_flow_next_low, target & 0xFFFF);
    set_guest_word(flow + k_flow_state, k_state_next_mission);
}

// Dumps the chosen mission's script at most twice: at the first pass in state 14, and at the first
// pass in state 15 after state 19 has been seen.
void serve_script_dump(uint32_t flow, uint32_t state, uint32_t mission) {
    flow_switches& w = s_sw;
    if (!w.dump_on || mission != w.dump_mission) return;
    if (state == k_state_setup && !w.dump_14_done) {
        w.dump_14_done = true;
        mscript_dump(flow, k_state_setup);
    }
    if (state == k_state_marked) w.dump_marked = true;
    if (state == k_state_play && w.dump_marked && !w.dump_15_done) {
        w.dump_15_done = true;
        mscript_dump(flow, k_state_play);
    }
}

}  // namespace

bool flow_object_ok(uint32_t flow) {
    return flow >= k_min_guest_pointer && flow < k_flow_object_below &&
           guest_data_span_writable(flow, k_flow_state + 4);
}

// Does its work before the translated body, so that what it writes to the flow object counts in
// the same pass. With an object that fails the test only the body runs.
void sub_00051FC0() {
    if (!s_switches_read) {
        s_switches_read = true;
        read_switches();
    }
    const uint32_t flow = g_ecx;
    if (!flow_object_ok(flow)) return sub_00051FC0_gen();
    const double now = pad_now();
    serve_game_variables(now);
    take_map_source(now);
    flow_statics& f = g_flow;
    uint32_t state = guest_word(flow + k_flow_state);
    const uint32_t mission = guest_word(flow + k_flow_mission);
    // A change of object or of state restarts the wait: if state 15 is first seen at 20.0, a
    // pending map goes through at 21.0 at the earliest.
    if (flow != f.seen_flow || state != f.seen_state) {
        f.seen_flow = flow;
        f.seen_state = state;
        f.changed_at = now;
    }
    if (f.map_target != 0 && switch_allowed(state, mission) && now - f.changed_at >= k_still_before_switch) {
        // Photo mode can hold the task tree still (see sub_00011070), so it is ended before the
        // flow is sent on.
        if (g_photo.photo_active) photo_end("a map was chosen");
        fprintf(stderr, "[MAP] t=%.1f flow %08X: state %u mission %08X -> mission %08X\n", now, flow, state, mission,
                f.map_target);
        fflush(stderr);
        next_mission(flow, f.map_target);
        f.map_target = 0;
    }
    flow_switches& w = s_sw;
    // Unlike a map target, the timed jump asks neither for a switchable state nor for a still
    // second. Coming later, it also overrides a map switch made in this same pass.
    if (w.goto_on && !w.goto_done && now >= w.goto_at.time) {
        w.goto_done = true;
        state = guest_word(flow + k_flow_state);
        fprintf(stderr, "[FLOW] t=%.1f flow %08X: state %u mission %08X -> next %u/%u via state 93\n", now, flow, state,
                mission, w.goto_at.target >> 16, w.goto_at.target & 0xFFFF);
        fflush(stderr);
        next_mission(flow, w.goto_at.target);
    }
    // Read again because either switch above may have set 93; the dump, the wide rule and the log
    // must see the state as it now is.
    state = guest_word(flow + k_flow_state);
    serve_script_dump(flow, state, mission);
    // States 93 and 94 lie between two missions, so the wide rule is left alone until the flow is
    // out of them.
    if (state != k_state_next_mission && state != k_state_loading) wide_mission_rule(mission);
    if (w.flow_log && state != f.logged_state) {
        f.logged_state = state;
        fprintf(stderr, "[FLOW] t=%.1f state %u mission %08X\n", now, state, mission);
        fflush(stderr);
    }
    sub_00051FC0_gen();
}
