// Beside the emulated hardware: a small mixer of 64 slots of s16 PCM in host
// memory, added into each submission of the output block, and a 440 Hz test
// tone. Nothing in a run starts either; both are offered to host code.
//
// The mixer has its own recursive lock; where both locks are held the
// unit's lock comes first (the frame thread holds it when it mixes).
#pragma once

#include <cstdint>

struct MCPXAPUState;

inline constexpr int k_mixer_voices = 64;

struct mixer_voice {
    uint8_t playing;
    int32_t loop;
    int16_t* data;  // interleaved left/right for stereo; the caller's
    uint32_t size;  // bytes
    uint32_t channels;
    uint32_t rate;
    uint64_t position;  // 16.16 fixed point, in frames
    float volume;
};

// Zeroes the slots the first time (creation calls it; any mixer call does).
void apu_mixer_init();
// The first slot neither playing nor holding data, set to volume 1.0, two
// channels and 44100 Hz; -1 when every slot is taken. The caller fills it
// through apu_mixer_get_voice before playing it.
int apu_mixer_alloc_voice();
mixer_voice* apu_mixer_get_voice(int index);
void apu_mixer_play(int index, int loop);
void apu_mixer_stop(int index);
void apu_mixer_free_voice(int index);
// 1 when the byte offset was set.
int apu_mixer_set_position(int index, uint32_t byte_offset);
void apu_mixer_get_state(int index, uint32_t* byte_position, int* playing, int* looping);
// Adds every playing slot into `count` stereo frames, with saturation.
void mixer_render(int16_t* frames, int count);
// Slots playing now.
int apu_mixer_playing();

// Turns the tone on (440 Hz at amplitude 6000, the unit started with empty
// lists) or, when it is on, off.
void mcpx_apu_play_test_tone(MCPXAPUState* state);
bool mcpx_apu_test_tone_on();
// Adds the tone into `count` stereo frames; the frame thread, with the
// unit's lock held.
void mcpx_apu_test_tone_add(int16_t* frames, int count);
