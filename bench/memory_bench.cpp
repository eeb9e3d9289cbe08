// The guest heap's small pool blocks and the contiguous arena.
//
// Pool blocks (16 to 256 bytes, aligned to 16, zero-filled) with 1,000,
// 10,000 and 50,000 other blocks live, two ways: a block taken and given
// back at once (the common short-lived buffer), and churn, where a random
// live block is freed and a new one of another size takes its place. Beside
// each, glibc's malloc with the same zero-fill and free doing the same work
// in the same run, and for churn the plain row scan of the table (every row
// visited on every call, rows moved on every split and merge) that the
// heap's index replaces.
//
// Contiguous blocks of 4 KB to 1 MB taken and freed with 64 others live,
// beside malloc with the same zero-fill.
#include "bench/fair_runs.h"
#include "program/address_space.h"
#include "core/guest_cpu.h"
#include "kernel/contiguous.h"
#include "kernel/guest_heap.h"
#include "tests/kernel/heap_model.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

void space() {
    static const bool built = [] {
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        // The heap and the arena report as they go; none of it is measured.
        if (!freopen("/dev/null", "w", stderr) || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
        g_xbox_mem_offset = xbox_GetMemoryOffset();
        return true;
    }();
    (void)built;
}

constexpr size_t k_sequence = 4096;

// The same sizes and choices of victim for every allocator.
struct workload {
    std::vector<uint32_t> sizes, victims;
    explicit workload(size_t live) {
        std::mt19937 rng{uint32_t(live)};
        for (size_t i = 0; i < k_sequence; i++) {
            sizes.push_back(16 + rng() % 241);
            victims.push_back(uint32_t(rng() % live));
        }
    }
};

// The three allocators behind one shape: a zero-filled block of a size, and
// its free.
struct guest_heap_pool {
    uint32_t take(uint32_t size) { return xbox_HeapAlloc(size, 16); }
    void give(uint32_t block) { xbox_HeapFree(block); }
};

struct glibc_pool {
    void* take(uint32_t size) {
        void* p = malloc(size);
        benchmark::DoNotOptimize(p);  // malloc and memset, not calloc's fresh pages
        memset(p, 0, size);
        return p;
    }
    void give(void* block) { free(block); }
};

struct row_scan_pool {
    heap_model model{xbox_heap_end()};
    row_scan_pool() {
        model.rows.resize(xbox_heap_rows(nullptr, 0));
        xbox_heap_rows(model.rows.data(), model.rows.size());
        model.next = g_heap_next_for_check();
    }
    uint32_t take(uint32_t size) {
        const uint32_t a = model.alloc(size, 16);
        if (a) memset(guest_host(a), 0, size);
        return a;
    }
    void give(uint32_t block) { model.free(block); }
};

// An allocator with a number of blocks live around what is measured, all
// given back at the end.
template <class Pool>
struct live_set {
    Pool pool;
    const workload w;
    std::vector<decltype(pool.take(16))> blocks;

    explicit live_set(benchmark::State& state) : w(size_t(state.range(0))) {
        for (size_t i = 0; i < size_t(state.range(0)); i++) blocks.push_back(pool.take(w.sizes[i % k_sequence]));
    }
    ~live_set() {
        for (auto b : blocks) pool.give(b);
    }
};

template <class Pool>
void pair(benchmark::State& state) {
    space();
    live_set<Pool> s(state);
    size_t i = 0;
    for (auto _ : state) {
        auto b = s.pool.take(s.w.sizes[i++ % k_sequence]);
        benchmark::DoNotOptimize(b);
        s.pool.give(b);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Pool>
void churn(benchmark::State& state) {
    space();
    live_set<Pool> s(state);
    size_t i = 0, failed = 0;
    for (auto _ : state) {
        auto& slot = s.blocks[s.w.victims[i % k_sequence]];
        s.pool.give(slot);
        slot = s.pool.take(s.w.sizes[(i * 7 + 3) % k_sequence]);
        benchmark::DoNotOptimize(slot);
        if (!slot) failed++;
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = double(failed);
}

void BM_PoolPair_GuestHeap(benchmark::State& state) { pair<guest_heap_pool>(state); }
void BM_PoolPair_Glibc(benchmark::State& state) { pair<glibc_pool>(state); }
void BM_PoolChurn_GuestHeap(benchmark::State& state) { churn<guest_heap_pool>(state); }
void BM_PoolChurn_Glibc(benchmark::State& state) { churn<glibc_pool>(state); }
void BM_PoolChurn_RowScan(benchmark::State& state) { churn<row_scan_pool>(state); }
BENCHMARK(BM_PoolPair_GuestHeap)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_PoolPair_Glibc)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_PoolChurn_GuestHeap)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_PoolChurn_Glibc)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_PoolChurn_RowScan)->Arg(1000)->Arg(10000)->Arg(50000);

// Contiguous blocks: one of the size taken and freed, 64 others of mixed
// sizes live around it.
struct contiguous_pool {
    uint32_t take(uint32_t size) { return xbox_ContiguousAlloc(size, 0); }
    void give(uint32_t block) { xbox_ContiguousFree(block); }
};

template <class Pool>
void contiguous(benchmark::State& state) {
    space();
    const uint32_t size = uint32_t(state.range(0));
    Pool pool;
    std::vector<decltype(pool.take(16))> others;
    for (uint32_t i = 0; i < 64; i++) others.push_back(pool.take(4096 * (1 + i % 16)));
    for (size_t i = 0; i < others.size(); i += 2) pool.give(others[i]);  // holes to search
    for (auto _ : state) {
        auto b = pool.take(size);
        benchmark::DoNotOptimize(b);
        pool.give(b);
    }
    for (size_t i = 1; i < others.size(); i += 2) pool.give(others[i]);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_Contiguous_Arena(benchmark::State& state) { contiguous<contiguous_pool>(state); }
void BM_Contiguous_Glibc(benchmark::State& state) { contiguous<glibc_pool>(state); }
BENCHMARK(BM_Contiguous_Arena)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Contiguous_Glibc)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_PoolPair_GuestHeap/1000", "BM_PoolPair_Glibc/1000", ""},
                                       {"BM_PoolPair_GuestHeap/10000", "BM_PoolPair_Glibc/10000", ""},
                                       {"BM_PoolPair_GuestHeap/50000", "BM_PoolPair_Glibc/50000", ""},
                                       {"BM_PoolChurn_GuestHeap/1000", "BM_PoolChurn_Glibc/1000", ""},
                                       {"BM_PoolChurn_GuestHeap/10000", "BM_PoolChurn_Glibc/10000", ""},
                                       {"BM_PoolChurn_GuestHeap/50000", "BM_PoolChurn_Glibc/50000", ""},
                                       {"BM_PoolChurn_GuestHeap/1000", "BM_PoolChurn_RowScan/1000", ""},
                                       {"BM_PoolChurn_GuestHeap/10000", "BM_PoolChurn_RowScan/10000", ""},
                                       {"BM_PoolChurn_GuestHeap/50000", "BM_PoolChurn_RowScan/50000", ""},
                                       {"BM_Contiguous_Arena/4096", "BM_Contiguous_Glibc/4096", ""},
                                       {"BM_Contiguous_Arena/65536", "BM_Contiguous_Glibc/65536", ""},
                                       {"BM_Contiguous_Arena/1048576", "BM_Contiguous_Glibc/1048576", ""}});
}
