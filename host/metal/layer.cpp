/*
 * Lends textures from a fixed pool and takes each back once its picture was shown or dropped. A
 * drawable goes from next_drawable through present to the command buffer's completion, then
 * through hand_to_sink to the display sink, and ends in presented, which runs the handlers, frees
 * the slot and wakes waiters. The layer's mu_ guards its settings, sink and taken flags; the test
 * display has its own mu_ for its queue and times. Sinks and handlers are called with neither
 * mutex held, so they may call back in.
 */
#include "host/metal/layer.h"

#include "host/clock.h"

#include <chrono>
#include <cmath>

namespace {
double now_seconds() { return double(host_monotonic_ns()) / 1e9; }
}  // namespace

void host_mtl_drawable::add_presented_handler(std::function<void(host_mtl_drawable*, double)> handler) {
    // The list shares the layer's mutex because presented swaps it out under that lock.
    std::lock_guard<std::mutex> lock(layer_->mu_);
    handlers_.push_back(std::move(handler));
}

void host_mtl_drawable::present(host_mtl_command_buffer* buffer, double min_seconds) {
    // A negative or NaN minimum fails the comparison and becomes 0.
    min_ = min_seconds > 0 ? min_seconds : 0;
    // Without a buffer no completion would ever return the drawable, so it goes back at once.
    if (!buffer) {
        discard();
        return;
    }
    // The handler keeps a bare pointer into the layer's pool, so the layer must outlive the
    // buffer's completion.
    buffer->add_completed_handler([this](host_mtl_command_buffer*) { layer_->hand_to_sink(this); });
}

void host_mtl_drawable::discard() { layer_->presented(this, 0); }

host_mtl_layer::host_mtl_layer() {
    for (host_mtl_drawable& d : pool_) d.layer_ = this;
}

host_mtl_layer::~host_mtl_layer() {
    for (host_mtl_drawable& d : pool_) host_mtl_release(d.texture_);
}

void host_mtl_layer::set_device(host_mtl_device* device) {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes effect at the following next_drawable, which compares each texture's device; drawables
    // already lent keep their texture.
    device_ = device;
}
host_mtl_device* host_mtl_layer::device() const {
    std::lock_guard<std::mutex> lock(mu_);
    return device_;
}
void host_mtl_layer::set_pixel_format(host_mtl_format format) {
    std::lock_guard<std::mutex> lock(mu_);
    format_ = format;
}
host_mtl_format host_mtl_layer::pixel_format() const {
    std::lock_guard<std::mutex> lock(mu_);
    return format_;
}
void host_mtl_layer::set_framebuffer_only(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    framebuffer_only_ = on;
}
bool host_mtl_layer::framebuffer_only() const {
    std::lock_guard<std::mutex> lock(mu_);
    return framebuffer_only_;
}
void host_mtl_layer::set_opaque(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    opaque_ = on;
}
bool host_mtl_layer::opaque() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opaque_;
}
void host_mtl_layer::set_display_sync(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    display_sync_ = on;
}
bool host_mtl_layer::display_sync() const {
    std::lock_guard<std::mutex> lock(mu_);
    return display_sync_;
}
void host_mtl_layer::set_contents_scale(double scale) {
    std::lock_guard<std::mutex> lock(mu_);
    scale_ = scale;
}
double host_mtl_layer::contents_scale() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scale_;
}
void host_mtl_layer::set_drawable_size(double width, double height) {
    std::lock_guard<std::mutex> lock(mu_);
    width_ = width, height_ = height;
}
void host_mtl_layer::drawable_size(double* width, double* height) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (width) *width = width_;
    if (height) *height = height_;
}
void host_mtl_layer::set_drawable_timeout_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ms_ = ms;
}
int host_mtl_layer::drawables_taken() const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // A drawable whose presented handlers are still running counts as taken.
    for (const host_mtl_drawable& d : pool_) n += d.taken_;
    return n;
}
void host_mtl_layer::set_display_sink(std::function<void(host_mtl_drawable*)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

host_mtl_drawable* host_mtl_layer::next_drawable() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!device_) return nullptr;
    host_mtl_drawable* d = nullptr;
    // Leaves d at the first free slot whenever it returns true, so d needs no null check after the
    // wait.
    auto free_one = [&] {
        for (host_mtl_drawable& p : pool_)
            if (!p.taken_) {
                d = &p;
                return true;
            }
        return false;
    };
    // The condition is tested before sleeping, so a free slot is lent at once. The wait gives up
    // mu_, letting presented free a slot and setters change the size or format, which are
    // therefore read afterwards.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms_), free_one)) return nullptr;
    // Fractions are cut and an empty size becomes one pixel: 1280.5 by 0 gives 1280 by 1.
    const uint32_t w = uint32_t(std::max(1.0, std::floor(width_))), h = uint32_t(std::max(1.0, std::floor(height_)));
    if (!d->texture_ || d->texture_->width() != w || d->texture_->height() != h || d->texture_->format() != format_ ||
        d->texture_->device() != device_) {
        host_mtl_texture_desc desc;
        desc.format = format_;
        desc.width = w, desc.height = h;
        desc.storage = host_mtl_storage::private_;
        desc.usage = k_host_mtl_render_target | (framebuffer_only_ ? 0 : k_host_mtl_shader_read);
        host_mtl_texture* t = device_->new_texture(desc);
        // Nothing in the slot has changed yet, so a failed allocation leaves it free with its old
        // texture.
        if (!t) return nullptr;
        host_mtl_release(d->texture_);
        d->texture_ = t;
    }
    d->taken_ = true;
    d->min_ = 0;
    d->handlers_.clear();
    return d;
}

