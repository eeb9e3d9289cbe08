/*
 * Turns a draw's indexed vertex arrays into a back-end buffer of floats, four for each array, and
 * keeps such buffers between draws. vc_prepare forms a key from the arrays, the index range and
 * the indices, and a separate hash of the vertex bytes; the key finds an entry, and the hash
 * decides between reuse and refill. A miss goes to one shared stream buffer, or on its second
 * sighting to an entry of its own. Entries sit in the array g_vc and are linked by their numbers
 * into bucket chains, a free list and a recency list, which must stay in step. vtx_convert reads
 * without checks, so nv2a_vtx_span_ok has to pass for the range first.
 */
#include "gpu/vertex_cache.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/draw_caches.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/pb_walk.h"
#include "host/clock.h"
#include "host/switches.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

extern char** environ;

nv2a_vc_entry* g_vc;
// The first entry of each bucket's chain, -1 for an empty one. Zero is a valid entry number, so
// the chains are unusable until vc_on has filled in -1.
int32_t g_vc_bucket[k_vc_buckets];
// Head of the free list. It is linked through the same next field as the bucket chains, so an
// entry can be in only one of the two at a time.
int32_t g_vc_free = -1;
int32_t g_vc_newest = -1, g_vc_oldest = -1;
uint32_t g_vc_n;
// The sum of bytes over the live entries, held against g_vc_budget. The stream buffer is not
// counted.
uint64_t g_vc_held;
uint64_t g_vc_budget;
// The buffer for batches without an entry. Each such batch overwrites it, so its contents are good
// only until the next one.
uint32_t g_vc_stream;
// Keys that missed before, one to a slot picked by key bits from 20 up. Another key landing on the
// slot replaces the first, which then has to miss once more before it is admitted.
uint64_t g_vc_seen[k_vc_seen];
uint8_t* g_vc_buf;
size_t g_vc_buf_cap;
// -1 undecided, 0 off, 1 on; vc_on settles it once.
int g_vc_on = -1;
uint64_t g_vc_st[k_vc_stats];

