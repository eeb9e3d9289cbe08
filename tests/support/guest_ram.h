// Guest memory for tests of translated code without the address space:
// 64 MB of lazily backed host memory standing at guest address 0.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_space.h"

#include <cstddef>
#include <sys/mman.h>

struct test_guest_ram {
    static constexpr size_t k_size = 64 << 20;
    uint8_t* bytes = static_cast<uint8_t*>(
        mmap(nullptr, k_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    test_guest_ram() { recomp_set_guest_base(bytes == MAP_FAILED ? nullptr : bytes); }
    ~test_guest_ram() {
        if (bytes != MAP_FAILED) munmap(bytes, k_size);
    }
    bool ok() const { return bytes != MAP_FAILED; }
};

// The whole 4 GB guest space, inaccessible but for the pages a test opens,
// so a stray access faults instead of landing somewhere.
struct test_guest_space {
    static constexpr size_t k_size = size_t(1) << 32;
    uint8_t* bytes =
        static_cast<uint8_t*>(mmap(nullptr, k_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    test_guest_space() { recomp_set_guest_base(bytes == MAP_FAILED ? nullptr : bytes); }
    ~test_guest_space() {
        if (bytes != MAP_FAILED) munmap(bytes, k_size);
    }
    bool ok() const { return bytes != MAP_FAILED; }
    bool open(uint32_t address, size_t length) {
        return mprotect(bytes + address, length, PROT_READ | PROT_WRITE) == 0;
    }
};

// test_guest_ram that the guest span check also takes for guest RAM, as it
// takes the built address space's: for runtime code that checks the guest
// addresses it follows.
struct test_guest_ram_checked : test_guest_ram {
    test_guest_ram_checked() {
        if (ok()) {
            g_memory_base = bytes;
            g_memory_size = k_size;
        }
    }
    ~test_guest_ram_checked() {
        g_memory_base = nullptr;
        g_memory_size = 0;
    }
};
