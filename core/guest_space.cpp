/*
 * Holds the shared description of the guest address space and a lock-free bump allocator over the
 * mapped memory above the console's RAM. Until start-up sets the mapped size, the allocator
 * returns 0 and no address passes as guest RAM.
 */
#include "core/guest_space.h"

#include <atomic>

uint8_t* g_memory_base;
uint8_t* g_memory_offset;
uint8_t* g_mirror_views[k_ram_mirrors];
uint8_t* g_tiled_view;
uint8_t* g_contig_memory;
uint8_t* g_nv2a_memory;
uint8_t* g_mcpx_memory;
uint8_t* g_mcpx_regs;
uint8_t* g_flash_memory;
uint8_t* g_kernel_memory;

uint64_t g_xbox_total_ram = k_default_ram;
uint64_t g_xbox_map_size;
uint64_t g_memory_size;

uint32_t g_xbox_image_lo, g_xbox_image_hi;
uint32_t g_xbox_code_lo, g_xbox_code_hi;
bool g_tls_template_va;
uint32_t g_tls_total;
bool g_apu_mmio_trapped;

// The next free address of xbox_ReserveAlloc, 0 = not started. The kernel's
// virtual-memory calls may come from several guest threads at once.
std::atomic<uint32_t> g_reserve_next{0};

uint8_t* xbox_GetMemoryOffset() { return g_memory_offset; }
uint8_t* xbox_GetMemoryBase() { return g_memory_base; }
uint64_t xbox_GetMappedSize() { return g_memory_size; }

int xbox_IsXboxAddress(uint32_t address) {
    return address >= 0x10000 && uint64_t(address) < g_memory_size + 0x10000 ? 1 : 0;
}

uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t alignment) {
    if (size == 0 || g_memory_size <= g_xbox_total_ram) return 0;
    if (alignment == 0) alignment = 4096;
    uint32_t next = g_reserve_next.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t from = next ? next : g_xbox_total_ram;
        // Rounds up by masking, so the alignment must be a power of two: 0x4000010 at 0x1000 gives
        // 0x4001000.
        const uint64_t result = (from + alignment - 1) & ~uint64_t(alignment - 1);
        if (result + size > g_memory_size) return 0;
        // A failed exchange reloads next with the current value, so the loop recomputes from there
        // and two threads never get the same range.
        if (g_reserve_next.compare_exchange_weak(next, uint32_t(result + size), std::memory_order_relaxed))
            return uint32_t(result);
    }
}
