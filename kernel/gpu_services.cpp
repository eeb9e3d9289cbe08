#include "kernel/gpu_services.h"

#include <atomic>

namespace {
// Written once at start-up, read by the GPU thread.
std::atomic<uint32_t> s_record, s_source, s_target;
}

void xbox_Nv2aMirrorFence(uint32_t record, uint32_t source, uint32_t target) {
    s_source.store(source, std::memory_order_relaxed);
    s_target.store(target, std::memory_order_relaxed);
    s_record.store(record, std::memory_order_release);
}

nv2a_mirror_fence xbox_Nv2aMirrorFenceGet() {
    uint32_t record = s_record.load(std::memory_order_acquire);
    return {record, s_source.load(std::memory_order_relaxed), s_target.load(std::memory_order_relaxed)};
}
