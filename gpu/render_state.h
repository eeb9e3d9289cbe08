// The render state of a draw: the fixed-function raster state of S condensed
// into the back end's 29-field record, with the few places where the draw
// pipeline changes the game's values (forced and reversed depth, surfaces
// without alpha, polygon offset at the render scale, the window clip as the
// scissor). GPU thread only.
#pragma once

#include "gpu/nv2a_gfx.h"

#include <cstdint>

// The record handed to the back end last (the x-ray draw starts from it).
extern nv2a_render_state g_draw_rs;

// The record for the current batch.
void nv2a_draw_render_state(nv2a_render_state* out);
// Builds the record, keeps it in g_draw_rs and hands it to the back end.
void nv2a_send_render_state();
// The scissor of the window clip in pixels of the game's target (right and
// bottom exclusive), counted in S.window_clip_draws; false when no clip
// applies. The record takes the batch's scissor (gpu/draw_wide.h), which
// maps this one for the wide picture and applies the render scale.
bool nv2a_window_scissor(uint32_t rect[4]);

// RECOMP_GL_DEPTHCENSUS, read with RECOMP_GL_FORCE_DEPTH: the draw
// pipeline's census of depth set-ups is on.
bool nv2a_depth_census_on();

// The fixed-function depth row under reversed depth.
void zrev_row(float out[4]);
// The colour mask for the record: 0 all channels, 0x80000000 none.
uint32_t surf_color_mask();
// Values the back end takes: a depth function outside 0x200-0x207 becomes
// 0x203; a blend factor other than 0 and 0x300-0x308 becomes 1.
uint32_t gl_depth_func(uint32_t value);
uint32_t gl_blend(uint32_t value);
