#include "window/prefs.h"

#include "gpu/backend_choice.h"
#include "host/prefs.h"
#include "host/switches.h"

#include <cstdio>
#include <cstdlib>

std::atomic<int> g_rstick_cam{-1};
std::atomic<int> g_vibration{-1};

namespace {

// The first reading wins over none but never over a menu's change made
// while it read the file.
int cached(std::atomic<int>& value, int (*read)()) {
    int v = value.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    int expected = -1;
    v = read();
    return value.compare_exchange_strong(expected, v, std::memory_order_relaxed) ? v : expected;
}

int read_rstick_camera() {
    const host_prefs prefs = host_prefs::standard();
    // A value of another type reads as absent, and so as on.
    if (!prefs.get_bool("rstickCamera").value_or(true)) return 0;
    return prefs.get_bool("rstickTracking").value_or(false) ? 2 : 1;
}

int read_vibration() { return host_prefs::standard().get_bool("vibration").value_or(true) ? 1 : 0; }

// The scales the Resolution menu offers and stores, and the one taken when
// "glScale" is absent, 0, or holds anything else.
constexpr long long k_pref_scale_min = 1, k_pref_scale_max = 6, k_pref_scale_default = 2;
std::atomic<bool> s_pref_scale_said{false};

int preferred_scale() {
    const long long stored = host_prefs::standard().get_int("glScale").value_or(0);
    if (stored == 0) return int(k_pref_scale_default);
    if (stored >= k_pref_scale_min && stored <= k_pref_scale_max) return int(stored);
    if (!s_pref_scale_said.exchange(true, std::memory_order_relaxed))
        fprintf(stderr, "  [WIN] the preference glScale=%lld is outside %lld to %lld: %lld is taken instead\n", stored,
                k_pref_scale_min, k_pref_scale_max, k_pref_scale_default);
    return int(k_pref_scale_default);
}

}  // namespace

int nv_window_pref_scale() {
    // Not a switch: the run writes the variable back for the graphics core
    // and for relaunches, so it is read as it is now, by the graphics core's
    // own rule.
    // A value it refuses gives what an unset one gives: the preference.
    const char* v = getenv("RECOMP_GL_SCALE");
    if (v && *v)
        return int(switch_integer_text("RECOMP_GL_SCALE", v, preferred_scale(), k_gl_scale_min, k_gl_scale_max,
                                       switch_outside::takes_nearer_end));
    return preferred_scale();
}

int nv_window_pref_widescreen() { return host_prefs::standard().get_bool("widescreen").value_or(false) ? 1 : 0; }

int nv_window_pref_metal() { return host_prefs::standard().get_string("renderer").value_or("") == "opengl" ? 0 : 1; }

int nv_window_pref_smaa() { return host_prefs::standard().get_bool("smaa").value_or(false) ? 1 : 0; }

int nv_window_pref_msaa() {
    const long long m = host_prefs::standard().get_int("msaa").value_or(0);
    return m == 2 || m == 4 || m == 8 ? int(m) : 0;
}

int nv_window_pref_rstick_camera() { return cached(g_rstick_cam, read_rstick_camera); }
int nv_window_pref_vibration() { return cached(g_vibration, read_vibration); }