namespace {

// The multipliers of the conversion: the reciprocals rounded to single
// precision, as the console's vertex fetch scales.
constexpr float k_inv_255 = 1.0f / 255.0f;
constexpr float k_inv_32767 = 1.0f / 32767.0f;
constexpr float k_inv_1023 = 1.0f / 1023.0f;
constexpr float k_inv_511 = 1.0f / 511.0f;

// Moves the field's top bit to bit 31 and shifts back arithmetically. For 11 bits, 0x7FF becomes
// 0xFFE00000 and then -1, and 0x400 becomes -1024.
int32_t sign_extend(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// A switch read as atoi reads it (0 when unset).
int atoi_switch(const char* name) {
    const char* v = switch_text(name);
    return v ? atoi(v) : 0;
}

}  // namespace

// Types 0 and 6 are one packed 4-byte word whatever the size says; the others grow with it, so
// type 1 of size 3 takes 6 bytes. A result of 0 means there is nothing to fetch, and the callers
// skip the array.
uint32_t nv2a_vtx_element_bytes(uint32_t type, uint32_t size) {
    if (size > 4) size = 4;
    switch (type) {
    case 0:
    case 6: return size ? 4 : 0;
    case 1:
    case 5: return 2 * size;
    case 2: return 4 * size;
    case 4: return size;
    default: return 0;
    }
}

// The last vertex counts only its element, not a whole stride: indices 2 to 5 at stride 16 with
// 12-byte elements cover bytes 32 to 92. The products are 64-bit so that a large index times a
// stride cannot wrap to a small offset.
bool nv2a_vtx_span_ok(const vtx_array& array, uint32_t min_index, uint32_t max_index) {
    if (min_index > max_index) return false;
    const uint64_t element = nv2a_vtx_element_bytes(array.type, array.size);
    const uint64_t first = uint64_t(min_index) * array.stride;
    const uint64_t end = uint64_t(max_index) * array.stride + element;
    const uintptr_t at = reinterpret_cast<uintptr_t>(array.data);
    // Inline vertex data lies in the batch's inline words.
    const uintptr_t words = reinterpret_cast<uintptr_t>(S.inline_words);
    // Only the words written so far count, not the whole array: with inline_count 10, the end must
    // lie within 40 bytes.
    if (at >= words && at - words < sizeof S.inline_words) {
        const uint64_t filled = uint64_t(S.inline_count < k_gl_inline_max ? S.inline_count : k_gl_inline_max) * 4;
        return at - words + end <= filled;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(xbox_GetMemoryOffset());
    if (!base || at < base || at - base >= (uint64_t(1) << 32)) return false;
    const uint64_t start = (at - base) + first;
    const uint64_t stop = (at - base) + end;
    // The end is held to 4 GiB before the start is narrowed to 32 bits, so a range crossing the
    // top is not checked at a wrapped, low address.
    if (stop > (uint64_t(1) << 32) || start > stop) return false;
    return guest_data_span_ok(uint32_t(start), stop - start);
}

// Both switches are read on the first call and kept. CONTIG_ALL wins: an offset below 64 MiB gets
// the top bit, 0x00123000 becoming 0x80123000, and larger ones pass unchanged. HEAP_FIRST returns
// offsets from the heap's start to 0x3FFFFFF as they are and leaves the rest to nv2a_dma_resolve.
uint32_t resolve(uint32_t offset) {
    static const int contig_all = atoi_switch("RECOMP_GL_CONTIG_ALL");
    static const int heap_first = atoi_switch("RECOMP_GL_HEAP_FIRST");
    if (contig_all) return (offset & 0xFC000000u) == 0 ? offset | 0x80000000u : offset;
    if (heap_first && offset >= k_guest_heap_start && offset <= 0x3FFFFFFu) return offset;
    return nv2a_dma_resolve(offset);
}

// Array k fills out[4k] to out[4k+3], so out needs 4 * count floats. Components the array does not
// supply keep the defaults 0, 0, 0, 1.
void vtx_convert(const vtx_array* arrays, uint32_t count, uint32_t index, float* out) {
    for (uint32_t k = 0; k < count; k++) {
        const vtx_array& a = arrays[k];
        float* v = out + 4 * k;
        v[0] = 0.0f;
        v[1] = 0.0f;
        v[2] = 0.0f;
        v[3] = 1.0f;
        const uint32_t size = a.size < 4 ? a.size : 4;
        const uint32_t bytes = nv2a_vtx_element_bytes(a.type, size);
        if (!bytes) continue;
        const uint8_t* p = a.data + uint64_t(index) * a.stride;
        switch (a.type) {
        case 0: {
            // Red comes from the third byte and blue from the first: bytes 00 80 FF FF give 1.0,
            // 0.502, 0, 1.0.
            uint8_t c[4];
            nv2a_vertex_read(c, p, 4);
            v[0] = float(c[2]) * k_inv_255;
            v[1] = float(c[1]) * k_inv_255;
            v[2] = float(c[0]) * k_inv_255;
            v[3] = float(c[3]) * k_inv_255;
            break;
        }
        case 1: {
            int16_t s[4];
            nv2a_vertex_read(s, p, bytes);
            // Not clamped: -32768 comes out slightly below -1.
            for (uint32_t i = 0; i < size; i++) v[i] = float(s[i]) * k_inv_32767;
            break;
        }
        case 2: nv2a_vertex_read(v, p, bytes); break;
        case 4: {
            uint8_t b[4];
            nv2a_vertex_read(b, p, bytes);
            for (uint32_t i = 0; i < size; i++) v[i] = float(b[i]) * k_inv_255;
            break;
        }
        case 5: {
            int16_t s[4];
            nv2a_vertex_read(s, p, bytes);
            for (uint32_t i = 0; i < size; i++) v[i] = float(s[i]);
            break;
        }
        case 6: {
            // Two 11-bit fields and a 10-bit one, lowest bits first. The last needs no mask
            // because the shift leaves just its 10 bits, and v[3] stays 1.
            uint32_t w;
            nv2a_vertex_read(&w, p, 4);
            v[0] = float(sign_extend(w & 0x7FF, 11)) * k_inv_1023;
            v[1] = float(sign_extend((w >> 11) & 0x7FF, 11)) * k_inv_1023;
            v[2] = float(sign_extend(w >> 22, 10)) * k_inv_511;
            break;
        }
        default: break;
        }
    }
}

// ---- the hash ----

namespace {

// An upload of the cache's vertices (and indices): with RECOMP_GL_PROFILE
// its time and bytes are the profile's vertex upload, and the draw pipeline
// takes them out of the conversion time it measures around the cache.
void timed_fill(uint32_t vbuf, const void* vertices, uint32_t vertex_bytes, const void* indices, uint32_t index_bytes) {
    const uint64_t t0 = g_prof_on ? host_monotonic_ns() : 0;
    G->vbuf_fill(vbuf, vertices, vertex_bytes, indices, index_bytes);
    if (!g_prof_on) return;
    g_prof.vertex_s += double(host_monotonic_ns() - t0) / double(k_ns_per_s);
    g_prof.vertex_bytes += vertex_bytes;
}

constexpr uint64_t k_p1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t k_p2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t k_p3 = 0x165667B19E3779F9ull;

// The two read policies share one hash loop: plain_reads copies host memory directly, guest_reads
// goes through nv2a_vertex_read as the conversion does. Neither needs p to be aligned.
struct plain_reads {
    static uint64_t word(const uint8_t* p) {
        uint64_t w;
        memcpy(&w, p, 8);
        return w;
    }
    static uint8_t byte(const uint8_t* p) { return *p; }
};
struct guest_reads {
    static uint64_t word(const uint8_t* p) {
        uint64_t w;
        nv2a_vertex_read(&w, p, 8);
        return w;
    }
    static uint8_t byte(const uint8_t* p) {
        uint8_t b;
        nv2a_vertex_read(&b, p, 1);
        return b;
    }
};

// Four lanes take 32 bytes a round, then single words, then single bytes: 45 bytes make one round,
// one word and five bytes. The seed lets one call continue from another's result.
template <class Reads>
uint64_t hash_with(const uint8_t* p, size_t length, uint64_t seed) {
    uint64_t a = seed + k_p1 + k_p2, b = seed + k_p2, c = seed, d = seed - k_p1;
    size_t left = length;
    while (left >= 32) {
        a = std::rotl(a + Reads::word(p) * k_p2, 31) * k_p1;
        b = std::rotl(b + Reads::word(p + 8) * k_p2, 31) * k_p1;
        c = std::rotl(c + Reads::word(p + 16) * k_p2, 31) * k_p1;
        d = std::rotl(d + Reads::word(p + 24) * k_p2, 31) * k_p1;
        p += 32;
        left -= 32;
    }
    uint64_t acc = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18) + uint64_t(length);
    while (left >= 8) {
        acc ^= std::rotl(Reads::word(p) * k_p2, 31) * k_p1;
        acc = std::rotl(acc, 27) * k_p1 + k_p3;
        p += 8;
        left -= 8;
    }
    while (left > 0) {
        acc ^= uint64_t(Reads::byte(p)) * k_p3;
        acc = std::rotl(acc, 11) * k_p1;
        p++;
        left--;
    }
    acc ^= acc >> 33;
    acc *= k_p2;
    acc ^= acc >> 29;
    acc *= k_p3;
    acc ^= acc >> 32;
    return acc;
}

}  // namespace

uint64_t vc_hash_plain(const void* data, size_t length, uint64_t seed) {
    return hash_with<plain_reads>(static_cast<const uint8_t*>(data), length, seed);
}

uint64_t vc_hash_guest(const void* data, size_t length, uint64_t seed) {
    return hash_with<guest_reads>(static_cast<const uint8_t*>(data), length, seed);
}

// ---- the cache's decision ----

namespace {

// Names, without the RECOMP_GL_ prefix, of switches the cache can stay on with. A new RECOMP_GL_
// switch that is not listed here turns the cache off unless RECOMP_GL_VCACHE is set to a nonzero
// number.
const char* const k_fine[] = {"SCALE",        "READBACK",   "CURTAIN",       "PRESENTER",  "PROFILE",
                              "VCACHE",       "VCACHE_MB",  "VCACHE_VERIFY", "CONST_PART", "ANISO",
                              "MIPMAP",       "DEPTHCLAMP", "TEXHASH_FULL",  "CONTIG_ALL", "HEAP_FIRST",
                              "STICKY_ATTRS", "DUMP_FB",    "DUMP_AFTER",    "DUMP_EVERY", "DUMP_3D",
                              "DUMP_TRIS",    "DUMP_CHARS", "DUMP_DEPTH",    "TIMELINE",   "DXT"};

int s_verify = -1;  // RECOMP_GL_VCACHE_VERIFY, read at the cache's start
uint64_t s_checks, s_checks_bad;

}  // namespace

// Finds the first RECOMP_GL_ variable in the environment that k_fine does not list, and copies its
// name without the value. Being set is enough, so one set to 0 counts too. Lengths are compared as
// well as letters, so a name that merely starts like a listed one does not match.
int vc_debug_switch(char name[64]) {
    for (char** e = environ; e && *e; e++) {
        const char* entry = *e;
        if (strncmp(entry, "RECOMP_GL_", 10) != 0) continue;
        const char* rest = entry + 10;
        const char* eq = strchr(rest, '=');
        const size_t n = eq ? size_t(eq - rest) : strlen(rest);
        bool fine = false;
        for (const char* f : k_fine)
            if (strlen(f) == n && memcmp(f, rest, n) == 0) fine = true;
        if (fine) continue;
        const size_t whole = 10 + n < 63 ? 10 + n : 63;
        memcpy(name, entry, whole);
        name[whole] = 0;
        return 1;
    }
    return 0;
}

// Before a back end exists the answer is 0 but is not stored, so a later call can still turn the
// cache on. A nonzero RECOMP_GL_VCACHE overrides the debug switches, but not a back end lacking
// one of the needed functions.
int vc_on() {
    if (g_vc_on >= 0) return g_vc_on;
    if (!G) return 0;  // decided once a back end is up
    const char* forced = switch_text("RECOMP_GL_VCACHE");
    bool on = !(forced && atoi(forced) == 0) && G->vbuf_new && G->vbuf_free && G->vbuf_fill && G->vbuf_bind &&
              G->draw_indexed;
    char reason[64] = {0};
    if (on && !forced && vc_debug_switch(reason)) on = false;
    const long mb = atoi_switch("RECOMP_GL_VCACHE_MB");
    // Megabytes to bytes; unset, zero or negative gives 128 MB, which is 134217728 bytes.
    g_vc_budget = uint64_t(mb >= 1 ? mb : 128) << 20;
    if (on) {
        g_vc = static_cast<nv2a_vc_entry*>(calloc(k_vc_entries, sizeof(nv2a_vc_entry)));
        // The table and the stream buffer are needed together: if either fails, the table is
        // released and the cache stays off for the run.
        g_vc_stream = g_vc ? G->vbuf_new(1) : 0;
        if (!g_vc_stream) {
            free(g_vc);
            g_vc = nullptr;
            on = false;
        }
    }
    if (on) {
        for (int32_t& b : g_vc_bucket) b = -1;
        for (int i = 0; i < k_vc_entries; i++) {
            g_vc[i].next = i + 1 < k_vc_entries ? i + 1 : -1;
            g_vc[i].newer = g_vc[i].older = -1;
        }
        g_vc_free = 0;
        g_vc_newest = g_vc_oldest = -1;
        s_verify = atoi_switch("RECOMP_GL_VCACHE_VERIFY");
        fprintf(stderr, "  [GL] vertex cache: on, up to %u MB\n", unsigned(g_vc_budget >> 20));
    } else if (reason[0]) {
        fprintf(stderr, "  [GL] vertex cache: off while %s is set (it reads converted vertices back)\n", reason);
    } else {
        fprintf(stderr, "  [GL] vertex cache: off\n");
    }
    g_vc_on = on ? 1 : 0;
    return g_vc_on;
}

// ---- vc_prepare ----

namespace {

constexpr uint64_t k_k2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t k_gr = 0x9E3779B97F4A7C15ull;
// Corner offsets of the two triangles each quad becomes: 0 1 2 and 2 3 0 for a list, 0 1 3 and 3 2
// 0 for a strip, whose corners arrive in zigzag order.
constexpr uint8_t k_q1[6] = {0, 1, 2, 2, 3, 0};
constexpr uint8_t k_q2[6] = {0, 1, 3, 3, 2, 0};

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ (v + k_gr + (h << 6) + (h >> 2))) * k_k2; }

