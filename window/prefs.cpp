#include "window/prefs.h"

#include "host/prefs.h"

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

}  // namespace

int nv_window_pref_rstick_camera() { return cached(g_rstick_cam, read_rstick_camera); }
int nv_window_pref_vibration() { return cached(g_vibration, read_vibration); }
