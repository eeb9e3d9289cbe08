// Voices set up as a title does it, through the method port, over the
// tests' guest space: sample data in the contiguous window mapped by the
// page table, stream segments in the segment table, and frames rendered by
// calling the frame and the DSP stage directly.
#pragma once

#include "tests/audio/apu_space.h"

#include <cmath>
#include <vector>

namespace apu_test {

constexpr uint32_t k_data = 0x80300000;  // sample data, 1 MB
constexpr uint32_t k_data_size = 0x100000;

inline void empty_lists() {
    for (const voice_list_row& list : voice_list_regs) set_reg(list.top, 0xFFFF);
}

// Page i of the buffer space at data + 4096 i.
inline void map_pages(uint32_t data, uint32_t pages, uint32_t first_entry = 0) {
    for (uint32_t i = 0; i < pages; i++) {
        method(0x804, first_entry + i);
        method(0x808, data + 4096 * i);
    }
}

inline void put16(uint32_t address, int16_t value) { recomp_store16(address, uint16_t(value)); }
inline void put8(uint32_t address, uint8_t value) { recomp_store8(address, value); }

// cfg_fmt of a PCM voice.
constexpr uint32_t pcm_fmt(uint32_t size, uint32_t container, bool stereo, uint32_t spb_field) {
    return size << 28 | container << 30 | (stereo ? k_cfg_stereo : 0) | spb_field << 16;
}
constexpr uint32_t k_mono16 = pcm_fmt(1, 1, false, 0);
constexpr uint32_t k_adpcm_stereo = (2u << 30) | k_cfg_stereo | (1u << 16);

// Volumes: slots 0 and 1 at the given attenuations, every other slot
// silent (4095).
constexpr uint32_t k_silent_b = 0xFFFFFFFF, k_silent_c = 0xFFFFFFFF;
constexpr uint32_t vol_a_of(uint32_t slot0, uint32_t slot1) { return slot0 << 4 | slot1 << 20 | 0x000F000F; }

struct voice_form {
    uint32_t voice = 70;  // above the HRTF voices: its own bins and headrooms
    uint32_t fmt = k_mono16;
    uint32_t vbin = 0 | 1 << 5;  // slot 0 on bin 0, slot 1 on bin 1
    uint32_t vol_a = vol_a_of(0, 0), vol_b = k_silent_b, vol_c = k_silent_c;
    uint32_t env_vol_a = 0, env_vol_b = 0, env_vol_release = 0, env_mod_a = 0, env_mod_b = 0, env_mod_c = 0;
    uint32_t filter_a = 0, filter_b = 0;
    int16_t pitch = 0;
    uint32_t ba = 0, loop_start = 0, ebo = 0;
    uint32_t list = 1;
    uint32_t on = 0;  // VOICE_ON's envelope states (bits 24-31)
};

// The voice's words through the methods, then VOICE_ON at the head of its
// list.
inline void start_voice(const voice_form& v) {
    method(0x2F8, v.voice);
    const std::pair<uint32_t, uint32_t> words[] = {
        {0x300, v.vbin},
        {0x304, v.fmt},
        {0x308, v.env_vol_a},
        {0x30C, v.env_vol_b},
        {0x310, v.env_mod_a},
        {0x314, v.env_mod_b},
        {0x318, v.env_mod_c},
        {0x360, v.vol_a},
        {0x364, v.vol_b},
        {0x368, v.vol_c},
        {0x36C, v.env_vol_release},
        {0x374, v.filter_a},
        {0x378, v.filter_b},
        {0x3A0, v.ba},
        {0x3A4, v.loop_start},
        {0x3DC, v.ebo},
        {0x37C, uint32_t(uint16_t(v.pitch)) << 16},
    };
    for (const auto& [m, data] : words) method(m, data);
    method(0x120, v.list << 16);
    method(0x124, (v.on & 0xFF000000) | v.voice);
}

// One rendered frame: the voice processor into cleared bins, then the DSP
// stage into the output block; the frame's 32 stereo frames.
inline std::vector<int16_t> render_frame(MCPXAPUState* state, mcpx_mix_bins* keep = nullptr) {
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(state, bins);
    if (keep) std::memcpy(keep, bins, sizeof bins);
    mcpx_apu_dsp_frame(state, bins);
    const int16_t(*block)[2] = state->output.block[state->output.frame_counter & 7];
    std::vector<int16_t> out(block[0], block[0] + 2 * k_apu_frame_samples);
    state->output.frame_counter++;
    return out;
}

inline std::vector<int16_t> render_frames(MCPXAPUState* state, int frames) {
    std::vector<int16_t> out;
    for (int f = 0; f < frames; f++) {
        const std::vector<int16_t> one = render_frame(state);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

inline bool notified(uint32_t voice, uint32_t index) {
    const uint32_t at = k_notify + 32 + 64 * voice + 16 * index;
    return recomp_load8(at + 14) == 1 && recomp_load8(at + 15) == 1;
}
inline void clear_notifications(uint32_t voice) {
    for (uint32_t i = 0; i < 64; i += 4) put(k_notify + 32 + 64 * voice + i, 0);
    set_reg(ISTS, 0xFFFFFFFF);
}

}  // namespace apu_test
