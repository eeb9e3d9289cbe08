// The Metal present on the GPU thread with the presenter thread running
// into a 320 x 240 layer whose test display gives drawables back at 60 Hz
// (a thread of the benchmark's), at 640 x 480 times render scales 1, 2 and
// 4, beside the stand-in's blit of the same
// texture and a commit alone, three in flight (target: at most 1.3x).
//
// The hand-off latency from mtl_present to the time the display showed the
// frame, as a distribution over a timed run at scale 1 (counters p50, p90,
// p99 and max in microseconds; a figure, not a target: the display is the
// stand-in's).
//
// These benchmarks run on the CPU stand-in of the desktop's GPU API
// (host/metal.h): the figures are this tree's costs around the stand-in,
// not a GPU's.
#include "bench/fair_runs.h"
#include "gpu/nv2a_hooks.h"
#include "host/clock.h"
#include "host/metal.h"
#include "host/metal/layer.h"
#include "render/mtl_backend.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

host_mtl_device* s_dev;
host_mtl_layer* s_layer;
host_mtl_test_display* s_display;
uint32_t s_target[5];  // by scale 1, 2, 4

const nv2a_window_services k_window = [] {
    nv2a_window_services w{};
    w.nv_window_is_open = [] { return 1; };
    w.nv_window_metal_layer = []() -> void* { return s_layer; };
    w.nv_window_visible = [] { return 1; };
    w.nv_window_refresh_hz = [] { return 60; };
    w.nv_window_wait_visible = [] {};
    return w;
}();

void BM_MtlPresent(benchmark::State& state) {
    const uint32_t t = s_target[state.range(0)];
    M().target_bind(t);
    for (auto _ : state) M().present(t, 0, 0);
    mtl_probe_queue()->wait_idle();
}

void BM_BlitCommitBaseline(benchmark::State& state) {
    host_mtl_queue* q = mtl_probe_queue();
    host_mtl_texture* colour = mtl_probe_target_texture(s_target[state.range(0)], 0);
    host_mtl_texture_desc desc;
    desc.width = colour->width(), desc.height = colour->height();
    host_mtl_texture* copy = s_dev->new_texture(desc);
    host_mtl_command_buffer* ring[3] = {};
    uint32_t n = 0;
    for (auto _ : state) {
        host_mtl_command_buffer*& slot = ring[n++ % 3];
        if (slot) {
            slot->wait_until_completed();
            host_mtl_release(slot);
        }
        slot = q->command_buffer();
        host_mtl_blit_encoder* b = slot->blit_encoder();
        b->copy_texture(colour, copy);
        b->end();
        slot->commit();
    }
    for (host_mtl_command_buffer* cb : ring) {
        if (!cb) continue;
        cb->wait_until_completed();
        host_mtl_release(cb);
    }
    host_mtl_release(copy);
}

// Frame n's colour carries n in its red and green bytes, so the display can
// tell which frame a drawable shows.
std::mutex s_lat_mu;
std::vector<double> s_present_at(1 << 16);
std::vector<double> s_latency;

void BM_HandOffLatency(benchmark::State& state) {
    const uint32_t t = s_target[1];
    M().target_bind(t);
    s_display->set_on_show([](host_mtl_drawable* d, double at) {
        const uint32_t px = d->texture()->texel(d->texture()->width() / 2, d->texture()->height() / 2);
        const uint32_t n = ((px >> 16) & 0xFF) | (px & 0xFF00);  // B, G, R, A in memory
        std::lock_guard<std::mutex> lock(s_lat_mu);
        if (s_present_at[n] > 0) s_latency.push_back((at - s_present_at[n]) * 1e6);
        s_present_at[n] = 0;
    });
    uint32_t n = 1;
    for (auto _ : state) {
        const float c[4] = {float(n & 0xFF) / 255.0f, float((n >> 8) & 0xFF) / 255.0f, 0, 1};
        M().clear(1, c, 0, nullptr, 1);
        {
            std::lock_guard<std::mutex> lock(s_lat_mu);
            s_present_at[n] = double(host_monotonic_ns()) / 1e9;
        }
        M().present(t, 0, 0);
        n = n % 0xFFFF + 1;
    }
    mtl_probe_queue()->wait_idle();
    s_display->set_on_show(nullptr);
    std::lock_guard<std::mutex> lock(s_lat_mu);
    std::sort(s_latency.begin(), s_latency.end());
    if (!s_latency.empty()) {
        auto q = [&](double f) { return s_latency[std::min(s_latency.size() - 1, size_t(f * s_latency.size()))]; };
        state.counters["p50_us"] = q(0.5);
        state.counters["p90_us"] = q(0.9);
        state.counters["p99_us"] = q(0.99);
        state.counters["max_us"] = s_latency.back();
        state.counters["shown"] = double(s_latency.size());
    }
    s_latency.clear();
    std::fill(s_present_at.begin(), s_present_at.end(), 0.0);
}

BENCHMARK(BM_MtlPresent)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_BlitCommitBaseline)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_HandOffLatency)->MinTime(1.0)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
    s_dev = new host_mtl_device("bench GPU", host_mtl_caps{});
    host_mtl_set_system_device(s_dev);
    if (M().init() != 1) {
        fprintf(stderr, "mtl_present_bench: the Metal back end did not start\n");
        return 1;
    }
    s_dev->set_recording(false);
    s_layer = new host_mtl_layer;
    s_layer->set_device(s_dev);
    s_layer->set_drawable_size(320, 240);
    s_display = new host_mtl_test_display(s_layer);
    s_display->set_refresh_hz(0);
    s_display->hold(true);
    // The display: one drawable shown each 60th of a second.
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
            s_display->show_next(double(host_monotonic_ns()) / 1e9);
        }
    }).detach();
    nv2a_set_window_services(&k_window);
    for (int scale : {1, 2, 4}) s_target[scale] = M().target_new(640 * scale, 480 * scale);
    return vlyn_bench::fair_runs_main(argc, argv);
}
