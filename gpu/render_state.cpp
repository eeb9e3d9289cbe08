/*
 * Turns the raster registers held in S into the record that the back end reads.
 * nv2a_send_render_state fills g_draw_rs through nv2a_draw_render_state, which copies the plain
 * fields and passes depth function, blend factors, colour mask, polygon offset and scissor through
 * the helpers here. The flag g_zrev affects the depth function and the sign of the polygon offset,
 * so the two must change together. Debug switches are read on first use and then kept in static
 * ints, where -1 means not read yet.
 */
#include "gpu/render_state.h"

#include "gpu/backend_choice.h"
#include "gpu/draw_wide.h"
#include "gpu/kelvin_state.h"
#include "gpu/surfaces.h"
#include "host/switches.h"

#include <cstdio>

nv2a_render_state g_draw_rs;

namespace {

constexpr uint32_t k_gl_less = 0x201, k_gl_lequal = 0x203, k_gl_greater = 0x204, k_gl_gequal = 0x206;
// Must be non-zero, since a mask of 0 in the record means all channels.
constexpr uint32_t k_mask_none = 0x80000000u;
constexpr int k_poly_offset_logs = 4;

// The cache belongs to the caller and must start at -1. Each switch therefore needs a static of
// its own; two names sharing one cache would both get the first answer.
bool present_once(int& cache, const char* name) {
    if (cache < 0) cache = switch_present(name) ? 1 : 0;
    return cache != 0;
}

// Reversing depth swaps less with greater and lequal with gequal. Other values do not depend on
// the direction and pass through, as do invalid ones, which gl_depth_func replaces later.
uint32_t mirrored(uint32_t func) {
    switch (func) {
    case k_gl_less: return k_gl_greater;
    case k_gl_lequal: return k_gl_gequal;
    case k_gl_greater: return k_gl_less;
    case k_gl_gequal: return k_gl_lequal;
    default: return func;
    }
}

}  // namespace

uint32_t gl_depth_func(uint32_t value) { return value >= 0x200 && value <= 0x207 ? value : k_gl_lequal; }

uint32_t gl_blend(uint32_t value) { return value == 0 || (value >= 0x300 && value <= 0x308) ? value : 1; }

uint32_t surf_color_mask() {
    static int s_alpha = -1;
    // Never written: every channel. A written 0 writes no colour at all,
    // which the record's 0 (all four) cannot say.
    if (!S.color_mask_written) return 0;
    const uint32_t m = S.color_mask;
    // Formats 0, 6, 7 and 8 keep the alpha bit of the mask; for others bit 24 is cleared, so
    // 0x01010101 becomes 0x00010101. A mask of alpha alone, 0x01000000, ends as 0 and is returned
    // as k_mask_none.
    const uint32_t format = S.surface_format & 0xF;
    uint32_t a = m;
    if (!present_once(s_alpha, "RECOMP_GL_SURF_ALPHA") && !(format == 0 || format == 6 || format == 7 || format == 8))
        a = m ? (m & 0xFEFFFFFFu) : 0x010101u;
    return a ? a : k_mask_none;
}

// Combines rows 2 and 3 of the composite matrix so that the divided depth is (far - z) / (far -
// near): 1 at the near value and 0 at the far one. With near 0 and far 100, z = 25 gives 0.75.
void zrev_row(float out[4]) {
    const double cmin = nv2a_word_float(S.clip_min), cmax = nv2a_word_float(S.clip_max);
    double near_z, far_z;
    if (cmax > cmin) {
        near_z = cmin;
        far_z = cmax;
    } else {
        // Used when the clip range is empty or inverted: the viewport's offset and scale give the
        // range instead. A scale of 0 counts as 1, so that near and far differ in the division
        // below.
        const double scale = nv2a_word_float(S.viewport_scale[2]);
        near_z = nv2a_word_float(S.viewport_offset[2]);
        far_z = near_z + (scale == 0 ? 1.0 : scale);
    }
    for (int i = 0; i < 4; i++) {
        const double r2 = nv2a_word_float(S.composite[8 + i]), r3 = nv2a_word_float(S.composite[12 + i]);
        out[i] = float((far_z * r3 - r2) / (far_z - near_z));
    }
}

bool nv2a_window_scissor(uint32_t rect[4]) {
    static int s_nowclip = -1;
    if (present_once(s_nowclip, "RECOMP_GL_NOWCLIP") || !S.window_clip_dirty || S.window_clip_type != 0) return false;
    // The low half of the word is the first column and the high half the last one, inclusive.
    // 0x027F0000 gives 0 and 639, returned as 0 and 640.
    const uint32_t x0 = S.window_clip_x[0] & 0xFFF, x1 = (S.window_clip_x[0] >> 16) & 0xFFF;
    const uint32_t y0 = S.window_clip_y[0] & 0xFFF, y1 = (S.window_clip_y[0] >> 16) & 0xFFF;
    if (x1 <= x0 || y1 <= y0) return false;
    // A clip that covers the whole target cuts nothing, so it is neither reported nor counted.
    if (x0 == 0 && y0 == 0 && x1 + 1 >= g_fbo_w && y1 + 1 >= g_fbo_h) return false;
    S.window_clip_draws++;
    rect[0] = x0;
    rect[1] = y0;
    rect[2] = x1 + 1;
    rect[3] = y1 + 1;
    return true;
}

