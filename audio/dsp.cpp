// The DSP stage. The console's two DSPs are not run: the stage answers the
// game's doorbells (a command word set back to zero is the DSP's
// acknowledgement) and folds the 32 mix bins down to one stereo pair with
// a fixed matrix and a peak limiter, into this frame's sub-block of the
// output block.
#include "audio/apu.h"

#include "audio/apu_diag.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/switches.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int k_doorbell_limit = 8;
constexpr uint32_t k_doorbell_logged = 3;
constexpr uint32_t k_window = 0x80000000;
constexpr uint64_t k_window_size = 0x4000000;
constexpr size_t k_switch_chars = 255;
constexpr float k_fold = 0.70710677f;
// Each sample under the level wins back 0.00015 of the missing gain, a time constant of about 6667
// samples or 0.14 s at 48 kHz.
constexpr float k_limit_level = 0.944f, k_limit_recovery = 0.00015f;

struct doorbell {
    uint32_t offset;
    uint32_t log_count;  // the frame thread's alone
};

// Entries are written before the count that publishes them.
doorbell dsp_doorbells[k_doorbell_limit];
// -1 until the switch has been read. Loops up to the count then do nothing, so a reader that comes
// too early finds no doorbells.
std::atomic<int> s_doorbell_count{-1};
std::once_flag s_doorbells_loaded;
std::mutex s_doorbell_append;

// The limiter's gain, carried from frame to frame for the whole process.
float s_limiter_gain = 1.0f;

bool inside_window(uint32_t offset) {
    // The whole word must fit: 0x3FFFFFC is the last offset accepted, as 0x3FFFFFD would end one
    // byte past the window. The sum is 64-bit so that a huge offset cannot wrap to a small one.
    if (uint64_t(offset) + 4 <= k_window_size) return true;
    fprintf(stderr, "[APU] DSP doorbell 0x%08X lies beyond the 64 MB window; ignored\n", offset);
    return false;
}

bool held(int count, uint32_t offset) {
    for (int i = 0; i < count; i++)
        if (dsp_doorbells[i].offset == offset) return true;
    return false;
}

// Runs inside call_once, and the appender goes through the same call first, so the entries can be
// filled from index 0 without the append mutex.
void load_from_switch() {
    int count = 0;
    const char* text = switch_text("RECOMP_APU_DSP_ACK");
    if (text && *text) {
        char buf[k_switch_chars + 1];
        std::strncpy(buf, text, k_switch_chars);
        // strncpy writes no terminator when the text fills its limit, so the last byte is set by
        // hand.
        buf[k_switch_chars] = '\0';
        const char* p = buf;
        while (*p && count < k_doorbell_limit) {
            char* end = nullptr;
            // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "0x1000,4096"
            // names the same offset twice.
            const unsigned long long value = std::strtoull(p, &end, 0);
            // No digits were consumed, so p would never advance; the rest of the list is given up.
            if (end == p) break;
            p = end;
            if (*p == ',') p++;
            if (value == 0) continue;
            // Tested before the value is narrowed: 0x100001000 cut to 32 bits would pass as
            // 0x1000.
            if (value > UINT32_MAX) {
                fprintf(stderr, "[APU] DSP doorbell %llu lies beyond the 64 MB window; ignored\n", value);
                continue;
            }
            if (!inside_window(uint32_t(value))) continue;
            dsp_doorbells[count++] = {uint32_t(value), 0};
        }
        if (count > 0)
            fprintf(stderr, "[APU] DSP doorbell ack: %d address(es), first 0x%08X\n", count, dsp_doorbells[0].offset);
    }
    // Stored even when the list is empty: going from -1 to 0 marks the switch as read and gives
    // the appender a valid first index.
    s_doorbell_count.store(count, std::memory_order_release);
}

// Reads and clears one doorbell word. The game writes it from its own
// threads; an aligned word is taken with one atomic exchange so a command
// written between the read and the clear is not lost.
uint32_t take_command(uint8_t* ram, uint32_t offset) {
    if (!guest_span_writable(k_window + offset, 4)) return 0;
    uint8_t* at = ram + offset;
    if (reinterpret_cast<uintptr_t>(at) % 4 == 0) {
        std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(at));
        // The plain load spares an idle word the write of an exchange. The exchange may return a
        // newer command than the load saw, and that newer one is what gets reported.
        if (word.load(std::memory_order_acquire) == 0) return 0;
        return word.exchange(0, std::memory_order_acq_rel);
    }
    uint32_t value;
    std::memcpy(&value, at, 4);
    if (value != 0) std::memset(at, 0, 4);
    return value;
}

