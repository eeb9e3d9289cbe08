/*
 * Hands one batch's program, uniforms, constants and textures to the back end G. For each batch
 * nv2a_bind_stage has to come first, since it makes the program current; nv2a_bind_textures and
 * nv2a_bind_fragment_uniforms then send to that program. Two kinds of memory avoid repeated
 * uploads: g_last holds the viewport and alpha test last sent, and is spoiled at a program switch,
 * while vertex constants carry clock stamps that are compared with the clock of each program.
 * Uniforms that a program does not use are mostly filtered out by asking the back end through
 * s_handle.
 */
#include "gpu/draw_bind.h"

#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/draw_caches.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_formats.h"
#include "gpu/program_cache.h"
#include "gpu/render_state.h"
#include "gpu/surfaces.h"
#include "gpu/texture_sources.h"
#include "host/clock.h"
#include "host/switches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Uniform ids: the rows of nv2a_uniform_desc.
enum : uint32_t {
    k_u_consts = 0,
    k_u_vp_scale = 1,
    k_u_vp_off = 2,
    k_u_zclip = 3,
    k_u_vp_surface = 4,
    k_u_pos_mode = 5,
    k_u_fog_enable = 6,
    k_u_ff_mat = 7,
    k_u_ff_vp_off = 8,
    k_u_lit_ambient = 9,
    k_u_ff_texmat = 10,
    k_u_ff_mv = 11,
    k_u_ff_imv = 12,
    k_u_lt_scene_amb = 13,
    k_u_lt_mat_em = 14,
    k_u_lt_mat_alpha = 15,
    k_u_lt_amb = 16,
    k_u_lt_dif = 17,
    k_u_lt_spc = 18,
    k_u_lt_dir = 19,
    k_u_lt_half = 20,
    k_u_lt_pos = 21,
    k_u_lt_att = 22,
    k_u_lt_range = 23,
    k_u_lt_spot_dir = 24,
    k_u_lt_eye = 25,
    k_u_lt_specular_pow = 26,
    k_u_wide_shift = 27,
    k_u_fog_mode = 28,
    k_u_fog_param = 29,
    k_u_fog_plane = 30,
    k_u_vp_rect = 31,
    k_u_zrev = 32,
    k_u_draw_tint = 33,
    k_u_fog_color = 34,
    k_u_alpha_func = 35,
    k_u_alpha_ref = 36,
    // From here on each id is the first of four, one for each texture stage: stage s uses k_u_tex0
    // + s, which is 37 to 40, and the next group starts at 41.
    k_u_tex0 = 37,
    k_u_tex_scale0 = 41,
    k_u_tex_off0 = 45,
    k_u_bump_mat0 = 49,
    k_u_bump_scale0 = 53,
    k_u_bump_offset0 = 57,
};

constexpr int k_run_gap = 4;  // unchanged constants a run absorbs before another change
constexpr uint32_t k_clock_wrap = 0xFFFFFFF0u;
constexpr float k_pixel_centre = 0.53125f;  // the NV2A's pixel centre, off the grid by 1/32
constexpr int k_viewport_logs = 6;

const nv2a_texture_sources k_core_sources = {surface_texture_for, upload_texture};
const nv2a_texture_sources* s_sources = &k_core_sources;

// The state keeps floats as raw 32-bit words; this reinterprets the bits and converts nothing.
const float* floats(const uint32_t* words) { return reinterpret_cast<const float*>(words); }
const float* consts_at(int first) { return floats(S.consts[first]); }

double now_s() { return double(host_monotonic_ns()) * 1e-9; }

void count_upload(uint32_t vec4s) {
    if (!g_prof_on) return;
    g_prof.const_uploads++;
    g_prof.const_vec4s += vec4s;
}

// Calls uniform_f unchecked: nv2a_send_constants has made sure that G and the function exist.
void send_all() {
    G->uniform_f(k_u_consts, consts_at(0), k_gl_const_slots);
    count_upload(k_gl_const_slots);
}

