// The Metal back end's SMAA on a ready frame (its library built for the
// frame's size, its images made), with the stand-in's recording off, beside
// the same three passes encoded straight on the stand-in in the same run:
// the same attachments and load actions, pipelines, textures and triangle
// (the stand-in runs no MSL, so a pass's draw does nothing). Target: at most
// 1.3x. A second baseline encodes three passes with no commands at all, for
// the figure of what the encoding itself costs.
//
// Each iteration is one frame's SMAA; every 64 the frame is committed, on
// both sides in the same way (let go at once, at most three in flight), so
// the worker's share and the stand-in's frees fall alike on both.
//
// These benchmarks run on the CPU stand-in of the desktop's GPU API
// (host/metal.h): the figures are this tree's costs around the stand-in,
// not a GPU's.
#include "bench/fair_runs.h"
#include "bench/mtl_bench_start.h"
#include "host/metal.h"
#include "render/mtl_backend.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

constexpr uint32_t k_side = 16;  // small, so the worker's loads cost little
constexpr int k_frames_a_commit = 64;
host_mtl_device* s_dev;
uint32_t s_target;

void BM_TargetSmaa(benchmark::State& state) {
    int n = 0;
    uint32_t out = 0;
    for (auto _ : state) {
        out = M().target_smaa(s_target);
        benchmark::DoNotOptimize(out);
        if (++n % k_frames_a_commit == 0) M().present(out, k_side, k_side);
    }
    M().present(out, k_side, k_side);
    mtl_probe_queue()->wait_idle();
    if (out == s_target) state.SkipWithError("the frame was not smoothed");
}

// The stand-in's own command buffers, as the back end keeps its frames:
// committed and let go at once (the queue's reference is the last, so the
// worker frees each), at most three in flight, counted back by their
// completion handlers.
struct frames {
    std::mutex mu;
    std::condition_variable cv;
    int free = 3;
    host_mtl_command_buffer* open = nullptr;
    host_mtl_command_buffer* buffer() {
        if (open) return open;
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return free > 0; });
            free--;
        }
        open = mtl_probe_queue()->command_buffer();
        open->add_completed_handler([this](host_mtl_command_buffer*) {
            {
                std::lock_guard<std::mutex> lock(mu);
                free++;
            }
            cv.notify_one();
        });
        return open;
    }
    void commit() {
        if (!open) return;
        open->commit();
        host_mtl_release(open);
        open = nullptr;
    }
    ~frames() {
        commit();
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return free == 3; });
    }
};

void encode(host_mtl_command_buffer* cb, host_mtl_texture* into, bool clear, host_mtl_pipeline* pipeline,
            host_mtl_texture* t0, host_mtl_texture* t1, host_mtl_texture* t2) {
    host_mtl_pass_desc pass;
    pass.color = {
        into, nullptr, clear ? host_mtl_load::clear : host_mtl_load::dont_care, host_mtl_store::store, {0, 0, 0, 0}};
    host_mtl_render_encoder* e = cb->render_encoder(pass);
    if (pipeline) {
        e->set_pipeline(pipeline);
        host_mtl_texture* const textures[3] = {t0, t1, t2};
        for (uint32_t i = 0; i < 3; i++)
            if (textures[i]) e->set_fragment_texture(textures[i], i);
        e->draw(host_mtl_primitive::triangle, 0, 3);
    }
    e->end();
}

void three_passes(benchmark::State& state, bool with_commands) {
    const mtl_probe_smaa_state s = mtl_probe_smaa();
    host_mtl_texture* colour = mtl_probe_target_texture(s_target, 0);
    host_mtl_texture* out = mtl_probe_target_texture(s.output, 0);
    host_mtl_pipeline* none = nullptr;
    frames r;
    int n = 0;
    for (auto _ : state) {
        host_mtl_command_buffer* cb = r.buffer();
        encode(cb, s.edges, true, with_commands ? s.pso[0] : none, colour, nullptr, nullptr);
        encode(cb, s.weights, true, with_commands ? s.pso[1] : none, s.edges, s.area, s.search);
        encode(cb, out, false, with_commands ? s.pso[2] : none, colour, s.weights, nullptr);
        if (++n % k_frames_a_commit == 0) r.commit();
    }
}

void BM_ThreePassesBaseline(benchmark::State& state) { three_passes(state, true); }
void BM_ThreeEmptyPassesBaseline(benchmark::State& state) { three_passes(state, false); }

BENCHMARK(BM_TargetSmaa);
BENCHMARK(BM_ThreePassesBaseline);
BENCHMARK(BM_ThreeEmptyPassesBaseline);

}  // namespace

int main(int argc, char** argv) {
    s_dev = vlyn_bench::start_metal("mtl_smaa_bench");
    if (!s_dev) return 1;
    s_target = M().target_new(k_side, k_side);
    M().target_bind(s_target);
    // The library built and the images made before anything is measured.
    M().target_smaa(s_target);
    s_dev->wait_compiles();
    const uint32_t out = M().target_smaa(s_target);
    M().present(out, k_side, k_side);
    mtl_probe_queue()->wait_idle();
    if (out == s_target) {
        fprintf(stderr, "mtl_smaa_bench: SMAA did not become ready\n");
        return 1;
    }
    return vlyn_bench::fair_runs_main(argc, argv);
}
