/*
 * Finishes a frame at the flip. A shown pass rolls the per-frame counters, builds ahead on a quiet
 * frame, waits for the pacing deadline, takes up changed SMAA and MSAA wishes and hands the
 * picture to the window and the back end. Shown or not, a pass then goes on to the diagnostics,
 * the frame dump and the write-back into guest memory, and publishes its count last, so a thread
 * that waits on that count finds the surface already written. Deadlines run on the wait clock,
 * reports and dump times on the monotonic one. Wishes and dump bursts from other threads arrive
 * through atomics.
 */
#include "gpu/present.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/device_words.h"
#include "gpu/display.h"
#include "gpu/draw.h"
#include "gpu/draw_diag.h"
#include "gpu/gfx_diag.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/pb_walk.h"
#include "gpu/present_diag.h"
#include "gpu/surfaces.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "host/clock.h"
#include "host/switches.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The target handed on at the last shown pass, after SMAA; a pass that shows nothing leaves it as
// it was.
uint32_t g_shown_rt;
double g_frame_clock;
int g_gl_err_reports;
// Runs up over one shown frame; present copies it to g_slot_prev and clears it, so the dump reads
// the counts of a finished frame.
uint32_t g_slot_draws[k_gl_tex_slots];
uint32_t g_slot_prev[k_gl_tex_slots];
uint32_t g_frame_chars, g_frame_chars_prev;
uint32_t g_stage_untextured[2][3];
nv2a_pace_stats g_pace_st;
nv2a_hitch_stats g_ht;
nv2a_hitch_frame g_hf;
// S.presents for other threads, stored with release once the write-back is done. g_nv2a_frames
// below is S.frames, stored before pacing, so the two move at different points of a pass.
std::atomic<uint32_t> g_nv2a_flips{0};
std::atomic<uint32_t> g_nv2a_frames{0};

