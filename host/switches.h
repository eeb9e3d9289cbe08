// Environment switches, in the three styles the program uses: presence,
// on unless the value starts with "0", and numbers with defaults. The
// module reads each variable at its first use and keeps the answer for the
// life of the process, so a later change of the environment (setenv by the
// program itself, say) changes no switch. Hot paths keep the answer in a
// static of their own as well. A variable the program writes for others to
// read (RECOMP_GL_SCALE, handed to the graphics core and to relaunches) is
// no switch and is read with getenv where it is handed over; its number is
// judged by switch_integer_text, with the same rule.
//
// Numbers: each reader states the range it takes (both ends included). The
// value is parsed once, in 64 bits, as a whole: blanks around it are fine,
// anything else after the number makes it no number. Unset or empty gives
// the default quietly. A value that is no number gives the default; one
// outside the range gives the default too, or the nearer end of the range
// where the reader says so (a reader whose values beyond an end mean what
// the end means). Either way one line names the switch, its value and the
// value taken instead:
//   "  [SWITCH] RECOMP_FPS=abc is not a number: 60 is taken instead"
//   "  [SWITCH] RECOMP_SLICE_MS=99999 is outside 0 to 1000: 1000 is taken instead"
// (once for each switch, range and answer). The default need not lie in
// the range (-1 for "off" beside a range of draw numbers, say).
#pragma once

#include <climits>
#include <cstdint>

// Set to anything, even "0" or the empty text.
bool switch_present(const char* name);
// Set and not empty.
bool switch_given(const char* name);
// On unless set to a value that starts with "0" (unset is on).
bool switch_on_unless_zero(const char* name);
// The whole range of a 64-bit number: for a switch where any integer has a
// meaning (0 off, any other on), whose reader refuses only what is no
// number.
inline constexpr long long k_switch_min = LLONG_MIN, k_switch_max = LLONG_MAX;
// What a number outside the reader's range gives.
enum class switch_outside { takes_default, takes_nearer_end };
// A decimal number from lo to hi.
long long switch_number(const char* name, long long default_value, long long lo, long long hi,
                        switch_outside outside = switch_outside::takes_default);
// A C integer literal (decimal, 0x hexadecimal, leading-0 octal) from lo to
// hi.
long long switch_integer(const char* name, long long default_value, long long lo, long long hi,
                         switch_outside outside = switch_outside::takes_default);
// A decimal fraction (strtod's form, no infinities or NaN) from lo to hi.
double switch_real(const char* name, double default_value, double lo, double hi,
                   switch_outside outside = switch_outside::takes_default);
// The same, with exactly 0 taken as well: a switch whose 0 turns its
// feature off. A value outside gives the default.
double switch_real_or_zero(const char* name, double default_value, double lo, double hi);
// The rule of switch_integer for a value that is no switch, read as it is
// now (text may be null): the line, when one is due, names `name`.
long long switch_integer_text(const char* name, const char* text, long long default_value, long long lo, long long hi,
                              switch_outside outside = switch_outside::takes_default);
// The value as first read (null when unset); the text lives as long as
// the process.
const char* switch_text(const char* name);
