/*
 * Decodes GPU methods word by word into the shared state S and starts the work they ask for.
 * nv2a_gl_method tests the gate, reads the switches once, runs the optional logs and calls
 * dispatch, which tries its ranges in a fixed order until one claims the method. Vertex data
 * gathers in S between a nonzero and a zero 0x17FC word; the zero draws it, and constants or
 * arrays that change in between can cause an earlier draw. Drawing, clearing and presenting go
 * through the replaceable table s_ep. Cursors and counters are plain variables without a lock, so
 * calls must come from one thread at a time.
 */
#include "gpu/kelvin_methods.h"
#include "gpu/present.h"

#include "gpu/backend_choice.h"
#include "gpu/device_words.h"
#include "gpu/display.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_formats.h"
#include "host/clock.h"
#include "host/switches.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// -1 means undecided: gate_open then sets it from the presence of RECOMP_GL. A value of 0 or 1
// stored before the first method is kept, and the switch is not looked at.
int g_on = -1;
bool g_failed;

namespace {

// The switches, read once at the first method past the gate.
struct switches {
    bool ready;
    long methval_period;  // seconds; 0: off
    bool methtrace;
    uint32_t methtrace_first, methtrace_last;
    long watch_const;  // -1: off
    bool const_owner;
    bool ff_t;
    bool inlinelog;
    bool vp_trace;
    bool vp_force;
    bool const_map;
    bool verbose;
    bool unhandled;
    bool drawarrays_last;
    long midbatch;
    long pace_nodraw;
    bool profile;
};
switches s_sw;

void read_switches() {
    s_sw.ready = true;
    if (switch_present("RECOMP_GL_METHVAL")) {
        s_sw.methval_period = switch_number("RECOMP_GL_METHVAL", 10, 1, 86400);
    }
    if (const char* t = switch_text("RECOMP_GL_METHTRACE"); t && *t) {
        char* end = nullptr;
        // "12-20" gives 12 and 20. With no dash after the number, as in "12", the first value is
        // used for both ends, which traces a single draw.
        s_sw.methtrace_first = uint32_t(strtoul(t, &end, 10));
        s_sw.methtrace_last = (end && *end == '-') ? uint32_t(strtoul(end + 1, nullptr, 10)) : s_sw.methtrace_first;
        s_sw.methtrace = true;
    }
    // Slots are numbered from 0, so -1 can never equal one and serves as the off value in
    // const_word.
    s_sw.watch_const =
        switch_present("RECOMP_GL_WATCH_CONST") ? switch_number("RECOMP_GL_WATCH_CONST", -1, 0, 191) : -1;
    s_sw.const_owner = switch_present("RECOMP_GL_CONST_OWNER");
    s_sw.ff_t = switch_present("RECOMP_GL_FF_T");
    s_sw.inlinelog = switch_present("RECOMP_GL_INLINELOG");
    s_sw.vp_trace = switch_present("RECOMP_GL_VP_TRACE");
    s_sw.vp_force = switch_present("RECOMP_GL_VP_FORCE");
    s_sw.const_map = switch_present("RECOMP_GL_CONST_MAP");
    s_sw.verbose = switch_present("RECOMP_GL_VERBOSE");
    s_sw.unhandled = switch_present("RECOMP_GL_UNHANDLED");
    s_sw.drawarrays_last = switch_present("RECOMP_GL_DRAWARRAYS_LAST");
    s_sw.midbatch = switch_number("RECOMP_GL_MIDBATCH", 1, k_switch_min, k_switch_max);
    s_sw.pace_nodraw = switch_number("RECOMP_PACE_NODRAW", 1, k_switch_min, k_switch_max);
    s_sw.profile = switch_present("RECOMP_GL_PROFILE");
}

// The initialiser is positional, so its order has to follow the fields of nv2a_gl_entry_points.
const nv2a_gl_entry_points k_real = {ensure_ready, do_clear, do_draw_body, present,
                                     frame_pace,   fliplog,  surface_bind, imm_draw};
nv2a_gl_entry_points s_ep = k_real;

double s_profile_draw_seconds;

// Unhandled methods, counted always, printed with RECOMP_GL_UNHANDLED.
uint32_t s_unhandled[2048];
uint64_t s_unhandled_total;

void unhandled_report() {
    fprintf(stderr, "  [UNHANDLED] methods this backend ignores, most frequent first:\n");
    uint32_t order[2048];
    int n = 0;
    for (uint32_t i = 0; i < 2048; i++)
        if (s_unhandled[i]) order[n++] = i;
    // The indices are sorted, not the counts, so each line can still name its method; with equal
    // counts the lower method comes first.
    std::stable_sort(order, order + n, [](uint32_t a, uint32_t b) { return s_unhandled[a] > s_unhandled[b]; });
    for (int i = 0; i < n && i < 14; i++)
        fprintf(stderr, "  [UNHANDLED]   0x%04X  x%u\n", order[i] * 4, s_unhandled[order[i]]);
}

void unhandled(uint32_t method) {
    // The table has one counter for each word address up to 0x1FFC. The mask keeps larger methods
    // inside it, where they share a counter: 0x2130 counts with 0x0130, and
    // nv2a_gl_unhandled_count applies the same mask.
    s_unhandled[(method / 4) & 0x7FF]++;
    s_unhandled_total++;
    if (s_sw.unhandled && s_unhandled_total % 400000 == 0) unhandled_report();
}

// ---- the guest-controlled cursors, each family checked here only ----

// Transform program: words beyond slot 135 are dropped, the cursor moves on.
void program_word(uint32_t value) {
    if (S.xf_load_slot < k_gl_program_slots && S.xf_load_word < 4) {
        S.xf_program[S.xf_load_slot][S.xf_load_word] = value;
        // Counted for each word stored, even one equal to the old, so a change of the counter
        // means the program may have changed, not that it did.
        g_vsh_gen++;
    }
    if (++S.xf_load_word >= 4) {
        S.xf_load_word = 0;
        S.xf_load_slot++;
    }
}

// The constant clock's stamps of one slot (the slot is in range).
void stamp_const(uint32_t slot) {
    // Both take the present reading of the clock; storing a constant does not advance it.
    g_cstamp[slot] = g_cclock;
    g_clast = g_cclock;
}

// A constant about to change, or an array offset or format: the part of an
// open batch gathered so far was gathered under the old value, so when the
// batch splits it has to be drawn before the value is stored.
bool split_allowed(uint32_t primitive) {
    switch (primitive) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 9:
    case 10: return false;
    default: return true;
    }
}
void split_before_change(bool arrays) {
    // Nothing to do outside a begin, or while no indices or inline words have been gathered: a
    // change then applies to the whole of the data that follows. Otherwise the flag is raised
    // first, because split_batch_if_state_moved draws only when one is set.
    if (s_sw.midbatch == 0 || S.primitive == 0 || (S.index_count == 0 && S.inline_count == 0) ||
        !split_allowed(S.primitive))
        return;
    if (arrays)
        S.arrays_moved = 1;
    else
        S.consts_moved = 1;
    split_batch_if_state_moved();
}

