// The audio unit's frame as the frame thread runs it: the voice processor
// and the DSP stage over 16, 64 and 256 active voices (a third mono s16, a
// third stereo ADPCM, a third mono s16 through the filter) and over 0, 8,
// 32 and 64 voices of one format (mono s16, mono ADPCM, stereo ADPCM),
// every voice's envelopes stepping every frame (the volume one in its
// decay, the modulation one in its attack), each figure a share of the
// frame's real-time budget (32 samples at 48 kHz, measured as a clock wait
// in the same run); and the sample fetch in 128-frame batches of every
// format beside a plain loop that turns the same s16 array into floats.
#include "audio/apu.h"
#include "audio/voice_record.h"
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/gpu_thread.h"
#include "host/clock.h"
#include "program/address_space.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t k_voices = 0x80200000, k_notify = 0x80280000, k_sge = 0x80290000, k_data = 0x80300000;
constexpr uint32_t k_data_bytes = 0x40000;  // 256 KB of samples, 64 pages
constexpr uint32_t k_budget_ns = 666667;    // 32 samples at 48 kHz

MCPXAPUState* s_unit;

void method(uint32_t offset, uint32_t data) { fe_method(s_unit, offset, data); }

void build_unit() {
    bench_title_space();
    if (!nv2a_gpu_threads_stop(60000)) abort();
    // The frame thread stays parked: what is measured runs alone.
    setenv("RECOMP_APU_START_PAUSED", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    s_unit = mcpx_apu_init_standalone(xbox_GetMemoryOffset() + k_guest_contiguous);
    if (!s_unit) abort();
    mcpx_apu_write(s_unit, VOICE_BASE, k_voices);
    mcpx_apu_write(s_unit, FE_NOTIFY_BASE, k_notify);
    mcpx_apu_write(s_unit, SGE_BASE, k_sge);
    // Samples: a tone as s16 words (any format reads them as its own).
    for (uint32_t i = 0; i < k_data_bytes / 2; i++)
        recomp_store16(k_data + 2 * i, uint16_t(int16_t(8000.0 * std::sin(double(i) * 0.05))));
    // ADPCM blocks need valid headers: predictor, index 40, reserved 0, at
    // every 36 bytes (mono blocks) and the second channel's of stereo ones.
    for (uint32_t b = 0; b < k_data_bytes / 36; b++) recomp_store32(k_data + 36 * b, 0x00280000);
    for (uint32_t b = 0; b < k_data_bytes / 72; b++) recomp_store32(k_data + 72 * b + 4, 0x00280100);
    for (uint32_t p = 0; p < k_data_bytes / 4096; p++) {
        method(0x804, p);
        method(0x808, k_data + 4096 * p);
    }
}

enum class kind { mono16, adpcm_mono, adpcm_stereo, filtered };

uint32_t format_of(kind k) {
    switch (k) {
    case kind::adpcm_mono: return 2u << 30;
    case kind::adpcm_stereo: return 2u << 30 | k_cfg_stereo | 1u << 16;
    default: return 1u << 28 | 1u << 30;
    }
}

// The frames a looping buffer of the kind holds in the samples.
uint32_t frames_of(kind k) {
    switch (k) {
    case kind::adpcm_mono: return (k_data_bytes / 36) * 64;
    case kind::adpcm_stereo: return (k_data_bytes / 72) * 64;
    default: return k_data_bytes / 2;
    }
}

// Voices 0..n-1 in list 1, looping buffers of the kinds `kind_of` gives, at
// the volume of a mix, with the volume envelope in its decay (a hold of no
// time ahead of it, so the first frame turns it) and the modulation
// envelope in its attack, both at the slowest rate: every frame computes
// both levels, as it does while a game's sound fades.
void start_voices(uint32_t n, kind (*kind_of)(uint32_t)) {
    for (const voice_list_row& list : voice_list_regs) mcpx_apu_write(s_unit, list.top, 0xFFFF);
    for (uint32_t v = 0; v < k_apu_voices; v++) recomp_store32(k_voices + k_voice_record_size * v + voice_state, 0);
    for (uint32_t v = 0; v < n; v++) {
        const kind k = kind_of(v);
        method(0x2F8, v);
        method(0x304, format_of(k) | k_cfg_loop | 6 | 7 << 5);
        method(0x300, 0 | 1 << 5 | 2 << 10 | 3 << 16 | 4 << 21 | 5u << 26);
        method(0x308, 0x10u << 24);      // attack rate 0, delay 0, a modulation depth on the pitch
        method(0x30C, k_env_rate_mask);  // decay rate 0xFFF, hold 0, sustain 0
        method(0x310, k_env_rate_mask);  // modulation attack rate 0xFFF
        method(0x314, k_env_rate_mask);  // modulation decay rate 0xFFF
        method(0x318, k == kind::filtered ? 1u << 16 : 0);
        method(0x360, 200 << 4 | 300u << 20);
        method(0x364, 4095u << 4 | 4095u << 20 | 0x000F000F);
        method(0x368, 4095u << 4 | 4095u << 20 | 0x000F000F);
        method(0x374, 0x4000u << 16 | uint16_t(-4096));
        method(0x37C, uint32_t(uint16_t(int16_t(v * 37 % 2000 - 1000))) << 16);  // assorted pitches
        method(0x3A0, 0);
        method(0x3DC, frames_of(k) - 1);
        method(0x120, 1 << 16);
        method(0x124, v | k_env_hold << k_state_vol_shift | k_env_attack << k_state_mod_shift);
    }
}

// Frames few enough that no envelope leaves the state it is measured in
// (the decay at rate 0xFFF falls to silence after some 63,000).
constexpr int k_enveloped_frames = 4000;

void BM_FrameBudgetClock(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t end = host_monotonic_ns() + k_budget_ns;
        while (host_monotonic_ns() < end) {}
    }
}

