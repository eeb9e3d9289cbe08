// Where a draw's texture stages get their textures: a render target that
// holds the stage's image, else the texture cache's upload of the stage's
// guest memory. GPU thread only.
#pragma once

#include "gpu/kelvin_state.h"
#include "gpu/tex_decode.h"

#include <cstdint>

// g_upload_bias_bg (gpu/tex_decode.h) is 1 while upload_texture decodes a
// bump source's texels biased; the draw pipeline sets it around the call only.

// The back end's texture of a live render target holding the stage's image,
// 0 when none: *slot is its surface slot (-1 none), the scales (1, 1) for
// swizzled and compressed formats, else one over the surface's size.
uint32_t surface_texture_for(const nv2a_gl_tex_stage* stage, float* scale_x, float* scale_y, int* slot);
// The stage's image through the texture cache; 0 when it cannot be made.
uint32_t upload_texture(const nv2a_gl_tex_stage* stage);
