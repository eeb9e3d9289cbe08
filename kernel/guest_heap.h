// The guest heap: guest RAM from 0xF80000 up to the end of RAM, handed out
// zero-filled.
#pragma once

#include <cstdint>

// A guest address, or 0. Sizes under 16 become 16, alignments under 4
// become 4 (alignments are powers of two).
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment);
// The bump pointer, 0xF80000 at start.
uint32_t xbox_HeapNext();
