// The voice processor's frame: the three voice lists walked in guest
// memory, each active voice's envelopes stepped, its samples fetched
// through the resampler, filtered and added into its mix bins.
#include "audio/apu.h"

#include "audio/apu_diag.h"
#include "audio/voice_access.h"
#include "audio/voice_record.h"
#include "host/log_budget.h"
#include "host/switches.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint32_t k_list_limit = 256;  // voices per list per frame: a looped chain still ends
constexpr uint32_t k_volume_silent = 4095;
constexpr uint32_t k_hrtf_voices = 64;  // voices 0-63 mix slots 0-3 through the HRTF bins
constexpr uint32_t k_trap_method = 0x8000;
constexpr uint32_t k_fe_trapped = 0xFE0;
constexpr uint32_t k_trap_enable = 0x8000;  // FE_TRAP_CTL bit 15

using frames32 = float[k_apu_frame_samples][2];

// Reports of an envelope state outside 0-7: the first few, then one in
// 100,000 (about one a minute for one voice).
log_counter s_unknown_states;
constexpr uint64_t k_unknown_state_lines = 8, k_unknown_state_every = 100000;

uint32_t low_shift(uint32_t mask) { return uint32_t(std::countr_zero(mask)); }

// The resampler's refill: the decode buffer from position 0, as full as
// the fetch gives it, up to the end of the data. The read index starts
// over with it, so a read never lands past the frames just fetched.
void refill(MCPXAPUState* state, uint32_t voice, voice_host_state& host) {
    host.fill = 0;
    host.read_index = 0;
    while (host.fill < int32_t(k_apu_decode_frames) && host.data_end == k_data_goes_on) {
        const int got = voice_get_samples(state, voice, host.decode + host.fill, int(k_apu_decode_frames) - host.fill);
        if (got < 1) break;
        host.fill += got;
        if (!(field32(state, voice, voice_state) & k_state_active)) break;
    }
}

// The next source frame into `next`, refilling when the buffer is spent;
// false when there is none.
bool read_frame(MCPXAPUState* state, uint32_t voice, voice_host_state& host, float* frame) {
    if (host.read_index >= host.fill) refill(state, voice, host);
    if (host.read_index >= host.fill) return false;
    frame[0] = host.decode[host.read_index][0];
    frame[1] = host.decode[host.read_index][1];
    host.read_index++;
    return true;
}

// Consumes the source frames the phase has passed; false when there are
// no more: past the data's end (the tail), or a stream waiting for data
// (the phase then stays at 1 or more: those frames are owed). After the
// data's last frame its interval is played as that frame, so every source
// frame lasts 1 / step output frames, the last one too.
bool advance(MCPXAPUState* state, uint32_t voice, voice_host_state& host) {
    while (host.phase >= 1.0f) {
        if (host.tail) return false;
        float frame[2];
        if (!read_frame(state, voice, host, frame)) {
            if (host.data_end == k_data_goes_on) return false;
            frame[0] = host.next[0];
            frame[1] = host.next[1];
            host.tail = 1;
        }
        host.previous[0] = host.next[0];
        host.previous[1] = host.next[1];
        host.next[0] = frame[0];
        host.next[1] = frame[1];
        host.phase -= 1.0f;
    }
    return true;
}

// The voice's 32 frames through the resampler; true when the data has
// ended and every frame of it has now been produced.
bool resample(MCPXAPUState* state, uint32_t voice, float step, frames32& out) {
    voice_host_state& host = state->voice_host[voice];
    if (!host.primed) {
        float frame[2];
        if (!read_frame(state, voice, host, frame)) return host.data_end != k_data_goes_on;
        host.previous[0] = host.next[0] = frame[0];
        host.previous[1] = host.next[1] = frame[1];
        if (read_frame(state, voice, host, frame)) {
            host.next[0] = frame[0];
            host.next[1] = frame[1];
        } else if (host.data_end != k_data_goes_on) {
            host.tail = 1;
        }
        host.primed = 1;
        host.phase = 0.0f;
    }
    // What the last frame owed comes first.
    if (!advance(state, voice, host)) return host.tail != 0;
    // The interpolation keeps its frames, phase and read index in
    // registers and takes the next source frame straight from the decode
    // buffer; a refill, the data's end and a stream's wait go through
    // advance, with the state written back first.
    float previous[2] = {host.previous[0], host.previous[1]}, next[2] = {host.next[0], host.next[1]};
    float phase = host.phase;
    int32_t read_index = host.read_index;
    // The frames the buffer still holds; none once the data's end is
    // reached (the tail).
    int32_t fill = host.tail ? 0 : host.fill;
    for (uint32_t i = 0; i < k_apu_frame_samples; i++) {
        for (int c = 0; c < 2; c++) out[i][c] = previous[c] + (next[c] - previous[c]) * phase;
        phase += step;
        while (phase >= 1.0f && read_index < fill) {
            previous[0] = next[0];
            previous[1] = next[1];
            next[0] = host.decode[read_index][0];
            next[1] = host.decode[read_index][1];
            read_index++;
            phase -= 1.0f;
        }
        if (phase < 1.0f) continue;
        for (int c = 0; c < 2; c++) {
            host.previous[c] = previous[c];
            host.next[c] = next[c];
        }
        host.phase = phase;
        host.read_index = read_index;
        if (!advance(state, voice, host)) {
            // Past the data's end this frame's sound ends here.
            if (host.tail) return true;
            // A stream waiting for data: this frame ends on the last sample
            // read.
            out[i][0] = host.next[0];
            out[i][1] = host.next[1];
            return false;
        }
        for (int c = 0; c < 2; c++) {
            previous[c] = host.previous[c];
            next[c] = host.next[c];
        }
        phase = host.phase;
        read_index = host.read_index;
        fill = host.tail ? 0 : host.fill;
    }
    for (int c = 0; c < 2; c++) {
        host.previous[c] = previous[c];
        host.next[c] = next[c];
    }
    host.phase = phase;
    host.read_index = read_index;
    return false;
}

