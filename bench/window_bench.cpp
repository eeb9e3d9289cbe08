// The window's frame hand-off: nv_window_submit_frame at 640 x 480 times
// the render scales 1, 2 and 4 beside a memcpy of the same bytes (the
// copy is the whole of the time the GPU side holds g_lock), and the OpenGL
// view's take and upload of a handed-over frame on this machine's OpenGL
// (llvmpipe: a CPU figure).
#include <benchmark/benchmark.h>

#include "bench/fair_runs.h"
#include "host/gl_context.h"
#include "window/window.h"

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> frame_of(int scale) {
    std::vector<uint8_t> px(size_t(640 * scale) * size_t(480 * scale) * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 7);
    return px;
}

void BM_SubmitFrame(benchmark::State& state) {
    const int scale = int(state.range(0)), w = 640 * scale, h = 480 * scale;
    const std::vector<uint8_t> src = frame_of(scale);
    g_open.store(1);  // the window's side is not measured: only the hand-off
    nv_window_submit_frame(src.data(), w, h);
    for (auto _ : state) {
        nv_window_submit_frame(src.data(), w, h);
        benchmark::DoNotOptimize(g_px);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

void BM_MemcpyFrame(benchmark::State& state) {
    const int scale = int(state.range(0));
    const std::vector<uint8_t> src = frame_of(scale);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

// The view's step 4 on an offscreen context: take the frame under the lock
// and upload it into the texture as BGRA 8-8-8-8 reversed, then wait for
// the driver to have it.
void BM_TakeAndUpload(benchmark::State& state) {
    static host_gl_context* context = [] {
        int error = 0;
        host_gl_context* c = host_gl_context_create(host_gl_format{}, &error);
        return c && host_gl_make_current(c) ? c : nullptr;
    }();
    if (!context) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    const int scale = int(state.range(0)), w = 640 * scale, h = 480 * scale;
    const std::vector<uint8_t> src = frame_of(scale);
    g_open.store(1);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        state.PauseTiming();
        nv_window_submit_frame(src.data(), w, h);
        state.ResumeTiming();
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_px_new = 0;
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, g_px_w, g_px_h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, g_px);
        }
        glFinish();
    }
    glDeleteTextures(1, &tex);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

BENCHMARK(BM_SubmitFrame)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFrame)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TakeAndUpload)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
