// Vertex attributes as the draw pipeline hands them over, their conversion
// to four floats per attribute, and the converted-vertex cache: batches
// whose index list and vertex memory did not change since an earlier draw
// are drawn from a back-end vertex buffer without being converted and
// uploaded again. The cache needs the back end's vertex buffers (only the
// OpenGL back end has them); without it every batch is converted. GPU
// thread only: nothing here is atomic and no lock guards it.
#pragma once

#include "gpu/draw_caches.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// One gathered attribute array.
struct vtx_array {
    const uint8_t* data;  // host address of the attribute in vertex 0
    uint32_t stride;      // bytes between vertices
    uint8_t type;         // the format's type (0 D3DCOLOR ... 7)
    uint8_t size;         // components, clamped to 4
    uint8_t attribute;    // attribute index 0..15
};

inline constexpr uint32_t k_vtx_max_arrays = 16;

// Every read of the game's vertex data goes through here. The game's
// threads may be writing the same bytes while the GPU thread converts or
// hashes them (the console's GPU read RAM the same way): a torn vertex
// gives at worst one wrong frame, so the read is plain and the thread
// checker is told so by this name.
inline void nv2a_vertex_read(void* to, const void* from, size_t length) { memcpy(to, from, length); }

// Bytes of one element of an attribute of the type and (clamped) size:
// what conversion reads and what the range checks cover. 0 for the types
// that are never read (3, 7 and above) and for a size of 0.
uint32_t nv2a_vtx_element_bytes(uint32_t type, uint32_t size);

// Whether vertices min_index..max_index of an array may be read: the span
// [data + min * stride, data + max * stride + element) in 64-bit lies in
// guest RAM or the contiguous window (never the mirrors, the tiled view or
// an aperture), or for inline data inside the inline words of the batch.
// Conversion and the cache's hashed ranges both use it.
bool nv2a_vtx_span_ok(const vtx_array& array, uint32_t min_index, uint32_t max_index);

// An array, surface or texture offset as a guest address:
// RECOMP_GL_CONTIG_ALL non-zero puts every offset below 64 MB into the
// contiguous window; otherwise RECOMP_GL_HEAP_FIRST non-zero keeps heap
// offsets (0xF80000..0x3FFFFFF) as they are; the rest goes through the DMA
// object's resolution.
uint32_t resolve(uint32_t offset);

// Vertex `index` of each array into four floats at out + 4k, starting from
// (0, 0, 0, 1), with single-precision reciprocals as multipliers.
void vtx_convert(const vtx_array* arrays, uint32_t count, uint32_t index, float* out);

// The graphics core's 64-bit hash of a byte range.
uint64_t vc_hash_plain(const void* data, size_t length, uint64_t seed);
// The same hash of bytes the game may be writing (read through
// nv2a_vertex_read).
uint64_t vc_hash_guest(const void* data, size_t length, uint64_t seed);

// The cache's entries and lists.
inline constexpr int k_vc_entries = 8192;
inline constexpr int k_vc_buckets = 16384;
inline constexpr int k_vc_seen = 8192;
// No conversion buffer, the cache's or the pipeline's, grows past this:
// the counts that size it are the game's.
inline constexpr size_t k_vtx_buffer_max = size_t(64) << 20;

extern nv2a_vc_entry* g_vc;
extern int32_t g_vc_bucket[k_vc_buckets];
extern int32_t g_vc_free;
extern int32_t g_vc_newest, g_vc_oldest;
extern uint32_t g_vc_n;
extern uint64_t g_vc_held;
extern uint64_t g_vc_budget;
extern uint32_t g_vc_stream;
extern uint64_t g_vc_seen[k_vc_seen];
extern uint8_t* g_vc_buf;
extern size_t g_vc_buf_cap;
extern int g_vc_on;  // -1 not decided, 0 off, 1 on

// The statistics, in this order.
enum nv2a_vc_stat {
    k_vc_hits,
    k_vc_rewrites,
    k_vc_inserts,
    k_vc_stream_uses,
    k_vc_bypass,  // counted by the draw pipeline: could have used the cache, was converted
    k_vc_evictions,
    k_vc_bytes_hashed,
    k_vc_vertices_converted,
    k_vc_bytes_uploaded,
    k_vc_stats
};
extern uint64_t g_vc_st[k_vc_stats];

// Quad kinds.
inline constexpr uint32_t k_quad_none = 0;
inline constexpr uint32_t k_quad_list = 1;
inline constexpr uint32_t k_quad_strip = 2;

// Whether the cache is on; decided at the first call with a back end up,
// and logged.
int vc_on();
// Whether an environment switch that reads converted vertices back is set
// (a RECOMP_GL_ name outside the list of those that do not); the first
// such name, at most 63 characters, into name.
int vc_debug_switch(char name[64]);

// The back-end vertex buffer (1-based) holding the batch's converted
// vertices: vertices index_min..index_max of the input indices S.indices
// [0, input_count), with index data for the output_count draw indices
// unless the run is plain. 0: the caller converts the batch itself. *wide
// is 1 for 32-bit index data, *plain 1 when the buffer holds the vertices
// in draw order (draw without indices).
uint32_t vc_prepare(const vtx_array* arrays, uint32_t count, uint32_t floats_per_vertex, uint32_t input_count,
                    uint32_t kind, uint32_t output_count, int* wide, int* plain);

// Compares converted data with the vertices the game's memory holds now;
// 1 when they agree. Reports the first differences and a running count.
int vc_verify(const vtx_array* arrays, uint32_t count, uint32_t floats_per_vertex, uint32_t kind, uint32_t output_count,
              const uint8_t* converted, size_t index_offset, int plain, int wide, const char* label);
