// Guest pages that a protection export made read-only or inaccessible.
// The allocators hand out memory zero-filled and writable: before they fill
// a block they give its marked pages read-write back, so a block that the
// game protected and freed can be handed out again. With no page marked
// (the usual case) that costs one load.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_guest_pages_marked;

// What a host protection change with this Win32 code did to the guest range
// (no access rounds inward, the rest outward, as the host layer rounds).
void guest_pages_note(uint32_t address, uint32_t size, uint32_t protect);

// Makes the marked pages of the range read-write again.
void guest_pages_restore(uint32_t address, uint64_t size);
inline void guest_pages_make_writable(uint32_t address, uint64_t size) {
    if (g_guest_pages_marked.load(std::memory_order_relaxed) != 0) guest_pages_restore(address, size);
}
