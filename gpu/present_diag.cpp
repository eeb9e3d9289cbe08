/*
 * Turns the counters of the GPU thread into stderr lines and arms two one-shot triggers for the
 * draw pipeline. The dark detector samples a strip of the bound target, compares its mean with the
 * last one noted and leaves a frame number in g_dark_pick_frame; the draw-log latch leaves a
 * present number in g_draw_log_flip. The pacing log and the profile report work on differences:
 * each keeps a copy of the running totals from its last line, prints the change over the elapsed
 * time, then moves the copy forward. That state sits in plain statics without a lock, so calls
 * must stay on one thread.
 */
#include "gpu/present_diag.h"

#include "gpu/backend_choice.h"
#include "gpu/draw_caches.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/surfaces.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "host/switches.h"
#include "kernel/kernel_timer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

uint32_t g_dark_pick_frame;

namespace {

// ---- the dark-frame detector ----

struct dark_state {
    int drop = -1;  // RECOMP_GL_DARKHUNT_DROP, -1 unread
    bool armed = false;
    double previous = -1;  // the last mean noted, -1 none
};
dark_state s_dark;

// ---- the draw-log latch ----

struct latch_state {
    bool read = false;
    long draws = -1;  // RECOMP_GL_DRAW_LOG, -1 off
    double seconds = 0;
};
latch_state s_latch;

// ---- the pacing log ----

struct pace_log_state {
    // -1 until RECOMP_PACE is looked up, then 0 or 1.
    int on = -1;
    double last = -1;
    uint32_t frames = 0, draws = 0;
    uint64_t blanks = 0;
};
pace_log_state s_pace_log;

// ---- the profile report ----

struct profile_state {
    // Both are -1 before their first use. vc_last runs on its own ten-second interval and is moved
    // by report_profile, not with the baselines below.
    double last = -1, vc_last = -1;
    nv2a_gl_profile prof{};
    double pb_time = 0, present_s = 0, pace_s = 0, draw_all_s = 0;
    uint64_t pb_words = 0, tex_compared = 0, tex_rewritten = 0;
    uint32_t frames = 0, draws = 0, triangles = 0, passes = 0;
};
profile_state s_profile;

// The lines over dt seconds since the baselines in p; the vertex cache's
// line when its ten seconds are up.
void report_profile(profile_state& p, double now, double dt, double present_s, double pace_s) {
    const nv2a_gl_profile& c = g_prof;
    const double tex = c.tex_s - p.prof.tex_s, verts = c.convert_s - p.prof.convert_s;
    const double vbo = c.vertex_s - p.prof.vertex_s, uniforms = c.const_s - p.prof.const_s;
    const double draw = c.draw_s - p.prof.draw_s, state = c.state_s - p.prof.state_s;
    const double measured = tex + verts + vbo + uniforms + draw + state;
    // The whole of every batch, as the method handler times it; what the
    // buckets above leave of it is the pipeline's own bookkeeping.
    const double all = nv2a_gl_profile_draw_seconds() - p.draw_all_s;
    // The buckets and the whole-batch time are separate sums, so their difference can dip below
    // zero; it is clamped to keep a negative share out of the report.
    const double outside = std::max(0.0, all - measured);
    const double draws = double(c.draws - p.prof.draws);
    const double present = present_s - p.present_s, pace = pace_s - p.pace_s;
    const double pb = g_pb_time - p.pb_time;
    // Share of wall time in percent: 0.25 s spent over a dt of 2 s gives 12.5. The caller reports
    // at dt >= 1, so the division is sound.
    const auto pc = [dt](double s) { return 100.0 * s / dt; };
    const double frames = double(S.frames - p.frames);
    // Passes can go by without a counted frame; the per-frame figures then print as 0 instead of
    // dividing by zero.
    const double per_frame = frames > 0 ? 1.0 / frames : 0.0;
    fprintf(stderr,
            "[GLPROF] %.0f draws/s | tex %4.1f%%  verts %4.1f%%  vbo %4.1f%%  uniforms %4.1f%%  glDraw %4.1f%%  state "
            "%4.1f%%  (rest %4.1f%%)\n",
            draws / dt, pc(tex), pc(verts), pc(vbo), pc(uniforms), pc(draw), pc(state), pc(outside));
    fprintf(stderr,
            "[GLPROF]   draws in all %4.1f%% (%.1f us each, %.1f us outside the above) | present %4.1f%%  pacing "
            "%4.1f%%\n",
            pc(all), draws > 0 ? all * 1e6 / draws : 0.0, draws > 0 ? outside * 1e6 / draws : 0.0, pc(present),
            pc(pace));
    // The first profile report prints this line at once, as vc_last is still negative. Its figures
    // are run totals, hence the suffix, unlike the per-second rates around it.
    if (p.vc_last < 0 || now - p.vc_last >= 10.0) {
        p.vc_last = now;
        nv2a_vc_line("[GLPROF]  ", " (so far)");
    }
    fprintf(stderr, "[GLPROF]   %.1f fps, %.0f passes/s, %.0f draws and %.0f triangles per frame\n", frames / dt,
            double(S.presents - p.passes) / dt, draws * per_frame, double(S.triangles - p.triangles) * per_frame);
    // The textures held are the cache's own live counts: they stay right
    // however the textures were freed.
    fprintf(stderr,
            "[GLPROF]   per second: %lu KB of vertices, %lu constant vec4s, %u constant uploads, %u program switches, "
            "%u texture uploads, %u texture lookups; %u textures held (%llu MB); %llu KB compared, %u rewritten in "
            "place\n",
            (unsigned long)(double(c.vertex_bytes - p.prof.vertex_bytes) / 1024.0 / dt),
            (unsigned long)(double(c.const_vec4s - p.prof.const_vec4s) / dt),
            unsigned(double(c.const_uploads - p.prof.const_uploads) / dt),
            unsigned(double(c.prog_switches - p.prof.prog_switches) / dt),
            unsigned(double(c.tex_uploads - p.prof.tex_uploads) / dt),
            unsigned(double(c.tex_lookups - p.prof.tex_lookups) / dt), g_tex_live,
            (unsigned long long)(g_tex_live_bytes >> 20),
            (unsigned long long)(double(g_tex_stats.compared - p.tex_compared) / 1024.0 / dt),
            unsigned(double(g_tex_stats.rewritten - p.tex_rewritten) / dt));
    fprintf(stderr,
            "[GLPROF]   pushbuffer walk (decode + backend state machine): %4.1f%% of wall time, %lu K words/s -- "
            "everything not accounted for is the recompiled guest itself\n",
            pc(pb), (unsigned long)(double(g_pb_words - p.pb_words) / 1000.0 / dt));
}

}  // namespace

