// The OpenGL back end: the operations table "opengl" (GLSL, images stored
// bottom-up) on the context the graphics core made current on the GPU
// thread. Its programs are looked for among those built ahead, then among
// the driver binaries saved in the shader cache, and only then compiled.
// It smooths the shown frame with SMAA when asked (frames go as they are
// while the pass texts are not in the tree); pipeline_ms and gpu_ms are not
// offered.
#pragma once

#include "gpu/nv2a_gfx.h"

#include <cstdint>

// The constant table.
const nv2a_gfx* nv2a_gfx_gl();
// The OpenGL checks of the graphics core's diagnostics (gpu/nv2a_hooks.h):
// the pending error after a frame or a draw, the bound framebuffer's status.
struct nv2a_gl_checks;
const nv2a_gl_checks* nv2a_gfx_gl_checks();
// The single-sample framebuffer of a live target, its multisample copy
// resolved into it first when that was drawn into; 0 for a bad or dead
// handle. For the draw pipeline's diagnostics.
uint32_t nv2a_gfx_gl_fbo(uint32_t target);
