// The output stage: every eighth frame the output block, with the test tone
// and the host mixer's voices added (or silence when muted), goes to the
// output ring.
#include "audio/apu.h"
#include "audio/apu_diag.h"
#include "audio/apu_mixer.h"
#include "audio/apu_output.h"

#include "host/switches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int> g_audio_muted{0};

namespace {

// The largest left-channel magnitude of the submissions, once a second
// (RECOMP_APU_STATS).
void peak_report(const int16_t* frames, int count) {
    static int peak = 0;
    static apu_report_window window;
    for (int j = 0; j < count; j++) peak = std::max(peak, std::abs(int(frames[2 * j])));
    if (!window.due()) return;
    fprintf(stderr, "[APU] output peak %d/32767 (%s)\n", peak, peak ? "audible" : "SILENT");
    peak = 0;
}

// Creation's and shutdown's hold on the unit, when there is one.
struct unit_hold {
    MCPXAPUState* state = g_state.load();
    unit_hold() {
        if (state) EnterCriticalSection(&state->lock);
    }
    ~unit_hold() {
        if (state) LeaveCriticalSection(&state->lock);
    }
    unit_hold(const unit_hold&) = delete;
    unit_hold& operator=(const unit_hold&) = delete;
};

}  // namespace

void mcpx_apu_monitor_frame(MCPXAPUState* state) {
    if ((state->output.frame_counter & (k_apu_sub_blocks - 1)) != k_apu_sub_blocks - 1 || !xa2_is_active()) return;
    static const long mute = switch_number("RECOMP_MUTE", 0, k_switch_min, k_switch_max);
    static const bool stats = switch_present("RECOMP_APU_STATS");
    // The submission is made apart from the block: a block that is re-sent
    // goes out as it was rendered, with the tone and the mixer's voices
    // added once, not once more at every submission.
    int16_t out[k_submit_frames][2];
    static_assert(sizeof out == sizeof state->output.block);
    std::memcpy(out, state->output.block, sizeof out);
    g_audio_muted.store(mute != 0 ? 1 : 0, std::memory_order_relaxed);
    if (mcpx_apu_test_tone_on() && mute == 0) mcpx_apu_test_tone_add(out[0], int(k_submit_frames));
    if (mute != 0)
        std::memset(out, 0, sizeof out);
    else
        mixer_render(out[0], int(k_submit_frames));
    if (stats) peak_report(out[0], int(k_submit_frames));
    xa2_submit_samples(out[0], int(k_submit_frames));
}

void mcpx_apu_monitor_init() {
    unit_hold hold;
    mcpx_apu_output_start();
}

void mcpx_apu_monitor_finalize() {
    unit_hold hold;
    xa2_shutdown();
}