// The clock moves on after a program took a change, so that later changes
// are told apart from the ones it has; near the top every stamp starts over
// and every program gets the whole file once.
void stamp(nv2a_pcache_entry& e) {
    // With the clock at 7 and a constant stamped 7, the program that has just taken it moves the
    // clock to 8 and is marked 8, so a change stamped 8 later counts as new. When nothing was
    // stamped with the current clock it can stay where it is.
    if (g_clast == g_cclock) {
        g_cclock++;
        if (g_cclock >= k_clock_wrap) {
            for (uint32_t& s : g_cstamp) s = 0;
            // A clock of 0 means that the program holds no constants yet, which makes
            // nv2a_send_constants send the whole file. The program being stamped is up to date, so
            // it gets 1 below, and with g_clast at 0 it sends nothing until the next change.
            for (nv2a_pcache_entry& p : g_pcache) p.clock = 0;
            g_cclock = 1;
            g_clast = 0;
        }
    }
    e.clock = g_cclock;
    S.consts_dirty = 0;
}

// The bound program's handle, for prog_uses.
uint32_t s_handle;

// Asks about s_handle, so each public function that uses it or the _if_used senders sets s_handle
// first. A back end without prog_uses answers no for everything, and those uniforms are then not
// sent.
bool uses(uint32_t id) { return G->prog_uses && G->prog_uses(s_handle, id) != 0; }

void send_f(uint32_t id, const float* values, uint32_t count) {
    if (G->uniform_f) G->uniform_f(id, values, count);
}
void send_i(uint32_t id, int32_t value) {
    if (G->uniform_i) G->uniform_i(id, value);
}
void send_f_if_used(uint32_t id, const float* values, uint32_t count) {
    if (uses(id)) send_f(id, values, count);
}
void send_i_if_used(uint32_t id, int32_t value) {
    if (uses(id)) send_i(id, value);
}

bool program_batch(int slot) { return g_pcache[slot].kind != k_pcache_ff; }

// RECOMP_GL_POSMODE, 9 meaning "1 for programs, 0 for fixed function".
int32_t pos_mode(bool program) {
    static long s_mode = -1;
    if (s_mode < 0) s_mode = switch_number("RECOMP_GL_POSMODE", 0, 0, 9);
    if (s_mode == 9) return program ? 1 : 0;
    return int32_t(s_mode);
}

// fogMode from the game's fog mode: exp, exp2, the signed exp pair and
// linear-from-table as the shader numbers them; any other mode (the
// standard linear 0x2601 among them) is 0.
int32_t fog_mode_code(uint32_t mode) {
    switch (mode) {
    case 0x800: return 1;
    case 0x801: return 2;
    case 0x802: return 5;
    case 0x803: return 6;
    case 0x804: return 4;
    default: return 0;
    }
}

float lit_ambient() {
    static int s_read;
    static float s_value;
    if (!s_read) {
        s_read = 1;
        const char* v = switch_text("RECOMP_GL_FF_LIGHT");
        s_value = v ? float(atof(v)) : 0.0f;
    }
    return s_value;
}

// RECOMP_GL_FF_NUDGE: set with a first character other than "0" keeps the
// fixed-function viewport offset as the game wrote it.
bool ff_nudge() {
    static int s_on = -1;
    if (s_on < 0) {
        const char* v = switch_text("RECOMP_GL_FF_NUDGE");
        s_on = v && v[0] && v[0] != '0' ? 1 : 0;
    }
    return s_on != 0;
}

