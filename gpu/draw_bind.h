// What a draw binds before it draws: the program of its slot (with the reset
// of the values cached for the bound program), the default viewport, the
// uniforms the program uses in their fixed order, the transform constants by
// the constant clock (only the constants changed since the program last
// received them, in runs that absorb short gaps), the viewport uniforms on a
// change, the four texture stages, the fog colour, the combiner constants
// and the alpha test. GPU thread only.
//
// The draw pipeline calls, for each batch, after the vertex upload:
//   nv2a_bind_stage(batch);              program, default viewport, uniforms
//                                        up to the viewport's
//   (the depth and viewport reports)
//   nv2a_bind_textures(batch);           texture stages 0..3
//   (the pass trace)
//   nv2a_bind_fragment_uniforms(batch);  fog colour, combiner constants,
//                                        alpha test
//   then the render state (render_state.h) and the draw.
// The x-ray draw, which sets the alpha function itself, then forgets the
// cached one: g_last.alpha_func = -1.
#pragma once

#include "gpu/kelvin_state.h"

#include <cstdint>

// What the batch's earlier stages decided that these stages take.
struct nv2a_bind_batch {
    int slot = -1;              // program_for_current's slot
    uint32_t draw_indices = 0;  // the draw index count
    bool squeezed = false;      // widescreen squeezes the batch: vpScale x over the squeeze
    float wide_shift = 0.0f;    // widescreen's shift of the batch (wideShift)
    // ffMat's 16 floats when widescreen widened a full-screen fill; null:
    // the shadow state's composite.
    const float* ff_mat = nullptr;
    // RECOMP_GL_TINTCLIP's verdict on the batch's vertices: -1 not judged,
    // 0 mostly inside the depth range, 1 mostly clipped.
    int clip_verdict = -1;
};

// Stage 18: binds the slot's program when it is not the bound one, writes
// the default viewport when the game set none, and sends the uniforms up to
// the transform constants and the viewport's.
void nv2a_bind_stage(const nv2a_bind_batch& batch);
// Stage 19, first part: texture stages 0..3 and their uniforms.
void nv2a_bind_textures(const nv2a_bind_batch& batch);
// Stage 19, second part: fogColor, the combiner constants and the alpha
// test uniforms.
void nv2a_bind_fragment_uniforms(const nv2a_bind_batch& batch);

// The pieces, in the order nv2a_bind_stage runs them.
// Binds the slot's program when it is not the bound one.
void nv2a_bind_program(int slot);
// The viewport of a game that set none: half the bound target's size, y
// flipped; kept in the shadow state until the game sets its own.
void nv2a_default_viewport();
// Sends the transform constants the slot's program has not received.
void nv2a_send_constants(int slot);
// The runs of constants changed since clock: [first, end) pairs into runs
// (at most 96 pairs); their count.
int nv2a_constant_runs(uint32_t clock, int32_t runs[][2]);
// The drawTint of the batch: (1, 0, 1, 1) unless a tint switch applies.
void nv2a_draw_tint(const nv2a_bind_batch& batch, float out[4]);

// The texture sources stage 19 asks: surface_texture_for and upload_texture
// (texture_sources.h) unless others were set; a null table sets those back.
struct nv2a_texture_sources {
    uint32_t (*surface_texture_for)(const nv2a_gl_tex_stage* stage, float* scale_x, float* scale_y, int* slot);
    uint32_t (*upload_texture)(const nv2a_gl_tex_stage* stage);
};
void nv2a_set_texture_sources(const nv2a_texture_sources* sources);
