// The game's controller functions, replaced whole: its pad is port 0 of
// the console's pad state, fed by the host's controllers and keyboard (or
// by the pad script), and its rumble goes to their motors. The state read
// is where photo mode, the right-stick camera and the map selector take
// their input before the game sees it. Every record the game hands over
// is checked before it is touched; none of this looks at RECOMP_USB.
#include "core/guest_span.h"
#include "host/switches.h"
#include "input/pad.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/map_selector.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/pad_script.h"
#include "patches/test_switches.h"
#include "patches/photo.h"
#include "patches/translated_bodies.h"
#include "window/prefs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_success = 0, k_invalid_parameter = 87, k_not_connected = 1167;
constexpr uint32_t k_state_bytes = 22, k_caps_bytes = 28, k_feedback_bytes = 70;
constexpr uint32_t k_types_max = 4, k_type_record_bytes = 12;
constexpr uint32_t k_poll_report = 600;
constexpr uint32_t k_stack_words = 48, k_stack_refs = 4, k_ref_first = 0x00011000, k_ref_end = 0x00150000;

// The device types the enumeration has seen.
uint32_t s_types[k_types_max];
uint32_t s_type_count;

uint32_t s_polls;
bool s_read_once;
uint32_t s_script_packets;
uint16_t s_rumble_logged[2];
bool s_event_noticed;
uint16_t s_logged_buttons;
uint8_t s_logged_a;

bool dbg() {
    static const bool on = switch_present("VLYN_DBG");
    return on;
}
bool rumble_log() {
    static const bool on = switch_present("VLYN_RUMBLE_LOG");
    return on;
}

bool handle_ok(uint32_t handle) { return handle >> 16 == k_game_pad_handle >> 16; }

bool known(uint32_t type) {
    for (uint32_t i = 0; i < s_type_count; i++)
        if (s_types[i] == type) return true;
    return false;
}

// A type joins the list while there is room; its record, when the host can
// write it, starts as present (the gamepad) or absent, with no change.
void first_sight(uint32_t type, uint32_t present, bool record) {
    if (s_type_count < k_types_max) s_types[s_type_count++] = type;
    if (!record) return;
    set_guest_word(type + 0, present);
    set_guest_word(type + 4, 0);
    set_guest_word(type + 8, present);
}

bool record_ok(uint32_t type) { return guest_data_span_writable(type, k_type_record_bytes); }

void write_state(uint32_t at, const xbox_pad_state& s) {
    memcpy(guest_host(at), &s, k_state_bytes);
    if (!dbg() || (s.buttons == s_logged_buttons && s.analog[0] == s_logged_a)) return;
    s_logged_buttons = s.buttons;
    s_logged_a = s.analog[0];
    fprintf(stderr, "[PAD] state buttons=%04X A=%u B=%u X=%u Y=%u\n", s.buttons, s.analog[0], s.analog[1], s.analog[2],
            s.analog[3]);
    fflush(stderr);
}

// A call's handle and the record it hands over: 87 in EAX when the handle
// is not one of ours, or the record is null or not guest memory the host
// may write.
bool handle_and_record(uint32_t handle, uint32_t record, uint32_t bytes) {
    if (handle_ok(handle) && record != 0 && guest_data_span_writable(record, bytes)) return true;
    g_eax = k_invalid_parameter;
    return false;
}

// Everything but the packet number cleared: what the game sees while
// another feature has the pad.
void empty_but_packet(xbox_pad_state* s) {
    const uint32_t packet = s->packet;
    memset(s, 0, sizeof *s);
    s->packet = packet;
}

// Port 0's state, in the order the features take it.
void route(xbox_pad_state* s) {
    const double now = vlyn_launch_seconds();
    if (map_selector_pad(*s)) {
        photo_menu_request_drop();
        empty_but_packet(s);
        rcam_pad_clear();
    } else if (g_photo.photo_active) {
        photo_menu_request_drop();
        photo_pad_input(*s);
        empty_but_packet(s);
        rcam_pad_clear();
    } else {
        photo_entry_rules(*s, now);
        rcam_pad_input(s, now);
    }
}

}  // namespace

