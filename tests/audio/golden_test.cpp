// Golden audio: voices set up through the method port as a title does it,
// frames rendered by the voice processor and the DSP stage, and every
// output sample compared with a reference computed apart here in double
// precision from the hardware's rules (its own IMA decoder, linear
// interpolation, the gain formula, the envelopes, the filter and the
// fold-down).
#include "tests/audio/reference.h"
#include "tests/audio/voice_setup.h"
#include "tools/audio_writer.h"

#include <array>
#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace apu_test;
using apu_ref::k_fold;
using apu_ref::stereo;
using apu_ref::to_s16;

constexpr double k_pi = 3.14159265358979323846;

int16_t sine(uint32_t i, double hz, double amplitude) {
    return int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * k_pi * hz * i / 48000.0)));
}

// A mono s16 buffer of the given samples at k_data, with its pages.
std::vector<stereo> mono_buffer(uint32_t frames, const std::function<int16_t(uint32_t)>& value) {
    std::vector<stereo> src(frames);
    for (uint32_t i = 0; i < frames; i++) {
        const int16_t s = value(i);
        put16(k_data + 2 * i, s);
        src[i] = {s / 32768.0, s / 32768.0};
    }
    map_pages(k_data, (2 * frames + 4095) / 4096);
    return src;
}

// Linear interpolation at position t of the source.
stereo at_position(const std::vector<stereo>& src, double t) {
    const size_t i = size_t(t);
    const double f = t - double(i);
    const stereo& a = src[i];
    const stereo& b = src[std::min(i + 1, src.size() - 1)];
    return {a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f};
}

// --- The reference output ------------------------------------------------

struct golden_case {
    const char* what;
    int frames;
    int tolerance;
    // Sets the voices up; gives the per-sample (bin 0, bin 1, bin 2) of the
    // reference.
    std::function<std::function<std::array<double, 3>(int)>(MCPXAPUState*)> setup;
    // Runs between frames, as the title's interrupt routine would.
    std::function<void(MCPXAPUState*, int)> between = nullptr;
};

// The reference of the volume envelope with attack, hold, decay and a
// release the test starts at frame `release_at`: its level per frame.
std::vector<double> envelope_levels(int frames, int release_at, uint32_t attack, uint32_t hold, uint32_t decay,
                                    uint32_t sustain, uint32_t release) {
    std::vector<double> levels;
    int state = 2;
    double c = 0, level_byte = 0;
    for (int f = 0; f < frames; f++) {
        if (f == release_at) {
            state = 6;
            c = 16.0 * release;
        }
        double level = 0;
        switch (state) {
        case 2: {
            const double a = 16.0 * attack;
            level = c <= a ? 255.0 * c / a : 255.0;
            level_byte = std::trunc(level);
            if (c == a) {
                state = 3;
                c = 16.0 * hold;
            } else {
                c++;
            }
            break;
        }
        case 3:
            level = 255;
            level_byte = 255;
            if (c > 0) {
                c--;
            } else {
                state = 4;
                c = 16.0 * decay;
            }
            break;
        case 4:
            level = 255.0 * std::pow(0.999888, (16.0 * decay - c) * 4096.0 / decay);
            if (level > sustain + 0.2) {
                c--;
                level_byte = std::trunc(level);
            } else {
                state = 5;
            }
            break;
        case 5:
            level = sustain;
            level_byte = sustain;
            c = 0;
            break;
        case 6:
            if (c == 0) {
                state = 7;
                level = 0;
                break;
            }
            level = std::exp(-6.91 * std::min(1.0 - c / (16.0 * release), 1.0)) * level_byte;
            c--;
            break;
        default: level = -1;  // off: the voice adds nothing
        }
        levels.push_back(level / 255.0);
    }
    return levels;
}

// The state-variable low-pass of one channel.
struct ref_filter {
    double f, q, gain, band = 0, low = 0;
    ref_filter(int16_t frequency, uint16_t damping)
        : f(std::clamp(std::exp2(frequency / 4096.0), 0.003906, 1.0)),
          q(std::clamp(damping / 32768.0, 0.079407, 1.0)),
          gain(std::sqrt(q * 0.5 + 0.01)) {}
    double run(double x) {
        const double b = band - 0.001 * band * band * band;
        const double high = gain * x - low - q * b;
        band = b + f * high;
        low = low + f * band;
        return std::clamp(low, -1.0, 1.0);
    }
};