long nv2a_darkhunt_tris() {
    static bool s_read;
    static long s_value = -1;
    if (!s_read) {
        s_read = true;
        if (switch_given("RECOMP_GL_DARKHUNT_TRIS"))
            s_value = switch_number("RECOMP_GL_DARKHUNT_TRIS", -1, 0, 0xFFFFFFFFLL);
    }
    return s_value;
}

long nv2a_dark_drop_tris() {
    const long v = nv2a_darkhunt_tris();
    // Only the unset marker is replaced: a given 0 stays 0 and lets a frame of any triangle count
    // through.
    return v < 0 ? 5000 : v;
}

bool nv2a_dark_note(double mean) {
    const double was = s_dark.previous;
    fprintf(stderr, "  [DARK] present %u frame %u mean %.1f (was %.1f) tris %u\n", S.presents, S.frames, mean,
            was < 0 ? 0.0 : was, S.frame_triangles);
    // Stored before the decision, so each mean is judged against its direct predecessor. A slow
    // fade of 100, 60, 40 does not arm, since 60 is above 45 and 40 is above 27.
    s_dark.previous = mean;
    // From 100 the hunt arms below 45; from 20 it never does, because the earlier picture was
    // already dark. The -1 of the first call fails the same test. Once armed it stays so for the
    // run, and later falls are just logged.
    if (s_dark.armed || !(was > 25.0) || !(mean < 0.45 * was)) return false;
    s_dark.armed = true;
    g_dark_pick_frame = S.frames + 1;
    fprintf(stderr, "  [DARK] the picture fell from %.1f to %.1f at present %u -- hunting the next frame\n", was, mean,
            S.presents);
    return true;
}

void nv2a_dark_frame_check() {
    if (s_dark.drop < 0) s_dark.drop = switch_present("RECOMP_GL_DARKHUNT_DROP") ? 1 : 0;
    // Frames under the threshold are neither read back nor noted, so the previous mean may come
    // from several frames earlier.
    if (!s_dark.drop || s_dark.armed || long(S.frame_triangles) < nv2a_dark_drop_tris()) return;
    if (!G || !G->target_read || g_cur_rt == 0) return;
    // g_fbo_pw and g_fbo_ph take precedence when nonzero, each falling back on its own.
    const uint32_t w = g_fbo_pw ? g_fbo_pw : g_fbo_w, h = g_fbo_ph ? g_fbo_ph : g_fbo_h;
    // The sizes are unsigned: a target narrower than 64 would make w - 64 wrap to a huge offset.
    // At 640 x 480 the strip starts at x 288, y 216.
    if (w < 64 || h < 48) return;
    static std::vector<uint8_t> s_strip(64 * 48 * 4);
    // A failed read notes nothing, so the previous mean stands for the next comparison.
    if (!G->target_read(g_cur_rt, (w - 64) / 2, h / 2 - 24, 64, 48, 1, s_strip.data())) return;
    uint64_t sum = 0;
    // Adds the first three bytes of each pixel and skips the fourth. 64 * 48 * 3 is 9216, so the
    // mean is per channel and lies between 0 and 255.
    for (size_t i = 0; i < size_t(64) * 48; i++) sum += s_strip[i * 4] + s_strip[i * 4 + 1] + s_strip[i * 4 + 2];
    nv2a_dark_note(double(sum) / 9216.0);
}