// Sends the whole lighting set without asking for each uniform; nv2a_bind_stage calls it when the
// program uses the scene ambient, which stands for the set.
void send_lighting() {
    send_f(k_u_lt_scene_amb, floats(S.scene_ambient), 1);
    send_f(k_u_lt_mat_em, floats(S.material_emission), 1);
    send_f(k_u_lt_mat_alpha, floats(&S.material_alpha), 1);
    send_f(k_u_lt_amb, floats(S.light_ambient[0]), k_gl_lights);
    send_f(k_u_lt_dif, floats(S.light_diffuse[0]), k_gl_lights);
    send_f(k_u_lt_spc, floats(S.light_specular[0]), k_gl_lights);
    send_f(k_u_lt_dir, floats(S.light_direction[0]), k_gl_lights);
    send_f(k_u_lt_half, floats(S.light_half_vector[0]), k_gl_lights);
    send_f(k_u_lt_pos, floats(S.light_position[0]), k_gl_lights);
    send_f(k_u_lt_att, floats(S.light_attenuation[0]), k_gl_lights);
    send_f(k_u_lt_range, floats(S.light_range), k_gl_lights);
    send_f(k_u_lt_spot_dir, floats(S.light_spot_direction[0]), k_gl_lights);
    float eye[4];
    memcpy(eye, S.eye_position, sizeof eye);
    // A w of 0 goes out as 1, making the eye a point instead of a direction. The change is made on
    // a copy, so S keeps what the game wrote.
    if (eye[3] == 0.0f) eye[3] = 1.0f;
    send_f(k_u_lt_eye, eye, 1);
    const float specular_pow = 16.0f;
    send_f(k_u_lt_specular_pow, &specular_pow, 1);
}

void send_viewport(const nv2a_bind_batch& batch) {
    static int s_logs;
    float scale[4], offset[4];
    memcpy(scale, S.viewport_scale, sizeof scale);
    memcpy(offset, S.viewport_offset, sizeof offset);
    // The game's own scale is kept from before the squeeze, because the viewport rectangle below
    // must describe the unsqueezed viewport.
    const float game_sx = scale[0], game_sy = scale[1];
    // Dividing widens the picture: with the 16:9 squeeze of 0.75 a horizontal scale of 320 becomes
    // about 426.7.
    if (batch.squeezed) scale[0] /= nv2a_wide_squeeze();
    nv2a_last_sent& l = g_last;
    // The target size is compared as well, since the surface uniform depends on it even when the
    // game's viewport stays the same.
    bool same = batch.wide_shift == l.wide_shift && g_fbo_w == l.target_w && g_fbo_h == l.target_h;
    for (int i = 0; i < 4 && same; i++) same = scale[i] == l.vp_scale[i] && offset[i] == l.vp_offset[i];
    if (same) return;
    if (s_logs < k_viewport_logs) {
        s_logs++;
        fprintf(stderr, "  [GL] viewport scale (%.1f %.1f %.1f %.1f) offset (%.1f %.1f %.1f %.1f)  xf_mode=%u\n",
                double(scale[0]), double(scale[1]), double(scale[2]), double(scale[3]), double(offset[0]),
                double(offset[1]), double(offset[2]), double(offset[3]), unsigned(S.xf_mode));
    }
    send_f(k_u_vp_scale, scale, 1);
    send_f(k_u_vp_off, offset, 1);
    const float surface[2] = {float(g_fbo_w), float(g_fbo_h)};
    send_f(k_u_vp_surface, surface, 1);
    float rect[4];
    // With no usable scale the rectangle covers the whole target. It is a centre and a half size,
    // so a 640x480 target gives centre (320, 240) and half size (320, 240).
    if (std::fabs(game_sx) < 1e-6f || std::fabs(game_sy) < 1e-6f) {
        rect[0] = rect[2] = float(g_fbo_w) * 0.5f;
        rect[1] = rect[3] = float(g_fbo_h) * 0.5f;
    } else {
        // The offset includes the pixel centre and is brought back to the plain centre: 320.53125
        // becomes 320. The half sizes are made positive because a vertical scale is negative when
        // y is flipped, as in nv2a_default_viewport.
        rect[0] = offset[0] - k_pixel_centre;
        rect[1] = offset[1] - k_pixel_centre;
        rect[2] = std::fabs(game_sx);
        rect[3] = std::fabs(game_sy);
    }
    send_f(k_u_vp_rect, rect, 1);
    send_f(k_u_wide_shift, &batch.wide_shift, 1);
    memcpy(l.vp_scale, scale, sizeof scale);
    memcpy(l.vp_offset, offset, sizeof offset);
    l.wide_shift = batch.wide_shift;
    l.target_w = g_fbo_w;
    l.target_h = g_fbo_h;
}

bool slot_ok(int slot) { return slot >= 0 && slot < k_gl_pcache_slots; }

}  // namespace

