#include "core/guest_span.h"

#include "core/guest_space.h"

namespace {

bool inside(uint64_t address, uint64_t length, uint64_t lo, uint64_t size) {
    return address >= lo && length <= size && address - lo <= size - length;
}

}  // namespace

bool guest_span_ok(uint32_t address, uint64_t length) {
    if (!g_memory_base) return false;
    const uint64_t ram = g_memory_size;
    if (inside(address, length, 0, ram)) return true;
    for (int i = 1; i <= k_ram_mirrors; i++)
        if (g_mirror_views[i - 1] && inside(address, length, uint64_t(i) * ram, ram)) return true;
    struct region {
        const uint8_t* mapped;
        uint64_t lo, size;
    };
    const region regions[] = {
        {g_contig_memory, k_guest_contiguous, k_guest_contiguous_size},
        {g_tiled_view, k_guest_tiled, ram < k_guest_tiled_max ? ram : k_guest_tiled_max},
        {g_nv2a_memory, k_guest_nv2a, k_guest_nv2a_size},
        {g_mcpx_memory, k_guest_mcpx, k_guest_mcpx_size},
        {g_flash_memory, k_guest_flash, k_guest_flash_size},
    };
    for (const region& r : regions)
        if (r.mapped && inside(address, length, r.lo, r.size)) return true;
    return false;
}
