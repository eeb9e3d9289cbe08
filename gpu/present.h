// Presentation and frame pacing. A frame ends at the game's flip stall after
// drawing or, in a game that never flip-stalls, at a colour clear after
// drawing; present then counts it, paces it to RECOMP_FPS, builds programs
// ahead while the game is idle, applies anti-aliasing wishes, picks the
// target to show and hands it to the window (OpenGL) or to the back end's
// presenter (Metal). Its bookkeeping pass writes the shown picture back
// into the game's colour surface and carries the frame dumps. GPU thread
// only; the counts other threads read are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The target shown last (after SMAA) and the monotonic seconds of that
// frame (read by the draw pipeline).
extern uint32_t g_shown_rt;
extern double g_frame_clock;
// OpenGL errors reported at the end of a frame so far (8 at most).
extern int g_gl_err_reports;

// Whether a frame of w x h pixels may be read back (for the window, the
// write-back or a dump): at most k_frame_bytes_max bytes of 4-byte pixels.
// A larger one (a 4096-pixel surface at RECOMP_GL_SCALE 8 is 32768 pixels a
// side, 4 GiB a buffer) is said once and not read.
inline constexpr uint64_t k_frame_bytes_max = uint64_t(256) << 20;
bool nv2a_frame_fits(uint32_t width, uint32_t height);

// Per texture-cache entry draw counts of this frame and the previous one
// (the draw pipeline counts; presentation rotates them).
inline constexpr int k_gl_tex_slots = 4096;
extern uint32_t g_slot_draws[k_gl_tex_slots];
extern uint32_t g_slot_prev[k_gl_tex_slots];
// Character-model draws of this frame and the previous one.
extern uint32_t g_frame_chars, g_frame_chars_prev;

// Draws whose stage 0 and stage 1 went untextured: disabled, no offset, no
// size (the texture-stage synchronisation counts).
extern uint32_t g_stage_untextured[2][3];

// The pacer's statistics over the run.
struct nv2a_pace_stats {
    uint64_t paced;
    uint64_t late;  // reached the flip after the deadline
    double worst_late_ms;
    uint64_t restarts;
    uint64_t buckets[5];    // flip to flip: < 14, < 19.5, < 30, < 45 ms, longer
    uint64_t let_go_late;   // waits that ended more than 0.5 ms past the deadline
    double worst_let_go_s;  // the worst of those
    double last_flip;       // seconds of the previous flip, 0 before the first
};
extern nv2a_pace_stats g_pace_st;

// Hitches (frames 1.5 periods long or longer) and program building over the
// run; the program choice adds its builds.
struct nv2a_hitch_stats {
    uint64_t hitches, printed;
    uint64_t programs;
    double build_s, worst_build_s;
};
extern nv2a_hitch_stats g_ht;

// What one frame spent, filled by program choice and texture upload and
// reset at each paced flip.
struct nv2a_hitch_frame {
    uint32_t programs, textures, dxt_raw;
    double build_s, worst_build_s, tex_s, ahead_s;
    double pipeline_ms_last;              // the back end's pipeline_ms at the last flip
    double gpu_busy_last, gpu_wait_last;  // its gpu_ms at the last flip
    uint32_t draws_last;                  // draws at the last flip
};
extern nv2a_hitch_frame g_hf;

// show 1: a frame (flip stall, or a colour clear in a game that never
// flip-stalls); 0: the bookkeeping pass of a colour clear once flip stalls
// are in use.
void present(int show);
// Waits until the frame's deadline.
void frame_pace();
// The flip log (RECOMP_GL_FLIPLOG lines from RECOMP_GL_FLIPLOG_AFTER).
void fliplog(const char* tag);
// The shadow state's presents, for the freeze watch.
uint32_t nv2a_gl_progress();
// The presentation part of the GL path's report.
void nv2a_present_report();
// Asks for shots frame dumps, one every `every` frames, from this frame.
void nv2a_gl_dump_burst(int shots, int every);

// The pacer's stored period in seconds: negative while RECOMP_FPS is to be
// read again or no scene has been seen.
double nv2a_pace_period();
// The write-back of the shown picture into the colour surface at guest
// address `surface` (the bookkeeping pass's step, apart for its tests):
// reads the shown target first, then writes g_fbo_w x g_fbo_h pixels of
// bytes_pp bytes, rows color_pitch apart, as far as guest RAM or the
// contiguous window reaches. The rows written.
uint32_t nv2a_write_back(uint32_t surface, uint32_t bytes_pp);
