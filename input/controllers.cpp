#include "input/controllers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/gamepad.h"
#include "input/pad.h"

namespace {

// The identity of the controller last logged on each port (0 none).
// Guest threads and the USB controller thread poll at once; the exchange
// lets exactly one of them log a change.
std::atomic<uint32_t> note_pad[4];

// The port's controller: the port-th one that SDL sees as a game
// controller, in the list's order.
bool controller_for(uint32_t port, host_pad_info* out) { return host_gamepad().game_controller(port, out); }

const char* name_or(const host_pad_info& p, const char* fallback) { return p.name[0] ? p.name : fallback; }

// One port's rumble. Requests write it under mu; the engine's handlers run
// on the owner thread and only leave flags that the next request takes, so
// a handler never drops a player a request is using.
struct rumble_record {
    std::mutex mu;
    uint32_t g_rb_owner = 0;
    uint32_t g_rb_engine = 0;
    uint32_t g_rb_player = 0;
    int g_rb_running = 0;
    float g_rb_level = -1.0f;
    float g_rb_sharp = -1.0f;
    int g_rb_failed = 0;
    int g_rb_tries = 0;
    double g_rb_next = 0.0;
    std::atomic<bool> reset_seen{false};
    std::atomic<bool> stopped_seen{false};
};

rumble_record s_rb[4];

constexpr float k_off = 0.02f;
constexpr float k_resend_level = 0.03f;
constexpr float k_resend_balance = 0.05f;
constexpr float k_sharp_scale = 0.8f;
constexpr int k_retry_lines = 6;

void on_reset(void* ctx) { static_cast<rumble_record*>(ctx)->reset_seen.store(true, std::memory_order_release); }
void on_stopped(void* ctx) { static_cast<rumble_record*>(ctx)->stopped_seen.store(true, std::memory_order_release); }

void teardown(rumble_record& r) {
    host_gamepad_backend& b = host_gamepad();
    if (r.g_rb_player) {
        b.player_stop(r.g_rb_player);
        b.player_drop(r.g_rb_player);
    }
    if (r.g_rb_engine) {
        b.engine_stop(r.g_rb_engine);
        b.engine_drop(r.g_rb_engine);
    }
    r.g_rb_player = 0;
    r.g_rb_engine = 0;
    r.g_rb_running = 0;
    r.g_rb_level = -1.0f;
    r.g_rb_sharp = -1.0f;
}

// Books a failed try: the pause doubles from 1 s up to 16 s, then stays at
// 30 s; the first six are logged.
void rumble_retry_later(rumble_record& r, const char* message, const std::string& error) {
    const double pause = r.g_rb_tries < 5 ? double(1 << r.g_rb_tries) : 30.0;
    r.g_rb_tries++;
    r.g_rb_next = input_clock_now() + pause;
    if (r.g_rb_tries <= k_retry_lines)
        fprintf(stderr, "[RUMBLE] %s: %s -- tried again in %.0f s\n", message, error.empty() ? "?" : error.c_str(),
                pause);
    fflush(stderr);
}

// The handlers' flags, taken under the record's mutex.
void take_handler_flags(rumble_record& r) {
    if (r.reset_seen.exchange(false, std::memory_order_acq_rel) && r.g_rb_player) {
        host_gamepad().player_drop(r.g_rb_player);
        r.g_rb_player = 0;
        r.g_rb_running = 0;
        r.g_rb_level = -1.0f;
    }
    if (r.stopped_seen.exchange(false, std::memory_order_acq_rel)) {
        r.g_rb_running = 0;
        r.g_rb_level = -1.0f;
    }
}

// Makes the engine and the player; false when the request cannot play.
bool make_player(rumble_record& r, const host_pad_info& pad) {
    host_gamepad_backend& b = host_gamepad();
    if (r.g_rb_failed) return false;
    if (r.g_rb_tries > 0 && input_clock_now() < r.g_rb_next) return false;
    if (r.g_rb_engine) {  // left over from a reset: an engine is made anew
        b.engine_stop(r.g_rb_engine);
        b.engine_drop(r.g_rb_engine);
        r.g_rb_engine = 0;
    }
    const uint32_t engine = pad.rumble ? b.engine_create(pad.id, host_haptics_handlers{on_reset, on_stopped, &r}) : 0;
    if (!engine) {
        r.g_rb_failed = 1;
        fprintf(stderr, "[RUMBLE] %s: no haptics%s%s\n", name_or(pad, "the controller"), "", "");
        fflush(stderr);
        return false;
    }
    std::string error;
    if (!b.engine_start(engine, error)) {
        rumble_retry_later(r, "the haptic engine did not start", error);
        b.engine_drop(engine);
        return false;
    }
    const uint32_t player = b.player_create(engine, 3600.0, 1.0f, 0.5f, error);
    if (!player) {
        rumble_retry_later(r, "no pattern player", error);
        b.engine_stop(engine);
        b.engine_drop(engine);
        return false;
    }
    r.g_rb_engine = engine;
    r.g_rb_player = player;
    fprintf(stderr, "[RUMBLE] %s: haptics ready%s\n", name_or(pad, "the controller"),
            r.g_rb_tries > 0 ? " (after a failed try)" : "");
    r.g_rb_tries = 0;
    fflush(stderr);
    return true;
}

}  // namespace

