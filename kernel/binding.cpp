#include "kernel/binding.h"

#include <cstdio>

namespace {
constexpr uint32_t k_max_slots = 378;
}

uint32_t g_thunk_table_base;
uint32_t g_thunk_table_count;

// The kernel log, the host-convention table and the binding itself come
// with the kernel's exports; until then there is nothing to open or bind.
void xbox_kernel_init() {}
void xbox_kernel_shutdown() {}
void xbox_kernel_bridge_init() {}

void xbox_kernel_set_thunk_address(uint32_t address, uint32_t count) {
    if (!address) return;
    g_thunk_table_base = address;
    if (count >= k_max_slots + 1) {
        fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
                int(k_max_slots));
        count = k_max_slots;
    }
    if (count) g_thunk_table_count = count;
}
