/*
 * Fits batches drawn to the game's 640x480 target into a picture squeezed sideways by a factor s,
 * and picks the batches to leave out. nv2a_wide_stage clears the g_wide_* globals, then runs
 * squeeze, anchor, fill and shift in that order, since later steps read what earlier ones set, and
 * passes the result on through the bind record. nv2a_batch_scissor reads the same globals, so it
 * has to follow the stage for the same batch. nv2a_batch_left_out is a separate decision that
 * keeps per-frame counters and consults the pin table. HUD pieces are recognised through the
 * texture cache entry of stage 0.
 */
#include "gpu/draw_wide.h"

#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/draw_caches.h"
#include "gpu/render_state.h"
#include "gpu/surfaces.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "host/switches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_wide_squeeze;
// Min x, max x, min y, max y in half-viewports from the viewport offset, so a batch filling the
// viewport reads -1, 1, -1, 1.
float g_wide_ext[4];
float g_wide_anchor;
uint8_t g_wide_fill;
float g_wide_shift;
uint8_t g_wide_shifted;
int g_hud_side;
// The value of S.draws at which a small batch still counts as following an anchored panel; -1
// matches no draw.
int64_t hud_next = -1;

uint32_t g_tidx_frame, g_tidx, g_tidx_cur;
uint32_t g_tskip_frame, g_tskip_n;