uint32_t s_watch_const_lines;
uint8_t s_const_owned[k_gl_const_slots];
uint64_t s_const_owned_writes;

void const_owner_note(uint32_t slot) {
    // Only constants loaded through the method come here. The viewport's own copies go through
    // vp_mirror, so they are not mistaken for the title's writes.
    s_const_owned[slot] = 1;
    if (++s_const_owned_writes % 200000 != 0) return;
    int n = 0, lo = -1, hi = -1;
    for (int i = 0; i < int(k_gl_const_slots); i++) {
        if (!s_const_owned[i]) continue;
        n++;
        if (lo < 0) lo = i;
        hi = i;
    }
    bool collision = false;
    for (int i = 0; i < int(k_gl_const_slots) && !collision; i++) {
        const bool mirrored =
            i <= 3 || i == 8 || i == 16 || i == 24 || i == 32 || i == 58 || i == 59 || (i >= 68 && i <= 83);
        collision = mirrored && s_const_owned[i];
    }
    fprintf(stderr,
            "  [CONST] the title writes %d slots, c[%d]..c[%d]; the fixed-function mirror writes c[0..3] "
            "(composite), c[8/16/24/32] (model-view), c[58,59] (viewport), c[68..83] (texture)\n",
            n, lo, hi);
    fprintf(stderr, "  [CONST] collision with the mirror: %s\n",
            collision ? "YES -- the mirror is destroying the title's own constants" : "no");
}

// Transform constants: slots beyond 191 are dropped, the cursor moves on.
void const_word(uint32_t value) {
    const uint32_t slot = S.const_load_slot, word = S.const_load_word;
    // Must run before the store below: the vertices gathered so far belong to the old constants,
    // and the draw made here still has to see them.
    split_before_change(false);
    if (slot < k_gl_const_slots && word < 4) {
        // An equal value leaves the stamp alone, so a title that reloads the same constants does
        // not make the slot look newly changed.
        if (S.consts[slot][word] != value) {
            S.consts[slot][word] = value;
            stamp_const(slot);
        }
        if (s_sw.watch_const == long(slot) && s_watch_const_lines < 40) {
            s_watch_const_lines++;
            fprintf(stderr, "  [GL] c[%d].%u <- %08X (%.4f)\n", int(slot), word, value, nv2a_word_float(value));
        }
        if (s_sw.const_owner) const_owner_note(slot);
    }
    // The cursor moves even for a dropped word, so a load that runs past the last slot keeps its
    // count of words.
    if (++S.const_load_word >= 4) {
        S.const_load_word = 0;
        S.const_load_slot++;
    }
    S.consts_dirty = 1;
    S.consts_moved = 1;
}

// The viewport's component cursors, one per group.
struct vp_cursor {
    uint32_t last_method;  // 0: none yet
    uint32_t component;
};
vp_cursor s_vp_scale, s_vp_offset;

// Accepts two ways of sending the vector. The same method repeated steps through the components:
// 0x0AF0 sent four times gives 0, 1, 2, 3. A different method takes its component from its
// address: 0x0AF8 gives (0x0AF8 - 0x0AF0) / 4 = 2. The scale and offset cursors are separate, so
// that one group does not disturb the other.
uint32_t vp_component(vp_cursor& c, uint32_t method, uint32_t base) {
    if (c.last_method == method)
        c.component = (c.component + 1) & 3;
    else
        c.component = ((method - base) / 4) & 3;
    c.last_method = method;
    return c.component;
}

// Keeps constants 58 (scale) and 59 (offset) equal to the viewport registers for programs that
// read them. An unchanged value returns early, so neither the dirty flag nor the stamp moves.
void vp_mirror(uint32_t slot, uint32_t component, uint32_t value) {
    if (S.consts[slot][component] == value) return;
    S.consts[slot][component] = value;
    S.consts_dirty = 1;
    stamp_const(slot);
}

void viewport_word(uint32_t method, uint32_t value) {
    const bool scale = method >= 0x0AF0;
    const uint32_t c = scale ? vp_component(s_vp_scale, method, 0x0AF0) : vp_component(s_vp_offset, method, 0x0A20);
    uint32_t* field = scale ? &S.viewport_scale[c] : &S.viewport_offset[c];
    const bool changed = *field != value;
    // With RECOMP_GL_VP_FORCE, an x or y offset below 100 is refused while the x scale is above
    // 100. The component cursor has already moved by then, so the next word still lands in its
    // right place.
    if (!scale && s_sw.vp_force && c < 2 && nv2a_word_float(value) < 100.0f &&
        nv2a_word_float(S.viewport_scale[0]) > 100.0f)
        return;
    if (changed && s_sw.vp_trace)
        fprintf(stderr, scale ? "[VP] scl m=%04X sub=%u %.5f (draw %u)\n" : "[VP] off m=%04X sub=%u %.5f (draw %u)\n",
                method, c, nv2a_word_float(value), S.draws);
    // The log covers six flips from g_draw_log_flip on; a negative g_draw_log_flip turns it off.
    if (g_draw_log_flip >= 0 && long(S.presents) >= g_draw_log_flip && long(S.presents) < g_draw_log_flip + 6)
        fprintf(stderr,
                scale ? "[VPW] f%ld after draw %u  scl sub=%u %.5f\n" : "[VPW] f%ld after draw %u  off sub=%u %.5f\n",
                long(S.presents), S.frame_draws, c, nv2a_word_float(value));
    *field = value;
    if (!scale) S.viewport_offset_set[c] = value;
    vp_mirror(scale ? 58 : 59, c, value);
}

