// The guest space of the graphics core's tests: the test title's layout
// (guest RAM, the contiguous window, the NV2A aperture and the holes
// between them), built once per process without its GPU threads, and small
// helpers to read and write its words.
#pragma once

#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/gpu_thread.h"
#include "program/address_space.h"
#include "tests/support/capture.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace gpu_test {

// Built at the first call; the switches of the walk and the executor are
// read later, at the first walk.
inline void space() {
    static const bool built = [] {
        static const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        vlyn_test::stderr_capture quiet;
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) abort();
        recomp_set_guest_base(xbox_GetMemoryOffset());
        // The tests walk and execute on their own thread: the GPU thread,
        // which would walk and report beside them, is stopped.
        if (!nv2a_gpu_threads_stop(60000)) abort();
        return true;
    }();
    (void)built;
}

inline uint32_t word(uint32_t address) { return recomp_load32(address); }
inline void put(uint32_t address, uint32_t value) { recomp_store32(address, value); }
inline void put_words(uint32_t address, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); i++) put(address + 4 * uint32_t(i), words[i]);
}

}  // namespace gpu_test