// Without the resampler: one source frame per output frame; true when the
// data has ended within them.
bool fetch_straight(MCPXAPUState* state, uint32_t voice, frames32& out) {
    const voice_host_state& host = state->voice_host[voice];
    int got = 0;
    while (got < int(k_apu_frame_samples) && host.data_end == k_data_goes_on) {
        const int n = voice_get_samples(state, voice, out + got, int(k_apu_frame_samples) - got);
        if (n < 1) break;
        got += n;
        if (!(field32(state, voice, voice_state) & k_state_active)) break;
    }
    return host.data_end != k_data_goes_on;
}

void filter_channel(voice_filter_channel& ch, uint32_t coefficients, frames32& buf, int c) {
    ch.f = std::clamp(std::exp2(float(int16_t(uint16_t(coefficients))) / 4096.0f), 0.003906f, 1.0f);
    ch.q = std::clamp(float(coefficients >> 16) / 32768.0f, 0.079407f, 1.0f);
    ch.gain = std::sqrt(ch.q * 0.5f + 0.01f);
    for (uint32_t j = 0; j < k_apu_frame_samples; j++) {
        const float band = ch.band - 0.001f * ch.band * ch.band * ch.band;
        ch.high = ch.gain * buf[j][c] - ch.low - ch.q * band;
        ch.band = band + ch.f * ch.high;
        ch.low = ch.low + ch.f * ch.band;
        buf[j][c] = std::clamp(ch.low, -1.0f, 1.0f);
    }
}

bool filter_selected(uint32_t voice, uint32_t mod_c, bool stereo) {
    const uint32_t mode = (mod_c >> 16) & 3;
    if (voice < k_hrtf_voices || stereo) return mode == 1;
    return (mode & 1) != 0;
}

// The linear gain of every 12-bit volume, worked out once: 10^(-v / 1280),
// and 0 for the silent 4095.
const float* linear_gains() {
    static const std::array<float, 4096> gains = [] {
        std::array<float, 4096> g;
        for (uint32_t v = 0; v < g.size(); v++)
            g[v] = v == k_volume_silent ? 0.0f : std::pow(10.0f, -float(v) / 1280.0f);
        return g;
    }();
    return gains.data();
}

void slots_of(const MCPXAPUState* state, const voice_view& record, uint32_t voice, uint32_t fmt,
              voice_mix_slot* slots) {
    const uint32_t bins = record.load32(vbin);
    constexpr uint32_t vbin_shift[6] = {0, 5, 10, 16, 21, 26};
    for (int s = 0; s < 6; s++) slots[s].bin = (bins >> vbin_shift[s]) & 0x1F;
    slots[6].bin = fmt & 0x1F;
    slots[7].bin = (fmt >> 5) & 0x1F;
    if (voice < k_hrtf_voices)
        for (int s = 0; s < 4; s++) slots[s].bin = apu_shared(state->hrtf_bins[s]) & 0x1F;
    const uint32_t va = record.load32(vol_a), vb = record.load32(vol_b), vc = record.load32(vol_c);
    const uint32_t words[3] = {va, vb, vc};
    uint32_t volume[8];
    for (int w = 0; w < 3; w++) {
        volume[2 * w] = (words[w] >> 4) & 0xFFF;
        volume[2 * w + 1] = words[w] >> 20;
    }
    volume[6] = (va & 0xF) | (vb & 0xF) << 4 | (vc & 0xF) << 8;
    volume[7] = ((va >> 16) & 0xF) | ((vb >> 16) & 0xF) << 4 | ((vc >> 16) & 0xF) << 8;
    const float* gains = linear_gains();
    for (int s = 0; s < 8; s++) slots[s].volume = gains[volume[s]];
}

