// The draw pipeline of one batch. The stages run in one fixed order; the
// vertex stages are gpu/vertex_gather's, the bindings gpu/draw_bind's, the
// render state gpu/render_state's, the widescreen, HUD and photo-mode
// adjustments gpu/draw_wide's, the diagnostics gpu/draw_diag's.
#include "gpu/draw.h"

#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/draw_diag.h"
#include "gpu/draw_wide.h"
#include "gpu/gfx_diag.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "gpu/program_cache.h"
#include "gpu/render_state.h"
#include "gpu/surfaces.h"
#include "gpu/vertex_gather.h"
#include "host/clock.h"
#include "host/switches.h"

#include <cstdio>
#include <cstring>

uint64_t g_drop[k_drop_reasons];
nv2a_draw_record g_draw_ring[k_draw_ring];
uint32_t g_draw_ring_count;
uint8_t g_frame_3d;
uint32_t g_program_draws[2048];
// The header spells the size 2048 out as a plain number, while do_draw_body only checks a slot
// against k_gl_pcache_slots. If the two drifted apart, the count by slot could write past the
// array.
static_assert(sizeof g_program_draws / sizeof g_program_draws[0] == k_gl_pcache_slots, "one counter a slot");

namespace {

// Only a reporting threshold: a larger batch is still drawn, and one of exactly 16384 is not
// reported.
constexpr uint32_t k_big_batch = 16384;

// The pipeline's switches, read at the first batch.
struct draw_switches {
    bool read;
    int curtain;  // 0 off, 1 log only, 2 skip
    bool no_stencil;
    bool dump_fb;
};
draw_switches s_sw;

void read_switches() {
    if (s_sw.read) return;
    s_sw.read = true;
    // Any text other than "skip", even "0", selects log only.
    if (const char* c = switch_text("RECOMP_GL_CURTAIN")) s_sw.curtain = strcmp(c, "skip") == 0 ? 2 : 1;
    s_sw.no_stencil = switch_present("RECOMP_GL_NOSTENCIL");
    s_sw.dump_fb = switch_present("RECOMP_GL_DUMP_FB");
}

double now_s() { return double(host_monotonic_ns()) / double(k_ns_per_s); }

// The cut messages share one budget of four.
int s_cut_lines;
// Big batches, inline and indexed apart.
uint64_t s_big_index, s_big_inline;
uint32_t s_big_index_max, s_big_inline_max;
uint64_t s_big_lines;

// The count is in words for an inline batch and in indices otherwise, which is why each kind keeps
// its own total and maximum.
void big_batch(bool inline_batch, uint32_t count) {
    if (inline_batch) {
        s_big_inline++;
        if (count > s_big_inline_max) s_big_inline_max = count;
    } else {
        s_big_index++;
        if (count > s_big_index_max) s_big_index_max = count;
    }
    // The first 12 big batches each print a line. After that s_big_lines still goes up, but a line
    // appears only when both kinds together reach a multiple of 1000, so the 13th to the 999th are
    // silent and the 1000th prints.
    if (++s_big_lines > 12 && (s_big_index + s_big_inline) % 1000 != 0) return;
    const bool program = S.xf_mode != 0;
    fprintf(stderr,
            "  [GL] big batch: draw %u flip %u prim %u %s %u %s -- past the old 16384 (%lu index batches so far, "
            "largest %u; %lu inline, largest %u words)\n",
            S.draws, S.presents, S.primitive, program ? "vp" : "ff", count, inline_batch ? "inline words" : "indices",
            static_cast<unsigned long>(s_big_index), s_big_index_max, static_cast<unsigned long>(s_big_inline),
            s_big_inline_max);
}

// Curtains: per shown frame (the worst frame kept) and in all.
uint64_t s_curtains;
uint32_t s_curtain_frame, s_curtain_now, s_curtain_worst;
// Negative means nothing was logged yet, so the first curtain prints at once instead of waiting
// for a second to pass.
double s_curtain_logged = -1.0;

// Whether the converted batch is a full-screen curtain; logs it.
bool curtain(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    // The count is of draw indices, so four means a strip, fan or polygon of four vertices; a quad
    // list of four has already become six. Without batch.data there are no converted vertices to
    // look at, and the batch is taken as no curtain.
    if (!s_sw.curtain || draw_count != 4 || !batch.data || !S.blend_enable || S.tex[0].enabled || S.tex[1].enabled)
        return false;
    // Offsets are in floats from the start of a vertex, and a negative one means the attribute was
    // not gathered. Both position and diffuse are needed for the test.
    const int32_t pos = g.offsets[0], diffuse = g.offsets[3];
    if (pos < 0 || diffuse < 0) return false;
    const float* v0 = batch.data;
    const float* v3 = batch.data + size_t(3) * g.floats_per_vertex;
    const float* c = v0 + diffuse;
    // A curtain is exactly black with an alpha above 0.05. The comparison is written as a negated
    // "greater than" so that a NaN alpha is rejected too; the corner test below does the same.
    if (c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f || !(c[3] > 0.05f)) return false;
    // Only the first and the last vertex are examined: the first exactly at the origin, the last
    // at least 320 across and 240 down. In a four-vertex strip these are opposite corners.
    if (v0[pos] != 0.0f || v0[pos + 1] != 0.0f || !(v3[pos] >= 320.0f) || !(v3[pos + 1] >= 240.0f)) return false;
    // The count for the frame starts over when S.frames has moved on since the last curtain; the
    // worst count is kept for the run.
    if (S.frames != s_curtain_frame) {
        s_curtain_frame = S.frames;
        s_curtain_now = 0;
    }
    s_curtains++;
    if (++s_curtain_now > s_curtain_worst) s_curtain_worst = s_curtain_now;
    const double t = now_s();
    // At most one line a second. Curtains in between are still counted and show up in the totals
    // of the next line.
    if (s_curtain_logged < 0 || t - s_curtain_logged >= 1.0) {
        s_curtain_logged = t;
        const nv2a_gl_tex_stage& t0 = S.tex[0];
        fprintf(stderr,
                "  [CURTAIN] full-screen quad %ux%u: alpha %.3f, %u this frame (worst %u), %u total%s | tex0 en=%d "
                "off=%08X %ux%u fmt=%08X | tex1 en=%d off=%08X | surf=%08X | stencil %u func %X ref %X op %X/%X/%X | "
                "blend %04X/%04X depth %d/%d func %X z %.1f w %.3f cm %08X\n",
                uint32_t(v3[pos]), uint32_t(v3[pos + 1]), double(c[3]), s_curtain_now, s_curtain_worst,
                uint32_t(s_curtains), s_sw.curtain == 2 ? " -- skipping" : "", int(t0.enabled), t0.offset, t0.width,
                t0.height, t0.format, int(S.tex[1].enabled), S.tex[1].offset, S.color_offset, S.stencil_test,
                S.stencil_func, S.stencil_ref, S.stencil_op_fail, S.stencil_op_zfail, S.stencil_op_zpass, S.blend_src,
                S.blend_dst, int(S.depth_test), int(S.depth_write), S.depth_func, double(v0[pos + 2]),
                double(v0[pos + 3]), S.color_mask);
    }
    return true;
}

// The flat 2D candidate: a program batch reading the 2D layout's inputs on
// the 640x480 surface while the wide picture is on for the scene; it is
// converted on the CPU because widescreen reads its positions.
bool flat_2d(int slot) {
    // The input set must match exactly: a program that reads one input more or fewer is not a
    // candidate.
    return g_pcache[slot].kind != k_pcache_ff && g_pcache[slot].inputs == 0x1F9B && S.arrays[0].size != 0 &&
           g_fbo_w == 640 && g_fbo_h == 480 && nv2a_widescreen() && g_wide_scene.load(std::memory_order_relaxed);
}

// Overwrites the oldest record once the ring is full. The index is taken before the count goes up,
// so the newest record is at (count - 1) mod k_draw_ring.
void ring_record(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    nv2a_draw_record& r = g_draw_ring[g_draw_ring_count % k_draw_ring];
    g_draw_ring_count++;
    r.draw = S.draws;
    r.draw_count = draw_count;
    r.primitive = S.primitive;
    r.tex0_offset = S.tex[0].offset;
    r.tex0_width = S.tex[0].width;
    r.tex0_height = S.tex[0].height;
    r.blend = S.blend_enable;
    r.blend_src = S.blend_src;
    r.blend_dst = S.blend_dst;
    r.depth_test = S.depth_test;
    r.depth_write = S.depth_write;
    r.alpha_test = S.alpha_test;
    r.combiner_control = S.psh.combiner_control & 0xF;
    // The bounds start inside out, so a record whose min_x is above its max_x had no positions
    // measured.
    r.min_x = r.min_y = 1e30f;
    r.max_x = r.max_y = -1e30f;
    // Walking every vertex is done only for the framebuffer dump. A batch without converted data
    // leaves the bounds inside out.
    if (!s_sw.dump_fb || !batch.data || g.offsets[0] < 0) return;
    for (uint32_t k = 0; k < draw_count; k++) {
        const float* p = batch.data + size_t(k) * g.floats_per_vertex + g.offsets[0];
        if (p[0] < r.min_x) r.min_x = p[0];
        if (p[0] > r.max_x) r.max_x = p[0];
        if (p[1] < r.min_y) r.min_y = p[1];
        if (p[1] > r.max_y) r.max_y = p[1];
    }
}

void error_check(uint32_t draw_count) {
    // Reports stop after eight, and since this returns before draw_error is called, the error
    // state is no longer queried either.
    if (!g_is_gl || g_gl_err_reports >= 8 || !gl_err_per_draw()) return;
    const nv2a_gl_checks& checks = nv2a_gl_check_hooks();
    if (!checks.draw_error) return;
    const uint32_t e = checks.draw_error();
    if (!e) return;
    const uint32_t status = checks.framebuffer_status ? checks.framebuffer_status() : 0;
    fprintf(stderr, "  [GL] glGetError 0x%04X after draw (prim=%u verts=%u fbo=%ux%u status=0x%04X)\n", e, S.primitive,
            draw_count, g_fbo_w, g_fbo_h, status);
    g_gl_err_reports++;
}

}  // namespace

