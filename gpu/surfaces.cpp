#include "gpu/surfaces.h"

#include "gpu/backend_choice.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "host/log_budget.h"
#include "kernel/contiguous.h"

#include <cstdio>
#include <cstdlib>

uint32_t g_surf_clock;
int g_cur_surf = -1;
uint32_t g_cur_rt;
bool g_surf_lost;
uint32_t g_fbo_w, g_fbo_h;
uint32_t g_fbo_pw, g_fbo_ph;
uint8_t* g_readback;
size_t g_readback_bytes;
std::atomic<uint32_t> g_pass_trace_until{0};

namespace {

constexpr uint32_t k_contig_base = 0x80000000u;
constexpr uint32_t k_contig_end = 0x84000000u;

// The serial of the contiguous block that holds the surface, 0 outside the
// contiguous window. The arena keeps its own lock, so the GPU thread asks
// without the guest lock.
uint32_t surface_serial(uint32_t offset) {
    const uint32_t address = (offset & 0x0FFFFFFFu) | k_contig_base;
    return address < k_contig_end ? xbox_ContiguousBlockSerial(address) : 0;
}

// The slot to reuse when no slot holds the surface: among all but the bound
// one, the least recently bound (the first on ties).
int evict_slot(uint32_t offset, uint32_t width, uint32_t height) {
    int victim = -1;
    for (int i = 0; i < k_gl_surf_slots; i++) {
        if (i == g_cur_surf) continue;
        if (victim < 0 || g_surf[i].lru < g_surf[victim].lru) victim = i;
    }
    const nv2a_surf_slot& v = g_surf[victim];
    fprintf(stderr, "  [GL] surface cache full: %08X %ux%u evicted for %08X %ux%u\n", v.offset, v.width, v.height,
            offset, width, height);
    return victim;
}

void grow_readback(size_t bytes) {
    if (g_readback_bytes >= bytes) return;
    free(g_readback);
    g_readback = static_cast<uint8_t*>(malloc(bytes));
    g_readback_bytes = g_readback ? bytes : 0;
}

}  // namespace

void nv2a_gl_trace_frames(int n) {
    if (n <= 0) return;
    const uint32_t from = g_nv2a_frames.load(std::memory_order_acquire), until = from + uint32_t(n);
    g_pass_trace_until.store(until, std::memory_order_relaxed);
    fprintf(stderr, "  [GL] pass trace for frames %u..%u\n", from, until);
}

void surface_bind(uint32_t offset, uint32_t width, uint32_t height) {
    if (!G) return;
    // A size the cache cannot hold is a lost surface: were the previous
    // target left current, the game's draws into this surface would land in
    // another one.
    if (width == 0 || height == 0 || width > k_gl_surface_max_side || height > k_gl_surface_max_side) {
        static log_counter s_bad_size;
        if (s_bad_size.take(8, 1024))
            fprintf(stderr, "  [GL] surface %08X: no render target for its size %ux%u\n", offset, width, height);
        g_surf_lost = true;
        return;
    }
    int slot = -1, free_slot = -1;
    for (int i = 0; i < k_gl_surf_slots; i++) {
        const nv2a_surf_slot& s = g_surf[i];
        if (s.valid && s.offset == offset && s.width == width && s.height == height) {
            slot = i;
            break;
        }
        if (!s.valid && free_slot < 0) free_slot = i;
    }
    if (slot < 0) slot = free_slot >= 0 ? free_slot : evict_slot(offset, width, height);
    nv2a_surf_slot& s = g_surf[slot];
    s.lru = ++g_surf_clock;
    s.serial = surface_serial(offset);

    const uint32_t scale = uint32_t(gl_scale());
    if (!s.valid || s.offset != offset || s.width != width || s.height != height) {
        if (s.target) {
            G->target_free(s.target);
            s.target = 0;
            s.valid = 0;
            if (slot == g_cur_surf) {
                g_cur_surf = -1;
                g_cur_rt = 0;
            }
        }
        const uint32_t target = G->target_new(width * scale, height * scale);
        if (target == 0) {
            fprintf(stderr, "  [GL] no render target at %ux%u\n", width, height);
            g_surf_lost = true;
            return;
        }
        s.target = target;
        s.valid = 1;
        s.offset = offset;
        s.width = width;
        s.height = height;
        fprintf(stderr, "  [GL] surface %08X: new %ux%u render target\n", offset, width, height);
    }
    if (slot != g_cur_surf) {
        G->target_bind(s.target);
        g_cur_surf = slot;
    }
    g_cur_rt = s.target;
    g_surf_lost = false;
    g_fbo_w = width;
    g_fbo_h = height;
    g_fbo_pw = width * scale;
    g_fbo_ph = height * scale;
    grow_readback(size_t(width) * height * 4);
}

