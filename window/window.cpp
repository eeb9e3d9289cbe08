#include "window/window.h"

#include <cstdlib>

namespace {

int clamp_scale(long n) { return n < 2 ? 1 : n > 6 ? 6 : int(n); }

}  // namespace

int nv_window_pref_scale() {
    const char* v = getenv("RECOMP_GL_SCALE");
    if (v && *v) return clamp_scale(strtol(v, nullptr, 10));
    // Preferences come with the window's menus; until then glScale is absent.
    return 2;
}

// No window can be opened yet: the run goes on offscreen.
int nv_window_prepare(int, int, const char*) { return 0; }
void nv_window_pump() {}
int nv_window_should_close() { return 0; }
int nv_window_is_open() { return 0; }
