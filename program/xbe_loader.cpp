/*
 * Places the pieces of an executable image in a guest RAM buffer and builds the memory blocks its
 * first thread starts with. The functions share no state: each takes the image, the buffer or
 * both, and hands its findings back in a result struct. Order still matters, because the thunk
 * table and the TLS directory are read from guest RAM, so the sections must be loaded before
 * either is looked for. The information block must be written before the TLS setup, which replaces
 * its stack-base word.
 */
#include "program/xbe_loader.h"

#include "gamefiles/xbe_format.h"

#include <cstring>

namespace {

constexpr uint32_t k_max_sections = 64;
constexpr int k_name_shown = 64;
// The thunk table must lie in the part of RAM that the game's first 64 MB
// can address, and in the RAM that exists.
constexpr uint64_t k_thunk_limit = 0x4000000;

// A header word, or 0 when the image is too short to hold it.
uint32_t field(const uint8_t* image, size_t size, size_t at) { return at + 4 <= size ? read_le32(image + at) : 0; }

// Subtracts rather than adds, so no address and length can wrap past the check. With a size of
// 0x4000000, address 0x3FFFFFC passes with length 4 and fails with 5; length 0 passes even at the
// very end.
bool in_ram(guest_ram ram, uint64_t address, uint64_t length) {
    return address <= ram.size && length <= ram.size - address;
}

uint32_t ram32(guest_ram ram, uint32_t address) { return read_le32(ram.ram + address); }
void ram_put32(guest_ram ram, uint32_t address, uint32_t v) { write_le32(ram.ram + address, v); }

}  // namespace

uint32_t xbe_copy_headers(const uint8_t* image, size_t size, guest_ram ram, FILE* log) {
    uint32_t n = field(image, size, k_xbe_headers_size);
    // A size of 0 (also what a too short image gives) or above 64 KB falls back to one 4096-byte
    // page, which the next steps cut to the image and drop to 0 if RAM cannot hold it.
    if (n < 1 || n > 0x10000) n = 4096;
    if (n > size) n = uint32_t(size);
    if (!in_ram(ram, k_guest_headers, n)) n = 0;
    memcpy(ram.ram + k_guest_headers, image, n);
    fprintf(log, "  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", n, static_cast<void*>(ram.ram + k_guest_headers),
            k_guest_headers);
    return n;
}

xbe_sections_result xbe_load_sections(const uint8_t* image, size_t size, guest_ram ram, FILE* log) {
    xbe_sections_result r{};
    const uint32_t base = field(image, size, k_xbe_base_address);
    uint32_t count = field(image, size, k_xbe_section_count);
    if (count > k_max_sections) count = k_max_sections;
    r.count = count;
    // Header addresses are guest addresses, so the base is taken off to get a file offset; the
    // signed 64-bit difference lets an address below the base show as negative.
    const int64_t table = int64_t(field(image, size, k_xbe_section_headers_address)) - int64_t(base);
    fprintf(log, "  XBE sections: %u (headers at file offset 0x%08X)\n", count, uint32_t(table));
    if (table < 0 && count) {
        fprintf(log, "  XBE section headers lie before the image base; no sections loaded\n");
        // Only the local count is cleared: r.count keeps the declared number for the summary line.
        count = 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = uint64_t(table) + uint64_t(i) * k_xbe_section_header_size;
        if (at + k_xbe_section_header_size > size) {
            fprintf(log, "  XBE section header %u lies outside the image; the rest are not loaded\n", i);
            // Later headers lie further on still, so none of them could fit either.
            break;
        }
        const uint8_t* h = image + at;
        const uint32_t flags = read_le32(h + k_xbe_sec_flags);
        const uint32_t va = read_le32(h + k_xbe_sec_virtual_address);
        const uint32_t vsize = read_le32(h + k_xbe_sec_virtual_size);
        const uint32_t raw = read_le32(h + k_xbe_sec_raw_address), rsize = read_le32(h + k_xbe_sec_raw_size);
        const uint32_t name_addr = read_le32(h + k_xbe_sec_name_address);

        char name[k_name_shown + 1] = "?";
        const int64_t name_at = int64_t(name_addr) - int64_t(base);
        // A name with fewer than 8 bytes left in the image stays "?".
        if (name_at >= 0 && uint64_t(name_at) + 8 <= size) {
            // The name ends at its terminator or at the image's end.
            size_t n = strnlen(reinterpret_cast<const char*>(image + name_at), size - size_t(name_at));
            if (n > k_name_shown) n = k_name_shown;
            memcpy(name, image + name_at, n);
            name[n] = '\0';
        }

        if (va < k_guest_headers) continue;  // below the headers: skipped without a line
        if (!in_ram(ram, va, vsize)) {
            fprintf(log, "  [%2u] %-12s VA=0x%08X vsize=%u lies outside guest RAM; skipped\n", i, name, va, vsize);
            continue;
        }
        // The whole virtual size is cleared first, so whatever the raw data does not cover reads
        // as zero. With vsize 0x3000 and rsize 0x1000, the last 0x2000 bytes stay zero.
        memset(ram.ram + va, 0, vsize);
        // Raw data longer than the virtual size is cut, so it cannot spill into what follows the
        // section.
        const uint32_t c = vsize < rsize ? vsize : rsize;
        if (c > 0 && uint64_t(raw) + c <= size) {
            memcpy(ram.ram + va, image + raw, c);
            r.bytes += c;
        } else if (c > 0) {
            fprintf(log, "  [%2u] %-12s raw data 0x%08X+%u lies outside the image; left zero\n", i, name, raw, c);
        }
        const uint32_t end = va + vsize;
        // 0 can mean "not set yet" because sections below the headers were skipped above, so va is
        // not 0 here.
        if (!r.image_lo || va < r.image_lo) r.image_lo = va;
        if (end > r.image_hi) r.image_hi = end;
        if (flags & k_xbe_section_executable) {
            if (!r.code_lo || va < r.code_lo) r.code_lo = va;
            if (end > r.code_hi) r.code_hi = end;
        }
        r.loaded++;
        fprintf(log, "  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, name, va, vsize, raw, rsize,
                rsize < vsize ? " (BSS)" : "");
    }
    fprintf(log, "  Loaded %d/%u sections (%zu bytes total)\n", int(r.loaded), r.count, size_t(r.bytes));
    return r;
}

