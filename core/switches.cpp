/*
 * Looks the environment up afresh at each call; an empty value counts as present and on, but not
 * as given.
 */
#include "core/switches.h"

#include <cstdlib>

bool switch_present(const char* name) { return getenv(name) != nullptr; }

bool switch_given(const char* name) {
    const char* v = getenv(name);
    return v && *v;
}

bool switch_on_unless_zero(const char* name) {
    const char* v = getenv(name);
    return !v || v[0] != '0';
}

long switch_number(const char* name, long default_value) {
    const char* v = getenv(name);
    if (!v || !*v) return default_value;
    // Text without leading digits gives 0, not the default.
    return strtol(v, nullptr, 10);
}
