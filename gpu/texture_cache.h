// The texture cache: for every texture stage a draw samples, a back-end
// texture of the stage's guest memory, found in the 4096-entry table
// g_tcache (gpu/draw_caches.h) by what the stage describes plus a cheap
// sampled hash of its bytes, or made on a miss by decoding every level
// (gpu/tex_decode.h) or handing S3TC blocks to the back end as they are.
// Render targets the game drew earlier are sampled in place of memory
// (render to texture). Presentation keeps the table honest once a frame:
// entries whose contiguous block was freed or reused, and entries rewritten
// in place, lose their textures. GPU thread only; the S3TC workers of the
// decoder write only into the texel buffer of the call that started them.
//
// No byte of a texture is read before the whole span it needs (every level
// of the chain, rows by the pitch for linear formats) is checked, in 64-bit,
// to lie in guest RAM or the contiguous window; a stage that fails binds no
// texture and is counted.
#pragma once

#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_gfx.h"
#include "gpu/texture_sources.h"

#include <cstdint>

// Textures the cache holds on the back end, and their bytes; both move on
// every create and free.
extern uint32_t g_tex_live;
extern uint64_t g_tex_live_bytes;

// The cache's counts over the run.
struct nv2a_tex_stats {
    uint64_t lookups;        // upload_texture calls
    uint64_t created;        // textures made
    uint64_t dxt_direct;     // S3TC textures handed over as blocks
    uint64_t dxt_decoded;    // S3TC textures decoded to texels
    uint64_t own_chain;      // textures uploaded with more than one level
    uint64_t chain_levels;   // the levels those carried
    uint64_t other_sampler;  // misses that found the texture cached, sampled another way
    uint64_t out_of_range;   // stages whose bytes left guest RAM and the window: none bound
    uint64_t failed;         // stages that got no texture for any reason
    uint64_t serial_drops;   // entries emptied at presentation: their block was freed or reused
    uint64_t rewritten;      // entries emptied at presentation: rewritten in place
    uint64_t compared;       // bytes hashed by presentation's content check
};
extern nv2a_tex_stats g_tex_stats;

// Byte size of one level: S3TC blocks rounded up, 1, 2 or 4 bytes a texel
// for the formats the cache uploads, 0 for every other format.
uint32_t tex_bytes(uint32_t format, uint32_t width, uint32_t height);
// The levels the cache uploads for the stage: 1 unless its minification
// filter is a mipmap filter, the format is swizzled or S3TC, the stage
// gives at least two and RECOMP_GL_TITLE_MIPS is not 0; then no more than
// the chain down to 1×1 and the stage's lowest level allow.
uint32_t tex_title_levels(const nv2a_gl_tex_stage* stage);
// The sampler of the stage for that level count, and its key. The key
// ignores RECOMP_GL_TEX_ONESAMPLER; tex_stage_sampler applies it.
uint32_t tex_sampler_params(const nv2a_gl_tex_stage* stage, uint32_t levels, nv2a_tex_params* out);
uint32_t tex_sampler_key(const nv2a_tex_params& params);
uint32_t tex_stage_sampler(const nv2a_gl_tex_stage* stage, uint32_t levels, nv2a_tex_params* out);

// The sampled content hash of `size` bytes (about 64 of them, every one
// under RECOMP_GL_TEXHASH_FULL), the bias variant apart.
uint32_t tex_sample(const uint8_t* bytes, uint32_t format, uint32_t size, bool bias);
// The whole level's hash folded to 32 bits: rows of size / height bytes
// `pitch` apart for linear formats (size / height apart for pitch 0), the
// size bytes in one piece otherwise.
uint32_t tex_verify_hash(const uint8_t* bytes, uint32_t format, uint32_t height, uint32_t pitch, uint32_t size);
// The guest bytes an upload of the stage's level 0 size, format, pitch and
// that many levels reads: the largest end over the chain's levels (each
// level after the one before by tex_bytes) and the sampled bytes; 0 for a
// format the cache does not read.
uint64_t tex_chain_span(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, uint32_t levels);

// The table slot where the probe for a texture of that offset, format and
// size starts; the probe goes on slot by slot until a slot never used.
uint32_t tex_probe_start(uint32_t offset, uint32_t format, uint32_t width, uint32_t height);

// The back end's texture of the most recently drawn valid surface at that
// colour offset whose serial still matches, other than the bound one; 0
// when none (the draw diagnostics tell render targets from memory by it).
uint32_t surface_texture(uint32_t offset);

// Presentation's upkeep of the cache, once a shown frame: entries whose
// contiguous block changed its serial are emptied; then, on a cursor that
// goes round the table, entries used in this or the previous presentation
// are checked within RECOMP_GL_TEXCHECK_KB (1024; 0 or negative: off) of
// hashed bytes, and one whose sampled bytes still match but whose whole
// content changed is emptied as rewritten in place.
void nv2a_tex_upkeep();
// The next entry the content check visits.
uint32_t nv2a_tex_upkeep_cursor();
