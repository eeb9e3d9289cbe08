// Presentation's hand-off beside a baseline doing the same work in the
// same run: present(1) on OpenGL in a window (llvmpipe, offscreen; a window
//   stand-in copies each submitted frame into its own buffer) of a 640 x 480
//   surface at scale 1 and 2, beside target_read of the same target and a
//   memcpy of the same bytes (target: at most 1.2x). The write-back is off
//   (RECOMP_GL_READBACK=0): it has no guest memory to write to here, and is
//   not part of the hand-off. The pacer sees no scene (fewer than 100 draws
//   a call), so present never waits here; pacing has its own program,
//   bench/pace_bench.cpp.
#include "bench/fair_runs.h"
#include "gpu/backend_choice.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "render/gl_backend.h"
#include "tests/support/gl_shaders.h"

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
}

void BM_PresentHandOff(benchmark::State& state) {
    const int scale = int(state.range(0));
    bind(scale);
    const uint64_t submitted = s_window_frames;
    for (auto _ : state) {
        present(1);
        benchmark::DoNotOptimize(s_window_frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fbo_pw) * g_fbo_ph * 4);
    // 1 when every present handed its frame to the window.
    state.counters["submitted"] = double(s_window_frames - submitted) / double(state.iterations());
}
BENCHMARK(BM_PresentHandOff)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_TargetReadAndCopy(benchmark::State& state) {
    const int scale = int(state.range(0));
    const uint32_t w = 640u * uint32_t(scale), h = 480u * uint32_t(scale);
    std::vector<uint8_t> read(size_t(w) * h * 4), copy(read.size());
    for (auto _ : state) {
        GL().target_read(s_target[scale], 0, 0, w, h, 1, read.data());
        memcpy(copy.data(), read.data(), read.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(read.size()));
}
BENCHMARK(BM_TargetReadAndCopy)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("RECOMP_GL_READBACK", "0", 1);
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
    return vlyn_bench::fair_runs_main(argc, argv);
}
