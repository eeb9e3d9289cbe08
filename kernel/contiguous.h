// The contiguous arena: the kernel's physically contiguous memory, handed
// out zero-filled from the 64 MB contiguous window at 0x80000000 in whole
// 4 KB pages. Its top 128 KB (0x83FE0000 up) is the GPU's instance memory
// and never part of the arena, and neither is the page of the kernel's fake
// executable header at 0x80010000, which the game reads. Every allocation carries a serial number
// that only grows, so the graphics core can tell that memory at an address
// was freed and handed out again since it last looked.
//
// The arena has a lock of its own: the graphics core asks for serials from
// its own thread, without the guest lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t k_contig_base = 0x80000000;
inline constexpr uint32_t k_contig_end = 0x83FE0000;         // the arena's end
inline constexpr uint64_t k_contig_window_end = 0x84000000;  // the window's end
inline constexpr uint32_t k_contig_max_rows = 16384;

// A guest address in the arena, or 0. Alignments other than powers of two
// above 4,096 become 4,096; the size is rounded up to whole pages.
uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment);
// 1 when the address lies in a block of the arena's table (the block is
// freed when the address is the start of an in-use one), else 0.
int xbox_ContiguousFree(uint32_t address);
// The serial of the in-use block that holds the address, else 0.
uint32_t xbox_ContiguousBlockSerial(uint32_t address);
// The bytes from the address to the end of the in-use block that holds
// it, else 0.
uint32_t xbox_ContiguousBlockSize(uint32_t address);
// The highest end ever handed out, as bytes above 0x80000000.
uint32_t xbox_ContiguousAllocatedBytes();

// Memory the caller wants at a fixed place in the arena (the pinned form of
// the contiguous allocation): the whole pages of [address, address + size)
// become an in-use block of their own, with a serial. False when the range
// leaves the arena, holds the kernel's header page, overlaps an in-use
// block, or the table is full.
bool xbox_ContiguousClaim(uint32_t address, uint32_t size);

// With RECOMP_CONTIG_LOG: one line per allocation or free of the exports,
// with the game's return addresses found on the guest stack.
void contig_trace(const char* operation, uint32_t address, uint32_t size);

struct contig_stats {
    uint32_t next, high, serial, live;
    uint32_t allocs, reuses, frees;
    int rows;
};
contig_stats xbox_contig_stats();

struct contig_row_view {
    uint32_t address, size, serial;
    bool free;
};
// Copies up to max rows in address order into out; the number of rows.
size_t xbox_contig_rows(contig_row_view* out, size_t max);
