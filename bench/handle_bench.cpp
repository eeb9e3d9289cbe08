// Handle validation: obj_get + obj_release of a live handle, the cost every
// handle operation pays. One thread, and eight at once: each looking up a
// handle of its own (different guest threads waiting on different
// objects), and all looking up the same one. The same handle shares one
// reference count among the threads, whatever the registry does; the last
// pair measures that limit alone (one shared counter raised and lowered).
#include "bench/fair_runs.h"
#include "platform/handles.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

constexpr int k_max_threads = 64;

struct handles {
    HANDLE shared;
    HANDLE own[k_max_threads];
};

const handles& live_handles() {
    static const handles h = [] {
        handles made{};
        // Some neighbours, so the lookups probe a registry in use.
        for (int i = 0; i < 1000; ++i) obj_alloc(W32_EVENT);
        made.shared = obj_alloc(W32_EVENT);
        for (HANDLE& own : made.own) own = obj_alloc(W32_EVENT);
        return made;
    }();
    return h;
}

void look_up(benchmark::State& state, HANDLE h) {
    for (auto _ : state) {
        w32_object* o = obj_get(h);
        benchmark::DoNotOptimize(o);
        obj_release(o);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HandleLookupOwnHandle(benchmark::State& state) {
    look_up(state, live_handles().own[state.thread_index() % k_max_threads]);
}
void BM_HandleLookupSameHandle(benchmark::State& state) { look_up(state, live_handles().shared); }
BENCHMARK(BM_HandleLookupOwnHandle)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandleLookupSameHandle)->Threads(1)->Threads(8)->UseRealTime();

// The shared line alone, touched as a lookup of one handle touches it: the
// registry slot read (a line only read), a reference added to the object,
// its count of handles read from the same line, the reference dropped.
struct alignas(64) shared_object {
    std::atomic<int32_t> refs{1};
    std::atomic<int32_t> handles{1};
};
shared_object g_shared;
alignas(64) std::atomic<shared_object*> g_slot{&g_shared};

void BM_SharedCountRaiseLower(benchmark::State& state) {
    for (auto _ : state) {
        shared_object* o = g_slot.load(std::memory_order_acquire);
        o->refs.fetch_add(1, std::memory_order_acquire);
        benchmark::DoNotOptimize(o->handles.load(std::memory_order_acquire));
        benchmark::ClobberMemory();
        o->refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedCountRaiseLower)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
