// The host mixer on its own (no unit): how a slot steps through its data,
// where it stops or wraps, the saturating adds, the slot calls.
#include "audio/apu_mixer.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A slot over `data` at `rate`, playing.
int playing_slot(std::vector<int16_t>& data, uint32_t channels, uint32_t rate, int loop, float volume = 1.0f) {
    const int index = apu_mixer_alloc_voice();
    mixer_voice* v = apu_mixer_get_voice(index);
    v->data = data.data();
    v->size = uint32_t(data.size() * 2);
    v->channels = channels;
    v->rate = rate;
    v->volume = volume;
    apu_mixer_play(index, loop);
    return index;
}

uint64_t position(int index) { return apu_mixer_get_voice(index)->position; }

// A mono slot of 48,000 samples steps one frame per output frame at 48 kHz
// and half a frame at 24 kHz; a slot's samples go to both sides.
TEST(Mixer, StepsByTheRate) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the slots are the process's
    struct row {
        uint32_t rate;
        uint64_t step;
    };
    for (const row& r : {row{48000, 65536}, row{24000, 32768}, row{44100, 60211}}) {
        std::vector<int16_t> data(48000);
        for (size_t i = 0; i < data.size(); i++) data[i] = int16_t(i % 1000);
        const int index = playing_slot(data, 1, r.rate, 0);
        std::vector<int16_t> out(2 * 256, 0);
        mixer_render(out.data(), 256);
        EXPECT_EQ(position(index), 256 * r.step) << r.rate;
        for (int j = 0; j < 256; j++) {
            const int16_t want = data[size_t((uint64_t(j) * r.step) >> 16)];
            ASSERT_EQ(out[2 * j], want) << r.rate << " " << j;
            ASSERT_EQ(out[2 * j + 1], want) << r.rate << " " << j;
        }
        apu_mixer_free_voice(index);
    }
    EXPECT_EQ(apu_mixer_playing(), 0);
}

// A slot without loop stops at its last frame and leaves the playing count;
// a looping one wraps to its start. Stereo slots keep their sides.
TEST(Mixer, EndOfDataStopsOrWraps) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::vector<int16_t> once = {10, -10, 20, -20, 30, -30};  // three stereo frames
    std::vector<int16_t> looped = {1, 2, 3, 4};               // four mono frames
    const int a = playing_slot(once, 2, 48000, 0);
    const int b = playing_slot(looped, 1, 48000, 1);
    EXPECT_EQ(apu_mixer_playing(), 2);
    std::vector<int16_t> out(2 * 10, 0);
    mixer_render(out.data(), 10);
    const int16_t left[10] = {11, 22, 33, 4, 1, 2, 3, 4, 1, 2}, right[10] = {-9, -18, -27, 4, 1, 2, 3, 4, 1, 2};
    for (int j = 0; j < 10; j++) {
        EXPECT_EQ(out[2 * j], left[j]) << j;
        EXPECT_EQ(out[2 * j + 1], right[j]) << j;
    }
    EXPECT_EQ(apu_mixer_playing(), 1);
    uint32_t at = 99;
    int playing = 9, looping = 9;
    apu_mixer_get_state(a, &at, &playing, &looping);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(looping, 0);
    apu_mixer_get_state(b, &at, &playing, &looping);
    EXPECT_EQ(at, 4u);  // frame 2 of the loop, two bytes a frame
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(looping, 1);
    // A stop, and a free, each leave the count once.
    apu_mixer_stop(b);
    apu_mixer_stop(b);
    EXPECT_EQ(apu_mixer_playing(), 0);
    apu_mixer_play(b, 0);
    EXPECT_EQ(apu_mixer_playing(), 1);
    apu_mixer_free_voice(b);
    EXPECT_EQ(apu_mixer_playing(), 0);
    EXPECT_EQ(apu_mixer_get_voice(b)->data, nullptr);
    apu_mixer_free_voice(a);
}

// The adds saturate at both ends; the volume scales before the add.
TEST(Mixer, SaturatesAtBothEnds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::vector<int16_t> high(8, 30000), low(8, -30000);
    const int a = playing_slot(high, 1, 48000, 1, 0.5f);
    const int b = playing_slot(high, 1, 48000, 1);
    std::vector<int16_t> out = {32000, -32000, 1000, -1000};
    mixer_render(out.data(), 2);
    EXPECT_EQ(out, (std::vector<int16_t>{32767, 13000, 32767, 32767}));
    apu_mixer_free_voice(a);
    apu_mixer_free_voice(b);
    const int c = playing_slot(low, 1, 48000, 1);
    const int d = playing_slot(low, 1, 48000, 1);
    out = {-1000, 1000};
    mixer_render(out.data(), 1);
    EXPECT_EQ(out, (std::vector<int16_t>{-32768, -32768}));
    apu_mixer_free_voice(c);
    apu_mixer_free_voice(d);
}

// Allocation hands out the first free slot (the same one twice while it is
// not filled), 64 of them; the calls ignore indices outside the table, and
// a slot without frames does not play.
TEST(Mixer, SlotsAndTheirCalls) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const int first = apu_mixer_alloc_voice();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(apu_mixer_alloc_voice(), first);
    const mixer_voice* v = apu_mixer_get_voice(first);
    EXPECT_EQ(v->volume, 1.0f);
    EXPECT_EQ(v->channels, 2u);
    EXPECT_EQ(v->rate, 44100u);
    EXPECT_EQ(apu_mixer_get_voice(64), nullptr);
    EXPECT_EQ(apu_mixer_get_voice(-1), nullptr);
    static int16_t one[2];
    std::vector<mixer_voice*> taken;
    for (int i = 0; i < k_mixer_voices; i++) {
        const int index = apu_mixer_alloc_voice();
        ASSERT_EQ(index, i);
        apu_mixer_get_voice(index)->data = one;
        taken.push_back(apu_mixer_get_voice(index));
    }
    EXPECT_EQ(apu_mixer_alloc_voice(), -1);
    // One stereo frame is 4 bytes: 2 bytes play nothing.
    taken[5]->size = 2;
    apu_mixer_play(5, 0);
    EXPECT_EQ(apu_mixer_playing(), 0);
    taken[5]->channels = 3;
    taken[5]->size = 4;
    apu_mixer_play(5, 0);
    EXPECT_EQ(apu_mixer_playing(), 0);
    apu_mixer_play(64, 0);
    apu_mixer_stop(-3);
    // Positions by byte: 1 or 2 channels, inside the data.
    taken[6]->channels = 2;
    taken[6]->size = 4000;
    EXPECT_EQ(apu_mixer_set_position(6, 400), 1);
    EXPECT_EQ(taken[6]->position, uint64_t(100) << 16);
    EXPECT_EQ(apu_mixer_set_position(6, 4000), 0);
    taken[6]->channels = 0;
    EXPECT_EQ(apu_mixer_set_position(6, 4), 0);
    EXPECT_EQ(apu_mixer_set_position(70, 4), 0);
    uint32_t at = 7;
    int playing = 7, looping = 7;
    apu_mixer_get_state(99, &at, &playing, &looping);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(looping, 0);
    for (int i = 0; i < k_mixer_voices; i++) apu_mixer_free_voice(i);
    EXPECT_EQ(apu_mixer_alloc_voice(), 0);
}

}  // namespace
