#include "kernel/guest_pages.h"

#include "core/guest_cpu.h"
#include "platform/memory.h"

#include <mutex>

std::atomic<uint32_t> g_guest_pages_marked{0};

namespace {

constexpr uint64_t k_page = 4096;
constexpr uint64_t k_space = uint64_t(1) << 32;
constexpr uint32_t k_pages = uint32_t(k_space / k_page);

std::mutex s_lock;
uint64_t s_marks[k_pages / 64];

bool marked(uint32_t page) { return (s_marks[page / 64] >> (page % 64)) & 1; }

void set_mark(uint32_t page, bool on) {
    if (marked(page) == on) return;
    s_marks[page / 64] ^= uint64_t(1) << (page % 64);
    if (on)
        g_guest_pages_marked.fetch_add(1, std::memory_order_relaxed);
    else
        g_guest_pages_marked.fetch_sub(1, std::memory_order_relaxed);
}

bool writable(uint32_t protect) {
    switch (protect & 0xFF) {
    case PAGE_NOACCESS:
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ: return false;
    default: return true;
    }
}

}  // namespace

void guest_pages_note(uint32_t address, uint32_t size, uint32_t protect) {
    const uint64_t host_page = w32_host_page_size();
    const uint64_t lo = address, hi = lo + size;
    uint64_t first, end;
    if ((protect & 0xFF) == PAGE_NOACCESS) {
        first = (lo + host_page - 1) / host_page * host_page;
        end = hi / host_page * host_page;
    } else {
        first = lo / host_page * host_page;
        end = (hi + host_page - 1) / host_page * host_page;
    }
    if (end > k_space) end = k_space;
    const bool on = !writable(protect);
    std::lock_guard<std::mutex> hold(s_lock);
    for (uint64_t p = first / k_page; p < end / k_page; p++) set_mark(uint32_t(p), on);
}

void guest_pages_restore(uint32_t address, uint64_t size) {
    uint64_t end = (uint64_t(address) + size + k_page - 1) / k_page;
    if (end > k_pages) end = k_pages;
    std::lock_guard<std::mutex> hold(s_lock);
    for (uint64_t p = address / k_page; p < end; p++) {
        if (!marked(uint32_t(p))) continue;
        VirtualProtect(guest_host(uint32_t(p * k_page)), k_page, PAGE_READWRITE, nullptr);
        set_mark(uint32_t(p), false);
    }
}
