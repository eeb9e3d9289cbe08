// The Kelvin method handler, ns per method over a typical state mix (about
// 70% single stores, the rest constants, program words, texture stages,
// lights, matrices and the viewport), beside a baseline in the same run
// that dispatches the same methods through one 2048-entry table of
// functions that each store the value: the least a handler can do. And
// nv2a_gl_indices with a run of 1M 0x1808 indices beside memcpy of the
// same bytes.
// Targets: the mix at most 1.5x its baseline; the index run at least 0.5x
// memcpy's bandwidth. And immediate quads (a diffuse colour and four
// positions each) from the method stream to a draw that takes the packed
// vertices, in vertices per second, beside the same stream dispatched
// through the table of stores.
#include "bench/fair_runs.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct method_word {
    uint32_t method, value;
};

std::vector<method_word> state_mix() {
    // Single stores of the low range: raster, blend, stencil, fog state.
    static const uint32_t singles[] = {0x0300, 0x0304, 0x0308, 0x030C, 0x033C, 0x0344, 0x0348, 0x0354, 0x0358,
                                       0x035C, 0x0360, 0x0364, 0x0368, 0x036C, 0x0370, 0x0374, 0x0378, 0x039C,
                                       0x03A0, 0x029C, 0x02A4, 0x02A8, 0x1D90, 0x1D8C, 0x1E94, 0x0288, 0x028C};
    std::vector<method_word> mix;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (uint32_t i = 0; i < 100000; i++) {
        const uint32_t pick = (next() >> 8) % 100, v = next();
        if (pick < 70) {
            mix.push_back({singles[(next() >> 8) % std::size(singles)], v & 0xFFFF});
        } else if (pick < 80) {
            if (i % 8 == 0) mix.push_back({0x1EA4, (v >> 8) % 96});
            mix.push_back({0x0B80 + 4 * (v % 32), v});
        } else if (pick < 84) {
            if (i % 16 == 0) mix.push_back({0x1E9C, (v >> 8) % 128});
            mix.push_back({0x0B00 + 4 * (v % 32), v});
        } else if (pick < 90) {
            mix.push_back({0x1B00 + 4 * (v % 64), v});
        } else if (pick < 94) {
            mix.push_back({0x1000 + 4 * (v % 256), v});
        } else if (pick < 97) {
            mix.push_back({0x0680 + 4 * (v % 16), v});
        } else {
            mix.push_back({0x0AF0 + 4 * (v % 4), v});
        }
    }
    return mix;
}

// The baseline: one table of 2048 functions, each storing its value.
uint32_t s_sink[2048];
template <size_t I>
void store(uint32_t v) {
    s_sink[I] = v;
}
template <size_t... I>
constexpr auto table_of(std::index_sequence<I...>) {
    return std::array<void (*)(uint32_t), sizeof...(I)>{store<I>...};
}
const auto k_table = table_of(std::make_index_sequence<2048>());

void ensure_on() {
    static const bool on = [] {
        setenv("RECOMP_GL", "", 1);
        return true;
    }();
    (void)on;
}

void BM_KelvinStateMix(benchmark::State& state) {
    ensure_on();
    static const std::vector<method_word> mix = state_mix();
    for (auto _ : state) {
        for (const method_word& w : mix) nv2a_gl_method(w.method, w.value);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(&S);
    state.counters["ns_per_method"] = benchmark::Counter(double(mix.size()) * double(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_KelvinStateMixBaseline(benchmark::State& state) {
    static const std::vector<method_word> mix = state_mix();
    void (*const* volatile table)(uint32_t) = k_table.data();
    for (auto _ : state) {
        for (const method_word& w : mix) table[(w.method >> 2) & 0x7FF](w.value);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s_sink);
    state.counters["ns_per_method"] = benchmark::Counter(double(mix.size()) * double(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr uint32_t k_run = 1u << 20;

const std::vector<uint32_t>& index_run() {
    static const std::vector<uint32_t> words = [] {
        std::vector<uint32_t> w(k_run);
        for (uint32_t i = 0; i < k_run; i++) w[i] = i * 7 % 65521;
        return w;
    }();
    return words;
}

void BM_KelvinIndexRun(benchmark::State& state) {
    ensure_on();
    const std::vector<uint32_t>& words = index_run();
    for (auto _ : state) {
        nv2a_gl_method(0x17FC, 5);  // a begin empties the list
        nv2a_gl_indices(0x1808, words.data(), k_run - 1);
        benchmark::DoNotOptimize(S.indices[S.index_count - 1]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(k_run - 1) * 4 * int64_t(state.iterations()));
}
void BM_MemcpyIndexRun(benchmark::State& state) {
    const std::vector<uint32_t>& words = index_run();
    std::vector<uint32_t> to(k_run);
    for (auto _ : state) {
        memcpy(to.data(), words.data(), size_t(k_run - 1) * 4);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(k_run - 1) * 4 * int64_t(state.iterations()));
}

// Immediate quads: begin, diffuse 4F, four vertex-4F positions, end.
std::vector<method_word> quad_stream() {
    std::vector<method_word> words;
    for (uint32_t q = 0; q < 1000; q++) {
        words.push_back({0x17FC, 8});
        for (uint32_t c = 0; c < 4; c++) words.push_back({0x1550 + 4 * c, nv2a_float_word(float(q % 7 + c) / 8)});
        for (uint32_t v = 0; v < 4; v++)
            for (uint32_t c = 0; c < 4; c++) words.push_back({0x1518 + 4 * c, nv2a_float_word(float(q + v + c))});
        words.push_back({0x17FC, 0});
    }
    return words;
}
constexpr uint32_t k_quad_vertices = 4000;

uint64_t s_drawn_words;
const nv2a_gl_entry_points k_taking_draw = {
    [] {}, [](uint32_t) {},    [] { s_drawn_words += S.inline_count; }, [](int) {},
    [] {}, [](const char*) {}, [](uint32_t, uint32_t, uint32_t) {},     imm_draw,
};

void BM_ImmediateQuads(benchmark::State& state) {
    ensure_on();
    nv2a_gl_set_entry_points(&k_taking_draw);
    static const std::vector<method_word> words = quad_stream();
    for (auto _ : state) {
        for (const method_word& w : words) nv2a_gl_method(w.method, w.value);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s_drawn_words);
    nv2a_gl_set_entry_points(nullptr);
    state.counters["vertices_per_s"] =
        benchmark::Counter(double(k_quad_vertices) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_ImmediateQuadsBaseline(benchmark::State& state) {
    static const std::vector<method_word> words = quad_stream();
    void (*const* volatile table)(uint32_t) = k_table.data();
    for (auto _ : state) {
        for (const method_word& w : words) table[(w.method >> 2) & 0x7FF](w.value);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s_sink);
    state.counters["vertices_per_s"] =
        benchmark::Counter(double(k_quad_vertices) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_KelvinStateMix);
BENCHMARK(BM_KelvinStateMixBaseline);
BENCHMARK(BM_KelvinIndexRun);
BENCHMARK(BM_MemcpyIndexRun);
BENCHMARK(BM_ImmediateQuads);
BENCHMARK(BM_ImmediateQuadsBaseline);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