// Null goes back to the built-in sources. Only the pointer is kept, so the table must live as long
// as it is in use.
void nv2a_set_texture_sources(const nv2a_texture_sources* sources) { s_sources = sources ? sources : &k_core_sources; }

void nv2a_bind_program(int slot) {
    // When the slot is already current nothing is spoiled, and the values remembered in g_last
    // stay valid for it.
    if (!G || !slot_ok(slot) || slot == g_cur_slot) return;
    if (g_prof_on) g_prof.prog_switches++;
    if (G->prog_use) G->prog_use(g_pcache[slot].handle);
    g_cur_slot = slot;
    // Uniform values belong to the program, so what was sent to the previous one says nothing
    // about this one. The alpha function -1 and the scale 1e30 are values no normal batch has,
    // which makes the next comparisons fail and everything go out again.
    S.consts_dirty = 1;
    g_last.alpha_func = -1;
    g_last.vp_scale[0] = 1e30f;
    g_last.psh_valid = 0;
}

void nv2a_default_viewport() {
    // Fills in a viewport only while both the x and y scales are zero. It is written into S
    // itself, so later batches find it there and this returns at once. A 640x480 target gives
    // scale (320, -240) and offset (320, 240).
    if (nv2a_word_float(S.viewport_scale[0]) != 0.0f || nv2a_word_float(S.viewport_scale[1]) != 0.0f) return;
    const float w = float(g_fbo_w), h = float(g_fbo_h);
    const float scale[4] = {w * 0.5f, h * -0.5f, 1.0f, 1.0f};
    const float offset[4] = {w * 0.5f, h * 0.5f, 0.0f, 0.0f};
    for (int i = 0; i < 4; i++) {
        S.viewport_scale[i] = nv2a_float_word(scale[i]);
        S.viewport_offset[i] = nv2a_float_word(offset[i]);
    }
}

namespace {

// Bit i of the three words: constant i changed at or after clock.
void changed_mask(uint32_t clock, uint64_t mask[3]) {
    if (clock == 0) {
        mask[0] = mask[1] = mask[2] = ~0ull;
        return;
    }
#if defined(__SSE2__)
    // Unsigned stamp >= clock as a signed compare with the top bits flipped.
    const __m128i flip = _mm_set1_epi32(int32_t(0x80000000u));
    // SSE2 has only a signed "greater than", so stamp >= clock is tested as stamp > clock - 1. The
    // subtraction cannot wrap, because clock 0 has returned above.
    const __m128i below = _mm_set1_epi32(int32_t((clock - 1) ^ 0x80000000u));
    for (int w = 0; w < 3; w++) {
        uint64_t bits = 0;
        for (int k = 0; k < 64; k += 4) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&g_cstamp[64 * w + k]));
            const __m128i later = _mm_cmpgt_epi32(_mm_xor_si128(s, flip), below);
            // Each group of four stamps yields four bits, placed at position k, so the mask is the
            // same as the one the plain loop below builds.
            bits |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(later))) << k;
        }
        mask[w] = bits;
    }
#else
    for (int w = 0; w < 3; w++) {
        uint64_t bits = 0;
        for (int k = 0; k < 64; k++) bits |= uint64_t(g_cstamp[64 * w + k] >= clock) << k;
        mask[w] = bits;
    }
#endif
}

// The first position at or after pos whose bit is set (or clear); 192 when
// none.
template <bool Set>
inline int next_bit(const uint64_t mask[3], int pos) {
    for (int w = pos >> 6; w < 3; w++) {
        uint64_t bits = Set ? mask[w] : ~mask[w];
        // Only the first word has positions before pos to hide: for pos 70 that is word 1, whose
        // lowest 6 bits are cleared. A pos of 192 never enters the loop and comes back as 192,
        // which the run search relies on.
        if (w == pos >> 6) bits &= ~0ull << (pos & 63);
        if (bits) return 64 * w + __builtin_ctzll(bits);
    }
    return int(k_gl_const_slots);
}

}  // namespace

