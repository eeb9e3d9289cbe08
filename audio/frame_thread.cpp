// The frame thread: one pass per frame of 32 stereo samples, paced to keep
// the output ring at its target while a device pulls, by the clock when
// none does; it renders only while the title has the processors running
// and parks when asked to pause. It holds the unit's lock except in its
// waits and between two passes, where the (fair) lock goes to whoever waits
// for it: a method waits for one frame at most, also while the thread
// catches up or cannot keep up at all.
#include "audio/apu.h"

#include "audio/apu_diag.h"
#include "audio/apu_mixer.h"
#include "audio/apu_output.h"
#include "host/audio_out.h"
#include "host/clock.h"
#include "host/fair_lock.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::atomic<int> g_apu_throttle_resets{0};
std::atomic<uint64_t> g_apu_throttle_lost_us{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint32_t k_trapped = 0xE0;
constexpr uint32_t k_burst = 8;                              // RECOMP_APU_PACE's one value
constexpr uint64_t k_burst_period_us = 5333;                 // eight frames
constexpr uint64_t k_frame_periods_us[3] = {666, 666, 667};  // three frames in exactly 2 ms
constexpr uint32_t k_pull_silence_ms = 60;                   // a device quieter than this paces no more
constexpr int64_t k_sleep_min_us = 250, k_sleep_max_us = 2000;
constexpr DWORD k_idle_wait_ms = 1;
constexpr uint64_t k_report_ms = 1000;

struct frame_settings {
    long run_trapped, trap_resend;
    bool burst;
    long ring_target;  // frames; 0: ring pacing off
    bool no_vp;
};

const frame_settings& settings() {
    static const frame_settings s = [] {
        frame_settings f;
        f.run_trapped = switch_number("RECOMP_APU_RUN_TRAPPED", 1, k_switch_min, k_switch_max);
        f.trap_resend = switch_number("RECOMP_APU_TRAP_RESEND", 0, k_switch_min, k_switch_max);
        f.burst = switch_number("RECOMP_APU_PACE", 0, k_switch_min, k_switch_max) == k_burst;
        f.ring_target = switch_number("RECOMP_APU_RING_MS", 40, 0, 1000, switch_outside::takes_nearer_end) * 48;
        f.no_vp = switch_present("RECOMP_APU_NO_VP");
        return f;
    }();
    return s;
}

uint64_t now_us() { return host_monotonic_ns() / 1000; }

// A pause the thread will park for: pacing ends early for it. While the
// tone or a mixer voice keeps the thread running, pause is ignored there
// too, or the thread would run its passes without a wait.
bool parking(const MCPXAPUState* state) { return state->pause && !mcpx_apu_test_tone_on() && apu_mixer_playing() == 0; }

// Sleeps with the unit's lock given up (the thread holds it once).
void sleep_unlocked(MCPXAPUState* state, uint64_t us) {
    LeaveCriticalSection(&state->lock);
    host_sleep_until(host_timespec_add_ns(host_monotonic_now(), int64_t(us) * 1000));
    EnterCriticalSection(&state->lock);
}

// What the statistics count between two lines (RECOMP_APU_STATS).
struct loop_stats {
    bool on = false;
    apu_report_window window;
    int full = 0, full_trapped = 0;
    int resent = 0, resent_off = 0, resent_trapped = 0, resent_halted = 0, resent_run = 0, resent_longest = 0;
    uint64_t idle_traps_us = 0, idle_halts_us = 0, idle_run_us = 0, idle_longest_us = 0;

    void rendered(uint32_t fe_mode) {
        full++;
        if (fe_mode == k_trapped) full_trapped++;
        resent_run = 0;
        idle_run_us = 0;
    }
    void resend(uint32_t fe_mode, uint32_t xcnt) {
        resent++;
        if (xcnt == 0)
            resent_off++;
        else if (fe_mode == k_trapped)
            resent_trapped++;
        else
            resent_halted++;
        resent_longest = std::max(resent_longest, ++resent_run);
        idle_run_us = 0;
    }
    void idle(uint32_t fe_mode, uint64_t us) {
        (fe_mode == k_trapped ? idle_traps_us : idle_halts_us) += us;
        idle_run_us += us;
        idle_longest_us = std::max(idle_longest_us, idle_run_us);
        resent_run = 0;
    }
    void report(MCPXAPUState* state) {
        if (!window.due()) return;
        fprintf(stderr,
                "[APU] loop: %d full (%d of them trapped), %d re-sent (off %d, trapped %d, halted %d; longest %d "
                "frames); waited out traps %.1f ms, halts %.1f ms (longest %.1f ms); %d throttle resets losing %.1f "
                "ms; ring %d frames\n",
                full, full_trapped, resent, resent_off, resent_trapped, resent_halted, resent_longest,
                double(idle_traps_us) / 1000.0, double(idle_halts_us) / 1000.0, double(idle_longest_us) / 1000.0,
                g_apu_throttle_resets.exchange(0, relaxed),
                double(g_apu_throttle_lost_us.exchange(0, relaxed)) / 1000.0, xa2_ring_level());
        const apu_report_window kept = window;
        *this = loop_stats{};
        on = true;
        window = kept;
        state->output.wait_total_us = 0;
    }
};

// Whether the thread keeps up: the last time a pacing wait found it early.
// Rendering back to back for longer than the ring lasts, it makes its
// frames later than the output needs them, and those the output could not
// have in time are left out (the output underruns, or clock pacing starts
// over from now); it says so once.
struct lag_watch {
    uint64_t early_us = 0;
    bool said = false;

    void note(bool waited, uint64_t now) {
        if (waited || early_us == 0) {
            early_us = now;
            return;
        }
        if (said || now - early_us <= k_ring_lasts_us) return;
        said = true;
        fprintf(stderr,
                "[APU] the frame thread cannot keep up with its voices: frames it cannot render in time are left out "
                "(the output underruns)\n");
    }
    static constexpr uint64_t k_ring_lasts_us = uint64_t(k_ring_frames) * 1000000 / k_output_rate;
};

// Clock pacing: the next frame (or burst) starts one period after the last;
// a thread more than a period late starts the clock over from now. True
// when it waited.
bool clock_pace(MCPXAPUState* state, bool burst, uint32_t& turn) {
    apu_output_state& out = state->output;
    const uint64_t period = burst ? k_burst_period_us : k_frame_periods_us[turn++ % 3];
    uint64_t now = now_us();
    if (out.clock_deadline_us == 0 || now > out.clock_deadline_us + period) {
        if (out.clock_deadline_us != 0) {
            g_apu_throttle_resets.fetch_add(1, relaxed);
            g_apu_throttle_lost_us.fetch_add(now - out.clock_deadline_us, relaxed);
        }
        out.clock_deadline_us = now;
    }
    bool waited = false;
    if (burst) {
        while (!parking(state) && out.clock_deadline_us >= now + 1000) {
            SleepConditionVariableCS(&state->wake, &state->lock, DWORD((out.clock_deadline_us - now) / 1000));
            now = now_us();
            waited = true;
        }
    } else {
        while (!parking(state) && out.clock_deadline_us > now) {
            sleep_unlocked(state, std::min<uint64_t>(out.clock_deadline_us - now, k_sleep_max_us));
            now = now_us();
            waited = true;
        }
    }
    out.clock_deadline_us += period;
    return waited;
}

// Ring pacing while a device pulls: false when the thread must pace by the
// clock instead; `waited` tells whether it found the ring full enough to
// wait.
bool ring_pace(MCPXAPUState* state, bool burst, long target, bool& waited) {
    for (;;) {
        if (burst) {
            if (xa2_ring_level() < target || parking(state)) return true;
        } else {
            const int smooth = xa2_ring_level_smooth();
            if (smooth < 0) return false;
            const long level = smooth + long(k_apu_frame_samples) * long(state->output.frame_counter & 7);
            if (level < target || parking(state)) return true;
            if (xa2_ms_since_pull() > k_pull_silence_ms) return false;
            const int64_t us =
                std::clamp<int64_t>((level - target + 1) * 1000000 / k_output_rate, k_sleep_min_us, k_sleep_max_us);
            sleep_unlocked(state, uint64_t(us));
            waited = true;
            continue;
        }
        if (xa2_ms_since_pull() > k_pull_silence_ms) return false;
        SleepConditionVariableCS(&state->wake, &state->lock, k_idle_wait_ms);
        waited = true;
    }
}

void pace(MCPXAPUState* state, uint32_t& turn, lag_watch& lag) {
    const frame_settings& s = settings();
    if (s.burst && (state->output.frame_counter & 7) != 0) return;
    const uint64_t start = now_us();
    bool waited = false;
    const bool by_ring = s.ring_target > 0 && xa2_ring_level() >= 0 && ring_pace(state, s.burst, s.ring_target, waited);
    if (by_ring)
        state->output.clock_deadline_us = 0;
    else
        waited = clock_pace(state, s.burst, turn) || waited;
    const uint64_t now = now_us();
    state->output.wait_total_us += uint32_t(now - start);
    lag.note(waited, now);
}

apu_pass_inputs inputs(const MCPXAPUState* state, bool pause) {
    const frame_settings& s = settings();
    return {pause,
            mcpx_apu_test_tone_on(),
            apu_mixer_playing() > 0,
            apu_reg(state, FECTL) & k_fe_mode_mask,
            apu_reg(state, SECTL) & k_sectl_xcnt,
            s.run_trapped,
            s.trap_resend};
}

int popcount_voices(const MCPXAPUState* state) {
    int n = 0;
    for (uint64_t bits : state->voices_processed) n += __builtin_popcountll(bits);
    return n;
}

// The frames-per-second window of rendered frames.
void count_frame(MCPXAPUState* state, bool stats) {
    apu_output_state& out = state->output;
    const uint64_t now = host_coarse_ms();
    if (out.window_start_ms == 0) out.window_start_ms = now;
    out.window_frames++;
    const uint64_t elapsed = now - out.window_start_ms;
    if (elapsed < k_report_ms) return;
    if (stats)
        fprintf(stderr, "[APU] %d frames/s, %d voices active\n",
                int((uint64_t(out.window_frames) * 1000 + elapsed / 2) / elapsed), popcount_voices(state));
    out.window_frames = 0;
    out.window_start_ms = now;
}

void render(MCPXAPUState* state, bool stats) {
    mcpx_apu_update_dsp_preference(state);
    count_frame(state, stats);
    mcpx_mix_bins bins;
    std::memset(bins, 0, sizeof bins);
    if (!settings().no_vp) mcpx_apu_vp_frame(state, bins);
    mcpx_apu_dsp_frame(state, bins);
}

}  // namespace

