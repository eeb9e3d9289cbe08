// The per-batch adjustments of the draw pipeline for the wide picture, the
// HUD and photo mode. The game draws for a 640x480 4:3 screen; with the wide
// picture on, the patches widen the 3D scene in its projection, and this
// module keeps the 2D parts right: flat 2D overlays are squeezed back to
// 4:3 proportions, HUD pieces are moved to the screen edges, full-screen
// fills are widened to the whole frame and scissored panels are shifted.
// The same place of the pipeline leaves out batches: the HUD while it is
// hidden, the test switches' draws and, in photo mode, the draws pinned to
// the screen once the camera has turned.
//
// GPU thread only. The display settings it reads (gpu/display.h) are
// written by other threads and read here without a lock.
#pragma once

#include "gpu/draw_bind.h"
#include "gpu/kelvin_state.h"
#include "gpu/vertex_gather.h"

#include <cstdint>

// The input mask of the pass-through program the game draws its
// pre-transformed screen-space vertices with: "flat" batches in the logs.
inline constexpr uint16_t k_flat_2d_inputs = 0x1F9B;
// The HUD sheet's content value when RECOMP_WIDE_HUD_SHEET names none.
inline constexpr uint32_t k_hud_sheet_content = 0x35732389u;

// The results of the widescreen stage, recomputed for every batch.
extern uint8_t g_wide_squeeze;  // squeeze the batch horizontally by the picture's squeeze
extern float g_wide_ext[4];     // position extent in device coordinates: min x, max x, min y, max y
extern float g_wide_anchor;     // move towards an edge, in half screen widths
extern uint8_t g_wide_fill;     // widen this fixed-function full-screen batch
extern float g_wide_shift;      // horizontal shift in pixels of a scissored panel
// The batch is such a panel, whatever its shift: an exactly centred one
// shifts by 0 and still has its scissor mapped to the squeezed picture.
extern uint8_t g_wide_shifted;
// Kept between batches: the side of the last anchored flat HUD batch
// (-1, 0, +1) and the draw number that may continue it (-1 none).
extern int g_hud_side;
extern int64_t hud_next;

// The batch's place in the shown frame, and the draws of the test texture
// in it.
extern uint32_t g_tidx_frame, g_tidx, g_tidx_cur;
extern uint32_t g_tskip_frame, g_tskip_n;

// Stage 12: whether the batch is left out (the HUD hidden, a test skip, a
// draw pinned to the screen); counts the batch's place in the frame. inputs
// is the input mask of the batch's program.
bool nv2a_batch_left_out(uint16_t inputs);

// Stage 16: the squeeze, the HUD anchor and its chain, the full-screen fill
// and the scissor shift of the converted batch, and their effects on what
// the binding sends: vpScale (bind->squeezed), wideShift and ffMat. program
// says the batch runs the game's transform program rather than the fixed
// function.
void nv2a_wide_stage(uint16_t inputs, bool program, const nv2a_gathered& g, const nv2a_vertex_batch& batch,
                     uint32_t draw_count, nv2a_bind_batch* bind);

// The batch's scissor in pixels of the scaled target (right and bottom
// exclusive): the window clip, mapped into the squeezed picture when the
// batch is squeezed or shifted. The render scale is applied here and
// nowhere else. False when no scissor applies.
bool nv2a_batch_scissor(uint32_t rect[4]);

// Whether stage 0's texture is the game's HUD sheet, by its content value
// (or by its address when RECOMP_WIDE_HUD_SHEET begins with "@").
int wide_hud_sheet();
// Whether HUD pieces are anchored to the screen edges (RECOMP_WIDE_HUD,
// on unless "0").
int wide_hud_on();
// Photo mode's filter: records the draws of the recording frame and, once
// the camera has turned, says 1 for a later draw that matches one of them.
int pin_check();

// The content value of stage 0's 256x256 DXT3 texture as the texture cache
// keeps it: the entry the upload probe finds for the stage, 0 when the
// texture was never uploaded.
uint32_t nv2a_hud_sheet_content(const nv2a_gl_tex_stage& stage);
