/*
 * Takes one batch from the shadow state S to vertex data handed to the back end. For an inline
 * batch the layout step has to come first, since it fills in the offsets, strides and indices that
 * the later steps read from S. The sticky step and the gather step both start from S.arrays, one
 * writing S.attr, the other building a list of arrays and a mask of constants. The vertex stage
 * turns that list into either a cached back-end buffer or floats in g_vtx_buf, and the upload
 * passes on whichever it got, together with the constants from S.attr.
 */
#include "gpu/vertex_gather.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/kelvin_state.h"
#include "host/switches.h"

#include <cstdlib>
#include <cstring>

// Corners 0 1 2 3 of a quad become triangles 0-1-2 and 2-3-0; a strip's second pair runs the other
// way, hence 0-1-3 and 3-2-0.
const uint8_t k_quad_pattern[6] = {0, 1, 2, 2, 3, 0};
const uint8_t k_quad_strip_pattern[6] = {0, 1, 3, 3, 2, 0};

// Kept from batch to batch; the capacity counts floats, not bytes.
float* g_vtx_buf;
uint32_t g_vtx_buf_cap;

const char* nv2a_vtx_type_name(uint32_t type) {
    static const char* const names[8] = {"D3DCOLOR", "short-normalised", "float", "?3", "ubyte-normalised",
                                         "short",    "packed-11/11/10",  "?7"};
    return type < 8 ? names[type] : "?";
}

namespace {

// Bytes an attribute takes in an inline vertex, before rounding to words.
uint32_t inline_bytes(uint32_t type, uint32_t size) {
    // Types that are never read still take up room here, so the attributes after them keep their
    // right offsets.
    switch (type) {
    case 0:
    case 6: return 4;
    case 1:
    case 5: return 2 * size;
    case 2: return 4 * size;
    default: return size;
    }
}

// Moves the field's top bit to bit 31 and shifts back arithmetically: 0x7FF in 11 bits gives -1.
int32_t sign_extend(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// One element as the sticky step converts it: with real division, where
// conversion multiplies by single-precision reciprocals.
void sticky_value(uint32_t type, uint32_t size, const uint8_t* p, float v[4]) {
    v[0] = v[1] = v[2] = 0.0f;
    v[3] = 1.0f;
    // v and s have four slots, so a larger size would write past them.
    if (size > 4) size = 4;
    const uint32_t bytes = nv2a_vtx_element_bytes(type, size);
    if (!bytes) return;
    uint8_t raw[16];
    nv2a_vertex_read(raw, p, bytes);
    int16_t s[4];
    switch (type) {
    // Memory order is blue, green, red, alpha: bytes 00 00 FF FF give (1, 0, 0, 1).
    case 0:
        v[0] = float(raw[2] / 255.0);
        v[1] = float(raw[1] / 255.0);
        v[2] = float(raw[0] / 255.0);
        v[3] = float(raw[3] / 255.0);
        break;
    case 1:
        memcpy(s, raw, bytes);
        for (uint32_t i = 0; i < size; i++) v[i] = float(s[i] / 32767.0);
        break;
    case 2: memcpy(v, raw, bytes); break;
    case 4:
        for (uint32_t i = 0; i < size; i++) v[i] = float(raw[i] / 255.0);
        break;
    case 5:
        memcpy(s, raw, bytes);
        for (uint32_t i = 0; i < size; i++) v[i] = float(s[i]);
        break;
    // Fields of 11, 11 and 10 bits from the low end. Nothing is clamped: 0x3FF gives 1.0, but
    // 0x400 gives -1024/1023, just below -1.
    case 6: {
        uint32_t w;
        memcpy(&w, raw, 4);
        v[0] = float(sign_extend(w & 0x7FF, 11) / 1023.0);
        v[1] = float(sign_extend((w >> 11) & 0x7FF, 11) / 1023.0);
        v[2] = float(sign_extend(w >> 22, 10) / 511.0);
        break;
    }
    default: break;
    }
}

}  // namespace

int32_t nv2a_inline_layout() {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        nv2a_gl_array& a = S.arrays[i];
        if (!a.size) continue;
        a.offset = sum;
        // Each attribute starts on a word: three floats and a D3DCOLOR get offsets 0 and 12 and a
        // stride of 16, so 40 inline words hold 10 vertices.
        sum += (inline_bytes(a.type, a.size) + 3) & ~3u;
    }
    if (sum == 0) return -1;
    // The common stride is known only once all sizes are summed, hence a second pass.
    for (uint32_t i = 0; i < k_gl_attrs; i++)
        if (S.arrays[i].size) S.arrays[i].stride = sum;
    const uint64_t words = S.inline_count < k_gl_inline_max ? S.inline_count : k_gl_inline_max;
    uint64_t n = words * 4 / sum;
    if (n > k_gl_index_max) n = k_gl_index_max;
    for (uint32_t k = 0; k < n; k++) S.indices[k] = k;
    S.index_count = uint32_t(n);
    return int32_t(n);
}