namespace {

// The clock the sleeps and deadlines use. Values from mono_now must not be mixed with these: the
// pace state and last_flip hold wait_now times, s_first_pass a mono_now time.
double wait_now() { return double(host_wait_clock_now_ns()) / double(k_ns_per_s); }
double mono_now() { return double(host_monotonic_ns()) / double(k_ns_per_s); }

// ---- pacing ----

struct pace_state {
    double period = -1;  // seconds; negative: RECOMP_FPS to be read again
    // A wait_now time; 0 until the first paced frame, which then starts the schedule from its own
    // arrival.
    double deadline = 0;
    uint32_t draws = 0;  // at the previous call
    bool scene = false;  // a call has seen 100 draws since the one before
    int vblank = -1;     // RECOMP_PACE_VBLANK, -1 unread
    // False until one paced frame has left its time in last_flip, so the first interval is not
    // measured from nothing.
    bool flipped = false;
    bool slack = false;
};
pace_state s_pace;

// Fills the buffer and answers it, so the call can stand among fprintf's arguments. It is an empty
// string when there is neither a pipeline clock nor time spent building ahead; the second part is
// appended only if the first fitted.
const char* pipeline_suffix(char* buffer, size_t capacity, double pipeline_ms, double ahead_ms) {
    int n = 0;
    buffer[0] = 0;
    if (G && G->pipeline_ms) n = snprintf(buffer, capacity, ", pipelines %.1f ms", pipeline_ms);
    if (ahead_ms > 0 && n >= 0 && size_t(n) < capacity)
        snprintf(buffer + n, capacity - size_t(n), ", %.1f ms building ahead", ahead_ms);
    return buffer;
}

// Splits one long interval into its known parts. The back end gives running totals, so the values
// noted at the last reset are taken off. With dt 40, 10 ms of programs, 5 of textures, none ahead
// and 3 of pipelines, the rest is 22 ms; it is held at 0 when the parts add up to more than dt.
// The GPU times are printed but not taken off.
void hitch_line(double dt, uint32_t draws) {
    double pipe = 0, busy = 0, waited = 0;
    if (G && G->pipeline_ms) pipe = G->pipeline_ms() - g_hf.pipeline_ms_last;
    char gpu[96] = "";
    if (G && G->gpu_ms) {
        G->gpu_ms(&busy, &waited);
        snprintf(gpu, sizeof gpu, " (GPU busy %.1f ms, waited for %.1f)", busy - g_hf.gpu_busy_last,
                 waited - g_hf.gpu_wait_last);
    }
    const double build = g_hf.build_s * 1000, tex = g_hf.tex_s * 1000, ahead = g_hf.ahead_s * 1000;
    const double rest = std::max(0.0, dt - build - tex - ahead - pipe);
    char suffix[96];
    fprintf(stderr,
            "[HITCH] frame %u: %.1f ms flip to flip, %u draws | %u programs built in %.1f ms (worst %.1f)%s | %u "
            "textures new, %.1f ms in textures | %.1f ms the rest%s | %u of the new textures DXT as they are\n",
            S.frames, dt, draws, g_hf.programs, build, g_hf.worst_build_s * 1000,
            pipeline_suffix(suffix, sizeof suffix, pipe, ahead), g_hf.textures, tex, rest, gpu, g_hf.dxt_raw);
}

// The frame's accumulators start again; the back end's running totals are
// noted so the next frame sees its own growth.
void reset_frame_accumulators() {
    // Cleared first, since the lines below store the new starting points in the same structure.
    g_hf = nv2a_hitch_frame{};
    g_hf.draws_last = S.draws;
    if (G && G->pipeline_ms) g_hf.pipeline_ms_last = G->pipeline_ms();
    if (G && G->gpu_ms) G->gpu_ms(&g_hf.gpu_busy_last, &g_hf.gpu_wait_last);
}

// Sleeps towards the deadline and spins the rest, keeping the vertical
// blanks flowing while the service is on.
void wait_for(double deadline) {
    // Read at the first wait and kept; any number but 0 counts as on.
    if (s_pace.vblank < 0)
        s_pace.vblank = switch_number("RECOMP_PACE_VBLANK", 1, k_switch_min, k_switch_max) != 0 ? 1 : 0;
    // The guest lock is let go for the sleep and the spin alike, so the guest's threads are not
    // held up by the pacing; what the drop answered must go back to the retake at the end.
    const int held = xbox_guest_lock_drop();
    // The last 1.2 ms are left to the spin, because a sleep may wake later than asked.
    const double target = deadline - 0.0012;
    double now = wait_now();
    while (now < target) {
        // With the service on, steps of at most 1 ms keep the blanks coming: 5.4 ms to go is five
        // full steps and one of 0.4 if each sleep is exact. Without it a single sleep covers the
        // whole way and the loop is left.
        const double step = s_pace.vblank ? std::min(0.001, target - now) : target - now;
        host_wait_clock_sleep_ns(uint64_t(step * 1e9));
        if (s_pace.vblank) xbox_nv2a_vblank_service();
        now = wait_now();
        if (!s_pace.vblank) break;
    }
    while ((now = wait_now()) < deadline)
        if (s_pace.vblank) xbox_nv2a_vblank_service();
    // Half a millisecond of overrun is tolerated. This counts frames that came in time and were
    // held too long, apart from the ones frame_pace finds late on arrival.
    if (now > deadline + 0.0005) {
        g_pace_st.let_go_late++;
        g_pace_st.worst_let_go_s = std::max(g_pace_st.worst_let_go_s, now - deadline);
    }
    xbox_guest_lock_retake(held);
}

// Each upper edge belongs to the next bucket: 16.7 ms falls in 1, 33.3 ms in 3. The report's
// wording names these edges, so the two must change together.
int bucket_of(double ms) {
    if (ms < 14) return 0;
    if (ms < 19.5) return 1;
    if (ms < 30) return 2;
    if (ms < 45) return 3;
    return 4;
}

// ---- the write-back ----

std::vector<uint8_t> s_read;     // the target as read, when scaled larger than the readback buffer
std::vector<uint8_t> s_row;      // a surface row made from the frame (sampled, or 16-bit)
std::vector<uint8_t> s_present;  // the frame handed to the window

// ---- frame dumps ----

struct dump_switches {
    bool read = false;
    const char* prefix = nullptr;
    long after = 0, every = 90, min_3d = 0, min_tris = 0, min_chars = 0, max = 24;
    double secs = 0;
    bool shown = false, pairs = false;
};
dump_switches s_dsw;
int s_dumps;       // frame dumps taken
int s_files;       // colour files written (the numbers of dump_fbo)
// Set only by a dump that was not itself the second of a pair, so pairs do not chain.
bool s_pair_next;  // the pass after a dump dumps too
int s_burst_shots, s_burst_every = 1;
uint32_t s_burst_from;
// A burst asked for from another thread (the game's patches ask from the
// guest thread): shots in bits 0-7, the period in bits 8-30, bit 31 set,
// the frame it starts from in bits 32-63; 0 none. The GPU thread takes it
// at its next dump check.
std::atomic<uint64_t> s_burst_request{0};
// 23 bits, so that the period shifted up by 8 ends at bit 30, just below the mark in bit 31.
constexpr uint32_t k_burst_every_max = 0x7FFFFF;
// The masks in burst_due leave this bit out of the shots, the period and the frame.
constexpr uint64_t k_burst_asked = uint64_t(1) << 31;
// Set by the first pass that gets past present's entry tests; the zero point of
// RECOMP_GL_DUMP_SECS and of the times given to the logs.
double s_first_pass = -1;
uint32_t s_prev_triangles;

void read_dump_switches() {
    s_dsw.read = true;
    s_dsw.prefix = switch_text("RECOMP_GL_DUMP_FB");
    s_dsw.after = switch_number("RECOMP_GL_DUMP_AFTER", 0, 0, 0xFFFFFFFFLL);
    s_dsw.every = switch_number("RECOMP_GL_DUMP_EVERY", 90, 0, 0xFFFFFFFFLL);
    // dump_due takes a remainder by this number, so 0 must not get through.
    if (s_dsw.every == 0) s_dsw.every = 90;
    s_dsw.min_3d = switch_number("RECOMP_GL_DUMP_3D", 0, 0, 0xFFFFFFFFLL);
    s_dsw.min_tris = switch_number("RECOMP_GL_DUMP_TRIS", 0, 0, 0xFFFFFFFFLL);
    s_dsw.min_chars = switch_number("RECOMP_GL_DUMP_CHARS", 0, 0, 0xFFFFFFFFLL);
    s_dsw.max = switch_number("RECOMP_GL_DUMP_MAX", 24, 1, 72, switch_outside::takes_nearer_end);
    s_dsw.secs = switch_real("RECOMP_GL_DUMP_SECS", 0, 0, 86400);
    s_dsw.shown = switch_present("RECOMP_GL_DUMP_SHOWN");
    s_dsw.pairs = switch_present("RECOMP_GL_DUMP_PAIRS");
}

bool burst_due() {
    // The exchange takes each request once, and a new one replaces whatever is left of the burst
    // before it. The acquire pairs with the release store in nv2a_gl_dump_burst.
    if (const uint64_t r = s_burst_request.exchange(0, std::memory_order_acquire)) {
        s_burst_shots = int(r & 0xFF);
        s_burst_every = int((r >> 8) & k_burst_every_max);
        s_burst_from = uint32_t(r >> 32);
    }
    if (s_burst_shots <= 0) return false;
    // A burst from frame 100 with a period of 3 is due in frames 100, 103, 106. The period is
    // never 0 here: it starts at 1 and a request carries at least 1.
    if ((S.frames - s_burst_from) % uint32_t(s_burst_every) != 0) return false;
    s_burst_shots--;
    return true;
}

// The order matters: at the maximum nothing more is taken, and the second pass of a pair goes
// before the burst, so it uses up none of the burst's shots.
bool dump_due() {
    if (s_dumps >= s_dsw.max) return false;
    if (s_pair_next) return true;
    if (burst_due()) return true;
    // All the conditions must hold in the same pass. With a period of 90 and RECOMP_GL_DUMP_AFTER
    // at 100, present 90 is too early and 180 is the first that can dump.
    return S.presents % uint32_t(s_dsw.every) == 0 && long(S.presents) >= s_dsw.after &&
           long(S.scene_draws) >= s_dsw.min_3d && long(S.frame_triangles) >= s_dsw.min_tris &&
           long(g_frame_chars_prev) >= s_dsw.min_chars && mono_now() - s_first_pass >= s_dsw.secs;
}

void write_slots_file(int number) {
    char path[1024];
    snprintf(path, sizeof path, "%s_slots_%03d.txt", s_dsw.prefix, number);
    FILE* f = fopen(path, "w");
    if (!f) {
        // The tag leaves out the number, so each failed slots file asks with the same one.
        char tag[1024];
        snprintf(tag, sizeof tag, "%s_slots_", s_dsw.prefix);
        if (dump_failure_first(tag)) fprintf(stderr, "  [GL] could not write %s\n", path);
        return;
    }
    fprintf(f, "# frame at present %u, %u draws this frame\n", S.presents, S.frame_draws);
    for (int i = 0; i < k_gl_tex_slots; i++)
        if (g_slot_prev[i]) fprintf(f, "%d %u\n", i, g_slot_prev[i]);
    fclose(f);
}

// The draw ring's records of the frame being dumped, oldest first.
void ring_lines() {
    // The smallest of the three keeps the loop off records never made, records already overwritten
    // and draws of earlier frames.
    uint32_t n = std::min<uint32_t>({uint32_t(k_draw_ring), g_draw_ring_count, S.frame_draws});
    fprintf(stderr, "  [GL] last %u draws of the frame (oldest first):\n", n);
    // Counts in draws ever recorded and wraps only for the lookup: with 10 recorded and 3 wanted
    // it visits 7, 8 and 9, the oldest first.
    for (uint32_t i = g_draw_ring_count - n; i != g_draw_ring_count; i++) {
        const nv2a_draw_record& r = g_draw_ring[i % k_draw_ring];
        char extent[96] = " (no position extent)";
        // A minimum above its maximum marks a draw with no extent; a single point, where both are
        // equal, is still printed.
        if (r.min_x <= r.max_x && r.min_y <= r.max_y)
            snprintf(extent, sizeof extent, " x %.1f..%.1f y %.1f..%.1f", double(r.min_x), double(r.max_x),
                     double(r.min_y), double(r.max_y));
        fprintf(stderr,
                "  [GL]   draw %u: prim %u %u indices, tex0 %08X %ux%u, blend %u %04X/%04X, depth %u write %u, alpha "
                "test %u, combiners %X%s\n",
                r.draw, r.primitive, r.draw_count, r.tex0_offset, r.tex0_width, r.tex0_height, r.blend, r.blend_src,
                r.blend_dst, r.depth_test, r.depth_write, r.alpha_test, r.combiner_control, extent);
    }
}

// Without a prefix it leaves before dump_due, so a burst request stays waiting. The dump number
// names the slots file, while the colour files count on their own in s_files, as one dump can
// write several.
void frame_dump() {
    if (!s_dsw.read) read_dump_switches();
    if (!s_dsw.prefix || !s_dsw.prefix[0]) return;
    // Kept before s_pair_next is set again: a dump arms the next pass, and that pass, seeing pair
    // true, disarms it.
    const bool pair = s_pair_next;
    if (!dump_due()) return;
    s_pair_next = s_dsw.pairs && !pair;
    const int number = s_dumps++;
    ring_lines();
    char prefix[1024];
    if (s_dsw.shown) {
        // The same choice present makes: the presented slot if it is valid, else what is bound.
        // The bound surface may be none (negative), and then the bound target is dumped without a
        // surface record.
        const int slot = (g_present_slot >= 0 && g_present_slot < k_gl_surf_slots && g_surf[g_present_slot].valid)
                             ? g_present_slot
                             : g_cur_surf;
        const nv2a_surf_slot* s = slot >= 0 ? &g_surf[slot] : nullptr;
        fprintf(stderr, "  [GL] shown at this flip: slot %d = surface %08X %ux%u (frame %u, %d shown)\n", slot,
                s ? s->offset : 0, s ? s->width : 0, s ? s->height : 0, S.frames, number + 1);
        const uint32_t plain = s ? s->target : g_cur_rt;
        snprintf(prefix, sizeof prefix, "%s_shown_", s_dsw.prefix);
        dump_fbo(plain, prefix, &s_files, 72);
        // The plain target comes before SMAA and g_shown_rt after it; when they are the same, one
        // file is enough.
        if (g_shown_rt && g_shown_rt != plain) {
            snprintf(prefix, sizeof prefix, "%s_shown_aa_", s_dsw.prefix);
            dump_fbo(g_shown_rt, prefix, &s_files, 72);
        }
    } else {
        for (int i = 0; i < k_gl_surf_slots; i++) {
            if (!g_surf[i].valid) continue;
            snprintf(prefix, sizeof prefix, "%s_s%d_", s_dsw.prefix, i);
            dump_fbo(g_surf[i].target, prefix, &s_files, 72);
        }
    }
    write_slots_file(number);
    nv2a_diag_world_dump(number);
}

// The seconds presentation and pacing took, for the profile report.
double s_present_s, s_pace_s;
// Adds the time from its making to the end of its scope, early returns included. The pacing timer
// lives inside present's, so s_present_s contains s_pace_s as well.
struct profile_time {
    double* total;
    double start = g_prof_on ? mono_now() : 0.0;
    ~profile_time() {
        if (g_prof_on) *total += mono_now() - start;
    }
};

// ---- the flip log ----

struct fliplog_state {
    bool read = false;
    long lines = 0, after = 0;
    uint32_t draws = 0;
};
fliplog_state s_fl;

}  // namespace

