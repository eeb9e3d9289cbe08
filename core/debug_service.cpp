#include "core/debug_service.h"

#include "core/guest_memory.h"
#include "core/guest_span.h"

#include <cstdio>
#include <string>

namespace {

constexpr uint32_t k_service_print = 1;

// The game's text goes to the log as one line that cannot pass for another
// line or steer the terminal: printable ASCII stays, a backslash doubles,
// and every other byte (line breaks inside the text, escapes, bytes above
// 0x7E) is written as \xNN.
void append_escaped(std::string& out, const uint8_t* text, size_t n) {
    static const char k_hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7E) {
            out += char(c);
        } else {
            out += "\\x";
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
}

}  // namespace

void recomp_debug_service(uint32_t service, uint32_t argument) {
    if (service != k_service_print) {
        fprintf(stderr, "[GUEST] DebugService %u (arg 0x%08X), ignored\n", service, argument);
        fflush(stderr);
        return;
    }
    // {u16 length, u16 maximum length, u32 address of the characters}
    if (argument == 0) return;
    if (!guest_span_ok(argument, 8)) {
        fprintf(stderr, "[GUEST] DebugService 1 (arg 0x%08X): the string is outside guest memory, skipped\n", argument);
        fflush(stderr);
        return;
    }
    const uint16_t length = recomp_load16(argument);
    const uint32_t chars = recomp_load32(argument + 4);
    if (length == 0 || chars == 0) return;
    if (!guest_span_ok(chars, length)) {
        fprintf(stderr,
                "[GUEST] DebugService 1 (arg 0x%08X): its %u characters at 0x%08X are outside guest memory, skipped\n",
                argument, unsigned(length), chars);
        fflush(stderr);
        return;
    }
    const uint8_t* text = guest_host(chars);
    // A message that ends its own line gets no second line break.
    const bool ends_line = text[length - 1] == '\n';
    std::string line = "[GUEST] ";
    append_escaped(line, text, ends_line ? length - 1u : length);
    line += '\n';
    fputs(line.c_str(), stderr);
    fflush(stderr);
}
