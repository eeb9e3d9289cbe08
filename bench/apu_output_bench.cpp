// The output ring's two sides beside a memcpy of the same bytes: a
// submission of 256 frames (the output block, 1 KB) and a pull of 512 (the
// device's buffer, 2 KB), each timed in blocks of eight submissions or four
// pulls with the other side's work done outside the timing, so the ring
// neither overflows nor runs dry; and the host mixer with all 64 slots
// playing over one submission, beside a plain loop doing the same: each of
// the 64 slots stepped at its rate in 16.16 fixed point, wrapped at its
// end, its frames scaled by the volume and added into both sides with
// saturation (the mixer's share of the submission's real-time budget,
// 5.333 ms, is its time over that budget).
#include "audio/apu_mixer.h"
#include "audio/apu_output.h"
#include "bench/fair_runs.h"
#include "host/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int k_submits = 8, k_pulls = 4;       // 2,048 frames each way
constexpr double k_budget_s = 256.0 / 48000.0;  // one submission's worth of sound

alignas(64) int16_t s_block[k_submit_frames * 2];
alignas(64) int16_t s_pulled[k_pull_frames * 2];
alignas(64) int16_t s_copy_to[k_pull_frames * 2 * k_pulls];

double seconds_since(uint64_t start_ns) { return double(host_monotonic_ns() - start_ns) * 1e-9; }

void submit_block() {
    if (!xa2_submit_samples(s_block, int(k_submit_frames))) abort();
}

void BM_Submit256(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t start = host_monotonic_ns();
        for (int i = 0; i < k_submits; i++) submit_block();
        state.SetIterationTime(seconds_since(start));
        for (int i = 0; i < k_pulls; i++) ca_pull(s_pulled);
        benchmark::DoNotOptimize(s_pulled);
    }
    if (xa2_figures().dropped != 0) state.SkipWithError("the ring overflowed");
    state.SetItemsProcessed(int64_t(state.iterations()) * k_submits);
}

void BM_Memcpy1KB(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t start = host_monotonic_ns();
        for (int i = 0; i < k_submits; i++) {
            std::memcpy(s_copy_to + (i % 4) * k_submit_frames * 2, s_block, sizeof s_block);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
        benchmark::DoNotOptimize(s_copy_to);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_submits);
}

void BM_Pull512(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < k_submits; i++) submit_block();
        const uint64_t start = host_monotonic_ns();
        for (int i = 0; i < k_pulls; i++) {
            ca_pull(s_pulled);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
        benchmark::DoNotOptimize(s_pulled);
    }
    if (xa2_figures().underruns != 0) state.SkipWithError("a pull found too few frames");
    state.SetItemsProcessed(int64_t(state.iterations()) * k_pulls);
}

void BM_Memcpy2KB(benchmark::State& state) {
    static int16_t from[k_pull_frames * 2 * k_pulls];
    for (auto _ : state) {
        const uint64_t start = host_monotonic_ns();
        for (int i = 0; i < k_pulls; i++) {
            std::memcpy(s_pulled, from + i * k_pull_frames * 2, sizeof s_pulled);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
        benchmark::DoNotOptimize(s_pulled);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_pulls);
}

// The mixer's slots: a third each mono at 44.1 kHz, stereo at 22.05 kHz
// and mono at 48 kHz, all looping, at volume 0.8.
std::vector<int16_t> s_data(2 * 48000);

void start_slots() {
    for (size_t i = 0; i < s_data.size(); i++) s_data[i] = int16_t(8000.0 * std::sin(double(i) * 0.01));
    for (int n = 0; n < k_mixer_voices; n++) {
        const int index = apu_mixer_alloc_voice();
        mixer_voice* v = apu_mixer_get_voice(index);
        v->data = s_data.data();
        v->size = uint32_t(s_data.size() * 2);
        v->channels = n % 3 == 1 ? 2 : 1;
        v->rate = n % 3 == 0 ? 44100 : n % 3 == 1 ? 22050 : 48000;
        v->volume = 0.8f;
        apu_mixer_play(index, 1);
    }
    if (apu_mixer_playing() != k_mixer_voices) abort();
}

// Its counter: the percentage of the submission's real-time budget.
void BM_MixerRender64Slots(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t start = host_monotonic_ns();
        std::memset(s_block, 0, sizeof s_block);
        mixer_render(s_block, int(k_submit_frames));
        benchmark::DoNotOptimize(s_block);
        const double t = seconds_since(start);
        state.SetIterationTime(t);
        seconds += t;
    }
    state.counters["budget_pct"] = benchmark::Counter(100.0 * seconds / k_budget_s, benchmark::Counter::kAvgIterations);
}

// The same 64 slots' frames, stepped, wrapped, scaled and added into both
// sides with saturation in a plain loop: no lock, no slot table.
void BM_PlainSaturatingAdd64Slots(benchmark::State& state) {
    struct slot {
        bool stereo;
        uint64_t step, end, position;
    };
    std::vector<slot> slots;
    for (int n = 0; n < k_mixer_voices; n++) {
        const bool stereo = n % 3 == 1;
        const uint32_t rate = n % 3 == 0 ? 44100 : n % 3 == 1 ? 22050 : 48000;
        const uint64_t frames = stereo ? s_data.size() / 2 : s_data.size();
        slots.push_back({stereo, uint64_t(rate) * 65536 / 48000, frames << 16, 0});
    }
    const int16_t* const data = s_data.data();
    for (auto _ : state) {
        const uint64_t start = host_monotonic_ns();
        std::memset(s_block, 0, sizeof s_block);
        for (slot& v : slots) {
            uint64_t position = v.position;
            for (uint32_t j = 0; j < k_submit_frames; j++) {
                if (position >= v.end) position -= v.end;
                const uint64_t i = position >> 16;
                const int left = int(0.8f * float(data[v.stereo ? 2 * i : i]));
                const int right = v.stereo ? int(0.8f * float(data[2 * i + 1])) : left;
                s_block[2 * j] = int16_t(std::clamp(s_block[2 * j] + left, -32768, 32767));
                s_block[2 * j + 1] = int16_t(std::clamp(s_block[2 * j + 1] + right, -32768, 32767));
                position += v.step;
            }
            v.position = position;
        }
        benchmark::DoNotOptimize(s_block);
        state.SetIterationTime(seconds_since(start));
    }
}

BENCHMARK(BM_Submit256)->UseManualTime();
BENCHMARK(BM_Memcpy1KB)->UseManualTime();
BENCHMARK(BM_Pull512)->UseManualTime();
BENCHMARK(BM_Memcpy2KB)->UseManualTime();
BENCHMARK(BM_MixerRender64Slots)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSaturatingAdd64Slots)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    for (size_t i = 0; i < std::size(s_block); i++) s_block[i] = int16_t(i * 7);
    if (!xa2_init_caller_pulls()) abort();
    start_slots();
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_Submit256", "BM_Memcpy1KB", ""},
                                       {"BM_Pull512", "BM_Memcpy2KB", ""},
                                       {"BM_MixerRender64Slots", "BM_PlainSaturatingAdd64Slots", ""}});
}
