// The guest's counted strings (OBJECT_STRING: u16 Length, u16
// MaximumLength, u32 Buffer), read into host text without trusting them:
// every span is checked and no text is read past its bounds.
#pragma once

#include <cstdint>
#include <string>

// The text of the OBJECT_STRING at address: its Length characters, ending
// early at a zero among them. With in_place_when_empty, a Length of 0 reads
// the buffer in place as a terminated string, bounded by MaximumLength.
// An address of 0 reads as empty text; *has_buffer (may be null) says
// whether the string had a buffer. Success, or access violation when the
// record or its characters lie outside guest memory.
uint32_t xbox_read_guest_string(uint32_t address, std::string* text, bool* has_buffer,
                                bool in_place_when_empty = false);
