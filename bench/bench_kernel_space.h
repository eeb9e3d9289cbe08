// The guest space the benchmarks run in: the test title's layout with
// standard error sent nowhere (bench_title_space), and for the kernel's
// benchmarks a thunk table that imports every ordinal 1 to 360 (slot =
// ordinal - 1), bound as start-up binds the game's, with the kernel's lines
// off. The calling thread gets the first thread's guest stack.
#pragma once

#include "program/address_space.h"
#include "core/guest_memory.h"
#include "kernel/binding.h"
#include "kernel/paths.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

inline void bench_title_space() {
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    FILE* quiet = freopen("/dev/null", "w", stderr);
    if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
    recomp_set_guest_base(xbox_GetMemoryOffset());
}

inline void bench_bind_kernel(uint32_t table) {
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    bench_title_space();
    for (uint32_t ordinal = 1; ordinal <= 360; ordinal++)
        recomp_host_store<uint32_t>(table + 4 * (ordinal - 1), 0x80000000u | ordinal);
    xbox_kernel_set_thunk_address(table, 360);
    xbox_kernel_init();
    const std::string save = std::filesystem::temp_directory_path() / ("vlyn_bench_" + std::to_string(getpid()));
    xbox_path_init("game", save.c_str());
    xbox_kernel_bridge_init();
    std::filesystem::remove_all(save);
    g_esp = 0xF7FFF0;
}
