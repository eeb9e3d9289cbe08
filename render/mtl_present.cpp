// The Metal present on the GPU thread, the hand-off slots, the presenter
// thread, the minimum time on screen and the measure of how long frames
// stayed there.
#include "render/mtl_present.h"

#include "gpu/display.h"
#include "gpu/nv2a_hooks.h"
#include "host/clock.h"
#include "host/metal.h"
#include "host/metal/layer.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "render/mtl_internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The picture's size and wide settings are stored beside its pixels when the frame is copied, so
// the presenter letterboxes each frame by its own values even if the GPU thread has since moved on
// to another size. The aspect counts only when wide is non-zero.
struct shown_slot {
    host_mtl_texture* texture;
    uint32_t width, height;
    int32_t wide;
    double aspect;
};

// Written by the GPU thread only for slots that are neither the newest nor
// busy, read by the presenter only for the one it marked busy; the choice
// and the hand-over are under g_shown_mu.
shown_slot g_shown[3];
// Made once and never destroyed: the presenter still waits on them while
// the process ends.
std::mutex& g_shown_mu = *new std::mutex;
std::condition_variable& g_shown_cv = *new std::condition_variable;
// Slot numbers, -1 for none. At most two of the three slots can be newest and busy at once, which
// always leaves one for the next copy.
int g_shown_new = -1;
int g_shown_busy = -1;
// Goes up by one with each hand-over. The presenter compares it with the last value it handled,
// both to know there is work and to count the frames it missed.
uint64_t g_shown_serial = 0;
// Leaves 0 once: to -1 while starting, then to 1 on success. mtl_present starts the thread only
// from 0, so a failed start stays at -1 and is not tried again.
std::atomic<int> g_presenter{0};

// Both threads add to the hidden count: the GPU thread for frames it never handed over, the
// presenter for frames handed over before the window was hidden. No frame is counted by both,
// since the first kind leaves the serial alone.
std::atomic<uint64_t> g_n_presented{0}, g_n_skipped{0}, g_n_hidden{0}, g_n_no_drawable{0};
uint64_t g_n_frames;  // GPU thread

std::mutex& g_pace_mu = *new std::mutex;
uint64_t g_pace[6];
uint64_t g_pace_lost;
double g_pace_last;

// The serial the presenter has finished with, for tests.
std::atomic<uint64_t> s_handled{0};
std::atomic<bool> s_fail_start{false};

host_mtl_layer* window_layer() { return static_cast<host_mtl_layer*>(nv2a_window_metal_layer()); }

// Takes the time in seconds at which a frame reached the screen and files the gap since the
// previous one. Zero or less counts as never shown. The first time only sets the starting point,
// and a time earlier than the last is dropped so that no gap is negative.
void presented(double t) {
    std::lock_guard<std::mutex> lock(g_pace_mu);
    if (t <= 0) {
        g_pace_lost++;
        return;
    }
    if (t < g_pace_last) return;
    if (g_pace_last > 0 && t != g_pace_last) {
        const double d = (t - g_pace_last) * 1000.0;
        // Times of 10.000 and 10.025 give 25 ms, bucket 2, about one and a half 60ths of a second;
        // 16.7 ms falls in bucket 1 and 33.3 ms in bucket 3.
        const int bucket = d < 12 ? 0 : d < 21 ? 1 : d < 29 ? 2 : d < 38 ? 3 : d < 70 ? 4 : 5;
        g_pace[bucket]++;
    }
    g_pace_last = t;
}