// Lights: light n's 128-byte block from 0x1000.
void light_word(uint32_t method, uint32_t value) {
    // 0x10B4 is light 1 at byte 0x34, word 13, which is the x of its direction. Methods up to
    // 0x13FF give lights 0 to 7, and those at or beyond k_gl_lights are dropped.
    const uint32_t n = (method - 0x1000) / 128, off = (method - 0x1000) % 128;
    if (n >= k_gl_lights) return;
    const uint32_t i = off / 4;  // word within the block
    if (i < 3)
        S.light_ambient[n][i] = value;
    else if (i < 6)
        S.light_diffuse[n][i - 3] = value;
    else if (i < 9)
        S.light_specular[n][i - 6] = value;
    else if (i == 9)
        S.light_range[n] = value;
    else if (i < 13)
        S.light_half_vector[n][i - 10] = value;
    else if (i < 16)
        S.light_direction[n][i - 13] = value;
    else if (i < 19)
        S.light_spot_falloff[n][i - 16] = value;
    else if (i < 23)
        S.light_spot_direction[n][i - 19] = value;
    else if (i < 26)
        S.light_position[n][i - 23] = value;
    else if (i < 29)
        S.light_attenuation[n][i - 26] = value;
    else
        return;  // 0x74-0x7F hold nothing we keep
    static int said;
    // 0x103C is the last word of light 0's direction, so when the words arrive in ascending order
    // the vectors printed here are complete.
    if (method == 0x103C && said < 4) {
        said++;
        auto f = nv2a_word_float;
        fprintf(stderr,
                "  [LIGHT] light0 amb %.2f %.2f %.2f dif %.2f %.2f %.2f spc %.2f %.2f %.2f dir %.3f %.3f %.3f half "
                "%.3f %.3f %.3f at draw %u\n",
                f(S.light_ambient[0][0]), f(S.light_ambient[0][1]), f(S.light_ambient[0][2]), f(S.light_diffuse[0][0]),
                f(S.light_diffuse[0][1]), f(S.light_diffuse[0][2]), f(S.light_specular[0][0]),
                f(S.light_specular[0][1]), f(S.light_specular[0][2]), f(S.light_direction[0][0]),
                f(S.light_direction[0][1]), f(S.light_direction[0][2]), f(S.light_half_vector[0][0]),
                f(S.light_half_vector[0][1]), f(S.light_half_vector[0][2]), S.draws);
    }
}

// Texture stages: 64 bytes each from 0x1B00.
void tex_word(uint32_t method, uint32_t value) {
    if (method & 3) return;
    const uint32_t stage = (method - 0x1B00) / 64;
    if (stage >= k_gl_stages) return;
    nv2a_gl_tex_stage& t = S.tex[stage];
    switch (method & 0x3F) {
    case 0x00: t.offset = value; break;
    case 0x04:
        t.format = value;
        t.format_set = 1;
        t.color_format = (value >> 8) & 0xFF;
        t.mip_levels = (value >> 16) & 0xF;
        // Formats sized by the format word carry the two sizes as powers of two: 8 in bits 20-23
        // and 7 in bits 24-27 give 256 by 128. For the other formats, width and height keep their
        // old values until the image rectangle arrives.
        if (fmt_sized_by_format(t.color_format)) {
            t.width = 1u << ((value >> 20) & 0xF);
            t.height = 1u << ((value >> 24) & 0xF);
        }
        break;
    case 0x08: t.address = value; break;
    case 0x0C:
        t.control0 = value;
        t.enabled = (value >> 30) & 1;
        break;
    case 0x10:
        t.control1 = value;
        t.pitch = value >> 16;
        break;
    case 0x14: t.filter = value; break;
    case 0x1C:
        t.image_rect = value;
        // Depends on the format stored last, so the format word has to come before the rectangle.
        // A rectangle for a stage whose current format is sized by its format word is kept in
        // image_rect but does not touch width and height.
        if (!fmt_sized_by_format(t.color_format)) {
            t.width = value >> 16;
            t.height = value & 0xFFFF;
        }
        break;
    case 0x28:
    case 0x2C:
    case 0x30:
    case 0x34: t.bump_matrix[((method & 0x3F) - 0x28) / 4] = value; break;
    case 0x38: t.bump_scale = value; break;
    case 0x3C: t.bump_offset = value; break;
    default: break;  // palette and border colour
    }
}

void array_word(uint32_t method, uint32_t value) {
    if (method < 0x1760) {
        nv2a_gl_array& a = S.arrays[(method - 0x1720) / 4];
        // An unchanged offset returns before the split, so a title that sends its arrays again
        // inside a batch does not break it up.
        if (a.offset == value) return;
        split_before_change(true);
        a.offset = value;
        S.arrays_moved = 1;
        return;
    }
    nv2a_gl_array& a = S.arrays[(method - 0x1760) / 4];
    if (a.format != value) {
        split_before_change(true);
        S.arrays_moved = 1;
    }
    a.format_set = 1;
    // 0x1832 means type 2, size 3 and a stride of 0x18 = 24 bytes.
    a.type = value & 0xF;
    a.size = (value >> 4) & 0xF;
    a.stride = value >> 8;
    a.format = value;
}

void init_attrs() {
    const uint32_t one = nv2a_float_word(1.0f);
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        // Diffuse and specular start as opaque white; the other attributes start as (0, 0, 0, 1).
        const bool colour = i == 3 || i == 4;
        for (int c = 0; c < 4; c++) S.attr[i][c] = (colour || c == 3) ? one : 0;
        memcpy(S.attr_set[i], S.attr[i], sizeof S.attr[i]);
    }
    S.attrs_ready = 1;
}

// ---- the batch lifecycle and its data ----

void begin_end(uint32_t value) {
    if (value != 0) {
        // Changes made before the begin apply to the whole batch, so the flags are cleared; left
        // set, they would say nothing about this batch.
        S.consts_moved = S.arrays_moved = 0;
        S.primitive = value;
        S.index_count = S.inline_count = 0;
        g_imm_n = g_imm_dropped = 0;
        return;
    }
    s_ep.ensure_ready();
    // Immediate vertices are drawn only when the batch has no indices and no inline words;
    // otherwise those are drawn and the stored vertices are discarded below. The primitive stays
    // set until after the draw, which still needs it.
    if (g_imm_n > 0 && S.index_count == 0 && S.inline_count == 0)
        s_ep.imm_draw();
    else
        do_draw();
    S.primitive = 0;
    S.index_count = S.inline_count = 0;
    g_imm_n = 0;
}

void index_pair(uint32_t value) {
    split_batch_if_state_moved();
    // A pair is taken whole or not at all: with room for one index left, both are dropped. The low
    // half comes first.
    if (S.index_count + 2 > k_gl_index_max) return;
    S.indices[S.index_count++] = value & 0xFFFF;
    S.indices[S.index_count++] = value >> 16;
}