// The source frames owed per output frame at the voice's pitch, with the
// modulation envelope's depth.
float pitch_ratio(int16_t pitch_value, uint32_t vol_a_word, float modulation) {
    const float p = float(pitch_value) + 32.0f * float(int8_t(uint8_t(vol_a_word >> 24))) * modulation;
    return std::exp2(p / 4096.0f);
}

void idle_voice_trap(MCPXAPUState* state, uint32_t voice) {
    if (apu_reg(state, FECTL) & k_fe_mode_mask) return;
    g_apu_fe_other.fetch_add(1, relaxed);
    apu_trace_counts();
    apu_reg_set(state, FE_METHOD, k_trap_method);
    apu_reg_set(state, FE_PARAM, voice);
    if (apu_reg(state, FE_TRAP_CTL) & k_trap_enable) apu_reg_or(state, FECTL, k_fe_trapped);
}

void process_voice(MCPXAPUState* state, uint32_t voice, mcpx_mix_bins& bins) {
    const voice_view record(state, voice);
    const uint32_t vstate = record.load32(voice_state);
    if (!(vstate & k_state_active)) return idle_voice_trap(state, voice);
    state->voices_processed[voice / 64] |= uint64_t(1) << (voice % 64);
    if (vstate & k_state_paused) return;
    const float modulation = std::clamp(
        voice_step_envelope(state, voice, env_mod_a, env_mod_b, env_mod_c, ebo, k_counter_mod_mask, k_state_mod_mask),
        0.0f, 1.0f);
    const float ratio = pitch_ratio(int16_t(record.load16(pitch)), record.load32(env_vol_a), modulation);
    const float step = std::clamp(1.0f / ratio <= 1e-4f ? 1.0f : ratio, 1.0f / 64.0f, 64.0f);
    const float amplitude = std::clamp(voice_step_envelope(state, voice, env_vol_a, env_vol_b, env_vol_release, cbo,
                                                           k_counter_vol_mask, k_state_vol_mask),
                                       0.0f, 1.0f);

    frames32 buf{};
    const uint32_t fmt = record.load32(cfg_fmt);
    bool played_out = false;  // the data ended and its last frame is in buf
    if (fmt & k_cfg_multipass) {
        float* source = bins[(fmt >> 16) & 0x1F];
        for (uint32_t j = 0; j < k_apu_frame_samples; j++) buf[j][0] = buf[j][1] = source[j];
        if (fmt & k_cfg_clear_bin) std::memset(source, 0, sizeof(float) * k_apu_frame_samples);
    } else {
        static const bool straight = switch_present("RECOMP_APU_NO_RESAMPLE");
        played_out = straight ? fetch_straight(state, voice, buf) : resample(state, voice, step, buf);
    }
    if (!(record.load32(voice_state) & k_state_active)) return;

    voice_mix_slot slots[8];
    slots_of(state, record, voice, fmt, slots);
    const bool stereo = (fmt & k_cfg_stereo) != 0;
    const uint32_t mod_c = record.load32(env_mod_c);
    if (filter_selected(voice, mod_c, stereo)) {
        voice_host_state& host = state->voice_host[voice];
        filter_channel(host.filter[0], record.load32(filter_a), buf, 0);
        if (stereo) {
            filter_channel(host.filter[1], record.load32(filter_b), buf, 1);
        } else {
            // The same input through the same coefficients from the same
            // state: the second channel of a mono voice is the first.
            host.filter[1] = host.filter[0];
            for (uint32_t j = 0; j < k_apu_frame_samples; j++) buf[j][1] = buf[j][0];
        }
    }
    apu_diag_voice_frame(state, voice, buf, amplitude, ratio, slots);
    // Each channel in a row of its own, so that the bins' additions run
    // over plain rows.
    float channel[2][k_apu_frame_samples];
    for (uint32_t j = 0; j < k_apu_frame_samples; j++) {
        channel[0][j] = buf[j][0];
        channel[1][j] = buf[j][1];
    }
    for (uint32_t s = 0; s < 8; s++) {
        const uint32_t bin = slots[s].bin;
        const uint8_t headroom =
            (voice < k_hrtf_voices && s < 4) ? apu_shared(state->hrtf_headroom) : apu_shared(state->bin_headroom[bin]);
        const float gain = amplitude * slots[s].volume / float(1u << (headroom & 7));
        if (gain == 0.0f) continue;
        const float* source = channel[(stereo && (s & 1)) ? 1 : 0];
        float* target = bins[bin];
        for (uint32_t j = 0; j < k_apu_frame_samples; j++) target[j] += gain * source[j];
    }
    // Its last frame mixed, the voice's end takes effect.
    if (played_out) voice_end_heard(state, voice);
}

}  // namespace