// One frame from the newest slot into a drawable; false when no command
// buffer could be made for it.
bool draw_into(host_mtl_drawable* d, const shown_slot& s) {
    host_mtl_command_buffer* cb = mtl_queue()->command_buffer();
    if (!cb) return false;
    host_mtl_pass_desc pass;
    pass.color.texture = d->texture();
    pass.color.load = host_mtl_load::clear;
    pass.color.store = host_mtl_store::store;
    // The clear covers the whole drawable, while the viewport below confines the picture to its
    // box, so the bars around it come out black.
    pass.color.clear[0] = pass.color.clear[1] = pass.color.clear[2] = 0;
    pass.color.clear[3] = 1;
    const double dw = d->texture()->width(), dh = d->texture()->height();
    const mtl_letterbox box = mtl_letterbox_for(dw, dh, s.width, s.height, s.wide, s.aspect);
    if (host_mtl_render_encoder* enc = cb->render_encoder(pass)) {
        enc->set_viewport(box.x, box.y, box.width, box.height, 0, 1);
        enc->set_pipeline(mtl_present_pipeline());
        enc->set_fragment_texture(s.texture, 0);
        enc->set_fragment_sampler(mtl_linear_clamp(), 0);
        enc->draw(host_mtl_primitive::triangle, 0, 3);
        enc->end();
    }
    const double m = present_min_interval();
    static std::atomic<bool> s_first{true};
    if (s_first.exchange(false)) {
        fprintf(stderr,
                "  [MTL] first frame into the window: %.0fx%.0f drawable, picture %.0fx%.0f from a %ux%u frame; at "
                "least %.1f ms a frame on screen (%d Hz display)\n",
                dw, dh, box.width, box.height, s.width, s.height, m * 1000.0, nv2a_window_refresh_hz());
        fflush(stderr);
    }
    // Counts frames submitted to the window. Whether and when one was really displayed arrives
    // later through the handler, which feeds the pace figures instead.
    g_n_presented.fetch_add(1, std::memory_order_relaxed);
    d->add_presented_handler([](host_mtl_drawable*, double t) { presented(t); });
    d->present(cb, m);
    cb->commit();
    host_mtl_release(cb);
    return true;
}

// Sleeps until the serial moves, then handles the newest frame and accounts for every serial since
// the last pass as shown, replaced, hidden or without a drawable. Each branch must set taken, or
// the wait would return at once for the same frames.
void* presenter_main(void*) {
    host_run_thread_start_hook();
    // The desktop's user-interactive class has no counterpart here.
    pthread_setname_np(pthread_self(), "nv2a-present");
    uint64_t last = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_shown_mu);
            g_shown_cv.wait(lock, [&] { return g_shown_serial != last; });
        }
        host_mtl_layer* layer = window_layer();
        uint64_t taken;
        if (layer && nv2a_window_visible()) {
            if (layer->device() != mtl_device()) layer->set_device(mtl_device());
            // Asked for without the mutex, so mtl_present can go on handing over frames in the
            // meantime. The slot is chosen only afterwards, which makes it the newest one at that
            // moment.
            host_mtl_drawable* d = layer->next_drawable();
            int slot;
            {
                std::lock_guard<std::mutex> lock(g_shown_mu);
                slot = g_shown_new;
                taken = g_shown_serial;
                // Marked under the same lock that reads the newest slot. Otherwise mtl_present
                // could hand over another frame and then pick this slot for a copy while it is
                // being drawn.
                if (d && slot >= 0) g_shown_busy = slot;
            }
            if (d && slot >= 0) {
                // With last at 5 and taken at 8, frames 6 and 7 were replaced and 8 is the one
                // being drawn, so 8 - 5 - 1 = 2 are added.
                if (taken - last > 1) g_n_skipped.fetch_add(taken - last - 1, std::memory_order_relaxed);
                const shown_slot s = g_shown[slot];
                const bool drawn = draw_into(d, s);
                {
                    // Given back only after draw_into has committed its commands, so a new copy
                    // into this slot is chosen after the read of it was submitted.
                    std::lock_guard<std::mutex> lock(g_shown_mu);
                    g_shown_busy = -1;
                }
                if (!drawn) {
                    d->discard();
                    g_n_no_drawable.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                if (d) d->discard();
                // The current frame is the one without a drawable; only the
                // ones before it were replaced.
                g_n_no_drawable.fetch_add(1, std::memory_order_relaxed);
                if (taken - last > 1) g_n_skipped.fetch_add(taken - last - 1, std::memory_order_relaxed);
            }
        } else {
            std::lock_guard<std::mutex> lock(g_shown_mu);
            g_n_hidden.fetch_add(g_shown_serial - last, std::memory_order_relaxed);
            taken = g_shown_serial;
        }
        last = taken;
        // Stored after busy is cleared and the counters are updated; the release pairs with the
        // acquire in mtl_probe_presenter_idle, so a caller that sees this serial sees those counts
        // too.
        s_handled.store(last, std::memory_order_release);
    }
    return nullptr;
}