// Modes 5, 6 and 7 are triangle list, strip and fan. Quads and quad strips become lists, with
// quad_kind telling the vertex stage how to expand them, and primitive 10, the polygon, is drawn
// as a fan.
nv2a_draw_class nv2a_classify(uint32_t primitive) {
    switch (primitive) {
    case 1: return {1, 0};
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: return {primitive, 0};
    case 8: return {5, k_quad_list};
    case 9: return {5, k_quad_strip};
    case 10: return {7, 0};
    default: return {0, 0};
    }
}

uint32_t nv2a_draw_index_count(const nv2a_draw_class& c, uint32_t vertex_count) {
    // Every two vertices after the first pair add a quad of six indices: 6 vertices give 3 * 6 - 6
    // = 12, and 7 give 12 as well, the odd one being dropped. The test for fewer than 4 also keeps
    // 0 vertices from wrapping below zero.
    if (c.quad_kind == k_quad_strip) return vertex_count < 4 ? 0 : (vertex_count / 2) * 6 - 6;
    // Whole quads only: 10 vertices give 2 * 6 = 12 indices and the last two are ignored.
    if (c.quad_kind == k_quad_list) return (vertex_count / 4) * 6;
    return vertex_count;
}

uint32_t nv2a_draw_triangles(uint32_t mode, uint32_t draw_count) {
    if (mode == 5) return draw_count / 3;
    // The counts are unsigned, so without the test a strip of one vertex would wrap to a huge
    // number of triangles.
    if (mode == 6 || mode == 7) return draw_count > 2 ? draw_count - 2 : 0;
    return 0;
}