namespace {

// The depth switches, read together: RECOMP_GL_FORCE_DEPTH forces the
// test on, RECOMP_GL_DEPTHCENSUS counts the depth set-ups drawn.
int s_force_depth = -1, s_depth_census = -1;
void read_depth_switches() {
    // s_force_depth stands for both switches here, so the two must be set in the same call.
    if (s_force_depth >= 0) return;
    s_force_depth = switch_present("RECOMP_GL_FORCE_DEPTH") ? 1 : 0;
    s_depth_census = switch_present("RECOMP_GL_DEPTHCENSUS") ? 1 : 0;
}

}  // namespace

bool nv2a_depth_census_on() {
    read_depth_switches();
    return s_depth_census != 0;
}

void nv2a_draw_render_state(nv2a_render_state* out) {
    static int s_gequal = -1, s_nostencil = -1, s_nopoly = -1;
    static int s_poly_logs;
    nv2a_render_state r{};
    r.depth_test = S.depth_test;
    r.depth_write = S.depth_write;
    r.depth_func = S.depth_func;
    // The order matters from here: forcing and the GEQUAL switch act on the game's sense of depth,
    // then reversal mirrors the result, and the range check comes last. A forced 0x203 thus
    // reaches the back end as 0x206 when g_zrev is set.
    read_depth_switches();
    if (s_force_depth) {
        r.depth_test = 1;
        r.depth_write = 1;
        r.depth_func = k_gl_lequal;
    }
    if (present_once(s_gequal, "RECOMP_GL_GEQUAL_AS_LEQUAL") && r.depth_func == k_gl_gequal) r.depth_func = k_gl_lequal;
    if (g_zrev) r.depth_func = mirrored(r.depth_func);
    r.depth_func = gl_depth_func(r.depth_func);
    r.blend = S.blend_enable;
    r.blend_src = gl_blend(S.blend_src);
    r.blend_dst = gl_blend(S.blend_dst);
    r.alpha_test = S.alpha_test;
    r.cull = S.cull_enable;
    r.cull_face = S.cull_face;
    r.front_face = S.front_face;
    r.color_mask = surf_color_mask();
    r.depth_range_ctl = S.zminmax_control;
    r.depth_clamp = S.psh.w_buffer;
    r.stencil = present_once(s_nostencil, "RECOMP_GL_NOSTENCIL") ? 0 : S.stencil_test;
    r.stencil_func = S.stencil_func;
    r.stencil_ref = S.stencil_ref;
    r.stencil_func_mask = S.stencil_func_mask;
    r.stencil_write_mask = S.stencil_write_mask;
    r.stencil_fail = S.stencil_op_fail;
    r.stencil_zfail = S.stencil_op_zfail;
    r.stencil_pass = S.stencil_op_zpass;
    const float factor = nv2a_word_float(S.poly_offset_factor), units = nv2a_word_float(S.poly_offset_units);
    if (!present_once(s_nopoly, "RECOMP_GL_NOPOLYOFFSET") && S.poly_offset_fill && (factor != 0 || units != 0)) {
        // Under reversed depth a larger value is nearer, so both terms change sign. The factor
        // multiplies depth slope per pixel, which shrinks as the render scale grows, hence
        // gl_scale(). Factor 1 and units 2 at scale 3 give 3 and 2, or -3 and -2 reversed.
        const float sign = g_zrev ? -1.0f : 1.0f;
        r.polygon_offset = 1;
        r.polygon_factor = sign * factor * float(gl_scale());
        r.polygon_units = sign * units;
        if (s_poly_logs < k_poly_offset_logs) {
            s_poly_logs++;
            fprintf(stderr, "  [GL] polygon offset: factor %g, units %g (draw %u)\n", double(factor), double(units),
                    unsigned(S.draws));
        }
    }
    uint32_t rect[4];
    // Without a scissor the five fields keep the zeros from r{}.
    if (nv2a_batch_scissor(rect)) {
        r.scissor = 1;
        r.scissor_x0 = rect[0];
        r.scissor_y0 = rect[1];
        r.scissor_x1 = rect[2];
        r.scissor_y1 = rect[3];
    }
    *out = r;
}

// g_draw_rs is refreshed even when no back end or state hook is present, so its readers still see
// the current batch.
void nv2a_send_render_state() {
    nv2a_draw_render_state(&g_draw_rs);
    if (G && G->state) G->state(&g_draw_rs);
}
