/*
 * Copies a guest counted string into host text. The eight-byte record is checked before its fields
 * are read, and the characters before they are copied; the text is left empty on each failure.
 */
#include "kernel/guest_strings.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "kernel/status.h"

#include <cstring>

uint32_t xbox_read_guest_string(uint32_t address, std::string* text, bool* has_buffer, bool in_place_when_empty) {
    text->clear();
    if (has_buffer) *has_buffer = false;
    if (address == 0) return k_status_success;
    if (!guest_span_ok(address, 8)) return k_status_access_violation;
    const uint32_t length = recomp_load16(address), maximum = recomp_load16(address + 2);
    const uint32_t buffer = recomp_load32(address + 4);
    if (buffer == 0) return k_status_success;
    if (has_buffer) *has_buffer = true;
    // Length 0 with MaximumLength 16 scans up to 16 bytes in place, or gives empty text without
    // the flag.
    const uint32_t bound = length ? length : in_place_when_empty ? maximum : 0;
    if (bound == 0) return k_status_success;
    if (!guest_span_ok(buffer, bound)) return k_status_access_violation;
    const char* chars = reinterpret_cast<const char*>(guest_host(buffer));
    text->assign(chars, strnlen(chars, bound));
    return k_status_success;
}