void index_word(uint32_t value) {
    split_batch_if_state_moved();
    if (S.index_count < k_gl_index_max) S.indices[S.index_count++] = value;
}

void draw_arrays(uint32_t value) {
    split_batch_if_state_moved();
    if (s_sw.drawarrays_last) S.index_count = 0;
    // 0x05000010 means first vertex 16 and count 5 + 1 = 6, so 16 to 21 are added. The stored
    // count is one less than the real one, so a single word covers 1 to 256 vertices.
    const uint32_t first = value & 0xFFFFFF, count = (value >> 24) + 1;
    for (uint32_t i = 0; i < count && S.index_count < k_gl_index_max; i++) S.indices[S.index_count++] = first + i;
}

void inline_word(uint32_t value) {
    split_batch_if_state_moved();
    if (S.inline_count < k_gl_inline_max) S.inline_words[S.inline_count++] = value;
}

// ---- the flip stall ----

void flip_stall() {
    S.flip_seen = 1;
    g_present_slot = -1;
    // First finds the slot of the current colour surface, by offset and size. Without one,
    // g_present_slot stays -1 and no other slot is considered.
    int match = -1;
    for (int i = 0; i < k_gl_surf_slots; i++) {
        const nv2a_surf_slot& s = g_surf[i];
        if (s.valid && s.offset == S.color_offset && s.width == S.width && s.height == S.height) {
            match = i;
            break;
        }
    }
    if (match >= 0) {
        int best = -1;
        for (int i = 0; i < k_gl_surf_slots; i++) {
            const nv2a_surf_slot& s = g_surf[i];
            if (i == match || !s.valid || s.width != S.width || s.height != S.height) continue;
            // Another surface of the same size and format that was drawn to since the last flip is
            // preferred over the current one, and the one drawn to last wins. With equal stamps,
            // the lower slot stays.
            if (s.format != (S.surface_format & 0xFFFF) || s.draw_stamp <= g_last_flip_draws) continue;
            if (best < 0 || s.draw_stamp > g_surf[best].draw_stamp) best = i;
        }
        g_present_slot = best >= 0 ? best : match;
    }
    // Updated only after the search, which compares the slots' stamps with the previous flip's
    // count.
    g_last_flip_draws = S.draws;
    // Waiting display requests are applied before the picture is presented, so they take effect on
    // this frame. A flip without draws presents nothing and is at most paced.
    if (S.frame_draws != 0) {
        s_ep.fliplog("flip_stall");
        nv2a_display_apply_requests();
        s_ep.present(1);
    } else {
        s_ep.fliplog("stall(nodraw)");
        if (s_sw.pace_nodraw != 0) s_ep.frame_pace();
    }
}

// ---- the surface census ----

struct census_entry {
    uint32_t offset, width, height, switches;
};
census_entry s_census[16];
int s_census_n;

// Remembers up to 16 offsets with the size in force when each was first seen; the size is not
// updated later. Once the table is full, further offsets are ignored, while known ones go on being
// counted.
void surface_census(uint32_t offset) {
    for (int i = 0; i < s_census_n; i++)
        if (s_census[i].offset == offset) {
            s_census[i].switches++;
            return;
        }
    if (s_census_n >= 16) return;
    s_census[s_census_n] = {offset, S.width, S.height, 1};
    if (s_sw.verbose) fprintf(stderr, "  [GL] surface %d: offset %08X  %ux%u\n", s_census_n, offset, S.width, S.height);
    s_census_n++;
}

// ---- diagnostics ahead of the dispatch ----

struct methval_entry {
    uint32_t method;
    int n;
    uint32_t value[6], count[6];
};
methval_entry s_methval[96];
int s_methval_n;
uint64_t s_methval_next_ns;

bool methval_method(uint32_t m) {
    return (m >= 0x0318 && m <= 0x0390) || (m >= 0x03C0 && m <= 0x03FF) || m == 0x043C || (m >= 0x0840 && m <= 0x093F);
}

void methval(uint32_t method, uint32_t value) {
    if (!methval_method(method)) return;
    methval_entry* e = nullptr;
    for (int i = 0; i < s_methval_n && !e; i++)
        if (s_methval[i].method == method) e = &s_methval[i];
    if (!e && s_methval_n < 96) {
        e = &s_methval[s_methval_n++];
        *e = {};
        e->method = method;
    }
    if (e) {
        int k = 0;
        while (k < e->n && e->value[k] != value) k++;
        // Six distinct values are kept for each method. Any further value is added to the sixth
        // count, so that count can stand for more than the value printed beside it.
        if (k == e->n) {
            if (e->n < 6)
                e->value[e->n++] = value;
            else
                k = 5;
        }
        e->count[k]++;
    }
    const uint64_t now = host_monotonic_ns();
    // The first matching method only starts the clock. Reports are made from inside such a call,
    // so one can come later than the period if none of these methods arrives.
    if (s_methval_next_ns == 0) s_methval_next_ns = now + uint64_t(s_sw.methval_period) * k_ns_per_s;
    if (now < s_methval_next_ns) return;
    s_methval_next_ns = now + uint64_t(s_sw.methval_period) * k_ns_per_s;
    fprintf(stderr, "[METHVAL] draw %u:", S.draws);
    for (int i = 0; i < s_methval_n; i++) {
        fprintf(stderr, " %04X{", s_methval[i].method);
        for (int k = 0; k < s_methval[i].n; k++)
            fprintf(stderr, "%s%X:%u", k ? "," : "", s_methval[i].value[k], s_methval[i].count[k]);
        fprintf(stderr, "}");
    }
    fprintf(stderr, "\n");
}

void methtrace(uint32_t method, uint32_t value) {
    if (g_draw_log_flip < 0 || long(S.presents) < g_draw_log_flip || long(S.presents) >= g_draw_log_flip + 2) return;
    if (S.frame_draws < s_sw.methtrace_first || S.frame_draws > s_sw.methtrace_last) return;
    // Leaves out program and constant loads and the bulk vertex words, which would drown the rest
    // of the trace.
    if ((method >= 0x0B00 && method <= 0x0BFF) || method == 0x1800 || method == 0x1808 || method == 0x1818) return;
    fprintf(stderr, "[MT] f%u d%u %04X = %08X (%g)\n", S.presents, S.frame_draws, method, value,
            double(nv2a_word_float(value)));
}

