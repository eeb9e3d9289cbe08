#include "kernel/guest_heap.h"

#include "core/guest_cpu.h"
#include "core/guest_space.h"

#include <cstring>
#include <mutex>

namespace {
// The allocators are called with and without the guest lock.
std::mutex s_heap_lock;
uint32_t s_next = k_guest_heap_start;
}  // namespace

// The blocks, their reuse and the virtual-memory exports come with the
// kernel's memory services; until then the heap only bumps.
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment) {
    if (size < 16) size = 16;
    if (alignment < 4) alignment = 4;
    const uint64_t end = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    std::lock_guard<std::mutex> hold(s_heap_lock);
    const uint64_t at = (uint64_t(s_next) + alignment - 1) & ~uint64_t(alignment - 1);
    if (at + size > end || !g_xbox_mem_offset) return 0;
    s_next = uint32_t(at + size);
    memset(guest_host(uint32_t(at)), 0, size);
    return uint32_t(at);
}

uint32_t xbox_HeapNext() {
    std::lock_guard<std::mutex> hold(s_heap_lock);
    return s_next;
}