// Frames of the voices with the lock held, as the frame thread renders
// them; the voices must still play in the states they started in, and the
// time per frame is given as a share of the frame's 32 samples at 48 kHz.
void render_frames(benchmark::State& state, uint32_t n) {
    EnterCriticalSection(&s_unit->lock);
    const uint64_t start = host_monotonic_ns();
    for (auto _ : state) {
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(s_unit, bins);
        mcpx_apu_dsp_frame(s_unit, bins);
        s_unit->output.frame_counter++;
        benchmark::DoNotOptimize(s_unit->output.block);
        benchmark::ClobberMemory();
    }
    const double elapsed_ns = double(host_monotonic_ns() - start);
    LeaveCriticalSection(&s_unit->lock);
    for (uint32_t v = 0; v < n; v++) {
        const uint32_t st = recomp_load32(k_voices + k_voice_record_size * v + voice_state);
        if ((st & k_state_active) == 0) state.SkipWithError("a voice stopped playing");
        if ((st & k_state_vol_mask) >> k_state_vol_shift != k_env_decay ||
            (st & k_state_mod_mask) >> k_state_mod_shift != k_env_attack)
            state.SkipWithError("an envelope left the state it is measured in");
    }
    state.counters["voices"] = double(n);
    state.counters["budget_pct"] = 100.0 * elapsed_ns / (double(state.iterations()) * k_budget_ns);
}

// A mix of kinds: a third mono s16, a third stereo ADPCM, a third mono s16
// through the filter.
kind mixed(uint32_t v) {
    constexpr kind k_kinds[3] = {kind::mono16, kind::adpcm_stereo, kind::filtered};
    return k_kinds[v % 3];
}

void BM_Frame(benchmark::State& state) {
    start_voices(uint32_t(state.range(0)), mixed);
    render_frames(state, uint32_t(state.range(0)));
}

// Voices of one format: mono s16 (0), mono ADPCM (1), stereo ADPCM (2).
kind s_one_kind;
void BM_EnvelopedFrame(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    constexpr kind k_formats[3] = {kind::mono16, kind::adpcm_mono, kind::adpcm_stereo};
    s_one_kind = k_formats[state.range(1)];
    start_voices(n, [](uint32_t) { return s_one_kind; });
    render_frames(state, n);
}

