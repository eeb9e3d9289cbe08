// The one check that runtime code (not translated code) makes before it
// follows an address or length that the guest supplied: the whole span,
// in 64-bit arithmetic, must lie inside one mapped region of the guest
// address space. A bad guest pointer is then skipped, never a host crash.
//
// The kernel's protection exports can make guest pages read-only or
// inaccessible; what they set is kept here, per 4 KB page, so the same
// checks also refuse a span that the host could not read (a no-access
// page) or, for guest_span_writable, not write (a read-only one). While no
// page is restricted (the usual case) that costs one load.
#pragma once

#include <atomic>
#include <cstdint>

// Mapped, and no page of it is no-access: the host may read it.
bool guest_span_ok(uint32_t address, uint64_t length);
// Mapped, and every page of it writable: the host may store into it.
bool guest_span_writable(uint32_t address, uint64_t length);
// The same, narrowed to guest RAM and the contiguous window: the only
// places the graphics core reads guest data from and writes releases to,
// never the RAM mirrors, the tiled view or a device aperture (a release
// there would land on the GPU's own registers).
bool guest_data_span_ok(uint32_t address, uint64_t length);
bool guest_data_span_writable(uint32_t address, uint64_t length);
// Mapped, whatever the kernel set for its pages: memory whose protection
// the kernel may change, and that a refused span of the two checks above
// lies in when its pages are what refuse it.
bool guest_span_mapped(uint32_t address, uint64_t length);

inline constexpr uint32_t k_guest_page = 4096;

// The pages from first_page up to (not including) end_page now have the
// protection the kernel set (a Win32 PAGE_ code; 0 forgets it: the page is
// read-write as mapped). Only the low byte decides what the host may do;
// the rest (no-cache, write-combine) is kept for the game to read back.
void guest_pages_set(uint32_t first_page, uint64_t end_page, uint32_t protect);
// What the kernel set for the page holding the address, or 0 when it never
// set anything there.
uint32_t guest_page_protect(uint32_t address);
// How many pages have an entry (a restriction or a modifier) right now.
extern std::atomic<uint32_t> g_guest_pages_marked;