// The entry must be in the list. One already unlinked has -1 on both sides, and unlinking it again
// would set both ends to -1 and lose the whole list.
void lru_unlink(int32_t e) {
    nv2a_vc_entry& x = g_vc[e];
    if (x.newer >= 0)
        g_vc[x.newer].older = x.older;
    else
        g_vc_newest = x.older;
    if (x.older >= 0)
        g_vc[x.older].newer = x.newer;
    else
        g_vc_oldest = x.newer;
    x.newer = x.older = -1;
}

// The entry must be out of the list first; moving one to the front is lru_unlink followed by this.
void lru_push_newest(int32_t e) {
    nv2a_vc_entry& x = g_vc[e];
    x.older = g_vc_newest;
    x.newer = -1;
    if (g_vc_newest >= 0) g_vc[g_vc_newest].newer = e;
    g_vc_newest = e;
    if (g_vc_oldest < 0) g_vc_oldest = e;
}

void evict(int32_t e) {
    nv2a_vc_entry& x = g_vc[e];
    // Walking the links rather than the entries lets the head and the middle of a chain be cut the
    // same way. It must come before x.next is reused for the free list, and x.key must still be
    // the key it was inserted under.
    for (int32_t* link = &g_vc_bucket[x.key & (k_vc_buckets - 1)]; *link >= 0; link = &g_vc[*link].next) {
        if (*link == e) {
            *link = x.next;
            break;
        }
    }
    lru_unlink(e);
    G->vbuf_free(x.vbuf);
    free(x.verify_copy);
    x.verify_copy = nullptr;
    g_vc_held -= x.bytes;
    g_vc_n--;
    x.live = 0;
    x.vbuf = 0;
    x.next = g_vc_free;
    g_vc_free = e;
    g_vc_st[k_vc_evictions]++;
}