// Fills runs with pairs of first and one past the last, in rising order, and returns how many. It
// does not check the room in runs: two runs are at least four constants apart, so 192 constants
// give 39 at most, and the caller must have space for them.
int nv2a_constant_runs(uint32_t clock, int32_t runs[][2]) {
    static_assert(k_gl_const_slots == 3 * 64, "three words of changed bits");
    uint64_t mask[3];
    changed_mask(clock, mask);
    int n = 0;
    int pos = next_bit<true>(mask, 0);
    while (pos < int(k_gl_const_slots)) {
        const int first = pos;
        int end, next;
        for (;;) {
            end = next_bit<false>(mask, pos);
            next = next_bit<true>(mask, end);
            // Another change within the next k_run_gap positions joins the run.
            if (next >= int(k_gl_const_slots) || next - end >= k_run_gap) break;
            // Changes at 5 and 9 leave a gap of 3 and go out as one run from 5 to 9, sending 6 to
            // 8 again; changes at 5 and 10 leave a gap of 4 and become two runs.
            pos = next;
        }
        runs[n][0] = first;
        runs[n][1] = end;
        n++;
        pos = next;
    }
    return n;
}

void nv2a_send_constants(int slot) {
    if (!G || !G->uniform_f || !slot_ok(slot)) return;
    nv2a_pcache_entry& e = g_pcache[slot];
    const double t0 = g_prof_on ? now_s() : 0.0;
    if (!G->uniform_f_part) {
        // Without partial uploads the stamps are not used: any change sends the whole file, and
        // nv2a_bind_program sets the flag so that a newly bound program gets it too.
        if (S.consts_dirty) {
            send_all();
            S.consts_dirty = 0;
        }
    } else {
        // A program that does not use the constants returns without a stamp, so its clock does not
        // claim constants it never received.
        if (!G->prog_uses || !G->prog_uses(e.handle, k_u_consts)) return;
        // A new program gets everything. One that has a clock gets only the constants stamped at
        // or after it, and nothing when the latest change is older.
        if (e.clock == 0) {
            send_all();
        } else if (g_clast >= e.clock) {
            int32_t runs[k_gl_const_slots / 2 + 1][2];
            const int n = nv2a_constant_runs(e.clock, runs);
            for (int r = 0; r < n; r++) {
                const int32_t first = runs[r][0], count = runs[r][1] - runs[r][0];
                // If the back end refuses a part, the whole file goes out instead; it covers the
                // remaining runs too, so the loop ends.
                if (!G->uniform_f_part(k_u_consts, first, consts_at(first), count)) {
                    send_all();
                    break;
                }
                count_upload(uint32_t(count));
            }
        }
        // Has to follow the upload: the program's clock is what selects the changed constants, and
        // stamping first would mark them as received before they were sent.
        stamp(e);
    }
    if (g_prof_on) g_prof.const_s += now_s() - t0;
}

void nv2a_draw_tint(const nv2a_bind_batch& batch, float out[4]) {
    static int s_read, s_clip, s_gequal, s_xf, s_drawid;
    // All switches are read once. When several are set the first match in the order below wins:
    // clip verdict, depth function, transform kind, draw number. Magenta is left for batches that
    // none of them colours.
    if (!s_read) {
        s_read = 1;
        s_clip = switch_present("RECOMP_GL_TINTCLIP");
        s_gequal = switch_present("RECOMP_GL_TINT_GEQUAL");
        if (switch_present("RECOMP_GL_TINT_XF")) {
            const char* v = switch_text("RECOMP_GL_TINT_XF");
            s_xf = v ? atoi(v) : 0;
            // Setting the switch is enough to turn it on: text that does not parse to a number, or
            // "0", counts as 1.
            if (s_xf == 0) s_xf = 1;
        }
        s_drawid = switch_present("RECOMP_GL_DRAWID");
    }
    auto set = [out](float r, float g, float b) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 1.0f;
    };
    // A slot out of range is treated as fixed function instead of being looked up.
    const bool program = slot_ok(batch.slot) && program_batch(batch.slot);
    if (s_clip && program && batch.draw_indices > 2 && batch.clip_verdict >= 0) {
        if (batch.clip_verdict) {
            set(0.95f, 0.1f, 0.1f);
        } else {
            set(0.1f, 0.9f, 0.1f);
        }
        return;
    }
    if (s_gequal) {
        if (S.depth_func == 0x206) {
            set(0.9f, 0.1f, 0.1f);
        } else {
            set(0.35f, 0.35f, 0.4f);
        }
        return;
    }
    // Value 3 leaves out small program batches: a single quad has 6 indices and falls through to
    // the draw number or magenta, while two quads have 12 and are coloured.
    if (s_xf == 2 || (s_xf == 3 && (!program || batch.draw_indices >= 7))) {
        if (program) {
            set(3.0f, 0.2f, 0.2f);
        } else {
            set(1.0f, 1.0f, 1.0f);
        }
        return;
    }
    if (s_xf && s_xf != 2 && s_xf != 3) {
        if (program) {
            set(1.0f, 0.25f, 0.25f);
        } else {
            set(0.25f, 1.0f, 0.25f);
        }
        return;
    }
    if (s_drawid) {
        // Red holds the low byte of the batch's place in the frame and green the next: batch 300
        // gives 44/255 and 1/255. S.frame_draws goes up after the draw, so the first batch is 0.
        const uint32_t n = S.frame_draws;
        set(float(n & 0xFF) / 255.0f, float((n >> 8) & 0xFF) / 255.0f, 0.0f);
        return;
    }
    set(1.0f, 0.0f, 1.0f);
}

