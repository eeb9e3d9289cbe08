// The one check that runtime code (not translated code) makes before it
// follows an address or length that the guest supplied: the whole span,
// in 64-bit arithmetic, must lie inside one mapped region of the guest
// address space. A bad guest pointer is then skipped, never a host crash.
#pragma once

#include <cstdint>

bool guest_span_ok(uint32_t address, uint64_t length);