apu_pass_kind mcpx_apu_pass_kind(const apu_pass_inputs& in) {
    if (in.pause && !in.tone && !in.mixer_voices) return k_pass_park;
    // A trapped front end keeps the pass running: it renders with
    // RECOMP_APU_RUN_TRAPPED and re-sends the block without it.
    const bool run =
        in.trap_resend != 0 || in.xcnt == 0 || in.fe_mode == 0 || in.fe_mode == k_trapped || in.tone || in.mixer_voices;
    if (!run) return k_pass_idle;
    const bool renders =
        in.xcnt != 0 && (in.fe_mode == 0 || (in.fe_mode == k_trapped && in.run_trapped != 0)) && !in.tone;
    return renders ? k_pass_render : k_pass_resend;
}

DWORD mcpx_apu_frame_thread(void* param) {
    host_name_thread("apu-frame");
    MCPXAPUState* state = static_cast<MCPXAPUState*>(param);
    host_audio_thread_priority();
    EnterCriticalSection(&state->lock);
    loop_stats stats;
    stats.on = switch_present("RECOMP_APU_STATS");
    uint32_t turn = 0;
    lag_watch lag;
    while (!state->shutdown) {
        apu_pass_inputs in = inputs(state, state->pause != 0);
        const apu_pass_kind kind = mcpx_apu_pass_kind(in);
        if (kind == k_pass_park) {
            state->parked = 1;
            WakeConditionVariable(&state->parked_cond);
            SleepConditionVariableCS(&state->wake, &state->lock, INFINITE);
            state->parked = 0;
            continue;
        }
        if (kind == k_pass_idle) {
            const uint64_t start = now_us();
            mcpx_apu_dsp_ack_tick(state);
            SleepConditionVariableCS(&state->wake, &state->lock, k_idle_wait_ms);
            if (stats.on) {
                stats.idle(in.fe_mode, now_us() - start);
                stats.report(state);
            }
            continue;
        }
        pace(state, turn, lag);
        // A burst's frames after its first keep what its first one read.
        if (!settings().burst || (state->output.frame_counter & 7) == 0) {
            const apu_pass_inputs again = inputs(state, false);
            in.fe_mode = again.fe_mode;
            in.xcnt = again.xcnt;
        }
        in.pause = false;  // a pass once running completes
        in.tone = mcpx_apu_test_tone_on();
        in.mixer_voices = apu_mixer_playing() > 0;
        if (mcpx_apu_pass_kind(in) == k_pass_render) {
            render(state, stats.on);
            if (stats.on) stats.rendered(in.fe_mode);
        } else {
            // This frame's sub-block keeps what it held.
            mcpx_apu_dsp_ack_tick(state);
            if (stats.on) stats.resend(in.fe_mode, in.xcnt);
        }
        mcpx_apu_monitor_frame(state);
        apu_shared_set(state->output.frame_counter, state->output.frame_counter + 1);
        if (stats.on) stats.report(state);
        // Between two frames: whoever waits for the lock gets it now, and
        // the next frame waits for it to be done.
        LeaveCriticalSection(&state->lock);
        EnterCriticalSection(&state->lock);
    }
    LeaveCriticalSection(&state->lock);
    return 0;
}