xbe_thunk_result xbe_find_thunks(const uint8_t* image, size_t size, guest_ram ram) {
    xbe_thunk_result r{};
    if (size < k_xbe_kernel_thunk + 4) return r;
    const uint64_t limit = ram.size < k_thunk_limit ? ram.size : k_thunk_limit;
    auto usable = [&](uint32_t a) { return a >= k_guest_headers && a + uint64_t(4) <= limit; };
    r.raw = read_le32(image + k_xbe_kernel_thunk);
    // The retail key is tried first, and the debug key only when the retail address is unusable;
    // an address that both would accept counts as retail.
    r.address = r.raw ^ k_xbe_thunk_key_retail;
    if (!usable(r.address)) r.address = r.raw ^ k_xbe_thunk_key_debug;
    if (!usable(r.address)) return r;
    r.valid = 1;
    // Counts words in guest RAM until a zero word, the limit or the slot cap, so a table without a
    // terminator still ends.
    while (r.count < k_kernel_slots) {
        const uint64_t at = uint64_t(r.address) + 4ull * r.count;
        if (at + 4 > limit || ram32(ram, uint32_t(at)) == 0) break;
        r.count++;
    }
    return r;
}

void xbe_write_tib(guest_ram ram, uint32_t fs_base) {
    if (ram.size < k_guest_heap_start) return;  // no room for the fixed blocks
    // 0x2C bytes reach just past the last word written, at +0x28.
    if (in_ram(ram, fs_base, 0x2C)) {
        // All ones marks the end of the exception handler chain in the Windows x86 thread block.
        ram_put32(ram, fs_base + 0x00, 0xFFFFFFFF);
        ram_put32(ram, fs_base + 0x04, k_guest_initial_esp);
        ram_put32(ram, fs_base + 0x08, k_guest_stack_limit);
        ram_put32(ram, fs_base + 0x18, fs_base);
    }
    memset(ram.ram + k_guest_fs20_block, 0, 0x400);
    if (in_ram(ram, fs_base, 0x2C)) {
        ram_put32(ram, fs_base + 0x20, k_guest_fs20_block);
        ram_put32(ram, fs_base + 0x28, k_guest_tls_ptr_block);
    }
    ram_put32(ram, k_guest_tls_ptr_block + 0x28, k_guest_rw_data);
}

xbe_tls_result xbe_setup_tls(const uint8_t* image, size_t size, guest_ram ram, uint32_t fs_base, FILE* log) {
    xbe_tls_result r{};
    // Without TLS the caller still gets the stack base that xbe_write_tib stored.
    r.stack_base = k_guest_initial_esp;
    const uint32_t dir = field(image, size, k_xbe_tls_address);
    if (!dir || ram.size < k_guest_heap_start) return r;
    if (!in_ram(ram, dir, k_xbe_tls_directory_size)) {
        fprintf(log, "  TLS: directory at 0x%08X lies outside guest RAM; no TLS\n", dir);
        return r;
    }
    const uint32_t start = ram32(ram, dir + k_xbe_tls_raw_start), end = ram32(ram, dir + k_xbe_tls_raw_end);
    const uint32_t zero_fill = ram32(ram, dir + k_xbe_tls_zero_fill);
    // A template whose end lies before its start counts as empty.
    const uint64_t t = end >= start ? uint64_t(end - start) : 0;
    // Rounds up to 16 bytes: a 0x25-byte template with 0x10 of zero fill makes 0x35, so total is
    // 0x40 and the block, with its extra word, 0x44.
    const uint64_t total = (uint64_t(zero_fill) + t + 15) & ~uint64_t(15);
    const uint64_t block = total + 4;
    if (k_guest_tls_block + block > k_guest_worker_stacks) {
        fprintf(log, "  TLS: a %llu-byte block would reach the stack at 0x%08X; no TLS\n",
                static_cast<unsigned long long>(block), k_guest_worker_stacks);
        return r;
    }
    if (t && !in_ram(ram, start, t)) {
        fprintf(log, "  TLS: template 0x%08X-0x%08X lies outside guest RAM; no TLS\n", start, end);
        return r;
    }
    memset(ram.ram + k_guest_tls_block, 0, size_t(block));
    memset(ram.ram + k_guest_tls_block + 0x200, 0, 64);
    if (t) memmove(ram.ram + k_guest_tls_block, ram.ram + start, size_t(t));
    // Must follow the template copy, which would otherwise overwrite this pointer in the block's
    // first word.
    ram_put32(ram, k_guest_tls_block, k_guest_tls_block + 0x200);
    r.present = 1;
    r.block = uint32_t(block);
    // This is the block's end, so the logged index, counted in words back from it, lands on the
    // block's start: 0x44 bytes give -17, and 17 * 4 = 0x44.
    r.stack_base = k_guest_tls_block + 4 + uint32_t(total);
    if (in_ram(ram, fs_base, 8)) ram_put32(ram, fs_base + 4, r.stack_base);
    fprintf(log, "  TLS: %u-byte block at 0x%08X, fs:[4] = 0x%08X (index will be %d)\n", r.block, k_guest_tls_block,
            r.stack_base, -int(r.block / 4));
    return r;
}
