// The unit's way out: a lock-free ring of 8192 stereo s16 frames that the
// frame thread fills (the producer) and the host's sound output drains in
// pulls of 512 frames (the consumer: the audio queue's callback, or with
// RECOMP_APU_FAKE_SINK a thread that pulls at the device's rate), with the
// level and the time of the last pull that pace the frame thread; and the
// output stage that hands the output block over every eighth frame.
//
// Only the consumer moves ring_read. When a submission does not fit, the
// producer raises the ring's floor (the oldest frame still held) and
// writes over the oldest frames; a pull skips to the floor, and a pull
// that copied frames the producer was overwriting drops them and reads on
// from the floor, so every pull hands out whole frames in stream order.
#pragma once

#include <atomic>
#include <cstdint>

struct MCPXAPUState;

inline constexpr uint32_t k_ring_frames = 8192;
inline constexpr uint32_t k_ring_mask = k_ring_frames - 1;
inline constexpr uint32_t k_pull_frames = 512;
inline constexpr uint32_t k_output_rate = 48000;
inline constexpr uint32_t k_submit_frames = 256;  // the output block

// The ring's 8192 frames of 4 bytes (left s16, then right), held as pairs
// so that the copies move 8 bytes at a time: frame k of the stream lies in
// g_ring[(k & k_ring_mask) / 2], in the low half for an even k.
extern std::atomic<uint64_t> g_ring[k_ring_frames / 2];
extern std::atomic<uint32_t> ring_write, ring_read;

// 1 when an output runs, 0 on failure.
int xa2_init();
// An output whose consumer is the caller, who pulls with ca_pull itself
// (the ring driven directly, as its tests and benchmarks do); 1, or 1 at
// once when an output runs already.
int xa2_init_caller_pulls();
void xa2_shutdown();
int xa2_is_active();
// 1 when accepted; 0 for n < 1 or no output. The oldest frames give way to
// what does not fit.
int xa2_submit_samples(const int16_t* frames, int n);
// The level in frames, -1 without an output.
int xa2_ring_level();
// The level plus what the device has not played of the last pull yet, -1
// without an output; _at takes the monotonic clock in microseconds.
int xa2_ring_level_smooth();
int xa2_ring_level_smooth_at(uint64_t now_us);
// Milliseconds since the last pull: 0x40000000 before one, 0xFFFFFFFF
// without an output.
uint32_t xa2_ms_since_pull();
// The consumer step: 512 frames into the buffer, silence after what the
// ring holds.
void ca_pull(int16_t* buffer);
// Starts a stopped queue again.
void xa2_resume();
uint32_t xa2_get_buffer_size();

// Totals since the output started, and the last pull.
struct xa2_ring_figures {
    uint32_t dropped, underruns;
    uint64_t pull_us;  // 0 before the first pull
    uint32_t pull_frames;
};
xa2_ring_figures xa2_figures();

// The output stage, on the frame thread after every pass.
void mcpx_apu_monitor_frame(MCPXAPUState* state);
// The output started and stopped again as creation and shutdown do; both
// hold the unit's lock (when there is a unit) while they do.
void mcpx_apu_monitor_init();
void mcpx_apu_monitor_finalize();
// RECOMP_MUTE as the output stage last saw it.
extern std::atomic<int> g_audio_muted;
// The creation's lines for the output: the backend line, or the two
// fallback lines when no output started; the result of xa2_init.
int mcpx_apu_output_start();
