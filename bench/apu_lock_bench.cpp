// A guest method's wait on the audio unit's lock while the real frame
// thread renders 160 looping stereo ADPCM voices on the fake sink: VOICE_LOCK
// taken at assorted moments of the thread's steady pacing, and right after a
// stall of the thread (the lock held here until the device has drained the
// output ring, so that the thread then catches up frame by frame). Each
// figure is the method's time, with its longest and its mean, and the
// longest and the mean as multiples of one frame's render of the same
// voices (the frame's voice processor and DSP stage on this thread, under
// the lock), measured once at the start and as a benchmark of its own.
#include "audio/apu.h"
#include "audio/apu_output.h"
#include "audio/voice_record.h"
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/gpu_thread.h"
#include "host/clock.h"
#include "program/address_space.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint32_t k_voices = 0x80200000, k_notify = 0x80280000, k_sge = 0x80290000, k_data = 0x80300000;
constexpr uint32_t k_data_bytes = 0x40000;  // 256 KB of samples, 64 pages
constexpr uint32_t k_voice_count = 160;
constexpr uint32_t k_voice_lock = 0x2FC, k_antecedent_voice = 0x2F8;

MCPXAPUState* s_unit;
double s_render_ns;  // one frame's render, measured at the start

void method(uint32_t offset, uint32_t data) { fe_method(s_unit, offset, data); }

uint32_t frames_now() { return apu_shared(s_unit->output.frame_counter); }

// Waits (spinning) until the frame thread is back in its pacing: the ring
// near the level it keeps.
void wait_steady() {
    while (xa2_ring_level() < 1600) std::this_thread::yield();
}

