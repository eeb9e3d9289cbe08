/*
 * Reads environment variables once each into a map under one lock and answers later questions from
 * the stored text. Presence and text questions need only the stored entry. Number questions also
 * parse the text at the first ask, keep the parsed form beside it, and judge it against the range
 * of that call, so two callers may ask for one name with different ranges. Refused values are
 * reported on stderr by one routine that remembers which keys it has printed. Text handed in by a
 * caller gets the same integer parsing and range check, but no entry in the map.
 */
#include "host/switches.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace {

// A number as parsed from a switch's text: in 64 bits, once per style.
enum class verdict { none, number, no_number, huge };
struct parsed_integer {
    // The value none means not parsed yet; it is what makes the readers parse at first use.
    verdict how = verdict::none;
    long long value = 0;
};
struct parsed_real {
    verdict how = verdict::none;
    double value = 0;
};

// One variable's entry. The fields set and value are written once, when the entry is made; the
// parsed forms and said change later, so they are touched only with s_lock held.
struct reading {
    bool set;
    std::string value;
    // Two forms, because the base changes the answer: "010" is 10 as decimal and 8 as literal, and
    // "0x10" is no number as decimal but 16 as literal.
    parsed_integer decimal, literal;
    parsed_real real;
    std::set<std::string> said;  // the ranges a line was given for
};

// Names are few and read rarely (call sites on hot paths cache the answer),
// so one lock over one map is enough. Entries are never erased: the texts
// handed out stay valid.
std::mutex s_lock;
std::unordered_map<std::string, reading>& readings() {
    // Allocated and never freed, so code that runs during static destruction can still ask.
    static auto* map = new std::unordered_map<std::string, reading>;
    return *map;
}
// The lines said for values that are no switch (read as they are now).
std::set<std::string>& said_for_texts() {
    static auto* said = new std::set<std::string>;
    return *said;
}

// The caller must hold s_lock. The text is copied, so a later setenv does not reach it.
reading& read_once_locked(const char* name) {
    auto [it, fresh] = readings().try_emplace(name);
    if (fresh) {
        const char* v = getenv(name);
        it->second.set = v != nullptr;
        if (v) it->second.value = v;
    }
    return it->second;
}

// The reference is used after the lock is gone. That works because a rehash of unordered_map does
// not move its elements, and set and value stay as first read. s_lock is not recursive, so code
// that already holds it must call read_once_locked instead.
const reading& read_once(const char* name) {
    std::lock_guard<std::mutex> hold(s_lock);
    return read_once_locked(name);
}

bool blank_after(const char* end) {
    while (*end && isspace(static_cast<unsigned char>(*end))) end++;
    return *end == '\0';
}

// Base 0 lets strtoll choose the base from the prefix. "12 " passes, while "12ms" is no number
// because text is left after the digits.
parsed_integer parse_integer(const std::string& text, int base) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an
    // overflow.
    errno = 0;
    const long long v = strtoll(s, &end, base);
    if (end == s || !blank_after(end)) return {verdict::no_number, 0};
    if (errno == ERANGE) return {verdict::huge, v};
    return {verdict::number, v};
}

// Overflow shows as an infinite result, so "1e999" is huge. The letter check lets only the
// exponent's e through, which also turns away hexadecimal forms such as "0x1p3" because of the x.
parsed_real parse_real(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    const double v = strtod(s, &end);
    if (end == s || !blank_after(end)) return {verdict::no_number, 0};
    // Spelled-out infinities and NaN are no numbers of any range.
    for (const char* p = s; p < end; p++)
        if (isalpha(static_cast<unsigned char>(*p)) && *p != 'e' && *p != 'E') return {verdict::no_number, 0};
    if (!std::isfinite(v)) return {verdict::huge, v};
    return {verdict::number, v};
}

// The value as it can be shown in a line: at most 40 characters, nothing
// that is not printable.
std::string shown(const std::string& value) {
    std::string out;
    for (const char c : value.substr(0, 40)) out += isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (value.size() > 40) out += "...";
    return out;
}

// The refusal's line, once for the key.
void refuse(std::set<std::string>& said, const std::string& key, const char* name, const std::string& value,
            verdict how, const std::string& range, const std::string& taken) {
    if (!said.insert(key).second) return;
    if (how == verdict::no_number)
        fprintf(stderr, "  [SWITCH] %s=%s is not a number: %s is taken instead\n", name, shown(value).c_str(),
                taken.c_str());
    else
        fprintf(stderr, "  [SWITCH] %s=%s is outside %s: %s is taken instead\n", name, shown(value).c_str(),
                range.c_str(), taken.c_str());
    fflush(stderr);
}

std::string integer_range(long long lo, long long hi) { return std::to_string(lo) + " to " + std::to_string(hi); }