// The product is made in 64 bits: 65536 by 65536 would wrap to 0 in 32 and pass. The message is
// printed for the first refusal alone, though each one answers false.
bool nv2a_frame_fits(uint32_t width, uint32_t height) {
    static bool s_said;
    if (uint64_t(width) * height * 4 <= k_frame_bytes_max) return true;
    if (!s_said) {
        s_said = true;
        fprintf(stderr,
                "  [GL] a frame of %ux%u is too large to show or read back (more than %llu MB): the window keeps its "
                "last picture and nothing is written back\n",
                width, height, (unsigned long long)(k_frame_bytes_max >> 20));
    }
    return false;
}

// The raw state: 0 means pacing is off, and a negative value that the rate is not settled yet, so
// a caller must test the sign before using it as seconds.
double nv2a_pace_period() { return s_pace.period; }

// Lets frames go without a wait until one call sees 100 draws or more since the call before; from
// then on each flip is held to a schedule one period apart, and the interval between flips is
// measured.
void frame_pace() {
    if (s_pace.period < 0) {
        // 0 turns pacing off; a rate below one frame a second would hold
        // the GPU thread for longer than a second a frame.
        const double fps = switch_real_or_zero("RECOMP_FPS", 60.0, 1.0, 1000.0);
        s_pace.period = fps > 0 ? 1.0 / fps : 0.0;
    }
    const uint32_t d = S.draws - s_pace.draws;
    s_pace.draws = S.draws;
    if (!s_pace.scene) {
        if (d < 100) {
            // The sign is the mark to read the switch again: 1/60 becomes -1/60. With pacing off
            // the value is a zero, which the test above does not take as negative.
            s_pace.period = -s_pace.period;
            return;
        }
        s_pace.scene = true;
    }
    if (s_pace.period <= 0) return;
    if (!s_pace.slack) {
        // The pacer sleeps in 1 ms steps; the default slack would stretch
        // each of them.
        host_fine_timer_slack();
        s_pace.slack = true;
    }
    const double period = s_pace.period;
    const double now = wait_now();
    // The first frame, or one more than a second behind the old deadline, starts a new schedule
    // from now. Otherwise the next deadline is counted from the last one and not from the arrival,
    // so small errors do not add up.
    const double base = (s_pace.deadline == 0 || s_pace.deadline < now - 1.0) ? now : s_pace.deadline;
    s_pace.deadline = base + period;
    g_pace_st.paced++;
    // A late frame is not held at all, and the schedule stays as it is, so the frames after it can
    // catch up.
    if (s_pace.deadline < now) {
        g_pace_st.late++;
        g_pace_st.worst_late_ms = std::max(g_pace_st.worst_late_ms, (now - s_pace.deadline) * 1000);
    }
    // More than four periods behind (about 67 ms at 60 frames a second) the lost time is given up,
    // as making it good would send out a rush of unpaced frames.
    if (now > s_pace.deadline + 4 * period) {
        g_pace_st.restarts++;
        s_pace.deadline = now + period;
    } else if (now < s_pace.deadline) {
        wait_for(s_pace.deadline);
    }
    // Read after the wait, so the interval runs from one release to the next and includes the time
    // held.
    const double now2 = wait_now();
    if (s_pace.flipped) {
        const double dt = (now2 - g_pace_st.last_flip) * 1000;
        g_pace_st.buckets[bucket_of(dt)]++;
        // dt is in milliseconds and the period in seconds, so this is one and a half periods: 25
        // ms at 60 frames a second.
        if (dt >= period * 1500) {
            g_ht.hitches++;
            // After 200 lines only each fiftieth hitch is printed, while all of them are counted.
            if (g_ht.printed < 200 || g_ht.hitches % 50 == 0) {
                g_ht.printed++;
                hitch_line(dt, S.draws - g_hf.draws_last);
            }
        }
    }
    // Must follow hitch_line, which reads the totals of the interval that just ended.
    reset_frame_accumulators();
    g_pace_st.last_flip = now2;
    s_pace.flipped = true;
}

