// Helpers for the one-line messages of the game-file checks and the
// extractor. Internal to gamefiles/.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

// A name from outside (a disc image's entry, a folder the user chose) as it
// appears in a message: bytes below 0x20 and the byte 0x7F become \xNN, so
// that a name can neither break the message's line (a launcher reads one
// line as the reason) nor send control sequences to a terminal.
inline std::string shown_name(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out += c;
            continue;
        }
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Formats into a message buffer when there is one with room.
__attribute__((format(printf, 3, 4))) inline void put_message(char* message, size_t size, const char* format, ...) {
    if (!message || size == 0) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, size, format, ap);
    va_end(ap);
}
