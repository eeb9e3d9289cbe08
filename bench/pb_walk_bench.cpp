// The push-buffer walk, ns per word, over three streams in the contiguous
// window with an executor that does nothing, each beside a baseline in the
// same run that reads the same words and makes one indirect call per
// method word (what any walk must do at the least):
// - state: increasing headers of four parameters at changing methods;
// - indices: long non-increasing 0x1800 / 0x1808 runs, handed over in bulk
//   (the walk itself reads only their headers) to an executor that reads
//   every index word once, with relaxed loads, as a reader of index data
//   must; beside the same reader called once per run on the same words
//   (one indirect call a run);
// - calls: headers with calls of a short subroutine and jumps between
//   segments.
// Targets: the state and calls streams at most 1.5x their baselines, the
// index runs at most 1.2x theirs.
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/gpu_thread.h"
#include "gpu/pb_walk.h"
#include "program/address_space.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t k_base = 0x80100000;  // the streams' place in the window

uint32_t header(uint32_t method, uint32_t count, bool same_method = false) {
    return (same_method ? 0x40000000u : 0) | count << 18 | method;
}

struct stream {
    uint32_t start = 0, end = 0;
    std::vector<uint32_t> words;
    // The baseline's road: the word indices the walk reads in its order,
    // and which of them are parameters.
    std::vector<uint32_t> order;
    std::vector<uint8_t> parameter;
    uint32_t parameters = 0;
};

void place(stream& s, uint32_t at) {
    s.start = at;
    s.end = at + 4 * uint32_t(s.words.size());
    for (size_t i = 0; i < s.words.size(); i++) recomp_store32(at + 4 * uint32_t(i), s.words[i]);
}

// A header and its parameters, noted for the baseline.
void add_method(stream& s, uint32_t method, uint32_t count, bool same_method = false) {
    s.order.push_back(uint32_t(s.words.size()));
    s.parameter.push_back(0);
    s.words.push_back(header(method, count, same_method));
    for (uint32_t j = 0; j < count; j++) {
        s.order.push_back(uint32_t(s.words.size()));
        s.parameter.push_back(1);
        s.words.push_back(0x3F800000u + j);
        s.parameters++;
    }
}

stream state_stream() {
    stream s;
    for (uint32_t i = 0; i < 20000; i++) add_method(s, 0x300 + 4 * (i % 48), 4);
    place(s, k_base);
    return s;
}

stream index_stream() {
    stream s;
    for (uint32_t i = 0; i < 64; i++) {
        s.words.push_back(header(i % 2 ? 0x1808 : 0x1800, 2047, true));
        for (uint32_t j = 0; j < 2047; j++) s.words.push_back(j * 3 + i);
    }
    place(s, k_base);
    return s;
}

// Ten segments of 200 headers, each calling a 16-header subroutine every
// 20 headers and ending in a jump to the next; the last ends the walk.
stream call_stream() {
    stream s;
    const uint32_t sub = k_base + 0x200000;
    stream routine;
    for (uint32_t i = 0; i < 16; i++) add_method(routine, 0x1D6C, 1);
    routine.order.push_back(uint32_t(routine.words.size()));
    routine.parameter.push_back(0);
    routine.words.push_back(0x00020000);  // return
    place(routine, sub);
    for (uint32_t seg = 0; seg < 10; seg++) {
        for (uint32_t i = 0; i < 200; i++) {
            add_method(s, 0x1B00 + 4 * (i % 16), 3);
            if (i % 20 == 19) {
                s.order.push_back(uint32_t(s.words.size()));
                s.parameter.push_back(0);
                s.words.push_back((sub & 0x0FFFFFFC) | 2);
                // The baseline walks the routine's words too.
                for (size_t k = 0; k < routine.order.size(); k++) {
                    s.order.push_back(uint32_t(0x80000000u + routine.order[k]));
                    s.parameter.push_back(routine.parameter[k]);
                }
                s.parameters += routine.parameters;
            }
        }
        s.order.push_back(uint32_t(s.words.size()));
        s.parameter.push_back(0);
        const uint32_t next = k_base + 4 * uint32_t(s.words.size() + 1);
        s.words.push_back(seg == 9 ? 0x00040000u /* a nop header: the walk ends at the end */
                                   : 0x20000000u | (next & 0x1FFFFFFC));
    }
    place(s, k_base);
    return s;
}

// The walk's executor: nothing, but what the compiler cannot drop.
uint32_t s_sink;
void nothing(uint32_t, uint32_t, uint32_t parameter) { s_sink += parameter; }
// The least any reader of index data does: every word read once, in place,
// with relaxed loads (two words at a time where they are aligned so).
void sum_indices(uint32_t, uint32_t, const uint32_t* words, uint32_t count) {
    uint64_t sum = 0;
    uint32_t i = 0;
    if (reinterpret_cast<uintptr_t>(words) & 7) sum += __atomic_load_n(words + i++, __ATOMIC_RELAXED);
    const uint64_t* pairs = reinterpret_cast<const uint64_t*>(words + i);
    for (uint32_t k = 0; k < (count - i) / 2; k++) sum += __atomic_load_n(pairs + k, __ATOMIC_RELAXED);
    for (i += (count - i) & ~1u; i < count; i++) sum += __atomic_load_n(words + i, __ATOMIC_RELAXED);
    s_sink += uint32_t(sum);
}
const nv2a_pb_executor k_executor = {nothing, sum_indices};

