// The contiguous arena's table: rows in ascending address order that tile
// the window from 0x80000000 up to the bump pointer, but for the pages the
// address space keeps there (the kernel's header page), found by binary
// search, reused by best fit, merged with free neighbours on a free.
// Contiguous allocations are few and large (textures, surfaces, buffers),
// so the table stays a plain sorted array.
#include "kernel/contiguous.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/guest_pages.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t k_page = 4096;
constexpr uint32_t k_window_size = 0x4000000;
constexpr uint32_t k_rows_for_new = k_contig_max_rows - 2;  // room for a split into three
constexpr uint32_t k_code_lo = 0x11001, k_code_hi = 0x1C3FFF;

struct contig_block {
    uint32_t address;
    uint32_t size;    // a multiple of 4,096
    uint32_t serial;  // 0 for a free row
    uint8_t free;
};

std::mutex s_contig_lock;
contig_block s_blocks[k_contig_max_rows];
int s_count = 0;
uint32_t s_next = k_contig_base;
std::atomic<uint32_t> s_high{k_contig_base};
uint32_t s_serial = 0;
uint32_t s_live = 0;
uint32_t s_nalloc = 0, s_nreuse = 0, s_nfree = 0;
log_counter s_bad_frees;

bool no_gaps() {
    static const bool on = switch_present("RECOMP_CONTIG_NOGAPS");
    return on;
}
bool no_reuse() {
    static const bool on = switch_present("RECOMP_CONTIG_NOREUSE");
    return on;
}
bool trace_on() {
    static const bool on = switch_present("RECOMP_CONTIG_LOG");
    return on;
}

uint64_t end_of(const contig_block& b) { return uint64_t(b.address) + b.size; }
uint64_t align_up(uint64_t v, uint32_t alignment) { return (v + alignment - 1) & ~uint64_t(alignment - 1); }

// Pages that the address space places inside the window: the kernel's fake
// executable header, which the game reads. The arena never hands them out:
// they lie in no row, so no free row spans them and no block merges across
// them. In ascending order.
struct kept_range {
    uint32_t start, end;
};
constexpr kept_range k_kept[] = {{k_guest_kernel_page, k_guest_kernel_page + k_page}};

const kept_range* kept_overlap(uint64_t start, uint64_t length) {
    for (const kept_range& r : k_kept)
        if (start < r.end && start + length > r.start) return &r;
    return nullptr;
}

// The first aligned start at or after start whose block holds no kept page.
uint64_t past_kept(uint64_t start, uint32_t length, uint32_t alignment) {
    while (const kept_range* r = kept_overlap(start, length)) start = align_up(r->end, alignment);
    return start;
}

void insert_row(int at, const contig_block& b) {
    memmove(&s_blocks[at + 1], &s_blocks[at], sizeof(contig_block) * size_t(s_count - at));
    s_blocks[at] = b;
    s_count++;
}

void contig_remove(int at) {
    memmove(&s_blocks[at], &s_blocks[at + 1], sizeof(contig_block) * size_t(s_count - at - 1));
    s_count--;
}