uint32_t s_inlinelog_lines;
bool inlinelog_method(uint32_t m) {
    return (m >= 0x1530 && m <= 0x15FF) || m == 0x1890 || m == 0x1894 || m == 0x1908 || m == 0x1948 || m == 0x1990 ||
           m == 0x1994 || (m >= 0x1A20 && m <= 0x1A2C);
}

// Printed changes of a word, with a budget.
struct change_log {
    bool any;
    uint32_t last;
    int lines;
    bool note(uint32_t value, int budget) {
        // The flag any lets a first value of zero count as a change. The value is remembered even
        // when the budget is spent, and repeated values do not use up the budget.
        if (any && last == value) return false;
        any = true;
        last = value;
        if (lines >= budget) return false;
        lines++;
        return true;
    }
};
change_log s_zminmax_log, s_control0_log, s_light_control_log, s_color_material_log, s_enable_mask_log, s_lighting_log,
    s_xf_context_log, s_clip_mode_log;
int s_scene_ambient_said, s_emission_said;
uint32_t s_xf_enables, s_xf_disables;
uint32_t s_stage_programs[16];
int s_stage_programs_n;
bool s_clip_range_any;
uint32_t s_clip_range_last[2];
int s_clip_range_lines;

// Constant-load map: per load slot, loads seen and the constants the last
// load wrote.
struct const_map_entry {
    uint32_t loads, at_a_time;
};
const_map_entry s_const_map[256];
uint32_t s_const_map_slot = 0xFFFFFFFF, s_const_map_start;
uint64_t s_const_map_loads;

void const_load_start(uint32_t value) {
    if (s_sw.const_map) {
        // The length of a load is known only when the next one starts. A load at 96 that filled 96
        // and 97 has left the cursor at 98, so 98 - 96 = 2. This has to be read before the cursor
        // is moved below. Before the first load the slot is 0xFFFFFFFF, which fails the range
        // test.
        if (s_const_map_slot < 256) s_const_map[s_const_map_slot].at_a_time = S.const_load_slot - s_const_map_start;
        if (value < 256) s_const_map[value].loads++;
        s_const_map_slot = value;
        s_const_map_start = value;
        if (++s_const_map_loads % 20000 == 0) {
            fprintf(stderr, "  [GL] constant loads seen:\n");
            for (int i = 0; i < 256; i++)
                if (s_const_map[i].loads)
                    fprintf(stderr, "        load %3d: %u times, %u at a time\n", i, s_const_map[i].loads,
                            s_const_map[i].at_a_time);
        }
    }
    S.const_load_slot = value;
    S.const_load_word = 0;
}

// Methods above 0x0A0F, one by one; false when none matched.
bool high_method(uint32_t m, uint32_t v) {
    switch (m) {
    case 0x0A10:
    case 0x0A14: S.scene_ambient[(m - 0x0A10) / 4] = v; return true;
    case 0x0A18:
        S.scene_ambient[2] = v;
        if (s_scene_ambient_said < 4) {
            s_scene_ambient_said++;
            fprintf(stderr, "  [LIGHT] scene ambient %.3f %.3f %.3f at draw %u\n", nv2a_word_float(S.scene_ambient[0]),
                    nv2a_word_float(S.scene_ambient[1]), nv2a_word_float(S.scene_ambient[2]), S.draws);
        }
        return true;
    case 0x17FC: begin_end(v); return true;
    case 0x1800: index_pair(v); return true;
    case 0x1808: index_word(v); return true;
    case 0x1810: draw_arrays(v); return true;
    case 0x1818: inline_word(v); return true;
    case 0x1D78:
        S.zminmax_control = v;
        if (s_zminmax_log.note(v, 1 << 30))
            fprintf(stderr, "  [GL] ZMIN_MAX_CONTROL = %08X at draw %u: past the near/far plane a fragment is %s\n", v,
                    S.draws, (v & 0xF0) ? "CLAMPED to it (GL_DEPTH_CLAMP)" : "culled");
        return true;
    case 0x1D8C: S.clear_zstencil = v; return true;
    case 0x1D90: S.clear_color = v; return true;
    case 0x1D94:
        // The backend has to be ready before the clear, which can be the first real work a title
        // asks for, ahead of a draw.
        s_ep.ensure_ready();
        s_ep.do_clear(v);
        return true;
    case 0x1D98:
        S.clear_x0 = v & 0xFFFF;
        S.clear_x1 = v >> 16;
        return true;
    case 0x1D9C:
        S.clear_y0 = v & 0xFFFF;
        S.clear_y1 = v >> 16;
        return true;
    case 0x1E20: S.psh.final_factor0 = v; return true;
    case 0x1E24: S.psh.final_factor1 = v; return true;
    case 0x1E60: S.psh.combiner_control = v; return true;
    case 0x1E78: S.other_stage_input = v; return true;
    case 0x1E6C:
        S.clip_plane_mode = v;
        if (s_clip_mode_log.note(v, 8))
            fprintf(stderr, "  [GL] shader clip plane mode 0x%08X at draw %u\n", v, S.draws);
        return true;
    case 0x1E70: {
        if (v != S.shader_stage_program) {
            bool seen = false;
            // Each distinct program is printed once, up to 16. The value holds 5 bits a stage:
            // 0x21 is 1 for stage 0 and 1 for stage 1.
            for (int i = 0; i < s_stage_programs_n && !seen; i++) seen = s_stage_programs[i] == v;
            if (!seen && s_stage_programs_n < 16) {
                s_stage_programs[s_stage_programs_n++] = v;
                fprintf(stderr,
                        "  [GL] shader stage program #%d: 0x%05X = stages %u/%u/%u/%u (0 none 1 2D 4 passthru 5 "
                        "clipplane 6 bumpenv) at draw %u\n",
                        s_stage_programs_n, v, v & 0x1F, (v >> 5) & 0x1F, (v >> 10) & 0x1F, (v >> 15) & 0x1F, S.draws);
            }
        }
        S.shader_stage_program = v;
        return true;
    }
    case 0x1E94: S.xf_mode = v & 3; return true;
    case 0x1E98:
        (v ? s_xf_enables : s_xf_disables)++;
        if (s_xf_context_log.note(v != 0, 6))
            fprintf(stderr, "  [GL] transform context writes %s (enabled %u times, disabled %u so far)\n",
                    v ? "ENABLED" : "DISABLED", s_xf_enables, s_xf_disables);
        return true;
    case 0x1E9C:
        // Starts at the first word of the slot, even if the load before it stopped in the middle
        // of one.
        S.xf_load_slot = v;
        S.xf_load_word = 0;
        return true;
    case 0x1EA0: S.xf_start_slot = v; return true;
    case 0x1EA4: const_load_start(v); return true;
    default: return false;
    }
}

