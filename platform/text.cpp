/*
 * Converts text between 16-bit units and bytes, and supplies comparison, copy and length helpers.
 * Both converters walk the input once; with an output size of 0 the same walk only counts, so a
 * caller can measure first and convert second. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstring>
#include <strings.h>

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One UTF-8 sequence from p (n bytes left): the code point, or U+FFFD for
// a malformed sequence; *used gets the bytes it took.
uint32_t decode_utf8(const unsigned char* p, int n, int* used) {
    const unsigned char lead = p[0];
    int length;
    uint32_t value, minimum;
    if (lead < 0x80) {
        *used = 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        *used = 1;  // a stray continuation byte, or 0xF8-0xFF
        return k_replacement_char;
    }
    for (int i = 1; i < length; i++) {
        // The bound is tested before the byte is read. Only the lead is consumed on failure, so E2
        // 82 41 gives U+FFFD for E2, another for the stray 82, and the 41 survives as "A".
        if (i >= n || !continuation(p[i])) {
            *used = 1;  // truncated: the next byte starts afresh
            return k_replacement_char;
        }
        value = value << 6 | (p[i] & 0x3F);
    }
    *used = length;
    // The minimum rejects overlong forms: C0 AF yields 0x2F, below 0x80, so it never becomes "/".
    // Four bytes can carry up to 0x1FFFFF, hence the upper limit.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return k_replacement_char;
    return value;
}

}  // namespace

int WideCharToMultiByte(DWORD code_page, DWORD, const char16_t* wide, int wide_count, char* out, int out_size,
                        const char*, BOOL*) {
    if (!wide) return 0;
    // A negative count means zero-terminated; the + 1 converts the terminator too and includes it
    // in the result.
    if (wide_count < 0) wide_count = int(xbox_wcslen(wide)) + 1;
    if (wide_count <= 0) return 0;
    int total = 0;
    for (int i = 0; i < wide_count; i++) {
        const uint32_t u = wide[i];
        char enc[3];
        int len = 1;
        if (code_page == CP_UTF8 && u >= 0x80) {
            if (u < 0x800) {
                enc[0] = char(0xC0 | (u >> 6));
                enc[1] = char(0x80 | (u & 0x3F));
                len = 2;
            } else {
                // For example, 0x20AC becomes E2 82 AC.
                enc[0] = char(0xE0 | (u >> 12));
                enc[1] = char(0x80 | ((u >> 6) & 0x3F));
                enc[2] = char(0x80 | (u & 0x3F));
                len = 3;
            }
        } else {
            enc[0] = u <= 0xFF ? char(u) : '?';
        }
        if (out_size > 0) {
            // Checked before the copy, so a sequence is never split; earlier output stays in the
            // buffer on failure.
            if (total + len > out_size) return 0;
            memcpy(out + total, enc, size_t(len));
        }
        total += len;
    }
    return total;
}

int MultiByteToWideChar(DWORD code_page, DWORD, const char* bytes, int byte_count, char16_t* out, int out_size) {
    if (!bytes) return 0;
    if (byte_count < 0) byte_count = int(strlen(bytes)) + 1;
    if (byte_count <= 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    int units = 0;
    for (int i = 0; i < byte_count;) {
        uint32_t value;
        int used = 1;
        if (code_page != CP_UTF8 || p[i] < 0x80)
            value = p[i];
        else
            value = decode_utf8(p + i, byte_count - i, &used);
        i += used;
        if (out_size > 0) {
            if (units == out_size) return 0;
            out[units] = value > 0xFFFF ? u'?' : char16_t(value);
        }
        units++;
    }
    return units;
}

size_t xbox_wcslen(const char16_t* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

int xbox_wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) return int(uint16_t(a[i])) - int(uint16_t(b[i]));
        // Equal units that are both zero end both strings, so nothing past the terminators is
        // read.
        if (a[i] == 0) return 0;
    }
    return 0;
}

// The caller provides room for the source and its terminator.
char16_t* xbox_wcscpy(char16_t* destination, const char16_t* source) {
    size_t i = 0;
    for (; source[i]; i++) destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

char16_t* xbox_wcscat(char16_t* destination, const char16_t* source) {
    // The copy starts on the old terminator, so the source must not overlap the destination.
    xbox_wcscpy(destination + xbox_wcslen(destination), source);
    return destination;
}

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
