// What bridges share to reach their arguments: the stack words of the call
// and the guest buffers they name, each span checked before host memory is
// touched, so a bad pointer from the game fails the call instead of the
// host.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"

#include <cstdint>
#include <string>

// Stack argument i (from 0) of the call being bridged.
inline uint32_t bridge_arg(uint32_t i) { return recomp_load32(g_esp + 4 * i); }

// The host address of a guest buffer of length bytes that the bridge
// reads; null for the guest address 0 and for a span that is not all mapped
// guest memory the host may read (a page the game made no-access).
inline const uint8_t* guest_buffer(uint32_t address, uint64_t length) {
    if (address == 0 || !guest_span_ok(address, length)) return nullptr;
    return guest_host(address);
}

// The same for a buffer the bridge writes (or reads and writes): null also
// when a page of it is one the game made read-only or no-access.
inline uint8_t* guest_out_buffer(uint32_t address, uint64_t length) {
    if (address == 0 || !guest_span_writable(address, length)) return nullptr;
    return guest_host(address);
}

// The number of units (of unit_bytes, 1 or 2) before the first zero unit,
// at most max_units; a text that runs into unmapped memory ends there.
uint32_t guest_units_before_zero(uint32_t address, uint32_t max_units, uint32_t unit_bytes);

// A guest zero-terminated text as a host string of at most max_chars.
std::string guest_text_at(uint32_t address, uint32_t max_chars);