namespace {

constexpr auto k_relaxed = std::memory_order_relaxed;
constexpr uint32_t k_dxt3 = 0x0E;
constexpr uint32_t k_sheet_size = 256;
// A squeeze this close to 1 leaves nothing to move.
constexpr float k_no_squeeze = 0.999f;
constexpr float k_narrow = 1.8f;  // under 90 % of the screen in both directions
constexpr int k_anchor_logs = 24, k_fill_logs = 6, k_sheet_reports = 8;
constexpr int k_pin_keep = 512;
constexpr uint64_t k_pin_seed = 0x5049;
constexpr int k_pin_logs = 4;

// The whole picture is 640x480 only on the game's own screen-sized target.
bool target_640x480() { return S.width == 640 && S.height == 480; }

bool flat_2d(uint16_t inputs) { return S.xf_mode != 0 && inputs == k_flat_2d_inputs; }

// The switches of the adjustments, read at their first use.
struct wide_switches {
    bool read;
    bool no_squeeze;
    bool fill;
};
wide_switches s_sw;
const wide_switches& switches() {
    if (!s_sw.read) {
        s_sw.read = true;
        s_sw.no_squeeze = switch_present("RECOMP_WIDE_NOSQUEEZE");
        s_sw.fill = switch_on_unless_zero("RECOMP_WIDE_FILL");
    }
    return s_sw;
}

// The HUD sheet's memo: how it is recognised and the pairs already told.
struct sheet_memo {
    int mode = -1;  // -1 unread, 0 by content, 1 by address
    uint32_t wanted = 0;
    int reported = 0;
    uint32_t pairs[k_sheet_reports] = {};
};
sheet_memo s_sheet;

// Unset selects the built-in content hash. "@" followed by hex digits selects a texture offset,
// and plain hex digits another content hash. Text that is not hex parses as 0, which never matches
// in content mode.
void read_sheet_mode() {
    if (s_sheet.mode >= 0) return;
    const char* t = switch_text("RECOMP_WIDE_HUD_SHEET");
    if (!t) {
        s_sheet.mode = 0;
        s_sheet.wanted = k_hud_sheet_content;
        return;
    }
    const bool by_address = t[0] == '@';
    s_sheet.mode = by_address ? 1 : 0;
    s_sheet.wanted = uint32_t(strtoul(by_address ? t + 1 : t, nullptr, 16));
}

// Tells each offset and content pairing once, keyed by their XOR, and falls silent after eight,
// because wide_hud_sheet comes through here on every candidate batch.
void report_sheet(uint32_t offset, uint32_t content, bool sheet) {
    if (s_sheet.reported >= k_sheet_reports) return;
    const uint32_t pair = offset ^ content;
    for (int i = 0; i < s_sheet.reported; i++)
        if (s_sheet.pairs[i] == pair) return;
    s_sheet.pairs[s_sheet.reported++] = pair;
    fprintf(stderr, "[WIDEHUD] 256x256 DXT3 at %08X, content %08X: %s\n", offset, content,
            sheet ? "the HUD's sheet" : "not the HUD's");
}

float squeeze_now() { return nv2a_wide_squeeze(); }

// Stage 16, 1: the extent of a flat 2D candidate and its squeeze.
void squeeze(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    float min_x = 1e30f, max_x = -1e30f, min_y = 1e30f, max_y = -1e30f;
    // fmin and fmax return the other operand when one is NaN, so a single bad coordinate does not
    // spoil the extent.
    for (uint32_t k = 0; k < draw_count; k++) {
        const float* p = batch.data + size_t(k) * g.floats_per_vertex + g.offsets[0];
        min_x = std::fmin(min_x, p[0]);
        max_x = std::fmax(max_x, p[0]);
        min_y = std::fmin(min_y, p[1]);
        max_y = std::fmax(max_y, p[1]);
    }
    float sx = std::fabs(nv2a_word_float(S.viewport_scale[0]));
    float sy = std::fabs(nv2a_word_float(S.viewport_scale[1]));
    // A viewport scale of zero would divide by zero below; half of 640x480 stands in for it.
    if (sx <= 1e-6f) sx = 320.0f;
    if (sy <= 1e-6f) sy = 240.0f;
    const float ox = nv2a_word_float(S.viewport_offset[0]), oy = nv2a_word_float(S.viewport_offset[1]);
    // With scale 320 and offset 320, a piece on x 32..128 gives -0.9..-0.6.
    g_wide_ext[0] = (min_x - ox) / sx;
    g_wide_ext[1] = (max_x - ox) / sx;
    g_wide_ext[2] = (min_y - oy) / sy;
    g_wide_ext[3] = (max_y - oy) / sy;
    // A full-screen piece measures 2.0 each way. Both directions must be under the limit, so a
    // full-width strip is not squeezed however low it is.
    if (g_wide_ext[1] - g_wide_ext[0] < k_narrow && g_wide_ext[3] - g_wide_ext[2] < k_narrow) g_wide_squeeze = 1;
    // Cleared after the measuring; without the flag, anchor turns flat pieces away too, so this
    // switch also stops them moving to the edges.
    if (switches().no_squeeze) g_wide_squeeze = 0;
}

// Stage 16, 2: HUD pieces to the screen edges; the small pieces drawn right
// after an anchored panel follow it.
void anchor(uint16_t inputs, uint32_t draw_count, float s) {
    static int s_logs;
    if (!wide_hud_on() || !(s < k_no_squeeze) || !S.tex[0].enabled) return;
    const bool flat = flat_2d(inputs);
    if (flat) {
        if (!g_wide_squeeze || !wide_hud_sheet()) return;
        // A side is taken when the whole piece lies at least a tenth of a half-screen off centre:
        // -0.9..-0.6 gives -1, while -0.2..0.3 straddles the centre and gives 0.
        const int side = g_wide_ext[0] >= 0.1f ? 1 : g_wide_ext[1] <= -0.1f ? -1 : 0;
        // The squeeze brings the edge at 1 in to s, and this adds the rest: with s = 0.75 the
        // anchor is 0.25, and 0.75 + 0.25 is the frame's edge again.
        g_wide_anchor = (1.0f - s) * float(side);
        g_hud_side = side;
        // A centred sheet piece ends the run, so batches after it are not pulled along.
        hud_next = side ? int64_t(S.draws) + 1 : -1;
    } else {
        // Followers must come at exactly the expected draw number. Each accepted one moves that
        // number on by one, so a run of small pieces stays with its panel and the first gap ends
        // it.
        if (draw_count > 32 || g_hud_side == 0 || int64_t(S.draws) != hud_next || !wide_hud_sheet()) return;
        g_wide_anchor = (1.0f - s) * float(g_hud_side);
        hud_next = int64_t(S.draws) + 1;
    }
    if (g_wide_anchor == 0.0f || s_logs >= k_anchor_logs) return;
    s_logs++;
    fprintf(stderr, "[WIDEHUD] flip %u draw %u: %s, %u vertices, x %.2f..%.2f y %.2f..%.2f -> %s edge (%+.3f)\n",
            S.presents, S.frame_draws, flat ? "flat" : "3D", draw_count, double(g_wide_ext[0]), double(g_wide_ext[1]),
            double(g_wide_ext[2]), double(g_wide_ext[3]), g_wide_anchor > 0 ? "the right" : "the left",
            double(g_wide_anchor));
}

// Stage 16, 3: a fixed-function batch that covers exactly the squeezed 4:3
// screen is widened to the whole frame.
void fill(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count, float s) {
    static int s_logs;
    if (!switches().fill || S.xf_mode != 0 || draw_count < 3 || draw_count > 8 || !(s < k_no_squeeze)) return;
    // The test below reads positions from batch.data, so a batch with a vertex buffer of its own
    // is passed over.
    if (batch.vbuf || !batch.data || g.offsets[0] < 0) return;
    float m[16];
    for (int i = 0; i < 16; i++) m[i] = nv2a_word_float(S.composite[i]);
    float min_x = 1e30f, max_x = -1e30f, min_y = 1e30f, max_y = -1e30f;
    for (uint32_t k = 0; k < draw_count; k++) {
        const float* p = batch.data + size_t(k) * g.floats_per_vertex + g.offsets[0];
        // The composite is stored row by row, and the product reads four floats per position.
        const auto row = [&](int r) {
            return m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3] * p[3];
        };
        const float w = row(3);
        // A vertex with w zero, negative or NaN has no usable screen position, so the whole batch
        // is left as it is.
        if (!(w > 1e-6f)) return;
        const float x = row(0) / w, y = row(1) / w;
        min_x = std::fmin(min_x, x);
        max_x = std::fmax(max_x, x);
        min_y = std::fmin(min_y, y);
        max_y = std::fmax(max_y, y);
    }
    // With a 640 wide frame and s = 0.75, the batch must span x 80..560 and the full height, each
    // edge within 5.12 pixels. The negated test also turns away NaN.
    const float cx = float(g_fbo_w) * 0.5f, t = 0.008f * float(g_fbo_w);
    if (!(std::fabs(min_x - (cx - s * cx)) < t && std::fabs(max_x - (cx + s * cx)) < t && std::fabs(min_y) < t &&
          std::fabs(max_y - float(g_fbo_h)) < t))
        return;
    g_wide_fill = 1;
    if (s_logs >= k_fill_logs) return;
    s_logs++;
    fprintf(stderr,
            "[WIDEFILL] flip %u draw %u: %u vertices on %.1f..%.1f x %.1f..%.1f (the squeezed 4:3 screen) -- widened "
            "to fill it\n",
            S.presents, S.frame_draws, draw_count, double(min_x), double(max_x), double(min_y), double(max_y));
}