void surface_sync() {
    if (!g_ready) return;
    if (S.surface_dirty) {
        S.surface_dirty = 0;
        surface_bind(S.color_offset, S.width, S.height);
        if (g_pass_trace_until != 0 && S.frames < g_pass_trace_until)
            fprintf(stderr, "[PASS] f%u d%u bind surface %08X %ux%u pitch %u fmt %02X zeta %08X\n", S.frames, S.draws,
                    S.color_offset, S.width, S.height, S.color_pitch, S.surface_format & 0xFF, S.zeta_offset);
    }
    // A lost surface is drawn into by nothing, so the slot still bound from
    // before must not look drawn.
    if (g_cur_surf >= 0 && !g_surf_lost) {
        g_surf[g_cur_surf].draw_stamp = S.draws + 1;
        g_surf[g_cur_surf].format = S.surface_format & 0xFFFF;
    }
}

void nv2a_clear_colour(uint32_t c, uint32_t surface_format, float out[4]) {
    const auto bits = [c](int low, int count) { return float((c >> low) & ((1u << count) - 1)); };
    switch (surface_format & 0xF) {
    case 1:
    case 2:  // X1R5G5B5
        out[0] = bits(10, 5) / 31.0f;
        out[1] = bits(5, 5) / 31.0f;
        out[2] = bits(0, 5) / 31.0f;
        out[3] = 1.0f;
        return;
    case 3:  // R5G6B5
        out[0] = bits(11, 5) / 31.0f;
        out[1] = bits(5, 6) / 63.0f;
        out[2] = bits(0, 5) / 31.0f;
        out[3] = 1.0f;
        return;
    default:
        out[0] = bits(16, 8) / 255.0f;
        out[1] = bits(8, 8) / 255.0f;
        out[2] = bits(0, 8) / 255.0f;
        // Formats 0 and 6-8 keep an alpha channel; the others have none.
        const uint32_t f = surface_format & 0xF;
        out[3] = (f == 0 || (f >= 6 && f <= 8)) ? bits(24, 8) / 255.0f : 1.0f;
        return;
    }
}

void do_clear(uint32_t value) {
    if (!g_ready) return;
    surface_sync();
    const bool colour = (value & 0xF0) != 0;
    // A colour clear after draws ends a frame: a game that never
    // flip-stalls shows one here; once flip stalls are seen this is only
    // presentation's bookkeeping pass.
    if (colour && S.frame_draws != 0) {
        const nv2a_gl_entry_points& ep = nv2a_gl_entries();
        ep.fliplog("clear");
        ep.present(S.flip_seen ? 0 : 1);
        S.frame_draws = 0;
    }
    float rgba[4] = {0, 0, 0, 1};
    if (colour) nv2a_clear_colour(S.clear_color, S.surface_format, rgba);
    float depth = 1.0f;
    if (value & 1) {
        // In double: 24-bit depth values differ in the last float bits, and
        // 1 - d under reversed depth would lose them in float.
        const double d = double(S.clear_zstencil >> 8) / 16777215.0;
        depth = float(g_zrev ? 1.0 - d : d);
    }
    const uint32_t mask = (colour ? 1u : 0u) | ((value & 1) ? 2u : 0u) | ((value & 2) ? 4u : 0u);
    if (mask == 0) return;
    int32_t rect[4];
    const bool has_rect = S.clear_x0 < S.clear_x1 && S.clear_y0 < S.clear_y1;
    if (has_rect) {
        // The console's rectangle includes its last column and row.
        const int32_t s = gl_scale();
        rect[0] = int32_t(S.clear_x0) * s;
        rect[1] = int32_t(S.clear_y0) * s;
        rect[2] = (int32_t(S.clear_x1) + 1) * s;
        rect[3] = (int32_t(S.clear_y1) + 1) * s;
    }
    if (!g_surf_lost) G->clear(mask, rgba, S.clear_zstencil & 0xFF, has_rect ? rect : nullptr, depth);
    S.clears++;
}