bool nv2a_sticky_attrs_on() {
    static const bool on = switch_on_unless_zero("RECOMP_GL_STICKY_ATTRS");
    return on;
}

void nv2a_sticky_attrs(bool inline_batch, uint32_t vertex_count) {
    // Keeps vertex_count - 1 from wrapping at 0 and the subscript below k_gl_index_max.
    if (vertex_count == 0 || vertex_count > k_gl_index_max) return;
    const uint64_t last = S.indices[vertex_count - 1];
    uint8_t* const base = xbox_GetMemoryOffset();
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        const nv2a_gl_array& a = S.arrays[i];
        if (!a.size || !a.stride) continue;
        const uint32_t element = nv2a_vtx_element_bytes(a.type, a.size);
        const uint8_t* p;
        if (inline_batch) {
            const uint64_t at = uint64_t(a.offset) + last * a.stride;
            if (at + element > uint64_t(S.inline_count < k_gl_inline_max ? S.inline_count : k_gl_inline_max) * 4)
                continue;
            p = reinterpret_cast<const uint8_t*>(S.inline_words) + at;
        } else {
            if (!a.offset || !base) continue;
            const uint64_t start = resolve(a.offset);
            // The end in 64-bit: a 32-bit index times a 24-bit stride.
            const uint64_t end = (last + 1) * a.stride + start;
            // The last vertex counts with its full stride here, so an array may end exactly at a
            // window's end but not beyond it.
            const bool inside = end < 0x4000001ull || (start >= 0x80000000ull && end < 0x84000001ull) ||
                                (start >= 0xF0000000ull && end <= 0xF4000000ull);
            if (!inside) continue;
            const uint64_t at = start + last * a.stride;
            // An element can be longer than its stride, so its own bytes are checked too, before
            // the address is cut to 32 bits.
            if (at + element > (uint64_t(1) << 32) || !guest_span_ok(uint32_t(at), element)) continue;
            p = base + at;
        }
        float v[4];
        sticky_value(a.type, a.size, p, v);
        // All four components are replaced: a two-float array leaves (x, y, 0, 1), with nothing
        // kept from the old value.
        memcpy(S.attr[i], v, sizeof v);
    }
}

void nv2a_gather(uint16_t inputs, bool inline_batch, nv2a_gathered* out) {
    out->count = 0;
    out->constant_mask = 0;
    uint8_t* const base = xbox_GetMemoryOffset();
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        out->offsets[i] = -1;
        if (!(inputs & (1u << i))) continue;
        const nv2a_gl_array& a = S.arrays[i];
        // The sticky step skips arrays on these same conditions, so it leaves the attributes that
        // become constants here untouched.
        if (a.size && a.stride && (inline_batch || a.offset) && (inline_batch || base)) {
            const uint8_t* data =
                inline_batch ? reinterpret_cast<const uint8_t*>(S.inline_words) + a.offset : base + resolve(a.offset);
            // Counted in floats: if attributes 0 and 3 have arrays, their offsets are 0 and 4 and
            // a vertex is 8 floats.
            out->offsets[i] = int32_t(4 * out->count);
            out->arrays[out->count++] = {data, a.stride, uint8_t(a.type), uint8_t(a.size < 4 ? a.size : 4), uint8_t(i)};
        } else {
            out->constant_mask |= 1u << i;
        }
    }
    out->floats_per_vertex = out->count ? 4 * out->count : 4;
}