// Stage 16, 4: a panel narrower than 600 pixels keeps its distance from the
// screen centre in the squeezed picture.
void shift(uint16_t inputs, float s) {
    if (g_wide_squeeze || flat_2d(inputs) || !S.window_clip_dirty || S.window_clip_type != 0) return;
    // Each clip word packs an inclusive range: the first pixel in bits 0 to 11, the last in bits
    // 16 to 27.
    const uint32_t x0 = S.window_clip_x[0] & 0xFFF, x1 = (S.window_clip_x[0] >> 16) & 0xFFF;
    const uint32_t y0 = S.window_clip_y[0] & 0xFFF, y1 = (S.window_clip_y[0] >> 16) & 0xFFF;
    if (x1 <= x0 || y1 <= y0 || x1 - x0 + 1 > 599) return;
    // Positive means towards the left. A panel on 400..599 has its centre at 500, 180 right of the
    // middle; with s = 0.75 the shift is 45, which puts the centre at 455 = 320 + 0.75 * 180.
    g_wide_shift = (float(x0 + x1 + 1) * 0.5f - 320.0f) * (1.0f - s);
    g_wide_shifted = 1;
}

// Static because bind->ff_mat points here after the stage returns; the next widened batch
// overwrites it, so the matrix must be used before then.
float s_ff_mat[16];

}  // namespace

bool nv2a_batch_left_out(uint16_t inputs) {
    const nv2a_gl_tex_stage& t0 = S.tex[0];
    // Comes before the counting, so hidden HUD pieces take no index in the frame.
    if (g_hide_hud.load(k_relaxed) && target_640x480() && wide_hud_sheet()) return true;
    if (S.frames != g_tidx_frame) {
        g_tidx_frame = S.frames;
        g_tidx = 0;
    }
    // The index is taken before the filters below, so leaving a batch out here does not renumber
    // the ones after it.
    g_tidx_cur = g_tidx++;
    const int bit = g_tskip_bit.load(k_relaxed);
    // Drops the batches whose index has the chosen bit set: bit 1 drops 2, 3, 6, 7 and so on. Flat
    // 2D batches are counted but never dropped here.
    if (bit >= 0 && inputs != k_flat_2d_inputs && bit < 32 && (g_tidx_cur >> bit) & 1) return true;
    if (g_pin_on && S.xf_mode == 0 && inputs != k_flat_2d_inputs) {
        const bool hud = t0.enabled && target_640x480() && wide_hud_sheet();
        if (!hud && pin_check()) return true;
    }
    const int k = g_tskip_k.load(k_relaxed);
    if (k >= 0 && t0.enabled && t0.offset == g_tskip_tex.load(k_relaxed)) {
        if (S.frames != g_tskip_frame) {
            g_tskip_frame = S.frames;
            g_tskip_n = 0;
        }
        // Counts the frame's batches that use the chosen texture and drops just the one numbered
        // k, from 0.
        if (g_tskip_n++ == uint32_t(k)) return true;
    }
    return false;
}