void start_presenter() {
    g_presenter.store(-1);
    pthread_t thread;
    const bool failed = s_fail_start.exchange(false) || pthread_create(&thread, nullptr, presenter_main, nullptr) != 0;
    if (failed) {
        fprintf(stderr, "  [MTL] could not start the presenter thread: nothing will be shown in the window\n");
        return;
    }
    pthread_detach(thread);
    g_presenter.store(1);
}

// A slot's texture of the frame's size; false when it cannot be made.
bool slot_texture(shown_slot& s, uint32_t w, uint32_t h) {
    // The texture is kept while the size stays the same. On a change the new one is made before
    // the old is released, so a failure leaves the slot as it was.
    if (s.texture && s.texture->width() == w && s.texture->height() == h) return true;
    host_mtl_texture_desc desc;
    desc.format = host_mtl_format::rgba8;
    desc.width = w, desc.height = h;
    desc.storage = host_mtl_storage::private_;
    desc.usage = k_host_mtl_shader_read;
    host_mtl_texture* t = mtl_device()->new_texture(desc);
    if (!t) return false;
    host_mtl_release(s.texture);
    s.texture = t;
    return true;
}

}  // namespace

// Fits the picture's aspect A:B inside W by H and centres it; a zero-sized frame gets the whole
// drawable.
mtl_letterbox mtl_letterbox_for(double W, double H, uint32_t frame_w, uint32_t frame_h, int wide, double aspect) {
    double A, B;
    if (wide) {
        A = aspect > 1 ? aspect : 16.0 / 9.0, B = 1;
    } else {
        A = frame_w, B = frame_h;
    }
    mtl_letterbox out{0, 0, W, H};
    if (A <= 0 || B <= 0) return out;
    // Compares W/H with A/B without dividing. A 640x480 frame in 1920x1080 gives 921600 > 691200,
    // so the height is filled: width 1440, bars of 240 at each side. A 16:9 picture in 1920x1200
    // fills the width instead: height 1080, bars of 60 above and below.
    if (B * W > A * H)
        out.width = A * H / B, out.height = H;
    else
        out.width = W, out.height = B * W / A;
    out.x = (W - out.width) / 2, out.y = (H - out.height) / 2;
    return out;
}

// The switch is read once and, when set, overrides the display, 0 meaning no minimum. Otherwise
// the refresh rate is asked for on each call, so a change of display takes effect.
double present_min_interval() {
    static const double s_fixed = [] {
        // Milliseconds; longer than a second between presents would stall the
        // presenter.
        const double ms = switch_real("RECOMP_MTL_PACE", -1.0, 0.0, 1000.0, switch_outside::takes_nearer_end);
        return ms < 0 ? -1.0 : ms / 1000.0;
    }();
    if (s_fixed >= 0) return s_fixed;
    const int hz = nv2a_window_refresh_hz();
    if (hz < 100) return 0;
    // Whole refreshes in a 60th of a second; the 0.05 lets a display reporting 119 Hz still count
    // as 2.
    const int g = int(double(hz) / 60.0 + 0.05);
    if (g < 2) return 0;
    // Half a refresh short of the goal, so the time runs out between two refreshes and the frame
    // changes on the intended one. At 120 Hz, g is 2 and the result 12.5 ms, between the refreshes
    // at 8.3 and 16.7 ms.
    return (g - 0.5) / double(hz);
}

// Copies the target into a free slot within the frame's own command buffer, ends the frame, then
// publishes the slot. When any step fails, slot goes back to -1: the frame still ends and is
// counted, but the presenter is not woken.
void mtl_present(uint32_t target, uint32_t, uint32_t) {
    // Must come first: pending clears have to reach the target before it is copied, and the open
    // render encoder must end before a blit encoder can start on the same command buffer.
    mtl_close_passes();
    host_mtl_texture* colour = mtl_target_colour(target);
    host_mtl_layer* layer = window_layer();
    int slot = -1;
    if (colour && layer && nv2a_window_visible()) {
        if (g_presenter.load() == 0) start_presenter();
        {
            std::lock_guard<std::mutex> lock(g_shown_mu);
            for (int i = 0; i < 3; i++)
                if (i != g_shown_new && i != g_shown_busy) {
                    slot = i;
                    break;
                }
        }
        shown_slot& s = g_shown[slot];
        host_mtl_command_buffer* cb = nullptr;
        if (g_presenter.load() != 1 || !slot_texture(s, colour->width(), colour->height()) ||
            !(cb = mtl_frame_buffer())) {
            slot = -1;
        } else if (host_mtl_blit_encoder* blit = cb->blit_encoder()) {
            blit->copy_texture(colour, s.texture);
            blit->end();
            s.width = colour->width(), s.height = colour->height();
            s.wide = nv2a_wide_scene();
            s.aspect = nv2a_wide_aspect();
        } else {
            slot = -1;
        }
    } else if (layer) {
        g_n_hidden.fetch_add(1, std::memory_order_relaxed);
    }
    nv2a_window_wait_visible();
    // Commits the copy before the slot is published below, so the presenter cannot submit a read
    // of the slot ahead of the copy that fills it.
    mtl_end_frame();
    if (slot >= 0) {
        {
            std::lock_guard<std::mutex> lock(g_shown_mu);
            g_shown_new = slot;
            g_shown_serial++;
        }
        g_shown_cv.notify_all();
    }
    g_n_frames++;
}

