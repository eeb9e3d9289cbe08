/*
 * Formats straight into the free end of the caller's buffer and folds each failure into one sticky
 * flag, so an emitter can append unchecked and look once at the result.
 */
#include "render/shader_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void sb_add(sb& s, const char* format, ...) {
    if (s.overflow || !s.buffer || s.capacity < s.length + 2) {
        s.overflow = true;
        return;
    }
    const size_t room = s.capacity - s.length;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(s.buffer + s.length, room, format, args);
    va_end(args);
    // vsnprintf answers the full length without the NUL, so n equal to room is already cut: 10
    // characters in 10 bytes keep 9.
    if (n >= 0 && size_t(n) < room) {
        s.length += size_t(n);
        return;
    }
    // A negative answer is a formatting error: as good as no room.
    s.length = s.capacity - 1;
    s.buffer[s.length] = 0;
    s.overflow = true;
}

void sb_text(sb& s, const char* text) { sb_add(s, "%s", text); }

int sb_result(const sb& s) { return s.overflow ? 0 : int(s.length); }

const char* emit_mask(unsigned mask, char out[6]) {
    mask &= 0xF;
    if (mask == 0xF) {
        out[0] = 0;
        return out;
    }
    int n = 0;
    out[n++] = '.';
    // Going down from bit 3 keeps the xyzw order: 0xA gives ".xz", 0 a lone dot.
    for (int bit = 3; bit >= 0; bit--)
        if (mask & (1u << bit)) out[n++] = "xyzw"[3 - bit];
    out[n] = 0;
    return out;
}
