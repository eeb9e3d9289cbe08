/*
 * Checks, repairs, trims and composes UTF-8 text through GLib; trimming and composing hand invalid
 * text back unchanged.
 */
#include "host/utf8.h"

#include <glib.h>

// The explicit length makes a NUL byte inside the string invalid instead of ending the check
// there.
bool host_utf8_valid(const std::string& bytes) { return g_utf8_validate(bytes.data(), gssize(bytes.size()), nullptr); }

std::string host_utf8_repaired(const std::string& bytes) {
    gchar* fixed = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

namespace {

bool space_or_break(gunichar c) {
    // The desktop's white-space-and-newline set: Unicode's separators and
    // the control characters of line and page breaks.
    return g_unichar_isspace(c) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string host_utf8_trimmed(const std::string& text) {
    // GLib's character stepping is undefined on malformed bytes, so validity comes first.
    if (!host_utf8_valid(text)) return text;
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && space_or_break(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // Stops at begin, so text of white space alone gives an empty string.
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !space_or_break(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

std::string host_utf8_canonical(const std::string& text) {
    if (!host_utf8_valid(text)) return text;
    gchar* n = g_utf8_normalize(text.data(), gssize(text.size()), G_NORMALIZE_NFC);
    if (!n) return text;
    std::string out(n);
    // The buffer is GLib's allocation, freed once out holds its own copy.
    g_free(n);
    return out;
}
