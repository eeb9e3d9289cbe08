#include "core/guest_span.h"

#include "core/guest_space.h"

std::atomic<uint32_t> g_guest_pages_marked{0};

namespace {

constexpr uint64_t k_pages = (uint64_t(1) << 32) / k_guest_page;
constexpr uint32_t k_no_access = 0x01;

// Per page, the protection the kernel set (0: none); and two bit maps the
// span checks scan 64 pages at a time: pages the host cannot read, pages
// it cannot write. Writers are the kernel's protection exports (under the
// kernel's own lock); readers are any thread, so every word is atomic.
std::atomic<uint16_t> s_protect[k_pages];
std::atomic<uint64_t> s_no_read[k_pages / 64];
std::atomic<uint64_t> s_no_write[k_pages / 64];

bool inside(uint64_t address, uint64_t length, uint64_t lo, uint64_t size) {
    return address >= lo && length <= size && address - lo <= size - length;
}

bool readable(uint32_t protect) { return protect == 0 || (protect & 0xFF) != k_no_access; }
bool writable(uint32_t protect) {
    switch (protect & 0xFF) {
    case 0x00:               // never set
    case 0x04:               // read-write
    case 0x08:               // write-copy
    case 0x40:               // execute, read-write
    case 0x80: return true;  // execute, write-copy
    default: return false;
    }
}

void set_bit(std::atomic<uint64_t>* map, uint64_t page, bool on) {
    const uint64_t bit = uint64_t(1) << (page % 64);
    if (on)
        map[page / 64].fetch_or(bit, std::memory_order_relaxed);
    else
        map[page / 64].fetch_and(~bit, std::memory_order_relaxed);
}

// Whether any page of the span has its bit in the map.
bool any_marked(const std::atomic<uint64_t>* map, uint32_t address, uint64_t length) {
    if (length == 0) return false;
    const uint64_t first = address / k_guest_page, last = (uint64_t(address) + length - 1) / k_guest_page;
    for (uint64_t word = first / 64; word <= last / 64; word++) {
        uint64_t bits = map[word].load(std::memory_order_relaxed);
        if (!bits) continue;
        if (word == first / 64) bits &= ~uint64_t(0) << (first % 64);
        if (word == last / 64 && last % 64 != 63) bits &= (uint64_t(1) << (last % 64 + 1)) - 1;
        if (bits) return true;
    }
    return false;
}

bool mapped(uint32_t address, uint64_t length) {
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

}  // namespace

bool guest_span_ok(uint32_t address, uint64_t length) {
    if (!mapped(address, length)) return false;
    return g_guest_pages_marked.load(std::memory_order_relaxed) == 0 || !any_marked(s_no_read, address, length);
}

bool guest_span_mapped(uint32_t address, uint64_t length) { return mapped(address, length); }

namespace {

bool data_region(uint32_t address, uint64_t length) {
    if (!g_memory_base) return false;
    if (inside(address, length, 0, g_memory_size)) return true;
    return g_contig_memory && inside(address, length, k_guest_contiguous, k_guest_contiguous_size);
}

}  // namespace

bool guest_data_span_ok(uint32_t address, uint64_t length) {
    return data_region(address, length) && guest_span_ok(address, length);
}

bool guest_data_span_writable(uint32_t address, uint64_t length) {
    return data_region(address, length) && guest_span_writable(address, length);
}

bool guest_span_writable(uint32_t address, uint64_t length) {
    if (!mapped(address, length)) return false;
    return g_guest_pages_marked.load(std::memory_order_relaxed) == 0 || !any_marked(s_no_write, address, length);
}

void guest_pages_set(uint32_t first_page, uint64_t end_page, uint32_t protect) {
    if (end_page > k_pages) end_page = k_pages;
    const uint16_t value = uint16_t(protect);
    for (uint64_t page = first_page; page < end_page; page++) {
        const uint16_t old = s_protect[page].exchange(value, std::memory_order_relaxed);
        // The count goes up before a page is marked and down after it is
        // cleared: a check that reads 0 finds no marked page.
        if (value && !old) g_guest_pages_marked.fetch_add(1, std::memory_order_relaxed);
        set_bit(s_no_read, page, !readable(value));
        set_bit(s_no_write, page, !writable(value));
        if (old && !value) g_guest_pages_marked.fetch_sub(1, std::memory_order_relaxed);
    }
}

uint32_t guest_page_protect(uint32_t address) {
    return s_protect[address / k_guest_page].load(std::memory_order_relaxed);
}