// The fetch of one voice in one format, 128 frames a call.
void fetch_format(benchmark::State& state, uint32_t fmt, uint32_t frames) {
    start_voices(0, mixed);
    method(0x2F8, 0);
    method(0x304, fmt | k_cfg_loop);
    method(0x3A0, 0);
    method(0x3DC, frames - 1);
    method(0x120, 1 << 16);
    method(0x124, 0);
    float out[128][2];
    for (auto _ : state) {
        if (voice_get_samples(s_unit, 0, out, 128) != 128) state.SkipWithError("short fetch");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 128);
}

constexpr uint32_t pcm(uint32_t size, uint32_t container, bool stereo) {
    return size << 28 | container << 30 | (stereo ? k_cfg_stereo | 1u << 16 : 0);
}
constexpr uint32_t k_adpcm_mono = 2u << 30, k_adpcm_stereo = 2u << 30 | k_cfg_stereo | 1u << 16;
constexpr uint32_t k_bytes = k_data_bytes;

void BM_Fetch_S16Mono(benchmark::State& s) { fetch_format(s, pcm(1, 1, false), k_bytes / 2); }
void BM_Fetch_S16Stereo(benchmark::State& s) { fetch_format(s, pcm(1, 1, true), k_bytes / 4); }
void BM_Fetch_U8Mono(benchmark::State& s) { fetch_format(s, pcm(0, 0, false), k_bytes); }
void BM_Fetch_U8Stereo(benchmark::State& s) { fetch_format(s, pcm(0, 0, true), k_bytes / 2); }
void BM_Fetch_S24Mono(benchmark::State& s) { fetch_format(s, pcm(2, 3, false), k_bytes / 4); }
void BM_Fetch_S24Stereo(benchmark::State& s) { fetch_format(s, pcm(2, 3, true), k_bytes / 8); }
void BM_Fetch_S32Mono(benchmark::State& s) { fetch_format(s, pcm(3, 3, false), k_bytes / 4); }
void BM_Fetch_S32Stereo(benchmark::State& s) { fetch_format(s, pcm(3, 3, true), k_bytes / 8); }
// A whole number of 128-frame batches, so a batch never stops at the loop.
void BM_Fetch_AdpcmMono(benchmark::State& s) { fetch_format(s, k_adpcm_mono, (k_bytes / 72) * 128); }
void BM_Fetch_AdpcmStereo(benchmark::State& s) { fetch_format(s, k_adpcm_stereo, (k_bytes / 72) * 64); }

// The baseline: the same s16 words turned into stereo float frames by a
// plain loop, 128 frames a call, walking the same 256 KB.
void BM_PlainS16ToFloat(benchmark::State& state) {
    const int16_t* words = reinterpret_cast<const int16_t*>(xbox_GetMemoryOffset() + k_data);
    uint32_t pos = 0;
    float out[128][2];
    for (auto _ : state) {
        for (uint32_t i = 0; i < 128; i++) out[i][0] = out[i][1] = float(words[pos + i]) / 32768.0f;
        pos = (pos + 128) % (k_data_bytes / 2);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 128);
}

BENCHMARK(BM_FrameBudgetClock)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_Frame)->Arg(16)->Arg(64)->Arg(256)->Iterations(k_enveloped_frames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopedFrame)
    ->ArgsProduct({{0, 8, 32, 64}, {0, 1, 2}})
    ->ArgNames({"voices", "format"})
    ->Iterations(k_enveloped_frames)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainS16ToFloat);
BENCHMARK(BM_Fetch_S16Mono);
BENCHMARK(BM_Fetch_S16Stereo);
BENCHMARK(BM_Fetch_U8Mono);
BENCHMARK(BM_Fetch_U8Stereo);
BENCHMARK(BM_Fetch_S24Mono);
BENCHMARK(BM_Fetch_S24Stereo);
BENCHMARK(BM_Fetch_S32Mono);
BENCHMARK(BM_Fetch_S32Stereo);
BENCHMARK(BM_Fetch_AdpcmMono);
BENCHMARK(BM_Fetch_AdpcmStereo);

}  // namespace

int main(int argc, char** argv) {
    build_unit();
    return vlyn_bench::fair_runs_main(argc, argv);
}