void build_unit() {
    bench_title_space();
    if (!nv2a_gpu_threads_stop(60000)) abort();
    setenv("RECOMP_APU_FAKE_SINK", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    s_unit = mcpx_apu_init_standalone(xbox_GetMemoryOffset() + k_guest_contiguous);
    if (!s_unit) abort();
    mcpx_apu_write(s_unit, VOICE_BASE, k_voices);
    mcpx_apu_write(s_unit, FE_NOTIFY_BASE, k_notify);
    mcpx_apu_write(s_unit, SGE_BASE, k_sge);
    for (uint32_t i = 0; i < k_data_bytes / 2; i++)
        recomp_store16(k_data + 2 * i, uint16_t(int16_t(8000.0 * std::sin(double(i) * 0.05))));
    // Valid stereo ADPCM block headers: predictor, index 40, reserved 0.
    for (uint32_t b = 0; b < k_data_bytes / 72; b++) {
        recomp_store32(k_data + 72 * b, 0x00280000);
        recomp_store32(k_data + 72 * b + 4, 0x00280100);
    }
    for (uint32_t p = 0; p < k_data_bytes / 4096; p++) {
        method(0x804, p);
        method(0x808, k_data + 4096 * p);
    }
    for (const voice_list_row& list : voice_list_regs) mcpx_apu_write(s_unit, list.top, 0xFFFF);
    for (uint32_t v = 0; v < k_voice_count; v++) {
        method(k_antecedent_voice, v);
        method(0x304, 2u << 30 | k_cfg_stereo | 1u << 16 | k_cfg_loop | 6 | 7 << 5);
        method(0x300, 0 | 1 << 5 | 2 << 10 | 3 << 16 | 4 << 21 | 5u << 26);
        method(0x360, 200 << 4 | 300u << 20);
        method(0x364, 4095u << 4 | 4095u << 20 | 0x000F000F);
        method(0x368, 4095u << 4 | 4095u << 20 | 0x000F000F);
        method(0x37C, uint32_t(uint16_t(int16_t(v * 37 % 2000 - 1000))) << 16);
        method(0x3A0, 0);
        method(0x3DC, (k_data_bytes / 72) * 64 - 1);
        method(0x120, 1 << 16);
        method(0x124, v);
    }
}

// VOICE_LOCK on voice 5, as a game's thread calls it, and its time; or
// (lock_only) the take of the lock alone, as the method begins with it. The
// method's time has the lock's release and the wake of the frame thread in
// it too, and the woken thread, which runs at a higher priority, may take
// this thread's core for a while.
// The lock's take also counts the frames the thread rendered meanwhile
// (the longer waits with one frame or none in them are this thread's wake
// from its futex sleep).
uint64_t timed_method(bool lock_only, uint32_t& frames) {
    method(k_antecedent_voice, 5);
    const uint32_t frames_before = frames_now();
    const uint64_t start = host_monotonic_ns();
    if (lock_only) {
        EnterCriticalSection(&s_unit->lock);
        const uint64_t waited = host_monotonic_ns() - start;
        frames = s_unit->output.frame_counter - frames_before;
        LeaveCriticalSection(&s_unit->lock);
        return waited;
    }
    method(k_voice_lock, 1);
    const uint64_t waited = host_monotonic_ns() - start;
    method(k_voice_lock, 0);
    return waited;
}

void report(benchmark::State& state, uint64_t longest_ns, uint64_t total_ns, uint32_t most_frames) {
    const double mean_ns = double(total_ns) / double(state.iterations());
    if (state.range(0) != 0) state.counters["most_frames"] = most_frames;
    state.counters["longest_us"] = double(longest_ns) / 1000.0;
    state.counters["longest_in_frames"] = double(longest_ns) / s_render_ns;
    state.counters["mean_in_frames"] = mean_ns / s_render_ns;
}

// One frame of the 160 voices, rendered here under the lock (the frame
// thread waits for it meanwhile).
void render_one() {
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(s_unit, bins);
    mcpx_apu_dsp_frame(s_unit, bins);
    benchmark::DoNotOptimize(s_unit->output.block);
    benchmark::ClobberMemory();
}

void BM_Frame160(benchmark::State& state) {
    wait_steady();
    EnterCriticalSection(&s_unit->lock);
    for (auto _ : state) render_one();
    LeaveCriticalSection(&s_unit->lock);
}

// The method at moments spread over the thread's frame period (a spin of
// 0 to 1 ms, untimed, ahead of each).
void BM_MethodSteady(benchmark::State& state) {
    wait_steady();
    uint64_t longest = 0, total = 0;
    uint32_t most_frames = 0, frames = 0;
    uint32_t seed = 12345;
    for (auto _ : state) {
        seed = seed * 1103515245u + 12345u;
        const uint64_t until = host_monotonic_ns() + (seed >> 8) % 1000000;
        while (host_monotonic_ns() < until) {}
        const uint64_t waited = timed_method(state.range(0) != 0, frames);
        most_frames = std::max(most_frames, frames);
        longest = std::max(longest, waited);
        total += waited;
        state.SetIterationTime(double(waited) * 1e-9);
    }
    report(state, longest, total, most_frames);
}

// The method as soon as the thread has rendered its first frame after a
// stall long enough for the device to drain the ring.
void BM_MethodAfterStall(benchmark::State& state) {
    uint64_t longest = 0, total = 0;
    uint32_t most_frames = 0, frames = 0;
    for (auto _ : state) {
        EnterCriticalSection(&s_unit->lock);
        while (xa2_ring_level() > 0) std::this_thread::yield();
        const uint32_t stalled_at = s_unit->output.frame_counter;
        LeaveCriticalSection(&s_unit->lock);
        while (frames_now() == stalled_at) {}
        const uint64_t waited = timed_method(state.range(0) != 0, frames);
        most_frames = std::max(most_frames, frames);
        longest = std::max(longest, waited);
        total += waited;
        state.SetIterationTime(double(waited) * 1e-9);
        wait_steady();
    }
    report(state, longest, total, most_frames);
}

BENCHMARK(BM_Frame160)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_MethodSteady)
    ->ArgName("lock_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400)
    ->UseManualTime();
BENCHMARK(BM_MethodAfterStall)
    ->ArgName("lock_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    build_unit();
    EnterCriticalSection(&s_unit->lock);
    const uint64_t start = host_monotonic_ns();
    for (int i = 0; i < 200; i++) render_one();
    s_render_ns = double(host_monotonic_ns() - start) / 200.0;
    LeaveCriticalSection(&s_unit->lock);
    mcpx_apu_write(s_unit, SECTL, k_sectl_xcnt);  // the frame thread renders
    wait_steady();
    return vlyn_bench::fair_runs_main(argc, argv);
}