void nv2a_bind_stage(const nv2a_bind_batch& batch) {
    if (!G || !slot_ok(batch.slot)) return;
    // Comes before any uniform, as the sends below go to the program in use and the checks ask
    // about its handle.
    nv2a_bind_program(batch.slot);
    s_handle = g_pcache[batch.slot].handle;
    const bool program = program_batch(batch.slot);
    nv2a_default_viewport();

    send_i_if_used(k_u_pos_mode, pos_mode(program));
    send_i_if_used(k_u_fog_enable, S.fog_enable ? 1 : 0);
    // With fog off the other fog uniforms keep whatever the program last had; the enable flag is
    // sent either way.
    if (S.fog_enable) {
        send_i_if_used(k_u_fog_mode, fog_mode_code(S.fog_mode));
        send_f_if_used(k_u_fog_param, floats(S.fog_params), 1);
        send_f_if_used(k_u_fog_plane, floats(S.fog_plane), 1);
    }
    if (uses(k_u_draw_tint)) {
        float tint[4];
        nv2a_draw_tint(batch, tint);
        send_f(k_u_draw_tint, tint, 1);
    }
    const float zclip[2] = {nv2a_word_float(S.clip_min), nv2a_word_float(S.clip_max)};
    send_f_if_used(k_u_zclip, zclip, 1);
    const float ambient = lit_ambient();
    send_f_if_used(k_u_lit_ambient, &ambient, 1);
    send_f_if_used(k_u_ff_mv, floats(S.modelview), 4);
    send_f_if_used(k_u_ff_imv, floats(S.inv_modelview), 4);
    if (uses(k_u_lt_scene_amb)) send_lighting();
    if (g_zrev && !program && uses(k_u_zrev)) {
        float row[4];
        zrev_row(row);
        send_f(k_u_zrev, row, 1);
    }
    if (uses(k_u_ff_mat)) {
        // A matrix prepared for this batch replaces the game's composite; null means the game's
        // own is used.
        send_f(k_u_ff_mat, batch.ff_mat ? batch.ff_mat : floats(S.composite), 4);
        if (uses(k_u_ff_vp_off)) {
            float off[4];
            memcpy(off, S.viewport_offset_set, sizeof off);
            // The fixed-function offset loses the pixel centre unless the switch keeps it: 0.53125
            // becomes 0. Only the copy is changed.
            if (!ff_nudge()) {
                off[0] -= k_pixel_centre;
                off[1] -= k_pixel_centre;
            }
            send_f(k_u_ff_vp_off, off, 1);
        }
        if (uses(k_u_ff_texmat)) send_f(k_u_ff_texmat, floats(S.texmatrix[0]), 16);
    }
    nv2a_send_constants(batch.slot);
    send_viewport(batch);
}

