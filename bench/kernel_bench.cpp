// One kernel call's round trip as translated code makes it: the arguments
// and return address pushed, the thunk reached through the indirect-call
// road, the dispatcher, a trivial bridge, the stdcall clean-up. Logging is
// off. Beside it, the same trivial work as a plain indirect call of a host
// function; and the road of a blocking ordinal, whose bridge runs with the
// guest lock let go and taken again.
#include "core/address_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "kernel/thunk_dispatch.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

constexpr uint32_t k_table = 0x00200000;
constexpr uint32_t k_plain_ordinal = 187;    // outside the release set
constexpr uint32_t k_release_ordinal = 159;  // inside it

void trivial_bridge() { g_eax = recomp_load32(g_esp) + 1; }

struct kernel_space {
    kernel_space() {
        setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
        const std::vector<uint8_t> image = xbe_build(test_title_spec());
        FILE* quiet = freopen("/dev/null", "w", stderr);
        if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
        g_xbox_mem_offset = xbox_GetMemoryOffset();
        for (uint32_t ordinal = 1; ordinal <= 360; ordinal++)
            recomp_host_store<uint32_t>(k_table + 4 * (ordinal - 1), 0x80000000u | ordinal);
        xbox_kernel_set_thunk_address(k_table, 360);
        xbox_kernel_init();
        const std::string save = std::filesystem::temp_directory_path() / ("vlyn_kbench_" + std::to_string(getpid()));
        xbox_path_init("game", save.c_str());
        xbox_kernel_bridge_init();
        for (uint32_t ordinal : {k_plain_ordinal, k_release_ordinal}) {
            g_slot_bridges[ordinal - 1] = trivial_bridge;
            g_slot_arg_bytes[ordinal - 1] = 4;
        }
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        std::filesystem::remove_all(save);
    }
};
void space() { static kernel_space s; }

uint32_t thunk(uint32_t ordinal) { return 0xFE000000u + 4 * (ordinal - 1); }

void BM_KernelCall(benchmark::State& state) {
    space();
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_icall(thunk(k_plain_ordinal), 0x00011004);
        benchmark::DoNotOptimize(g_eax);
    }
}

void BM_KernelCallReleasingTheLock(benchmark::State& state) {
    space();
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_icall(thunk(k_release_ordinal), 0x00011004);
        benchmark::DoNotOptimize(g_eax);
    }
}

// The baseline: the same push, a call through a function pointer the
// compiler cannot see through, the same bridge work and clean-up.
void plain_target() {
    g_esp += 4;  // the return address
    trivial_bridge();
    g_esp += 4;  // the argument
}
void (*volatile s_plain)() = plain_target;

void BM_PlainIndirectCall(benchmark::State& state) {
    space();
    uint32_t n = 0;
    for (auto _ : state) {
        recomp_push32(n++);
        recomp_push32(0x00011004);
        s_plain();
        benchmark::DoNotOptimize(g_eax);
    }
}

}  // namespace

BENCHMARK(BM_PlainIndirectCall);
BENCHMARK(BM_KernelCall);
BENCHMARK(BM_KernelCallReleasingTheLock);
BENCHMARK_MAIN();