void nv2a_wide_stage(uint16_t inputs, bool program, const nv2a_gathered& g, const nv2a_vertex_batch& batch,
                     uint32_t draw_count, nv2a_bind_batch* bind) {
    // Reset ahead of the early return, so that neither the scissor nor the bind record sees the
    // previous batch's decisions.
    g_wide_squeeze = 0;
    memset(g_wide_ext, 0, sizeof g_wide_ext);
    g_wide_anchor = 0.0f;
    g_wide_fill = 0;
    g_wide_shift = 0.0f;
    g_wide_shifted = 0;
    bind->squeezed = false;
    bind->wide_shift = 0.0f;
    bind->ff_mat = nullptr;
    if (!target_640x480() || !nv2a_wide_scene()) return;
    // One squeeze for every decision of the batch, though the window may
    // change it meanwhile.
    const float s = squeeze_now();
    if (flat_2d(inputs) && g.offsets[0] >= 0 && batch.data) squeeze(g, batch, draw_count);
    anchor(inputs, draw_count, s);
    fill(g, batch, draw_count, s);
    shift(inputs, s);

    const float cx = float(g_fbo_w) * 0.5f;
    bind->squeezed = g_wide_squeeze != 0;
    bind->wide_shift = g_wide_shift;
    if (g_wide_anchor != 0.0f) {
        if (program) {
            // In pixels of the viewport the program batch is sent: the
            // default viewport of a game that set none is the one sent.
            nv2a_default_viewport();
            // For the right edge with s = 0.75, cx 320 and a squeezed batch of scale 320, the
            // shift is -320 * 0.25 * 426.7 / 320 = -106.7, which is 80 pixels once multiplied by
            // s. A negative game scale keeps its sign in sent_sx and so reverses the shift.
            const float game_sx = nv2a_word_float(S.viewport_scale[0]);
            const float sent_sx = g_wide_squeeze ? game_sx / s : game_sx;
            const float scale = std::fabs(game_sx) > 1e-6f ? std::fabs(game_sx) : cx;
            bind->wide_shift -= cx * (g_wide_anchor * sent_sx) / scale;
        } else {
            bind->wide_shift -= g_wide_anchor * cx;
        }
    }
    if (g_wide_fill) {
        // Row 0 stretched about the centre by 1 / s; rows 1 to 3 as they are.
        for (int i = 0; i < 16; i++) s_ff_mat[i] = nv2a_word_float(S.composite[i]);
        // x is divided by w later, so adding a multiple of row 3 moves x by a constant. With s =
        // 0.75 and cx = 320, x becomes x * 1.333 - 106.7: 80 goes to 0 and 560 to 640.
        for (int i = 0; i < 4; i++)
            s_ff_mat[i] = s_ff_mat[i] * (1.0f / s) + s_ff_mat[12 + i] * (cx * (1.0f - 1.0f / s));
        bind->ff_mat = s_ff_mat;
    }
}

// Fills rect with left, top, right and bottom edges, not a size. Returns false, with rect
// untouched, when there is no window clip and the batch was not moved.
bool nv2a_batch_scissor(uint32_t rect[4]) {
    uint32_t r[4];
    // A shifted panel is mapped whatever its shift: a centred one shifts
    // by 0, and its clip still has to shrink with the picture.
    const bool moved = g_wide_squeeze || g_wide_shifted;
    if (!nv2a_window_scissor(r)) {
        if (!moved) return false;
        r[0] = r[1] = 0;
        r[2] = g_fbo_w;
        r[3] = g_fbo_h;
    }
    if (moved) {
        const float s = squeeze_now(), cx = float(g_fbo_w) * 0.5f;
        float left = s * (float(r[0]) - cx) + cx, right = s * (float(r[2]) - cx) + cx;
        // With s = 0.75 the edges 0..640 become 80..560, and a right anchor of 0.25 then makes
        // them 160..640.
        if (g_wide_squeeze) {
            left += g_wide_anchor * cx;
            right += g_wide_anchor * cx;
        }
        // Rounded outwards so that partly covered columns at the edges are kept; a negative edge
        // becomes 0 because converting it to unsigned is undefined.
        left = std::floor(left);
        right = std::ceil(right);
        r[0] = left > 0 ? uint32_t(left) : 0;
        r[2] = right > 0 ? uint32_t(right) : 0;
    }
    const uint32_t scale = uint32_t(gl_scale());
    for (int i = 0; i < 4; i++) rect[i] = r[i] * scale;
    return true;
}