// The row that holds the address, or -1.
int row_holding(uint32_t address) {
    int lo = 0, hi = s_count - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (address < s_blocks[mid].address)
            hi = mid - 1;
        else if (address >= end_of(s_blocks[mid]))
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

void print_stats(const char* what, uint32_t address, uint32_t length) {
    const uint32_t events = s_nalloc + s_nfree;
    if (events >= 25 && events % 512 != 0) return;
    fprintf(
        stderr,
        "  [CONTIG] %s 0x%08X %u bytes -- live %u KB, high-water %u KB, %u allocs (%u reused) %u frees, %d blocks\n",
        what, address, length, s_live / 1024, (s_high.load(std::memory_order_relaxed) - k_contig_base) / 1024, s_nalloc,
        s_nreuse, s_nfree, s_count);
}

void raise_high(uint32_t end) {
    if (end > s_high.load(std::memory_order_relaxed)) s_high.store(end, std::memory_order_relaxed);
}

// The part [from, to) of a gap before a new block at the end: a row of its
// own (free, or with RECOMP_CONTIG_NOGAPS in use and never reused).
void gap_row(uint32_t from, uint32_t to) {
    const bool keep = no_gaps();
    insert_row(s_count, contig_block{from, to - from, keep ? ++s_serial : 0, uint8_t(keep ? 0 : 1)});
}

// The rows that the gap before a new block at start takes: its parts
// around the kept pages it holds.
template <class Row>
int for_gap_parts(uint32_t start, Row row) {
    int parts = 0;
    uint32_t at = s_next;
    for (const kept_range& r : k_kept) {
        if (r.end <= at || r.start >= start) continue;
        if (r.start > at) parts += row(at, r.start);
        at = r.end;
    }
    if (start > at) parts += row(at, start);
    return parts;
}
bool room_for_block_at(uint32_t start) {
    return s_count + for_gap_parts(start, [](uint32_t, uint32_t) { return 1; }) + 1 <= int(k_contig_max_rows);
}

// A new in-use block at the end: the gap before it becomes rows, around
// the kept pages it holds.
void append_block(uint32_t start, uint32_t length) {
    for_gap_parts(start, [](uint32_t from, uint32_t to) {
        gap_row(from, to);
        return 1;
    });
    insert_row(s_count, contig_block{start, length, ++s_serial, 0});
    s_next = start + length;
    raise_high(s_next);
}

// After the bump pointer fell back: when it stands right after a kept page,
// it falls back over it, and over a free last row that ends there.
void fall_back_over_kept() {
    for (bool moved = true; moved;) {
        moved = false;
        for (const kept_range& r : k_kept) {
            if (s_next != r.end) continue;
            s_next = r.start;
            if (s_count > 0 && s_blocks[s_count - 1].free && end_of(s_blocks[s_count - 1]) == s_next) {
                s_next = s_blocks[s_count - 1].address;
                contig_remove(s_count - 1);
            }
            moved = true;
        }
    }
}

// Turns [start, start + length) of free row k into an in-use block; the
// parts before and after stay free rows.
int carve(int k, uint32_t start, uint32_t length) {
    const contig_block row = s_blocks[k];
    const uint32_t end = start + length;
    if (start > row.address) {
        s_blocks[k].size = start - row.address;
        k++;
        insert_row(k, contig_block{start, length, 0, 0});
    } else {
        s_blocks[k].size = length;
    }
    s_blocks[k].serial = ++s_serial;
    s_blocks[k].free = 0;
    if (end_of(row) > end && s_count < int(k_contig_max_rows))
        insert_row(k + 1, contig_block{end, uint32_t(end_of(row) - end), 0, 1});
    return k;
}

// The best free row for the request: the smallest slack, the first on ties.
int best_fit(uint32_t length, uint32_t alignment) {
    int best = -1;
    for (int k = 0; k < s_count; k++) {
        const contig_block& b = s_blocks[k];
        if (!b.free || align_up(b.address, alignment) + length > end_of(b)) continue;
        if (best < 0 || b.size < s_blocks[best].size) best = k;
        if (b.size == length) break;
    }
    return best;
}

// Contiguous memory is what the devices read: a block handed out again may
// still hold the word the GPU stands at (a game frees and reuses its push
// buffers), and the GPU thread's atomic reads of it meet this plain fill.
// The thread checker's suppressions name it for that reason.
void contiguous_zero_shared(uint32_t start, uint32_t size) {
    guest_pages_make_writable(start, size);
    memset(guest_host(start), 0, size);
}

}  // namespace

uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment) {
    if (alignment <= k_page || (alignment & (alignment - 1)) != 0) alignment = k_page;
    if (size == 0) size = 1;
    if (size > k_window_size) {
        fprintf(stderr, "  [CONTIG] refused %u bytes: larger than the window\n", size);
        return 0;
    }
    const uint32_t length = uint32_t(align_up(size, k_page));
    uint32_t start = 0;
    {
        std::lock_guard<std::mutex> hold(s_contig_lock);
        bool reused = false;
        if (g_contig_memory && s_count <= int(k_rows_for_new)) {
            const int k = best_fit(length, alignment);
            if (k >= 0) {
                start = s_blocks[carve(k, uint32_t(align_up(s_blocks[k].address, alignment)), length)].address;
                reused = true;
                s_nreuse++;
            } else {
                const uint64_t at = past_kept(align_up(s_next, alignment), length, alignment);
                if (at <= k_contig_end && at + length <= k_contig_end && room_for_block_at(uint32_t(at))) {
                    append_block(uint32_t(at), length);
                    start = uint32_t(at);
                }
            }
        }
        if (!start) {
            fprintf(
                stderr,
                "  [CONTIG] arena exhausted (%u requested, %u of %u used; %u KB live, %u allocs %u frees, %d blocks)\n",
                length, s_next - k_contig_base, k_window_size, s_live / 1024, s_nalloc, s_nfree, s_count);
            fflush(stderr);
            return 0;
        }
        s_live += length;
        s_nalloc++;
        print_stats(reused ? "alloc (reused)" : "alloc", start, length);
    }
    contiguous_zero_shared(start, length);
    return start;
}

