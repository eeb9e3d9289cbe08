// What the diagnostics' tests share: a clock of the test's own and a child
// process with chosen switches, started from a fresh process before
// anything reads them.
#pragma once

#include "patches/clocks.h"
#include "patches/static_init.h"
#include "tests/patches/sandbox.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace diag_test {

inline timespec s_now;
inline timespec fake_now() { return s_now; }
// Both clocks read t: the source stands at 100 s + t, the launch time at
// 100 s and the log clock's epoch is taken at t = 0.
inline void at_time(double t) { s_now = {long(100 + t), long((t - long(t)) * 1e9 + 0.5)}; }

inline vlyn_test::child_result with_switches(std::vector<std::pair<const char*, const char*>> vars,
                                             std::function<void()> body, int deadline_ms = 20000) {
    vlyn_test::child_options o;
    o.deadline_ms = deadline_ms;
    o.body = [&]() -> int {
        for (auto& v : vars) setenv(v.first, v.second, 1);
        vlyn_set_clock_source(fake_now);
        g_vlyn_t0 = 100.0;
        at_time(0);
        pad_now();
        patch_test::reset();
        body();
        return 0;
    };
    return vlyn_test::run_child(o);
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace diag_test
