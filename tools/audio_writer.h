// The test title's audio files: tones as raw mono s16 at 48 kHz, and an
// IMA ADPCM encoder that writes the audio unit's block format (36 bytes per
// channel and 64 frames a block: one 4-byte header per channel, then 4-byte
// groups alternating between the channels, low nibble first).
#pragma once

#include <cstdint>
#include <vector>

// The game folder's audio files (Media/Audio) and what they hold.
inline constexpr char k_title_audio_tone[] = "tone.pcm";     // 1 kHz sine, mono s16, 48 kHz
inline constexpr char k_title_audio_clip[] = "tones.adp";    // stereo ADPCM: 500 Hz left, 1500 Hz right
inline constexpr uint32_t k_title_audio_tone_frames = 4800;  // 0.1 s
inline constexpr uint32_t k_title_audio_clip_blocks = 24;    // 1,536 frames
inline constexpr double k_title_audio_amplitude = 0.5;

// Sample i of a sine of the given frequency at 48 kHz, as s16.
int16_t audio_sine(uint32_t i, double hz, double amplitude);
// Channel c's samples of frames 0 .. 64 x blocks interleaved into blocks.
// The header of each block carries that frame's sample; the step index
// runs on from block to block.
std::vector<uint8_t> adpcm_encode(const std::vector<std::vector<int16_t>>& channels, uint32_t blocks);

std::vector<uint8_t> title_audio_tone();
std::vector<uint8_t> title_audio_clip();