void mcpx_apu_vp_finalize(MCPXAPUState*) {}

void mcpx_apu_shutdown(MCPXAPUState* state) {
    if (!state) return;
    fprintf(stderr, "[APU] Shutting down MCPX APU...\n");
    // The routers and the kernel's poll stop using the unit first.
    MCPXAPUState* expected = state;
    g_apu_state.compare_exchange_strong(expected, nullptr);
    EnterCriticalSection(&state->lock);
    state->pause = 1;
    WakeAllConditionVariable(&state->wake);
    // The thread parks, unless the tone or a mixer voice keeps it running
    // (pause cannot stop those): then it ends at the end of its pass.
    while (state->thread && !state->parked && !mcpx_apu_test_tone_on() && apu_mixer_playing() == 0)
        SleepConditionVariableCS(&state->parked_cond, &state->lock, 10);
    state->shutdown = 1;
    WakeAllConditionVariable(&state->wake);
    LeaveCriticalSection(&state->lock);
    if (state->thread) {
        WaitForSingleObject(state->thread, INFINITE);
        CloseHandle(state->thread);
        state->thread = nullptr;
    }
    mcpx_apu_vp_finalize(state);
    if (xa2_is_active()) xa2_shutdown();
    expected = state;
    g_state.compare_exchange_strong(expected, nullptr);
    fprintf(stderr, "[APU] Shutdown complete\n");
}