uint32_t nv2a_hud_sheet_content(const nv2a_gl_tex_stage& stage) {
    // The upload probe's walk: the same start slot, linearly on until a slot
    // that was never used.
    const uint32_t start = tex_probe_start(stage.offset, k_dxt3, k_sheet_size, k_sheet_size);
    for (uint32_t i = 0; i < uint32_t(k_gl_tcache_slots); i++) {
        // The mask wraps the walk round the table, which needs a power of two for the slot count.
        const nv2a_tcache_entry& e = g_tcache[(start + i) & uint32_t(k_gl_tcache_slots - 1)];
        if (!e.used) break;
        if (e.handle && uint32_t(e.offset) == stage.offset && e.format == k_dxt3 && e.width == k_sheet_size &&
            e.height == k_sheet_size)
            return e.hud_hash;
    }
    return 0;
}

int wide_hud_sheet() {
    const nv2a_gl_tex_stage& t0 = S.tex[0];
    if (!t0.enabled || t0.width != k_sheet_size || t0.height != k_sheet_size || t0.color_format != k_dxt3) return 0;
    read_sheet_mode();
    const uint32_t content = nv2a_hud_sheet_content(t0);
    // Content 0 means no matching cache entry was found, so by content such a texture is never the
    // sheet. By address the content serves the report alone.
    const bool sheet = s_sheet.mode == 1 ? t0.offset == s_sheet.wanted : content != 0 && content == s_sheet.wanted;
    report_sheet(t0.offset, content, sheet);
    return sheet ? 1 : 0;
}

int wide_hud_on() {
    static const bool on = switch_on_unless_zero("RECOMP_WIDE_HUD");
    return on ? 1 : 0;
}

// In the recording frame this stores the draw's key and returns 0. In later frames, once
// g_pin_turned is set, it returns 1 for a stored key: the same draw with an unchanged composite
// matrix.
int pin_check() {
    struct {
        uint32_t texture, array, count, primitive, stride;
    } record;
    // The record is hashed as raw bytes, so padding would bring indeterminate bytes into the key.
    static_assert(sizeof record == 20, "the draw's record is five words");
    record.texture = S.tex[0].enabled ? S.tex[0].offset : 0;
    record.array = S.arrays[0].offset;
    record.count = S.inline_count ? S.inline_count : S.index_count;
    record.primitive = S.primitive;
    record.stride = S.arrays[0].stride;
    // The composite matrix seeds the hash: a draw that moved with the
    // camera is another draw.
    const uint64_t seed = vc_hash_plain(S.composite, sizeof S.composite, k_pin_seed);
    const uint64_t h = vc_hash_plain(&record, sizeof record, seed);
    uint64_t key = h ^ (h >> 32);
    // 0 marks an empty slot in the table, so it can't serve as a key.
    if (key <= 1) key = 1;
    const int64_t frame = S.presents;
    const int recording = g_pin_rec_frame;
    if (recording < 0) return 0;
    if (frame == recording) {
        if (g_pin_n >= k_pin_keep) return 0;
        for (uint32_t i = 0; i < uint32_t(k_pin_slots); i++) {
            uint64_t& slot = g_pin[(key + i) & uint64_t(k_pin_slots - 1)];
            // A draw repeated within the recording frame is stored once and counts once towards
            // the limit of 512.
            if (slot == key) return 0;
            if (slot == 0) {
                slot = key;
                g_pin_n++;
                return 0;
            }
        }
        return 0;
    }
    if (frame < recording || !g_pin_turned) return 0;
    for (uint32_t i = 0; i < uint32_t(k_pin_slots); i++) {
        const uint64_t slot = g_pin[(key + i) & uint64_t(k_pin_slots - 1)];
        // Keys are placed by the same linear walk, so an empty slot proves the key was not
        // recorded.
        if (slot == 0) return 0;
        if (slot != key) continue;
        // Logs the first four left out, then every 256th.
        if (g_pin_left < k_pin_logs || (g_pin_left + 1) % 256 == 0)
            fprintf(stderr, "[PHOTO] pinned to the screen, left out: frame %u, %u vertices, texture %08X\n",
                    uint32_t(frame), record.count, record.texture);
        g_pin_left++;
        return 1;
    }
    return 0;
}
