// UTF-8 text as the desktop's string type handles it: validation, repair,
// trimming and the canonical form that name comparisons use.
#pragma once

#include <string>

bool host_utf8_valid(const std::string& bytes);
// Invalid sequences replaced by U+FFFD.
std::string host_utf8_repaired(const std::string& bytes);
// White space and line breaks (Unicode's) cut at both ends; the text must
// be valid UTF-8.
std::string host_utf8_trimmed(const std::string& text);
// The canonical composition (NFC) of valid UTF-8; invalid text is returned
// as it is.
std::string host_utf8_canonical(const std::string& text);
