// The voice-record words that the game's methods and the frame both change
// (the state word, cbo and ebo with the envelopes' level bytes): a method
// written from another thread while frames render is never undone by the
// frame's own change of the same word. The frames run on one thread, as
// the frame thread runs them; the methods come from another, as a guest
// thread sends them.
#include "tests/audio/voice_setup.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace apu_test;

constexpr uint32_t k_set_voice = 0x2F8, k_voice_off = 0x128, k_voice_pause = 0x140, k_set_cbo = 0x3D8,
                   k_set_ebo = 0x3DC;

// What one kind of write does to its voice, and whether what it wrote last
// is still there.
struct race_row {
    const char* what;
    uint32_t voice;
    // Writes visit number `visit` of the voice.
    void (*write)(uint32_t voice, uint32_t visit);
    // Whether the word still shows what visit number `visit` wrote.
    bool (*held)(uint32_t voice, uint32_t visit);
};

uint32_t state_word(uint32_t voice) { return word(voice_at(voice, voice_state)); }

const race_row k_rows[] = {
    {"VOICE_PAUSE set and cleared", 70,
     [](uint32_t voice, uint32_t visit) { method(k_voice_pause, voice | ((visit & 1) ? 0 : k_state_paused)); },
     [](uint32_t voice, uint32_t visit) { return bool(state_word(voice) & k_state_paused) == !(visit & 1); }},
    // Every other visit turns the voice off; the visit after it turns it on
    // again as the game's own store would (no VOICE_ON: it would link the
    // voice into its list once more).
    {"VOICE_OFF", 71,
     [](uint32_t voice, uint32_t visit) {
         if (visit & 1)
             put(voice_at(voice, voice_state), state_word(voice) | k_state_active);
         else
             method(k_voice_off, voice);
     },
     [](uint32_t voice, uint32_t visit) { return (visit & 1) || !(state_word(voice) & k_state_active); }},
    {"SET_VOICE_CBO beside the volume envelope's level byte", 74,
     [](uint32_t voice, uint32_t visit) {
         method(k_set_voice, voice);
         method(k_set_cbo, visit * 7919);
     },
     [](uint32_t voice, uint32_t visit) {
         return (word(voice_at(voice, cbo)) & k_offset_mask) == ((visit * 7919) & k_offset_mask);
     }},
    {"SET_VOICE_EBO beside the modulation envelope's level byte", 75,
     [](uint32_t voice, uint32_t visit) {
         method(k_set_voice, voice);
         method(k_set_ebo, visit * 104729);
     },
     [](uint32_t voice, uint32_t visit) {
         return (word(voice_at(voice, ebo)) & k_offset_mask) == ((visit * 104729) & k_offset_mask);
     }},
};

TEST_F(Unit, MethodsFromAnotherThreadAreNeverLostToTheFrame) {
    empty_lists();
    // Voices 70 and 71 loop over 8 frames at the highest step: each frame
    // fetches from them 256 times, and every fetch changes their state word.
    map_pages(k_data, 1);
    for (uint32_t i = 0; i < 8; i++) put16(k_data + 2 * i, int16_t(1000 * i));
    for (uint32_t v : {70u, 71u}) {
        voice_form f;
        f.voice = v;
        f.fmt = k_mono16 | k_cfg_loop;
        f.ebo = 7;
        f.pitch = 0x7FFF;
        start_voice(f);
    }
    // Voices 74 and 75 mix a bin: no fetch moves their cbo or ebo, while
    // both envelopes write their level bytes every frame.
    for (uint32_t v : {74u, 75u}) {
        voice_form f;
        f.voice = v;
        f.fmt = k_cfg_multipass | 3u << 16;
        f.list = 3;
        start_voice(f);
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> frames{0};
    std::thread renderer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            mcpx_mix_bins bins{};
            mcpx_apu_vp_frame(state, bins);
            frames.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Wait until the frames run, so every write meets them.
    while (frames.load() < 2) std::this_thread::yield();

    constexpr uint32_t k_visits = 1000000;  // per row: 4 million writes in all
    uint32_t lost[std::size(k_rows)] = {};
    for (uint32_t visit = 0; visit < k_visits; visit++)
        for (size_t r = 0; r < std::size(k_rows); r++) {
            const race_row& row = k_rows[r];
            if (visit > 0 && !row.held(row.voice, visit - 1)) lost[r]++;
            row.write(row.voice, visit);
        }
    done = true;
    renderer.join();
    EXPECT_GT(frames.load(), 10u);
    for (size_t r = 0; r < std::size(k_rows); r++)
        EXPECT_EQ(lost[r], 0u) << k_rows[r].what << ": lost " << lost[r] << " of " << k_visits;
}

}  // namespace
