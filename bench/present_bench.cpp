// Presentation's hand-off beside a baseline doing the same work in the
// same run: present(1) on OpenGL in a window (llvmpipe, offscreen; a window
//   stand-in copies each submitted frame into its own buffer) of a 640 x 480
//   surface at scale 1 and 2, with the write-back on as in a game's run
//   (the surface in guest memory), beside the same work done plainly: the
//   target read and its bytes copied as the window's frame, then the frame
//   for the surface, read top row first straight into a buffer of the
//   surface's size at scale 1, or read and every second pixel of every
//   second row copied at scale 2 (target: at most 1.2x). The pacer sees no
//   scene (fewer than 100 draws a call), so present never waits here;
//   pacing has its own program, bench/pace_bench.cpp.
#include "bench/fair_runs.h"
#include "bench/quiet_stderr.h"
#include "gpu/backend_choice.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/pb_walk.h"
#include "gpu/present.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/surfaces.h"
#include "program/address_space.h"
#include "render/gl_backend.h"
#include "tests/support/gl_shaders.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const nv2a_gfx& GL() { return *nv2a_gfx_gl(); }

// The window stand-in: one frame buffer, overwritten by each submit.
std::vector<uint8_t> s_window_frame;
uint64_t s_window_frames;
const nv2a_window_services k_window = {
    [] { return 0; },
    [] { return 0; },
    [] { return 0; },
    [] { return 1; },
    []() -> void* { return nullptr; },
    [](const uint8_t* pixels, int width, int height) {
        const size_t bytes = size_t(width) * size_t(height) * 4;
        if (s_window_frame.size() < bytes) s_window_frame.resize(bytes);
        memcpy(s_window_frame.data(), pixels, bytes);
        s_window_frames++;
    },
    [] {},
    [] { return 0; },
    [] {},
    [] { return 1; },
    [] { return 0; },
    [] {},
};

// Targets of 640 x 480 at scale 1 and 2, cleared grey.
uint32_t s_target[3];

// The bound surface as surface_bind leaves it, at the given scale.
void bind(int scale) {
    g_cur_rt = s_target[scale];
    GL().target_bind(g_cur_rt);
    g_fbo_w = 640;
    g_fbo_h = 480;
    g_fbo_pw = 640u * uint32_t(scale);
    g_fbo_ph = 480u * uint32_t(scale);
    // The readback buffer of the surface's size, as the bind grows it.
    static std::vector<uint8_t> readback(size_t(640) * 480 * 4);
    g_readback = readback.data();
    g_readback_bytes = readback.size();
}

void BM_PresentHandOff(benchmark::State& state) {
    const int scale = int(state.range(0));
    bind(scale);
    const uint64_t submitted = s_window_frames;
    uint8_t* const surface = xbox_GetMemoryOffset() + nv2a_dma_resolve(S.color_offset);
    memset(surface, 0, size_t(640) * 480 * 4);
    for (auto _ : state) {
        present(1);
        benchmark::DoNotOptimize(s_window_frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fbo_pw) * g_fbo_ph * 4);
    // 1 when every present handed its frame to the window, and when the
    // surface's last pixel took the frame's grey.
    state.counters["submitted"] = double(s_window_frames - submitted) / double(state.iterations());
    state.counters["written_back"] = surface[size_t(640) * 480 * 4 - 2] != 0 ? 1 : 0;
}
BENCHMARK(BM_PresentHandOff)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_TargetReadAndCopy(benchmark::State& state) {
    const int scale = int(state.range(0));
    const uint32_t w = 640u * uint32_t(scale), h = 480u * uint32_t(scale);
    std::vector<uint8_t> read(size_t(w) * h * 4), copy(read.size()), surface(size_t(640) * 480 * 4);
    for (auto _ : state) {
        GL().target_read(s_target[scale], 0, 0, w, h, 1, read.data());
        memcpy(copy.data(), read.data(), read.size());
        if (scale == 1) {
            GL().target_read(s_target[scale], 0, 0, w, h, 3, surface.data());
        } else {
            GL().target_read(s_target[scale], 0, 0, w, h, 1, read.data());
            for (uint32_t y = 0; y < 480; y++) {
                const uint8_t* from = read.data() + size_t(h - 1 - y * 2) * w * 4;
                uint8_t* to = surface.data() + size_t(y) * 640 * 4;
                for (uint32_t x = 0; x < 640; x++) memcpy(to + x * 4, from + x * 8, 4);
            }
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(surface.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(read.size()));
}
BENCHMARK(BM_TargetReadAndCopy)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The guest space the write-back writes into; its GPU thread, which
    // would present beside the benchmark, stopped.
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    {
        const vlyn_bench::quiet_stderr quiet;  // the layout's and the GPU thread's opening lines
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 1;
        recomp_set_guest_base(xbox_GetMemoryOffset());
        if (!nv2a_gpu_threads_stop(60000)) return 1;
    }
    vlyn_test::gl_test_context context("vlyn_present_bench");
    if (!context.failure().empty() || !GL().init()) {
        fprintf(stderr, "present_bench: no OpenGL back end: %s\n", context.failure().c_str());
        return 1;
    }
    for (int scale : {1, 2}) {
        s_target[scale] = GL().target_new(640u * uint32_t(scale), 480u * uint32_t(scale));
        GL().target_bind(s_target[scale]);
        const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
        GL().clear(1, grey, 0, nullptr, 1);
    }
    G = &GL();
    g_ready = true;
    g_is_gl = true;
    g_windowed = true;
    g_present_slot = -1;
    nv2a_set_window_services(&k_window);
    S.width = 640;
    S.height = 480;
    S.color_pitch = 640 * 4;
    S.color_offset = 0x00200000;
    return vlyn_bench::fair_runs_main(
        argc, argv, 15,
        {{"BM_PresentHandOff/1", "BM_TargetReadAndCopy/1", ""}, {"BM_PresentHandOff/2", "BM_TargetReadAndCopy/2", ""}});
}
