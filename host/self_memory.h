// Reads of this process's own memory that cannot fault: for code that must
// look at addresses it cannot trust from a place where a fault would be the
// end (a signal handler reporting a fault). The kernel copies the bytes, so
// an address that is not mapped, not readable or not backed gives a short
// count instead of a signal. Async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies up to n bytes from src to dst and returns how many were copied: a
// short count stops at the first byte that cannot be read.
size_t host_read_own(void* dst, const void* src, size_t n);

// Whether all n bytes at src can be read.
bool host_own_readable(const void* src, size_t n);

// The 32-bit word at src, or false when it cannot be read.
bool host_read_own_u32(const void* src, uint32_t* value);
