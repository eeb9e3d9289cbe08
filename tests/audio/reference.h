// The audio unit's rules computed apart from it, in double precision, for
// the tests that compare its output sample by sample: an IMA ADPCM decoder
// of its block format and the output's conversion to s16.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace apu_ref {

using stereo = std::array<double, 2>;

constexpr double k_fold = 0.70710677;

inline constexpr int k_steps[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

inline constexpr int k_index_change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Frames 0-63 of one channel of a two-channel block (72 bytes).
inline std::vector<double> ima_channel(const uint8_t* block, int channel) {
    int predictor = int16_t(block[4 * channel] | block[4 * channel + 1] << 8), index = block[4 * channel + 2];
    std::vector<double> out{predictor / 32768.0};
    for (int n = 0; n < 63; n++) {
        const int group = n / 8, within = n % 8;
        const uint8_t byte = block[8 + 4 * (2 * group + channel) + within / 2];
        const int nibble = within % 2 ? byte >> 4 : byte & 15;
        const int step = k_steps[index];
        int diff = step >> 3;
        if (nibble & 4) diff += step;
        if (nibble & 2) diff += step >> 1;
        if (nibble & 1) diff += step >> 2;
        predictor = std::clamp(nibble & 8 ? predictor - diff : predictor + diff, -32768, 32767);
        index = std::clamp(index + k_index_change[nibble & 7], 0, 88);
        out.push_back(predictor / 32768.0);
    }
    return out;
}

// Every frame of a stereo clip of whole 72-byte blocks.
inline std::vector<stereo> ima_stereo_clip(const std::vector<uint8_t>& clip) {
    std::vector<stereo> frames;
    for (size_t at = 0; at + 72 <= clip.size(); at += 72) {
        const std::vector<double> l = ima_channel(clip.data() + at, 0), r = ima_channel(clip.data() + at, 1);
        for (size_t f = 0; f < 64; f++) frames.push_back({l[f], r[f]});
    }
    return frames;
}

// A mono s16 buffer's frames, little-endian.
inline std::vector<double> pcm16_mono(const std::vector<uint8_t>& bytes) {
    std::vector<double> frames;
    for (size_t at = 0; at + 2 <= bytes.size(); at += 2)
        frames.push_back(int16_t(bytes[at] | bytes[at + 1] << 8) / 32768.0);
    return frames;
}

// One output sample below the limiter's threshold, where its gain stays 1.
inline int16_t to_s16(double x) { return int16_t(std::trunc(std::clamp(x, -1.0, 1.0) * 32767.0)); }

}  // namespace apu_ref
