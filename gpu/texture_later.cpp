// What the draw pipeline calls of the texture cache and of render-to-texture.
// They take their bodies with that component; until then every stage is
// drawn untextured: no render target is found and nothing is uploaded.
#include "gpu/texture_sources.h"

uint32_t surface_texture_for(const nv2a_gl_tex_stage*, float* scale_x, float* scale_y, int* slot) {
    if (scale_x) *scale_x = 1.0f;
    if (scale_y) *scale_y = 1.0f;
    if (slot) *slot = -1;
    return 0;
}

uint32_t upload_texture(const nv2a_gl_tex_stage*) { return 0; }
