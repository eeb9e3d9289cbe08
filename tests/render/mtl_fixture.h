// The Metal back end on the GPU stand-in: a device made for the test, put in
// as the system's default, with the debug layer failing the test on any
// misuse. The back end's state is once per process: every test that starts
// it runs in a fresh process.
#pragma once

#include "host/metal.h"
#include "render/mtl_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vlyn_test {

inline void fail_on_misuse(const char* text) { ADD_FAILURE() << "the debug layer: " << text; }

// The device (kept for the process) and the table, started; null device
// when init failed.
// It records what it runs (the tests read its passes and compiles).
inline host_mtl_device* metal_device(const host_mtl_caps& caps = {}) {
    auto* dev = new host_mtl_device("test GPU", caps);
    dev->set_recording(true);
    host_mtl_set_system_device(dev);
    host_mtl_set_misuse_hook(fail_on_misuse);
    return dev;
}

inline host_mtl_device* start_metal(const host_mtl_caps& caps = {}) {
    host_mtl_device* dev = metal_device(caps);
    return nv2a_gfx_metal()->init() == 1 ? dev : nullptr;
}

// The whole colour of a target as RGBA rows top first.
inline std::vector<uint32_t> target_pixels(uint32_t target, uint32_t w, uint32_t h) {
    std::vector<uint32_t> bottom_up(size_t(w) * h), out(size_t(w) * h);
    if (nv2a_gfx_metal()->target_read(target, 0, 0, w, h, 0, bottom_up.data()) != 1) return {};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) out[size_t(y) * w + x] = bottom_up[size_t(h - 1 - y) * w + x];
    return out;
}

constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

}  // namespace vlyn_test