uint32_t nv2a_quad_source(uint32_t kind, uint32_t k) {
    // Draw index 7 is the second corner of the second quad: position 1 + 4 = 5 in a list, 1 + 2 =
    // 3 in a strip.
    if (kind == k_quad_list) return k_quad_pattern[k % 6] + (k / 6) * 4;
    if (kind == k_quad_strip) return k_quad_strip_pattern[k % 6] + (k / 6) * 2;
    return k;
}

nv2a_vertex_result nv2a_vertex_stage(const nv2a_gathered& g, bool inline_batch, bool flat_2d, uint32_t vertex_count,
                                     uint32_t kind, uint32_t draw_count, nv2a_vertex_batch* out) {
    *out = {};
    if (vertex_count == 0 || vertex_count > k_gl_index_max || draw_count == 0) return k_vertices_outside;
    // The last input position the draw indices reach must lie in the list.
    uint32_t reach = 0;
    for (uint32_t k = draw_count > 6 ? (draw_count - 1) / 6 * 6 : 0; k < draw_count; k++) {
        const uint32_t at = nv2a_quad_source(kind, k);
        reach = at > reach ? at : reach;
    }
    if (reach >= vertex_count) return k_vertices_outside;
    // No array is read before its whole range is known to be guest memory.
    uint32_t lo = S.indices[0], hi = S.indices[0];
    for (uint32_t i = 1; i < vertex_count; i++) {
        const uint32_t v = S.indices[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    for (uint32_t k = 0; k < g.count; k++)
        if (nv2a_vtx_element_bytes(g.arrays[k].type, g.arrays[k].size) && !nv2a_vtx_span_ok(g.arrays[k], lo, hi))
            return k_vertices_outside;
    const bool may_cache = !inline_batch && draw_count > 31 && !flat_2d;
    if (may_cache && vc_on()) {
        int wide = 0, plain = 0;
        const uint32_t vbuf =
            vc_prepare(g.arrays, g.count, g.floats_per_vertex, vertex_count, kind, draw_count, &wide, &plain);
        // A 0 is no failure of the batch; it goes on to conversion below.
        if (vbuf) {
            out->vbuf = vbuf;
            out->wide = wide;
            out->consecutive = plain;
            return k_vertices_ready;
        }
    }
    if (g_vc_on == 1) g_vc_st[k_vc_bypass]++;
    const uint64_t need = uint64_t(g.floats_per_vertex) * draw_count;
    // need counts floats: at 16 per vertex, the 64 MB limit is reached at 1,048,576 draw indices.
    if (need * 4 > k_vtx_buffer_max) return k_vertices_no_memory;
    if (g_vtx_buf_cap < need) {
        // Old contents need no copying, as each batch is converted from the start. The capacity is
        // zeroed first so that a failed malloc leaves a null buffer with capacity 0, and the next
        // batch tries again.
        free(g_vtx_buf);
        g_vtx_buf_cap = 0;
        g_vtx_buf = static_cast<float*>(malloc((need + 4096) * 4));
        if (!g_vtx_buf) return k_vertices_no_memory;
        g_vtx_buf_cap = uint32_t(need + 4096);
    }
    // One vertex per draw index, so a quad's four corners are written as six vertices and need no
    // index data.
    for (uint32_t k = 0; k < draw_count; k++)
        vtx_convert(g.arrays, g.count, S.indices[nv2a_quad_source(kind, k)],
                    g_vtx_buf + size_t(k) * g.floats_per_vertex);
    // Still owned by g_vtx_buf: the next converted batch overwrites or frees it, so upload before
    // then.
    out->data = g_vtx_buf;
    return k_vertices_ready;
}

void nv2a_vertex_upload(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count) {
    float constants[k_gl_attrs][4];
    memcpy(constants, S.attr, sizeof constants);
    if (batch.vbuf) {
        if (G && G->vbuf_bind) G->vbuf_bind(batch.vbuf, g.floats_per_vertex, g.offsets, g.constant_mask, constants);
    } else if (G && G->vertices) {
        G->vertices(batch.data, draw_count, g.floats_per_vertex, g.offsets, g.constant_mask, constants);
    }
}
