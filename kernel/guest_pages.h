// Guest pages that a protection export made read-only or inaccessible,
// kept in the guest address space's page table (core/guest_span.h) so that
// every span check of the runtime refuses what the host could not touch.
// The allocators hand out memory zero-filled and writable: before they fill
// a block they give its marked pages read-write back, so a block that the
// game protected and freed can be handed out again. With no page marked
// (the usual case) that costs one load.
#pragma once

#include "core/guest_span.h"

#include <atomic>
#include <cstdint>

// What a host protection change with this Win32 code did to the guest range
// (no access rounds inward, the rest outward, as the host layer rounds);
// asked is what the game asked for, whose modifiers (no-cache,
// write-combine) MmQueryAddressProtect answers beside the host's kind.
void guest_pages_note(uint32_t address, uint32_t size, uint32_t protect, uint32_t asked = 0);

// Makes the marked pages of the range read-write again, and forgets what
// was kept for them.
void guest_pages_restore(uint32_t address, uint64_t size);
inline void guest_pages_make_writable(uint32_t address, uint64_t size) {
    if (g_guest_pages_marked.load(std::memory_order_relaxed) != 0) guest_pages_restore(address, size);
}
