// SMAA's pass texts and lookup images, as far as the tree has them: none of
// its own, and whatever a test handed over.
#include "render/smaa_sources.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<const nv2a_smaa_given*> s_given{nullptr};

}  // namespace

void nv2a_smaa_give(const nv2a_smaa_given* given) { s_given.store(given, std::memory_order_release); }

char* nv2a_smaa_glsl_source(int pass, int fragment) {
    const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire);
    if (!g || pass < 0 || pass > 2) return nullptr;
    const char* text = fragment ? g->fragment[pass] : g->vertex[pass];
    return text ? strdup(text) : nullptr;
}

const uint8_t* nv2a_smaa_area() {
    const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire);
    return g ? g->area : nullptr;
}

const uint8_t* nv2a_smaa_search() {
    const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire);
    return g ? g->search : nullptr;
}