// The methods of 0x0200-0x03BC that only store their value, by the byte
// offset of their field in S: most methods of a frame are these, so they
// are one table look-up and one store ahead of every range test (none of
// them lies in a range that the dispatch tests earlier).
struct plain_store {
    uint32_t method;
    size_t offset;
};
// Each field named here must be 4 bytes wide, since dispatch copies exactly 4 bytes. A method
// listed here never reaches low_method, so a case for it there would not run.
constexpr plain_store k_plain_stores[] = {
    {0x0208, offsetof(nv2a_gl_state, surface_format)},
    {0x0214, offsetof(nv2a_gl_state, zeta_offset)},
    {0x0288, offsetof(nv2a_gl_state, psh.final0)},
    {0x028C, offsetof(nv2a_gl_state, psh.final1)},
    {0x029C, offsetof(nv2a_gl_state, fog_mode)},
    {0x02A0, offsetof(nv2a_gl_state, fog_gen_mode)},
    {0x02A4, offsetof(nv2a_gl_state, fog_enable)},
    {0x02A8, offsetof(nv2a_gl_state, fog_color)},
    {0x02B4, offsetof(nv2a_gl_state, window_clip_type)},
    {0x0300, offsetof(nv2a_gl_state, alpha_test)},
    {0x0304, offsetof(nv2a_gl_state, blend_enable)},
    {0x0308, offsetof(nv2a_gl_state, cull_enable)},
    {0x030C, offsetof(nv2a_gl_state, depth_test)},
    {0x0328, offsetof(nv2a_gl_state, skin_mode)},
    {0x0338, offsetof(nv2a_gl_state, poly_offset_fill)},
    {0x033C, offsetof(nv2a_gl_state, alpha_func)},
    {0x0344, offsetof(nv2a_gl_state, blend_src)},
    {0x0348, offsetof(nv2a_gl_state, blend_dst)},
    {0x0354, offsetof(nv2a_gl_state, depth_func)},
    {0x035C, offsetof(nv2a_gl_state, depth_write)},
    {0x0360, offsetof(nv2a_gl_state, stencil_write_mask)},
    {0x0368, offsetof(nv2a_gl_state, stencil_ref)},
    {0x036C, offsetof(nv2a_gl_state, stencil_func_mask)},
    {0x0370, offsetof(nv2a_gl_state, stencil_op_fail)},
    {0x0374, offsetof(nv2a_gl_state, stencil_op_zfail)},
    {0x0378, offsetof(nv2a_gl_state, stencil_op_zpass)},
    {0x0384, offsetof(nv2a_gl_state, poly_offset_factor)},
    {0x0388, offsetof(nv2a_gl_state, poly_offset_units)},
    {0x0394, offsetof(nv2a_gl_state, clip_min)},
    {0x039C, offsetof(nv2a_gl_state, cull_face)},
    {0x03A0, offsetof(nv2a_gl_state, front_face)},
    {0x03A4, offsetof(nv2a_gl_state, normalize)},
    {0x03A8, offsetof(nv2a_gl_state, material_emission[0])},
    {0x03AC, offsetof(nv2a_gl_state, material_emission[1])},
    {0x03B4, offsetof(nv2a_gl_state, material_alpha)},
    {0x03B8, offsetof(nv2a_gl_state, specular_enable)},
};
constexpr uint32_t k_low_first = 0x0200, k_low_last = 0x03BC;
// Turns the list into a table indexed by method at compile time: 0x0304 is entry (0x0304 - 0x0200)
// / 4 = 65 and holds the offset of blend_enable. Zero marks a method without a plain store, so the
// field at offset 0 of the state cannot be reached this way.
constexpr auto k_low_store = [] {
    std::array<uint32_t, (k_low_last - k_low_first) / 4 + 1> t{};
    for (const plain_store& p : k_plain_stores) t[(p.method - k_low_first) / 4] = uint32_t(p.offset);
    return t;
}();
static_assert(std::size(k_low_store) == 112, "one entry a method of the low range");