void doorbell_pass(MCPXAPUState* state) {
    dsp_ack_init();
    // The tick may come without a unit; the global RAM pointer then stands in for the unit's own.
    uint8_t* ram = state ? state->ram : g_apu_ram_ptr;
    if (!ram) return;
    const int count = s_doorbell_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++) {
        doorbell& d = dsp_doorbells[i];
        const uint32_t command = take_command(ram, d.offset);
        if (command == 0) continue;
        if (d.log_count < k_doorbell_logged)
            fprintf(stderr, "[APU] DSP doorbell 0x%08X: command 0x%08X acknowledged\n", d.offset, command);
        d.log_count++;
    }
}

struct dsp_settings {
    bool fold, limit;
    const char* wav;
    bool stats, bin_peaks;
};

const dsp_settings& settings() {
    // The switches are read once, at the first frame processed, and stay fixed for the process; a
    // later change of the environment has no effect here.
    static const dsp_settings s = {
        switch_number("RECOMP_APU_FOLD", 1, k_switch_min, k_switch_max) != 0,
        switch_number("RECOMP_APU_LIMIT", 1, k_switch_min, k_switch_max) != 0,
        switch_text("RECOMP_APU_WAV"),
        switch_present("RECOMP_APU_STATS"),
        switch_present("RECOMP_APU_BINS"),
    };
    return s;
}

// The crosstalk gain; a negative value is read again at the next frame.
float s_crosstalk = -1.0f;
float crosstalk_gain() {
    if (s_crosstalk < 0.0f) {
        s_crosstalk = float(switch_real("RECOMP_APU_XTLK_GAIN", 0.35, 0.0, 1.0));
    }
    return s_crosstalk;
}

void bin_peaks(const mcpx_mix_bins& bins) {
    static float peaks[k_apu_bins];
    static apu_report_window window;
    for (uint32_t b = 0; b < k_apu_bins; b++)
        for (uint32_t j = 0; j < k_apu_frame_samples; j++) peaks[b] = std::max(peaks[b], std::fabs(bins[b][j]));
    if (!window.due()) return;
    char line[64 + 16 * k_apu_bins];
    int used = std::snprintf(line, sizeof line, "[APU] mixbin peaks:");
    // A peak of a wild mix prints with dozens of digits: the line ends
    // where the buffer does.
    for (uint32_t b = 0; b < k_apu_bins; b++) {
        // snprintf returns the length it wanted, not what it wrote, so used can run past the
        // buffer. Without this test the remaining size would wrap to a huge number.
        if (peaks[b] > 0.0005f && used > 0 && size_t(used) < sizeof line)
            used += std::snprintf(line + used, sizeof line - size_t(used), " %d=%.3f", int(b), double(peaks[b]));
        peaks[b] = 0.0f;
    }
    fprintf(stderr, "%s\n", line);
}

void wav_dump(const char* path, const int16_t (*frames)[2]) {
    static FILE* file = nullptr;
    static bool tried = false;
    if (!tried) {
        // Set before the open, so a path that cannot be opened is tried once and not again at
        // every frame.
        tried = true;
        file = std::fopen(path, "wb");
        if (file) fprintf(stderr, "  [APU] writing raw 48 kHz stereo s16 to %s\n", path);
    }
    if (!file) return;
    uint8_t bytes[k_apu_frame_samples * 4];
    for (uint32_t j = 0; j < k_apu_frame_samples; j++)
        for (int c = 0; c < 2; c++) {
            // The low byte goes first whatever the host's byte order: -2 is 0xFFFE and is written
            // as FE FF.
            const uint16_t v = uint16_t(frames[j][c]);
            bytes[4 * j + 2 * c] = uint8_t(v);
            bytes[4 * j + 2 * c + 1] = uint8_t(v >> 8);
        }
    std::fwrite(bytes, 1, sizeof bytes, file);
    std::fflush(file);
}