uint64_t nv2a_curtain_total() { return s_curtains; }

// A batch that returns early leaves S.draws and S.frame_draws alone here, so draw numbers count
// the batches that came as far as step 23. A curtain left out or a batch without a surface does
// come that far and takes a number.
void do_draw_body() {
    // 1. Gate.
    if (!g_ready || !G || S.primitive == 0) return;
    read_switches();
    // 2. Surface.
    surface_sync();
    // 3, 4. Class; points and unknown primitives are never drawn.
    const nv2a_draw_class cls = nv2a_classify(S.primitive);
    if (cls.mode == 1) {
        nv2a_diag_primitive(S.index_count);
        g_drop[k_drop_points]++;
        return;
    }
    if (cls.mode == 0) {
        g_drop[k_drop_unknown]++;
        return;
    }
    // 5. Batch source and vertex count.
    const bool inline_batch = S.inline_count != 0;
    const uint32_t words = S.inline_count;
    uint32_t vertex_count;
    if (inline_batch) {
        // The layout gives the number of vertices the inline words hold, or a negative value when
        // no attribute is set up to read them.
        const int32_t n = nv2a_inline_layout();
        if (n < 0) {
            g_drop[k_drop_inline_no_attrs]++;
            return;
        }
        vertex_count = uint32_t(n);
        // Reaching the limit is what counts as cut, as the words beyond it are not there to be
        // counted. The batch goes on with what it holds; only the message is limited.
        if (words > k_gl_inline_max - 1 && s_cut_lines < 4) {
            s_cut_lines++;
            fprintf(stderr, "  [GL] draw %u: an inline batch filled %u words and was cut\n", S.draws, k_gl_inline_max);
        }
    } else {
        vertex_count = S.index_count;
        if (vertex_count > k_gl_index_max - 1 && s_cut_lines < 4) {
            s_cut_lines++;
            fprintf(stderr, "  [GL] draw %u: a batch filled %u indices and was cut\n", S.draws, k_gl_index_max);
        }
    }
    nv2a_diag_primitive(vertex_count);
    // Inline batches are judged by their words and not by their vertices, in line with the units
    // big_batch prints.
    const uint32_t big = inline_batch ? words : vertex_count;
    if (big > k_big_batch) big_batch(inline_batch, big);
    // 6. Empty.
    if (vertex_count == 0) {
        g_drop[k_drop_empty]++;
        return;
    }
    // 7. Sticky attributes.
    if (nv2a_sticky_attrs_on()) nv2a_sticky_attrs(inline_batch, vertex_count);
    // 8. Position.
    if (S.arrays[0].size == 0) {
        S.skipped_no_position++;
        g_drop[k_drop_no_position]++;
        return;
    }
    // 9. The diagnostic filters, the texgen note among them.
    if (nv2a_diag_leave_out(vertex_count)) return;
    // 10. Program.
    const int slot = program_for_current();
    // The slot indexes g_pcache and g_program_draws unchecked from here on.
    if (slot < 0 || slot >= k_gl_pcache_slots) {
        g_drop[k_drop_no_program]++;
        return;
    }
    if (nv2a_diag_leave_out_program(slot)) return;
    // 11. Draw index count.
    const uint32_t draw_count = nv2a_draw_index_count(cls, vertex_count);
    if (draw_count == 0) {
        g_drop[k_drop_too_short]++;
        return;
    }
    // 12. The hidden HUD, the place in the frame, the test skips, the pinned draws.
    if (nv2a_batch_left_out(g_pcache[slot].inputs)) return;
    // 13. Gather the program's inputs.
    nv2a_gathered g;
    nv2a_gather(g_pcache[slot].inputs, inline_batch, &g);
    // 14. Cache or conversion.
    const double t_convert = g_prof_on ? now_s() : 0.0;
    const double uploaded_before = g_prof.vertex_s;  // the vertex cache's uploads add to it
    nv2a_vertex_batch batch;
    const nv2a_vertex_result got =
        nv2a_vertex_stage(g, inline_batch, flat_2d(slot), vertex_count, cls.quad_kind, draw_count, &batch);
    if (got == k_vertices_outside) {
        g_drop[k_drop_outside]++;
        return;
    }
    if (got == k_vertices_no_memory) {
        g_drop[k_drop_no_memory]++;
        return;
    }
    // Uploads made inside the vertex stage have already been added to vertex_s, so their share is
    // taken off: a stage of 5 ms with 2 ms of uploads adds 3 ms here.
    if (g_prof_on) g_prof.convert_s += now_s() - t_convert - (g_prof.vertex_s - uploaded_before);
    // 15. The dump and verbose diagnostics.
    nv2a_diag_converted(slot, g, batch, vertex_count, cls.quad_kind, draw_count);
    // 16. The widescreen adjustments.
    nv2a_bind_batch bind;
    // This is the only call here that gets bind to fill in; the lines below set just slot,
    // draw_indices and clip_verdict. The bind stage later reads the squeeze, shift and replacement
    // matrix from it.
    nv2a_wide_stage(g_pcache[slot].inputs, g_pcache[slot].kind != k_pcache_ff, g, batch, draw_count, &bind);
    // 17. Vertex upload.
    const double t_upload = g_prof_on ? now_s() : 0.0;
    nv2a_vertex_upload(g, batch, draw_count);
    if (g_prof_on) {
        g_prof.vertex_s += now_s() - t_upload;
        // Counts only converted vertices, four bytes a float: 6 indices of 9 floats make 216
        // bytes. A batch with its own vertex buffer adds nothing.
        if (!batch.vbuf) g_prof.vertex_bytes += uint64_t(draw_count) * g.floats_per_vertex * 4;
    }
    // 18, 19. Program, constants and textures.
    bind.slot = slot;
    bind.draw_indices = draw_count;
    bind.clip_verdict = nv2a_diag_clip_verdict();
    nv2a_bind_stage(bind);
    nv2a_bind_textures(bind);
    nv2a_bind_fragment_uniforms(bind);
    // 20. Render state and its counters.
    const double t_state = g_prof_on ? now_s() : 0.0;
    nv2a_send_render_state();
    if (g_prof_on) g_prof.state_s += now_s() - t_state;
    if (inline_batch)
        S.inline_batches++;
    else
        S.array_batches++;
    S.xf_mode_draws[S.xf_mode & 3]++;
    if (S.xf_mode == 0 && S.skin_mode) S.skin_draws++;
    if (S.depth_test) S.depth_batches++;
    // 21. The curtain test, the always-on reports and the slot's count.
    const bool is_curtain = curtain(g, batch, draw_count);
    // Even in skip mode a curtain with the stencil test on is drawn, because the stencil may
    // confine it to part of the screen. RECOMP_GL_NOSTENCIL drops that exception.
    const bool left_out = is_curtain && s_sw.curtain == 2 && !(S.stencil_test && !s_sw.no_stencil);
    nv2a_diag_before_draw(slot, draw_count, left_out);
    // Goes up before the draw is decided, so curtains left out and batches without a surface are
    // included.
    g_program_draws[slot]++;
    // 22. Draw (the x-ray draw of movers first).
    const bool see_through = !is_curtain && !g_surf_lost && nv2a_diag_xray(slot, batch, cls.mode, draw_count);
    // A batch the x-ray stage has taken is not drawn a second time.
    if (!left_out && !g_surf_lost && !see_through) {
        const double t_draw = g_prof_on ? now_s() : 0.0;
        // Converted data holds one vertex for each draw index, in order, and needs no index
        // buffer. Only a batch in a vertex buffer whose vertices are not consecutive is drawn
        // through indices.
        if (batch.vbuf && !batch.consecutive && G->draw_indexed)
            G->draw_indexed(cls.mode, draw_count, batch.wide);
        else if (G->draw)
            G->draw(cls.mode, draw_count);
        if (g_prof_on) g_prof.draw_s += now_s() - t_draw;
    } else if (g_surf_lost) {
        g_drop[k_drop_surface_lost]++;
    }
    // 23. Bookkeeping.
    S.frame_draws++;
    if (g_prof_on) g_prof.draws++;
    error_check(draw_count);
    nv2a_diag_after_draw(slot, draw_count);
    // The dump and the ring record both run before S.draws goes up, so they give the batch the
    // same number as the messages above.
    dump_draw(S.draws);
    ring_record(g, batch, draw_count);
    S.draws++;
    if (S.depth_test || S.xf_mode != 0) g_frame_3d = 1;
    if (nv2a_word_float(S.viewport_offset[0]) > 100.0f) S.scene_draws++;
    const uint32_t triangles = nv2a_draw_triangles(cls.mode, draw_count);
    S.triangles += triangles;
    if (g_pcache[slot].kind != k_pcache_ff) {
        S.program_triangles += triangles;
    } else {
        S.ff_triangles += triangles;
        // Lit triangles are a part of the fixed-function ones, not a third group beside them.
        if (S.lighting_enable) S.lit_triangles += triangles;
    }
}
