// A port read through the real host/gamepad on a connected SDL virtual
// controller, beside its baseline in the same run: a mutex-guarded copy of
// a 24-byte record. A third benchmark times single reads while the owner
// thread refreshes its snapshot, and reports their 99th percentile: a read
// that waited on the owner thread would show there.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/fair_runs.h"
#include "host/clock.h"
#include "host/gamepad.h"
#include "input/pad.h"

namespace {

bool connect_virtual_pad() {
    static const bool ok = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        xbox_InputInit();
        bool attached = false;
        host_gamepad_on_owner([&] {
            SDL_VirtualJoystickDesc d;
            SDL_zero(d);
            d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            d.naxes = SDL_CONTROLLER_AXIS_MAX;
            d.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
            d.name = "Bench Pad";
            const int index = SDL_JoystickAttachVirtualEx(&d);
            SDL_Joystick* js = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
            if (js) SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_LEFTX, 12000);
            attached = js != nullptr;
        });
        xbox_pad_state s{};
        return attached && xbox_InputGetState(0, &s) == 0 && s.lx == 12000;
    }();
    return ok;
}

void BM_InputGetState(benchmark::State& state) {
    if (!connect_virtual_pad()) {
        state.SkipWithError("no virtual controller");
        return;
    }
    xbox_pad_state s;
    for (auto _ : state) {
        xbox_InputGetState(0, &s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_InputGetState);

std::mutex s_mu;
xbox_pad_state s_record{};

void BM_MutexCopy24(benchmark::State& state) {
    connect_virtual_pad();  // the same process: the owner thread runs here too
    xbox_pad_state s;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(s_mu);
            memcpy(&s, &s_record, sizeof s);
        }
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MutexCopy24);

void BM_InputGetStateP99(benchmark::State& state) {
    if (!connect_virtual_pad()) {
        state.SkipWithError("no virtual controller");
        return;
    }
    std::vector<uint64_t> ns;
    ns.reserve(1 << 20);
    xbox_pad_state s;
    for (auto _ : state) {
        const uint64_t t0 = host_monotonic_ns();
        xbox_InputGetState(0, &s);
        const uint64_t t1 = host_monotonic_ns();
        benchmark::DoNotOptimize(s);
        if (ns.size() < ns.capacity()) ns.push_back(t1 - t0);
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        state.counters["p50_ns"] = double(ns[ns.size() / 2]);
        state.counters["p99_ns"] = double(ns[ns.size() * 99 / 100]);
        state.counters["max_ns"] = double(ns.back());
    }
}
BENCHMARK(BM_InputGetStateP99)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
