// The draw pipeline's diagnostics: the switches that filter batches, the
// always-on reports (bump passes, depth and viewport set-ups, the surface
// and pipeline census every five seconds, mover positions, the game's sine
// table), the primitive log, the state prints and captures of chosen draws,
// and the count of character-model draws per frame. Every switch is read
// once, at the first batch that consults it. None of them changes what the
// game sees: the filters only leave batches out, and nothing here writes
// guest memory or forces the write-back. GPU thread only.
//
// The pipeline calls, per batch:
//   nv2a_diag_primitive(n)            stages 3-5: the primitive log
//   nv2a_diag_leave_out(n)            stage 9: the filters (and the texgen note)
//   nv2a_diag_leave_out_program(slot) stage 10: the address-register filter
//   nv2a_diag_converted(...)          stage 15: state prints and captures
//   nv2a_diag_before_draw(...)        stage 21: the always-on reports
//   nv2a_diag_xray(...)               stage 22: the see-through draw of movers
//   nv2a_diag_after_draw(slot, n)     stage 23: the dark hunt of a chosen frame
// and, at stage 18, takes the batch's RECOMP_GL_TINTCLIP verdict from
// nv2a_diag_clip_verdict.
//
// Building with VLYN_DRAW_DIAG_OUT defined turns the five calls into
// nothing (the benchmark's second build measures what they cost).
#pragma once

#include "gpu/gfx_diag.h"
#include "gpu/kelvin_state.h"
#include "gpu/vertex_gather.h"

#include <cstdint>

// Where the game keeps the pointer to its table of 4096 (sine, cosine)
// float pairs, in the supported build.
inline constexpr uint32_t k_sintab_pointer = 0x00264BA4;
inline constexpr uint32_t k_sintab_entries = 4096;
inline constexpr uint32_t k_sintab_bytes = k_sintab_entries * 8;

// The executable check's verdict, set by start-up: the game-specific
// reports (the sine table) run only for the supported build.
void nv2a_diag_set_supported_build(bool supported);

// The frame dump's request for a world dump of the batches to come (under
// RECOMP_GL_DUMP_WORLD): file "<prefix>_world_<number>.txt".
void nv2a_diag_world_dump(int number);

// A mover: the program indexes the constant file through the address
// register and the transform mode is a program.
bool nv2a_diag_mover(int slot);

// The checks behind the calls below.
void nv2a_diag_primitive_run(uint32_t vertex_count);
bool nv2a_diag_leave_out_run(uint32_t vertex_count);
bool nv2a_diag_leave_out_program_run(int slot);
void nv2a_diag_converted_run(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t vertex_count,
                             uint32_t quad_kind, uint32_t draw_count);
void nv2a_diag_before_draw_run(int slot, uint32_t draw_count, bool curtain_skipped);
void nv2a_diag_after_draw_run(int slot, uint32_t draw_count);
bool nv2a_diag_xray_run(int slot, const nv2a_vertex_batch& batch, uint32_t mode, uint32_t draw_count);

// RECOMP_GL_TINTCLIP's verdict on the batch converted last (the program run
// on its first 24 vertices): 1 mostly outside the depth range, 0 mostly
// inside, -1 not judged (switch off, fixed function, 2 draw indices or
// fewer, no interpreter).
int nv2a_diag_clip_verdict();
// Whether a program's output z of that value lies outside the depth range
// clip_min..clip_max (z / 16777215 against 0..1 when the range is empty).
bool nv2a_diag_z_clipped(float z, float clip_min, float clip_max);

// The game's sine table against sin and cos (every five seconds of the
// frame clock, and once the store watch armed on it under
// RECOMP_WATCH_SINTAB). Read only for the supported build and only when
// the pointer and the table after it lie in guest RAM.
void nv2a_sintab_check();

// Every five seconds of the frame clock: the surface and pipeline census.
void nv2a_diag_census_report();

#ifdef VLYN_DRAW_DIAG_OUT
inline void nv2a_diag_primitive(uint32_t) {}
// The texgen switches stay: RECOMP_GL_SKIP_TEXGEN is no diagnostic point.
inline bool nv2a_diag_leave_out(uint32_t vertex_count) { return S.xf_mode == 0 && texgen_note(vertex_count); }
inline bool nv2a_diag_leave_out_program(int) { return false; }
inline void nv2a_diag_converted(int, const nv2a_gathered&, const nv2a_vertex_batch&, uint32_t, uint32_t, uint32_t) {}
inline void nv2a_diag_before_draw(int, uint32_t, bool) {}
inline bool nv2a_diag_xray(int, const nv2a_vertex_batch&, uint32_t, uint32_t) { return false; }
inline void nv2a_diag_after_draw(int, uint32_t) {}
#else
inline void nv2a_diag_primitive(uint32_t vertex_count) { nv2a_diag_primitive_run(vertex_count); }
inline bool nv2a_diag_leave_out(uint32_t vertex_count) { return nv2a_diag_leave_out_run(vertex_count); }
inline bool nv2a_diag_leave_out_program(int slot) { return nv2a_diag_leave_out_program_run(slot); }
inline void nv2a_diag_converted(int slot, const nv2a_gathered& g, const nv2a_vertex_batch& batch, uint32_t vertex_count,
                                uint32_t quad_kind, uint32_t draw_count) {
    nv2a_diag_converted_run(slot, g, batch, vertex_count, quad_kind, draw_count);
}
// curtain_skipped: the batch is a full-screen curtain that is left out.
inline void nv2a_diag_before_draw(int slot, uint32_t draw_count, bool curtain_skipped) {
    nv2a_diag_before_draw_run(slot, draw_count, curtain_skipped);
}
// RECOMP_GL_XRAY: a mover batch drawn with depth function always, blending
// and culling off; true when it was drawn so.
inline bool nv2a_diag_xray(int slot, const nv2a_vertex_batch& batch, uint32_t mode, uint32_t draw_count) {
    return nv2a_diag_xray_run(slot, batch, mode, draw_count);
}
inline void nv2a_diag_after_draw(int slot, uint32_t draw_count) { nv2a_diag_after_draw_run(slot, draw_count); }
#endif