// Methods 0x0200-0x03BC that are multiples of 4; false when none has a field (the
// plain stores are found in k_low_store first).
bool low_method(uint32_t m, uint32_t v) {
    switch (m) {
    case 0x0200:
        S.clip_x = v & 0xFFFF;
        S.width = v >> 16;
        return true;
    case 0x0204:
        S.clip_y = v & 0xFFFF;
        S.height = v >> 16;
        // The height comes in the second of the two size words, so with 0x0200 sent first the size
        // is complete here. While either side is zero, the backend is not started.
        if (S.width && S.height) s_ep.ensure_ready();
        S.surface_dirty = 1;
        return true;
    case 0x020C: S.color_pitch = v & 0xFFFF; return true;
    case 0x0210:
        // Only a change of offset counts as a switch, but the surface is marked dirty even when
        // the same offset is written again.
        if (v != S.color_offset) {
            surface_census(v);
            S.surface_switches++;
        }
        S.color_offset = v;
        S.surface_dirty = 1;
        return true;
    case 0x0290:
        S.control0 = v;
        if (s_control0_log.note(v, 1 << 30))
            fprintf(stderr,
                    "  [GL] CONTROL0 = %08X at draw %u, flip %u: z_format=%s  w-buffering(Z_PERSPECTIVE)=%s  "
                    "stencil_write=%s\n",
                    v, S.draws, S.presents, (v & 0x1000) ? "float" : "fixed", (v & 0x10000) ? "ON" : "off",
                    (v & 1) ? "on" : "off");
        return true;
    case 0x0294:
        S.light_control = v;
        if (s_light_control_log.note(v, 6)) fprintf(stderr, "  [LIGHT] light control %08X at draw %u\n", v, S.draws);
        return true;
    case 0x0298:
        S.color_material = v;
        if (s_color_material_log.note(v, 6)) fprintf(stderr, "  [LIGHT] color material %08X at draw %u\n", v, S.draws);
        return true;
    case 0x0314:
        S.lighting_enable = v;
        if (s_lighting_log.note(v != 0, 4))
            fprintf(stderr, "  [GL] fixed-function lighting %s\n", v ? "ENABLED by the title" : "off");
        return true;
    case 0x032C:
        S.stencil_test = v;
        if (g_draw_log_flip >= 0 && long(S.presents) >= g_draw_log_flip && long(S.presents) < g_draw_log_flip + 6)
            fprintf(stderr, "[STW] f%ld after draw %u: stencil test %u (func %X ref %X ops %X/%X/%X)\n",
                    long(S.presents), S.frame_draws, v, S.stencil_func, S.stencil_ref, S.stencil_op_fail,
                    S.stencil_op_zfail, S.stencil_op_zpass);
        return true;
    // The reference arrives as 0 to 255 and is kept as the bits of a float from 0 to 1: 51 becomes
    // 0.2.
    case 0x0340: S.alpha_ref = nv2a_float_word(float(double(v) / 255.0)); return true;
    case 0x0358:
        S.color_mask = v;
        // Tells a mask that was written as zero from one that was never written.
        S.color_mask_written = 1;
        return true;
    case 0x0364:
        S.stencil_func = v;
        if (g_draw_log_flip >= 0 && long(S.presents) >= g_draw_log_flip && long(S.presents) < g_draw_log_flip + 6)
            fprintf(stderr, "[STW] f%ld after draw %u: stencil func %X (test %u)\n", long(S.presents), S.frame_draws, v,
                    S.stencil_test);
        return true;
    case 0x0398:
        S.clip_max = v;
        // The pair is printed when either end has changed. The near end is whatever 0x0394 stored
        // last, so a new value there shows only once 0x0398 is written.
        if ((!s_clip_range_any || s_clip_range_last[0] != S.clip_min || s_clip_range_last[1] != v) &&
            s_clip_range_lines < 6) {
            s_clip_range_any = true;
            s_clip_range_last[0] = S.clip_min;
            s_clip_range_last[1] = v;
            s_clip_range_lines++;
            fprintf(stderr, "  [GL] depth clip range %.1f .. %.1f (the backend assumed 0 .. 16777215)\n",
                    double(nv2a_word_float(S.clip_min)), double(nv2a_word_float(v)));
        }
        return true;
    case 0x03B0:
        S.material_emission[2] = v;
        if (s_emission_said < 4) {
            s_emission_said++;
            fprintf(stderr, "  [LIGHT] material emission %.3f %.3f %.3f at draw %u\n",
                    nv2a_word_float(S.material_emission[0]), nv2a_word_float(S.material_emission[1]),
                    nv2a_word_float(S.material_emission[2]), S.draws);
        }
        return true;
    case 0x03BC:
        S.light_enable_mask = v;
        if (s_enable_mask_log.note(v, 6))
            fprintf(stderr, "  [LIGHT] enable mask %08X (light0 %u light1 %u light2 %u light3 %u) at draw %u\n", v,
                    v & 3, (v >> 2) & 3, (v >> 4) & 3, (v >> 6) & 3, S.draws);
        return true;
    default: return false;
    }
}

// An eight-word group: the field for index (method - base) / 4.
uint32_t* group_word(uint32_t m) {
    // 0x0A88 has base 0x0A80 and index 2, so it is factor1[2]. The window clip groups also set
    // their dirty flag, so the function must be called only when the word is about to be stored,
    // as dispatch does.
    const uint32_t base = m & ~0x1Fu, i = (m - base) / 4;
    switch (base) {
    case 0x0260: return &S.psh.alpha_in[i];
    case 0x02C0: S.window_clip_dirty = 1; return &S.window_clip_x[i];
    case 0x02E0: S.window_clip_dirty = 1; return &S.window_clip_y[i];
    case 0x0A60: return &S.psh.factor0[i];
    case 0x0A80: return &S.psh.factor1[i];
    case 0x0AA0: return &S.psh.alpha_out[i];
    case 0x0AC0: return &S.psh.rgb_in[i];
    case 0x1E40: return &S.psh.rgb_out[i];
    default: return nullptr;
    }
}

// The order of the tests matters. Specific ranges come first; imm_method, high_method and
// low_method may decline a method inside their own range, and it then goes on to the tests below.
// What is left at the end is counted as unhandled.
void dispatch(uint32_t m, uint32_t v) {
    if (m >= k_low_first && m <= k_low_last && (m & 3) == 0) {
        if (const uint32_t offset = k_low_store[(m - k_low_first) / 4]) {
            memcpy(reinterpret_cast<uint8_t*>(&S) + offset, &v, 4);
            return;
        }
    }
    if (m >= 0x0B00 && m <= 0x0B7C) return program_word(v);
    if (m >= 0x0B80 && m <= 0x0BFC) return const_word(v);
    if (m >= 0x09C0 && m <= 0x09C8) {
        S.fog_params[(m - 0x09C0) / 4] = v;
        return;
    }
    if (m >= 0x09D0 && m <= 0x09DC) {
        S.fog_plane[(m - 0x09D0) / 4] = v;
        return;
    }
    if (uint32_t* w = group_word(m)) {
        *w = v;
        return;
    }
    if (m >= 0x0680 && m <= 0x06BC) {
        // 0x0698 is row 1, column 2, so element 6. With RECOMP_GL_FF_T the two are swapped and the
        // same word goes to element 9.
        uint32_t row = (m - 0x0680) / 16, col = (m / 4) & 3;
        if (s_sw.ff_t) std::swap(row, col);
        S.composite[row * 4 + col] = v;
        return;
    }
    if (m >= 0x0480 && m <= 0x057F) {
        // Words of the other three matrices are dropped but still claimed here, so they do not
        // show up among the unhandled methods.
        if (m <= 0x04BC) S.modelview[(m - 0x0480) / 4] = v;
        return;  // model-view matrices 1-3 are not kept
    }
    if (m >= 0x0580 && m <= 0x067F) {
        if (m <= 0x05BC) S.inv_modelview[(m - 0x0580) / 4] = v;
        return;
    }
    if (m >= 0x06C0 && m <= 0x07BC) {
        // Four matrices of 64 bytes: 0x0704 is matrix 1, element 1.
        S.texmatrix[(m - 0x06C0) / 64][((m - 0x06C0) / 4) % 16] = v;
        return;
    }
    if (m >= 0x0420 && m <= 0x042C) {
        const uint32_t bit = 1u << ((m - 0x0420) / 4);
        S.texmatrix_enable = v ? (S.texmatrix_enable | bit) : (S.texmatrix_enable & ~bit);
        return;
    }
    if (m >= 0x03C0 && m <= 0x03FC) {
        S.texgen[(m - 0x03C0) / 16][((m - 0x03C0) / 4) & 3] = v;
        return;
    }
    // Stage, coordinate and plane component follow one another without gaps, so the 64 words are
    // addressed as one flat run from the first element.
    if (m >= 0x0840 && m <= 0x093C) {
        (&S.texgen_plane[0][0][0])[(m - 0x0840) / 4] = v;
        return;
    }
    if (m == 0x043C) {
        S.point_size = v;
        return;
    }
    if (m == 0x031C) {
        S.point_smooth_enable = v;
        return;
    }
    if (m == 0x0318) {
        S.point_params_enable = v;
        return;
    }
    if (m >= 0x0A30 && m <= 0x0A4C) {
        S.point_params[(m - 0x0A30) / 4] = v;
        return;
    }
    // Has to stand before imm_method, which claims most of the methods logged here and returns.
    if (s_sw.inlinelog && inlinelog_method(m) && s_inlinelog_lines < 200) {
        s_inlinelog_lines++;
        fprintf(stderr, "[INLINE] m %04X = %08X (%g) at draw %u flip %u\n", m, v, double(nv2a_word_float(v)), S.draws,
                S.presents);
    }
    if (imm_method(m, v)) return;
    if (m >= 0x1720 && m <= 0x179C) return array_word(m, v);
    if (m >= 0x1B00 && m <= 0x1BFC) return tex_word(m, v);
    if (m >= 0x1000 && m <= 0x13FF) return light_word(m, v);
    if (m >= 0x0A50 && m <= 0x0A5C) {
        S.eye_position[(m - 0x0A50) / 4] = v;
        return;
    }
    if (m >= 0x09E0 && m <= 0x09F4) {
        S.specular_params[(m - 0x09E0) / 4] = v;
        return;
    }
    if ((m >= 0x0AF0 && m <= 0x0AFC) || (m >= 0x0A20 && m <= 0x0A2C)) return viewport_word(m, v);
    if (m > 0x0A0F && high_method(m, v)) return;
    if (m >= 0x0200 && m <= 0x03BC && (m & 3) == 0 && low_method(m, v)) return;
    if (m == 0x0130) return flip_stall();
    unhandled(m);
}

