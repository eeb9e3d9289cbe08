// The kernel's counted strings in their host-convention form (the guest's
// STRING and UNICODE_STRING records with host pointers), as the xbox_
// functions take them.
#pragma once

#include <cstdint>

// The text is written only by the conversions that fill a destination
// (through a buffer of their own or the caller's); everything else reads it.
struct xbox_ansi_string {
    uint16_t Length;         // bytes, no terminator
    uint16_t MaximumLength;  // bytes
    const char* Buffer;
};
struct xbox_unicode_string {
    uint16_t Length;         // bytes
    uint16_t MaximumLength;  // bytes
    char16_t* Buffer;
};
