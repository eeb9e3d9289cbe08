// The audio unit's rules computed apart from it, in double precision, for
// the tests that compare its output sample by sample: an IMA ADPCM decoder
// of its block format, the output's conversion to s16, and the test title's
// playback scene as it should sound.
#pragma once

#include "tools/audio_writer.h"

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

// Output sample k (left, right) of the test title's playback scene from its
// first rendered frame: the tone looped on bins 0 and 1, the clip through
// both stream slots to its end on bins 4 and 5 at volume 640 and its left
// channel as a submix at volume 1280, folded down to stereo.
//
// The stream plays every frame of its data: output k is the clip's frame k
// up to slot A's last frame (767). The title gives slot B its segment only
// on slot A's notification, so slot A ends with no successor: its notice
// comes once frame 767 has been mixed, and the stream is silent from output
// 768 until the first frame that finds slot B filled; from its first
// output, `resume` (a multiple of 32; 0 for a routine that ran before the
// next frame, which is the same as 768), the stream plays on from frame 768
// to the clip's last frame, then stops.
inline stereo title_playback(int k, int resume = 0) {
    static const std::vector<double> tone = pcm16_mono(title_audio_tone());
    static const std::vector<stereo> clip = ima_stereo_clip(title_audio_clip());
    constexpr int k_slot_b_first = 768;
    const double t = tone[size_t(k) % tone.size()];
    int m = k;
    if (resume > 0 && k >= k_slot_b_first) m = k < resume ? -1 : k - resume + k_slot_b_first;
    const stereo s = m < 0 || m >= int(clip.size()) ? stereo{0, 0} : clip[size_t(m)];
    const double direct = std::pow(10.0, -640.0 / 1280.0), submix = std::pow(10.0, -1280.0 / 1280.0);
    const double front = t + submix * s[0];
    return {front + k_fold * direct * s[0], front + k_fold * direct * s[1]};
}

// How many of the output's first samples (interleaved stereo s16) are the
// scene's, within one step of the reference, for a stream resumed at
// `resume`.
inline size_t title_playback_matched(const std::vector<int16_t>& out, int resume) {
    size_t k = 0;
    for (; 2 * k + 1 < out.size(); k++) {
        const stereo want = title_playback(int(k), resume);
        if (std::abs(out[2 * k] - to_s16(want[0])) > 1 || std::abs(out[2 * k + 1] - to_s16(want[1])) > 1) break;
    }
    return k;
}

// The resume that explains the most of the output (0: the routine was on
// time), and how far the output is then the scene's.
struct playback_fit {
    int resume;
    size_t matched;
};
inline playback_fit title_playback_fit(const std::vector<int16_t>& out) {
    playback_fit best{0, title_playback_matched(out, 0)};
    for (int resume = 800; best.matched < size_t(resume) && 2 * size_t(resume) < out.size(); resume += 32) {
        const size_t matched = title_playback_matched(out, resume);
        if (matched > best.matched) best = {resume, matched};
    }
    return best;
}

}  // namespace apu_ref
