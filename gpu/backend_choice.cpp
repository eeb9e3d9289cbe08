#include "gpu/backend_choice.h"

#include <atomic>

namespace {
// Handed over by main before the GPU thread starts; read by the GPU thread.
std::atomic<const uint8_t*> s_seed;
std::atomic<size_t> s_seed_length;
}  // namespace

void nv2a_set_shader_seed(const uint8_t* seed, size_t length) {
    s_seed_length.store(length, std::memory_order_relaxed);
    s_seed.store(seed, std::memory_order_release);
}

const uint8_t* nv2a_shader_seed(size_t* length) {
    const uint8_t* seed = s_seed.load(std::memory_order_acquire);
    if (length) *length = s_seed_length.load(std::memory_order_relaxed);
    return seed;
}