void output_peak(const int16_t (*frames)[2]) {
    static int peak = 0;
    static apu_report_window window;
    for (uint32_t j = 0; j < k_apu_frame_samples; j++) peak = std::max(peak, std::abs(int(frames[j][0])));
    if (!window.due()) return;
    fprintf(stderr, "[APU] encode processor peak %d/32767\n", peak);
    peak = 0;
}

// Clamping comes before scaling so that the product fits 16 bits. The range is symmetric, -32767
// to 32767, and the cast cuts toward zero: 0.5 gives 16383.
int16_t to_s16(float x) { return int16_t(std::clamp(x, -1.0f, 1.0f) * 32767.0f); }

}  // namespace

void mcpx_apu_dsp_init(MCPXAPUState*) { fprintf(stderr, "[APU] DSP GP/EP initialized (STUBBED - passthrough mode)\n"); }

void mcpx_apu_update_dsp_preference(MCPXAPUState*) {}

void dsp_ack_init() { std::call_once(s_doorbells_loaded, load_from_switch); }

void mcpx_apu_dsp_ack_add(uint32_t value) {
    dsp_ack_init();
    // The top four bits are dropped, so a title may register a window address or a bare offset:
    // 0x80001000 and 0x1000 are the same doorbell.
    const uint32_t offset = value & 0x0FFFFFFF;
    if (offset == 0) return;
    std::lock_guard<std::mutex> guard(s_doorbell_append);
    const int count = s_doorbell_count.load(std::memory_order_relaxed);
    // Checked under the mutex, so two threads that register the same offset together cannot both
    // add it or run past the array.
    if (count >= k_doorbell_limit || held(count, offset) || !inside_window(offset)) return;
    dsp_doorbells[count] = {offset, 0};
    s_doorbell_count.store(count + 1, std::memory_order_release);
    fprintf(stderr, "[APU] DSP doorbell registered by the title: 0x%08X\n", offset);
    fflush(stderr);
}

int mcpx_apu_dsp_doorbell_count() { return s_doorbell_count.load(std::memory_order_acquire); }
uint32_t mcpx_apu_dsp_doorbell(int index) {
    return index >= 0 && index < mcpx_apu_dsp_doorbell_count() ? dsp_doorbells[index].offset : 0;
}

void mcpx_apu_dsp_ack_tick(MCPXAPUState* state) { doorbell_pass(state); }

void mcpx_apu_dsp_frame(MCPXAPUState* state, mcpx_mix_bins& bins) {
    doorbell_pass(state);
    const dsp_settings& s = settings();
    if (s.bin_peaks) bin_peaks(bins);
    const float g = crosstalk_gain();
    // The mask picks the sub-block from the running counter without a division, which holds only
    // while k_apu_sub_blocks is a power of two.
    int16_t(*out)[2] = state->output.block[state->output.frame_counter & (k_apu_sub_blocks - 1)];
    for (uint32_t j = 0; j < k_apu_frame_samples; j++) {
        float left = bins[0][j], right = bins[1][j];
        if (s.fold) {
            // Bin 2 goes to both sides, bins 4, 6 and 8 to the left, and 5, 7 and 9 to the right.
            // At the default crosstalk gain of 0.35, bin 8 arrives at about 0.25. Bin 3 and those
            // from 10 up do not reach the output.
            left += k_fold * (bins[2][j] + bins[4][j]) + g * (bins[6][j] + k_fold * bins[8][j]);
            right += k_fold * (bins[2][j] + bins[5][j]) + g * (bins[7][j] + k_fold * bins[9][j]);
        }
        if (s.limit) {
            const float peak = std::max(std::fabs(left), std::fabs(right));
            // The gain drops at once, on the very sample that is too loud: a peak of 1.888 at gain
            // 1 sets it to 0.5, and the sample leaves at 0.944. Both sides share one gain, which
            // keeps the stereo balance. A silent sample takes the other branch, so the division
            // never meets a zero peak.
            if (peak * s_limiter_gain > k_limit_level)
                s_limiter_gain = k_limit_level / peak;
            else
                s_limiter_gain += (1.0f - s_limiter_gain) * k_limit_recovery;
            left *= s_limiter_gain;
            right *= s_limiter_gain;
        }
        out[j][0] = to_s16(left);
        out[j][1] = to_s16(right);
    }
    if (s.wav) wav_dump(s.wav, out);
    if (s.stats) output_peak(out);
}
