// The animation functions' overrides with every switch off around the
// title's translated bodies (the pose of a 20-bone object, the sampler and
// blender over three nodes), beside the bodies called directly (target: at
// most 1.2x, they run many times a frame); and the snapshot write of 64 MB
// of guest RAM beside one plain write of the same bytes (for the note, no
// target).
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/dispatch.h"
#include "core/guest_memory.h"
#include "generated/recomp_funcs.h"
#include "patches/motion_log.h"
#include "patches/translated_bodies.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t k_stack = 0x00F7F000;
constexpr uint32_t k_object = 0x00300000, k_mats = 0x00301000, k_motions = 0x00310000;

void store(uint32_t a, uint32_t v) { recomp_host_store<uint32_t>(a, v); }

// A motion of eight nodes whose nodes 1 to 7 have data.
void motion(uint32_t m, int16_t base) {
    store(m, 0x11 | 8u << 8 | 30u << 16);
    store(m + 4, m + 0x100);
    for (uint32_t k = 1; k < 8; k++) {
        store(m + 0x100 + 16 * k, 0x10);
        store(m + 0x100 + 16 * k + 8, m + 0x400 + 8 * k);
        store(m + 0x400 + 8 * k, uint16_t(base + int16_t(k)) | uint32_t(uint16_t(base)) << 16);
    }
}

void space() {
    static const bool built = [] {
        unsetenv("VLYN_SNAP");
        bench_title_space();
        store(k_object + 0x1C, 20);
        store(k_object + 0x20, k_mats);
        for (uint32_t i = 0; i < 3; i++) motion(k_motions + 0x1000 * i, int16_t(100 * i));
        return true;
    }();
    (void)built;
}

void push(uint32_t v) {
    g_esp -= 4;
    store(g_esp, v);
}

// One round of the three calls as the game's callers make them.
void calls(recomp_func pose, recomp_func sample, recomp_func blend) {
    const uint32_t half = __builtin_bit_cast(uint32_t, 0.5f);
    g_esp = k_stack;
    for (uint32_t v : {half, k_motions, 0x22u, k_object}) push(v);
    push(0x00047000);
    pose();
    g_esp = k_stack;
    for (uint32_t v : {half, k_motions, 0xA3u, k_motions + 0x1000, 0xA1u}) push(v);
    push(0x0005F200);
    sample();
    g_esp = k_stack;
    for (uint32_t v : {half, half, k_motions + 0x2000, half, k_motions, 0xA3u, k_motions + 0x1000, 0x7u}) push(v);
    push(0x0005F300);
    blend();
}

void BM_AnimationOverridesAllOff(benchmark::State& state) {
    space();
    for (auto _ : state) {
        calls(sub_0005F0F0, sub_0005E7B0, sub_0005EC20);
        benchmark::ClobberMemory();
    }
}
void BM_AnimationBodiesCalledDirectly(benchmark::State& state) {
    space();
    for (auto _ : state) {
        calls(sub_0005F0F0_gen, sub_0005E7B0_gen, sub_0005EC20_gen);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnimationOverridesAllOff);
BENCHMARK(BM_AnimationBodiesCalledDirectly);

std::string folder() {
    static const std::string dir = [] {
        char name[] = "/tmp/vlyn_snap_bench_XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    return dir;
}

void BM_SnapshotWriteOf64MB(benchmark::State& state) {
    space();
    for (auto _ : state) {
        vlyn_snap_write(folder().c_str(), "snap_in.bin", 0x0005F0F0, 0, 1, 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vlyn_snap_file_bytes(64u << 20)));
}
// The same RAM in one write to a file of its own.
void BM_OnePlainWriteOf64MB(benchmark::State& state) {
    space();
    const std::string path = folder() + "/plain.bin";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(pwrite(fd, guest_host(0), size_t(64) << 20, 512));
        close(fd);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(64) << 20));
}
BENCHMARK(BM_SnapshotWriteOf64MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePlainWriteOf64MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = vlyn_bench::fair_runs_main(argc, argv);
    std::filesystem::remove_all(folder());
    return status;
}
