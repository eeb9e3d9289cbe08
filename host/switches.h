// Environment switches, in the three styles the program uses: presence,
// on unless the value starts with "0", and numbers with defaults. The
// module reads each variable at its first use and keeps the answer for the
// life of the process, so a later change of the environment (setenv by the
// program itself, say) changes no switch. Hot paths keep the answer in a
// static of their own as well. A variable the program writes for others to
// read (RECOMP_GL_SCALE, handed to the graphics core and to relaunches) is
// no switch and is read with getenv where it is handed over.
#pragma once

#include <cstdint>

// Set to anything, even "0" or the empty text.
bool switch_present(const char* name);
// Set and not empty.
bool switch_given(const char* name);
// On unless set to a value that starts with "0" (unset is on).
bool switch_on_unless_zero(const char* name);
// The decimal value, or the default when unset or empty.
long switch_number(const char* name, long default_value);
// The value read as a C integer literal (decimal, 0x hexadecimal, leading-0
// octal), or the default when unset or empty.
long long switch_integer(const char* name, long long default_value);
// The value as first read (null when unset); the text lives as long as
// the process.
const char* switch_text(const char* name);
