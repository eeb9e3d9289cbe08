#include "gpu/display.h"

#include <atomic>

namespace {
std::atomic<int> s_wide_scene{0};
}

void nv2a_set_wide_scene(int on) { s_wide_scene.store(on ? 1 : 0, std::memory_order_relaxed); }
int nv2a_wide_scene() { return s_wide_scene.load(std::memory_order_relaxed); }