void nv2a_bind_textures(const nv2a_bind_batch& batch) {
    if (!G || !slot_ok(batch.slot)) return;
    s_handle = g_pcache[batch.slot].handle;
    // Every stage is bound, with texture 0 where the batch has none, so a texture from an earlier
    // batch does not stay behind.
    for (uint32_t s = 0; s < 4; s++) {
        const nv2a_gl_tex_stage& t = S.tex[s];
        float scale[2] = {1.0f, 1.0f};
        int surface = -1;
        uint32_t texture = 0;
        if (S.psh.tex_bound[s]) {
            // A surface the GPU has rendered is preferred to the texture data in memory. When
            // there is none, the scale and surface are reset, since the lookup was given pointers
            // to them.
            texture = s_sources->surface_texture_for(&t, &scale[0], &scale[1], &surface);
            if (!texture) {
                scale[0] = scale[1] = 1.0f;
                surface = -1;
                // A global serves as an extra argument to upload_texture. It is put back to 0
                // right after the call so that no other upload picks it up.
                g_upload_bias_bg = (S.psh.bump_source[s] >> 4) & 1;
                texture = s_sources->upload_texture(&t);
                g_upload_bias_bg = 0;
                const uint32_t format = t.color_format & 0xFF;
                // Textures that are neither swizzled nor compressed are addressed in texels, so
                // the scale brings the coordinates to 0..1: in a texture 640 wide, 320 becomes
                // 0.5. A zero size is kept out of the division.
                if (texture && !fmt_is_swz(format) && !fmt_is_dxt(format) && t.width && t.height) {
                    scale[0] = 1.0f / float(t.width);
                    scale[1] = 1.0f / float(t.height);
                }
            }
        }
        if (G->texture) G->texture(s, texture);
        send_i_if_used(k_u_tex0 + s, int32_t(s));
        // Surfaces on a back end with flipped rows are read upside down: the scale is negated and
        // 1 is added, so with a scale of 1 a coordinate of 0.25 becomes 0.75. Uploaded textures
        // are not flipped.
        const bool flip = surface >= 0 && G->flip_y;
        const float tex_scale[2] = {scale[0], flip ? -scale[1] : scale[1]};
        send_f_if_used(k_u_tex_scale0 + s, tex_scale, 1);
        const float tex_off[2] = {0.0f, flip ? 1.0f : 0.0f};
        send_f_if_used(k_u_tex_off0 + s, tex_off, 1);
        send_f_if_used(k_u_bump_mat0 + s, floats(t.bump_matrix), 1);
        send_f_if_used(k_u_bump_scale0 + s, floats(&t.bump_scale), 1);
        send_f_if_used(k_u_bump_offset0 + s, floats(&t.bump_offset), 1);
    }
}

void nv2a_bind_fragment_uniforms(const nv2a_bind_batch& batch) {
    static int s_noalpha = -1;
    if (!G || !slot_ok(batch.slot)) return;
    s_handle = g_pcache[batch.slot].handle;
    if (uses(k_u_fog_color)) {
        float colour[4];
        // The lowest byte becomes the first component: 0x40 there gives 64/255, about 0.25.
        for (int i = 0; i < 4; i++) colour[i] = float((S.fog_color >> (8 * i)) & 0xFF) / 255.0f;
        send_f(k_u_fog_color, colour, 1);
    }
    // Must stay above the early return below, which looks only at the alpha test and would
    // otherwise hold back changed combiner constants.
    psh_consts_send(batch.slot);
    if (s_noalpha < 0) s_noalpha = switch_present("RECOMP_GL_NOALPHATEST") ? 1 : 0;
    // The compare functions 0x200 to 0x207 become 1 to 8, so "greater", 0x204, is 5. That leaves 0
    // to mean no alpha test.
    const int32_t value = s_noalpha || !S.alpha_test ? 0 : int32_t(S.alpha_func) - 0x1FF;
    const float ref = nv2a_word_float(S.alpha_ref);
    if (value == g_last.alpha_func && ref == g_last.alpha_ref) return;
    send_i(k_u_alpha_func, value);
    send_f(k_u_alpha_ref, &ref, 1);
    g_last.alpha_func = value;
    g_last.alpha_ref = ref;
}
