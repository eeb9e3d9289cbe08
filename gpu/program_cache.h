// Program selection: for every draw the program that matches the current
// transform (the game's own vertex program, or the fixed-function transform)
// and the register combiners, from the 2048-slot program cache g_pcache or
// built through the shader services and the back end. A hit costs the
// memoised combiner hash and a short probe; the transform program is decoded
// again only when its words or start slot change. GPU thread only.
#pragma once

#include "gpu/draw_caches.h"
#include "gpu/nv2a_shader_state.h"
#include "gpu/present.h"

#include <cstdint>

// Build times go into presentation's figures: g_hf for the frame (reset
// at each paced flip), g_ht for the whole run.
// Texture stages left out of a draw, by stage and reason (0 disabled, 1 no
// offset, 2 zero size); read by the graphics report.
extern uint32_t g_tex_dead[4][3];
// Key matches whose state differed: each got a program of its own.
extern uint32_t g_pcache_collisions;
// The slot bound last, -1 at start (the draw pipeline's).
extern int g_cur_slot;

// The slot 0..2047 of the current state's program, -1 when none can be made.
int program_for_current();
// The fixed-function path alone.
int ff_program_for_current();
// FNV-1a of the combiner record with its constants (and the alpha function,
// which the text does not depend on) cleared; memoised on the bytes.
uint32_t psh_hash();
// The cleared copy psh_hash hashed last.
const nv2a_psh_state& psh_hash_copy();
// Fills the combiner record's per-draw bytes from the texture stages.
void psh_sync_textures();
// The 30-byte fixed-function key of S.
void nv2a_ff_state_build(nv2a_ff_state* out);
// RECOMP_GL_TEXGEN: texgen left out on this frame.
bool texgen_off();
// Uploads the combiner constants of the slot's program when they changed or
// the program is new to them; 1 when sent, 0 when not.
int psh_consts_send(int slot);
// The back end's program of the two texts under the depth switches (0 on
// failure), timed into g_hf and g_ht.
uint32_t build_program(const char* vertex, const char* fragment, const char* label);
// A new heap text with line inserted after a "#version" line, else first;
// null for a null source or when it cannot be made.
char* splice_define(const char* source, const char* line);
// The Metal pair of a key into RECOMP_GL_DUMP_MSL's folder.
void dump_msl_pair(uint32_t key, const char* vertex, const char* fragment);
long dump_slot();
long dump_big();
// The input register A0 is loaded from (0xFF when none is found).
uint8_t nv2a_a0_source(const nv2a_vsh_prog& prog);