void mtl_present_report() {
    constexpr auto r = std::memory_order_relaxed;
    const uint64_t shown = g_n_presented.load(r), skipped = g_n_skipped.load(r), hidden = g_n_hidden.load(r),
                   none = g_n_no_drawable.load(r);
    if (shown || skipped || hidden || none)
        fprintf(stderr,
                "  [MTL] window: %llu frames shown, %llu replaced by a newer one before the display had room, %llu "
                "while hidden, %llu without a drawable\n",
                (unsigned long long)shown, (unsigned long long)skipped, (unsigned long long)hidden,
                (unsigned long long)none);
    std::lock_guard<std::mutex> lock(g_pace_mu);
    // Pauses over 70 ms, bucket 5, stay out of the sum, so the five shares add up to 100% and a
    // long stop does not distort them.
    const uint64_t sum = g_pace[0] + g_pace[1] + g_pace[2] + g_pace[3] + g_pace[4];
    if (sum) {
        auto pc = [&](int i) { return 100.0 * double(g_pace[i]) / double(sum); };
        fprintf(stderr,
                "  [MTL] on screen, each frame stayed: under 12 ms %.1f%%, a 60th of a second %.1f%%, 1.5 %.1f%%, 2 "
                "%.1f%%, longer %.1f%% (and %llu pauses over 70 ms; %llu frames the system never showed)\n",
                pc(0), pc(1), pc(2), pc(3), pc(4), (unsigned long long)g_pace[5], (unsigned long long)g_pace_lost);
    }
}

mtl_present_counts mtl_probe_present_counts() {
    constexpr auto r = std::memory_order_relaxed;
    mtl_present_counts c{};
    c.frames = g_n_frames;
    c.shown = g_n_presented.load(r), c.replaced = g_n_skipped.load(r), c.hidden = g_n_hidden.load(r);
    c.no_drawable = g_n_no_drawable.load(r);
    std::lock_guard<std::mutex> lock(g_pace_mu);
    for (int i = 0; i < 6; i++) c.pace[i] = g_pace[i];
    c.pace_lost = g_pace_lost, c.pace_last = g_pace_last;
    return c;
}

void mtl_probe_shown(int* newest, int* busy, uint64_t* serial) {
    std::lock_guard<std::mutex> lock(g_shown_mu);
    if (newest) *newest = g_shown_new;
    if (busy) *busy = g_shown_busy;
    if (serial) *serial = g_shown_serial;
}
void mtl_probe_presented(double t) { presented(t); }
int mtl_probe_presenter() { return g_presenter.load(); }
void mtl_probe_fail_thread_start() { s_fail_start.store(true); }
// Looks once a millisecond, testing the state before the deadline, so even a wait of 0 ms can
// succeed. The serial and busy are read under one lock and so belong together.
bool mtl_probe_presenter_idle(uint32_t ms) {
    const timespec deadline = host_deadline_after_ms(ms);
    for (;;) {
        uint64_t serial;
        int busy;
        {
            std::lock_guard<std::mutex> lock(g_shown_mu);
            serial = g_shown_serial, busy = g_shown_busy;
        }
        if (busy < 0 && s_handled.load(std::memory_order_acquire) == serial) return true;
        if (host_deadline_passed(deadline)) return false;
        struct timespec nap = {0, 1000000};
        nanosleep(&nap, nullptr);
    }
}
host_mtl_texture* mtl_probe_slot_texture(int slot) { return slot >= 0 && slot < 3 ? g_shown[slot].texture : nullptr; }
