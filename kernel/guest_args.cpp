/*
 * Measures zero-terminated guest text page by page, then copies it into a host string; the copy
 * needs no check of its own because the scan has already covered those bytes.
 */
#include "kernel/guest_args.h"

#include <cstring>

uint32_t guest_units_before_zero(uint32_t address, uint32_t max_units, uint32_t unit_bytes) {
    if (address == 0) return 0;
    // Guest memory is mapped in whole pages: one check per page reached.
    uint64_t checked_end = address;
    uint32_t n = 0;
    for (uint64_t at = address; n < max_units; at += unit_bytes, n++) {
        if (at + unit_bytes > checked_end) {
            // A 2-byte unit at 0x1FFF ends in the next page, so page_end becomes 0x3000 and both
            // pages are checked.
            const uint64_t page_end = ((at + unit_bytes - 1) | 0xFFF) + 1;
            if (at > 0xFFFFFFFFull || !guest_span_ok(uint32_t(at), page_end - at)) break;
            checked_end = page_end;
        }
        const uint8_t* p = guest_host(uint32_t(at));
        if (unit_bytes == 1 ? p[0] == 0 : (p[0] | p[1]) == 0) break;
    }
    return n;
}

std::string guest_text_at(uint32_t address, uint32_t max_chars) {
    const uint32_t n = guest_units_before_zero(address, max_chars, 1);
    return n ? std::string(reinterpret_cast<const char*>(guest_host(address)), n) : std::string();
}
