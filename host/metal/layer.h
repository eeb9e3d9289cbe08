// The stand-in's layer for a view that a renderer presents into: a device,
// a drawable size and contents scale, a pixel format (BGRA8), the
// framebuffer-only and opaque flags and display sync; a pool of three
// drawables (textures of the drawable size); the next drawable, which
// blocks while all three are taken and gives none after a second, as the
// desktop's does; presenting once a command buffer has run, plainly or
// after a minimum time on screen; presented handlers told when the picture
// was shown (0 for one that never was).
//
// A presented drawable goes to the display sink its owner sets (the window's
// view, or a test display), which shows it and hands it back with the time
// it was shown. Without a sink a drawable counts as shown the moment its
// command buffer completes.
#pragma once

#include "host/metal.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class host_mtl_layer;

class host_mtl_drawable {
public:
    host_mtl_texture* texture() const { return texture_; }
    host_mtl_layer* layer() const { return layer_; }
    // Called once with the drawable and the time (seconds of the monotonic
    // clock) the picture was shown, 0 when it never was; on the sink's
    // thread.
    void add_presented_handler(std::function<void(host_mtl_drawable*, double)> handler);
    // Shows the drawable once the command buffer has run (call before its
    // commit), at the earliest min_seconds after the previous picture came
    // on screen when that is above 0.
    void present(host_mtl_command_buffer* buffer, double min_seconds = 0);
    // The minimum the presenter asked for (for the sink).
    double min_duration() const { return min_; }
    // A drawable given up without being presented goes back to the pool;
    // its presented handlers hear 0.
    void discard();

private:
    friend class host_mtl_layer;
    host_mtl_layer* layer_ = nullptr;
    host_mtl_texture* texture_ = nullptr;
    bool taken_ = false;
    double min_ = 0;
    std::vector<std::function<void(host_mtl_drawable*, double)>> handlers_;
};

class host_mtl_layer {
public:
    host_mtl_layer();
    ~host_mtl_layer();
    host_mtl_layer(const host_mtl_layer&) = delete;
    host_mtl_layer& operator=(const host_mtl_layer&) = delete;

    void set_device(host_mtl_device* device);
    host_mtl_device* device() const;
    void set_pixel_format(host_mtl_format format);
    host_mtl_format pixel_format() const;
    void set_framebuffer_only(bool on);
    bool framebuffer_only() const;
    void set_opaque(bool on);
    bool opaque() const;
    void set_display_sync(bool on);
    bool display_sync() const;
    void set_contents_scale(double scale);
    double contents_scale() const;
    // In pixels; drawables made from now on have this size.
    void set_drawable_size(double width, double height);
    void drawable_size(double* width, double* height) const;

    // A free drawable of the current size, waiting while all three are
    // taken; null after a second without one, or without a device.
    host_mtl_drawable* next_drawable();
    // How long next_drawable waits (tests shorten it).
    void set_drawable_timeout_ms(uint32_t ms);
    // Drawables taken and not yet given back.
    int drawables_taken() const;

    // Where presented drawables go; null shows them at once. The sink is
    // called on the thread that completed the command buffer, and must give
    // each drawable back through presented, from any thread.
    void set_display_sink(std::function<void(host_mtl_drawable*)> sink);
    // The sink has shown the drawable at time t (0: never shown): its
    // handlers run here, then it returns to the pool.
    void presented(host_mtl_drawable* drawable, double t);

private:
    friend class host_mtl_drawable;
    void hand_to_sink(host_mtl_drawable* drawable);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    host_mtl_device* device_ = nullptr;
    host_mtl_format format_ = host_mtl_format::bgra8;
    bool framebuffer_only_ = true, opaque_ = false, display_sync_ = true;
    double scale_ = 1, width_ = 0, height_ = 0;
    uint32_t timeout_ms_ = 1000;
    host_mtl_drawable pool_[3];
    std::function<void(host_mtl_drawable*)> sink_;
};

// A display for tests: a layer's sink that shows each drawable at once
// (time: the next refresh of its rate after now, and not before the
// previous picture's time plus the drawable's minimum) unless held; held
// drawables wait until the test shows them with a time of its choice.
class host_mtl_test_display {
public:
    explicit host_mtl_test_display(host_mtl_layer* layer);
    ~host_mtl_test_display();
    void set_refresh_hz(int hz);
    void hold(bool on);
    int held() const;
    // Shows the oldest held drawable at time t (0: never shown); false when
    // none waits.
    bool show_next(double t);
    // Every held drawable shown at now's refresh, and those presented while
    // they are, in the order they came.
    void release_all();
    uint64_t shown() const;
    double last_time() const;
    // Called with each drawable as it is shown (not for never-shown ones),
    // before it goes back: its texture holds the picture then.
    void set_on_show(std::function<void(host_mtl_drawable*, double)> on_show);

private:
    double show_time(double min);
    void show(host_mtl_drawable* d, double t);
    host_mtl_layer* layer_;
    std::function<void(host_mtl_drawable*, double)> on_show_;
    mutable std::mutex mu_;
    std::deque<host_mtl_drawable*> held_;
    bool hold_ = false;
    bool releasing_ = false;  // release_all showing what was held
    int hz_ = 60;
    double last_ = 0;
    uint64_t shown_ = 0;
};
