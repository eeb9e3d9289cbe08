// The end of a voice's data as the game hears it: a one-shot voice plays
// every frame it fetched, however short, at any pitch, and its notice (the
// notification, the state word's active bit) comes when its last frame has
// been mixed; a stream's segment with a successor gives its notice early,
// so that the game refills in time, and the last one after its last frame,
// so that a VOICE_OFF in answer cuts nothing.
#include "tests/audio/voice_setup.h"

#include <cmath>
#include <string>

namespace {

using namespace apu_test;

constexpr uint32_t k_v = 70;
constexpr int16_t k_level = 8192;  // every source frame: 0.25
constexpr double k_value = k_level / 32768.0;

bool active(uint32_t voice) { return word(voice_at(voice, voice_state)) & k_state_active; }

// `frames` frames of the constant level as mono s16, or as mono IMA ADPCM
// blocks (a header of the level at step index 0, then nibbles 0, which at
// that step change nothing); the voice's cfg_fmt.
uint32_t constant_data(uint32_t frames, bool adpcm) {
    uint32_t bytes;
    if (adpcm) {
        const uint32_t blocks = (frames + 63) / 64;
        bytes = 36 * blocks;
        for (uint32_t i = 0; i < bytes; i += 4) put(k_data + i, 0);
        for (uint32_t b = 0; b < blocks; b++) put(k_data + 36 * b, uint16_t(k_level));
    } else {
        bytes = 2 * frames;
        for (uint32_t i = 0; i < frames; i++) put16(k_data + 2 * i, k_level);
    }
    map_pages(k_data, (bytes + 4095) / 4096);
    return adpcm ? 2u << 30 : k_mono16;
}

// A one-shot buffer voice of every length that matters (one frame, up to
// a decode buffer, one past it, and longer), at pitch 0, +4096 and -4096,
// in PCM and ADPCM: the output's sum is the input's over the step (within
// one output frame: the resampler's rounding), and the notice comes with
// the frame that mixed the last sample, not before.
TEST_F(Unit, AOneShotVoicePlaysEveryFrameItFetched) {
    for (const bool adpcm : {false, true})
        for (const int16_t pitch_value : {int16_t(0), int16_t(4096), int16_t(-4096)})
            for (const uint32_t length : {1u, 64u, 128u, 129u, 200u, 1000u, 4800u}) {
                const std::string what = std::string(adpcm ? "adpcm" : "pcm") + ", pitch " +
                                         std::to_string(pitch_value) + ", " + std::to_string(length) + " frames";
                SCOPED_TRACE(what);
                state = prepare();
                empty_lists();
                voice_form v;
                v.voice = k_v;
                v.fmt = constant_data(length, adpcm);
                v.ebo = length - 1;
                v.pitch = pitch_value;
                start_voice(v);
                const double step = std::exp2(pitch_value / 4096.0);
                const int frames = int(std::ceil(length / step / 32.0)) + 3;
                double sum = 0;
                int last_heard = -1, noticed = -1;
                for (int frame = 0; frame < frames; frame++) {
                    mcpx_mix_bins bins{};
                    mcpx_apu_vp_frame(state, bins);
                    for (int j = 0; j < 32; j++) {
                        sum += bins[0][j];
                        if (bins[0][j] != 0.0f) last_heard = frame;
                    }
                    if (noticed < 0 && notified(k_v, 0)) {
                        noticed = frame;
                        EXPECT_FALSE(active(k_v)) << "frame " << frame;
                    }
                    if (noticed < 0) {
                        EXPECT_TRUE(active(k_v)) << "frame " << frame;
                    }
                }
                EXPECT_NEAR(sum, length * k_value / step, k_value + 1e-3) << "heard " << sum / k_value << " frames";
                EXPECT_GE(last_heard, 0);
                EXPECT_EQ(noticed, last_heard)
                    << "the notice came with frame " << noticed << ", the last sample with frame " << last_heard;
            }
}

// A persistent stream: slot A holds two segments and slot B the last one.
// Slot A's notice comes while slot B is its successor, before slot A's last
// frame is heard; the game's routine then leaves slot A empty, so slot B's
// segment has no successor, and its notice comes once its last frame has
// been mixed. The routine answers it with VOICE_OFF: every frame of the
// three segments is heard, in order, and nothing after them.
TEST_F(Unit, AStreamsLastSegmentIsHeardBeforeItsNotice) {
    empty_lists();
    constexpr uint32_t k_total = 800;  // 300 + 300 in slot A, 200 in slot B
    for (uint32_t i = 0; i < k_total; i++) put16(k_data + 2 * i, int16_t(10 + 3 * i));
    const uint32_t segments[3][2] = {{0, 300}, {300, 300}, {600, 200}};
    for (uint32_t s = 0; s < 3; s++) {
        put(k_ssl + 8 * s, k_data + 2 * segments[s][0]);
        put(k_ssl + 8 * s + 4, segments[s][1] | 1u << 16);
    }
    voice_form v;
    v.voice = k_v;
    v.fmt = k_mono16 | k_cfg_stream | k_cfg_persist;
    start_voice(v);
    method(0x2F8, k_v);
    method(0x320, 0 << 8 | 2);  // slot A: segments 0 and 1
    method(0x35C, 2 << 8 | 1);  // slot B: segment 2
    std::vector<float> heard;
    int slot_a_notice = -1, slot_b_notice = -1;
    for (int frame = 0; frame < 30; frame++) {
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        heard.insert(heard.end(), bins[0], bins[0] + 32);
        // The game's routine, between frames.
        if (slot_a_notice < 0 && notified(k_v, 0)) {
            slot_a_notice = frame;
            method(0x2F8, k_v);
            method(0x320, 0);  // slot A empty from now on
        }
        if (slot_b_notice < 0 && notified(k_v, 1)) {
            slot_b_notice = frame;
            method(0x128, k_v);  // VOICE_OFF in answer
        }
    }
    constexpr int k_slot_a_last_frame = 599 / 32, k_last_frame = (k_total - 1) / 32;
    EXPECT_GE(slot_a_notice, 0);
    EXPECT_LT(slot_a_notice, k_slot_a_last_frame) << "slot A's notice comes early";
    EXPECT_EQ(slot_b_notice, k_last_frame) << "slot B's notice comes with its last frame";
    for (uint32_t k = 0; k < heard.size(); k++) {
        const float want = k < k_total ? float(10 + 3 * k) / 32768.0f : 0.0f;
        ASSERT_EQ(heard[k], want) << "output " << k;
    }
}

}  // namespace
