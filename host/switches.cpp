#include "host/switches.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct reading {
    bool set;
    std::string value;
};

// Names are few and read rarely (call sites on hot paths cache the answer),
// so one lock over one map is enough. Entries are never erased: the texts
// handed out stay valid.
std::mutex s_lock;
std::unordered_map<std::string, reading>& readings() {
    static auto* map = new std::unordered_map<std::string, reading>;
    return *map;
}

const reading& read_once(const char* name) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto [it, fresh] = readings().try_emplace(name);
    if (fresh) {
        const char* v = getenv(name);
        it->second.set = v != nullptr;
        if (v) it->second.value = v;
    }
    return it->second;
}

}  // namespace

bool switch_present(const char* name) { return read_once(name).set; }

bool switch_given(const char* name) {
    const reading& r = read_once(name);
    return r.set && !r.value.empty();
}

bool switch_on_unless_zero(const char* name) {
    const reading& r = read_once(name);
    return !r.set || r.value[0] != '0';
}

long switch_number(const char* name, long default_value) {
    const reading& r = read_once(name);
    if (!r.set || r.value.empty()) return default_value;
    return strtol(r.value.c_str(), nullptr, 10);
}

long long switch_integer(const char* name, long long default_value) {
    const reading& r = read_once(name);
    if (!r.set || r.value.empty()) return default_value;
    return strtoll(r.value.c_str(), nullptr, 0);
}

const char* switch_text(const char* name) {
    const reading& r = read_once(name);
    return r.set ? r.value.c_str() : nullptr;
}
