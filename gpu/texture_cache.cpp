/*
 * Serves a guest texture stage with a device texture, either from the table g_tcache or from a
 * render target in g_surf. On the table path, upload_texture counts the lookup and calls upload,
 * which checks the guest span, samples the bytes, probes the table and, on a miss, empties a
 * victim slot and lets make_texture hand over S3TC blocks or decode the levels. nv2a_tex_upkeep
 * drops entries whose memory block has changed or whose bytes were rewritten, within a hashing
 * budget per call. The table, counters and function statics are plain globals changed without a
 * lock, so these calls must not overlap.
 */
#include "gpu/texture_cache.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/gfx_diag.h"
#include "gpu/gpu_thread.h"
#include "gpu/nv2a_formats.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "gpu/tex_decode.h"
#include "gpu/vertex_cache.h"
#include "host/clock.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/contiguous.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Textures held by the table: upload raises both counts once make_texture has succeeded,
// empty_entry lowers them.
uint32_t g_tex_live;
uint64_t g_tex_live_bytes;
nv2a_tex_stats g_tex_stats;

namespace {

// Wrapping a probe with this mask reaches all slots only while k_gl_tcache_slots is a power of
// two.
constexpr uint32_t k_slot_mask = k_gl_tcache_slots - 1;
// With this limit the largest level, 4096 × 4096 × 4 bytes, is 64 MiB, so the 32-bit products in
// tex_bytes cannot overflow.
constexpr uint32_t k_max_side = 4096;
// An entry last drawn this many draws ago or longer may be evicted from a
// full table.
constexpr uint32_t k_evict_age = 8;

double now_s() { return double(host_monotonic_ns()) * 1e-9; }

// A format that neither predicate claims counts as linear, known or not. Only linear formats keep
// the stage's pitch in their key.
bool is_linear(uint32_t format) { return !fmt_is_swz(format) && !fmt_is_dxt(format); }

// An address outside the contiguous window gets 0, which nv2a_tex_upkeep takes as "no block to
// compare".
uint32_t contiguous_serial(uint32_t address) {
    return address >= k_contig_base && uint64_t(address) < k_contig_window_end ? xbox_ContiguousBlockSerial(address)
                                                                               : 0;
}

// Frees the entry's texture and leaves the slot empty; `used` stays, so
// that probes go on past it.
void empty_entry(nv2a_tcache_entry& e) {
    if (e.handle) {
        // Only an owned texture is freed on the device, but the counts drop for any handle.
        if (e.owns && G && G->tex_free) G->tex_free(e.handle);
        if (g_tex_live) g_tex_live--;
        // Clamped, as an unsigned count taken below zero would wrap to a huge one.
        g_tex_live_bytes -= std::min(g_tex_live_bytes, e.bytes);
        // These counts move only while profiling is on, so a texture made before it was switched
        // on was never added; hence the guards against going below zero.
        if (g_prof_on) {
            if (g_prof.tex_held) g_prof.tex_held--;
            g_prof.tex_bytes_held -= std::min(g_prof.tex_bytes_held, e.bytes);
        }
    }
    // The probe in upload needs a non-zero handle for a match, so this alone takes the entry out
    // of use.
    e.handle = 0;
    e.offset = -1;
    e.sample_hash = 0xFFFFFFFFu;
}

// ---- the S3TC decision ----

int s_dxt_direct = -1;  // -1 undecided, 0 decoded for the rest of the run, 1 handed over
// Keeps the "handed over" line to one per run.
bool s_dxt_told;

// Runs at the first S3TC upload whose sides are multiples of 4, and the answer stays. The first
// reason found is the one printed. The census and the dump need decoded texels, which blocks
// handed over directly never become.
void decide_dxt() {
    if (s_dxt_direct >= 0) return;
    const char* why = nullptr;
    if (switch_number("RECOMP_GL_DXT", 1, k_switch_min, k_switch_max) == 0)
        why = "RECOMP_GL_DXT=0";
    else if (!G || !G->tex_new_dxt)
        why = "this device has no way to take them";
    else if (switch_present("RECOMP_GL_TEXALPHA") || switch_present("RECOMP_GL_DUMP_TEX"))
        why = "the census or the dump reads their texels";
    s_dxt_direct = why ? 0 : 1;
    if (why) fprintf(stderr, "  [GL] DXT textures decoded (%s)\n", why);
}

// Anything but 0x0C and 0x0E yields 5, so callers must have checked fmt_is_dxt first.
uint32_t dxt_kind(uint32_t format) { return format == 0x0C ? 1 : format == 0x0E ? 3 : 5; }

// ---- diagnostics ----

void dma_census(uint32_t offset) {
    static const bool on = switch_present("RECOMP_GL_DMACENSUS");
    if (!on) return;
    static uint64_t bit31, contiguous, heap_below, heap_above, low_above;
    const uint32_t mark = xbox_ContiguousAllocatedBytes();
    // Bit 31 is tested first; the remaining offsets split at 0xF7FFFF and then by the allocation
    // mark. upload calls this before make_texture, so uploads that fail are counted too.
    if (offset & 0x80000000u)
        bit31++;
    else if (offset <= 0xF7FFFFu)
        (offset < mark ? contiguous : low_above)++;
    else
        (offset < mark ? heap_below : heap_above)++;
    const uint64_t all = bit31 + contiguous + heap_below + heap_above + low_above;
    if (all % 2000 != 0) return;
    fprintf(stderr,
            "  [DMA] texture uploads by route: bit31 %llu, contiguous %llu, HEAP-BELOW-MARK %llu, heap-above-mark "
            "%llu, low-above-mark %llu\n",
            (unsigned long long)bit31, (unsigned long long)contiguous, (unsigned long long)heap_below,
            (unsigned long long)heap_above, (unsigned long long)low_above);
}

// The waiting time starts at the first upload seen with the switch set, not at program start;
// after it, at most 400 lines are printed.
void texup_line(const nv2a_gl_tex_stage* t, uint32_t format) {
    static const char* secs = switch_text("RECOMP_GL_TEXLOG_SEC");
    static double first = -1;
    static int lines;
    if (!secs) return;
    const double now = now_s();
    if (first < 0) first = now;
    if (now - first < atof(secs) || lines >= 400) return;
    lines++;
    fprintf(stderr, "[TEXUP] draw %u flip %u: %08X %ux%u fmt %02X pitch %u (draw uses prog %s)\n", S.draws, S.presents,
            t->offset, t->width, t->height, format, t->pitch, S.xf_mode != 0 ? "vp" : "ff");
}

// RECOMP_GL_TEXALPHA: the share of nearly clear texels by source format.
void alpha_census(uint32_t format, const uint8_t* texels, uint32_t count) {
    static const bool on = switch_present("RECOMP_GL_TEXALPHA");
    if (!on) return;
    struct row {
        uint32_t format;
        uint64_t textures, texels, clear;
    };
    static row rows[24];
    static int used;
    static uint32_t uploads;
    int r = 0;
    while (r < used && rows[r].format != format) r++;
    // A 25th distinct format gets no row, though its uploads still advance the count that triggers
    // the report.
    if (r == used && used < 24) rows[used++] = {format, 0, 0, 0};
    if (r < used) {
        uint64_t clear = 0;
        // A texel counts as clear when its alpha byte is below 16 of 255.
        for (uint32_t i = 0; i < count; i++) clear += texels[size_t(i) * 4 + 3] < 16;
        rows[r].textures++;
        rows[r].texels += count;
        rows[r].clear += clear;
    }
    if (++uploads % 48 != 0) return;
    fprintf(stderr, "  [TEXA] transparent texels by source format, over %u uploads:\n", uploads);
    for (int i = 0; i < used; i++)
        fprintf(stderr, "  [TEXA]   format 0x%02X%s  %llu texture(s), %.1f%% of texels clear\n", rows[i].format,
                rows[i].format >= 0x0C && rows[i].format <= 0x0F ? " (DXT)" : "      ",
                (unsigned long long)rows[i].textures,
                rows[i].texels ? 100.0 * double(rows[i].clear) / double(rows[i].texels) : 0.0);
}

// RECOMP_GL_DUMP_TEX: the first 24 decoded uploads as BMP files, colour and
// alpha, the last texel row first.
void dump_texture(const nv2a_gl_tex_stage* t, uint32_t format, const uint8_t* texels, uint32_t w, uint32_t h) {
    static const char* prefix = switch_text("RECOMP_GL_DUMP_TEX");
    if (!prefix) return;
    static const long after_3d = switch_number("RECOMP_GL_DUMP_TEX_3D", 0, 0, 0xFFFFFFFFLL);
    static uint32_t offsets[8];
    static int listed = -1;
    static int dumped;
    // Parsed once, on the first call: up to 8 hexadecimal offsets parted by commas, such as
    // "1A000,2B000". Parsing stops at the first piece that is no number; an empty list lets all
    // offsets through.
    if (listed < 0) {
        listed = 0;
        const char* p = switch_text("RECOMP_GL_DUMP_TEX_OFF");
        while (p && *p && listed < 8) {
            char* end = nullptr;
            const unsigned long v = strtoul(p, &end, 16);
            if (end == p) break;
            offsets[listed++] = uint32_t(v);
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (dumped >= 24 || long(S.frames_3d) < after_3d) return;
    if (listed > 0 && std::find(offsets, offsets + listed, t->offset) == offsets + listed) return;
    // The number is used up before writing, so a failed write also counts towards the 24.
    const int number = dumped++;
    std::vector<uint8_t> colour(size_t(w) * h * 4), alpha(size_t(w) * h * 4);
    uint32_t non_black = 0;
    for (uint32_t y = 0; y < h; y++) {
        // Rows are turned over: with h = 4, output row 0 comes from texel row 3. Below, R, G, B
        // become B, G, R as BMP stores them, and alpha goes out as a grey picture of its own.
        const uint8_t* src = texels + size_t(h - 1 - y) * w * 4;
        uint8_t* c = colour.data() + size_t(y) * w * 4;
        uint8_t* a = alpha.data() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* p = src + size_t(x) * 4;
            c[4 * x] = p[2];
            c[4 * x + 1] = p[1];
            c[4 * x + 2] = p[0];
            a[4 * x] = a[4 * x + 1] = a[4 * x + 2] = p[3];
            non_black += (p[0] | p[1] | p[2]) != 0;
        }
    }
    char base[1024], path[1100], alpha_path[1100];
    snprintf(base, sizeof base, "%s%02d_%08X_f%02X_%ux%u", prefix, number, t->offset, format, w, h);
    snprintf(path, sizeof path, "%s.bmp", base);
    snprintf(alpha_path, sizeof alpha_path, "%s_a.bmp", base);
    // Said written only when both files were: a full disk or a folder that
    // is not there says so once instead.
    const bool colour_written = write_bmp(path, colour.data(), w, h);
    if (!colour_written || !write_bmp(alpha_path, alpha.data(), w, h)) {
        if (dump_failure_first(prefix))
            fprintf(stderr, "  [GL] could not write %s\n", colour_written ? alpha_path : path);
        return;
    }
    fprintf(stderr, "  [GL] texture %s (%u non-black)\n", path, non_black);
}

void mipmap_line() {
    const nv2a_tex_stats& s = g_tex_stats;
    // Printed at the 200th texture and then at each multiple of 2000. upload calls this after
    // raising `created`, so it is not 0 here.
    if (s.created != 200 && s.created % 2000 != 0) return;
    fprintf(stderr,
            "  [GL] mipmaps: %lu of %lu textures uploaded with the title's own chain (%.1f levels each); %lu a second "
            "time, sampled another way\n",
            (unsigned long)s.own_chain, (unsigned long)s.created,
            s.own_chain ? double(s.chain_levels) / double(s.own_chain) : 0.0, (unsigned long)s.other_sampler);
}

// ---- the probe ----

}  // namespace

// Pitch, levels, sampler and bias are left out on purpose: variants of one texture then share a
// probe run, which is how upload notices one sampled another way. The result is not masked; the
// caller wraps it to the table.
uint32_t tex_probe_start(uint32_t offset, uint32_t format, uint32_t width, uint32_t height) {
    return (offset ^ format ^ (width << 16) ^ (height << 4)) * 0x85EBCA77u;
}

namespace {

// The victim of a table whose every probed slot holds a texture: the
// oldest-drawn of 16 spread slots drawn at least 8 draws ago, else the
// probe's first slot. An entry of the current draw is never taken, since a
// stage bound earlier in the same draw would lose its texture.
uint32_t full_table_victim(uint32_t start) {
    int best = -1;
    uint32_t best_age = 0;
    for (uint32_t k = 0; k < 16; k++) {
        // 37 is odd and the table a power of two, so the 16 steps land on different slots.
        const uint32_t slot = (start + 37 * k) & k_slot_mask;
        // Unsigned subtraction stays right when the draw counter wraps: draw 5 against a stamp of
        // 0xFFFFFFFE gives 7, still too young to evict.
        const uint32_t age = S.draws - g_tcache[slot].draw;
        if (age < k_evict_age) continue;
        if (best < 0 || age > best_age) {
            best = int(slot);
            best_age = age;
        }
    }
    if (best >= 0) return uint32_t(best);
    // With all 16 drawn within the last 8 draws, age no longer matters: the first one not used by
    // the current draw goes.
    for (uint32_t k = 0; k < 16; k++) {
        const uint32_t slot = (start + 37 * k) & k_slot_mask;
        if (g_tcache[slot].draw != S.draws) return slot;
    }
    return start & k_slot_mask;
}

// What an upload of the stage would make, before the probe.
struct upload_key {
    // `guest` is the resolved address, `size` the packed bytes of the first level, `span` the
    // bytes from `guest` that the whole chain may read, and `sample` the sparse hash of the first
    // level.
    uint32_t offset, format, width, height, pitch, levels, sampler, bias;
    uint32_t guest, size, sample;
    uint64_t span;
    nv2a_tex_params params;
};

// Returns the device handle, or 0 with *bytes left alone. On success *bytes is the size of what
// the device was given: blocks on the direct route, RGBA8 texels on the decoded one.
uint32_t make_texture(const nv2a_gl_tex_stage* t, const upload_key& k, const uint8_t* src, uint64_t* bytes) {
    // S3TC blocks go to the device as they are when it takes them.
    if (fmt_is_dxt(k.format) && k.width % 4 == 0 && k.height % 4 == 0) {
        decide_dxt();
        // The bias is applied to decoded texels, so a biased source has to be decoded. So has one
        // with a mip mode but no levels of its own.
        if (s_dxt_direct == 1 && !k.bias && (k.params.mip_mode == 0 || k.params.levels > 1)) {
            nv2a_tex_chain chain;
            nv2a_tex_levels(k.width, k.height, dxt_kind(k.format), &k.params, &chain);
            // The device reads the chain it was told of, never past the span.
            if (chain.count && chain.total <= k.span) {
                const uint32_t h = G->tex_new_dxt(k.width, k.height, dxt_kind(k.format), src, &k.params);
                if (h) {
                    *bytes = chain.total;
                    g_tex_stats.dxt_direct++;
                    g_hf.dxt_raw++;
                    if (!s_dxt_told) {
                        s_dxt_told = true;
                        fprintf(stderr, "  [GL] DXT textures handed to the device as they are\n");
                    }
                    return h;
                }
                // One refusal turns the direct route off for the rest of the run. Control then
                // falls through, so this texture is decoded as well instead of being lost.
                s_dxt_direct = 0;
                fprintf(stderr, "  [GL] DXT textures decoded (the device doesn't take them as they are)\n");
            }
        }
    }
    nv2a_tex_chain chain;
    if (!nv2a_tex_levels(k.width, k.height, k_nv2a_tex_kind_rgba8, &k.params, &chain)) return 0;
    // A failed allocation gives null rather than an exception, and the upload simply fails.
    std::unique_ptr<uint8_t[]> texels(new (std::nothrow) uint8_t[chain.total]);
    if (!texels) return 0;
    // Source position of the current level, the levels lying packed one after another. For a 64×64
    // level of format 0x0C the steps are 2048 bytes, then 512 for 32×32, so the third level starts
    // at 2560.
    uint64_t at = 0;
    for (uint32_t i = 0; i < chain.count; i++) {
        const nv2a_tex_level& l = chain.level[i];
        // Past the end of the span nothing is left, and decode_level refuses the level instead of
        // reading on.
        const size_t left = at < k.span ? size_t(k.span - at) : 0;
        // decode_level reads g_upload_bias_bg itself. The flag must therefore not change between
        // the load in upload and this loop, or the entry would hold texels that disagree with its
        // recorded bias.
        if (!decode_level(k.format, src + at, left, l.width, l.height, k.pitch, texels.get() + l.offset, l.bytes)) {
            tex_decode_refused(k.format, k.width, k.height, k.guest, t->pitch, S.draws);
            return 0;
        }
        // Has to step as tex_chain_span does, since that is where the checked span comes from. The
        // pitch plays no part, as tex_title_levels gives linear formats a single level.
        at += tex_bytes(k.format, l.width, l.height);
    }
    alpha_census(k.format, texels.get(), k.width * k.height);
    dump_texture(t, k.format, texels.get(), k.width, k.height);
    const uint32_t h = G->tex_new ? G->tex_new(k.width, k.height, texels.get(), &k.params) : 0;
    if (h && fmt_is_dxt(k.format)) g_tex_stats.dxt_decoded++;
    *bytes = chain.total;
    return h;
}

// Returns the handle of a matching entry or of a new texture, 0 on failure. A hit needs equal
// offset, format, sides, sampler, bias, levels, pitch and sample hash.
uint32_t upload(const nv2a_gl_tex_stage* t) {
    if (!t || !G) return 0;
    upload_key k{};
    k.offset = t->offset;
    k.format = t->color_format & 0xFF;
    k.width = t->width;
    k.height = t->height;
    if (k.width < 1 || k.width > k_max_side || k.height < 1 || k.height > k_max_side) return 0;
    k.guest = resolve(t->offset);
    // Zeroed for the other formats, so that a pitch they don't use cannot split one texture into
    // several entries.
    k.pitch = is_linear(k.format) ? t->pitch : 0;
    k.levels = tex_title_levels(t);
    k.sampler = tex_stage_sampler(t, k.levels, &k.params);
    k.size = tex_bytes(k.format, k.width, k.height);
    k.bias = g_upload_bias_bg.load(std::memory_order_relaxed) ? 1 : 0;
    // Every byte any step below reads, checked before the first is read.
    k.span = tex_chain_span(k.format, k.width, k.height, k.pitch, k.levels);
    // A format tex_bytes cannot size has span 0 and skips this check. Nothing is read for it: the
    // sample runs over 0 bytes and decode_level is given 0 source bytes.
    if (k.span && !guest_data_span_ok(k.guest, k.span)) {
        g_tex_stats.out_of_range++;
        return 0;
    }
    const uint8_t* src = xbox_GetMemoryOffset() + k.guest;
    k.sample = k.span ? tex_sample(src, k.format, k.size, k.bias) : tex_sample(nullptr, k.format, 0, k.bias);

    const uint32_t start = tex_probe_start(k.offset, k.format, k.width, k.height);
    int stale = -1, empty = -1, free_slot = -1;
    bool another_way = false;
    for (uint32_t i = 0; i < k_gl_tcache_slots; i++) {
        const uint32_t slot = (start + i) & k_slot_mask;
        nv2a_tcache_entry& e = g_tcache[slot];
        // `used` is never cleared, so a slot without it has never been filled and no match can lie
        // further along the run.
        if (!e.used) {
            free_slot = int(slot);
            break;
        }
        const bool same_texture = e.handle && e.offset == int32_t(k.offset) && e.format == k.format &&
                                  e.width == k.width && e.height == k.height;
        if (same_texture && e.sampler == k.sampler && e.bias == k.bias && e.levels == k.levels && e.pitch == k.pitch) {
            if (e.sample_hash == k.sample) {
                // Fresh stamps shield the entry: this frame's rewrites won't take its slot, and
                // full_table_victim prefers slots drawn longer ago.
                e.flip = S.presents;
                e.draw = S.draws;
                g_slot_draws[slot]++;
                return e.handle;
            }
            // One content per frame: an entry this frame drew with stays
            // for its draws, the rewrite takes another slot.
            if (stale < 0 && e.flip != S.presents) stale = int(slot);
            continue;
        }
        // Same texels wanted with another sampler: counted once in other_sampler if an upload
        // follows, and the existing entry is kept.
        if (same_texture && e.sampler != k.sampler) {
            another_way = true;
            continue;
        }
        if (!e.handle && empty < 0) empty = int(slot);
    }
    // Hits have returned by now, so tex_s gathers the time of uploads only, not of probing.
    const double t_probe = now_s();
    // An outdated copy of the same texture goes first, so that rewrites don't pile up copies. Then
    // comes a slot emptied earlier in the run, which keeps runs short, then a fresh slot; a living
    // texture is evicted only when none of these exists.
    const uint32_t victim = stale >= 0       ? uint32_t(stale)
                            : empty >= 0     ? uint32_t(empty)
                            : free_slot >= 0 ? uint32_t(free_slot)
                                             : full_table_victim(start);
    nv2a_tcache_entry& v = g_tcache[victim];
    // The old texture is freed before the new one is made. If make_texture then fails, the slot
    // stays empty, and the next lookup tries again.
    empty_entry(v);
    texup_line(t, k.format);
    dma_census(k.offset);

    uint64_t bytes = 0;
    const uint32_t handle = make_texture(t, k, src, &bytes);
    if (!handle) {
        g_hf.tex_s += now_s() - t_probe;
        return 0;
    }

    nv2a_tex_stats& st = g_tex_stats;
    st.created++;
    if (k.levels > 1) {
        st.own_chain++;
        st.chain_levels += k.levels;
    }
    if (another_way) st.other_sampler++;
    g_hf.textures++;
    g_tex_live++;
    g_tex_live_bytes += bytes;
    if (g_prof_on) {
        g_prof.tex_uploads++;
        g_prof.tex_held++;
        g_prof.tex_bytes_held += bytes;
    }
    mipmap_line();

    v.offset = int32_t(k.offset);
    v.format = k.format;
    v.width = k.width;
    v.height = k.height;
    v.pitch = k.pitch;
    v.sample_hash = k.sample;
    v.levels = k.levels;
    // Hash of all the first level's texel bytes, for nv2a_tex_upkeep to find changes the sparse
    // sample misses. Lower levels are not covered.
    v.verify_hash = k.span ? tex_verify_hash(src, k.format, k.height, k.pitch, k.size) : 0;
    // Filled only for 256×256 textures of format 0x0E, otherwise 0.
    v.hud_hash = k.format == 0x0E && k.width == 256 && k.height == 256 ? v.verify_hash : 0;
    v.flip = S.presents;
    v.draw = S.draws;
    v.handle = handle;
    v.guest_address = k.guest;
    v.serial = contiguous_serial(k.guest);
    v.sampler = k.sampler;
    v.bias = k.bias;
    v.used = 1;
    v.owns = 1;
    v.bytes = bytes;
    v.span = k.span;
    g_slot_draws[victim]++;
    g_hf.tex_s += now_s() - t_probe;
    return handle;
}

// Slot where the next upkeep call resumes, so that a small budget still gets round the whole table
// over several calls.
uint32_t s_check_cursor;

}  // namespace

// ---- sizes, levels and samplers ----

uint32_t tex_bytes(uint32_t format, uint32_t width, uint32_t height) {
    // Packed bytes of one level, without pitch. S3TC sides round up to whole blocks: 5×5 in format
    // 0x0C is 2 × 2 × 8 = 32 bytes. 0 marks a format that cannot be sized, and callers rely on
    // that.
    switch (format) {
    case 0x0C: return ((width + 3) / 4) * ((height + 3) / 4) * 8;
    case 0x0E:
    case 0x0F: return ((width + 3) / 4) * ((height + 3) / 4) * 16;
    case 0x00:
    case 0x19:
    case 0x13:
    case 0x1F: return width * height;
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x1A:
    case 0x10:
    case 0x11:
    case 0x1C:
    case 0x1D:
    case 0x20: return 2 * width * height;
    case 0x06:
    case 0x07:
    case 0x12:
    case 0x1E:
    case 0x3F:
    case 0x40:
    case 0x41: return 4 * width * height;
    default: return 0;
    }
}

uint32_t tex_title_levels(const nv2a_gl_tex_stage* t) {
    static const bool title_mips = switch_on_unless_zero("RECOMP_GL_TITLE_MIPS");
    const uint32_t format = t->color_format & 0xFF;
    const uint32_t m = (t->filter >> 16) & 0xF;
    // 1 means the title's own chain is not used: the filter field asks for no mipmaps, the stage
    // has a single level, the format is linear, or the switch is off.
    if (!title_mips || m < 3 || m > 6 || t->mip_levels < 2 || is_linear(format)) return 1;
    const uint32_t side = std::max(t->width, t->height);
    uint32_t log2 = 0;
    while (log2 < 31 && (1u << log2) < side) log2++;
    const uint32_t lowest = ((t->control0 >> 14) & 0xF) + 1;
    // The smallest limit wins. For 256×64 with mip_levels 9 and a control0 field of 5, the full
    // chain has 8 + 1 = 9 levels and the field allows 6, so the result is 6.
    const uint32_t n = std::min({t->mip_levels, log2 + 1, lowest});
    return n < 2 ? 1 : n;
}

uint32_t tex_sampler_key(const nv2a_tex_params& p) {
    // mip_mode must stay below 4, or it would run into the wrap_s bits; tex_sampler_params sets 0
    // to 2. Linear filters, mip_mode 2, both wraps 0, anisotropy 16 and 6 levels give 0x6100B. Bit
    // 31 stays clear for such values, which leaves 0x80000000 free for tex_stage_sampler.
    return uint32_t(p.min_linear) | uint32_t(p.mag_linear) << 1 | uint32_t(p.mip_mode & 63) << 2 |
           uint32_t(p.wrap_s & 3) << 4 | uint32_t(p.wrap_t & 3) << 6 | uint32_t(p.max_aniso) << 8 |
           uint32_t(p.levels) << 16;
}

uint32_t tex_sampler_params(const nv2a_gl_tex_stage* t, uint32_t levels, nv2a_tex_params* out) {
    static const long mipmap = switch_number("RECOMP_GL_MIPMAP", 0, k_switch_min, k_switch_max);
    static const uint32_t aniso =
        uint32_t(switch_number("RECOMP_GL_ANISO", 16, 1, 16, switch_outside::takes_nearer_end));
    // Indexed by a 3-bit field: codes 1 and 2 are kept, the others all become 0.
    static constexpr uint8_t k_wrap[8] = {0, 1, 2, 0, 0, 0, 0, 0};
    nv2a_tex_params p{};
    const uint32_t m = (t->filter >> 16) & 0xF;
    p.mag_linear = ((t->filter >> 24) & 0xF) != 1;
    p.wrap_s = k_wrap[t->address & 7];
    p.wrap_t = k_wrap[(t->address >> 8) & 7];
    // Outside 3..6 there is no mipmapping, and only the value 1 selects nearest filtering; unknown
    // values filter linearly.
    if (m < 3 || m > 6) {
        p.min_linear = m != 1;
    } else if (levels > 1 || mipmap != 0) {
        p.mip_mode = m <= 4 ? 1 : 2;
        p.min_linear = m == 4 || m == 6;
        // The larger of the stage's 1, 2, 4 or 8 and the switch, so the switch can raise the
        // anisotropy but not lower it.
        p.max_aniso = uint8_t(std::max(1u << ((t->control0 >> 4) & 3), aniso));
        // 0 says that the title supplies no chain of its own, although mip_mode is set.
        p.levels = uint8_t(levels > 1 ? levels : 0);
    } else {
        // Mipmaps were asked for but there are none to use: the filter within a level is kept,
        // linear for 4 and 6, nearest for 3 and 5.
        p.min_linear = m != 3 && m != 5;
    }
    if (out) *out = p;
    return tex_sampler_key(p);
}

uint32_t tex_stage_sampler(const nv2a_gl_tex_stage* t, uint32_t levels, nv2a_tex_params* out) {
    static const char* one = switch_text("RECOMP_GL_TEX_ONESAMPLER");
    // `out` receives the real parameters in all cases; only the key is replaced below. With one
    // constant key, stages that differ just in sampling share whichever texture was made first. A
    // value starting with "a" does this on odd frames only.
    const uint32_t key = tex_sampler_params(t, levels, out);
    if (!one) return key;
    if (one[0] == 'a' || one[0] == 'A') return (S.frames & 1) ? 0x80000000u : key;
    return 0x80000000u;
}

// ---- hashes and spans ----

uint32_t tex_sample(const uint8_t* bytes, uint32_t format, uint32_t size, bool bias) {
    static const bool full = switch_present("RECOMP_GL_TEXHASH_FULL");
    uint32_t h = format * 0x9E3779B1u;
    // Reads about 64 bytes whatever the size: 2048 bytes are sampled at 32 places, 5000 bytes with
    // step 78 at 65. A change between those places goes unseen here. Size 0 reads nothing, so
    // `bytes` may then be null.
    const uint32_t step = full ? 1 : size <= 4096 ? 64 : size / 64;
    for (uint32_t pos = 0; pos < size; pos += step) {
        uint8_t b;
        nv2a_vertex_read(&b, bytes + pos, 1);
        h = h * 31 + b;
    }
    h = h * 31 + size;
    // Keeps a biased and an unbiased upload of the same bytes apart in the hash too.
    return bias ? h ^ 0x9E3779B9u : h;
}

uint32_t tex_verify_hash(const uint8_t* bytes, uint32_t format, uint32_t height, uint32_t pitch, uint32_t size) {
    uint64_t h = format;
    // Hashes only the texels of each row, so writes to the padding don't count as a change. A
    // 100×50 level of 32-bit texels has 400-byte rows; with pitch 512 the 112 bytes between them
    // are skipped.
    if (is_linear(format) && height) {
        const uint32_t row = size / height;
        const uint64_t stride = pitch ? pitch : row;
        for (uint32_t y = 0; y < height; y++) h = vc_hash_guest(bytes + y * stride, row, h);
    } else {
        h = vc_hash_guest(bytes, size, h);
    }
    return uint32_t(h >> 32) ^ uint32_t(h);
}

uint64_t tex_chain_span(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, uint32_t levels) {
    uint64_t span = tex_bytes(format, width, height);
    if (!span) return 0;
    uint64_t at = 0;
    uint32_t w = width, h = height;
    const bool linear = is_linear(format);
    for (uint32_t i = 0; i < std::max(levels, 1u); i++) {
        // A swizzled level whose sides are powers of two fills exactly its
        // texels; rows by the pitch and other sides take the decoder's rule.
        const bool whole = !linear && (fmt_is_dxt(format) || ((w & (w - 1)) == 0 && (h & (h - 1)) == 0));
        const uint64_t level = whole ? tex_bytes(format, w, h) : tex_decode_source_bytes(format, w, h, pitch);
        // A maximum rather than a sum, because a level may reach past its packed size. For an 8×8
        // chain of three levels in format 0x0C this gives 32 + 8 + 8 = 48 bytes.
        span = std::max(span, at + level);
        at += tex_bytes(format, w, h);
        // Ends at 1×1 even if more levels were asked for; until then a side that has reached 1
        // stays 1 while the other is halved.
        if (w == 1 && h == 1) break;
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    return span;
}

// ---- the two texture sources ----

uint32_t upload_texture(const nv2a_gl_tex_stage* stage) {
    // The clock is read only while profiling; lookups and failures are counted regardless.
    const double t0 = g_prof_on ? now_s() : 0;
    g_tex_stats.lookups++;
    const uint32_t handle = upload(stage);
    if (!handle) g_tex_stats.failed++;
    if (g_prof_on) {
        g_prof.tex_lookups++;
        g_prof.tex_s += now_s() - t0;
    }
    return handle;
}

uint32_t surface_texture_for(const nv2a_gl_tex_stage* t, float* scale_x, float* scale_y, int* slot) {
    // The outputs get their defaults before any return, so a caller that receives 0 finds scale 1
    // and slot -1.
    if (scale_x) *scale_x = 1.0f;
    if (scale_y) *scale_y = 1.0f;
    if (slot) *slot = -1;
    if (!t || !G) return 0;
    const uint32_t offset = t->offset;
    // The serial must match as well as the offset, so a surface recorded under another memory
    // block at the same address is passed over. Offsets with either of the two masked bits set use
    // serial 0.
    const uint32_t serial =
        (offset & 0x0C000000u) == 0 ? xbox_ContiguousBlockSerial(k_contig_base | (offset & 0x0FFFFFFFu)) : 0;
    int pick = -1;
    for (int i = 0; i < k_gl_surf_slots; i++) {
        const nv2a_surf_slot& s = g_surf[i];
        if (!s.valid || s.offset != offset || s.serial != serial) continue;
        // A surface of exactly the stage's size wins at once; otherwise the most recently drawn
        // one is taken, whatever its size.
        if (t->width && t->height && s.width == t->width && s.height == t->height) {
            pick = i;
            break;
        }
        if (pick < 0 || s.draw_stamp > g_surf[pick].draw_stamp) pick = i;
    }
    if (pick < 0) return 0;
    const nv2a_surf_slot& s = g_surf[pick];
    uint32_t texture = 0;
    if (pick == g_cur_surf) {
        // Sampling the target being drawn into reads what the draw writes.
        texture = G->target_snapshot ? G->target_snapshot(s.target) : 0;
        static log_counter told;
        if (told.take(4))
            fprintf(stderr, "  [GL] draw %u samples surface %08X while drawing into it: sampling a copy\n", S.draws,
                    offset);
    } else {
        texture = G->target_texture ? G->target_texture(s.target) : 0;
    }
    if (!texture) return 0;
    if (slot) *slot = pick;
    // Linear textures are addressed in texels, so coordinates are scaled to 0..1: on a surface 640
    // wide, 320 becomes 0.5.
    if (is_linear(t->color_format & 0xFF) && s.width && s.height) {
        if (scale_x) *scale_x = 1.0f / float(s.width);
        if (scale_y) *scale_y = 1.0f / float(s.height);
    }
    return texture;
}

uint32_t surface_texture(uint32_t offset) {
    if (!G || !G->target_texture) return 0;
    const uint32_t serial =
        (offset & 0x0C000000u) == 0 ? xbox_ContiguousBlockSerial(k_contig_base | (offset & 0x0FFFFFFFu)) : 0;
    int pick = -1;
    for (int i = 0; i < k_gl_surf_slots; i++) {
        const nv2a_surf_slot& s = g_surf[i];
        // The target being drawn into is left out, so no snapshot is needed here. Of the others
        // the latest drawn wins, with no regard to size.
        if (i == g_cur_surf || !s.valid || s.offset != offset || s.serial != serial) continue;
        if (pick < 0 || s.draw_stamp > g_surf[pick].draw_stamp) pick = i;
    }
    return pick < 0 ? 0 : G->target_texture(g_surf[pick].target);
}

// ---- the upkeep at presentation ----

void nv2a_tex_upkeep() {
    // A budget of 0 turns off the content checks below, but not the dropping of entries by serial.
    // The upper end, 4 GiB, needs the 64-bit type.
    static const uint64_t budget =
        uint64_t(switch_number("RECOMP_GL_TEXCHECK_KB", 1024, 0, 1 << 22, switch_outside::takes_nearer_end)) * 1024;
    for (nv2a_tcache_entry& e : g_tcache) {
        if (!e.handle || !e.serial) continue;
        // This pass covers the whole table on each call and hashes nothing. A different serial
        // means the block at that address is no longer the one the texture came from.
        if (contiguous_serial(e.guest_address) == e.serial) continue;
        empty_entry(e);
        g_tex_stats.serial_drops++;
    }
    static const bool full = switch_present("RECOMP_GL_TEXHASH_FULL");
    const uint8_t* base = xbox_GetMemoryOffset();
    uint64_t hashed = 0;
    // Visits a slot at most once per call. The budget is tested before each visit, so the last
    // texture may overshoot it.
    for (int visits = 0; visits < k_gl_tcache_slots && hashed < budget; visits++) {
        nv2a_tcache_entry& e = g_tcache[s_check_cursor];
        // Advanced before any `continue`, so that a skipped slot cannot hold up the round.
        s_check_cursor = (s_check_cursor + 1) & k_slot_mask;
        // Checks only entries last drawn in the current or the previous presentation, which keeps
        // the budget for textures in use.
        if (!e.handle || S.presents - e.flip > 1) continue;
        // Only the bytes the upload checked are read, and only while they
        // are still readable.
        if (!e.span || !guest_data_span_ok(e.guest_address, e.span)) {
            empty_entry(e);
            continue;
        }
        const uint8_t* src = base + e.guest_address;
        const uint32_t n = tex_bytes(e.format, e.width, e.height);
        // The same step as tex_sample takes, so the budget is charged the bytes really read: n =
        // 2048 gives step 64 and a cost of 32. n is not 0 here, since the span was not.
        const uint32_t step = full ? 1 : std::max(n, 4096u) / 64;
        hashed += (uint64_t(n) + step - 1) / step;
        // upload compares this same sample and will replace the entry by itself, so the full hash
        // would be wasted.
        if (tex_sample(src, e.format, n, e.bias != 0) != e.sample_hash) continue;  // the upload sees it
        hashed += n;
        g_tex_stats.compared += n;
        // Equal samples with a different full hash mean a change between the sampled bytes, which
        // upload would take for a hit. Emptying the entry forces a new upload at the next lookup.
        if (tex_verify_hash(src, e.format, e.height, e.pitch, n) == e.verify_hash) continue;
        empty_entry(e);
        g_tex_stats.rewritten++;
    }
}

uint32_t nv2a_tex_upkeep_cursor() { return s_check_cursor; }
