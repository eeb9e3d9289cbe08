// Guest memory for tests of translated code without the address space:
// 64 MB of lazily backed host memory standing at guest address 0.
#pragma once

#include "core/guest_cpu.h"

#include <cstddef>
#include <sys/mman.h>

struct test_guest_ram {
    static constexpr size_t k_size = 64 << 20;
    uint8_t* bytes = static_cast<uint8_t*>(
        mmap(nullptr, k_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    test_guest_ram() { g_xbox_mem_offset = bytes == MAP_FAILED ? nullptr : bytes; }
    ~test_guest_ram() {
        if (bytes != MAP_FAILED) munmap(bytes, k_size);
    }
    bool ok() const { return bytes != MAP_FAILED; }
};