void nv2a_draw_log_latch(double seconds_since_first_pass) {
    if (!s_latch.read) {
        s_latch.read = true;
        if (switch_given("RECOMP_GL_DRAW_LOG"))
            s_latch.draws = switch_number("RECOMP_GL_DRAW_LOG", -1, 0, 0xFFFFFFFFLL);
        s_latch.seconds = switch_real("RECOMP_GL_DRAW_LOG_SEC", s_latch.seconds, 0, 86400);
    }
    // A g_draw_log_flip of 0 or more counts as already set and is left alone, which makes the
    // latch fire once.
    if (s_latch.draws < 0 || g_draw_log_flip >= 0) return;
    if (long(S.frame_draws) < s_latch.draws || seconds_since_first_pass < s_latch.seconds) return;
    // Names the coming present, as the draws of the current one have already gone by.
    g_draw_log_flip = long(S.presents) + 1;
}

void nv2a_pace_log(double t) {
    pace_log_state& p = s_pace_log;
    if (p.on < 0) p.on = switch_present("RECOMP_PACE") ? 1 : 0;
    if (!p.on) return;
    if (p.last >= 0 && t - p.last < 1.0) return;
    // The first line has no baseline, so its rates are averages since the first pass; at t = 0 the
    // rate helper gives 0.
    const double dt = p.last >= 0 ? t - p.last : t;
    // Relaxed order is enough: the count is just printed and no other data is read on the strength
    // of it.
    const uint64_t blanks = g_vblank_count.load(std::memory_order_relaxed);
    const auto rate = [dt](double n) { return dt > 0 ? n / dt : 0.0; };
    fprintf(stderr, "[PACE] t=%6.1fs frames=%-7u (%5.1f/s) draws=%-8u (%6.0f/s) vbl=%-7lu (%5.1f/s)\n", t, S.frames,
            rate(double(S.frames - p.frames)), S.draws, rate(double(S.draws - p.draws)), (unsigned long)blanks,
            rate(double(blanks - p.blanks)));
    // The baselines move only when a line is printed, so the next rates cover the whole gap,
    // however long it was.
    p.last = t;
    p.frames = S.frames;
    p.draws = S.draws;
    p.blanks = blanks;
}

void nv2a_profile_report(double now, double present_s, double pace_s) {
    if (!g_prof_on) return;
    profile_state& p = s_profile;
    const double dt = now - p.last;
    // The first call has no baseline: it prints nothing and just records one below.
    if (p.last >= 0 && dt < 1.0) return;
    if (p.last >= 0) report_profile(p, now, dt, present_s, pace_s);
    p.last = now;
    // Must come after the report, which subtracts these values. A counter newly added to
    // report_profile needs its baseline saved here too, or its rate would be taken over the whole
    // run.
    p.prof = g_prof;
    p.pb_time = g_pb_time;
    p.pb_words = g_pb_words;
    p.present_s = present_s;
    p.pace_s = pace_s;
    p.draw_all_s = nv2a_gl_profile_draw_seconds();
    p.tex_compared = g_tex_stats.compared;
    p.tex_rewritten = g_tex_stats.rewritten;
    p.frames = S.frames;
    p.draws = S.draws;
    p.triangles = S.triangles;
    p.passes = S.presents;
}

void nv2a_vc_line(const char* tag, const char* suffix) {
    if (g_vc_on != 1) return;
    const uint64_t* st = g_vc_st;
    // The shifts by 20 and the division by 1000 round down, so amounts under 1 MB or 1000 vertices
    // show as 0.
    fprintf(stderr,
            "%s vertex cache%s: %llu hits, %llu refilled, %llu new, %llu streamed, %llu converted past it, %llu "
            "evicted; %u entries, %llu MB held; %llu MB hashed, %llu K vertices converted, %llu MB uploaded\n",
            tag, suffix, (unsigned long long)st[k_vc_hits], (unsigned long long)st[k_vc_rewrites],
            (unsigned long long)st[k_vc_inserts], (unsigned long long)st[k_vc_stream_uses],
            (unsigned long long)st[k_vc_bypass], (unsigned long long)st[k_vc_evictions], g_vc_n,
            (unsigned long long)(g_vc_held >> 20), (unsigned long long)(st[k_vc_bytes_hashed] >> 20),
            (unsigned long long)(st[k_vc_vertices_converted] / 1000),
            (unsigned long long)(st[k_vc_bytes_uploaded] >> 20));
}
