#include "kernel/binding.h"

#include "core/guest_space.h"
#include "core/instrumentation.h"
#include "kernel/guest_lock.h"

#include <cstdio>

uint32_t g_thunk_table_base;
uint32_t g_thunk_table_count;

// The kernel log, the host-convention table and the binding itself come
// with the kernel's exports; until then the kernel only joins the time-slice
// points of translated code.
void xbox_kernel_init() { recomp_set_slice_hook(xbox_guest_lock_yield_now); }
void xbox_kernel_shutdown() {}
void xbox_kernel_bridge_init() {}

void xbox_kernel_set_thunk_address(uint32_t address, uint32_t count) {
    if (!address) return;
    g_thunk_table_base = address;
    if (count >= k_kernel_slots + 1) {
        fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
                int(k_kernel_slots));
        count = k_kernel_slots;
    }
    if (count) g_thunk_table_count = count;
}