// XGetDevices(type): the ports of the type's devices (the gamepad on port
// 0, nothing else).
void sub_001BD5FF() {
    const uint32_t type = arg(1);
    const uint32_t present = type == k_game_gamepad_type ? 1 : 0;
    if (type != 0) {
        const bool record = record_ok(type);
        if (!known(type))
            first_sight(type, present, record);
        else if (record)
            set_guest_word(type + 8, guest_word(type + 0));
    }
    g_eax = present;
    pop_stack(2);
}

// XGetDeviceChanges(type, insertions, removals): nothing is ever inserted
// or removed, since nothing writes a type's current ports.
void sub_001BD621() {
    const uint32_t type = arg(1), ins = arg(2), rem = arg(3);
    const uint32_t present = type == k_game_gamepad_type ? 1 : 0;
    uint32_t before = 0, now = 0;
    const bool record = type != 0 && record_ok(type);
    if (type != 0) {
        if (known(type)) {
            // A record the host cannot read keeps what its type stands for.
            before = record ? guest_word(type + 8) : present;
            now = record ? guest_word(type + 0) : present;
        } else {
            first_sight(type, present, record);
            before = now = present;
        }
    }
    if (ins != 0 && guest_data_span_writable(ins, 4)) set_guest_word(ins, now & ~before);
    if (rem != 0 && guest_data_span_writable(rem, 4)) set_guest_word(rem, before & ~now);
    if (record) {
        set_guest_word(type + 4, 0);
        set_guest_word(type + 8, now);
    }
    g_eax = before != now ? 1 : 0;
    pop_stack(4);
}

// XInputOpen(type, port, slot, polling parameters): only the gamepad on
// port 0 opens.
void sub_001C3BA1() {
    const uint32_t type = arg(1), port = arg(2);
    g_eax = type == k_game_gamepad_type && port == 0 ? k_game_pad_handle : 0;
    if (dbg()) {
        fprintf(stderr, "[PAD] XInputOpen(type=%08X port=%u) = %08X\n", type, port, g_eax);
        fflush(stderr);
    }
    pop_stack(5);
}

// XInputClose(handle): nothing to close; EAX as it was.
void sub_001C3C16() { pop_stack(2); }

// XInputGetCapabilities(handle, capabilities): every button, axis and
// motor of a gamepad.
void sub_001C3C22() {
    const uint32_t handle = arg(1), caps = arg(2);
    pop_stack(3);
    if (!handle_and_record(handle, caps, k_caps_bytes)) return;
    uint8_t c[k_caps_bytes] = {};
    c[0] = 1;  // a gamepad
    c[4] = 0xFF;
    memset(c + 6, 0xFF, 8);
    for (int i = 0; i < 4; i++) {
        c[14 + 2 * i] = 0xFF;
        c[15 + 2 * i] = 0x7F;
    }
    memset(c + 22, 0xFF, 4);
    memcpy(guest_host(caps), c, sizeof c);
    g_eax = k_success;
}

// XInputGetState(handle, state).
void sub_001C3E14() {
    const uint32_t handle = arg(1), at = arg(2);
    pop_stack(3);
    if (!handle_and_record(handle, at, k_state_bytes)) return;
    if (!s_read_once) {
        s_read_once = true;
        xbox_InputInit();
        pad_script_read();
    }
    if (++s_polls == 1 || s_polls == k_poll_report) {
        fprintf(stderr, "[PAD] title polled the pad (%d times, t=%.1fs)\n", int(s_polls), pad_now());
        fflush(stderr);
    }
    xbox_pad_state s;
    memset(&s, 0, sizeof s);
    const uint32_t port = handle & 3;
    if (port != 0) {
        if (xbox_InputGetState(port, &s) != 0) {
            g_eax = k_not_connected;
            return;
        }
        write_state(at, s);
        g_eax = k_success;
        return;
    }
    const double now = pad_now();
    if (test_pad_read(now)) {
        pad_script_apply(pad_script_entries(), pad_script_count(), now, &s);
        test_pad_deliver(&s, now);
        s.packet = ++s_script_packets;
    } else {
        // Port 0 counts as connected whatever the host has.
        xbox_InputGetState(0, &s);
    }
    route(&s);
    write_state(at, s);
    g_eax = k_success;
}

