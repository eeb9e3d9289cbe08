// The guest heap: guest RAM from 0xF80000 up to the end of the console's
// RAM, handed out zero-filled. Pool blocks, system memory, kernel stacks,
// thread stacks and the virtual-memory exports all come from here. Blocks
// are rows in address order; a freed block is reused by best fit (the
// smallest slack, the lowest address on ties), split and merged with its
// free neighbours, and the bump pointer falls back when the last block is
// freed.
//
// Callers may or may not hold the guest lock (thread creation, start-up,
// the exports): the heap has a lock of its own, taken inside the guest lock
// and never around it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t k_heap_max_rows = 65536;

// A guest address, or 0. Sizes under 16 become 16, alignments under 4
// become 4 (alignments are powers of two). The block starts on the
// alignment asked for and is zero-filled and writable.
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment);
// Frees the in-use block that starts at the address; any other address
// does nothing.
void xbox_HeapFree(uint32_t address);
// The bytes from the address to the end of the in-use block that holds it,
// or 0 (also for address 0).
uint32_t xbox_HeapBlockSize(uint32_t address);
// The in-use block that holds the address: its start and size; false when
// none does.
bool xbox_heap_block_at(uint32_t address, uint32_t* start, uint32_t* size);

// The bump pointer, 0xF80000 at start; written under the heap's lock.
extern std::atomic<uint32_t> g_heap_next;
uint32_t g_heap_next_for_check();
// The end of the heap: the console's RAM size, no more than what is mapped.
uint64_t xbox_heap_end();

// One row of the heap's table. An in-use row also covers the lead bytes
// before its address: the gap under 16 bytes that its alignment skipped.
struct heap_row_view {
    uint32_t address;
    uint32_t size;
    bool free;
    uint32_t lead = 0;
};
// Copies up to max rows in address order into out; the number of rows.
size_t xbox_heap_rows(heap_row_view* out, size_t max);
