/*
 * Answers pad reads for ports 0 to 3 from host controllers, window keys and a touch stick, or from
 * timed presses listed in RECOMP_AUTO_INPUT. On port 0 a scripted press that is due ends
 * xbox_InputGetState early; otherwise the controller is polled first and keys, then touch, write
 * over its values. An unscripted read also records whether the port had a source. The rumble,
 * connection and capability calls answer from that record, so a port counts as unconnected until a
 * read has found a source.
 */
#include "input/pad.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/clock.h"
#include "host/switches.h"
#include "input/controllers.h"

namespace {

struct script_entry {
    double at;
    uint16_t buttons;
    uint8_t analog;  // index of the analog button pressed fully, 255 none
};

constexpr int k_script_max = 16;
constexpr size_t k_script_text = 512;

// Stored with release and loaded with acquire, outside s_mu; a null hook means that source is
// skipped, or for s_clock the monotonic clock.
std::atomic<nv_window_keys_fn> s_keys{nullptr};
std::atomic<nv_window_touch_stick_fn> s_touch_stick{nullptr};
std::atomic<nv_window_touch_active_fn> s_touch_active{nullptr};
std::atomic<input_clock_fn> s_clock{nullptr};

// A guest thread and the USB controller thread read port 0 at once: one
// mutex makes each read see one set of sources and raise the packet
// counter by exactly one.
std::mutex s_mu;
// Guarded by s_mu, unlike g_packet, which is atomic so that xbox_input_packet can read it without
// the lock.
uint32_t g_connected[4];
std::atomic<uint32_t> g_packet[4];

std::once_flag s_script_once;
script_entry input_script[k_script_max];
uint32_t s_announced[k_script_max];
int s_script_count = -1;
double s_origin = -1.0;  // of input_now; under s_mu

double monotonic_seconds() { return double(host_monotonic_ns()) / 1e9; }

// Runs once, through call_once, so later changes to the switch have no effect. "2.5:start,4:a"
// gives two entries, at 2.5 s and 4 s. Pieces that don't parse or name no known button are dropped
// without using a slot.
void read_script() {
    s_script_count = 0;
    const char* value = switch_text("RECOMP_AUTO_INPUT");
    if (!value) return;
    // strtok_r writes terminators into its input, so it works on a copy.
    char text[k_script_text];
    snprintf(text, sizeof text, "%s", value);  // longer values are cut
    char* save = nullptr;
    for (char* piece = strtok_r(text, ",", &save); piece && s_script_count < k_script_max;
         piece = strtok_r(nullptr, ",", &save)) {
        double at = 0;
        char name[32];
        if (sscanf(piece, "%lf:%31s", &at, name) != 2) continue;
        static const struct {
            const char* name;
            uint16_t buttons;
            uint8_t analog;
        } k_names[] = {{"start", 1u << 4, 255}, {"back", 1u << 5, 255},  {"up", 1u << 0, 255}, {"down", 1u << 1, 255},
                       {"left", 1u << 2, 255},  {"right", 1u << 3, 255}, {"a", 0, 0},          {"b", 0, 1}};
        for (const auto& n : k_names)
            if (strcmp(name, n.name) == 0) {
                input_script[s_script_count++] = script_entry{at, n.buttons, n.analog};
                break;
            }
    }
    fprintf(stderr, "[INPUT] scripted: %d press(es) from \"%s\"\n", s_script_count, value);
    fflush(stderr);
}

// Seconds since the first port-0 read that found a scripted entry.
double input_now() {
    const double t = input_clock_now();
    if (s_origin < 0) s_origin = t;
    return t - s_origin;
}

// The host switch, read once: host controllers off when RECOMP_HOST_PAD
// starts with "0".
bool host_pad_off() {
    static const bool off = !switch_on_unless_zero("RECOMP_HOST_PAD");
    return off;
}

// x and y are -1, 0 or 1. A diagonal uses 23170, about 32767 / sqrt(2), so its length matches a
// straight push. With both 0 the outputs stay as they were, which lets the controller's stick show
// through.
int16_t stick_from(int x, int y, int16_t* sx, int16_t* sy) {
    if (x == 0 && y == 0) return 0;
    const int m = x != 0 && y != 0 ? 23170 : 32767;
    *sx = int16_t(m * x);
    *sy = int16_t(m * y);
    return 1;
}

int bit(uint16_t v, int n) { return (v >> n) & 1; }

}  // namespace

double input_clock_now() {
    const input_clock_fn c = s_clock.load(std::memory_order_acquire);
    return c ? c() : monotonic_seconds();
}

// s_origin keeps the value of the clock in use at the first scripted read, so a clock set after
// that shifts the script's times.
void xbox_input_set_clock(input_clock_fn clock) { s_clock.store(clock, std::memory_order_release); }

void xbox_input_set_window_hooks(nv_window_keys_fn keys, nv_window_touch_stick_fn touch_stick,
                                 nv_window_touch_active_fn touch_active) {
    s_keys.store(keys, std::memory_order_release);
    s_touch_stick.store(touch_stick, std::memory_order_release);
    s_touch_active.store(touch_active, std::memory_order_release);
}

uint32_t xbox_input_packet(uint32_t port) { return port < 4 ? g_packet[port].load(std::memory_order_relaxed) : 0; }