// A stereo ADPCM clip of two tones, 500 Hz left and 1500 Hz right, by the
// fixture writer's encoder.
std::vector<uint8_t> adpcm_clip(int blocks) {
    std::vector<std::vector<int16_t>> tones(2);
    for (uint32_t i = 0; i <= 64u * uint32_t(blocks); i++) {
        tones[0].push_back(sine(i, 500.0, 0.6));
        tones[1].push_back(sine(i, 1500.0, 0.6));
    }
    return adpcm_encode(tones, uint32_t(blocks));
}

constexpr uint32_t k_clip = k_data + 0x80000;
constexpr int k_clip_blocks = 12;  // 768 frames: six segments of two blocks

std::vector<stereo> decoded_clip() { return apu_ref::ima_stereo_clip(adpcm_clip(k_clip_blocks)); }

// Segment s of the clip into SSL entry `entry` through the methods.
void ssl_segment(uint32_t entry, int segment) {
    method(0x190, entry);
    method(0x600, k_clip + 144 * uint32_t(segment));
    method(0x604, 128 | 2 << 16);
}

// A voice of list 1 on bin 2 and a multipass voice of list 3 that reads
// it onto bins 0 and 1, clearing it or not.
std::function<std::function<std::array<double, 3>(int)>(MCPXAPUState*)> multipass_case(bool clear) {
    return [clear](MCPXAPUState*) {
        const auto src =
            std::make_shared<std::vector<stereo>>(mono_buffer(4800, [](uint32_t i) { return sine(i, 1000.0, 0.4); }));
        voice_form v;
        v.ebo = 4799;
        v.vbin = 2;
        v.vol_a = vol_a_of(0, 4095);
        start_voice(v);
        voice_form m;
        m.voice = 71;
        m.list = 3;
        m.fmt = k_cfg_multipass | 2 << 16 | (clear ? k_cfg_clear_bin : 0);
        m.vol_a = vol_a_of(0, 2560);
        start_voice(m);
        return std::function<std::array<double, 3>(int)>([src, clear](int k) {
            const double s = (*src)[size_t(k)][0];
            return std::array<double, 3>{s, s * 0.01, clear ? 0 : s};
        });
    };
}

