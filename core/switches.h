// Environment switches, in the three styles the program uses. Each call
// site keeps the answer in a static of its own, so a switch is read once
// and cached for the life of the process.
#pragma once

// Set to anything, even "0" or the empty text.
bool switch_present(const char* name);
// Set and not empty.
bool switch_given(const char* name);
// On unless set to a value that starts with "0" (unset is on).
bool switch_on_unless_zero(const char* name);
// The decimal value, or the default when unset or empty.
long switch_number(const char* name, long default_value);
