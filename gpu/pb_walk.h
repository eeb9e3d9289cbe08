// The push-buffer walk: the words of one segment of the game's command
// stream (guest addresses in the contiguous window) read in place, the
// control words (jumps, calls, returns) followed or noted, and every method
// header's parameters handed to the method executor, runs of index data in
// bulk. With RECOMP_PB_SCAN the walk also keeps an inventory of the
// (subchannel, method) pairs it saw. Only the GPU thread walks; the game
// writes the words on its own threads, so every word is read once, with a
// relaxed atomic load.
#pragma once

#include <cstdint>

// Walks [start, end) and answers the target of the jump that ended it (an
// old jump's with its low two bits cleared, a jump's masked with
// 0x1FFFFFFC), or 0 when the segment ended any other way or was not walked
// (no RECOMP_PB_EXEC nor RECOMP_PB_SCAN, end not above start, a start
// outside the mapped contiguous window). The walk works in whole words:
// start and end are taken down to a multiple of 4 before any word is read,
// and nothing past the window's end is read, nor anything in a page the game
// made no-access: the segment ends before the first such word (a run of
// index data is handed over up to it).
uint32_t nv2a_pb_scan(uint32_t start, uint32_t end);
// The ten-second report: the executor's first (with RECOMP_PB_EXEC), then
// the inventory (with RECOMP_PB_SCAN).
void nv2a_pb_scan_report();

// The one rule that turns an NV2A DMA offset into a guest address: below
// the contiguous arena's high-water mark, or inside the executable image's
// range below 64 MB, the contiguous window (bit 31 flipped or set); any
// other offset stays as it is.
uint32_t nv2a_dma_resolve(uint32_t offset);

// What the walk hands its methods to: the method executor unless a test or
// a fuzz target puts something else there (null: the executor again).
struct nv2a_pb_executor {
    void (*method)(uint32_t subchannel, uint32_t method, uint32_t parameter);
    void (*indices)(uint32_t subchannel, uint32_t method, const uint32_t* words, uint32_t count);
};
void nv2a_pb_set_executor(const nv2a_pb_executor* executor);

// The walk's totals since the start of the run; refused: segments that
// ended at a word in a page the game made no-access (the word unread).
struct nv2a_pb_totals {
    uint32_t segments, words, jumps, unknown, calls, returns, refused;
};
nv2a_pb_totals nv2a_pb_scan_totals();
