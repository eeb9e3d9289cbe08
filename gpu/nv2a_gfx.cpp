/*
 * Ties the slot names to the layout of nv2a_gfx at compile time, then answers questions about a
 * back-end table, a vertex layout or a texture's levels at run time. The name array and
 * nv2a_gfx_offers compute a slot's place with the same formula, so a slot number means the same
 * slot in both. The layout and level functions are arithmetic on their arguments; the counter of
 * logged refusals is the only state that changes.
 */
#include "gpu/nv2a_gfx.h"

#include "host/log_budget.h"

#include <cstdio>
#include <cstring>

namespace {
// The name of a slot that sits at its place; null (and the check below
// fails) for one that does not.
constexpr const char* placed(size_t offset, size_t n, const char* name) {
    // With 8-byte pointers init sits at offset 16, after the name pointer and two 32-bit fields,
    // so slot 3 must be at 16 + 3 * 8 = 40.
    return offset == k_nv2a_gfx_first_slot + n * sizeof(void (*)()) ? name : nullptr;
}
}  // namespace

// Each slot's place, by name and number: a slot moved or added in the
// middle fails the compile, and the names cannot drift from the table.
#define SLOT(n, member) placed(offsetof(nv2a_gfx, member), n, #member)
// The extern declaration in the header gives this array external linkage; a constexpr array alone
// would be local to this file.
constexpr const char* const k_nv2a_gfx_slot_names[k_nv2a_gfx_slots] = {
    SLOT(0, init),           SLOT(1, target_new),      SLOT(2, target_free),     SLOT(3, target_bind),
    SLOT(4, target_texture), SLOT(5, target_snapshot), SLOT(6, target_read),     SLOT(7, target_read_depth),
    SLOT(8, tex_new),        SLOT(9, tex_free),        SLOT(10, tex_read),       SLOT(11, prog_new),
    SLOT(12, prog_free),     SLOT(13, prog_uses),      SLOT(14, prog_use),       SLOT(15, uniform_f),
    SLOT(16, uniform_i),     SLOT(17, texture),        SLOT(18, state),          SLOT(19, state_invalidate),
    SLOT(20, vertices),      SLOT(21, draw),           SLOT(22, clear),          SLOT(23, present),
    SLOT(24, report),        SLOT(25, vbuf_new),       SLOT(26, vbuf_free),      SLOT(27, vbuf_fill),
    SLOT(28, vbuf_bind),     SLOT(29, draw_indexed),   SLOT(30, uniform_f_part), SLOT(31, pipeline_ms),
    SLOT(32, cache_open),    SLOT(33, cache_idle),     SLOT(34, target_smaa),    SLOT(35, samples_max),
    SLOT(36, samples),       SLOT(37, zrev),           SLOT(38, gpu_ms),         SLOT(39, tex_new_dxt),
};
#undef SLOT
static constexpr bool all_placed() {
    // An entry left off the end of the list is caught as well: the array has a fixed size, and
    // elements without an initialiser are null.
    for (const char* name : k_nv2a_gfx_slot_names)
        if (!name) return false;
    return true;
}
static_assert(all_placed(), "every slot at its place");
static_assert(offsetof(nv2a_gfx, shader_language) == 8 && offsetof(nv2a_gfx, flip_y) == 12, "the table's head");

bool nv2a_gfx_offers(const nv2a_gfx& g, int slot) {
    if (slot < 0 || slot >= k_nv2a_gfx_slots) return false;
    void (*p)() = nullptr;
    // The slots have different function types, so the pointer's bytes are copied out rather than
    // read through a mismatched type. The range check above keeps the copy inside the table.
    memcpy(&p, reinterpret_cast<const char*>(&g) + k_nv2a_gfx_first_slot + size_t(slot) * sizeof p, sizeof p);
    return p != nullptr;
}

bool nv2a_gfx_has_vertex_cache(const nv2a_gfx& g) {
    return g.vbuf_new && g.vbuf_free && g.vbuf_fill && g.vbuf_bind && g.draw_indexed;
}

bool nv2a_gfx_has_build_ahead(const nv2a_gfx& g) { return g.cache_idle != nullptr; }

bool nv2a_vertex_layout_fits(uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes], int* bad) {
    for (int i = 0; i < k_nv2a_attributes; ++i) {
        if (offsets[i] < 0) continue;
        // The end is exclusive: a stride of 16 accepts offset 12 and refuses 13. In 64 bits an
        // offset near the int32_t maximum cannot overflow when 4 is added.
        if (int64_t(offsets[i]) + 4 > int64_t(floats_per_vertex)) {
            if (bad) *bad = i;
            return false;
        }
    }
    return true;
}

bool nv2a_vertex_layout_accept(const char* slot, uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes]) {
    static log_counter s_refused;
    int bad = 0;
    if (nv2a_vertex_layout_fits(floats_per_vertex, offsets, &bad)) return true;
    // One counter serves every caller, whichever slot name it passes. The check sets bad on each
    // refusal, so offsets[bad] is the offending entry.
    if (s_refused.take(1))
        fprintf(stderr, "  [GL] %s: attribute %d at float %d does not fit a vertex of %u floats; draw refused\n",
                slot ? slot : "vertices", bad, int(offsets[bad]), unsigned(floats_per_vertex));
    return false;
}

uint32_t nv2a_tex_levels(uint32_t width, uint32_t height, uint32_t kind, const nv2a_tex_params* params,
                         nv2a_tex_chain* out) {
    nv2a_tex_chain chain{};
    const bool known = kind == k_nv2a_tex_kind_rgba8 || kind == 1 || kind == 3 || kind == 5;
    if (width == 0 || height == 0 || width > k_nv2a_tex_max_side || height > k_nv2a_tex_max_side || !known) {
        if (out) *out = chain;
        return 0;
    }
    // Without a mip mode the extra levels are ignored even if the data holds them.
    const uint32_t wanted = params && params->mip_mode != 0 && params->levels > 1 ? params->levels : 1;
    const uint64_t block = kind == 1 ? 8 : 16;
    uint32_t w = width, h = height;
    for (uint32_t i = 0; i < wanted && i < k_nv2a_tex_max_levels; ++i) {
        nv2a_tex_level& l = chain.level[i];
        l.width = w;
        l.height = h;
        l.offset = chain.total;
        // Partial blocks round up: a 10x6 DXT1 level is 3 * 2 blocks of 8 bytes, 48 in all. The
        // 64-bit operands matter because a 65536x65536 RGBA8 level takes 2^34 bytes.
        l.bytes = kind == k_nv2a_tex_kind_rgba8 ? uint64_t(w) * h * 4
                                                : (uint64_t(w) + 3) / 4 * ((uint64_t(h) + 3) / 4) * block;
        chain.total += l.bytes;
        chain.count = i + 1;
        // Ends the chain even when more levels were asked for. An 8x2 RGBA8 texture with 10 wanted
        // gives 64 + 16 + 8 + 4 = 92 bytes in 4 levels.
        if (w == 1 && h == 1) break;
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    if (out) *out = chain;
    return chain.count;
}
