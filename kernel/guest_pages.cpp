/*
 * Records what a protection change did to guest pages and undoes it later. The note turns a byte
 * range into host pages, clamps it to the 4 GB guest space and stores one protection value for
 * each guest page. The restore walks a range, reopens the pages that are closed to writing and
 * clears their entries.
 */
#include "kernel/guest_pages.h"

#include "core/guest_cpu.h"
#include "platform/memory.h"

#include <mutex>

namespace {

constexpr uint64_t k_space = uint64_t(1) << 32;
constexpr uint32_t k_pages = uint32_t(k_space / k_guest_page);

// Changes to the page table and the host protection happen together.
std::mutex s_lock;

bool restricted(uint32_t protect) {
    switch (protect & 0xFF) {
    case PAGE_NOACCESS:
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ: return true;
    default: return false;
    }
}

}  // namespace

void guest_pages_note(uint32_t address, uint32_t size, uint32_t protect, uint32_t asked) {
    const uint64_t host_page = w32_host_page_size();
    const uint64_t lo = address, hi = lo + size;
    uint64_t first, end;
    // With a host page of 0x4000, the range 0x1000 to 0x9000 marks 0x4000 to 0x8000 for no access,
    // but 0 to 0xC000 for read-only.
    if ((protect & 0xFF) == PAGE_NOACCESS) {
        first = (lo + host_page - 1) / host_page * host_page;
        end = hi / host_page * host_page;
    } else {
        first = lo / host_page * host_page;
        end = (hi + host_page - 1) / host_page * host_page;
    }
    if (end > k_space) end = k_space;
    if (end <= first) return;
    // What the host did, with the modifiers the game asked for (no-cache,
    // write-combine); a page read-write with nothing else needs no entry.
    uint32_t kept = (protect & 0xFF) | (asked & 0xFF00);
    if (kept == PAGE_READWRITE) kept = 0;
    std::lock_guard<std::mutex> hold(s_lock);
    guest_pages_set(uint32_t(first / k_guest_page), end / k_guest_page, kept);
}

void guest_pages_restore(uint32_t address, uint64_t size) {
    uint64_t end = (uint64_t(address) + size + k_guest_page - 1) / k_guest_page;
    if (end > k_pages) end = k_pages;
    std::lock_guard<std::mutex> hold(s_lock);
    for (uint64_t p = address / k_guest_page; p < end; p++) {
        const uint32_t at = uint32_t(p * k_guest_page);
        const uint32_t kept = guest_page_protect(at);
        if (!kept) continue;
        // A page kept as read-write with no-cache is already writable on the host, so it only
        // loses its entry.
        if (restricted(kept)) VirtualProtect(guest_host(at), k_guest_page, PAGE_READWRITE, nullptr);
        guest_pages_set(uint32_t(p), p + 1, 0);
    }
}
