// The vertex stages of the draw pipeline: the inline batch's layout, the
// sticky attributes (every array attribute's current value becomes its
// last vertex), gathering of the arrays the program reads, the choice
// between the converted-vertex cache and conversion on the CPU (with the
// quad expansions), and the upload to the back end. GPU thread only; the
// batch is the one the shadow state S describes.
#pragma once

#include "gpu/vertex_cache.h"

#include <cstdint>

// The name of an attribute type in logs ("D3DCOLOR", "float", "?3" ...).
const char* nv2a_vtx_type_name(uint32_t type);

// Lays out an inline batch: offsets and strides of every attribute with a
// size, the index list 0..n-1 and S.index_count = n. Returns n (0: too few
// words for one vertex), or -1 when no attribute has a size.
int32_t nv2a_inline_layout();

// Whether the sticky attributes run (on unless RECOMP_GL_STICKY_ATTRS
// begins with "0"; read once).
bool nv2a_sticky_attrs_on();
// Sets S.attr of every attribute with an array to the batch's last vertex
// (S.indices[vertex_count - 1]). An indexed array whose read would leave
// guest RAM, the contiguous window or the tiled view keeps its value.
void nv2a_sticky_attrs(bool inline_batch, uint32_t vertex_count);

// The arrays a batch's program reads.
struct nv2a_gathered {
    vtx_array arrays[k_vtx_max_arrays];
    uint32_t count;
    int32_t offsets[k_vtx_max_arrays];  // 4k for the k-th array's attribute, -1 otherwise
    uint32_t constant_mask;             // read without an array: taken from S.attr
    uint32_t floats_per_vertex;         // 4 per array, at least 4
};
// Gathers the arrays of the attributes in the program's input mask; the
// others are not looked at.
void nv2a_gather(uint16_t inputs, bool inline_batch, nv2a_gathered* out);

// The quad expansions: draw index k of a quad batch shows input position
// k_quad_pattern[k % 6] + 4 (k / 6), of a quad strip
// k_quad_strip_pattern[k % 6] + 2 (k / 6).
extern const uint8_t k_quad_pattern[6];
extern const uint8_t k_quad_strip_pattern[6];
uint32_t nv2a_quad_source(uint32_t kind, uint32_t k);

// The pipeline's conversion buffer (floats), grown on demand, never past
// k_vtx_buffer_max bytes.
extern float* g_vtx_buf;
extern uint32_t g_vtx_buf_cap;

// The batch's vertices as the back end will take them.
struct nv2a_vertex_batch {
    uint32_t vbuf;      // from the vertex cache, 1-based; 0: converted into data
    int wide;           // cached: 32-bit index data
    int consecutive;    // cached: draw without index data
    const float* data;  // converted: one vertex per draw index
};
enum nv2a_vertex_result {
    k_vertices_ready,
    k_vertices_no_memory,  // the conversion buffer could not hold the batch
    k_vertices_outside,    // an array read leaves guest memory: nothing was read
};
// Checks every gathered array's range over the batch's indices, then takes
// the batch from the vertex cache when it may (indexed, more than 31 draw
// indices, not a flat 2D candidate, the cache on) or converts it.
nv2a_vertex_result nv2a_vertex_stage(const nv2a_gathered& g, bool inline_batch, bool flat_2d, uint32_t vertex_count,
                                     uint32_t kind, uint32_t draw_count, nv2a_vertex_batch* out);
// Hands the batch to the back end: vbuf_bind for a cached batch, vertices
// for a converted one.
void nv2a_vertex_upload(const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t draw_count);
