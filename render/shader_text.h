// The bounded string builder every shader emitter writes with: text goes
// into a caller-owned buffer; once something does not fit, the builder
// stops writing and the emitter answers 0 ("no program") instead of a cut
// text.
#pragma once

#include <cstddef>

struct sb {
    char* buffer;
    size_t capacity;
    size_t length = 0;
    bool overflow = false;
    sb(char* b, size_t c) : buffer(b), capacity(c) {
        if (buffer && capacity) buffer[0] = 0;
    }
};

// Appends printf-style text. With the flag already set, or fewer than two
// bytes free, it sets the flag and writes nothing; text that does not fit
// (or a formatting error) leaves the length at capacity - 1 with the flag
// set.
[[gnu::format(printf, 2, 3)]] void sb_add(sb& s, const char* format, ...);
// Appends text as it is (no formatting).
void sb_text(sb& s, const char* text);
// The final length, or 0 when anything overflowed.
int sb_result(const sb& s);

// A write mask as the texts print it: nothing for xyzw, else "." and the
// components of its bits (3 x, 2 y, 1 z, 0 w).
const char* emit_mask(unsigned mask, char out[6]);
