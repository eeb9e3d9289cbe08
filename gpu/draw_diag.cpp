/*
 * Reports on, filters and dumps the draws of the GPU pipeline as switches ask, with its text going
 * to stderr. The switches are read once into s_sw, and the entry points at the end of the code
 * test them and call the reports above. For one batch the converted step sees the vertices and may
 * leave a record for the before-draw step, which adds the always-on reports, and the after-draw
 * step measures what was drawn. The reports read the shadow state S as it stands, so they must run
 * while their batch is the current one. Many return pointers into static buffers and keep running
 * totals without locks, so one thread has to make all the calls.
 */
#include "gpu/draw_diag.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "core/store_watch.h"
#include "gpu/backend_choice.h"
#include "kernel/contiguous.h"
#include "gpu/device_words.h"
#include "gpu/draw.h"
#include "gpu/draw_caches.h"
#include "gpu/draw_wide.h"
#include "gpu/immediate.h"
#include "gpu/nv2a_uniforms.h"
#include "gpu/pb_walk.h"
#include "gpu/present_diag.h"
#include "gpu/program_cache.h"
#include "gpu/render_state.h"
#include "gpu/gfx_diag.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "gpu/nv2a_formats.h"
#include "gpu/tex_decode.h"
#include "host/switches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gate of nv2a_sintab_check, which follows a pointer at a constant guest address. It is false
// until nv2a_diag_set_supported_build(true), so before that call the check returns without
// touching guest memory.
bool s_supported_build;

// The switches of the filters, the primitive log and the chosen draws.
struct diag_switches {
    // Set by the first read_switches and never cleared, so the switches keep the values of that
    // first read.
    bool read;
    bool no_tex1, only_untex, only_tex;
    // Compared with S.xf_mode itself: 0 keeps the fixed-function batches and a nonzero number
    // keeps just the batches of that mode.
    long only_xf;    // -1 off
    int skipvol;     // 0 off, 1 program batches, other fixed function
    int skip_lit;    // 0 off, 1 always, 2 odd frames
    long only_a0;    // -1 off
    double primlog;  // period in seconds, 0 off
    const char* capture;
    long capture_3d;
    // For the at fields -1 is off. Meeting a single one is enough to choose a draw, and
    // state_at_due then keeps the choice for the batches after it.
    long at, at_3d, at_flip, at_verts, at_overlay, at_since, at_inputs;
    // Narrows at_since alone: with at_since off it has no effect, and a negative value removes the
    // time condition.
    double at_sec;
    bool watch_sintab;
    bool tintclip;
    int xray;
    long dump_n, dump_xf;
    bool depth_census;
    double pointlog;  // period in seconds, 0 off
    long darkhunt, darkhunt_tris, darkhunt_after;
    bool voldump, foglog, attrfmt, interp;
    double litlog;  // seconds, -1 off
    long movers;
    uint32_t spy_tex;
    bool spy;
    int timeline;
    bool dump_z, huge, distcensus, posrange;
    bool chardiag, skindbg, objmat, dump_world, stickylog, worldy, dmacensus, verbose;
    const char* charlog;  // the folder of the character images, null off
    // Whether any report of the converted batch, or of the batch before its
    // draw, is on: with none, a batch costs one test at each place.
    bool any_converted, any_before;
};
// All zero until read_switches has run, which for the fields that use -1 as off does not mean off.
// The before-draw, after-draw and x-ray entry points read it without calling read_switches, so
// they count on an earlier entry point having done so.
diag_switches s_sw;

// A float switch of seconds, from 0 to a day: the value, or the default
// when unset.
double switch_float(const char* name, double default_value) { return switch_real(name, default_value, 0, 86400); }