void (*volatile s_indirect)(uint32_t, uint32_t, uint32_t) = nothing;
void (*volatile s_indirect_indices)(uint32_t, uint32_t, const uint32_t*, uint32_t) = sum_indices;

// Walks from the first segment, following the jumps the walk returns.
uint32_t walk_all(const stream& s) {
    uint32_t words = 0, at = s.start;
    for (int hops = 0; hops < 16 && at; hops++) {
        const uint32_t target = nv2a_pb_scan(at, s.end);
        words++;
        at = target ? 0x80000000u | (target & 0x0FFFFFFF) : 0;
    }
    return words;
}

// Reads the stream's words in the walk's order, one indirect call per
// parameter.
void baseline(const stream& s, const uint8_t* host, const uint8_t* routine) {
    void (*const call)(uint32_t, uint32_t, uint32_t) = s_indirect;
    for (size_t k = 0; k < s.order.size(); k++) {
        const uint32_t index = s.order[k];
        const uint8_t* p = index & 0x80000000u ? routine + 4 * (index & 0x7FFFFFFF) : host + 4 * index;
        const uint32_t w = __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
        if (s.parameter[k]) call(0, 0x300, w);
    }
}

const uint8_t* host_of(uint32_t address) { return xbox_GetMemoryOffset() + address; }

void BM_WalkState(benchmark::State& state) {
    static const stream s = state_stream();
    place(const_cast<stream&>(s), k_base);
    for (auto _ : state) benchmark::DoNotOptimize(walk_all(s));
    state.counters["ns_per_word"] = benchmark::Counter(double(s.words.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_WalkStateBaseline(benchmark::State& state) {
    static const stream s = state_stream();
    place(const_cast<stream&>(s), k_base);
    for (auto _ : state) baseline(s, host_of(s.start), nullptr);
    benchmark::DoNotOptimize(s_sink);
    state.counters["ns_per_word"] = benchmark::Counter(double(s.words.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WalkCalls(benchmark::State& state) {
    static const stream s = call_stream();
    place(const_cast<stream&>(s), k_base);
    for (auto _ : state) benchmark::DoNotOptimize(walk_all(s));
    state.counters["ns_per_word"] = benchmark::Counter(double(s.order.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_WalkCallsBaseline(benchmark::State& state) {
    static const stream s = call_stream();
    place(const_cast<stream&>(s), k_base);
    for (auto _ : state) baseline(s, host_of(s.start), host_of(k_base + 0x200000));
    benchmark::DoNotOptimize(s_sink);
    state.counters["ns_per_word"] = benchmark::Counter(double(s.order.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WalkIndexRuns(benchmark::State& state) {
    static const stream s = index_stream();
    place(const_cast<stream&>(s), k_base);
    for (auto _ : state) benchmark::DoNotOptimize(walk_all(s));
    state.SetBytesProcessed(int64_t(s.words.size()) * 4 * int64_t(state.iterations()));
}
// The runs' words read by the same reader, called once a run: each run is
// a header and its 2,047 indices.
void BM_IndexRunsBaseline(benchmark::State& state) {
    static const stream s = index_stream();
    place(const_cast<stream&>(s), k_base);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(host_of(s.start));
    void (*const read)(uint32_t, uint32_t, const uint32_t*, uint32_t) = s_indirect_indices;
    for (auto _ : state)
        for (size_t at = 0; at < s.words.size(); at += 2048) {
            const uint32_t h = __atomic_load_n(words + at, __ATOMIC_RELAXED);
            read(0, h & 0x1FFC, words + at + 1, (h >> 18) & 0x7FF);
        }
    benchmark::DoNotOptimize(s_sink);
    state.SetBytesProcessed(int64_t(s.words.size()) * 4 * int64_t(state.iterations()));
}

BENCHMARK(BM_WalkState);
BENCHMARK(BM_WalkStateBaseline);
BENCHMARK(BM_WalkCalls);
BENCHMARK(BM_WalkCallsBaseline);
BENCHMARK(BM_WalkIndexRuns);
BENCHMARK(BM_IndexRunsBaseline);

}  // namespace

int main(int argc, char** argv) {
    setenv("RECOMP_PB_EXEC", "", 1);
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    FILE* quiet = freopen("/dev/null", "w", stderr);
    if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
    recomp_set_guest_base(xbox_GetMemoryOffset());
    nv2a_gpu_threads_stop(1000);  // the benchmark walks on its own thread
    nv2a_pb_set_executor(&k_executor);
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_WalkState", "BM_WalkStateBaseline", ""},
                                       {"BM_WalkCalls", "BM_WalkCallsBaseline", ""},
                                       {"BM_WalkIndexRuns", "BM_IndexRunsBaseline", ""}});
}
