// Handle validation: obj_get + obj_release of one live handle, the cost
// every handle operation pays. One thread, and eight looking up the same
// handle at once (all through the registry's one lock).
#include "platform/handles.h"

#include <benchmark/benchmark.h>

namespace {

HANDLE live_handle() {
    static HANDLE const h = [] {
        // Some neighbours, so the lookup probes a registry in use.
        for (int i = 0; i < 1000; ++i) obj_alloc(W32_EVENT);
        return static_cast<HANDLE>(obj_alloc(W32_EVENT));
    }();
    return h;
}

void BM_HandleLookup(benchmark::State& state) {
    HANDLE h = live_handle();
    for (auto _ : state) {
        w32_object* o = obj_get(h);
        benchmark::DoNotOptimize(o);
        obj_release(o);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleLookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