const golden_case k_cases[] = {
    {"mono s16 buffer voice, pitch 0", 12, 0,
     [](MCPXAPUState*) {
         const auto src =
             std::make_shared<std::vector<stereo>>(mono_buffer(4800, [](uint32_t i) { return sine(i, 1000.0, 0.5); }));
         voice_form v;
         v.ebo = 4799;
         start_voice(v);
         return std::function<std::array<double, 3>(int)>([src](int k) {
             return std::array<double, 3>{(*src)[size_t(k)][0], (*src)[size_t(k)][1], 0};
         });
     }},
    {"pitch -4096: half a source frame per output frame", 12, 1,
     [](MCPXAPUState*) {
         const auto src =
             std::make_shared<std::vector<stereo>>(mono_buffer(4800, [](uint32_t i) { return sine(i, 700.0, 0.5); }));
         voice_form v;
         v.ebo = 4799;
         v.pitch = -4096;
         start_voice(v);
         return std::function<std::array<double, 3>(int)>([src](int k) {
             const stereo s = at_position(*src, k * 0.5);
             return std::array<double, 3>{s[0], s[1], 0};
         });
     }},
    {"pitch +4096: two source frames per output frame", 12, 1,
     [](MCPXAPUState*) {
         const auto src =
             std::make_shared<std::vector<stereo>>(mono_buffer(4800, [](uint32_t i) { return sine(i, 300.0, 0.5); }));
         voice_form v;
         v.ebo = 4799;
         v.pitch = 4096;
         start_voice(v);
         return std::function<std::array<double, 3>(int)>([src](int k) {
             const stereo s = at_position(*src, k * 2.0);
             return std::array<double, 3>{s[0], s[1], 0};
         });
     }},
    {"stereo ADPCM stream across both slots and a refill", 22, 1,
     [](MCPXAPUState*) {
         const std::vector<uint8_t> clip = adpcm_clip(k_clip_blocks);
         for (size_t i = 0; i < clip.size(); i++) put8(k_clip + uint32_t(i), clip[i]);
         for (int s = 0; s < 3; s++) ssl_segment(uint32_t(s), s);  // entries 0-2: segments 0-2
         voice_form v;
         v.fmt = k_adpcm_stereo | k_cfg_stream | k_cfg_persist;
         start_voice(v);
         method(0x2F8, v.voice);
         method(0x320, 0 << 8 | 2);  // slot A: segments 0 and 1
         method(0x35C, 2 << 8 | 1);  // slot B: segment 2
         const auto src = std::make_shared<std::vector<stereo>>(decoded_clip());
         return std::function<std::array<double, 3>(int)>([src](int k) {
             return std::array<double, 3>{(*src)[size_t(k)][0], (*src)[size_t(k)][1], 0};
         });
     },
     [](MCPXAPUState*, int) {
         // The interrupt routine: a finished slot gets the next segments.
         static int next_segment;
         for (uint32_t slot = 0; slot < 2; slot++) {
             if (!notified(70, slot)) continue;
             const uint32_t at = k_notify + 32 + 64 * 70 + 16 * slot;
             put(at + 12, 0);
             if (slot == 0 && next_segment == 0) next_segment = 3;
             if (next_segment > 5) continue;
             const int count = slot == 0 ? 2 : 1;
             for (int s = 0; s < count; s++) ssl_segment(uint32_t(8 + 4 * slot + s), next_segment + s);
             method(0x2F8, 70);
             method(slot == 0 ? 0x320 : 0x35C, (8 + 4 * slot) << 8 | uint32_t(count));
             next_segment += count;
         }
         if (next_segment > 5) next_segment = 0;  // the case is done: the next run starts over
     }},
    {"attack, hold, decay, sustain and release", 40, 2,
     [](MCPXAPUState*) {
         const auto src =
             std::make_shared<std::vector<stereo>>(mono_buffer(4800, [](uint32_t i) { return sine(i, 1000.0, 0.8); }));
         voice_form v;
         v.ebo = 4799;
         v.env_vol_a = 1;                         // attack rate 1: 16 frames
         v.env_vol_b = 128u << 24 | 1 << 12 | 1;  // hold 16 frames, decay rate 1, sustain 128
         v.env_vol_release = 1;
         v.on = 2u << 28;  // the volume envelope starts in attack
         start_voice(v);
         const auto levels = std::make_shared<std::vector<double>>(envelope_levels(40, 30, 1, 1, 1, 128, 1));
         return std::function<std::array<double, 3>(int)>([src, levels](int k) {
             const double a = (*levels)[size_t(k / 32)];
             if (a < 0) return std::array<double, 3>{0, 0, 0};
             return std::array<double, 3>{a * (*src)[size_t(k)][0], a * (*src)[size_t(k)][1], 0};
         });
     },
     [](MCPXAPUState*, int frame) {
         if (frame == 29) method(0x12C, 70);  // VOICE_RELEASE before frame 30
     }},
    {"the filter on a low and a high tone", 12, 2,
     [](MCPXAPUState*) {
         const auto src = std::make_shared<std::vector<stereo>>(
             mono_buffer(4800, [](uint32_t i) { return int16_t(sine(i, 200.0, 0.4) + sine(i, 9000.0, 0.4)); }));
         voice_form v;
         v.ebo = 4799;
         v.env_mod_c = 1 << 16;                         // filter mode 1
         v.filter_a = 0x4000u << 16 | uint16_t(-8192);  // f = 1/4, q = 1/2
         v.vol_a = vol_a_of(0, 4095);
         start_voice(v);
         const auto filter = std::make_shared<ref_filter>(int16_t(-8192), uint16_t(0x4000));
         return std::function<std::array<double, 3>(int)>([src, filter](int k) {
             return std::array<double, 3>{filter->run((*src)[size_t(k)][0]), 0, 0};
         });
     }},
    {"a multipass voice in list 3 reads bin 2", 6, 1, multipass_case(false)},
    {"... and clears it with cfg_fmt bit 26", 6, 1, multipass_case(true)},
};

TEST_F(Unit, GoldenAudio) {
    for (const golden_case& c : k_cases) {
        SCOPED_TRACE(c.what);
        state = prepare();
        empty_lists();
        const auto reference = c.setup(state);
        int worst = 0;
        for (int frame = 0; frame < c.frames; frame++) {
            const std::vector<int16_t> out = render_frame(state);
            for (int j = 0; j < 32; j++) {
                const int k = 32 * frame + j;
                const std::array<double, 3> b = reference(k);
                const double left = b[0] + k_fold * b[2], right = b[1] + k_fold * b[2];
                ASSERT_LE(std::max(std::fabs(left), std::fabs(right)), 0.944);  // below the limiter
                const int dl = std::abs(out[size_t(2 * j)] - to_s16(left));
                const int dr = std::abs(out[size_t(2 * j + 1)] - to_s16(right));
                worst = std::max({worst, dl, dr});
                ASSERT_LE(std::max(dl, dr), c.tolerance)
                    << "frame " << frame << " sample " << j << ": " << out[size_t(2 * j)] << " "
                    << out[size_t(2 * j + 1)] << " against " << to_s16(left) << " " << to_s16(right);
            }
            if (c.between) c.between(state, frame);
        }
    }
}

}  // namespace
