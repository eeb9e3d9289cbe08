// The event pump's cost when nothing waits (the scripts absent, no new
// frame), beside one non-blocking iteration of GLib's main context in the
// same run. Needs a display: DISPLAY names one (an Xvfb will do).
#include <benchmark/benchmark.h>

#include "bench/fair_runs.h"
#include "host/ui_gtk.h"
#include "host/ui_window.h"
#include "window/window.h"

#include <cstdlib>

namespace {

bool window_open() {
    static const bool open = [] {
        setenv("NO_AT_BRIDGE", "1", 1);
        return host_gtk_init() && nv_window_prepare(640, 480, "Harbor Nights") == 1;
    }();
    return open;
}

// Lets the window settle (its first draws and configure) before either
// benchmark measures.
void settle() {
    for (int i = 0; i < 200; i++) nv_window_pump();
}

void BM_PumpIdle(benchmark::State& state) {
    if (!window_open()) {
        state.SkipWithError("no display");
        return;
    }
    settle();
    for (auto _ : state) {
        nv_window_pump();
        benchmark::ClobberMemory();
    }
}

void BM_GlibIteration(benchmark::State& state) {
    if (!window_open()) {
        state.SkipWithError("no display");
        return;
    }
    settle();
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_ui_glib_iteration());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_PumpIdle)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GlibIteration)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