// The input position whose vertex draw index i shows.
uint32_t input_position(uint32_t kind, uint32_t i) {
    // List index 7 is corner 1 of the second quad, input 1 + 4 = 5. Strip index 9 is corner 3 of
    // the second quad, which starts two inputs later: 3 + 2 = 5.
    if (kind == k_quad_list) return k_q1[i % 6] + 4 * (i / 6);
    if (kind == k_quad_strip) return k_q2[i % 6] + 2 * (i / 6);
    return i;
}

// How many draw indices the input count allows for the kind.
uint64_t outputs_allowed(uint32_t kind, uint32_t inputs) {
    if (kind == k_quad_list) return uint64_t(inputs / 4) * 6;
    // Each pair of inputs after the first adds a quad: 8 inputs give 4 * 6 - 6 = 18 indices, and
    // an odd last input is ignored. The test for fewer than 4 also keeps the subtraction from
    // wrapping below zero.
    if (kind == k_quad_strip) return inputs < 4 ? 0 : uint64_t(inputs / 2) * 6 - 6;
    return inputs;
}

}  // namespace

// Returns the buffer to draw from, or 0 when the cache does not take the batch. Vertex 0 of the
// buffer is the lowest index used: a plain batch is drawn in order without indices, any other
// through indices relative to that vertex. The two flags are written only once the checks and the
// data hash are done.
uint32_t vc_prepare(const vtx_array* arrays, uint32_t count, uint32_t floats_per_vertex, uint32_t input_count,
                    uint32_t kind, uint32_t output_count, int* wide_out, int* plain_out) {
    if (vc_on() != 1) return 0;
    // The bound on output_count keeps input_position inside the input indices, and the one on
    // floats_per_vertex makes room for the four floats vtx_convert writes per array.
    if (input_count == 0 || input_count > k_gl_index_max || count > k_vtx_max_arrays || kind > k_quad_strip ||
        output_count == 0 || output_count > outputs_allowed(kind, input_count) || floats_per_vertex < 4 * count ||
        floats_per_vertex < 4)
        return 0;
    const uint32_t* index = S.indices;
    const uint32_t b = input_count;
    // 1. The range and whether the run is plain.
    uint32_t lo = index[0], hi = index[0];
    bool plain = kind == k_quad_none;
    for (uint32_t i = 0; i < b; i++) {
        const uint32_t v = index[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        plain = plain && v == index[0] + i;
    }
    const uint64_t range = uint64_t(hi) - lo + 1;
    // Everything from lo to hi is hashed and converted, used or not, so sparse batches are
    // refused: 6 outputs allow a range of at most 76 vertices.
    if (range > 2 * uint64_t(output_count) + 64) return 0;
    // 2. Sizes.
    const bool wide = range > 0x10000;
    const uint64_t vertex_bytes = uint64_t(floats_per_vertex) * range * 4;
    // Indices are stored relative to lo, so the largest is range - 1: a range of 65536 still fits
    // 16 bits, however high the guest's own indices are.
    const uint64_t index_bytes = plain ? 0 : uint64_t(output_count) * (wide ? 4 : 2);
    const uint64_t need = vertex_bytes + index_bytes;
    if (need > k_vtx_buffer_max) return 0;
    // 3. The key.
    uint64_t h = (((uint64_t(count) << 40) | (uint64_t(kind) << 32) | floats_per_vertex) + 0x3B338D506B6BF097ull) ^
                 0x6A09E667F3BCC909ull;
    h *= k_k2;
    for (uint32_t k = 0; k < count; k++) {
        const vtx_array& a = arrays[k];
        // The key takes the arrays' addresses and layout, not their contents. That is how a batch
        // whose memory was rewritten still finds its entry.
        h = mix(h, uint64_t(reinterpret_cast<uintptr_t>(a.data)));
        h = mix(h, uint64_t(a.stride) | uint64_t(a.type) << 32 | uint64_t(a.size) << 40 | uint64_t(a.attribute) << 48);
    }
    h = mix(h, uint64_t(lo) | range << 32);
    h = mix(h, b);
    // For a plain run, lo and the count already give every index, so hashing them is skipped.
    if (!plain) h = mix(h, vc_hash_plain(index, size_t(b) * 4, h));
    const uint64_t key = h;
    // 4. The data hash, over ranges merged where arrays interleave.
    struct span {
        const uint8_t* start;
        const uint8_t* end;
        uint32_t stride;
    } spans[k_vtx_max_arrays];
    uint32_t spans_n = 0;
    for (uint32_t k = 0; k < count; k++) {
        const vtx_array& a = arrays[k];
        const uint32_t element = nv2a_vtx_element_bytes(a.type, a.size);
        if (!element) continue;
        // This covers both the hash below and the later conversion, which read the same range lo
        // to hi.
        if (!nv2a_vtx_span_ok(a, lo, hi)) return 0;
        const uint8_t* start = a.data + uint64_t(lo) * a.stride;
        const uint8_t* end = a.data + uint64_t(hi) * a.stride + element;
        bool merged = false;
        for (uint32_t s = 0; s < spans_n && !merged; s++) {
            // Arrays of one stride that overlap or touch become one span, so shared bytes are
            // hashed once: at stride 32 over 10 vertices, 12-byte elements at offsets 0 and 12
            // cover 0 to 300 and 12 to 312, merged to 0 to 312.
            if (spans[s].stride != a.stride || start > spans[s].end || end < spans[s].start) continue;
            spans[s].start = start < spans[s].start ? start : spans[s].start;
            spans[s].end = end > spans[s].end ? end : spans[s].end;
            merged = true;
        }
        if (!merged) spans[spans_n++] = {start, end, a.stride};
    }
    uint64_t d = 0x3C6EF372FE94F82Bull;
    for (uint32_t s = 0; s < spans_n; s++) {
        const size_t n = size_t(spans[s].end - spans[s].start);
        // Each span's hash seeds the next, so one value stands for all of them in order.
        d = vc_hash_guest(spans[s].start, n, d);
        g_vc_st[k_vc_bytes_hashed] += n;
    }
    // 5. A hit.
    int32_t found = -1;
    for (int32_t e = g_vc_bucket[key & (k_vc_buckets - 1)]; e >= 0; e = g_vc[e].next)
        if (g_vc[e].key == key) {
            found = e;
            break;
        }
    *wide_out = wide ? 1 : 0;
    *plain_out = plain ? 1 : 0;
    if (found >= 0 && g_vc[found].data_hash == d) {
        nv2a_vc_entry& x = g_vc[found];
        lru_unlink(found);
        lru_push_newest(found);
        x.frame = S.frames;
        g_vc_st[k_vc_hits]++;
        if (x.verify_copy)
            vc_verify(arrays, count, floats_per_vertex, kind, output_count, x.verify_copy, vertex_bytes, plain, wide,
                      "found");
        return x.vbuf;
    }
    // 6. Convert vertices lo..hi.
    if (g_vc_buf_cap < need) {
        // The old contents are not needed, so this frees and allocates anew. The capacity is
        // zeroed first: after a failed allocation the next call tries again instead of writing
        // through a null pointer.
        free(g_vc_buf);
        g_vc_buf_cap = 0;
        g_vc_buf = static_cast<uint8_t*>(malloc(need + 65536));
        if (!g_vc_buf) return 0;
        g_vc_buf_cap = need + 65536;
    }
    float* vertices = reinterpret_cast<float*>(g_vc_buf);
    for (uint64_t v = 0; v < range; v++) vtx_convert(arrays, count, uint32_t(lo + v), vertices + v * floats_per_vertex);
    g_vc_st[k_vc_vertices_converted] += range;
    // 7. The game rewrote the vertex memory of a cached batch: refill it.
    if (found >= 0) {
        nv2a_vc_entry& x = g_vc[found];
        x.data_hash = d;
        lru_unlink(found);
        lru_push_newest(found);
        x.frame = S.frames;
        g_vc_st[k_vc_rewrites]++;
        timed_fill(x.vbuf, g_vc_buf, uint32_t(vertex_bytes), nullptr, 0);
        g_vc_st[k_vc_bytes_uploaded] += vertex_bytes;
        if (x.verify_copy) {
            // The key includes the range and the floats per vertex, so vertex_bytes is what it was
            // when the entry was made, and the indices behind the vertices stay in place.
            memcpy(x.verify_copy, g_vc_buf, vertex_bytes);
            vc_verify(arrays, count, floats_per_vertex, kind, output_count, x.verify_copy, vertex_bytes, plain, wide,
                      "rewritten");
        }
        return x.vbuf;
    }
    // 8. A new key: its index data, relative to lo.
    if (!plain) {
        uint8_t* at = g_vc_buf + vertex_bytes;
        for (uint32_t i = 0; i < output_count; i++) {
            // For a quad list with indices 100 to 103 and lo 100, this writes 0 1 2 2 3 0.
            const uint32_t value = index[input_position(kind, i)] - lo;
            if (wide) {
                memcpy(at + 4 * size_t(i), &value, 4);
            } else {
                const uint16_t v16 = uint16_t(value);
                memcpy(at + 2 * size_t(i), &v16, 2);
            }
        }
    }
    if (s_verify)
        vc_verify(arrays, count, floats_per_vertex, kind, output_count, g_vc_buf, vertex_bytes, plain, wide, "new");
    // 9. Admission on the second miss. Room is made only for a batch that
    // fits the budget at all, and eviction stops once the list is empty.
    uint64_t& seen = g_vc_seen[(key >> 20) & (k_vc_seen - 1)];
    uint32_t buffer = 0;
    // A first miss only leaves its key in seen, so a batch drawn once never pushes out others. The
    // key stays there after admission, so an evicted batch can return on its next miss unless
    // another key took the slot.
    if (seen == key && need <= g_vc_budget) {
        while ((g_vc_n >= uint32_t(k_vc_entries) || g_vc_held + need > g_vc_budget) && g_vc_oldest >= 0)
            evict(g_vc_oldest);
        // The buffer is made before the entry leaves the free list; if that fails, the lists are
        // untouched and the batch goes to the stream buffer.
        const uint32_t made = g_vc_free >= 0 ? G->vbuf_new(0) : 0;
        if (made) {
            const int32_t e = g_vc_free;
            nv2a_vc_entry& x = g_vc[e];
            // Has to come before x.next is overwritten with the bucket link, or the rest of the
            // free list is lost.
            g_vc_free = x.next;
            x.key = key;
            x.data_hash = d;
            x.vbuf = made;
            x.bytes = uint32_t(need);
            x.live = 1;
            x.next = g_vc_bucket[key & (k_vc_buckets - 1)];
            g_vc_bucket[key & (k_vc_buckets - 1)] = e;
            lru_push_newest(e);
            x.frame = S.frames;
            g_vc_held += need;
            g_vc_n++;
            g_vc_st[k_vc_inserts]++;
            if (s_verify) {
                x.verify_copy = static_cast<uint8_t*>(malloc(need));
                // If the copy cannot be allocated, the entry still works and its later hits simply
                // go unchecked.
                if (x.verify_copy) memcpy(x.verify_copy, g_vc_buf, need);
            }
            buffer = made;
        }
    }
    if (!buffer) {
        seen = key;
        buffer = g_vc_stream;
        g_vc_st[k_vc_stream_uses]++;
    }
    // 10. Upload.
    timed_fill(buffer, g_vc_buf, uint32_t(vertex_bytes), plain ? nullptr : g_vc_buf + vertex_bytes,
               uint32_t(index_bytes));
    g_vc_st[k_vc_bytes_uploaded] += need;
    return buffer;
}

// Converts every drawn vertex again from memory and compares it with the stored floats, stopping
// at the first difference. It returns 1 when all match and 0 otherwise, and corrects nothing.
// S.indices must still hold the batch's input indices.
int vc_verify(const vtx_array* arrays, uint32_t count, uint32_t floats_per_vertex, uint32_t kind, uint32_t output_count,
              const uint8_t* converted, size_t index_offset, int plain, int wide, const char* label) {
    if (count == 0) return 1;
    s_checks++;
    int same = 1;
    float fresh[4 * k_vtx_max_arrays];
    for (uint32_t i = 0; i < output_count && i < k_gl_index_max; i++) {
        const uint32_t input = S.indices[input_position(kind, i) % k_gl_index_max];
        uint32_t slot = i;
        if (!plain) {
            if (wide) {
                memcpy(&slot, converted + index_offset + 4 * size_t(i), 4);
            } else {
                uint16_t s16;
                memcpy(&s16, converted + index_offset + 2 * size_t(i), 2);
                slot = s16;
            }
        }
        vtx_convert(arrays, count, input, fresh);
        // A comparison of bits, four floats per array: equal NaNs pass, while 0 and -0 differ.
        if (memcmp(fresh, converted + size_t(slot) * floats_per_vertex * 4, size_t(count) * 16) != 0) {
            // Only the first 20 differences are printed, but the count goes on for the summary
            // below.
            if (s_checks_bad++ < 20)
                fprintf(stderr,
                        "[VCVERIFY] %s: draw %u, vertex %u of %u (index %u) is not what the title's memory holds now\n",
                        label, S.draws, i, output_count, input);
            same = 0;
            break;
        }
    }
    if (s_checks % 50000 == 0)
        fprintf(stderr, "[VCVERIFY] %lu draws checked, %lu differed\n", (unsigned long)s_checks,
                (unsigned long)s_checks_bad);
    return same;
}
