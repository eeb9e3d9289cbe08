// Lookup of a guest address through the flat index and through the binary
// search, beside a plain array index; and the build of the flat index for a
// table of a real translation's size (10,000 rows over 0x11000-0x27E920).
#include "core/dispatch.h"
#include "core/dispatch_facts.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void row_function() {}

constexpr size_t k_rows = 10000;

std::vector<recomp_table_entry> make_table() {
    std::vector<recomp_table_entry> t;
    const uint32_t span = k_dispatch_last_row - k_dispatch_first_row;
    for (size_t i = 0; i < k_rows; i++)
        t.push_back({k_dispatch_first_row + uint32_t(uint64_t(span) * i / (k_rows - 1)), row_function});
    return t;
}

const std::vector<recomp_table_entry>& table() {
    static const std::vector<recomp_table_entry> t = make_table();
    return t;
}

// Row addresses in a scattered order, as indirect calls come.
std::vector<uint32_t> probes() {
    std::vector<uint32_t> p;
    for (size_t i = 0; i < 4096; i++) p.push_back(table()[(i * 7919) % k_rows].address);
    return p;
}

const dispatch_index& index() {
    static dispatch_index i;
    if (!i.flat) dispatch_index_build(&i, table().data(), k_rows, k_dispatch_first_row, k_dispatch_last_row);
    return i;
}

void BM_FlatLookup(benchmark::State& state) {
    const dispatch_index flat = index();  // a copy: its fields stay in registers
    const std::vector<uint32_t> p = probes();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(dispatch_index_lookup(flat, p[i++ & 4095]));
}

void BM_BinarySearch(benchmark::State& state) {
    const std::vector<uint32_t> p = probes();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(dispatch_search(table().data(), k_rows, p[i++ & 4095]));
}

// The same array and the same entries, indexed without the range test.
void BM_PlainIndex(benchmark::State& state) {
    const dispatch_index flat = index();  // a copy: its fields stay in registers
    std::vector<uint32_t> offsets;
    for (uint32_t a : probes()) offsets.push_back(a - flat.lo);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(flat.flat[offsets[i++ & 4095]]);
}

void BM_FlatBuild(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        dispatch_index index;
        if (!dispatch_index_build(&index, table().data(), k_rows, k_dispatch_first_row, k_dispatch_last_row)) {
            state.SkipWithError("out of memory");
            break;
        }
        bytes = (size_t(index.hi - index.lo) + 1) * sizeof(recomp_func);
        dispatch_index_free(&index);
    }
    state.counters["index_bytes"] = double(bytes);
}

BENCHMARK(BM_FlatLookup);
BENCHMARK(BM_BinarySearch);
BENCHMARK(BM_PlainIndex);
BENCHMARK(BM_FlatBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
