// Presentation's diagnostics beside the frame dumps: the pipeline profile
// report (RECOMP_GL_PROFILE), the pacing log (RECOMP_PACE), the dark-frame
// detector that picks a frame for the draw pipeline to examine
// (RECOMP_GL_DARKHUNT_DROP) and the latch of the draw log
// (RECOMP_GL_DRAW_LOG, RECOMP_GL_DRAW_LOG_SEC). Each switch is read once.
// Nothing here writes guest memory or changes what is shown. GPU thread
// only.
#pragma once

#include <cstdint>

// RECOMP_GL_DARKHUNT_TRIS, read once for both of its readers: the value,
// or -1 when it is unset (or empty). Presentation's drop detector then
// uses 5000 triangles; the draw pipeline's frame pick stays off.
long nv2a_darkhunt_tris();
// The drop detector's threshold: the switch's value, 5000 when unset.
long nv2a_dark_drop_tris();

// The frame the drop detector picked for the draw pipeline to examine
// (frames + 1 at the fall), 0 while none is picked.
extern uint32_t g_dark_pick_frame;

// One mean brightness (R + G + B over the strip / 9216) of a frame that
// reached the threshold: logs it and arms the hunt on a fall from above
// 25 to below 0.45 of the previous mean. True when it armed.
bool nv2a_dark_note(double mean);
// The bookkeeping pass's detector: with RECOMP_GL_DARKHUNT_DROP, while not
// armed and frame_triangles reached the threshold, reads the 64 x 48 strip
// at half height of the bound target and notes its mean.
void nv2a_dark_frame_check();

// The bookkeeping pass's latch of the draw log: arms g_draw_log_flip =
// presents + 1, once, when frame_draws reached RECOMP_GL_DRAW_LOG and
// RECOMP_GL_DRAW_LOG_SEC seconds have passed since the first pass.
void nv2a_draw_log_latch(double seconds_since_first_pass);

// RECOMP_PACE: at most once a second, the "[PACE]" line of frames, draws
// and vertical blanks with their rates.
void nv2a_pace_log(double seconds_since_first_pass);

// RECOMP_GL_PROFILE: at a shown frame at least 1 s after the last report,
// the "[GLPROF]" lines; present_s and pace_s are the seconds presentation
// and pacing took so far.
void nv2a_profile_report(double now, double present_s, double pace_s);

// The vertex cache's line, when the cache is on: its hits, refills, new
// entries, streamed and bypassing batches, evictions, entries and bytes
// held, bytes hashed, vertices converted and bytes uploaded over the run.
// The profile report prints it with "[GLPROF]" every ten seconds, the
// report at the end with "  [GL]".
void nv2a_vc_line(const char* tag, const char* suffix);