void host_mtl_layer::hand_to_sink(host_mtl_drawable* drawable) {
    std::function<void(host_mtl_drawable*)> sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The sink is copied so that it runs unlocked: it may call presented directly, which locks
        // mu_ again.
        sink = sink_;
    }
    if (sink)
        sink(drawable);
    else
        presented(drawable, now_seconds());
}

void host_mtl_layer::presented(host_mtl_drawable* drawable, double t) {
    std::vector<std::function<void(host_mtl_drawable*, double)>> handlers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A drawable returned a second time is ignored, so its handlers do not run again.
        if (!drawable->taken_) return;
        handlers.swap(drawable->handlers_);
    }
    // The slot stays taken while the handlers run, so next_drawable cannot lend its texture to
    // someone else meanwhile.
    for (auto& h : handlers) h(drawable, t);
    {
        std::lock_guard<std::mutex> lock(mu_);
        drawable->taken_ = false;
    }
    cv_.notify_all();
}

host_mtl_test_display::host_mtl_test_display(host_mtl_layer* layer) : layer_(layer) {
    layer_->set_display_sink([this](host_mtl_drawable* d) {
        double t = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Behind the held ones while they are being shown, as a display
            // shows pictures in the order they came.
            if (hold_ || releasing_) {
                held_.push_back(d);
                return;
            }
            // The time is fixed under the lock, so drawables completing on several threads each
            // follow the previous one's time. show comes after the unlock because it takes mu_
            // itself.
            t = show_time(d->min_duration());
            shown_++;
        }
        show(d, t);
    });
}

host_mtl_test_display::~host_mtl_test_display() {
    // The sink goes first so that no new drawable joins the queue; release_all then returns those
    // still held to the pool.
    layer_->set_display_sink(nullptr);
    release_all();
}

void host_mtl_test_display::set_refresh_hz(int hz) {
    std::lock_guard<std::mutex> lock(mu_);
    hz_ = hz;
}
void host_mtl_test_display::hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
}
int host_mtl_test_display::held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(held_.size());
}
uint64_t host_mtl_test_display::shown() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
}
double host_mtl_test_display::last_time() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
}

// Under mu_.
double host_mtl_test_display::show_time(double min) {
    // With last_ 10.0, min 0.04 and now 10.01, t is 10.04; at 60 Hz that is 602.4 refreshes,
    // rounded up to 603, so 10.05. A rate of 0 or less skips the rounding.
    double t = std::max(now_seconds(), last_ > 0 ? last_ + min : 0.0);
    if (hz_ > 0) t = std::ceil(t * hz_) / hz_;
    last_ = t;
    return t;
}

bool host_mtl_test_display::show_next(double t) {
    host_mtl_drawable* d;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_.empty()) return false;
        d = held_.front();
        held_.pop_front();
        // A picture never shown leaves last_ alone, so the next minimum still counts from the last
        // one on screen.
        if (t > 0) last_ = t, shown_++;
    }
    show(d, t);
    return true;
}

void host_mtl_test_display::release_all() {
    for (;;) {
        host_mtl_drawable* d;
        double t;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Stays true while show runs unlocked, even for the last drawable, so one arriving
            // then is queued and picked up by the next round.
            releasing_ = !held_.empty();
            if (!releasing_) return;
            d = held_.front();
            held_.pop_front();
            t = show_time(d->min_duration());
            shown_++;
        }
        show(d, t);
    }
}

void host_mtl_test_display::set_on_show(std::function<void(host_mtl_drawable*, double)> on_show) {
    std::lock_guard<std::mutex> lock(mu_);
    on_show_ = std::move(on_show);
}

void host_mtl_test_display::show(host_mtl_drawable* d, double t) {
    std::function<void(host_mtl_drawable*, double)> f;
    // For a time of 0 f stays empty, and only the layer hears of the drawable.
    if (t > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        f = on_show_;
    }
    if (f) f(d, t);
    layer_->presented(d, t);
}