// XInputSetState(handle, feedback): the motors' speeds to the port's
// controller, at once; the request is complete when this returns.
void sub_001C3E85() {
    const uint32_t from = arg(0), handle = arg(1), fb = arg(2);
    pop_stack(3);
    g_eax = k_success;
    if (fb == 0 || !guest_data_span_writable(fb, k_feedback_bytes)) return;
    const uint32_t event = guest_word(fb + 4);
    set_guest_word(fb, 0);
    uint16_t pair[2] = {recomp_host_load<uint16_t>(fb + 66), recomp_host_load<uint16_t>(fb + 68)};
    if (nv_window_pref_vibration() == 0) pair[0] = pair[1] = 0;
    const uint32_t port = handle & 3;
    if (rumble_log() && (pair[0] != s_rumble_logged[0] || pair[1] != s_rumble_logged[1])) {
        s_rumble_logged[0] = pair[0];
        s_rumble_logged[1] = pair[1];
        fprintf(stderr, "[RUMBLE] t=%.2f port %u: left %u right %u (from %08X; +0x40 %u)\n", vlyn_launch_seconds(),
                port, pair[0], pair[1], from, recomp_host_load<uint16_t>(fb + 64));
        fflush(stderr);
    }
    xbox_InputSetState(port, pair);
    // The game's event is never signalled: the request is done before the
    // call returns, and the game's code does not wait for it.
    if (event != 0 && !s_event_noticed) {
        s_event_noticed = true;
        fprintf(stderr, "[PAD] XInputSetState with hEvent=%08X (not signalled)\n", event);
        fflush(stderr);
    }
}

// XInputPoll(handle).
void sub_001C3EBD() {
    pop_stack(2);
    g_eax = k_success;
}

// The rumble property of the game's input device (device, key, value):
// after the body, the two magnitudes (0 to 10000) scaled to the motors'
// range in the device's motor words.
void sub_001678F0() {
    const uint32_t entry = g_esp, device = arg(1), key = arg(2), value = arg(3);
    sub_001678F0_gen();
    if (g_eax != 0 || key != k_game_rumble_property || value == 0 ||
        !guest_data_span_ok(value, k_game_rumble_value_bytes) || guest_word(value) != k_game_rumble_value_bytes)
        return;
    const uint32_t m[2] = {guest_word(value + 16), guest_word(value + 20)};
    uint16_t motor[2];
    for (int i = 0; i < 2; i++) motor[i] = uint16_t(uint64_t(m[i] < 10000 ? m[i] : 10000) * 65535 / 10000);
    if (device > UINT32_MAX - k_game_device_motors - 4 || !guest_data_span_writable(device + k_game_device_motors, 4))
        return;
    recomp_host_store<uint16_t>(device + k_game_device_motors, motor[0]);
    recomp_host_store<uint16_t>(device + k_game_device_motors + 2, motor[1]);
    if (!rumble_log()) return;
    char refs[k_stack_refs * 7 + 1] = {};
    size_t used = 0;
    for (uint32_t i = 0, found = 0; i < k_stack_words && found < k_stack_refs; i++) {
        if (!guest_span_ok(entry + 4 * i, 4)) break;
        const uint32_t w = guest_word(entry + 4 * i);
        if (w < k_ref_first || w >= k_ref_end) continue;
        used += size_t(snprintf(refs + used, sizeof refs - used, " %06X", w));
        found++;
    }
    fprintf(stderr, "[RUMBLE] t=%.2f SetProperty dev %08X prop %08X: %u %u -> device %u %u |%s\n",
            vlyn_launch_seconds(), device, key, m[0], m[1], motor[0], motor[1], refs);
    fflush(stderr);
}
