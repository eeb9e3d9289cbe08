/*
 * Builds test tones in memory and returns them as bytes, either as plain samples or compressed to
 * four bits a sample. Both paths take their samples from one sine function; the compressed path
 * collects a vector per channel, then codes it block by block. A predictor and a step index carry
 * the coding state from sample to sample, and each nibble updates both.
 */
#include "tools/audio_writer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int k_steps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
                             25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
                             88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
                             307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
                             1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
                             3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
                             12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by a nibble's low three bits: magnitudes 0 to 3 shrink the next step, 4 to 7 grow it.
constexpr int k_index_change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// One sample's nibble; the predictor and index advance as the decoder's.
uint8_t encode(int sample, int& predictor, int& index) {
    // Starting delta at step >> 3 matches the decoder's rounding. With step 7 and diff 10, bits 4
    // and 2 are set, delta becomes 7 + 3 = 10, and the index rises by 6.
    int diff = sample - predictor, step = k_steps[index], delta = step >> 3;
    uint8_t nibble = 0;
    if (diff < 0) {
        nibble = 8;
        diff = -diff;
    }
    for (uint8_t bit = 4; bit != 0; bit >>= 1, step >>= 1)
        if (diff >= step) {
            nibble |= bit;
            diff -= step;
            delta += step;
        }
    predictor = std::clamp(nibble & 8 ? predictor - delta : predictor + delta, -32768, 32767);
    index = std::clamp(index + k_index_change[nibble & 7], 0, 88);
    return nibble;
}

}  // namespace

// An amplitude of magnitude up to 1 keeps the rounded value within int16_t.
int16_t audio_sine(uint32_t i, double hz, double amplitude) {
    return int16_t(std::lround(amplitude * 32767.0 * std::sin(2.0 * 3.14159265358979323846 * hz * i / 48000.0)));
}

std::vector<uint8_t> adpcm_encode(const std::vector<std::vector<int16_t>>& channels, uint32_t blocks) {
    const size_t count = channels.size(), block_size = 36 * count;
    std::vector<uint8_t> out(block_size * blocks, 0);
    std::vector<int> index(count, 0);
    for (uint32_t b = 0; b < blocks; b++) {
        uint8_t* block = out.data() + block_size * b;
        for (size_t c = 0; c < count; c++) {
            auto sample = [&](uint32_t f) {
                // Frames past a channel's end read as silence, so short channels are padded.
                const size_t at = size_t(64) * b + f;
                return at < channels[c].size() ? int(channels[c][at]) : 0;
            };
            // Restarting from the exact sample drops the coding error built up in the block
            // before.
            int predictor = sample(0);
            block[4 * c] = uint8_t(predictor);
            block[4 * c + 1] = uint8_t(uint16_t(predictor) >> 8);
            block[4 * c + 2] = uint8_t(index[c]);
            for (uint32_t n = 0; n < 64; n++) {
                const uint8_t nibble = encode(sample(n + 1), predictor, index[c]);
                // With two channels, c = 1 and n = 10 give byte 8 + 4 * 3 + 1 = 21, low nibble.
                // The OR relies on the zeroed buffer.
                uint8_t& byte = block[4 * count + 4 * (count * (n / 8) + c) + (n % 8) / 2];
                byte |= n % 2 ? uint8_t(nibble << 4) : nibble;
            }
        }
    }
    return out;
}

std::vector<uint8_t> title_audio_tone() {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < k_title_audio_tone_frames; i++) {
        const uint16_t s = uint16_t(audio_sine(i, 1000.0, k_title_audio_amplitude));
        out.push_back(uint8_t(s));
        out.push_back(uint8_t(s >> 8));
    }
    return out;
}

std::vector<uint8_t> title_audio_clip() {
    std::vector<std::vector<int16_t>> channels(2);
    // The bound is inclusive because the last block's final nibble codes frame 64 * blocks.
    for (uint32_t i = 0; i <= 64 * k_title_audio_clip_blocks; i++) {
        channels[0].push_back(audio_sine(i, 500.0, k_title_audio_amplitude));
        channels[1].push_back(audio_sine(i, 1500.0, k_title_audio_amplitude));
    }
    return adpcm_encode(channels, k_title_audio_clip_blocks);
}