float voice_step_envelope(MCPXAPUState* state, uint32_t voice, uint32_t attack_word, uint32_t decay_word,
                          uint32_t release_word, uint32_t level_word, uint32_t counter_mask, uint32_t state_mask) {
    const voice_view record(state, voice);
    const uint32_t counter_shift = low_shift(counter_mask), state_shift = low_shift(state_mask);
    const uint32_t counters = record.load32(env_counters);
    uint32_t c = (counters & counter_mask) >> counter_shift;
    const uint32_t env = (record.load32(voice_state) & state_mask) >> state_shift;
    const uint32_t level_byte = record.load32(level_word) >> 24;
    const uint32_t c_max = counter_mask >> counter_shift;
    auto set_counter = [&](uint32_t value) {
        record.set_bits(env_counters, counter_mask, (value & c_max) << counter_shift);
    };
    auto set_level = [&](uint32_t value) { record.set_bits(level_word, 0xFF000000, value << 24); };
    auto advance = [&] { record.set_bits(voice_state, state_mask, (env + 1) << state_shift); };
    auto time_of = [&](uint32_t word) { return ((record.load32(word) >> k_env_time_shift) & k_env_time_mask) * 16; };
    auto rate_of = [&](uint32_t word) { return record.load32(word) & k_env_rate_mask; };

    switch (env) {
    case k_env_off:
        set_counter(0);
        set_level(255);
        return 1.0f;
    case k_env_delay:
        set_level(0);
        if (c > 0)
            set_counter(c - 1);
        else
            advance();
        return 0.0f;
    case k_env_attack: {
        const uint32_t a = rate_of(attack_word) * 16;
        const float level = (a != 0 && c <= a) ? 255.0f * float(c) / float(a) : 255.0f;
        set_level(uint32_t(level));
        if (c == a) {
            advance();
            set_counter(time_of(decay_word));
        } else {
            set_counter(c + 1);
        }
        return level / 255.0f;
    }
    case k_env_hold:
        set_level(255);
        if (c > 0) {
            set_counter(c - 1);
        } else {
            advance();
            set_counter(rate_of(decay_word) * 16);
        }
        return 1.0f;
    case k_env_decay: {
        const uint32_t r = rate_of(decay_word);
        const float level =
            r == 0 ? 0.0f : float(255.0 * std::pow(0.999888, (16.0 * double(r) - double(c)) * 4096.0 / double(r)));
        const float sustain = float(record.load32(decay_word) >> 24);
        if (level > sustain + 0.2f && level <= 255.0f) {
            set_counter(c - 1);
            set_level(uint32_t(level));
        } else {
            advance();
        }
        return level / 255.0f;
    }
    case k_env_sustain: {
        const uint32_t sustain = record.load32(decay_word) >> 24;
        set_counter(0);
        set_level(sustain);
        return float(sustain) / 255.0f;
    }
    case k_env_release: {
        const uint32_t r = rate_of(release_word);
        if (r == 0 || c == 0) {
            advance();
            return 0.0f;
        }
        const float x = 1.0f - float(c) / (16.0f * float(r));
        const float level = x < 0.0f ? float(level_byte) : std::exp(-6.91f * std::min(x, 1.0f)) * float(level_byte);
        set_counter(c - 1);
        return level / 255.0f;
    }
    case k_env_released:
        if (state_mask == k_state_vol_mask) voice_off(state, voice);
        return 0.0f;
    default:
        // The record keeps the state until the game changes it: every frame
        // would report it again.
        if (s_unknown_states.take(k_unknown_state_lines, k_unknown_state_every))
            fprintf(stderr, "[APU] Unknown envelope state 0x%x\n", env);
        return 0.0f;
    }
}

void mcpx_apu_vp_frame(MCPXAPUState* state, mcpx_mix_bins& bins) {
    for (const voice_list_row& list : voice_list_regs) {
        uint32_t v = apu_reg(state, list.top);
        apu_reg_set(state, list.cur, v);
        for (uint32_t walked = 0; v != k_voice_list_end && walked < k_list_limit; walked++) {
            // A link past the last voice ends the list for this frame.
            if (v >= k_apu_voices) break;
            const uint32_t next = field16(state, v, next_voice);
            apu_reg_set(state, list.next, next);
            process_voice(state, v, bins);
            v = next;
            apu_reg_set(state, list.cur, v);
        }
    }
}
