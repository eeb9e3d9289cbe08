// The records of the draw-time caches: the program cache that program
// selection fills and the draw pipeline binds from, and the draw pipeline's
// record of the values it last sent to the bound program. GPU thread only:
// no field is atomic and no lock guards them.
#pragma once

#include "gpu/nv2a_shader_state.h"

#include <cstddef>
#include <cstdint>

inline constexpr int k_gl_pcache_slots = 2048;

// FNV-1a over bytes, continuing from h (the basis is k_fnv_basis).
inline constexpr uint32_t k_fnv_basis = 0x811C9DC5u;
inline constexpr uint32_t k_fnv_prime = 16777619u;
inline uint32_t nv2a_fnv1a(uint32_t h, const void* data, size_t length) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; i++) h = (h ^ b[i]) * k_fnv_prime;
    return h;
}

// The kinds of what a program is made from.
inline constexpr uint8_t k_pcache_program = 1;  // the game's transform program
inline constexpr uint8_t k_pcache_ff = 2;       // the fixed-function transform

// One program of the cache. The 32-bit key finds it; what it was made from
// is kept beside the key, so that a hit is a hit of the same state and two
// states whose keys collide get a program each.
struct nv2a_pcache_entry {
    uint32_t key;
    uint32_t used;      // 1 when the entry holds a program
    uint32_t last;      // S.draws at the last hit or at creation
    uint32_t handle;    // the back end's program, 1-based; 0 none
    uint16_t inputs;    // bit i: the program reads vertex attribute i
    uint8_t uses_a0;    // the program indexes constants through A0
    uint8_t a0_source;  // the input register A0 is loaded from; 0xFF none found
    uint32_t clock;     // the constant clock at the program's last constant upload; 0 never
    char* text;         // a listing kept for dumps, or null
    // What the program was made from.
    uint8_t kind;            // k_pcache_program or k_pcache_ff
    uint32_t words_hash;     // program: FNV-1a of the program words
    uint32_t words_slots;    // program: the decoded slot count
    nv2a_ff_state ff;        // fixed function: the 30 bytes
    nv2a_psh_state psh_key;  // the combiner record as hashed (constants cleared)
};

extern nv2a_pcache_entry g_pcache[k_gl_pcache_slots];

// The values last sent to the bound program; reset when another program
// slot is bound.
struct nv2a_last_sent {
    int32_t alpha_func;  // -1: not yet sent
    float alpha_ref;
    float vp_scale[4];
    float vp_offset[4];
    float wide_shift;
    uint32_t target_w, target_h;
    // The combiner constants last uploaded (factor 0 [8], factor 1 [8],
    // final factors 0 and 1), valid when psh_valid is set.
    uint8_t psh_valid;
    uint32_t psh[18];
};
extern nv2a_last_sent g_last;

// One entry of the converted-vertex cache (gpu/vertex_cache.h): a batch's
// vertices in a back-end vertex buffer, on its bucket chain (or the free
// list) and on the list of use from newest to oldest.
struct nv2a_vc_entry {
    uint64_t key;          // the batch's description and index list
    uint64_t data_hash;    // the vertex memory the batch reads
    uint32_t vbuf;         // the back end's vertex buffer, 1-based
    uint32_t bytes;        // vertex bytes + index bytes held
    uint32_t frame;        // S.frames at the last use
    int32_t next;          // bucket chain or free list; -1 ends
    int32_t newer;         // towards the newest; -1 none
    int32_t older;         // towards the oldest; -1 none
    uint32_t live;         // 1 while the entry holds a buffer
    uint8_t* verify_copy;  // the converted data, kept while verifying; else null
};