// Copies the bound target into the guest's surface and answers the rows written, 0 when nothing
// was. bytes_pp must be 4 or 2: it divides the pitch, and any value but 4 is written as 5:6:5.
uint32_t nv2a_write_back(uint32_t surface, uint32_t bytes_pp) {
    if (!G || !G->target_read || !g_readback || g_cur_rt == 0 || g_fbo_w == 0 || g_fbo_h == 0) return 0;
    const uint32_t scale = uint32_t(std::max(1, gl_scale()));
    const uint32_t pw = g_fbo_pw ? g_fbo_pw : g_fbo_w, ph = g_fbo_ph ? g_fbo_ph : g_fbo_h;
    if (!nv2a_frame_fits(pw, ph)) return 0;
    const uint32_t pitch = S.color_pitch ? S.color_pitch : g_fbo_w * bytes_pp;
    // The narrowest of surface, target and pitch, so that a row never runs into the next one. A
    // surface 640 wide with a pitch of 2048 at 4 bytes a pixel gives 512 columns.
    const uint32_t cols = std::min({g_fbo_w, pw / scale, pitch / bytes_pp});
    const uint32_t rows = std::min(g_fbo_h, ph / scale);
    if (rows == 0 || cols == 0) return 0;
    uint8_t* const base = xbox_GetMemoryOffset();
    const uint64_t length = uint64_t(cols) * bytes_pp;
    // The whole surface checked at once; only a surface that runs into
    // memory it may not write is checked row by row, up to that row.
    const uint64_t span = uint64_t(rows - 1) * pitch + length;
    // The last row counts for its pixels only, so padding after it need not be writable: 480 rows
    // of 2560 bytes are 1,228,800. The sum is made in 64 bits to catch a surface that would pass
    // the end of the 4 GB space.
    const bool whole = uint64_t(surface) + span <= 0x100000000ull && guest_data_span_writable(surface, span);
    // A 32-bit surface at scale 1 whose rows are the frame's, one after
    // another, is the frame itself: the back end reads it straight into
    // guest memory, top row first (a back end that keeps its rows
    // bottom-up is asked to turn them, and may decline; then it is not
    // asked again).
    static bool s_turn_declined = false;
    if (whole && bytes_pp == 4 && scale == 1 && cols == pw && rows == ph && pitch == pw * 4 &&
        !(G->flip_y && s_turn_declined)) {
        const int flag = G->flip_y ? k_nv2a_read_bgra | k_nv2a_read_top_first : k_nv2a_read_bgra;
        uint8_t* const to = base + surface;
        if (device_write_guest_through([&] { return G->target_read(g_cur_rt, 0, 0, pw, ph, flag, to); })) return rows;
        // A back end that was not asked to turn the rows has failed at a plain read, so the
        // buffered way is not tried after it.
        if (!G->flip_y) return 0;
        s_turn_declined = true;
    }
    // Otherwise the frame is read into the readback buffer (at a scale
    // above 1 it is larger than the surface, and is read into a buffer of
    // its own) and copied once into the surface: at scale s surface row y
    // is the target's row y * s from the top, which a back end that reads
    // bottom-up (flip_y) returns as row ph - 1 - y * s, and its pixels
    // every s-th. A 32-bit row at scale 1 goes as it is; any other is made
    // in a row of its own first (every s-th pixel, or 5:6:5).
    const size_t frame_bytes = size_t(pw) * ph * 4;
    uint8_t* frame = g_readback;
    if (frame_bytes > g_readback_bytes) {
        s_read.resize(frame_bytes);
        frame = s_read.data();
    }
    // The bound target holds the surface the bytes land in; a slot shown
    // instead belongs to another surface.
    if (!G->target_read(g_cur_rt, 0, 0, pw, ph, k_nv2a_read_bgra, frame)) return 0;
    const bool as_read = bytes_pp == 4 && scale == 1;
    if (!as_read) s_row.resize(size_t(length));
    uint32_t written = 0;
    for (uint32_t y = 0; y < rows; y++) {
        const uint64_t at = uint64_t(surface) + uint64_t(y) * pitch;
        // Stops at the first row that may not be written; the rows above it stay written and are
        // the count answered.
        if (!whole && (at + length > 0x100000000ull || !guest_data_span_writable(uint32_t(at), length))) break;
        // With ph 960 and a scale of 2 a bottom-up frame gives row 959 for y 0 and row 1 for y
        // 479.
        const uint32_t src_row = G->flip_y ? ph - 1 - y * scale : y * scale;
        const uint8_t* src = frame + size_t(src_row) * pw * 4;
        if (as_read) {
            device_write_guest_bytes(base + at, src, length);
        } else if (bytes_pp == 4) {
            uint8_t* row = s_row.data();
            // One pixel of each block is taken as it is; nothing is averaged.
            for (uint32_t x = 0; x < cols; x++) memcpy(row + size_t(x) * 4, src + size_t(x) * scale * 4, 4);
            device_write_guest_bytes(base + at, row, length);
        } else {
            uint8_t* row = s_row.data();
            for (uint32_t x = 0; x < cols; x++) {
                const uint8_t* p = src + size_t(x) * scale * 4;
                // The frame's bytes lie blue, green, red, so p[2] is the red. Red 255, green 128,
                // blue 0 gives 31, 32 and 0, which pack to 0xFC00.
                const uint16_t v = uint16_t(((p[2] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[0] >> 3));
                memcpy(row + size_t(x) * 2, &v, 2);
            }
            device_write_guest_bytes(base + at, row, length);
        }
        written++;
    }
    return written;
}

// Runs in a fixed order: counters, building ahead, pacing, new settings, picture, then dump and
// write-back. A pass turned away by the first test changes no counter.
void present(int show) {
    if (!g_ready || !G || g_fbo_w == 0 || g_fbo_h == 0 || S.color_offset == 0) return;
    if (s_first_pass < 0) s_first_pass = mono_now();
    const profile_time timed{&s_present_s};
    if (show) {
        // At most eight frames are reported, and none while errors are checked draw by draw.
        if (g_is_gl && g_gl_err_reports <= 7 && !gl_err_per_draw() && nv2a_gl_check_hooks().frame_error) {
            if (const uint32_t e = nv2a_gl_check_hooks().frame_error()) {
                fprintf(stderr,
                        "  [GL] glGetError 0x%04X during frame %u (%u draws; RECOMP_GL_ERRORS_PER_DRAW=1 names the "
                        "draw)\n",
                        e, S.frames, S.frame_draws);
                g_gl_err_reports++;
            }
        }
        // Counts shown passes alone, where S.presents counts passes that reach the end, so the two
        // can drift apart.
        S.frames++;
        if (g_frame_3d) {
            S.frames_3d++;
            g_frame_3d = 0;
        }
        g_nv2a_frames.store(S.frames, std::memory_order_release);
        g_frame_clock = mono_now();
        nv2a_tex_upkeep();
        // The timers add up when their scopes end, so these totals do not hold the current pass
        // yet.
        nv2a_profile_report(g_frame_clock, s_present_s, s_pace_s);
        memcpy(g_slot_prev, g_slot_draws, sizeof g_slot_prev);
        memset(g_slot_draws, 0, sizeof g_slot_draws);
        g_frame_chars_prev = g_frame_chars;
        g_frame_chars = 0;

        static bool s_more = true;
        static uint32_t s_last_draws;
        // Building ahead is kept to frames of fewer than 150 draws, and ends for good once
        // cache_idle answers nothing more. It comes before the pacing, so its time is taken out of
        // the wait, and g_hf gets it for this interval's hitch line.
        if (s_more && G->cache_idle && S.draws - s_last_draws <= 149) {
            const double t0 = mono_now();
            const int held = xbox_guest_lock_drop();
            s_more = G->cache_idle(6.0) > 0;
            xbox_guest_lock_retake(held);
            g_hf.ahead_s += mono_now() - t0;
        }
        s_last_draws = S.draws;

        {
            const profile_time paced{&s_pace_s};
            frame_pace();
        }

        if (g_smaa_want.load(std::memory_order_relaxed) != g_smaa_now.load(std::memory_order_relaxed) &&
            G->target_smaa) {
            g_smaa_now.store(g_smaa_want.load(std::memory_order_relaxed), std::memory_order_relaxed);
            fprintf(stderr, "  [GL] SMAA: %s from present %u\n", g_smaa_now.load() ? "on" : "off", S.presents);
        }
        // Read once into a local, as another thread may change the wish at any time.
        const int want = g_msaa_want.load(std::memory_order_relaxed);
        if (want != g_msaa_now.load(std::memory_order_relaxed) && G->samples &&
            g_msaa_live.load(std::memory_order_relaxed)) {
            const int was = g_msaa_now.load(std::memory_order_relaxed);
            const int now = int(G->samples(uint32_t(want)));
            g_msaa_now.store(now, std::memory_order_relaxed);
            fprintf(stderr, "  [GL] MSAA: %dx from present %u (was %dx%s)\n", now, S.presents, was,
                    now < want ? "; fewer than asked" : "");
            // The granted count becomes the wish only while the wish is still
            // the one taken: a menu's newer wish, made while `samples` ran,
            // stays for the next present.
            int taken = want;
            // Without this a wish for 8 granted as 4 would never match g_msaa_now, and each shown
            // pass would ask again.
            g_msaa_want.compare_exchange_strong(taken, now, std::memory_order_relaxed);
        }

        uint32_t target = g_cur_rt;
        uint32_t w = g_fbo_pw ? g_fbo_pw : g_fbo_w, h = g_fbo_ph ? g_fbo_ph : g_fbo_h;
        if (g_present_slot >= 0 && g_present_slot < k_gl_surf_slots && g_surf[g_present_slot].valid) {
            const nv2a_surf_slot& s = g_surf[g_present_slot];
            // A slot's size is in guest pixels and its target is larger by the scale, hence the
            // products below.
            target = s.target;
            w = s.width * uint32_t(gl_scale());
            h = s.height * uint32_t(gl_scale());
        }
        // Replaces the shown target alone: the write-back reads g_cur_rt, not this one.
        if (g_smaa_now.load(std::memory_order_relaxed) && G->target_smaa) target = G->target_smaa(target);
        g_shown_rt = target;
        if (g_windowed && g_is_gl) {
            // A frame too large or not readable is not submitted, but the window is still
            // presented below.
            if (G->target_read && nv2a_frame_fits(w, h)) {
                s_present.resize(size_t(w) * h * 4);
                if (G->target_read(target, 0, 0, w, h, 1, s_present.data()))
                    nv2a_window_submit_frame(s_present.data(), int(w), int(h));
            }
            nv2a_window_present();
        }
        G->present(target, w, h);
        if (g_windowed && nv2a_window_should_close()) {
            fprintf(stderr, "  [GL] window closed; stopping\n");
            nv2a_gl_report();
            // _exit does not flush the standard streams, so it is done by hand or the report could
            // be lost.
            fflush(stderr);
            fflush(stdout);
            // The guest, audio and main threads still run: exit handlers
            // from here would pull their state away under them.
            _exit(0);
        }
    }

    nv2a_pace_log(mono_now() - s_first_pass);
    // The same rule as the draws' surfaces and textures, so that the
    // picture lands in the copy they read under the diagnostic switches too.
    const uint32_t surface = resolve(S.color_offset);
    // Whole division, so some padding does no harm: a pitch of 2624 over a width of 640 is still
    // 4. An unknown pitch or width is taken as 4 bytes.
    const uint32_t bpp = (S.color_pitch && S.width) ? S.color_pitch / S.width : 4;
    // Leaves before the dump, the write-back and the count, so such a pass does not move
    // S.presents.
    if ((bpp != 4 && bpp != 2) || !g_readback) return;
    // Must come before frame_dump, which compares it with RECOMP_GL_DUMP_TRIS.
    S.frame_triangles = S.triangles - s_prev_triangles;
    s_prev_triangles = S.triangles;
    nv2a_dark_frame_check();
    nv2a_draw_log_latch(mono_now() - s_first_pass);
    // Goes before S.frame_draws is cleared below, since the ring lines and the slots file use that
    // count.
    frame_dump();
    static long s_period = -2;
    if (s_period == -2)
        s_period = long(switch_number("RECOMP_GL_READBACK", 1, 0, 0xFFFFFFFFLL, switch_outside::takes_nearer_end));
    // 0 turns the write-back off; a period of 3 writes at presents 0, 3 and 6. A lost surface is
    // not written.
    if (s_period != 0 && S.presents % uint32_t(s_period) == 0 && !g_surf_lost) nv2a_write_back(surface, bpp);
    S.presents++;
    S.frame_draws = 0;
    g_nv2a_flips.store(S.presents, std::memory_order_release);
}

void fliplog(const char* tag) {
    if (!s_fl.read) {
        s_fl.read = true;
        s_fl.lines = switch_number("RECOMP_GL_FLIPLOG", 0, 0, 0xFFFFFFFFLL);
        s_fl.after = switch_number("RECOMP_GL_FLIPLOG_AFTER", 0, 0, 0xFFFFFFFFLL);
    }
    if (long(S.presents) >= s_fl.after && s_fl.lines > 0) {
        s_fl.lines--;
        fprintf(stderr, "  [FLIP] %-14s flip=%u surface=%08X %ux%u  draws=%u  fbo=%u\n", tag, S.presents,
                S.color_offset, S.width, S.height, S.draws - s_fl.draws, g_cur_rt);
    }
    // Kept up to date while the log is silent too, so the first line printed counts the draws
    // since the call just before it.
    s_fl.draws = S.draws;
}

// The acquire pairs with the release store at the end of present: whoever sees the new count also
// sees the guest memory written before it.
uint32_t nv2a_gl_progress() { return g_nv2a_flips.load(std::memory_order_acquire); }

// May be called from any thread. A request not yet taken is overwritten by the next, and 0 shots
// ends a running burst. Ten shots every 3 frames from frame 100 pack to 0x64 in the high word and
// 0x8000030A in the low one.
void nv2a_gl_dump_burst(int shots, int every) {
    const uint32_t n = uint32_t(std::clamp(shots, 0, 72));
    const uint32_t period = every < 2 ? 1u : std::min(uint32_t(every), k_burst_every_max);
    const uint32_t from = g_nv2a_frames.load(std::memory_order_acquire);
    s_burst_request.store(uint64_t(from) << 32 | k_burst_asked | period << 8 | n, std::memory_order_release);
    fprintf(stderr, "  [GL] dump burst: %d shots every %u frames from frame %u\n", shots, period, from);
}

void nv2a_present_report() {
    if (!switch_present("RECOMP_GL")) return;
    nv2a_vc_line("  [GL]", "");
    const nv2a_pace_stats& p = g_pace_st;
    if (p.paced) {
        // The sum is of intervals, one fewer than the frames paced, because the first has no flip
        // before it.
        const uint64_t all = p.buckets[0] + p.buckets[1] + p.buckets[2] + p.buckets[3] + p.buckets[4];
        fprintf(stderr,
                "  [PACE] %llu frames paced at the flip: %llu reached it late (worst %.1f ms), %llu let go late by the "
                "wait (worst %.1f ms), %llu restarts; flip to flip: under 14 ms %llu, a 60th of a second %llu, 19-30 "
                "ms %llu, 30-45 ms %llu, longer %llu (%llu)\n",
                (unsigned long long)p.paced, (unsigned long long)p.late, p.worst_late_ms,
                (unsigned long long)p.let_go_late, p.worst_let_go_s * 1000, (unsigned long long)p.restarts,
                (unsigned long long)p.buckets[0], (unsigned long long)p.buckets[1], (unsigned long long)p.buckets[2],
                (unsigned long long)p.buckets[3], (unsigned long long)p.buckets[4], (unsigned long long)all);
    }
    // The test also guards the division for the average, so hitches without any program built are
    // not reported here.
    if (g_ht.programs)
        fprintf(stderr,
                "  [HITCH] %llu frames half again the period or longer; %llu programs built in %.0f ms in all (%.1f ms "
                "each, worst %.1f)\n",
                (unsigned long long)g_ht.hitches, (unsigned long long)g_ht.programs, g_ht.build_s * 1000,
                g_ht.build_s * 1000 / double(g_ht.programs), g_ht.worst_build_s * 1000);
    // Zeroed, so that a slot without a valid surface prints as nothing.
    char surfaces[8][48] = {};
    for (int i = 0; i < 8; i++)
        if (g_surf[i].valid)
            snprintf(surfaces[i], sizeof surfaces[i], " [%d]%08X %ux%u", i, g_surf[i].offset, g_surf[i].width,
                     g_surf[i].height);
    fprintf(stderr,
            "  [GL] %u draws, %u triangles, %u clears, %u presents, %u programs compiled\n"
            "  [GL] %u batches split mid-block (%u of them because the vertex arrays moved, the rest the constants)\n"
            "  [GL] skipped: %u without a vertex program, %u without positions, %u shader failures\n"
            "  [GL] %u inline batches, %u array batches, %u with depth testing\n"
            "  [GL] %u surface switches, %u scene draws\n"
            "  [GL] transform mode: %u fixed-function, %u program (%u/%u other)\n"
            "  [GL] triangles by pipeline: %u fixed-function (%u of them lit), %u program\n"
            "  [GL] %u draws confined by a window clip rectangle\n"
            "  [GL] %u fixed-function draws asked for vertex blending\n"
            "  [GL] surfaces:%s%s%s%s%s%s%s%s\n"
            "  [GL] stage 0 not textured: %u disabled, %u no offset, %u no size; stage 1: %u/%u/%u\n",
            S.draws, S.triangles, S.clears, S.presents, S.programs_built, S.batches_split, S.batches_split_arrays,
            S.skipped_no_program, S.skipped_no_position, S.shader_failures, S.inline_batches, S.array_batches,
            S.depth_batches, S.surface_switches, S.scene_draws, S.xf_mode_draws[0], S.xf_mode_draws[1],
            S.xf_mode_draws[2], S.xf_mode_draws[3], S.ff_triangles, S.lit_triangles, S.program_triangles,
            S.window_clip_draws, S.skin_draws, surfaces[0], surfaces[1], surfaces[2], surfaces[3], surfaces[4],
            surfaces[5], surfaces[6], surfaces[7], g_stage_untextured[0][0], g_stage_untextured[0][1],
            g_stage_untextured[0][2], g_stage_untextured[1][0], g_stage_untextured[1][1], g_stage_untextured[1][2]);
    if (g_tex_stats.dxt_direct || g_tex_stats.dxt_decoded)
        fprintf(stderr, "  [GL] DXT textures: %u handed to the device as they are, %u decoded\n",
                unsigned(g_tex_stats.dxt_direct), unsigned(g_tex_stats.dxt_decoded));
    if (G && G->report) G->report();
    fflush(stderr);
}