int xbox_ContiguousFree(uint32_t address) {
    if (address < k_contig_base || address >= k_contig_window_end) return 0;
    std::lock_guard<std::mutex> hold(s_contig_lock);
    int k = row_holding(address);
    if (k < 0) return 0;
    if (s_blocks[k].free || s_blocks[k].address != address) {
        if (s_bad_frees.take(16))
            fprintf(stderr, "  [CONTIG] free of 0x%08X: not the start of a live block\n", address);
        return 1;
    }
    if (no_reuse()) {
        s_nfree++;
        return 1;
    }
    contig_block& b = s_blocks[k];
    const uint32_t length = b.size;
    b.free = 1;
    b.serial = 0;
    s_live -= length;
    s_nfree++;
    if (k + 1 < s_count && s_blocks[k + 1].free && s_blocks[k + 1].address == end_of(b)) {
        b.size += s_blocks[k + 1].size;
        contig_remove(k + 1);
    }
    if (k > 0 && s_blocks[k - 1].free && end_of(s_blocks[k - 1]) == s_blocks[k].address) {
        s_blocks[k - 1].size += s_blocks[k].size;
        contig_remove(k);
        k--;
    }
    if (k == s_count - 1 && end_of(s_blocks[k]) == s_next) {
        s_next = s_blocks[k].address;
        contig_remove(k);
        fall_back_over_kept();
    }
    print_stats("free", address, length);
    return 1;
}

bool xbox_ContiguousClaim(uint32_t address, uint32_t size) {
    const uint64_t lo = address / k_page * uint64_t(k_page);
    const uint64_t hi = align_up(uint64_t(address) + (size ? size : 1), k_page);
    const char* refused = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_contig_lock);
        if (!g_contig_memory || lo < k_contig_base || hi > k_contig_end) {
            refused = "it leaves the arena";
        } else if (kept_overlap(lo, hi - lo)) {
            refused = "it holds the kernel's header page";
        } else if (s_count > int(k_rows_for_new)) {
            refused = "the arena's table is full";
        } else if (lo >= s_next) {
            if (room_for_block_at(uint32_t(lo)))
                append_block(uint32_t(lo), uint32_t(hi - lo));
            else
                refused = "the arena's table is full";
        } else {
            const int k = row_holding(uint32_t(lo));
            if (k < 0 || !s_blocks[k].free || hi > end_of(s_blocks[k]))
                refused = "it overlaps a live block";
            else
                carve(k, uint32_t(lo), uint32_t(hi - lo));
        }
        if (!refused) {
            s_live += uint32_t(hi - lo);
            s_nalloc++;
        }
    }
    if (refused) {
        fprintf(stderr, "  [CONTIG] pinned 0x%08X (%u bytes) refused: %s\n", address, size, refused);
        return false;
    }
    contiguous_zero_shared(address, size);
    return true;
}

uint32_t xbox_ContiguousBlockSerial(uint32_t address) {
    std::lock_guard<std::mutex> hold(s_contig_lock);
    const int k = row_holding(address);
    return k >= 0 && !s_blocks[k].free ? s_blocks[k].serial : 0;
}

uint32_t xbox_ContiguousBlockSize(uint32_t address) {
    std::lock_guard<std::mutex> hold(s_contig_lock);
    const int k = row_holding(address);
    return k >= 0 && !s_blocks[k].free ? uint32_t(end_of(s_blocks[k]) - address) : 0;
}

uint32_t xbox_ContiguousAllocatedBytes() { return s_high.load(std::memory_order_relaxed) - k_contig_base; }

void contig_trace(const char* operation, uint32_t address, uint32_t size) {
    if (!trace_on()) return;
    fprintf(stderr, "[CONTIGLOG] %s %08X %u |", operation, address, size);
    int shown = 0;
    for (uint32_t i = 0; i < 25 && shown < 5; i++) {
        const uint32_t at = g_esp - 4 + 4 * i;
        if (!guest_span_ok(at, 4)) continue;
        const uint32_t word = recomp_load32(at);
        if (word < k_code_lo || word > k_code_hi) continue;
        fprintf(stderr, " %08X", word);
        shown++;
    }
    fprintf(stderr, "\n");
}

contig_stats xbox_contig_stats() {
    std::lock_guard<std::mutex> hold(s_contig_lock);
    return contig_stats{s_next, s_high.load(std::memory_order_relaxed), s_serial, s_live, s_nalloc, s_nreuse, s_nfree,
                        s_count};
}

size_t xbox_contig_rows(contig_row_view* out, size_t max) {
    std::lock_guard<std::mutex> hold(s_contig_lock);
    for (int k = 0; k < s_count && size_t(k) < max; k++)
        out[k] = contig_row_view{s_blocks[k].address, s_blocks[k].size, s_blocks[k].serial, s_blocks[k].free != 0};
    return size_t(s_count);
}
