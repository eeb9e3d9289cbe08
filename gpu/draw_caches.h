// The records of the draw-time caches: the program cache that program
// selection fills and the draw pipeline binds from, the texture cache and
// the converted-vertex cache, the draw pipeline's record of the values it
// last sent to the bound program, and the profile record the pipeline and
// the caches fill under RECOMP_GL_PROFILE. The photo-mode pin globals are
// the display settings' (gpu/display.h). GPU thread only: no field is
// atomic and no lock guards them.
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

// One texture of the texture cache. An emptied entry has offset and
// sample_hash all ones and handle 0; used stays 1 once the slot was filled,
// so that the probe goes on past it.
inline constexpr int k_gl_tcache_slots = 4096;
struct nv2a_tcache_entry {
    int32_t offset;          // the stage's texture offset; -1 when emptied
    uint32_t format;         // colour format code
    uint32_t width, height;  // level 0
    uint32_t pitch;          // 0 for swizzled and block-compressed formats
    uint32_t sample_hash;    // the sampled content hash; all ones when emptied
    uint32_t levels;         // levels uploaded
    uint32_t verify_hash;    // the whole content's hash, folded to 32 bits
    uint32_t hud_hash;       // the content hash of a 256x256 DXT3 texture, else 0
    uint32_t flip;           // S's presents at the last use
    uint32_t draw;           // S's draws at the last use
    uint32_t handle;         // the back end's texture; 0 none
    uint32_t guest_address;  // the resolved address the hashes read
    uint32_t serial;         // the contiguous block's serial at upload; 0 outside the window
    uint32_t sampler;        // the sampler key
    uint32_t bias;           // variant flag: uploaded biased, as a bump source
    uint32_t used;           // 1 once the slot was ever filled
    uint32_t owns;           // 1 when the entry frees its texture
    uint64_t bytes;          // bytes uploaded
    // The guest bytes from guest_address that the upload checked and every
    // later hash of the entry stays inside: all levels, the rows by pitch.
    uint64_t span;
};
extern nv2a_tcache_entry g_tcache[k_gl_tcache_slots];

// The GL profile record (RECOMP_GL_PROFILE): running totals that
// presentation reports as differences per second.
struct nv2a_gl_profile {
    double convert_s;        // converting vertices on the CPU
    double vertex_s;         // uploading vertices
    double const_s;          // uploading constants
    double draw_s;           // in draw calls
    double tex_s;            // in textures
    double state_s;          // sending the render state
    uint32_t draws;          // batches that reached the draw step
    uint32_t const_uploads;  // constant upload calls
    uint32_t prog_switches;  // program binds on a slot change
    uint64_t vertex_bytes;   // vertex bytes uploaded
    uint64_t const_vec4s;    // constant vec4s uploaded
    uint32_t tex_uploads, tex_lookups;
    uint32_t tex_held;  // textures the texture cache holds
    uint64_t tex_bytes_held;
};
extern nv2a_gl_profile g_prof;