// Runs its body once; later calls cost one test. A new switch needs its field, its line here and,
// when its report works on the converted batch or just before the draw, a term in any_converted or
// any_before. Without that term the report runs only when some other switch has opened the gate.
void read_switches() {
    if (s_sw.read) return;
    s_sw.read = true;
    s_sw.no_tex1 = switch_present("RECOMP_GL_NO_TEX1");
    s_sw.only_untex = switch_present("RECOMP_GL_ONLY_UNTEX");
    s_sw.only_tex = switch_present("RECOMP_GL_ONLY_TEX");
    s_sw.only_xf = switch_number("RECOMP_GL_ONLY_XF", -1, 0, 0xFFFFFFFFLL);
    s_sw.skipvol = int(switch_number("RECOMP_GL_SKIPVOL", 0, INT32_MIN, INT32_MAX));
    // Set at all, the switch leaves lit batches out; a value that starts with A or a alternates
    // instead, leaving them out on odd values of S.frames and drawing them on even ones.
    if (const char* v = switch_text("RECOMP_GL_SKIP_LIT")) s_sw.skip_lit = (v[0] == 'A' || v[0] == 'a') ? 2 : 1;
    s_sw.only_a0 = switch_number("RECOMP_GL_ONLY_A0", -1, 0, 0xFFFFFFFFLL);
    if (switch_present("RECOMP_GL_PRIMLOG")) {
        s_sw.primlog = switch_float("RECOMP_GL_PRIMLOG", 10.0);
        // A period of 0 is the field's mark for off, so a present switch with a period that is not
        // positive gets ten seconds.
        if (s_sw.primlog <= 0) s_sw.primlog = 10.0;
    }
    s_sw.capture = switch_text("RECOMP_GL_CAPTURE");
    // An empty prefix is turned into null, so that the tests of the pointer elsewhere are enough
    // to tell whether captures are wanted.
    if (s_sw.capture && !s_sw.capture[0]) s_sw.capture = nullptr;
    s_sw.capture_3d = switch_number("RECOMP_GL_CAPTURE_3D", -1, 0, 0xFFFFFFFFLL);
    s_sw.at = switch_number("RECOMP_GL_STATE_AT", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_3d = switch_number("RECOMP_GL_STATE_AT3D", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_flip = switch_number("RECOMP_GL_STATE_AT_FLIP", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_verts = switch_number("RECOMP_GL_STATE_AT_VERTS", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_overlay = switch_number("RECOMP_GL_STATE_AT_OVERLAY", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_since = switch_number("RECOMP_GL_STATE_AT_SINCE", -1, 0, 0xFFFFFFFFLL);
    s_sw.at_sec = switch_float("RECOMP_GL_STATE_AT_SEC", -1.0);
    // The value is read as hexadecimal, to match the four-digit inputs mask that the reports
    // print. For example 209 becomes 0x209, bits 0, 3 and 9: a program that reads exactly the
    // attributes 0, 3 and 9. An empty value is off.
    if (const char* v = switch_text("RECOMP_GL_STATE_AT_INPUTS"))
        s_sw.at_inputs = v[0] ? long(strtol(v, nullptr, 16)) : -1;
    else
        s_sw.at_inputs = -1;
    s_sw.watch_sintab = switch_present("RECOMP_WATCH_SINTAB");
    s_sw.tintclip = switch_present("RECOMP_GL_TINTCLIP");
    s_sw.xray = int(switch_number("RECOMP_GL_XRAY", 0, INT32_MIN, INT32_MAX));
    s_sw.dump_n = switch_number("RECOMP_GL_DUMP_N", 1, 0, 0xFFFFFFFFLL);
    s_sw.dump_xf = switch_number("RECOMP_GL_DUMP_XF", -1, 0, 0xFFFFFFFFLL);
    s_sw.depth_census = nv2a_depth_census_on();
    s_sw.darkhunt = switch_number("RECOMP_GL_DARKHUNT", -1, 0, 0xFFFFFFFFLL);
    s_sw.darkhunt_tris = nv2a_darkhunt_tris();
    s_sw.darkhunt_after = switch_number("RECOMP_GL_DARKHUNT_AFTER", 0, 0, 0xFFFFFFFFLL);
    s_sw.voldump = switch_present("RECOMP_GL_VOLDUMP");
    s_sw.foglog = switch_present("RECOMP_GL_FOGLOG");
    s_sw.attrfmt = switch_present("RECOMP_GL_ATTRFMT");
    s_sw.interp = switch_present("RECOMP_GL_INTERP");
    s_sw.litlog = switch_float("RECOMP_GL_LITLOG", -1.0);
    s_sw.movers = switch_number("RECOMP_GL_MOVERS", 0, 0, 0xFFFFFFFFLL);
    // Read as hexadecimal like the texture offsets in the reports. A value of 0, or text that is
    // not a number, leaves the spy off.
    if (const char* v = switch_text("RECOMP_GL_SPY_TEX")) {
        s_sw.spy_tex = uint32_t(strtoul(v, nullptr, 16));
        s_sw.spy = s_sw.spy_tex != 0;
    }
    s_sw.timeline = int(switch_number("RECOMP_GL_TIMELINE", 0, INT32_MIN, INT32_MAX));
    s_sw.dump_z = switch_present("RECOMP_GL_DUMP_Z");
    s_sw.huge = switch_present("RECOMP_GL_HUGE");
    s_sw.distcensus = switch_present("RECOMP_GL_DISTCENSUS");
    s_sw.posrange = switch_present("RECOMP_GL_POSRANGE");
    s_sw.chardiag = switch_present("RECOMP_GL_CHARDIAG");
    s_sw.skindbg = switch_present("RECOMP_GL_SKINDBG");
    s_sw.objmat = switch_present("RECOMP_GL_OBJMAT");
    s_sw.dump_world = switch_present("RECOMP_GL_DUMP_WORLD");
    s_sw.stickylog = switch_present("RECOMP_GL_STICKYLOG");
    s_sw.worldy = switch_present("RECOMP_GL_WORLDY");
    s_sw.dmacensus = switch_present("RECOMP_GL_DMACENSUS");
    s_sw.verbose = switch_present("RECOMP_GL_VERBOSE");
    s_sw.charlog = switch_text("RECOMP_GL_CHARLOG");
    if (s_sw.charlog && !s_sw.charlog[0]) s_sw.charlog = nullptr;
    // Gate of nv2a_diag_converted_run, evaluated once. The capture counts by its path; capture_3d
    // alone opens nothing, because it only says from which draw to capture. The draw log is not in
    // the sum: its window is a global that is tested beside this flag.
    s_sw.any_converted = s_sw.verbose || s_sw.chardiag || s_sw.charlog || s_sw.tintclip || dump_slot() >= 0 ||
                         dump_big() >= 1 || s_sw.interp || s_sw.spy || s_sw.dump_z || s_sw.huge || s_sw.distcensus ||
                         s_sw.posrange || s_sw.capture || s_sw.at >= 0 || s_sw.at_3d >= 0 || s_sw.at_flip >= 0 ||
                         s_sw.at_verts >= 0 || s_sw.at_overlay >= 0 || s_sw.at_since >= 0 || s_sw.at_inputs >= 0;
    // Gate of the switched block in nv2a_diag_before_draw_run. The reports after that block, such
    // as the census and the pass lines, do not depend on it.
    s_sw.any_before = s_sw.dmacensus || s_sw.skindbg || s_sw.objmat || s_sw.dump_world || s_sw.stickylog ||
                      s_sw.worldy || s_sw.depth_census || s_sw.foglog || s_sw.attrfmt || s_sw.litlog >= 0 ||
                      s_sw.movers > 0 || s_sw.timeline;
    // Belongs to neither gate, since the point log runs from nv2a_diag_primitive_run, which tests
    // the period itself. As with the primitive log, a period that is not positive becomes ten
    // seconds.
    if (switch_present("RECOMP_GL_POINTLOG")) {
        s_sw.pointlog = switch_float("RECOMP_GL_POINTLOG", 10.0);
        if (s_sw.pointlog <= 0) s_sw.pointlog = 10.0;
    }
}

// The shadow state holds the floats it got from the game as 32-bit words, so a value passes
// through here before it is printed or used in arithmetic.
float fword(uint32_t w) { return nv2a_word_float(w); }

// Whether the frame clock has moved more than five seconds past *last;
// moves *last when it has.
bool five_seconds(double* last) {
    // Exactly five seconds is not enough. A *last that starts at 0 makes the first report wait
    // until the frame clock has passed five seconds.
    if (g_frame_clock - *last <= 5.0) return false;
    *last = g_frame_clock;
    return true;
}

// ---- the primitive log ----

struct prim_counts {
    // Sized 11 so that the primitive code 1 to 10 is the index itself; element 0 stays unused. The
    // caller checks the range before it counts.
    uint64_t draws[11], verts[11];
};
prim_counts s_prims[2];  // fixed function, programs
double s_prims_last;
// Makes the first period begin at the first batch seen and not at clock zero, which would bring a
// report at once in a run already under way.
bool s_prims_started;

// Prints the totals since the start of the run; nothing is reset, so the numbers of one period are
// the difference between two reports.
void prim_report() {
    static const char* const k_names[2] = {"fixed-function", "programs"};
    for (int p = 0; p < 2; p++) {
        char line[1024];
        int n = snprintf(line, sizeof line, "[PRIMS] %s:", k_names[p]);
        // snprintf returns the length it wanted, not the length it wrote, so n can pass the end of
        // the line. With n at 1010 and 40 characters wanted it becomes 1050; the test then ends
        // the loop, and the subtraction sizeof line - n is never made with a larger n, where it
        // would wrap to a huge size. The text is cut but still terminated. The other lines built
        // piece by piece here use the same guard.
        for (int k = 1; k <= 10 && n > 0 && size_t(n) < sizeof line; k++)
            if (s_prims[p].draws[k])
                n += snprintf(line + n, sizeof line - size_t(n), " p%d %lu draws %lu verts;", k,
                              (unsigned long)s_prims[p].draws[k], (unsigned long)s_prims[p].verts[k]);
        fprintf(stderr, "%s\n", line);
    }
    // The counts of g_drop are kept elsewhere, by the code that gives a batch up; here they are
    // only read, as totals.
    fprintf(stderr,
            "[PRIMS] not drawn: %lu unknown, %lu points, %lu inline without attributes, %lu empty, %lu without "
            "positions, %lu without a program, %lu too short, %lu out of memory, %lu surface lost, %lu outside "
            "guest memory\n",
            (unsigned long)g_drop[k_drop_unknown], (unsigned long)g_drop[k_drop_points],
            (unsigned long)g_drop[k_drop_inline_no_attrs], (unsigned long)g_drop[k_drop_empty],
            (unsigned long)g_drop[k_drop_no_position], (unsigned long)g_drop[k_drop_no_program],
            (unsigned long)g_drop[k_drop_too_short], (unsigned long)g_drop[k_drop_no_memory],
            (unsigned long)g_drop[k_drop_surface_lost], (unsigned long)g_drop[k_drop_outside]);
}

// ---- the chosen draws: state prints and captures ----

bool s_chosen;  // a STATE_AT condition met
// Budget of the STATE_AT prints for the whole run. It is spent in nv2a_diag_converted_run.
int s_prints_left = 6;
int s_captures;  // files written
std::vector<float> s_capture_vertices;

// Tells whether a STATE_AT condition has been met by this batch or an earlier one. The first hit
// sets s_chosen for good, so the batches that follow the chosen one are printed too, until
// s_prints_left runs out.
bool state_at_due(int slot, uint32_t vertex_count, uint32_t draw_count) {
    if (s_chosen) return true;
    // Looks for a blended, textured batch of at least 40 draw indices whose viewport x offset is
    // below 100, from the given present on. All the terms have to hold for the same batch.
    const bool overlay = s_sw.at_overlay >= 0 && S.blend_enable && S.blend_src == 0x302 && S.tex[0].enabled &&
                         fword(S.viewport_offset[0]) < 100.0f && long(S.presents) >= s_sw.at_overlay &&
                         draw_count >= 40;
    // Counts the draws inside the current frame, so it can pick a late draw of a frame, and with
    // at_sec set it also waits for the frame clock.
    const bool since =
        s_sw.at_since >= 0 && long(S.frame_draws) >= s_sw.at_since && (s_sw.at_sec < 0 || g_frame_clock >= s_sw.at_sec);
    // Most of the terms are thresholds, so a number that is jumped over still triggers at the next
    // batch. The vertex count and the inputs mask have to match exactly.
    s_chosen = (s_sw.at >= 0 && long(S.draws) >= s_sw.at) || (s_sw.at_3d >= 0 && long(S.scene_draws) >= s_sw.at_3d) ||
               (s_sw.at_flip >= 0 && long(S.presents) >= s_sw.at_flip) ||
               (s_sw.at_verts >= 0 && long(vertex_count) == s_sw.at_verts) || overlay || since ||
               (s_sw.at_inputs >= 0 && long(g_pcache[slot].inputs) == s_sw.at_inputs);
    return s_chosen;
}

// Prints a batch from the shadow state, its cache entry and its gathered arrays. Only enabled
// texture stages are listed, so a stage without a line was off.
void state_print(int slot, const nv2a_gathered& g, uint32_t vertex_count, uint32_t draw_count) {
    const nv2a_pcache_entry& p = g_pcache[slot];
    fprintf(stderr,
            "  [GL] draw#%u flip %u frame draw %u: prim %u, %u verts (%u drawn), slot %d %s inputs %04X a0 %u, "
            "xf mode %u start %u\n",
            S.draws, S.presents, S.frame_draws, S.primitive, vertex_count, draw_count, slot,
            p.kind == k_pcache_ff ? "fixed-function" : "program", p.inputs, p.uses_a0, S.xf_mode, S.xf_start_slot);
    fprintf(stderr, "  [GL] draw#%u viewport scale (%g %g %g %g) offset (%g %g %g %g) clip %g..%g surface %08X %ux%u\n",
            S.draws, double(fword(S.viewport_scale[0])), double(fword(S.viewport_scale[1])),
            double(fword(S.viewport_scale[2])), double(fword(S.viewport_scale[3])), double(fword(S.viewport_offset[0])),
            double(fword(S.viewport_offset[1])), double(fword(S.viewport_offset[2])),
            double(fword(S.viewport_offset[3])), double(fword(S.clip_min)), double(fword(S.clip_max)), S.color_offset,
            g_fbo_w, g_fbo_h);
    fprintf(stderr,
            "  [GL] draw#%u blend %u %X/%X depth test %u write %u func %X alpha test %u func %X cull %u face %X "
            "stencil %u func %X ops %X/%X/%X cm %08X\n",
            S.draws, S.blend_enable, S.blend_src, S.blend_dst, S.depth_test, S.depth_write, S.depth_func, S.alpha_test,
            S.alpha_func, S.cull_enable, S.cull_face, S.stencil_test, S.stencil_func, S.stencil_op_fail,
            S.stencil_op_zfail, S.stencil_op_zpass, S.color_mask);
    // A disabled stage may still hold the offset and format of an earlier use, which would mislead
    // in the print.
    for (uint32_t k = 0; k < k_gl_stages; k++) {
        const nv2a_gl_tex_stage& t = S.tex[k];
        if (!t.enabled) continue;
        fprintf(stderr, "  [GL] draw#%u tex%u %08X %ux%u fmt %08X addr %08X filter %08X\n", S.draws, k, t.offset,
                t.width, t.height, t.format, t.address, t.filter);
    }
    for (uint32_t k = 0; k < g.count; k++) {
        const vtx_array& a = g.arrays[k];
        fprintf(stderr, "  [GL] draw#%u array %u: %s x%u stride %u\n", S.draws, k, nv2a_vtx_type_name(a.type), a.size,
                a.stride);
    }
}

// The batch's converted vertices: the pipeline's when it converted them,
// else converted here from the arrays (a cached batch).
const float* capture_vertices(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                              uint32_t draw_count) {
    // The pipeline's own data covers the whole batch and stays its property. Data converted below
    // lies in s_capture_vertices and lasts only until the next call that converts, so a caller
    // must finish with one result before asking for another.
    if (batch.data) return batch.data;
    // Only the first draw_count vertices are made. A caller that needs vertex 0 passes 1 and saves
    // the conversion of the rest, and it must not read past the count it passed.
    s_capture_vertices.assign(size_t(draw_count) * g.floats_per_vertex, 0.0f);
    for (uint32_t k = 0; k < draw_count; k++) {
        // When quad_kind is set, the k-th drawn vertex is not the k-th index of the game:
        // nv2a_quad_source names the position in the index list it comes from. Otherwise the two
        // orders are the same.
        const uint32_t source = quad_kind ? nv2a_quad_source(quad_kind, k) : k;
        vtx_convert(g.arrays, g.count, S.indices[source], s_capture_vertices.data() + size_t(k) * g.floats_per_vertex);
    }
    return s_capture_vertices.data();
}

// The file of one captured draw: a 32-byte header (magic "VCAP", version 1,
// draw, primitive, draw indices, floats per vertex, program inputs, program
// start slot), the viewport scale and offset, the 136 program slots, the
// 192 constants and the converted vertices.
void capture(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
             uint32_t draw_count) {
    char path[1024];
    // The number is the count before this file, so the files run from 0, and the caller's limit of
    // four captures ends them at 3.
    snprintf(path, sizeof path, "%s%d.bin", s_sw.capture, s_captures);
    // Counted before the file is opened: a path that cannot be written uses up the four attempts
    // and is not tried again at each batch.
    s_captures++;
    FILE* f = fopen(path, "wb");
    if (!f) {
        if (dump_failure_first(s_sw.capture)) fprintf(stderr, "  [GL] could not write %s\n", path);
        return;
    }
    const float* vertices = capture_vertices(g, batch, quad_kind, draw_count);
    // The magic is written as a word, so its bytes appear in the host's order: on a little-endian
    // host 0x50414356 gives 56 43 41 50, the letters VCAP. The vertices start at byte 5312: 32 of
    // header, 32 of viewport, 136 x 16 = 2176 of program and 192 x 16 = 3072 of constants.
    const uint32_t header[8] = {
        0x50414356u, 1u, S.draws, S.primitive, draw_count, g.floats_per_vertex, g_pcache[slot].inputs, S.xf_start_slot};
    // Each write runs only if those before it succeeded, so after a short write nothing more is
    // appended at a wrong offset.
    bool ok = fwrite(header, 4, 8, f) == 8;
    ok = ok && fwrite(S.viewport_scale, 4, 4, f) == 4 && fwrite(S.viewport_offset, 4, 4, f) == 4;
    ok = ok && fwrite(S.xf_program, 16, k_gl_program_slots, f) == k_gl_program_slots;
    ok = ok && fwrite(S.consts, 16, k_gl_const_slots, f) == k_gl_const_slots;
    const size_t floats = size_t(draw_count) * g.floats_per_vertex;
    ok = ok && fwrite(vertices, 4, floats, f) == floats;
    // fclose stands first so that the file is closed even when a write failed, and its own result
    // counts because buffered data may only reach the disk here.
    ok = fclose(f) == 0 && ok;
    if (ok) fprintf(stderr, "  [GL] captured %s (%u verts, prim %u)\n", path, draw_count, S.primitive);
}

// ---- the clip tint's verdict ----

int s_clip_verdict = -1;

// The program's inputs of one converted vertex: its gathered attributes,
// the current values of the others.
void vertex_inputs(const nv2a_gathered& g, const float* vertex, float in[16][4]) {
    // All sixteen inputs start from the current attribute values, then the gathered ones replace
    // theirs. The order matters: a program may read an attribute for which the batch has no array,
    // and it then gets the held value.
    for (uint32_t i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++) in[i][c] = fword(S.attr[i][c]);
    // A negative offset marks an attribute that was not gathered. A gathered one takes four
    // floats, 16 bytes, whatever the size of its source array.
    for (uint32_t i = 0; i < 16; i++)
        if (g.offsets[i] >= 0) memcpy(in[i], vertex + g.offsets[i], 16);
}

// The transform program of the shadow state, decoded; null when it cannot be.
const nv2a_vsh_prog* current_program() {
    // One static program serves every caller, so the pointer returned is good until the next call.
    // Each call decodes anew from S, and no check tells a stale program from a fresh one.
    static nv2a_vsh_prog s_prog;
    const nv2a_shader_services& sv = nv2a_shaders();
    if (!sv.vsh_decode) return nullptr;
    // A start slot past the program memory falls back to 0, which keeps the index and the
    // remaining length in range. From slot 100, for example, the decoder gets 136 - 100 = 36
    // slots.
    const uint32_t start = S.xf_start_slot >= k_gl_program_slots ? 0 : S.xf_start_slot;
    if (sv.vsh_decode(&S.xf_program[start][0], int(k_gl_program_slots - start), &s_prog) <= 0) return nullptr;
    return &s_prog;
}

// Converts the whole constant file on each call and returns the same static array, so a loop over
// vertices does better to take the pointer once before it starts.
const float (*constants())[4] {
    static float s_consts[192][4];
    for (uint32_t i = 0; i < 192; i++)
        for (int c = 0; c < 4; c++) s_consts[i][c] = fword(S.consts[i][c]);
    return s_consts;
}

// Vertex 0 of the batch run with its address register recorded: the first
// value the register took, the constant the program reads relative to it
// and the vertex's diffuse colour. False when the program cannot be run.
struct vertex0_run {
    // A base of -1 stands for a program in which no read relative to the address register was
    // found. The users add a0 to base to get the first constant that the vertex really reads.
    int a0 = 0, base = -1;
    uint32_t colour = 0;
};
// Gathers and converts just the batch's first vertex, then interprets the program on the CPU. It
// works from S and not from the pipeline's batch, so it can be called where the converted vertices
// are no longer at hand. On false the fields of out may be partly filled and only colour can be of
// use.
bool run_vertex0(int slot, vertex0_run* out) {
    const nv2a_shader_services& sv = nv2a_shaders();
    // S.index_count is tested because S.indices[0] is read further down; a batch without indices
    // has no vertex 0 to run.
    const nv2a_vsh_prog* prog = sv.vsh_interp_a0 && S.index_count ? current_program() : nullptr;
    if (!prog) return false;
    nv2a_gathered g;
    nv2a_gather(g_pcache[slot].inputs, S.inline_count != 0, &g);
    std::vector<float> v(g.floats_per_vertex, 0.0f);
    vtx_convert(g.arrays, g.count, S.indices[0], v.data());
    float in[16][4];
    vertex_inputs(g, v.data(), in);
    // Packs attribute 3 with component 3 in the top byte and components 0, 1 and 2 below it, each
    // clamped to 0..1 and rounded. (1, 0.5, 0, 1) gives FF, 80, 00 and FF, so the word is
    // FFFF8000.
    for (int c = 0; c < 4; c++)
        out->colour |= uint32_t(std::lround(std::fmin(std::fmax(double(in[3][c]), 0.0), 1.0) * 255.0))
                       << (c == 3 ? 24 : 16 - 8 * c);
    // Only the first relative read counts. Later ones in the program may use another base, and the
    // matrix the reports print is the one at this first base.
    for (uint32_t i = 0; i < prog->count && i < uint32_t(k_nv2a_vsh_slots) && out->base < 0; i++)
        if (prog->slots[i].a0_rel) out->base = prog->slots[i].const_index;
    int32_t got[4] = {};
    // Up to four values of the register are recorded in the order they were loaded; the first is
    // kept. A result of 0 or less means that none was recorded.
    if (sv.vsh_interp_a0(prog, in, constants(), got, 4) <= 0) return false;
    out->a0 = got[0];
    return out->base >= 0;
}

// Runs the first vertices of a program batch on the CPU and votes whether its depth lies outside
// the clip range. The verdict is kept in s_clip_verdict, from where nv2a_diag_clip_verdict hands
// it out.
void judge_clip(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                uint32_t draw_count) {
    // Cleared before the early returns, so that a batch that is not judged cannot inherit the
    // verdict of the batch before it.
    s_clip_verdict = -1;
    const nv2a_shader_services& sv = nv2a_shaders();
    if (!s_sw.tintclip || g_pcache[slot].kind == k_pcache_ff || draw_count <= 2 || !sv.vsh_interp) return;
    const nv2a_vsh_prog* prog = current_program();
    if (!prog) return;
    const float(*c)[4] = constants();
    // At most 24 vertices vote, which bounds the cost of interpreting a large batch; geometry
    // after them has no say.
    const uint32_t n = draw_count < 24 ? draw_count : 24;
    const float* vertices = capture_vertices(g, batch, quad_kind, n);
    const float cmin = fword(S.clip_min), cmax = fword(S.clip_max);
    uint32_t clipped = 0, inside = 0;
    for (uint32_t k = 0; k < n; k++) {
        float in[16][4], out[4] = {};
        vertex_inputs(g, vertices + size_t(k) * g.floats_per_vertex, in);
        // A vertex for which the interpreter reports failure counts on neither side.
        if (!sv.vsh_interp(prog, in, c, out)) continue;
        if (nv2a_diag_z_clipped(out[2], cmin, cmax))
            clipped++;
        else
            inside++;
    }
    // A tie is not clipped: 12 of 24 gives 0, and so does a batch in which no vertex could be run.
    s_clip_verdict = clipped > inside ? 1 : 0;
}

// ---- the slot dumps ----

int s_slot_dumps;

// Dumps a batch that has the wanted slot or at least the wanted number of draw indices, until
// dump_n dumps are made, one by default. The mode filter comes before the count, so batches it
// turns away do not use the dumps up.
void slot_dump(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
               uint32_t draw_count) {
    const long want = dump_slot(), big = dump_big();
    if (want < 0 && big < 1) return;
    if (long(slot) != want && !(big >= 1 && long(draw_count) >= big)) return;
    if (s_sw.dump_xf >= 0 && long(S.xf_mode) != s_sw.dump_xf) return;
    if (s_slot_dumps >= s_sw.dump_n) return;
    s_slot_dumps++;
    const nv2a_pcache_entry& p = g_pcache[slot];
    fprintf(stderr, "===== slot %d, inputs %04X, prog_start %u, xf_mode %u, %u verts =====\n", slot, p.inputs,
            S.xf_start_slot, S.xf_mode, draw_count);
    for (int r = 0; r < 4; r++)
        fprintf(stderr, "  composite row %d: %g %g %g %g\n", r, double(fword(S.composite[r * 4])),
                double(fword(S.composite[r * 4 + 1])), double(fword(S.composite[r * 4 + 2])),
                double(fword(S.composite[r * 4 + 3])));
    const auto constant = [](int c) {
        fprintf(stderr, "  c%d: %g %g %g %g\n", c, double(fword(S.consts[c][0])), double(fword(S.consts[c][1])),
                double(fword(S.consts[c][2])), double(fword(S.consts[c][3])));
    };
    for (int c : {58, 59, 68}) constant(c);
    if (p.text) fprintf(stderr, "%s", p.text);
    if (const nv2a_vsh_prog* prog = p.kind == k_pcache_ff ? nullptr : current_program()) {
        // Marks the constants that the program names directly, so that one read by several
        // instructions is printed once and in ascending order. Relative reads are left out,
        // because their index is not known from the instruction alone.
        bool named[192] = {};
        for (uint32_t i = 0; i < prog->count && i < uint32_t(k_nv2a_vsh_slots); i++)
            for (const nv2a_vsh_src& src : prog->slots[i].src)
                if (src.kind == 3 && !prog->slots[i].a0_rel) {
                    const int c = prog->slots[i].const_index;
                    if (c >= 0 && c < 192) named[c] = true;
                }
        for (int c = 0; c < 192; c++)
            if (named[c]) constant(c);
    }
    // A program that indexes through A0 can read constants no instruction names, so a fixed
    // stretch of the file, c96 to c135, is printed for it.
    if (p.uses_a0)
        for (int c = 96; c <= 135; c++) constant(c);
    const float* v = capture_vertices(g, batch, quad_kind, 1);
    for (uint32_t a = 0; a < 16; a++)
        if (g.offsets[a] >= 0)
            fprintf(stderr, "  vertex 0 v%u: %g %g %g %g\n", a, double(v[g.offsets[a]]), double(v[g.offsets[a] + 1]),
                    double(v[g.offsets[a] + 2]), double(v[g.offsets[a] + 3]));
}

// ---- the depth census ----

struct depth_class {
    // The depth settings packed into one word; depth_census builds it and takes it apart again
    // when it prints.
    uint32_t key;
    uint64_t draws, triangles;
};
depth_class s_depth_classes[32];
int s_depth_class_count;
uint64_t s_depth_census_draws;

// Sorts the draws into classes of equal depth settings and prints the classes after each 150000
// draws, as totals since the start.
void depth_census(int slot, uint32_t draw_count) {
    // Bit 0 is the test, bits 1 to 4 the low digit of the function, then write, A0, x offset,
    // colour mask and w buffer. Test on, function 0x203, write on and a colour mask give 1 + 6 +
    // 32 + 256 = 0x127. Only the low digit of the function is kept, and the print puts 0x20 back
    // in front.
    const uint32_t key = (S.depth_test ? 1u : 0u) | (S.depth_func & 0xF) << 1 | (S.depth_write ? 1u : 0u) << 5 |
                         (g_pcache[slot].uses_a0 ? 1u : 0u) << 6 | (S.viewport_offset[0] != 0 ? 1u : 0u) << 7 |
                         (S.color_mask ? 1u : 0u) << 8 | (S.psh.w_buffer ? 1u : 0u) << 9;
    int i = 0;
    while (i < s_depth_class_count && s_depth_classes[i].key != key) i++;
    // With 32 classes in the table a new one is not added and its draws go into no class, though
    // they still count towards the total.
    if (i == s_depth_class_count && s_depth_class_count < 32) s_depth_classes[s_depth_class_count++] = {key, 0, 0};
    if (i < s_depth_class_count) {
        s_depth_classes[i].draws++;
        // Divides by three as for a triangle list; for strips and fans the figure is only a rough
        // measure.
        s_depth_classes[i].triangles += draw_count / 3;
    }
    if (++s_depth_census_draws % 150000 != 0) return;
    fprintf(stderr, "  [DCENSUS] after %lu draws:\n", (unsigned long)s_depth_census_draws);
    for (int k = 0; k < s_depth_class_count; k++) {
        const uint32_t c = s_depth_classes[k].key;
        fprintf(stderr,
                "  [DCENSUS]   test %u func 0x20%X write %u a0 %u offset %u mask %u wbuf %u: %lu draws, %lu "
                "triangles\n",
                c & 1, (c >> 1) & 0xF, (c >> 5) & 1, (c >> 6) & 1, (c >> 7) & 1, (c >> 8) & 1, (c >> 9) & 1,
                (unsigned long)s_depth_classes[k].draws, (unsigned long)s_depth_classes[k].triangles);
    }
}

// ---- the point log ----

int s_point_lines;
// Index 0 counts the fixed-function batches, index 1 the program ones.
uint64_t s_points[2], s_point_verts[2];
double s_points_last;
bool s_points_started;

// Describes the first 24 point batches one by one and keeps the totals going after that. The
// caller passes only batches of primitive 1.
void point_log(uint32_t vertex_count) {
    const int program = S.xf_mode != 0 ? 1 : 0;
    s_points[program]++;
    s_point_verts[program] += vertex_count;
    if (!s_points_started) {
        s_points_started = true;
        s_points_last = g_frame_clock;
    }
    if (s_point_lines < 24) {
        s_point_lines++;
        fprintf(stderr,
                "[POINTS] draw %u flip %u %s start %u count %u size %u params %u smooth %u tex0 %s %08X blend %u "
                "%X/%X depth %u/%u func %X\n",
                S.draws, S.presents, program ? "program" : "fixed-function", S.xf_start_slot, vertex_count,
                S.point_size, S.point_params_enable, S.point_smooth_enable, S.tex[0].enabled ? "on" : "off",
                S.tex[0].offset, S.blend_enable, S.blend_src, S.blend_dst, S.depth_test, S.depth_write, S.depth_func);
    }
    // The period is checked only when a point batch arrives, so a stretch without points prints
    // nothing however long it lasts.
    if (g_frame_clock - s_points_last > s_sw.pointlog) {
        s_points_last = g_frame_clock;
        fprintf(stderr, "[POINTS] so far: %lu fixed-function draws (%lu), %lu programmable (%lu)\n",
                (unsigned long)s_points[0], (unsigned long)s_point_verts[0], (unsigned long)s_points[1],
                (unsigned long)s_point_verts[1]);
    }
}

// ---- the draw log window ----

bool in_draw_log() {
    // The window is six presents long: with the flip at 100 it takes the presents 100 to 105. A
    // negative flip turns the log off.
    return g_draw_log_flip >= 0 && long(S.presents) >= g_draw_log_flip && long(S.presents) < g_draw_log_flip + 6;
}

// Prints the lines of one logged batch. It runs just before the draw, when the g_wide values tell
// what was decided for this batch, but with the gathered arrays noted at conversion.
void draw_log(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    const bool program = g_pcache[slot].kind != k_pcache_ff;
    fprintf(stderr,
            "[DRAW] f%u d%u prim %u n %u %s slot %d in %04X | blend %u %X/%X depth %u/%u func %X cull %u | tex0 %s "
            "%08X %ux%u | surf %08X %ux%u\n",
            S.presents, S.frame_draws, S.primitive, draw_count, program ? "program" : "fixed-function", slot,
            g_pcache[slot].inputs, S.blend_enable, S.blend_src, S.blend_dst, S.depth_test, S.depth_write, S.depth_func,
            S.cull_enable, S.tex[0].enabled ? "on" : "off", S.tex[0].offset, S.tex[0].width, S.tex[0].height,
            S.color_offset, g_fbo_w, g_fbo_h);
    // The extent needs vertices that the pipeline converted itself; a cached batch has none, and
    // nothing is converted again for it.
    if (batch.data && g.offsets[0] >= 0 && g_fbo_w && g_fbo_h) {
        float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
        for (uint32_t k = 0; k < draw_count; k++) {
            const float* p = batch.data + size_t(k) * g.floats_per_vertex + g.offsets[0];
            x0 = std::fmin(x0, p[0]);
            x1 = std::fmax(x1, p[0]);
            y0 = std::fmin(y0, p[1]);
            y1 = std::fmax(y1, p[1]);
        }
        // Treats x and y as pixels of the target and maps them to -1..1 with y turned over. On a
        // 640x480 target x 0..640 becomes -1..1, and y 120..240 becomes 0..0.5: the larger y gives
        // the lower end, which is why y1 is printed before y0. For vertices that are not yet in
        // pixels the figures mean nothing.
        const double w = double(g_fbo_w) / 2, h = double(g_fbo_h) / 2;
        // The marks are what the widescreen stage did to this batch.
        fprintf(stderr, "[DRAW]   2D ndc x %.3f..%.3f y %.3f..%.3f%s%s%s%s%s\n", double(x0) / w - 1, double(x1) / w - 1,
                1 - double(y1) / h, 1 - double(y0) / h, g_wide_squeeze ? " | WIDE-SQUEEZED" : "",
                g_wide_anchor > 0 ? " | HUD-RIGHT" : "", g_wide_anchor < 0 ? " | HUD-LEFT" : "",
                g_wide_fill ? " | WIDE-FILL" : "", g_imm_drawing ? " | IMMEDIATE" : "");
    }
    if (!program)
        fprintf(stderr, "[DRAW]   lighting %u lights %04X material %08X normalize %u specular %u\n", S.lighting_enable,
                S.light_enable_mask, S.color_material, S.normalize, S.specular_enable);
}

// The batch the draw log tells of, from its conversion to its draw: the
// lines wait for the widescreen stage, whose marks they carry. Both
// references are to the pipeline's own locals, alive until the batch is
// drawn.
struct draw_log_batch {
    // Null when no batch is waiting. The before-draw step clears it whether or not it printed, so
    // that the pointers do not outlive the locals they point to.
    const nv2a_gathered* g = nullptr;
    const nv2a_vertex_batch* batch = nullptr;
    uint32_t draw_count = 0;
    uint32_t draw = 0;  // the batch's draw number: a later batch never reads them
};
draw_log_batch s_draw_logged;

// Fixed-function stencil shadow volumes during the draw log window: the
// matrix and the first vertices.
void volume_dump(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    // Takes fixed-function batches with the stencil test on, function 0x207 and one of two pass
    // operations. The SKIPVOL filter in nv2a_diag_leave_out_run uses the same stencil test, so a
    // change here belongs there as well.
    if (S.xf_mode != 0 || !S.stencil_test || S.stencil_func != 0x207 ||
        (S.stencil_op_zpass != 0x1E02 && S.stencil_op_zpass != 0x1E03))
        return;
    for (int r = 0; r < 4; r++)
        fprintf(stderr, "[VOLM] f%u d%u row %d: %g %g %g %g\n", S.presents, S.frame_draws, r,
                double(fword(S.composite[r * 4])), double(fword(S.composite[r * 4 + 1])),
                double(fword(S.composite[r * 4 + 2])), double(fword(S.composite[r * 4 + 3])));
    // The matrix is printed even for a cached batch; the vertices only when the pipeline has them
    // at hand.
    if (!batch.data || g.offsets[0] < 0) return;
    for (uint32_t k = 0; k < draw_count && k < 8; k++) {
        const float* p = batch.data + size_t(k) * g.floats_per_vertex + g.offsets[0];
        fprintf(stderr, "[VOLV] f%u d%u v%u: %g %g %g %g\n", S.presents, S.frame_draws, k, double(p[0]), double(p[1]),
                double(p[2]), double(p[3]));
    }
}

// ---- the fog configurations, the position formats, lit batches ----

uint32_t s_fog_seen[256];
int s_fog_count;

// Prints each fog configuration once. The table holds just the 32-bit hashes of the mode, colour,
// parameters and plane, so two configurations with equal hashes would count as one.
void fog_log() {
    uint32_t key = k_fnv_basis;
    const uint32_t words[] = {S.fog_enable, S.fog_mode, S.fog_gen_mode, S.fog_color};
    key = nv2a_fnv1a(key, words, sizeof words);
    key = nv2a_fnv1a(key, S.fog_params, sizeof S.fog_params);
    key = nv2a_fnv1a(key, S.fog_plane, sizeof S.fog_plane);
    for (int i = 0; i < s_fog_count; i++)
        if (s_fog_seen[i] == key) return;
    // After 256 configurations the log falls silent, since without a free place a new one could
    // not be remembered and would print at every draw.
    if (s_fog_count >= 256) return;
    s_fog_seen[s_fog_count++] = key;
    fprintf(stderr,
            "[FOG] draw %u flip %u: enable %u mode %04X gen %u colour %08X params %g %g %g plane %g %g %g %g | %s\n",
            S.draws, S.presents, S.fog_enable, S.fog_mode, S.fog_gen_mode, S.fog_color, double(fword(S.fog_params[0])),
            double(fword(S.fog_params[1])), double(fword(S.fog_params[2])), double(fword(S.fog_plane[0])),
            double(fword(S.fog_plane[1])), double(fword(S.fog_plane[2])), double(fword(S.fog_plane[3])),
            S.xf_mode ? "program" : "fixed-function");
}

uint64_t s_attr_formats[2][16];
uint64_t s_attr_draws;

// Counts the batches by the format of array 0, for each pipeline apart. The mask keeps the type
// inside the sixteen columns.
void attr_census() {
    s_attr_formats[S.xf_mode != 0 ? 1 : 0][S.arrays[0].type & 0xF]++;
    if (++s_attr_draws % 200000 != 0) return;
    static const char* const k_pipes[2] = {"fixed-function", "program"};
    for (int p = 0; p < 2; p++) {
        char line[512];
        int n = snprintf(line, sizeof line, "  [ATTR] position format, %s pipeline:", k_pipes[p]);
        for (uint32_t t = 0; t < 16 && n > 0 && size_t(n) < sizeof line; t++)
            if (s_attr_formats[p][t])
                n += snprintf(line + n, sizeof line - size_t(n), " %s x%u", nv2a_vtx_type_name(t),
                              unsigned(s_attr_formats[p][t]));
        fprintf(stderr, "%s\n", line);
    }
}

int s_lit_lines;

// Prints up to 80 lit fixed-function batches. The switch's value is the time from which the log
// starts, not a period, so that the lines can be saved for a later scene.
void lit_log(uint32_t draw_count) {
    if (S.xf_mode != 0 || !S.lighting_enable || s_lit_lines >= 80 || g_frame_clock < s_sw.litlog) return;
    s_lit_lines++;
    fprintf(stderr, "[LIT] draw %u flip %u n %u: lights %04X material %08X normalize %u specular %u ambient %g %g %g\n",
            S.draws, S.presents, draw_count, S.light_enable_mask, S.color_material, S.normalize, S.specular_enable,
            double(fword(S.scene_ambient[0])), double(fword(S.scene_ambient[1])), double(fword(S.scene_ambient[2])));
    for (uint32_t l = 0; l < k_gl_lights; l++) {
        // The enable mask has two bits for each light, and a light is on when either is set. The
        // mask 0x41 has the bits 0 and 6, which are the lights 0 and 3.
        if (!((S.light_enable_mask >> (2 * l)) & 3)) continue;
        fprintf(stderr,
                "[LIT]   light %u: diffuse %g %g %g direction %g %g %g position %g %g %g attenuation %g %g %g\n", l,
                double(fword(S.light_diffuse[l][0])), double(fword(S.light_diffuse[l][1])),
                double(fword(S.light_diffuse[l][2])), double(fword(S.light_direction[l][0])),
                double(fword(S.light_direction[l][1])), double(fword(S.light_direction[l][2])),
                double(fword(S.light_position[l][0])), double(fword(S.light_position[l][1])),
                double(fword(S.light_position[l][2])), double(fword(S.light_attenuation[l][0])),
                double(fword(S.light_attenuation[l][1])), double(fword(S.light_attenuation[l][2])));
    }
    for (int r = 0; r < 4; r++)
        fprintf(stderr, "[LIT]   modelview row %d: %g %g %g %g\n", r, double(fword(S.modelview[r * 4])),
                double(fword(S.modelview[r * 4 + 1])), double(fword(S.modelview[r * 4 + 2])),
                double(fword(S.modelview[r * 4 + 3])));
}

// ---- the dark hunt of one frame ----

uint32_t s_hunt_frame;  // the frame examined, 0 none
bool s_hunt_tris_picked;
uint32_t s_hunt_batches;
double s_hunt_first = -1;
uint32_t s_hunt_in_frame = ~0u;

// The frame to examine (by the number it is shown as): the given one, the
// one after a frame whose
// triangles reached the count (only when that switch is set), or the one
// presentation's drop detector picked.
uint32_t hunt_frame() {
    // The given frame wins over the others. The triangle pick happens once in a run and, once
    // made, stays in front of the drop detector's choice.
    if (s_sw.darkhunt >= 0) return uint32_t(s_sw.darkhunt);
    if (s_sw.darkhunt_tris >= 0 && !s_hunt_tris_picked && long(S.presents) >= s_sw.darkhunt_after &&
        long(S.frame_triangles) >= s_sw.darkhunt_tris && S.frames > 0) {
        s_hunt_tris_picked = true;
        s_hunt_frame = S.frames + 1;
    }
    if (s_hunt_frame) return s_hunt_frame;
    return g_dark_pick_frame;
}

// Looks for the batch that darkens the examined frame: after each draw of that frame it reads a
// strip from the middle of the target and compares its mean brightness with the first reading.
// Reading back at each draw is slow, but it is done for the one frame only.
void dark_hunt(int slot, uint32_t draw_count) {
    // The frame being drawn is shown as frames + 1.
    const uint32_t frame = hunt_frame();
    if (frame == 0 || S.frames + 1 != frame || !G || !G->target_read || !g_cur_rt) return;
    // The first batch of the examined frame starts the count and the reference afresh, so values
    // from another frame cannot enter the comparison.
    if (s_hunt_in_frame != frame) {
        s_hunt_in_frame = frame;
        s_hunt_batches = 0;
        s_hunt_first = -1;
    }
    // The p sizes are used when they are set, because the read takes coordinates in the target's
    // real pixels; otherwise the plain size serves.
    const uint32_t w = g_fbo_pw ? g_fbo_pw : g_fbo_w, h = g_fbo_ph ? g_fbo_ph : g_fbo_h;
    // The strip of 64x48 must fit. Both sizes are unsigned, so on a smaller target the
    // subtractions below would wrap.
    if (w < 64 || h < 48) return;
    static uint8_t s_strip[64 * 48 * 4];
    // The strip is centred: on a 640x480 target it starts at x 288, y 216. A failed read leaves
    // the batch uncounted.
    if (!G->target_read(g_cur_rt, (w - 64) / 2, h / 2 - 24, 64, 48, 1, s_strip)) return;
    uint64_t sum = 0;
    for (size_t i = 0; i < size_t(64) * 48; i++) sum += s_strip[i * 4] + s_strip[i * 4 + 1] + s_strip[i * 4 + 2];
    // Scales the sum of three colour bytes for each of the 3072 pixels to 0..1; an all-white strip
    // sums to 2350080 and gives 1. The fourth byte is left out.
    const double mean = double(sum) / (64.0 * 48.0 * 3.0 * 255.0);
    s_hunt_batches++;
    if (s_hunt_first < 0) s_hunt_first = mean;
    if (s_hunt_batches % 50 == 0) fprintf(stderr, "[DARK] frame %u batch %u: mean %.3f\n", frame, s_hunt_batches, mean);
    // Reports from the 31st reading on, if the first was brighter than 0.4 and this one is below
    // 80 percent of it: with a first mean of 0.5 the limit is 0.4. Each further batch is reported
    // as long as the strip stays that dark, so the first line names the one to look at.
    if (s_hunt_batches < 31 || !(s_hunt_first > 0.4) || !(mean < 0.8 * s_hunt_first)) return;
    const nv2a_pcache_entry& p = g_pcache[slot];
    fprintf(stderr,
            "[DARK] frame %u batch %u draw %u: mean %.3f (first %.3f) | slot %d %s in %04X a0 %u prim %u n %u | blend "
            "%u %X/%X depth %u/%u func %X cm %08X stencil %u | tex0 %s %08X tex1 %s %08X\n",
            frame, s_hunt_batches, S.draws, mean, s_hunt_first, slot,
            p.kind == k_pcache_ff ? "fixed-function" : "program", p.inputs, p.uses_a0, S.primitive, draw_count,
            S.blend_enable, S.blend_src, S.blend_dst, S.depth_test, S.depth_write, S.depth_func, S.color_mask,
            S.stencil_test, S.tex[0].enabled ? "on" : "off", S.tex[0].offset, S.tex[1].enabled ? "on" : "off",
            S.tex[1].offset);
}

// ---- the interpreter report ----

int s_interp_batches;

// Lists the program, the constants that are not zero and the computed position of vertex 0 for the
// first six program batches that can be decoded.
void interp_report(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind, uint32_t draw_count) {
    if (S.xf_mode == 0 || draw_count <= 2 || s_interp_batches >= 6) return;
    const nv2a_shader_services& sv = nv2a_shaders();
    const nv2a_vsh_prog* prog = current_program();
    // Leaves before the count goes up, so a batch whose program cannot be run does not use up one
    // of the six.
    if (!prog || !sv.vsh_interp) return;
    s_interp_batches++;
    fprintf(stderr, "[INTERP] draw %u: %u slots from %u, %u draw indices\n", S.draws, prog->count, S.xf_start_slot,
            draw_count);
    if (sv.vsh_disasm) {
        static char s_text[16384];
        if (sv.vsh_disasm(prog, s_text, int(sizeof s_text)) > 0) fprintf(stderr, "%s", s_text);
    }
    // Tests the raw words, so a constant goes unprinted only if all its bits are zero; one that
    // holds a negative zero still appears.
    for (int c = 0; c < 192; c++)
        if (S.consts[c][0] | S.consts[c][1] | S.consts[c][2] | S.consts[c][3])
            fprintf(stderr, "[INTERP]   c%d = %g %g %g %g\n", c, double(fword(S.consts[c][0])),
                    double(fword(S.consts[c][1])), double(fword(S.consts[c][2])), double(fword(S.consts[c][3])));
    float in[16][4], out[4] = {};
    vertex_inputs(g, capture_vertices(g, batch, quad_kind, 1), in);
    const int wrote = sv.vsh_interp(prog, in, constants(), out);
    fprintf(stderr, "[INTERP]   vertex 0 (%g %g %g %g) -> %s (%g %g %g %g)\n", double(in[0][0]), double(in[0][1]),
            double(in[0][2]), double(in[0][3]), wrote ? "oPos" : "no oPos", double(out[0]), double(out[1]),
            double(out[2]), double(out[3]));
}

// ---- reports that run the program over the batch's vertices ----

// The program's output positions of the batch's first n vertices (at most
// 256); their count, 0 when the program cannot be run.
uint32_t program_positions(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                           uint32_t draw_count, uint32_t step, float out[][4], uint32_t max) {
    // The interpreter is tested first, so that nothing is decoded or converted when the positions
    // could not be computed anyway.
    const nv2a_shader_services& sv = nv2a_shaders();
    const nv2a_vsh_prog* prog = sv.vsh_interp ? current_program() : nullptr;
    if (!prog) return 0;
    const float(*c)[4] = constants();
    const float* vertices = capture_vertices(g, batch, quad_kind, draw_count);
    uint32_t n = 0;
    // Takes every step-th vertex until max positions are stored: with step 4, 1000 draw indices
    // give 250. out must have room for max rows.
    for (uint32_t k = 0; k < draw_count && n < max; k += step) {
        float in[16][4];
        vertex_inputs(g, vertices + size_t(k) * g.floats_per_vertex, in);
        // n moves on only when the run succeeded, so the results are packed: row 5 is the fifth
        // vertex after a failed one, not the vertex number 5 times step.
        if (sv.vsh_interp(prog, in, c, out[n])) n++;
    }
    return n;
}

int s_huge_lines;

// Program batches whose vertices land far off the screen.
void huge_check(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                uint32_t draw_count) {
    // Skips the first 30000 draws and keeps to batches of 3 to 96 indices, so that the table of 96
    // rows holds every vertex. The limit of 40 lines also stops the interpreting once it is
    // reached.
    if (S.draws < 30001 || s_huge_lines >= 40 || draw_count < 3 || draw_count > 96) return;
    static float s_out[96][4];
    const uint32_t n = program_positions(g, batch, quad_kind, draw_count, 1, s_out, 96);
    if (!n) return;
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (uint32_t k = 0; k < n; k++) {
        // A w of 0 is taken as 1, so that the division yields a finite number to compare.
        const float w = s_out[k][3] != 0 ? s_out[k][3] : 1.0f;
        const float x = s_out[k][0] / w, y = s_out[k][1] / w;
        x0 = std::fmin(x0, x);
        x1 = std::fmax(x1, x);
        y0 = std::fmin(y0, y);
        y1 = std::fmax(y1, y);
    }
    // Either the box is too large or one of its edges is far out. A box from x -2100 to -1900, for
    // example, is small but passes by the test on its left edge.
    if (!(x1 - x0 > 2700 || y1 - y0 > 2000 || x0 < -2000 || y0 < -2000 || x1 > 3000 || y1 > 3000)) return;
    s_huge_lines++;
    fprintf(stderr, "[HUGE] draw %u flip %u slot %d n %u: x %.0f..%.0f y %.0f..%.0f\n", S.draws, S.presents, slot,
            draw_count, double(x0), double(x1), double(y0), double(y1));
}

// Distances (w) of every fourth vertex by program slot.
struct dist_row {
    // The slot is the key of the row; the rows stand in the order in which the slots were first
    // seen.
    int slot;
    uint64_t counts[8];  // w < 1, 10, 100, 1000, 10000, 100000, more, not positive
};
dist_row s_dist[64];
int s_dist_rows;
uint64_t s_dist_draws;

void dist_census(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                 uint32_t draw_count) {
    // Every fourth vertex is run and 256 at most are kept, so large batches are sampled by their
    // first 1024 vertices or so.
    static float s_out[256][4];
    const uint32_t n = program_positions(g, batch, quad_kind, draw_count, 4, s_out, 256);
    int r = 0;
    while (r < s_dist_rows && s_dist[r].slot != slot) r++;
    // There is room for 64 slots. Draws of a slot that found no row are not sorted, but they do
    // move the report's count on.
    if (r == s_dist_rows && s_dist_rows < 64) s_dist[s_dist_rows++] = {slot, {}};
    if (r < s_dist_rows)
        for (uint32_t k = 0; k < n; k++) {
            const float w = s_out[k][3];
            // The last column is the default, so a w that is zero, negative or not a number stays
            // there, as none of these passes the test above 0.
            int b = 7;
            if (w > 0) {
                b = 0;
                // Moves up one column for each power of ten that w reaches. A w of 50 passes the
                // edges 1 and 10 and stops at 100, so it lands in column 2, below 100; from 100000
                // on it ends in column 6.
                for (float edge = 1; b < 6 && w >= edge; edge *= 10) b++;
            }
            s_dist[r].counts[b]++;
        }
    if (++s_dist_draws % 200000 != 0) return;
    fprintf(stderr, "  [DIST] after %lu program draws: w by slot (<1 <10 <100 <1e3 <1e4 <1e5 more, not positive)\n",
            (unsigned long)s_dist_draws);
    for (int k = 0; k < s_dist_rows; k++)
        fprintf(stderr, "  [DIST]   slot %d: %lu %lu %lu %lu %lu %lu %lu %lu\n", s_dist[k].slot,
                (unsigned long)s_dist[k].counts[0], (unsigned long)s_dist[k].counts[1],
                (unsigned long)s_dist[k].counts[2], (unsigned long)s_dist[k].counts[3],
                (unsigned long)s_dist[k].counts[4], (unsigned long)s_dist[k].counts[5],
                (unsigned long)s_dist[k].counts[6], (unsigned long)s_dist[k].counts[7]);
}

int s_pos_slots[12];
int s_pos_count;

// The extent of the converted positions, once for each of 12 program slots.
void pos_range(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
               uint32_t draw_count) {
    // Small batches are passed over before the slot is noted, so a slot is remembered by its first
    // batch of 16 indices or more.
    if (draw_count <= 15 || s_pos_count >= 12 || g.offsets[0] < 0) return;
    for (int i = 0; i < s_pos_count; i++)
        if (s_pos_slots[i] == slot) return;
    s_pos_slots[s_pos_count++] = slot;
    // These are the positions as the arrays give them, before the program has moved them, so they
    // show the range of the model and not of the screen.
    const float* v = capture_vertices(g, batch, quad_kind, draw_count);
    float lo[4] = {1e30f, 1e30f, 1e30f, 1e30f}, hi[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
    for (uint32_t k = 0; k < draw_count; k++)
        for (int c = 0; c < 4; c++) {
            lo[c] = std::fmin(lo[c], v[size_t(k) * g.floats_per_vertex + g.offsets[0] + c]);
            hi[c] = std::fmax(hi[c], v[size_t(k) * g.floats_per_vertex + g.offsets[0] + c]);
        }
    fprintf(stderr, "[POS] slot %d draw %u n %u: x %g..%g y %g..%g z %g..%g w %g..%g\n", slot, S.draws, draw_count,
            double(lo[0]), double(hi[0]), double(lo[1]), double(hi[1]), double(lo[2]), double(hi[2]), double(lo[3]),
            double(hi[3]));
}

int s_z_reports;
bool s_z_matrix_told;

// Fixed-function batches: the depth range of their vertices through the
// composite matrix on the 640x480 screen.
void dump_z(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind, uint32_t draw_count) {
    // Begins after draw 20000 and takes ten batches of more than 16 indices, which skips the small
    // quads.
    if (S.xf_mode != 0 || draw_count <= 16 || S.draws <= 20000 || s_z_reports >= 10 || g.offsets[0] < 0) return;
    s_z_reports++;
    float m[16];
    for (int i = 0; i < 16; i++) m[i] = fword(S.composite[i]);
    // The matrix is printed with the first report only; the later batches may use another one.
    if (!s_z_matrix_told) {
        s_z_matrix_told = true;
        for (int r = 0; r < 4; r++)
            fprintf(stderr, "[Z] composite row %d: %g %g %g %g\n", r, double(m[r * 4]), double(m[r * 4 + 1]),
                    double(m[r * 4 + 2]), double(m[r * 4 + 3]));
    }
    const float* v = capture_vertices(g, batch, quad_kind, draw_count);
    double z0 = 1e300, z1 = -1e300, first[4] = {};
    for (uint32_t k = 0; k < draw_count; k++) {
        const float* p = v + size_t(k) * g.floats_per_vertex + g.offsets[0];
        double o[4];
        // Each output component is the dot product of one row of the matrix with the position, so
        // the matrix is stored by rows and its last row gives w.
        for (int r = 0; r < 4; r++)
            o[r] = double(m[r * 4]) * p[0] + double(m[r * 4 + 1]) * p[1] + double(m[r * 4 + 2]) * p[2] +
                   double(m[r * 4 + 3]) * p[3];
        // The range is of z after the division by w, or of z itself where w is 0. Vertex 0 is
        // printed undivided, so its numbers need not lie inside the range.
        const double z = o[3] != 0 ? o[2] / o[3] : o[2];
        z0 = std::fmin(z0, z);
        z1 = std::fmax(z1, z);
        if (k == 0)
            for (int r = 0; r < 4; r++) first[r] = o[r];
    }
    fprintf(stderr, "[Z] draw %u n %u: z %.4f..%.4f | vertex 0 -> (%.2f %.2f %.4f %.4f)\n", S.draws, draw_count, z0, z1,
            first[0], first[1], first[2], first[3]);
}

// ---- the mover and texture spies, the frame timeline ----

long s_mover_logs;

// Prints two fixed constants of each mover batch, up to the number the switch gives, to follow how
// they change from draw to draw.
void mover_log(int slot, uint32_t draw_count) {
    if (s_mover_logs >= s_sw.movers) return;
    s_mover_logs++;
    const nv2a_pcache_entry& p = g_pcache[slot];
    // An a0_source of 0xFF, no source found, is printed as v-1 so that it cannot be taken for a
    // register.
    fprintf(stderr, "[MOVER] draw %u flip %u slot %d n %u a0 from v%d | c96 %g %g %g %g | c97 %g %g %g %g\n", S.draws,
            S.presents, slot, draw_count, p.a0_source == 0xFF ? -1 : int(p.a0_source), double(fword(S.consts[96][0])),
            double(fword(S.consts[96][1])), double(fword(S.consts[96][2])), double(fword(S.consts[96][3])),
            double(fword(S.consts[97][0])), double(fword(S.consts[97][1])), double(fword(S.consts[97][2])),
            double(fword(S.consts[97][3])));
}

int s_spy_batches;

void spy_tex(int slot, const nv2a_gathered& g, uint32_t vertex_count, uint32_t draw_count) {
    // Compares the offset as the game set it in stage 0, so the switch takes the number that the
    // other reports print. Batches of the fixed-function transform are not spied on.
    if (S.xf_mode == 0 || s_spy_batches >= 4 || S.tex[0].offset != s_sw.spy_tex) return;
    s_spy_batches++;
    fprintf(stderr, "[SPY] texture %08X, batch %d of 4:\n", s_sw.spy_tex, s_spy_batches);
    state_print(slot, g, vertex_count, draw_count);
    fprintf(stderr, "[SPY] combiners: control %08X final %08X %08X rgb_in0 %08X alpha_in0 %08X\n",
            S.psh.combiner_control, S.psh.final0, S.psh.final1, S.psh.rgb_in[0], S.psh.alpha_in[0]);
}

struct timeline_state {
    // Frame clock at the last arming; it spaces the traced frames more than five seconds apart.
    double last = 0;
    bool armed = false;
    // Held in the numbering of frames as shown, so the code compares it with S.frames + 1, the
    // frame being drawn.
    uint32_t frame = 0;  // the frame traced, shown as frames + 1
    bool tracing = false;
    uint32_t events = 0;
    uint32_t surface = 0;
};
timeline_state s_tl;

// Traces one frame at intervals of more than five seconds: surface changes, movers and batches of
// up to six indices. The first part arms the trace, the second starts it at the first draw of the
// chosen frame, and the end is noticed at the first draw after it.
void timeline(int slot, uint32_t draw_count, bool curtain_skipped) {
    if (s_tl.tracing && S.frames + 1 != s_tl.frame) {
        fprintf(stderr, "  [TIMELINE] frame ends at draw %u\n", S.draws);
        s_tl.tracing = false;
    }
    if (!s_tl.armed && !s_tl.tracing && g_frame_clock - s_tl.last > 5.0) {
        s_tl.last = g_frame_clock;
        s_tl.armed = true;
        // Arming happens in the middle of a frame, which would be traced only in part. With
        // S.frames at 99 the frame 100 is being drawn, and 101 is chosen so that the trace has its
        // first draw.
        s_tl.frame = S.frames + 2;  // the next frame to begin
    }
    if (s_tl.armed && S.frames + 1 == s_tl.frame) {
        s_tl.armed = false;
        s_tl.tracing = true;
        s_tl.events = 0;
        s_tl.surface = 0;
        fprintf(stderr, "  [TIMELINE] ---- frame %u ----\n", s_tl.frame);
    }
    // A traced frame gets 200 events at most. A surface change uses one as well, hence the second
    // test of the limit further down.
    if (!s_tl.tracing || s_tl.events >= 200) return;
    if (S.color_offset != s_tl.surface) {
        s_tl.surface = S.color_offset;
        s_tl.events++;
        fprintf(stderr, "  [TIMELINE] draw %u: surface %08X %ux%u\n", S.draws, S.color_offset, g_fbo_w, g_fbo_h);
    }
    if (s_tl.events < 200 && (nv2a_diag_mover(slot) || draw_count <= 6)) {
        s_tl.events++;
        fprintf(stderr, "  [TIMELINE] draw %u: %s slot %d n %u blend %u depth %u/%u%s\n", S.draws,
                nv2a_diag_mover(slot) ? "mover" : "quad", slot, draw_count, S.blend_enable, S.depth_test, S.depth_write,
                curtain_skipped ? " [curtain, skipped]" : "");
    }
}

// ---- the verbose batches ----

int s_verbose_batches, s_array_lines;

// Has two budgets: six batches with everything, and eight lines on the extent of array batches.
// They run side by side, so a batch may use both.
void verbose(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t vertex_count,
             uint32_t quad_kind, uint32_t draw_count) {
    if (s_verbose_batches < 6) {
        s_verbose_batches++;
        const nv2a_gl_checks& checks = nv2a_gl_check_hooks();
        // The binding report exists only for the GL back end and only where a hook was installed.
        if (g_is_gl && checks.binding_report) {
            char text[4096];
            if (checks.binding_report(text, sizeof text) > 0) fprintf(stderr, "  [GL] bound: %s\n", text);
        }
        state_print(slot, g, vertex_count, draw_count);
        // Converts no more than the three vertices printed; the loop below keeps to the same
        // limit, which it must when the data is converted here.
        const float* v = capture_vertices(g, batch, quad_kind, draw_count < 3 ? draw_count : 3);
        for (uint32_t k = 0; k < draw_count && k < 3; k++)
            for (uint32_t a = 0; a < 16; a++)
                if (g.offsets[a] >= 0) {
                    const float* p = v + size_t(k) * g.floats_per_vertex + g.offsets[a];
                    fprintf(stderr, "  [GL] vertex %u v%u: %g %g %g %g\n", k, a, double(p[0]), double(p[1]),
                            double(p[2]), double(p[3]));
                }
        for (int c = 0; c < 192; c++)
            if (S.consts[c][0] | S.consts[c][1] | S.consts[c][2] | S.consts[c][3])
                fprintf(stderr, "  [GL] c%d: %g %g %g %g\n", c, double(fword(S.consts[c][0])),
                        double(fword(S.consts[c][1])), double(fword(S.consts[c][2])), double(fword(S.consts[c][3])));
    }
    // Inline batches carry their vertices in the command stream and have no arrays to report on.
    if (S.inline_count || s_array_lines >= 8 || g.offsets[0] < 0) return;
    s_array_lines++;
    const float* v = capture_vertices(g, batch, quad_kind, draw_count);
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (uint32_t k = 0; k < draw_count; k++) {
        const float* p = v + size_t(k) * g.floats_per_vertex + g.offsets[0];
        x0 = std::fmin(x0, p[0]);
        x1 = std::fmax(x1, p[0]);
        y0 = std::fmin(y0, p[1]);
        y1 = std::fmax(y1, p[1]);
    }
    fprintf(stderr, "  [GL] array batch: draw %u prim %u %u indices, positions x %g..%g y %g..%g\n", S.draws,
            S.primitive, vertex_count, double(x0), double(x1), double(y0), double(y1));
}

// ---- the character diagnostics ----

struct chardiag_state {
    // Negative until the first batch, which opens the first window at once.
    double window = -1;  // the frame clock at the start of the five seconds
    int movers = 0, others = 0;
    bool due = false;  // the batch converted last is one of them
    // Copied by value, since it is used again after the draw by chardiag_samples.
    nv2a_vertex_batch batch{};
    float box[4] = {};
};
chardiag_state s_cd;

// Every five seconds, up to 12 mover batches of 150 draw indices or more
// and 8 other program batches: their first vertex's inputs, its distance
// and the batch's screen box, run on the CPU.
void chardiag_converted(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
                        uint32_t draw_count) {
    // Cleared for each converted batch, so that the samples are never taken for a batch other than
    // the one described last.
    s_cd.due = false;
    if (g_pcache[slot].kind == k_pcache_ff) return;
    if (s_cd.window < 0 || g_frame_clock - s_cd.window > 5.0) {
        s_cd.window = g_frame_clock;
        s_cd.movers = s_cd.others = 0;
    }
    // A mover here needs 150 draw indices. A smaller one is not counted with the other programs
    // either: the test below turns it away, so the eight places of that group go to batches
    // without A0.
    const bool mover = nv2a_diag_mover(slot) && draw_count >= 150;
    if (mover ? s_cd.movers >= 12 : (nv2a_diag_mover(slot) || s_cd.others >= 8)) return;
    (mover ? s_cd.movers : s_cd.others)++;
    s_cd.due = true;
    s_cd.batch = batch;
    float in[16][4];
    vertex_inputs(g, capture_vertices(g, batch, quad_kind, 1), in);
    fprintf(stderr, "[VERTIN] draw %u slot %d %s n %u: v0 %g %g %g %g v3 %g %g %g %g\n", S.draws, slot,
            mover ? "mover" : "program", draw_count, double(in[0][0]), double(in[0][1]), double(in[0][2]),
            double(in[0][3]), double(in[3][0]), double(in[3][1]), double(in[3][2]), double(in[3][3]));
    static float s_out[256][4];
    const uint32_t n = program_positions(g, batch, quad_kind, draw_count, 1, s_out, 256);
    // Without positions the rest is skipped, but the batch stays due, because the samples after
    // the draw do not need the interpreter.
    if (!n) return;
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (uint32_t k = 0; k < n; k++) {
        const float w = s_out[k][3] != 0 ? s_out[k][3] : 1.0f;
        x0 = std::fmin(x0, s_out[k][0] / w);
        x1 = std::fmax(x1, s_out[k][0] / w);
        y0 = std::fmin(y0, s_out[k][1] / w);
        y1 = std::fmax(y1, s_out[k][1] / w);
    }
    fprintf(stderr, "[DIST] draw %u slot %d: vertex 0 w %g\n", S.draws, slot, double(s_out[0][3]));
    // Vertex 0 on the screen by the viewport, against the surface.
    const float w0 = s_out[0][3] != 0 ? s_out[0][3] : 1.0f;
    // Applies the viewport to the divided position: half a width of 320 as scale and as offset
    // puts x 0.5 at 0.5 x 320 + 320 = 480. If the program already writes pixels, the result lands
    // far off the surface, and the mark in the line shows it.
    const double sx =
        double(s_out[0][0] / w0) * double(fword(S.viewport_scale[0])) + double(fword(S.viewport_offset[0]));
    const double sy =
        double(s_out[0][1] / w0) * double(fword(S.viewport_scale[1])) + double(fword(S.viewport_offset[1]));
    fprintf(stderr, "[VPCHK] draw %u slot %d: vertex 0 at (%.1f %.1f) by the viewport, surface %ux%u%s\n", S.draws,
            slot, sx, sy, g_fbo_w, g_fbo_h,
            sx < 0 || sy < 0 || sx > double(g_fbo_w) || sy > double(g_fbo_h) ? " -- off the surface" : "");
    fprintf(stderr, "[COLOUR] draw %u slot %d: diffuse in %g %g %g %g\n", S.draws, slot, double(in[3][0]),
            double(in[3][1]), double(in[3][2]), double(in[3][3]));
    if (slot == 343) {
        fprintf(stderr, "CAMDUMP draw %u flip %u:\n", S.draws, S.presents);
        for (int c = 0; c < 192; c++)
            if (S.consts[c][0] | S.consts[c][1] | S.consts[c][2] | S.consts[c][3])
                fprintf(stderr, "CAMDUMP c%d %g %g %g %g\n", c, double(fword(S.consts[c][0])),
                        double(fword(S.consts[c][1])), double(fword(S.consts[c][2])), double(fword(S.consts[c][3])));
    }
    if (mover) {
        vertex0_run run;
        // The constants picked and the three after them must lie in the file of 192: c188 passes,
        // as 188 + 3 = 191, and c189 does not.
        if (run_vertex0(slot, &run) && run.base + run.a0 >= 0 && run.base + run.a0 + 3 <= 191) {
            const int c = run.base + run.a0;
            fprintf(stderr, "[RIG] draw %u slot %d: address register from v%d, constants from c%d, a0 %d\n", S.draws,
                    slot, g_pcache[slot].a0_source == 0xFF ? -1 : int(g_pcache[slot].a0_source), run.base, run.a0);
            // Prints three rows, the part of the matrix that differs between objects when the
            // fourth is (0, 0, 0, 1).
            for (int r = 0; r < 3; r++)
                fprintf(stderr, "[POSE] draw %u c%d: %g %g %g %g\n", S.draws, c + r, double(fword(S.consts[c + r][0])),
                        double(fword(S.consts[c + r][1])), double(fword(S.consts[c + r][2])),
                        double(fword(S.consts[c + r][3])));
        }
        // The matrices the first vertices pick.
        const nv2a_shader_services& sv = nv2a_shaders();
        // Asks separately whether the program can be decoded, because run_vertex0 may have failed
        // for want of a relative read while the register values are still worth showing.
        const nv2a_vsh_prog* prog = sv.vsh_interp_a0 ? current_program() : nullptr;
        if (prog) {
            const float* vs = capture_vertices(g, batch, quad_kind, draw_count < 8 ? draw_count : 8);
            char line[512];
            int len = snprintf(line, sizeof line, "[BONES] draw %u slot %d: a0 of the first vertices", S.draws, slot);
            for (uint32_t k = 0; k < draw_count && k < 8 && len > 0 && size_t(len) < sizeof line; k++) {
                float vin[16][4];
                vertex_inputs(g, vs + size_t(k) * g.floats_per_vertex, vin);
                int32_t a0s[4] = {};
                // Vertices for which no value was recorded are left out, so the numbers in the
                // line need not match the vertex positions one to one.
                if (sv.vsh_interp_a0(prog, vin, constants(), a0s, 4) > 0)
                    len += snprintf(line + len, sizeof line - size_t(len), " %d", a0s[0]);
            }
            fprintf(stderr, "%s\n", line);
        }
    }
    if (mover)
        fprintf(stderr, "[MOVERBOX] draw %u slot %d: x %.1f..%.1f y %.1f..%.1f (%u vertices run)\n", S.draws, slot,
                double(x0), double(x1), double(y0), double(y1), n);
}

// ---- the character log ----

bool from_target(const nv2a_gl_tex_stage& t);

// Limits for the whole run; nothing here is reset with the frames.
struct charlog_state {
    int batches = 0;  // mover batches logged, 40 at most
    int listed[64];   // program slots whose listings were written
    int listed_count = 0;
};
charlog_state s_chl;

// Level 0 of a stage's texture from guest memory as a PPM of its colour
// and a PGM of its alpha in the folder. False when the texture is not in
// guest RAM or not a format the decoder knows; files that cannot be
// written are told once for the folder.
bool char_images(int batch, uint32_t stage, const nv2a_gl_tex_stage& t, const char* folder) {
    const uint32_t format = t.color_format & 0xFF;
    // A format that is neither swizzled nor block-compressed is laid out in rows, and only then
    // does the pitch matter. For the others 0 is passed, as the texture cache does.
    const bool linear = !fmt_is_swz(format) && !fmt_is_dxt(format);
    const uint32_t pitch = linear ? t.pitch : 0;
    const uint64_t need = tex_decode_source_bytes(format, t.width, t.height, pitch);
    const uint32_t address = resolve(t.offset);
    // Both tests come before the decoder gets a pointer: a size of 0 means that the format or
    // dimensions give nothing to read, and the span test keeps the whole source inside guest
    // memory.
    if (!need || !guest_data_span_ok(address, need)) return false;
    std::vector<uint8_t> texels(size_t(t.width) * t.height * 4);
    if (!decode_level(format, xbox_GetMemoryOffset() + address, size_t(need), t.width, t.height, pitch, texels.data(),
                      texels.size()))
        return false;
    const size_t n = size_t(t.width) * t.height;
    std::vector<uint8_t> rgb(n * 3), alpha(n);
    // The decoder gives four bytes for each texel. Colour and alpha go to separate files, since
    // neither of the two formats can hold both.
    for (size_t i = 0; i < n; i++) {
        memcpy(&rgb[i * 3], &texels[i * 4], 3);
        alpha[i] = texels[i * 4 + 3];
    }
    char path[1024];
    // Writes to whatever name stands in path at the time of the call, so each name has to be
    // formatted just before its write.
    const auto write = [&](const char* magic, const std::vector<uint8_t>& bytes) {
        FILE* f = fopen(path, "wb");
        if (!f) {
            if (dump_failure_first((std::string(folder) + "/char").c_str()))
                fprintf(stderr, "  [GL] could not write %s\n", path);
            return;
        }
        fprintf(f, "%s\n%u %u\n255\n", magic, t.width, t.height);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    snprintf(path, sizeof path, "%s/char%02d_t%u_%08X_f%02X_%ux%u.ppm", folder, batch, stage, t.offset, format, t.width,
             t.height);
    write("P6", rgb);
    snprintf(path, sizeof path, "%s/char%02d_t%u_%08X_alpha.pgm", folder, batch, stage, t.offset);
    write("P5", alpha);
    return true;
}

// The first 40 mover batches of more than 29 draw indices that the
// pipeline converted itself: their state, textures, combiners and first
// vertex outputs, and the program and combiner listings once a program.
void char_log(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t quad_kind,
              uint32_t draw_count) {
    // A batch from the vertex cache has no converted data and is passed over without using up one
    // of the 40.
    if (s_chl.batches >= 40 || draw_count <= 29 || !batch.data || !nv2a_diag_mover(slot)) return;
    const int index = s_chl.batches++;
    const nv2a_pcache_entry& p = g_pcache[slot];
    fprintf(stderr,
            "[CHAR] #%02d draw %u flip %u slot %d n %u in %04X a0 from v%d | blend %u %X/%X depth %u/%u func %X "
            "cull %u/%X alpha test %u func %X | surf %08X %ux%u\n",
            index, S.draws, S.presents, slot, draw_count, p.inputs, p.a0_source == 0xFF ? -1 : int(p.a0_source),
            S.blend_enable, S.blend_src, S.blend_dst, S.depth_test, S.depth_write, S.depth_func, S.cull_enable,
            S.cull_face, S.alpha_test, S.alpha_func, S.color_offset, g_fbo_w, g_fbo_h);
    for (uint32_t k = 0; k < k_gl_stages; k++) {
        const nv2a_gl_tex_stage& t = S.tex[k];
        if (!t.enabled) continue;
        const bool target = from_target(t);
        // The pixels of a render target are in the back end's surface, and guest memory at its
        // offset may hold something else, so no image is made of it.
        const bool written = !target && char_images(index, k, t, s_sw.charlog);
        fprintf(stderr, "[CHAR] #%02d   t%u %08X %ux%u f%02X p%u filter %08X addr %08X mode %u %s\n", index, k,
                t.offset, t.width, t.height, t.color_format & 0xFF, t.pitch, t.filter, t.address,
                unsigned(S.psh.stage_mode[k]),
                target    ? "FBO"
                : written ? "written"
                          : "not read");
    }
    fprintf(stderr, "[CHAR] #%02d   combiners: control %08X final %08X %08X factors %08X %08X\n", index,
            S.psh.combiner_control, S.psh.final0, S.psh.final1, S.psh.final_factor0, S.psh.final_factor1);
    // The low four bits of the control word give the number of combiner stages. They can say up to
    // 15, so the loop also stops at the eight stages there are.
    const uint32_t stages = S.psh.combiner_control & 0xF;
    for (uint32_t i = 0; i < stages && i < 8; i++)
        fprintf(stderr, "[CHAR] #%02d   stage %u: rgb %08X -> %08X alpha %08X -> %08X c0 %08X c1 %08X\n", index, i,
                S.psh.rgb_in[i], S.psh.rgb_out[i], S.psh.alpha_in[i], S.psh.alpha_out[i], S.psh.factor0[i],
                S.psh.factor1[i]);
    float out[4][4];
    const uint32_t n = program_positions(g, batch, quad_kind, draw_count, 1, out, 4);
    for (uint32_t k = 0; k < n; k++)
        fprintf(stderr, "[CHAR] #%02d   v%u -> (%g %g %g %g)\n", index, k, double(out[k][0]), double(out[k][1]),
                double(out[k][2]), double(out[k][3]));
    // The listings are long and the same for each batch of a slot, so a slot gets them once, and
    // no more than 64 slots do.
    for (int i = 0; i < s_chl.listed_count; i++)
        if (s_chl.listed[i] == slot) return;
    if (s_chl.listed_count >= 64) return;
    s_chl.listed[s_chl.listed_count++] = slot;
    const nv2a_shader_services& sv = nv2a_shaders();
    // Both listings use this buffer in turn; the program has to be printed before the combiners
    // are written over it.
    static char s_text[32768];
    const nv2a_vsh_prog* prog = sv.vsh_disasm ? current_program() : nullptr;
    if (prog && sv.vsh_disasm(prog, s_text, int(sizeof s_text)) > 0)
        fprintf(stderr, "[CHAR] slot %d program:\n%s", slot, s_text);
    else if (p.text)
        fprintf(stderr, "[CHAR] slot %d program:\n%s", slot, p.text);
    if (sv.psh_emit_glsl && sv.psh_emit_glsl(&S.psh, s_text, int(sizeof s_text)) > 0)
        fprintf(stderr, "[CHAR] slot %d combiners:\n%s", slot, s_text);
}

// What the callback needs to repeat the draw. It points to the copy in s_cd and is used only while
// chardiag_samples runs.
struct occlusion_draw {
    const nv2a_vertex_batch* batch;
    uint32_t mode, count;
};

void occlusion_call(void* context) {
    const occlusion_draw& d = *static_cast<const occlusion_draw*>(context);
    // A buffer with an index list needs the indexed call; a batch whose vertices stand in drawing
    // order does not. nv2a_diag_xray_run chooses the same way, and the two should stay alike.
    if (d.batch->vbuf && !d.batch->consecutive && G->draw_indexed)
        G->draw_indexed(d.mode, d.count, d.batch->wide);
    else if (G->draw)
        G->draw(d.mode, d.count);
}

// The passed samples of the drawn batch under five depth functions, with
// colour, depth and stencil writes off; the back end's state is then
// rebuilt, so that the game's next draw sees its own.
void chardiag_samples(uint32_t draw_count) {
    if (!s_cd.due) return;
    s_cd.due = false;
    const nv2a_gl_checks& checks = nv2a_gl_check_hooks();
    if (!g_is_gl || !checks.occlusion_samples || !G || !G->state) return;
    // Changes a copy, so that g_draw_rs still holds the game's state for the print below and for
    // others who read it.
    nv2a_render_state rs = g_draw_rs;
    // With depth writes on, the first of the five runs would change what the next ones are tested
    // against, and the counts could not be compared.
    rs.depth_write = 0;
    rs.color_mask = 0x80000000u;
    rs.stencil_write_mask = 0;
    G->state(&rs);
    occlusion_draw d{&s_cd.batch, nv2a_classify(S.primitive).mode, draw_count};
    // In the order of the labels in the print. The batch was drawn before, so where it wrote its
    // own depth its samples compare equal: they pass less-or-equal and fail less. The last count,
    // always, is the number to hold the others against.
    static const uint32_t k_funcs[5] = {0x201, 0x203, 0x204, 0x206, 0x207};
    uint32_t passed[5];
    for (int i = 0; i < 5; i++) passed[i] = checks.occlusion_samples(k_funcs[i], occlusion_call, &d);
    if (G->state_invalidate) G->state_invalidate();
    fprintf(stderr,
            "[SAMPLES] draw %u n %u: less %u, lequal %u, greater %u, gequal %u, always %u (game's function %X)\n",
            S.draws, draw_count, passed[0], passed[1], passed[2], passed[3], passed[4], g_draw_rs.depth_func);
}

// ---- the always-on reports ----

// New combinations of a fixed set of floats, up to a limit.
template <int N, int Limit>
struct combo_table {
    // The tables are static, so used starts at 0; an object of this type made elsewhere would have
    // to be cleared first.
    float seen[Limit][N];
    float last[N];
    int used;
    // The combination's number (1-based) when it is new and the table has
    // room; 0 otherwise. Most batches repeat the one before: that costs one
    // comparison.
    int offer(const float (&key)[N]) {
        // Compares bytes and not values, so 0 and negative zero are two combinations, while equal
        // bit patterns match even if they are not numbers.
        if (used && memcmp(last, key, sizeof key) == 0) return 0;
        memcpy(last, key, sizeof key);
        for (int i = 0; i < used; i++)
            if (memcmp(seen[i], key, sizeof key) == 0) return 0;
        if (used >= Limit) return 0;
        memcpy(seen[used], key, sizeof key);
        return ++used;
    }
};
// The limits 24 and 16 are repeated in depth_and_viewport, which stops building keys once a table
// is full; change both together.
combo_table<4, 24> s_depth_combos;
combo_table<7, 16> s_viewport_combos;

// Prints each new depth range and each new viewport once, and falls silent for good when the
// tables are full.
void depth_and_viewport(int slot) {
    const float cmin = fword(S.clip_min), cmax = fword(S.clip_max);
    const float zs = fword(S.viewport_scale[2]), zo = fword(S.viewport_offset[2]);
    if (s_depth_combos.used < 24) {
        const float key[4] = {cmin, cmax, zs, zo};
        if (const int n = s_depth_combos.offer(key))
            fprintf(
                stderr,
                "  [DEPTH] #%d: clip %.1f..%.1f, viewport z scale %.1f offset %.1f -> %s  (test %d func 0x%X write %d)\n",
                n, double(cmin), double(cmax), double(zs), double(zo),
                cmin < cmax ? "uses CLIP_MIN/MAX" : "falls back to the viewport", int(S.depth_test), S.depth_func,
                int(S.depth_write));
    }
    if (s_viewport_combos.used < 16) {
        const bool program = g_pcache[slot].kind != k_pcache_ff;
        const float sy = fword(S.viewport_scale[1]);
        // The pipeline is part of the key, as 1 or 0, so the same viewport is reported once for
        // programs and once for the fixed function.
        const float key[7] = {
            fword(S.viewport_scale[0]), sy, zs, fword(S.viewport_offset[0]), fword(S.viewport_offset[1]), zo,
            program ? 1.0f : 0.0f};
        if (const int n = s_viewport_combos.offer(key))
            fprintf(
                stderr,
                "  [GL] viewport #%d: scale (%.1f %.1f %.1f) offset (%.1f %.1f %.1f)  %s  surface 0x%08X %ux%u  %s\n",
                n, double(key[0]), double(sy), double(zs), double(key[3]), double(key[4]), double(zo),
                program ? "program" : "fixed-function", S.color_offset, g_fbo_w, g_fbo_h,
                sy < 0 ? "y flips (normal)" : "Y DOES NOT FLIP <-- mirrored output");
    }
}

// A stage reads a bump map: stages 1 to 3, enabled, texture mode 6 or 7.
bool bump_stage(uint32_t k) {
    return k >= 1 && k < k_gl_stages && S.tex[k].enabled && (S.psh.stage_mode[k] == 6 || S.psh.stage_mode[k] == 7);
}

// Whether a stage's texture is a render target of the surface cache: the
// surface's offset is the colour offset as the game set it, so it is
// compared with the stage's offset as the game set it.
bool from_target(const nv2a_gl_tex_stage& t) {
    // Only the offset is compared, not the size or format, so a texture that merely starts where a
    // valid surface starts counts as a target as well.
    for (const nv2a_surf_slot& s : g_surf)
        if (s.valid && s.offset == t.offset) return true;
    return false;
}

int s_pass_lines;

// Prints every draw while the pass trace is on. Outside it just the first 12 draws with a bump
// stage are printed, and the traced ones do not count against those 12.
void pass_line(int slot, uint32_t draw_count) {
    const bool traced = g_pass_trace_until != 0 && S.frames < g_pass_trace_until;
    if (!traced) {
        if (s_pass_lines >= 12) return;
        bool bump = false;
        for (uint32_t k = 1; k < k_gl_stages; k++) bump = bump || bump_stage(k);
        if (!bump) return;
        s_pass_lines++;
    }
    const nv2a_pcache_entry& p = g_pcache[slot];
    // One hexadecimal digit for each stage, stage 0 lowest, and the low digit of the stage program
    // above them. Modes 1, 6, 0 and 0 with a program of 0 print as 00061.
    const uint32_t modes = uint32_t(S.psh.stage_mode[0]) | uint32_t(S.psh.stage_mode[1]) << 4 |
                           uint32_t(S.psh.stage_mode[2]) << 8 | uint32_t(S.psh.stage_mode[3]) << 12 |
                           (S.shader_stage_program & 0xF) << 16;
    char line[1536];
    int n = snprintf(line, sizeof line,
                     "[PASS] f%u d%u sp %u surf %08X %ux%u prim %u n %u in %X a0 %d xf %u modes %05X blend %d %X/%X "
                     "ztest %d cm %08X comb %08X |",
                     S.frames, S.draws, unsigned(slot), S.color_offset, g_fbo_w, g_fbo_h, S.primitive, draw_count,
                     p.inputs, int(p.uses_a0), S.xf_mode, modes, int(S.blend_enable), S.blend_src, S.blend_dst,
                     int(S.depth_test), S.color_mask, S.psh.combiner_control);
    for (uint32_t k = 0; k < k_gl_stages && n > 0 && size_t(n) < sizeof line; k++) {
        const nv2a_gl_tex_stage& t = S.tex[k];
        if (!t.enabled) continue;
        n += snprintf(line + n, sizeof line - size_t(n), " t%d %08X %ux%u c%02X p%u f%08X a%08X %s", int(k), t.offset,
                      t.width, t.height, t.color_format & 0xFF, t.pitch, t.format, t.address,
                      from_target(t) ? "FBO" : "mem");
        if (bump_stage(k) && n > 0 && size_t(n) < sizeof line)
            n += snprintf(line + n, sizeof line - size_t(n), " bump<-t%d m(%.4f %.4f %.4f %.4f) s%.3f o%.3f",
                          int(S.psh.other_input[k]), double(fword(t.bump_matrix[0])), double(fword(t.bump_matrix[1])),
                          double(fword(t.bump_matrix[2])), double(fword(t.bump_matrix[3])), double(fword(t.bump_scale)),
                          double(fword(t.bump_offset)));
    }
    fprintf(stderr, "%s\n", line);
}

// The census every five seconds: draws per colour surface, by mover and
// world, and draws per pipeline.
struct surface_count {
    // Key of the entry, the colour offset as it stands in S. Surfaces of different size at the
    // same offset share one entry.
    uint32_t offset;
    uint64_t movers, world;
};
surface_count s_surfaces[8];
int s_surface_count;
uint64_t s_pipe_draws[2], s_pipe_big[2];
double s_census_last;

// Counts each draw by pipeline and by surface; the totals grow over the run and
// nv2a_diag_census_report prints them.
void census_count(bool mover, bool program, uint32_t draw_count) {
    s_pipe_draws[program]++;
    if (draw_count >= 150) s_pipe_big[program]++;
    int i = 0;
    while (i < s_surface_count && s_surfaces[i].offset != S.color_offset) i++;
    if (i == s_surface_count) {
        // A ninth surface is not recorded, but its draws have been added to the pipeline totals
        // above, so the two tables need not agree.
        if (s_surface_count >= 8) return;
        s_surfaces[s_surface_count++] = {S.color_offset, 0, 0};
    }
    if (mover)
        s_surfaces[i].movers++;
    else
        s_surfaces[i].world++;
}

// The mover positions: the first quarter second of every five-second
// window, up to 4 mover batches of more than 2 draw indices.
double s_mover_window = -1;
int s_mover_lines;

// Samples where movers stand: four lines at most, taken in the first quarter second of a window,
// so that they describe nearly the same moment.
void mover_position(int slot, uint32_t draw_count) {
    if (draw_count <= 2) return;
    if (s_mover_window < 0 || g_frame_clock - s_mover_window > 5.0) {
        s_mover_window = g_frame_clock;
        s_mover_lines = 0;
    }
    // After the quarter second the rest of the window costs two comparisons; the interpreter runs
    // only for the lines that are printed.
    if (g_frame_clock - s_mover_window > 0.25 || s_mover_lines >= 4) return;
    s_mover_lines++;
    vertex0_run run;
    const bool known = run_vertex0(slot, &run);
    const int a0 = run.a0, base = run.base;
    const uint32_t colour = run.colour;
    if (known && base >= 0 && base + a0 >= 0 && base + a0 + 3 <= 191) {
        const int c = base + a0;
        // Column 3 of the three rows is the translation of the object's matrix, so w(0, 3), w(1,
        // 3) and w(2, 3) are its x, y and z.
        const auto w = [c](int row, int col) { return double(fword(S.consts[c + row][col])); };
        fprintf(stderr,
                "[MOVERPOS] draw %u flip %u slot %d n %u: a0 %d selects c%d, world (%.2f %.2f %.2f) | colour %08X | "
                "depth %u/%u func %X blend %u cull %u\n",
                S.draws, S.presents, slot, draw_count, a0, c, w(0, 3), w(1, 3), w(2, 3), colour, S.depth_test,
                S.depth_write, S.depth_func, S.blend_enable, S.cull_enable);
    } else {
        fprintf(stderr,
                "[MOVERPOS] draw %u flip %u slot %d n %u: a0 not known | depth %u/%u func %X blend %u cull %u\n",
                S.draws, S.presents, slot, draw_count, S.depth_test, S.depth_write, S.depth_func, S.blend_enable,
                S.cull_enable);
    }
}

// ---- the skinning, object-matrix and world reports ----

uint64_t s_skin_draws, s_skin_bad, s_skin_seen;
// The ends also take what lies beyond them, because skin_check clamps the column.
uint64_t s_skin_hist[16];  // address values by 16s, from -96
int s_skin_lines;

// Tells how often vertex 0 of a mover batch selects constants outside the file. Batches that
// cannot be run are in neither number, so the percentage is of those that were run.
void skin_check(int slot, uint32_t draw_count) {
    if (draw_count <= 7) return;
    vertex0_run run;
    if (!run_vertex0(slot, &run)) return;
    const int c = run.base + run.a0;
    const bool matrix = c >= 0 && c + 3 <= 191;
    s_skin_draws++;
    if (!matrix) s_skin_bad++;
    // The columns are 16 wide from -96 on: an a0 of 20 gives 116 / 16 = 7, which the report prints
    // as 16..31.
    const int bucket = (run.a0 + 96) / 16;
    s_skin_hist[bucket < 0 ? 0 : bucket > 15 ? 15 : bucket]++;
    if (!matrix && s_skin_lines < 12) {
        s_skin_lines++;
        fprintf(stderr, "[SKIN] draw %u slot %d n %u: a0 %d reads c%d, past the constant file\n", S.draws, slot,
                draw_count, run.a0, c);
    }
    if (++s_skin_seen % 200000 != 0) return;
    fprintf(stderr,
            "  [SKIN] of %llu draws that index the constant file, %llu picked a matrix that is not one (%.3f%%)\n",
            (unsigned long long)s_skin_draws, (unsigned long long)s_skin_bad,
            s_skin_draws ? 100.0 * double(s_skin_bad) / double(s_skin_draws) : 0.0);
    char line[512];
    int n = snprintf(line, sizeof line, "  [SKIN] address values:");
    for (int b = 0; b < 16 && n > 0 && size_t(n) < sizeof line; b++)
        if (s_skin_hist[b])
            n += snprintf(line + n, sizeof line - size_t(n), " %d..%d x%llu", b * 16 - 96, b * 16 - 81,
                          (unsigned long long)s_skin_hist[b]);
    fprintf(stderr, "%s\n", line);
}

int s_objmat_slots[64];
int s_objmat_count;

// Which constants build the output position, once for each of 64 slots.
void objmat(int slot) {
    if (g_pcache[slot].kind == k_pcache_ff || s_objmat_count >= 64) return;
    for (int i = 0; i < s_objmat_count; i++)
        if (s_objmat_slots[i] == slot) return;
    // Noted before the decoding, so a slot whose program cannot be decoded is not tried again at
    // each draw.
    s_objmat_slots[s_objmat_count++] = slot;
    const nv2a_vsh_prog* prog = current_program();
    if (!prog) return;
    int rows[8], n = 0;
    for (uint32_t i = 0; i < prog->count && i < uint32_t(k_nv2a_vsh_slots); i++) {
        const nv2a_vsh_slot& sl = prog->slots[i];
        // Keeps only instructions with an output register write to address 0, the position.
        if (!sl.out_reg || sl.out_addr != 0) continue;
        // 1000 is added as a mark for a read relative to A0. The indices stay below 192, so the
        // mark can be told by the size and removed with the remainder: 1096 prints as c[a0+96].
        for (const nv2a_vsh_src& src : sl.src)
            if (src.kind == 3 && n < 8) rows[n++] = sl.const_index + (sl.a0_rel ? 1000 : 0);
    }
    char line[256];
    int len = snprintf(line, sizeof line, "[OBJMAT] slot %d: position from", slot);
    for (int k = 0; k < n && len > 0 && size_t(len) < sizeof line; k++)
        len += snprintf(line + len, sizeof line - size_t(len), rows[k] >= 1000 ? " c[a0+%d]" : " c%d", rows[k] % 1000);
    bool matrix = n == 4;
    // The rows must ascend by one, as c96, c97, c98, c99, and none may be relative. Constants read
    // in another order are reported as no matrix even if the sum is the same.
    for (int k = 1; k < n; k++) matrix = matrix && rows[k] == rows[0] + k && rows[k] < 1000;
    if (matrix && rows[0] + 3 < 192) {
        const uint32_t* last = S.consts[rows[0] + 3];
        const bool unit = fword(last[0]) == 0 && fword(last[1]) == 0 && fword(last[2]) == 0 && fword(last[3]) == 1;
        fprintf(stderr, "%s -- a matrix, last row %s\n", line, unit ? "(0, 0, 0, 1)" : "not (0, 0, 0, 1)");
    } else {
        fprintf(stderr, "%s -- not a matrix of four rows\n", line);
    }
}

struct world_state {
    // Set by nv2a_diag_world_dump and taken by world_dump at a later draw. A request made while a
    // file is open waits until that file is closed.
    int pending = -1;  // the dump's number, -1 none asked
    FILE* file = nullptr;
    uint32_t from = 0;  // presents when the file was opened
};
world_state s_world;

// Writes one line for each draw into a text file for a few presents after a request, behind a
// header with the viewport and all constants as they stood at the first draw.
void world_dump(int slot, uint32_t draw_count) {
    // A file opened at present 500 takes the draws up to present 502 and is closed by the first
    // draw after that.
    if (s_world.file && S.presents > s_world.from + 2) {
        fclose(s_world.file);
        s_world.file = nullptr;
    }
    if (s_world.pending >= 0 && !s_world.file) {
        const char* fb = switch_text("RECOMP_GL_DUMP_FB");
        const char* prefix = fb && fb[0] ? fb : "dump";
        char path[1024];
        snprintf(path, sizeof path, "%s_world_%03d.txt", prefix, s_world.pending);
        // Taken back before the file is opened, so that a name that cannot be written is tried
        // once for each request.
        s_world.pending = -1;
        s_world.file = fopen(path, "w");
        if (!s_world.file) {
            if (dump_failure_first((std::string(prefix) + "_world_").c_str()))
                fprintf(stderr, "  [GL] could not write %s\n", path);
            return;
        }
        s_world.from = S.presents;
        fprintf(s_world.file, "# present %u, draw %u\n", S.presents, S.draws);
        fprintf(s_world.file, "viewport scale %g %g %g offset %g %g %g\n", double(fword(S.viewport_scale[0])),
                double(fword(S.viewport_scale[1])), double(fword(S.viewport_scale[2])),
                double(fword(S.viewport_offset[0])), double(fword(S.viewport_offset[1])),
                double(fword(S.viewport_offset[2])));
        for (int c = 0; c < 192; c++)
            fprintf(s_world.file, "c%d %g %g %g %g\n", c, double(fword(S.consts[c][0])), double(fword(S.consts[c][1])),
                    double(fword(S.consts[c][2])), double(fword(S.consts[c][3])));
    }
    if (!s_world.file) return;
    vertex0_run run;
    // nv2a_diag_mover stands first, so the interpreter runs only for draws that index the
    // constants; the other draws get a line without a position.
    const bool known =
        nv2a_diag_mover(slot) && run_vertex0(slot, &run) && run.base + run.a0 >= 0 && run.base + run.a0 + 3 <= 191;
    if (known) {
        const int c = run.base + run.a0;
        fprintf(s_world.file, "draw %u flip %u slot %d n %u mover c%d world %g %g %g\n", S.draws, S.presents, slot,
                draw_count, c, double(fword(S.consts[c][3])), double(fword(S.consts[c + 1][3])),
                double(fword(S.consts[c + 2][3])));
    } else {
        fprintf(s_world.file, "draw %u flip %u slot %d n %u %s\n", S.draws, S.presents, slot, draw_count,
                g_pcache[slot].kind == k_pcache_ff ? "fixed-function" : "program");
    }
}

// ---- the sticky-attribute log and the world heights ----

struct sticky_state {
    // The two pipelines have budgets of their own, 120 and 80 lines, so that one cannot silence
    // the other.
    int ff_lines = 0, lines = 0;
    uint32_t pairs[64];
    int pair_count = 0;
    int listed[64];
    int listed_count = 0;
    uint32_t period_from = 0;
    uint64_t inherited[16] = {};
};
sticky_state s_sticky;

// Compares the bits of the value now held with those of the set value; a difference means that
// something other than the game's setting left it there.
bool same_attr(uint32_t a) { return memcmp(S.attr[a], S.attr_set[a], sizeof S.attr[a]) == 0; }

// Finds draws that take an attribute without having an array for it. For the fixed function these
// are the normal and the diffuse colour, for programs any attribute whose held value differs from
// the set one.
void sticky_log(int slot) {
    sticky_state& t = s_sticky;
    const nv2a_pcache_entry& p = g_pcache[slot];
    if (p.kind == k_pcache_ff) {
        const bool unlit_normal = S.lighting_enable && !S.arrays[2].size;
        const bool white = fword(S.attr[3][0]) == 1 && fword(S.attr[3][1]) == 1 && fword(S.attr[3][2]) == 1 &&
                           fword(S.attr[3][3]) == 1;
        // White is not reported, because a diffuse colour of all ones does not alter the picture
        // in a way that would need explaining.
        const bool held_diffuse = !S.arrays[3].size && !white;
        if ((unlit_normal || held_diffuse) && t.ff_lines < 120) {
            t.ff_lines++;
            fprintf(stderr, "[STICKY] draw %u flip %u fixed-function:%s%s normal %g %g %g diffuse %g %g %g %g\n",
                    S.draws, S.presents, unlit_normal ? " lit without a normal array" : "",
                    held_diffuse ? " diffuse without an array" : "", double(fword(S.attr[2][0])),
                    double(fword(S.attr[2][1])), double(fword(S.attr[2][2])), double(fword(S.attr[3][0])),
                    double(fword(S.attr[3][1])), double(fword(S.attr[3][2])), double(fword(S.attr[3][3])));
        }
    } else {
        for (uint32_t a = 0; a < 16; a++) {
            // All three must hold: the program reads the attribute, no array supplies it, and the
            // held value is not the one that was set.
            if (!((p.inputs >> a) & 1) || S.arrays[a].size || same_attr(a)) continue;
            t.inherited[a]++;
            // Packs slot and attribute into one key; sixteen attributes fit the low four bits.
            // Slot 20 with v3 gives 20 x 16 + 3 = 323.
            const uint32_t pair = uint32_t(slot) << 4 | a;
            bool seen = false;
            for (int i = 0; i < t.pair_count; i++) seen = seen || t.pairs[i] == pair;
            // Stands after the count above, so the totals of the period stay complete when the
            // line is left out.
            if (seen || t.pair_count >= 64 || t.lines >= 80) continue;
            t.pairs[t.pair_count++] = pair;
            t.lines++;
            fprintf(stderr, "[STICKY] draw %u flip %u slot %d v%u: inherited %g %g %g %g, set %g %g %g %g\n", S.draws,
                    S.presents, slot, a, double(fword(S.attr[a][0])), double(fword(S.attr[a][1])),
                    double(fword(S.attr[a][2])), double(fword(S.attr[a][3])), double(fword(S.attr_set[a][0])),
                    double(fword(S.attr_set[a][1])), double(fword(S.attr_set[a][2])), double(fword(S.attr_set[a][3])));
            bool listed = false;
            for (int i = 0; i < t.listed_count; i++) listed = listed || t.listed[i] == slot;
            if (listed || t.listed_count >= 64) continue;
            t.listed[t.listed_count++] = slot;
            for (uint32_t k = 0; k < 16; k++)
                if (S.arrays[k].size)
                    fprintf(stderr, "[STICKY]   array v%u: %08X %s x%u stride %u\n", k, S.arrays[k].offset,
                            nv2a_vtx_type_name(S.arrays[k].type), S.arrays[k].size, S.arrays[k].stride);
            if (p.text) fprintf(stderr, "%s", p.text);
        }
    }
    if (S.presents - t.period_from < 120) return;
    char line[512];
    int n = snprintf(line, sizeof line, "[STICKY] flips %u..%u, draws reading an inherited value:", t.period_from,
                     S.presents);
    for (uint32_t a = 0; a < 16 && n > 0 && size_t(n) < sizeof line; a++)
        if (t.inherited[a])
            n += snprintf(line + n, sizeof line - size_t(n), " v%u %llu", a, (unsigned long long)t.inherited[a]);
    fprintf(stderr, "%s\n", line);
    t.period_from = S.presents;
    // These counts start again with each period, unlike the running totals of most other reports.
    for (uint64_t& c : t.inherited) c = 0;
}

// World heights of the objects movers draw, in metres from -1000 to 1000
// by 100s (and beyond at either end).
uint64_t s_worldy[22];
uint64_t s_worldy_draws;

// Reads the height from the matrix that vertex 0 selects. The interpreter is run for draws with an
// even number only, which halves its cost, while the period counts all mover draws.
void world_heights(int slot) {
    if (S.draws % 2 == 0) {
        vertex0_run run;
        if (run_vertex0(slot, &run) && run.base + run.a0 >= 0 && run.base + run.a0 + 3 <= 191) {
            const double y = double(fword(S.consts[run.base + run.a0 + 1][3]));
            // Column 0 is below -1000 and column 21 from 1000 up. A height of 250 gives 1 + 1250 /
            // 100 = 13, which prints as (13 - 1) x 100 - 1000 = 200 to 300.
            const int b = y < -1000 ? 0 : y >= 1000 ? 21 : 1 + int((y + 1000) / 100);
            s_worldy[b < 0 ? 0 : b > 21 ? 21 : b]++;
        }
    }
    if (++s_worldy_draws % 200000 != 0) return;
    char line[1024];
    int n = snprintf(line, sizeof line,
                     "[WORLDY] mover heights after %llu mover draws:", (unsigned long long)s_worldy_draws);
    for (int b = 0; b < 22 && n > 0 && size_t(n) < sizeof line; b++)
        if (s_worldy[b]) {
            if (b == 0)
                n += snprintf(line + n, sizeof line - size_t(n), " below -1000 x%llu", (unsigned long long)s_worldy[b]);
            else if (b == 21)
                n += snprintf(line + n, sizeof line - size_t(n), " 1000 up x%llu", (unsigned long long)s_worldy[b]);
            else
                n += snprintf(line + n, sizeof line - size_t(n), " %d..%d x%llu", (b - 1) * 100 - 1000, b * 100 - 1000,
                              (unsigned long long)s_worldy[b]);
        }
    fprintf(stderr, "%s\n", line);
}

// ---- the position arrays by route ----

// The routes of a position array's offset: through the contiguous window
// (bit 31), low memory, the heap below the arena's high-water mark, the
// heap above it.
struct dma_class {
    uint64_t draws, triangles;
};
dma_class s_dma[4];
uint64_t s_dma_zero_window, s_dma_zero_ram, s_dma_draws;

// False also when the 64 bytes are not all in guest memory, so the counts built on it mean that
// zeros were really read.
bool zero_bytes(uint32_t address) {
    if (!guest_data_span_ok(address, 64)) return false;
    const uint8_t* p = xbox_GetMemoryOffset() + address;
    for (int i = 0; i < 64; i += 4)
        if (device_read_guest_word(p + i)) return false;
    return true;
}

// Sorts the batches by where the offset of array 0 points, then asks for one class whether its
// data is found through the window or in plain memory.
void dma_census(uint32_t draw_count) {
    if (S.inline_count) return;
    const uint32_t offset = S.arrays[0].offset;
    const uint32_t mark = xbox_ContiguousAllocatedBytes();
    // The order of the tests matters: bit 31 marks the window and must be looked at first, because
    // such an offset is larger than the mark and would fall into the last class.
    const int c = (offset & 0x80000000u) ? 0 : offset <= 0xF7FFFF ? 1 : offset < mark ? 2 : 3;
    s_dma[c].draws++;
    s_dma[c].triangles += draw_count / 3;
    if (c == 2) {
        // The same offset is read by both routes. If the first bytes are zero by one route far
        // more often than by the other, the vertices are being kept where the other one leads.
        if (zero_bytes(offset | 0x80000000u)) s_dma_zero_window++;
        if (zero_bytes(offset)) s_dma_zero_ram++;
    }
    if (++s_dma_draws % 200000 != 0) return;
    static const char* const k_names[4] = {"window", "low", "heap below the mark", "heap above the mark"};
    fprintf(stderr, "  [DMA] position arrays after %llu indexed draws (arena mark %08X):\n",
            (unsigned long long)s_dma_draws, mark);
    for (int k = 0; k < 4; k++)
        fprintf(stderr, "  [DMA]   %-20s %llu draws, %llu triangles\n", k_names[k], (unsigned long long)s_dma[k].draws,
                (unsigned long long)s_dma[k].triangles);
    fprintf(stderr, "  [DMA]   heap below the mark: first 64 bytes zero through the window %llu, in RAM %llu\n",
            (unsigned long long)s_dma_zero_window, (unsigned long long)s_dma_zero_ram);
}

// ---- the sine table ----

double s_sintab_last;
bool s_sintab_armed;

// The guest word at an address of guest RAM; false when it is not there.
bool guest_word(uint32_t address, uint32_t* out) {
    // Both tests come before the read, and on false *out is left untouched.
    if (!xbox_IsXboxAddress(address) || !guest_data_span_ok(address, 4)) return false;
    *out = device_read_guest_word(xbox_GetMemoryOffset() + address);
    return true;
}

}  // namespace

void nv2a_diag_set_supported_build(bool supported) { s_supported_build = supported; }

// Only notes the request. The file is opened at a later draw, and only with RECOMP_GL_DUMP_WORLD
// set.
void nv2a_diag_world_dump(int number) { s_world.pending = number; }

// The verdict on the batch converted last, so it has to be asked before the next one is converted.
int nv2a_diag_clip_verdict() { return s_clip_verdict; }

bool nv2a_diag_z_clipped(float z, float clip_min, float clip_max) {
    // Maps z to 0..1 by the clip range, or by the largest 24-bit value if the range is empty or
    // reversed, then to -1..1. The limit 1.001 forgives rounding at the edges: in a range of 0 to
    // 1000, z 1000.4 gives 1.0008 and is inside, while z 1001 gives 1.002 and is clipped.
    const double d = clip_max > clip_min ? (double(z) - double(clip_min)) / (double(clip_max) - double(clip_min))
                                         : double(z) / 16777215.0;
    return std::fabs(2.0 * d - 1.0) > 1.001;
}

// Draws a mover batch itself with the depth function always, without blending or culling, so that
// it shows through what is in front of it. True means that the batch has been drawn here; false
// means that nothing was done.
bool nv2a_diag_xray_run(int slot, const nv2a_vertex_batch& batch, uint32_t mode, uint32_t draw_count) {
    if (!s_sw.xray || !nv2a_diag_mover(slot) || !G || !G->state) return false;
    nv2a_render_state rs = g_draw_rs;
    rs.depth_func = 0x207;
    rs.blend = 0;
    rs.cull = 0;
    G->state(&rs);
    // The index of the uniform is looked up by name at the first call and kept, since the table of
    // names does not change with the batch.
    static const uint32_t s_alpha_func = [] {
        for (uint32_t i = 0; i < k_nv2a_uniforms; i++)
            if (strcmp(nv2a_uniform_desc[i].name, "alphaFunc") == 0) return i;
        return ~0u;
    }();
    if (G->uniform_i && G->prog_uses && G->prog_uses(g_pcache[slot].handle, s_alpha_func))
        G->uniform_i(s_alpha_func, 0);
    if (batch.vbuf && !batch.consecutive && G->draw_indexed)
        G->draw_indexed(mode, draw_count, batch.wide);
    else if (G->draw)
        G->draw(mode, draw_count);
    // The back end was given a state that is not the game's, so it has to forget it, or the next
    // draw could be taken to need no change.
    if (G->state_invalidate) G->state_invalidate();
    // The alpha function sent above is not the one the bind remembers.
    g_last.alpha_func = -1;
    return true;
}

// A mover is a batch whose transform program indexes the constants through A0. The range of slot
// is tested first, as the other terms use it as an index; a slot of -1 is simply no mover.
bool nv2a_diag_mover(int slot) {
    return slot >= 0 && slot < k_gl_pcache_slots && g_pcache[slot].uses_a0 && S.xf_mode != 0 &&
           g_pcache[slot].kind != k_pcache_ff;
}

void nv2a_diag_primitive_run(uint32_t vertex_count) {
    read_switches();
    // Works without the primitive log being on, which is why it stands before that switch is
    // tested.
    if (s_sw.pointlog > 0 && S.primitive == 1) point_log(vertex_count);
    if (s_sw.primlog <= 0) return;
    if (!s_prims_started) {
        s_prims_started = true;
        s_prims_last = g_frame_clock;
    }
    // Keeps the code inside the tables of 11; other codes are not counted here.
    if (S.primitive >= 1 && S.primitive <= 10) {
        prim_counts& c = s_prims[S.xf_mode != 0 ? 1 : 0];
        c.draws[S.primitive]++;
        c.verts[S.primitive] += vertex_count;
    }
    if (g_frame_clock - s_prims_last > s_sw.primlog) {
        s_prims_last = g_frame_clock;
        prim_report();
    }
}

// True asks for the batch to be left out. The filters are independent, and a batch is drawn only
// if none of them objects.
bool nv2a_diag_leave_out_run(uint32_t vertex_count) {
    read_switches();
    if (s_sw.no_tex1 && S.tex[1].enabled) return true;
    // With both texture switches set this one wins: the other is looked at only when it is off.
    if (s_sw.only_untex) {
        if (S.psh.tex_bound[0] != 0) return true;
    } else if (s_sw.only_tex && S.psh.tex_bound[0] == 0) {
        return true;
    }
    if (s_sw.only_xf >= 0 && long(S.xf_mode) != s_sw.only_xf) return true;
    // texgen_note sees only the fixed-function batches that passed the filters above; moving it
    // changes which batches it is told of.
    if (S.xf_mode == 0 && texgen_note(vertex_count)) return true;
    // The value 1 leaves out the volumes drawn by programs, and every other nonzero value the
    // fixed-function ones.
    if (s_sw.skipvol && S.stencil_test && S.stencil_func == 0x207 &&
        (S.stencil_op_zpass == 0x1E02 || S.stencil_op_zpass == 0x1E03) &&
        (s_sw.skipvol == 1 ? S.xf_mode != 0 : S.xf_mode == 0))
        return true;
    if (s_sw.skip_lit && S.xf_mode == 0 && S.lighting_enable && (s_sw.skip_lit == 1 || (S.frames & 1))) return true;
    return false;
}

bool nv2a_diag_leave_out_program_run(int slot) {
    read_switches();
    // Compares as 0 or 1: a switch of 1 keeps the programs that index through A0, 0 keeps the
    // others, and any larger number leaves all of them out.
    return s_sw.only_a0 >= 0 && long(g_pcache[slot].uses_a0 ? 1 : 0) != s_sw.only_a0;
}

void nv2a_diag_converted_run(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t vertex_count,
                             uint32_t quad_kind, uint32_t draw_count) {
    read_switches();
    // With no switch on and no draw log set, a batch ends here. The second test is needed because
    // the log's flip is a global that can be set during the run.
    if (!s_sw.any_converted && g_draw_log_flip < 0) return;
    // This and the slot dump test their own switches inside and are called whenever the gate is
    // open.
    judge_clip(slot, g, batch, quad_kind, draw_count);
    slot_dump(slot, g, batch, quad_kind, draw_count);
    // Keeps pointers to the caller's objects and not copies. The draw number goes with them, so
    // that a batch given up before its draw is not taken for a later one.
    if (in_draw_log()) s_draw_logged = {&g, &batch, draw_count, S.draws};
    if (s_sw.interp) interp_report(g, batch, quad_kind, draw_count);
    if (s_sw.verbose) verbose(slot, g, batch, vertex_count, quad_kind, draw_count);
    if (s_sw.chardiag) chardiag_converted(slot, g, batch, quad_kind, draw_count);
    if (s_sw.charlog) char_log(slot, g, batch, quad_kind, draw_count);
    if (s_sw.spy) spy_tex(slot, g, vertex_count, draw_count);
    if (s_sw.dump_z) dump_z(g, batch, quad_kind, draw_count);
    // The three reports below are for programs; the first two would otherwise run a transform
    // program that the batch does not use.
    if (g_pcache[slot].kind != k_pcache_ff) {
        if (s_sw.huge) huge_check(slot, g, batch, quad_kind, draw_count);
        if (s_sw.distcensus) dist_census(slot, g, batch, quad_kind, draw_count);
        if (s_sw.posrange) pos_range(slot, g, batch, quad_kind, draw_count);
    }
    const bool state_at = s_sw.at >= 0 || s_sw.at_3d >= 0 || s_sw.at_flip >= 0 || s_sw.at_verts >= 0 ||
                          s_sw.at_overlay >= 0 || s_sw.at_since >= 0 || s_sw.at_inputs >= 0;
    if (!state_at && !s_sw.capture) return;
    // The budget is tested first, so after six prints the conditions are no longer evaluated.
    if (state_at && s_prints_left > 0 && state_at_due(slot, vertex_count, draw_count)) {
        s_prints_left--;
        state_print(slot, g, vertex_count, draw_count);
    }
    // Four files at most in a run, including those that could not be opened.
    if (!s_sw.capture || s_captures >= 4) return;
    // Captures go by the STATE_AT draw number or by the scene draw of CAPTURE_3D; the other
    // STATE_AT conditions lead to prints alone. The scene route also wants 300 draw indices, which
    // passes over small batches.
    const bool from_draw = s_sw.at >= 0 && long(S.draws) >= s_sw.at;
    const bool from_scene = s_sw.capture_3d >= 0 && long(S.scene_draws) >= s_sw.capture_3d && draw_count >= 300;
    if (from_draw || from_scene) capture(slot, g, batch, quad_kind, draw_count);
}

void nv2a_diag_before_draw_run(int slot, uint32_t draw_count, bool curtain_skipped) {
    const bool mover = nv2a_diag_mover(slot);
    const bool program = g_pcache[slot].kind != k_pcache_ff;
    if (mover) g_frame_chars++;
    if (s_sw.any_before) {
        if (s_sw.depth_census) depth_census(slot, draw_count);
        if (s_sw.foglog) fog_log();
        if (s_sw.attrfmt) attr_census();
        if (s_sw.litlog >= 0) lit_log(draw_count);
        if (s_sw.movers > 0 && mover) mover_log(slot, draw_count);
        if (s_sw.timeline) timeline(slot, draw_count, curtain_skipped);
        if (s_sw.skindbg && mover) skin_check(slot, draw_count);
        if (s_sw.objmat) objmat(slot);
        if (s_sw.dump_world) world_dump(slot, draw_count);
        if (s_sw.dmacensus) dma_census(draw_count);
        if (s_sw.stickylog) sticky_log(slot);
        if (s_sw.worldy && mover) world_heights(slot);
    }
    // The number must match: had the recorded batch been dropped before its draw, its pointers
    // would lead to locals that are gone.
    if (s_draw_logged.g && s_draw_logged.draw == S.draws) {
        draw_log(slot, *s_draw_logged.g, *s_draw_logged.batch, s_draw_logged.draw_count);
        if (s_sw.voldump) volume_dump(*s_draw_logged.g, *s_draw_logged.batch, s_draw_logged.draw_count);
    }
    s_draw_logged.g = nullptr;
    // From here on the reports run without a switch. Each limits itself, by a table that fills up,
    // a count of lines or the five-second clock.
    depth_and_viewport(slot);
    pass_line(slot, draw_count);
    census_count(mover, program, draw_count);
    if (mover) mover_position(slot, draw_count);
    nv2a_diag_census_report();
    nv2a_sintab_check();
}

void nv2a_diag_after_draw_run(int slot, uint32_t draw_count) {
    // Leaves at once unless a report after the draw is wanted. g_dark_pick_frame belongs to the
    // test because the drop detector can ask for a frame with no switch set.
    if (!s_sw.chardiag && s_sw.darkhunt < 0 && s_sw.darkhunt_tris < 0 && g_dark_pick_frame == 0) return;
    if (s_sw.chardiag) chardiag_samples(draw_count);
    dark_hunt(slot, draw_count);
}

void nv2a_diag_census_report() {
    // The same clock serves all callers, so however often this is called the census appears at
    // most once in five seconds.
    if (!five_seconds(&s_census_last)) return;
    for (int i = 0; i < s_surface_count; i++)
        fprintf(stderr, "  [SURFACE] %08X: %lu mover draws, %lu world draws\n", s_surfaces[i].offset,
                (unsigned long)s_surfaces[i].movers, (unsigned long)s_surfaces[i].world);
    fprintf(stderr,
            "  [PIPE] fixed-function %lu draws (%lu of them 150+ verts) | programmable %lu draws (%lu of them 150+ "
            "verts)\n",
            (unsigned long)s_pipe_draws[0], (unsigned long)s_pipe_big[0], (unsigned long)s_pipe_draws[1],
            (unsigned long)s_pipe_big[1]);
}

// Compares the game's sine table in guest memory with computed values about every five seconds
// and, if asked, arms the store watch on it once, to catch who writes there.
void nv2a_sintab_check() {
    if (!s_supported_build) return;
    read_switches();
    const bool watch_due = s_sw.watch_sintab && !s_sintab_armed;
    // The watch does not wait for the period: as long as it is not armed the pointer is looked at
    // on every call, so that the watch starts soon after the table exists.
    if (!watch_due && g_frame_clock - s_sintab_last <= 5.0) return;
    uint32_t table = 0;
    // A pointer of 0 means that there is no table yet. The period is not restarted, so the next
    // call looks again.
    if (!guest_word(k_sintab_pointer, &table) || table == 0) return;
    // The table is read only where guest RAM holds all of it.
    if (!xbox_IsXboxAddress(table) || uint64_t(table) + k_sintab_bytes > 0x100000000ull ||
        !xbox_IsXboxAddress(table + k_sintab_bytes - 1) || !guest_data_span_ok(table, k_sintab_bytes))
        return;
    if (watch_due) {
        s_sintab_armed = true;
        // The span goes to 0 first, then the address changes, and the new span is stored with
        // release order. A thread that loads the new span with acquire order then also sees the
        // new address.
        g_recomp_watch_span.store(0, std::memory_order_release);
        g_recomp_watch_lo.store(table, std::memory_order_relaxed);
        g_recomp_watch_span.store(k_sintab_bytes, std::memory_order_release);
        fprintf(stderr, "  [SINTAB] table at %08X; store watch armed on it\n", table);
    }
    if (g_frame_clock - s_sintab_last <= 5.0) return;
    s_sintab_last = g_frame_clock;
    const uint8_t* base = xbox_GetMemoryOffset() + table;
    int wrong = 0, first = -1;
    float first_sin = 0, first_cos = 0;
    // An entry is eight bytes, the sine and then the cosine, and the entries divide one full turn
    // evenly: a quarter of the way through the table the pair should be 1 and 0.
    for (uint32_t i = 0; i < k_sintab_entries; i++) {
        const float s = nv2a_word_float(device_read_guest_word(base + size_t(i) * 8));
        const float c = nv2a_word_float(device_read_guest_word(base + size_t(i) * 8 + 4));
        const double angle = double(i) * 2.0 * M_PI / double(k_sintab_entries);
        // Written as not within 0.002, so that an entry that is not a number counts as wrong; a
        // plain test for a larger difference would let it pass.
        if (!(std::fabs(double(s) - std::sin(angle)) <= 0.002) || !(std::fabs(double(c) - std::cos(angle)) <= 0.002)) {
            // Only the first wrong entry is kept with its values, which shows where the damage
            // begins, while the count tells how far it goes.
            if (first < 0) {
                first = int(i);
                first_sin = s;
                first_cos = c;
            }
            wrong++;
        }
    }
    char line[256];
    int n = snprintf(line, sizeof line, "  [SINTAB] table at %08X: %d of 4096 entries wrong", table, wrong);
    if (wrong && n > 0 && size_t(n) < sizeof line) {
        const double angle = double(first) * 2.0 * M_PI / double(k_sintab_entries);
        snprintf(line + n, sizeof line - size_t(n), " (first at %d: sin %.4f cos %.4f, should be %.4f %.4f)", first,
                 double(first_sin), double(first_cos), std::sin(angle), std::cos(angle));
    }
    fprintf(stderr, "%s\n", line);
}