// The clock, the hooks and nv_gc_poll run with s_mu held; the mutex is not recursive, so a hook
// must not call back into functions here that lock it.
uint32_t xbox_InputGetState(uint32_t port, xbox_pad_state* state) {
    if (!state) return k_input_not_connected;
    std::call_once(s_script_once, read_script);
    std::lock_guard<std::mutex> lock(s_mu);

    if (port == 0 && s_script_count > 0) {
        const double now = input_now();
        for (int i = 0; i < s_script_count; i++) {
            const script_entry& e = input_script[i];
            // A press lasts half a second, both ends included. When two overlap the earlier entry
            // in the list wins: with "1:a,1.2:b", b shows only after 1.5 s.
            if (!(e.at <= now && now <= e.at + 0.5)) continue;
            if (!s_announced[i]) {
                s_announced[i] = 1;
                fprintf(stderr, "[INPUT] scripted press %d at %.1fs\n", i, now);
                fflush(stderr);
            }
            memset(state, 0, sizeof *state);
            // Milliseconds of script time, so the number moves on between reads; g_packet and
            // g_connected are left alone.
            state->packet = uint32_t(now * 1000.0);
            state->buttons = e.buttons;
            if (e.analog != 255) state->analog[e.analog] = 255;
            return 0;
        }
    }
    if (port > 3) return k_input_not_connected;

    memset(state, 0, sizeof *state);
    uint16_t buttons = 0;
    uint8_t analog[8] = {};
    int16_t sticks[4] = {};
    const bool controller = !host_pad_off() && nv_gc_poll(port, &buttons, analog, sticks) != 0;

    bool keyboard = false;
    uint16_t pad_bits = 0;
    const nv_window_keys_fn keys = s_keys.load(std::memory_order_acquire);
    if (port == 0 && keys) {
        uint16_t kb = 0;
        uint8_t kb_analog[8] = {};
        if (keys(&kb, kb_analog)) {
            keyboard = true;
            // Only pressed keys overwrite, so the controller's analog values survive elsewhere.
            for (int i = 0; i < 8; i++)
                if (kb_analog[i]) analog[i] = kb_analog[i];
            // Opposite keys cancel out. Bits 0 to 3 drive the left stick here and also stay
            // direction buttons in pad_bits.
            stick_from(bit(kb, 3) - bit(kb, 2), bit(kb, 0) - bit(kb, 1), &sticks[0], &sticks[1]);
            stick_from(bit(kb, 9) - bit(kb, 8), bit(kb, 6) - bit(kb, 7), &sticks[2], &sticks[3]);
            // Bits 0 to 5 keep their place and bits 10 and 11 move to 6 and 7, so 0x0400 becomes
            // 0x40; bits 6 to 9 are the right stick's and are left out.
            pad_bits = uint16_t((kb & 0x3F) | ((kb >> 4) & 0xC0));
            const nv_window_touch_stick_fn touch = s_touch_stick.load(std::memory_order_acquire);
            int16_t tx = 0, ty = 0;
            // An active touch stick replaces the left stick even when it reports 0, 0.
            if (touch && touch(&tx, &ty)) {
                sticks[0] = tx;
                sticks[1] = ty;
            }
        }
    }

    if (!controller && !keyboard) {
        g_connected[port] = 0;
        return k_input_not_connected;
    }
    // Logged on the change from unconnected only, not on each read.
    if (!g_connected[port]) {
        fprintf(stderr, "[PAD] controller %u connected\n", port);
        fflush(stderr);
    }
    g_connected[port] = 1;
    // fetch_add returns the old value, so the first successful read reports packet 1.
    state->packet = g_packet[port].fetch_add(1, std::memory_order_relaxed) + 1;
    state->buttons = uint16_t((buttons & 0xFF) | pad_bits);
    memcpy(state->analog, analog, sizeof analog);
    state->lx = sticks[0];
    state->ly = sticks[1];
    state->rx = sticks[2];
    state->ry = sticks[3];
    return 0;
}

// Speeds scale from 0-65535 to 0.0-1.0. The rumble is passed on before the connection check, so
// the result tells only what the port's last recorded read found.
uint32_t xbox_InputSetState(uint32_t port, const uint16_t* speeds) {
    if (port > 3 || !speeds) return k_input_not_connected;
    if (!host_pad_off()) {
        const nv_window_touch_active_fn active = s_touch_active.load(std::memory_order_acquire);
        const int own = port == 0 && active && active() ? 1 : 0;
        nv_gc_rumble(port, own, float(speeds[0]) / 65535.0f, float(speeds[1]) / 65535.0f);
    }
    std::lock_guard<std::mutex> lock(s_mu);
    return g_connected[port] == 1 ? 0 : k_input_not_connected;
}

uint32_t xbox_InputIsConnected(uint32_t port) {
    if (port > 3) return 0;
    std::lock_guard<std::mutex> lock(s_mu);
    return g_connected[port];
}

// The lock covers just the connection check; caps is left untouched on failure.
uint32_t xbox_InputGetCapabilities(uint32_t port, uint32_t, xbox_pad_caps* caps) {
    if (port > 3 || !caps) return k_input_not_connected;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        if (!g_connected[port]) return k_input_not_connected;
    }
    memset(caps, 0, sizeof *caps);
    caps->bytes[0] = 1;
    caps->bytes[1] = 1;
    return 0;
}

// The same switch guards polling and rumble, so with host pads off nv_gc is never called from
// here.
void xbox_InputInit() {
    if (!host_pad_off()) nv_gc_init();
}
