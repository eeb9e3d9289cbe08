// The voice record in guest memory (128 bytes per voice at VOICE_BASE),
// the console hardware's own format: field offsets and the bit fields the
// unit reads and writes. The other bytes belong to the game.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_voice_record_size = 128;

// Field offsets.
inline constexpr uint32_t vbin = 0;
inline constexpr uint32_t cfg_fmt = 4;
inline constexpr uint32_t env_vol_a = 8;
inline constexpr uint32_t env_vol_b = 12;
inline constexpr uint32_t env_mod_a = 16;
inline constexpr uint32_t env_mod_b = 20;
inline constexpr uint32_t env_mod_c = 24;
inline constexpr uint32_t hrtf_handle = 28;  // u16
inline constexpr uint32_t ba = 32;
inline constexpr uint32_t loop_start = 36;
inline constexpr uint32_t env_counters = 52;
inline constexpr uint32_t voice_state = 84;
inline constexpr uint32_t cbo = 88;
inline constexpr uint32_t ebo = 92;
inline constexpr uint32_t vol_a = 96;
inline constexpr uint32_t vol_b = 100;
inline constexpr uint32_t vol_c = 104;
inline constexpr uint32_t env_vol_release = 108;
inline constexpr uint32_t filter_a = 116;
inline constexpr uint32_t filter_b = 120;
inline constexpr uint32_t next_voice = 124;  // u16, 0xFFFF ends the list
inline constexpr uint32_t pitch = 126;       // s16, 1/4096 octave

inline constexpr uint16_t k_voice_list_end = 0xFFFF;

// cfg_fmt bits.
inline constexpr uint32_t k_cfg_multipass = 1u << 21;
inline constexpr uint32_t k_cfg_persist = 1u << 23;
inline constexpr uint32_t k_cfg_stream = 1u << 24;
inline constexpr uint32_t k_cfg_loop = 1u << 25;
inline constexpr uint32_t k_cfg_clear_bin = 1u << 26;
inline constexpr uint32_t k_cfg_stereo = 1u << 27;

// voice_state bits: paused, touched by every fetch, active; the two
// envelope states in the top nibbles.
inline constexpr uint32_t k_state_paused = 1u << 18;
inline constexpr uint32_t k_state_fetched = 1u << 20;
inline constexpr uint32_t k_state_active = 1u << 21;
inline constexpr uint32_t k_state_mod_shift = 24, k_state_mod_mask = 0x0F000000;
inline constexpr uint32_t k_state_vol_shift = 28, k_state_vol_mask = 0xF0000000;

// env_counters halves.
inline constexpr uint32_t k_counter_vol_mask = 0x0000FFFF;
inline constexpr uint32_t k_counter_mod_shift = 16, k_counter_mod_mask = 0xFFFF0000;

// The envelope words: rate in bits 0-11, a time in bits 12-23.
inline constexpr uint32_t k_env_rate_mask = 0xFFF;
inline constexpr uint32_t k_env_time_shift = 12, k_env_time_mask = 0xFFF;
inline constexpr uint32_t k_offset_mask = 0x00FFFFFF;  // ba, loop_start, cbo, ebo: bits 0-23

// Envelope states.
inline constexpr uint32_t k_env_off = 0, k_env_delay = 1, k_env_attack = 2, k_env_hold = 3, k_env_decay = 4,
                          k_env_sustain = 5, k_env_release = 6, k_env_released = 7;

// The notification record: 16 bytes at FE_NOTIFY_BASE + 32 + 64 x voice +
// 16 x index; a notification sets bytes 14 and 15 to 1.
inline constexpr uint32_t k_notify_first = 32, k_notify_per_voice = 64, k_notify_size = 16;
inline constexpr uint32_t k_notify_flag_a = 14, k_notify_flag_b = 15;