uint8_t nv_gc_pressure(float v) {
    if (!(v > 0.0f)) return 0;  // NaN reads as released
    if (v >= 1.0f) return 255;
    return uint8_t(std::trunc(v * 255.0f + 0.5f));
}

int16_t nv_gc_axis(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 1.0f) return 32767;
    if (v <= -1.0f) return -32768;
    return int16_t(std::trunc(v * 32767.0f));
}

void nv_gc_init() { host_gamepad().start(); }

int nv_gc_poll(uint32_t port, uint16_t* buttons, uint8_t* analog, int16_t* sticks) {
    host_pad_info pad;
    if (!controller_for(port, &pad)) {
        if (port < 4 && note_pad[port].load(std::memory_order_acquire) != 0 &&
            note_pad[port].exchange(0, std::memory_order_acq_rel) != 0) {
            fprintf(stderr, "[PAD] port %u: controller gone\n", port);
            fflush(stderr);
        }
        return 0;
    }
    if (port < 4 && note_pad[port].load(std::memory_order_acquire) != pad.id &&
        note_pad[port].exchange(pad.id, std::memory_order_acq_rel) != pad.id) {
        fprintf(stderr, "[PAD] port %u: %s (%s)\n", port, name_or(pad, "unnamed controller"),
                pad.kind[0] ? pad.kind : "?");
        fflush(stderr);
    }
    *buttons = uint16_t(pad.buttons & 0xFF);
    for (int i = 0; i < 8; i++) analog[i] = nv_gc_pressure(pad.analog[i]);
    for (int i = 0; i < 4; i++) sticks[i] = nv_gc_axis(pad.sticks[i]);
    return 1;
}

int nv_gc_rumble(uint32_t port, int, float left, float right) {
    if (port > 3) return 0;
    host_pad_info pad;
    const bool found = controller_for(port, &pad);
    float level = std::max(left, right);
    rumble_record& r = s_rb[port];
    std::lock_guard<std::mutex> lock(r.mu);
    take_handler_flags(r);

    if (found && pad.id != r.g_rb_owner) {
        teardown(r);
        r.g_rb_owner = pad.id;
        r.g_rb_failed = 0;
        r.g_rb_tries = 0;
    } else if (!found && r.g_rb_engine) {
        teardown(r);
        r.g_rb_owner = 0;
    }
    if (!found) return 0;

    host_gamepad_backend& b = host_gamepad();
    if (!(level >= k_off)) {
        if (r.g_rb_running) {
            b.player_stop(r.g_rb_player);
            r.g_rb_running = 0;
        }
        return 1;
    }
    if (!r.g_rb_player && !make_player(r, pad)) return 0;

    level = std::min(level, 1.0f);
    const float balance = left + right > 0.0f ? right / (left + right) : 0.5f;
    if (!r.g_rb_running) {
        std::string error;
        if (!b.player_start(r.g_rb_player, error)) {
            b.engine_start(r.g_rb_engine, error);
            if (!b.player_start(r.g_rb_player, error)) {
                b.player_drop(r.g_rb_player);
                r.g_rb_player = 0;
                return 0;
            }
        }
        r.g_rb_running = 1;
        r.g_rb_level = -1.0f;
        r.g_rb_sharp = -1.0f;
    }
    if (std::fabs(level - r.g_rb_level) > k_resend_level || std::fabs(balance - r.g_rb_sharp) > k_resend_balance) {
        b.player_send(r.g_rb_player, level, (balance - 0.5f) * k_sharp_scale);
        r.g_rb_level = level;
        r.g_rb_sharp = balance;
    }
    return 1;
}