// Judges a parsed value against one call's range. The refusal's key joins prefix, range and
// result: 5000 read as decimal for 0 to 1000 with takes_nearer_end gives 1000 and the key "d0 to
// 1000:1000".
long long ranged(std::set<std::string>& said, const std::string& key_prefix, const char* name, const std::string& value,
                 const parsed_integer& p, long long default_value, long long lo, long long hi, switch_outside outside) {
    if (p.how == verdict::number && p.value >= lo && p.value <= hi) return p.value;
    long long taken = default_value;
    // strtoll gives the nearer end of 64 bits for a number beyond them.
    if (p.how != verdict::no_number && outside == switch_outside::takes_nearer_end) taken = p.value < lo ? lo : hi;
    const std::string range = integer_range(lo, hi);
    refuse(said, key_prefix + range + ":" + std::to_string(taken), name, value,
           p.how == verdict::no_number ? verdict::no_number : verdict::huge, range, std::to_string(taken));
    return taken;
}

// The lock is held through parsing and reporting, since both the cached form and the set of said
// lines may change here.
long long integer_switch(const char* name, long long default_value, long long lo, long long hi, int base,
                         switch_outside outside) {
    std::lock_guard<std::mutex> hold(s_lock);
    reading& r = read_once_locked(name);
    if (!r.set || r.value.empty()) return default_value;
    parsed_integer& p = base == 10 ? r.decimal : r.literal;
    if (p.how == verdict::none) p = parse_integer(r.value, base);
    return ranged(r.said, base == 10 ? "d" : "i", name, r.value, p, default_value, lo, hi, outside);
}

// %g drops trailing zeros, so 0.5 is shown as "0.5" and 4.0 as "4".
std::string real_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

bool switch_present(const char* name) { return read_once(name).set; }

bool switch_given(const char* name) {
    const reading& r = read_once(name);
    return r.set && !r.value.empty();
}

// An empty value counts as on: index 0 of an empty std::string is the terminating null, not '0'.
// Only the first character decides, so "0.5" and "01" are both off.
bool switch_on_unless_zero(const char* name) {
    const reading& r = read_once(name);
    return !r.set || r.value[0] != '0';
}

long long switch_number(const char* name, long long default_value, long long lo, long long hi, switch_outside outside) {
    return integer_switch(name, default_value, lo, hi, 10, outside);
}

long long switch_integer(const char* name, long long default_value, long long lo, long long hi,
                         switch_outside outside) {
    return integer_switch(name, default_value, lo, hi, 0, outside);
}

namespace {

// Takes the same course as integer_switch, with zero_too letting 0 pass although it lies outside
// lo to hi. For 0.25 to 4, a value of 0 is returned as it is, while 0.1 is refused with the range
// shown as "0 or 0.25 to 4".
double real_switch(const char* name, double default_value, double lo, double hi, bool zero_too,
                   switch_outside outside) {
    std::lock_guard<std::mutex> hold(s_lock);
    reading& r = read_once_locked(name);
    if (!r.set || r.value.empty()) return default_value;
    if (r.real.how == verdict::none) r.real = parse_real(r.value);
    const parsed_real& p = r.real;
    if (p.how == verdict::number && ((p.value >= lo && p.value <= hi) || (zero_too && p.value == 0))) return p.value;
    double taken = default_value;
    if (p.how != verdict::no_number && outside == switch_outside::takes_nearer_end) taken = p.value < lo ? lo : hi;
    const std::string range = (zero_too ? "0 or " : "") + real_text(lo) + " to " + real_text(hi);
    refuse(r.said, "r" + range + ":" + real_text(taken), name, r.value, p.how, range, real_text(taken));
    return taken;
}

}  // namespace

double switch_real(const char* name, double default_value, double lo, double hi, switch_outside outside) {
    return real_switch(name, default_value, lo, hi, false, outside);
}

double switch_real_or_zero(const char* name, double default_value, double lo, double hi) {
    return real_switch(name, default_value, lo, hi, true, switch_outside::takes_default);
}

// Parses afresh at each call; the lock is needed only for the shared set of said lines. Name and
// value are part of the key, so a changed text that is refused gets a line of its own.
long long switch_integer_text(const char* name, const char* text, long long default_value, long long lo, long long hi,
                              switch_outside outside) {
    if (!text || !*text) return default_value;
    const std::string value = text;
    const parsed_integer p = parse_integer(value, 0);
    std::lock_guard<std::mutex> hold(s_lock);
    return ranged(said_for_texts(), std::string(name) + "=" + value + ":", name, value, p, default_value, lo, hi,
                  outside);
}

// Null means unset; a variable set to nothing gives an empty string instead.
const char* switch_text(const char* name) {
    const reading& r = read_once(name);
    return r.set ? r.value.c_str() : nullptr;
}
