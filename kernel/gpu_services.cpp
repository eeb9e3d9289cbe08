#include "kernel/gpu_services.h"

#include <atomic>

namespace {
// Written once at start-up; the GPU thread mirrors the record's field.
std::atomic<uint32_t> s_record, s_source, s_target;
}

void xbox_Nv2aMirrorFence(uint32_t record, uint32_t source, uint32_t target) {
    s_source.store(source, std::memory_order_relaxed);
    s_target.store(target, std::memory_order_relaxed);
    s_record.store(record, std::memory_order_release);
}