bool gate_open() {
    if (g_on < 0) g_on = switch_present("RECOMP_GL") ? 1 : 0;
    return g_on && !g_failed;
}

}  // namespace

void split_batch_if_state_moved() {
    if (s_sw.midbatch == 0) return;
    if (!S.consts_moved && !S.arrays_moved) return;
    // Noted before the flags are cleared, for the separate count of splits caused by arrays.
    const bool arrays = S.arrays_moved;
    // The flags are cleared before the batch is examined. A change that found no gathered data
    // needs no split later, since the data that follows is all gathered under the new value.
    S.consts_moved = S.arrays_moved = 0;
    if (S.primitive == 0 || (S.index_count == 0 && S.inline_count == 0)) return;
    if (!split_allowed(S.primitive)) return;
    s_ep.ensure_ready();
    do_draw();
    // The primitive stays set, so the rest of the batch gathers as before and is drawn by the next
    // split or by the end.
    S.index_count = S.inline_count = 0;
    S.batches_split++;
    if (arrays) S.batches_split_arrays++;
}

void do_draw() {
    // Photo mode's requests from other threads take effect at a draw.
    nv2a_display_apply_requests();
    // Without profiling no clock is read. With it, the elapsed time of the body is added up,
    // without the display requests handled above.
    if (!s_sw.profile) return s_ep.do_draw_body();
    const uint64_t t0 = host_monotonic_ns();
    s_ep.do_draw_body();
    s_profile_draw_seconds += double(host_monotonic_ns() - t0) / double(k_ns_per_s);
}

double nv2a_gl_profile_draw_seconds() { return s_profile_draw_seconds; }

void nv2a_gl_set_entry_points(const nv2a_gl_entry_points* entry_points) {
    // The table is copied, so the caller's need not outlive the call; null brings back the real
    // functions.
    s_ep = entry_points ? *entry_points : k_real;
}

const nv2a_gl_entry_points& nv2a_gl_entries() { return s_ep; }

void nv2a_gl_method(uint32_t method, uint32_t parameter) {
    if (!gate_open()) return;
    if (!s_sw.ready) read_switches();
    if (s_sw.methval_period) methval(method, parameter);
    if (s_sw.methtrace) methtrace(method, parameter);
    // The current attributes get their defaults before the first method is decoded, so an
    // attribute that the title never sends still has a value, such as white for diffuse.
    if (!S.attrs_ready) init_attrs();
    dispatch(method, parameter);
}

void nv2a_gl_indices(uint32_t method, const uint32_t* words, uint32_t count) {
    if (count == 0) return;
    // The first word takes the ordinary path, with its logs and its check for a split. No constant
    // or array can change within the run, so that one check also covers the words copied below.
    nv2a_gl_method(method, device_read_guest_word(words));
    // A closed gate made the call above do nothing, so the copy has to be refused here as well.
    if (count < 2 || !gate_open()) return;
    const uint32_t* rest = words + 1;
    const uint32_t n = count - 1;
    if (method == 0x1800) {
        // Counted in whole pairs, as in index_pair: with 5 indices of room, 2 words are taken and
        // the rest dropped. The functions that add indices keep index_count within k_gl_index_max,
        // so the subtraction cannot wrap.
        const uint32_t room = (k_gl_index_max - S.index_count) / 2, take = std::min(n, room);
        uint32_t* out = S.indices + S.index_count;
        for (uint32_t i = 0; i < take; i++) {
            const uint32_t w = device_read_guest_word(rest + i);
            out[2 * i] = w & 0xFFFF;
            out[2 * i + 1] = w >> 16;
        }
        S.index_count += 2 * take;
    } else if (method == 0x1808) {
        const uint32_t take = std::min(n, k_gl_index_max - S.index_count);
        // Copied in bulk: the run lies in the part of the push buffer that
        // the game has handed over and no longer writes.
        device_copy_guest_words(S.indices + S.index_count, rest, take);
        S.index_count += take;
    }
}

uint32_t nv2a_gl_unhandled_count(uint32_t method) { return s_unhandled[(method / 4) & 0x7FF]; }
uint64_t nv2a_gl_unhandled_total() { return s_unhandled_total; }

void nv2a_gl_report() {
    nv2a_present_report();
    // Printed once more at the end, because the running report appears only at each 400000th
    // unhandled method and a short run may never reach that.
    if (s_sw.unhandled && s_unhandled_total) unhandled_report();
    if (g_gl_init_failures)
        fprintf(stderr, "  [GL] the OpenGL backend did not start (%d failed init); nothing was drawn\n",
                g_gl_init_failures);
}
