// The audio unit's registers as translated code reaches them, through
// recomp_mmio_read and recomp_mmio_write and the program's routers, each
// beside a plain guest load or store of the same width in the same run:
// a plain cell, ISTS (the interrupt rule on every write) and the clock
// register (beside one host_monotonic_ns call), and a voice-word method on
// the method port.
#include "audio/apu.h"
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/mmio.h"
#include "gpu/gpu_thread.h"
#include "host/clock.h"
#include "program/address_space.h"
#include "program/device_routers.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t k_plain = 0x00100000;
constexpr uint32_t k_mmio = 0xFE800000;

void build_unit() {
    bench_title_space();
    if (!nv2a_gpu_threads_stop(60000)) abort();
    // The frame thread stays parked: what is measured runs alone.
    setenv("RECOMP_APU_START_PAUSED", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    g_apu_state = mcpx_apu_init_standalone(xbox_GetMemoryOffset() + k_guest_contiguous);
    if (!g_apu_state) abort();
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    recomp_mmio_write(k_mmio + VOICE_BASE, 0x80200000, 4);
    recomp_mmio_write(k_mmio + 0x20000 + 0x2F8, 3, 4);  // SET_VOICE 3
    recomp_mmio_write(k_mmio + IEN, 0x61, 4);
}

// An address the compiler cannot see is constant, so no access is folded;
// taken anew in every iteration, so that the window test (is it a
// device's address?) is made in each, as translated code makes it, and
// not once before the loop.
uint32_t opaque(uint32_t address) {
    benchmark::DoNotOptimize(address);
    return address;
}

void BM_PlainLoad32(benchmark::State& state) {
    const uint32_t a = opaque(k_plain);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(opaque(a)));
}
void BM_ReadCell(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + 0x1234);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(opaque(a)));
}
void BM_ReadIsts(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + ISTS);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(opaque(a)));
}
void BM_ReadTimer(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + TIMER_100NS);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(opaque(a)));
}
void BM_HostMonotonicNs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(host_monotonic_ns());
}
void BM_PlainStore32(benchmark::State& state) {
    const uint32_t a = opaque(k_plain);
    uint32_t v = 0;
    for (auto _ : state) {
        recomp_store32(opaque(a), v++);
        benchmark::ClobberMemory();
    }
}
void BM_WriteCell(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + 0x1234);
    uint32_t v = 0;
    for (auto _ : state) {
        recomp_store32(opaque(a), v++);
        benchmark::ClobberMemory();
    }
}
void BM_WriteIsts(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + ISTS);
    for (auto _ : state) {
        recomp_store32(opaque(a), 0x60);
        benchmark::ClobberMemory();
    }
}
void BM_WriteVoiceWordMethod(benchmark::State& state) {
    const uint32_t a = opaque(k_mmio + 0x20000 + 0x360);  // the current voice's vol_a
    uint32_t v = 0;
    for (auto _ : state) {
        recomp_store32(opaque(a), v++);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_PlainLoad32);
BENCHMARK(BM_ReadCell);
BENCHMARK(BM_ReadIsts);
BENCHMARK(BM_ReadTimer);
BENCHMARK(BM_HostMonotonicNs);
BENCHMARK(BM_PlainStore32);
BENCHMARK(BM_WriteCell);
BENCHMARK(BM_WriteIsts);
BENCHMARK(BM_WriteVoiceWordMethod);

}  // namespace

int main(int argc, char** argv) {
    build_unit();
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_ReadCell", "BM_PlainLoad32", ""},
                                       {"BM_ReadIsts", "BM_PlainLoad32", ""},
                                       {"BM_ReadTimer", "BM_HostMonotonicNs", ""},
                                       {"BM_WriteCell", "BM_PlainStore32", ""},
                                       {"BM_WriteIsts", "BM_PlainStore32", ""},
                                       {"BM_WriteVoiceWordMethod", "BM_PlainStore32", ""}});
}
