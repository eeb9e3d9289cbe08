// Render surfaces and clears. The game draws into colour surfaces of its
// own memory, named by guest address and size; each gets a render target
// of the back end, kept in the 16-slot cache g_surf (gpu/kelvin_state.h)
// with least-recently-bound eviction. The bound slot is never evicted and
// the cache is never emptied. GPU thread only, like the shadow state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Surfaces larger than this on a side are never given a target.
inline constexpr uint32_t k_gl_surface_max_side = 4096;

extern uint32_t g_surf_clock;  // incremented at every bind
extern int g_cur_surf;         // slot bound, -1 none
extern uint32_t g_cur_rt;      // back-end target bound, 0 none
// The last bind got no target (the back end refused one, or the surface's
// size is unusable): clears, draws and the frame write-back are skipped
// until a bind succeeds, so that nothing lands in the previous surface.
extern bool g_surf_lost;
extern uint32_t g_fbo_w, g_fbo_h;    // size of the bound surface
extern uint32_t g_fbo_pw, g_fbo_ph;  // the same times gl_scale(): the target's size
// The frame write-back's buffer, g_fbo_w * g_fbo_h * 4 bytes or more; grown,
// never shrunk: the write-back reads the bound target into it (rows as the
// back end returns them) and copies the rows into the surface, unless the
// surface takes the frame as it is read (then the read goes straight into
// guest memory). Null and 0 when the allocation failed (no write-back
// then).
extern uint8_t* g_readback;
extern size_t g_readback_bytes;

// The pass trace of surface binds and draws: on while S.frames is below
// this (0: off). Asked for from other threads (the game's patches).
extern std::atomic<uint32_t> g_pass_trace_until;
// Turns the pass trace on for the frames from the current one to it + n.
void nv2a_gl_trace_frames(int n);

// Makes the surface current, making its target when it has none.
void surface_bind(uint32_t offset, uint32_t width, uint32_t height);
// At the start of every draw and clear: rebinds when the surface registers
// changed, and stamps the bound slot with the draw count and format.
void surface_sync();
// The clear-surface method (bits 0 depth, 1 stencil, 4-7 colour channels).
void do_clear(uint32_t value);
// The clear's colour from the clear-colour word by the surface's colour
// format (its low four bits), as four floats 0..1.
void nv2a_clear_colour(uint32_t clear_color, uint32_t surface_format, float out[4]);
