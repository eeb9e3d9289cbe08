// A window for tests of the code that shows frames and asks the window for
// preferences: it fills the graphics core's window services, keeps a copy of
// every submitted frame and counts presentations; its preferences, whether it
// is open and whether the user asked to close it are set by the test. One is
// installed at a time; destroying it puts "no window" back. Frames may be
// submitted from any thread.
#pragma once

#include "gpu/nv2a_hooks.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vlyn_test {

struct fake_frame {
    int width, height;
    std::vector<uint8_t> pixels;  // 4 bytes a pixel, blue-green-red-alpha
};

class fake_window;
inline fake_window* g_fake_window = nullptr;

class fake_window {
public:
    std::atomic<int> open{1}, close_asked{0};
    std::atomic<int> pref_widescreen{0}, pref_smaa{0}, pref_msaa{0};
    std::atomic<int> presents{0}, switched_to_gl{0};
    // Whether the window offers a Metal layer (the desktop's Metal view);
    // switching to OpenGL takes it away, as the window does.
    std::atomic<int> metal_layer{0};
    std::atomic<int> visible{1}, refresh_hz{0};

    fake_window() {
        g_fake_window = this;
        static const nv2a_window_services k_services = {
            [] { return g_fake_window->pref_widescreen.load(); },
            [] { return g_fake_window->pref_smaa.load(); },
            [] { return g_fake_window->pref_msaa.load(); },
            [] { return g_fake_window->open.load(); },
            []() -> void* { return g_fake_window->metal_layer.load() ? &g_fake_window->metal_layer : nullptr; },
            [](const uint8_t* pixels, int width, int height) { g_fake_window->submit(pixels, width, height); },
            [] { g_fake_window->presents++; },
            [] { return g_fake_window->close_asked.load(); },
            [] {
                g_fake_window->switched_to_gl++;
                g_fake_window->metal_layer = 0;
            },
            [] { return g_fake_window->visible.load(); },
            [] { return g_fake_window->refresh_hz.load(); },
            [] {},
        };
        nv2a_set_window_services(&k_services);
    }
    ~fake_window() {
        nv2a_set_window_services(nullptr);
        g_fake_window = nullptr;
    }
    fake_window(const fake_window&) = delete;
    fake_window& operator=(const fake_window&) = delete;

    std::vector<fake_frame> frames() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return frames_;
    }

private:
    // As the window does: ignored while closed or for a size that is not
    // positive.
    void submit(const uint8_t* pixels, int width, int height) {
        if (!open.load() || width <= 0 || height <= 0 || !pixels) return;
        std::lock_guard<std::mutex> hold(mutex_);
        frames_.push_back({width, height, {pixels, pixels + size_t(width) * size_t(height) * 4}});
    }

    mutable std::mutex mutex_;
    std::vector<fake_frame> frames_;
};

}  // namespace vlyn_test
