// Choice and start of the render back end. Nothing is started at program
// start: the first time the game has told the GPU its surface size, the
// Kelvin handler's call of ensure_ready chooses Metal or OpenGL, brings it
// up, decides the depth convention, the anti-aliasing and the internal
// resolution, opens the shader cache and builds programs ahead from the
// recorded pipeline states, and binds the first surface. Every later
// back-end call goes through G. Everything here but the seed's hand-over
// runs on the GPU thread only.
#pragma once

#include "gpu/nv2a_gfx.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct host_gl_context;

// The active back-end table; null until the back end is up.
extern const nv2a_gfx* G;
extern bool g_ready;                // the back end is up and the first surface bound
extern bool g_is_gl;                // the OpenGL back end is active
extern bool g_windowed;             // frames go to a window (RECOMP_WINDOW and the window open)
extern host_gl_context* g_cgl_ctx;  // the OpenGL back end's context
extern int g_zrev;                  // reversed depth in use
// The anti-aliasing values (g_msaa_max, g_msaa_now, g_msaa_want,
// g_msaa_live, g_smaa_now, g_smaa_want) live with the display settings
// (gpu/display.h): the window's menus write the wishes from their thread.
// Bring-up failures of the OpenGL back end (the end report counts them).
extern int g_gl_init_failures;

// The built-in pipeline-state seed, replayed through the shader cache when
// the back end first comes up. Handed over by main before the GPU thread
// starts.
extern std::atomic<const uint8_t*> g_seed_data;
extern std::atomic<size_t> g_seed_len;
void nv2a_set_shader_seed(const uint8_t* seed, size_t length);
// The seed handed over (null before), and its length.
const uint8_t* nv2a_shader_seed(size_t* length);

// Brings the back end up when it can; idempotent.
void ensure_ready();
// The render scale that RECOMP_GL_SCALE may give, in the window and
// without it alike: a factor from 1 to 8.
inline constexpr int k_gl_scale_min = 1, k_gl_scale_max = 8;
// The internal resolution factor (RECOMP_GL_SCALE, read once): 1 when
// unset, and when the value is refused by the range above.
int gl_scale();
// The start-up choice of SMAA and MSAA.
void aa_start();
// Opens the shader cache and builds programs ahead.
void shader_cache_start();
// Translates the recorded states first..end-1 into the open program cache
// in the active back end's language (decode, emit, key, add, recipes); the
// states that could not be built. *read (when given): those read.
int shader_cache_replay(int first, int end, int* read);
