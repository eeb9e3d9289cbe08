// The OpenGL back end's calls through host_gl(), seen from a test: a log
// that wraps every entry of the table to record each call with its
// arguments ("Enable(2884)") and then makes it, and stubs that replace
// every entry by one that does nothing (for benchmarks of the back end's
// own work). Both put the table back as they found it when they end. One
// log is active at a time; GPU-thread code only (no lock).
#pragma once

#include "host/gl_context.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace vlyn_test {

namespace gl_calls_detail {

enum : int {
#define VLYN_GL_INDEX(name) k_##name,
    HOST_GL_ENTRIES(VLYN_GL_INDEX)
#undef VLYN_GL_INDEX
};

inline const char* const k_names[] = {
#define VLYN_GL_NAME(name) #name,
    HOST_GL_ENTRIES(VLYN_GL_NAME)
#undef VLYN_GL_NAME
};

template <typename T>
void put(std::string& out, T v) {
    if constexpr (std::is_pointer_v<T>) {
        out += std::to_string(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        char b[32];
        snprintf(b, sizeof b, "%g", double(v));
        out += b;
    } else {
        out += std::to_string(static_cast<long long>(v));
    }
}

template <typename... A>
std::string text(const char* name, A... args) {
    std::string out = name;
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, put(out, args)), ...);
    out += ')';
    return out;
}

inline std::vector<std::string>*& active() {
    static std::vector<std::string>* s_log = nullptr;
    return s_log;
}

template <int I, typename F>
struct entry;
template <int I, typename R, typename... A>
struct entry<I, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;
    static R logged(A... args) {
        if (std::vector<std::string>* log = active()) log->push_back(text(k_names[I], args...));
        return real(args...);
    }
    static R nothing(A...) {
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

}  // namespace gl_calls_detail

// The text a call is logged as: gl_call("Scissor", 2, 3, 8, 4) is
// "Scissor(2, 3, 8, 4)".
template <typename... A>
std::string gl_call(const char* name, A... args) {
    return gl_calls_detail::text(name, args...);
}

class gl_call_log {
public:
    // Wraps the entries as they are now (a test may have replaced some).
    gl_call_log() {
        saved_ = host_gl();
        gl_calls_detail::active() = &calls_;
#define VLYN_GL_WRAP(name)                                                                              \
    gl_calls_detail::entry<gl_calls_detail::k_##name, decltype(host_gl_api::name)>::real = saved_.name; \
    host_gl().name = gl_calls_detail::entry<gl_calls_detail::k_##name, decltype(host_gl_api::name)>::logged;
        HOST_GL_ENTRIES(VLYN_GL_WRAP)
#undef VLYN_GL_WRAP
    }
    ~gl_call_log() {
        host_gl() = saved_;
        gl_calls_detail::active() = nullptr;
    }
    gl_call_log(const gl_call_log&) = delete;
    gl_call_log& operator=(const gl_call_log&) = delete;

    const std::vector<std::string>& calls() const { return calls_; }
    void clear() { calls_.clear(); }
    // The calls of one entry.
    int count(const std::string& name) const {
        int n = 0;
        for (const std::string& c : calls_)
            if (c.compare(0, name.size() + 1, name + "(") == 0) ++n;
        return n;
    }

private:
    host_gl_api saved_;
    std::vector<std::string> calls_;
};

// Every entry does nothing (and answers 0) while it lives.
class gl_stubs {
public:
    gl_stubs() {
        saved_ = host_gl();
#define VLYN_GL_STUB(name) \
    host_gl().name = gl_calls_detail::entry<gl_calls_detail::k_##name, decltype(host_gl_api::name)>::nothing;
        HOST_GL_ENTRIES(VLYN_GL_STUB)
#undef VLYN_GL_STUB
    }
    ~gl_stubs() { host_gl() = saved_; }
    gl_stubs(const gl_stubs&) = delete;
    gl_stubs& operator=(const gl_stubs&) = delete;

private:
    host_gl_api saved_;
};

}  // namespace vlyn_test
