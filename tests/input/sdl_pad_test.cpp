// The real host/gamepad on SDL's virtual controllers: the port rule, the
// element mapping and its conversions, hot plug and its lines, and rumble
// as the virtual controller's callback receives it. SDL runs only on the
// owner thread; the fixture's SDL calls go there too.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/gamepad.h"
#include "input/controllers.h"
#include "input/pad.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

namespace {

constexpr uint32_t k_all_buttons = (1u << (SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1)) - 1;
constexpr uint32_t k_all_axes = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;

struct rumble_seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> low{0}, high{0};
    std::atomic<bool> zero_after_motion{false};
};

int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
    auto* r = static_cast<rumble_seen*>(user);
    if (low == 0 && high == 0 && (r->low.load() || r->high.load())) r->zero_after_motion = true;
    r->low = low;
    r->high = high;
    r->calls++;
    return 0;
}

// One virtual controller, driven on the owner thread.
struct vpad {
    SDL_JoystickID id = -1;
    SDL_Joystick* js = nullptr;
    uint32_t buttons = 0;  // the controller buttons it has

    int button_index(SDL_GameControllerButton b) const { return std::popcount(buttons & ((1u << b) - 1)); }
};

void sdl_env() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

vpad attach(const char* name, SDL_JoystickType type, uint32_t buttons = k_all_buttons, rumble_seen* rumble = nullptr) {
    vpad p;
    p.buttons = buttons;
    EXPECT_TRUE(host_gamepad_on_owner([&] {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = Uint16(type);
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = Uint16(std::popcount(buttons));
        d.button_mask = buttons;
        d.axis_mask = k_all_axes;
        d.name = name;
        if (rumble) {
            d.Rumble = on_rumble;
            d.userdata = rumble;
        }
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        p.js = SDL_JoystickOpen(index);
        ASSERT_NE(p.js, nullptr) << SDL_GetError();
        p.id = SDL_JoystickInstanceID(p.js);
        // A virtual trigger spans the whole axis range and reads 0 at its
        // bottom.
        SDL_JoystickSetVirtualAxis(p.js, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        SDL_JoystickSetVirtualAxis(p.js, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }));
    return p;
}

void detach(vpad& p) {
    EXPECT_TRUE(host_gamepad_on_owner([&] {
        SDL_JoystickClose(p.js);
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == p.id) SDL_JoystickDetachVirtual(i);
    }));
}

void set_axis(vpad& p, int axis, int16_t raw) {
    EXPECT_TRUE(host_gamepad_on_owner([&] { SDL_JoystickSetVirtualAxis(p.js, axis, raw); }));
}
void set_button(vpad& p, SDL_GameControllerButton b, bool down) {
    EXPECT_TRUE(host_gamepad_on_owner([&] { SDL_JoystickSetVirtualButton(p.js, p.button_index(b), down); }));
}

// The raw axis value at which SDL's trigger reads t of 32767.
int16_t trigger_raw(int t) { return int16_t(t * 2 - 32768 + 1); }

struct reading {
    int found = 0;
    uint16_t buttons = 0;
    uint8_t analog[8] = {};
    int16_t sticks[4] = {};
};
reading poll(uint32_t port) {
    reading r;
    r.found = nv_gc_poll(port, &r.buttons, r.analog, r.sticks);
    return r;
}

TEST(SdlPad, PortRuleAndConversions) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    nv_gc_init();
    vpad plain = attach("Plain Stick", SDL_JOYSTICK_TYPE_UNKNOWN);
    vpad pad = attach("Virtual Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER);
    EXPECT_EQ(poll(0).found, 1) << "a joystick without a mapping takes no port";
    EXPECT_EQ(poll(1).found, 0);

    struct trigger_row {
        int t;  // of 32767
        uint8_t want;
    };
    for (const trigger_row& r : {trigger_row{16384, 128}, {33, 0}, {32734, 255}, {0, 0}, {32767, 255}}) {
        set_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_raw(r.t));
        set_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger_raw(32767 - r.t));
        const reading got = poll(0);
        EXPECT_EQ(got.analog[6], r.want) << r.t;
        EXPECT_EQ(got.analog[7], 255 - r.want) << r.t;
    }

    // SDL's Y grows downwards, the pad's upwards.
    struct stick_row {
        const char* what;
        int16_t raw_x, raw_y;
        int16_t x, y;
    };
    const stick_row sticks[] = {
        {"full up", 0, -32768, 0, 32767},    {"full down", 0, 32767, 0, -32768},
        {"left half", -16383, 0, -16383, 0}, {"full left", -32768, 0, -32768, 0},
        {"full right", 32767, 0, 32767, 0},  {"up-right", 20000, -20000, 20000, 20000},
    };
    for (const stick_row& s : sticks) {
        SCOPED_TRACE(s.what);
        set_axis(pad, SDL_CONTROLLER_AXIS_LEFTX, s.raw_x);
        set_axis(pad, SDL_CONTROLLER_AXIS_LEFTY, s.raw_y);
        set_axis(pad, SDL_CONTROLLER_AXIS_RIGHTX, s.raw_x);
        set_axis(pad, SDL_CONTROLLER_AXIS_RIGHTY, s.raw_y);
        const reading got = poll(0);
        EXPECT_EQ(got.sticks[0], s.x);
        EXPECT_EQ(got.sticks[1], s.y);
        EXPECT_EQ(got.sticks[2], s.x);
        EXPECT_EQ(got.sticks[3], s.y);
    }

    struct button_row {
        SDL_GameControllerButton b;
        uint16_t bits;
        int analog;  // index, -1 none
    };
    const button_row buttons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x01, -1},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x02, -1},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x04, -1},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x08, -1},
        {SDL_CONTROLLER_BUTTON_START, 0x10, -1},
        {SDL_CONTROLLER_BUTTON_BACK, 0x20, -1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x40, -1},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x80, -1},
        {SDL_CONTROLLER_BUTTON_A, 0, 0},
        {SDL_CONTROLLER_BUTTON_B, 0, 1},
        {SDL_CONTROLLER_BUTTON_X, 0, 2},
        {SDL_CONTROLLER_BUTTON_Y, 0, 3},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0, 4},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0, 5},
        {SDL_CONTROLLER_BUTTON_GUIDE, 0, -1},
    };
    set_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    set_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    for (const button_row& b : buttons) {
        set_button(pad, b.b, true);
        const reading got = poll(0);
        set_button(pad, b.b, false);
        EXPECT_EQ(got.buttons, b.bits) << b.b;
        for (int i = 0; i < 8; i++) EXPECT_EQ(got.analog[i], i == b.analog ? 255 : 0) << b.b << " analog " << i;
    }
    detach(pad);
    detach(plain);
}

TEST(SdlPad, MissingElementsReadReleased) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    nv_gc_init();
    const uint32_t without =
        k_all_buttons & ~((1u << SDL_CONTROLLER_BUTTON_BACK) | (1u << SDL_CONTROLLER_BUTTON_LEFTSTICK) |
                          (1u << SDL_CONTROLLER_BUTTON_RIGHTSTICK));
    vpad pad = attach("Small Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, without);
    EXPECT_TRUE(host_gamepad_on_owner([&] {
        for (int i = 0; i < std::popcount(without); i++) SDL_JoystickSetVirtualButton(pad.js, i, 1);
    }));
    const reading got = poll(0);
    ASSERT_EQ(got.found, 1);
    EXPECT_EQ(got.buttons, 0x1F) << "no back, no stick clicks";
    for (int i = 0; i < 6; i++) EXPECT_EQ(got.analog[i], 255) << i;
    detach(pad);
}

TEST(SdlPad, HotPlugAndItsLines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    nv_gc_init();
    vlyn_test::stderr_capture cap;
    vpad first = attach("First Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER);
    vpad second = attach("Second Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER);
    set_button(second, SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_EQ(poll(0).buttons, 0);
    EXPECT_EQ(poll(0).found, 1);
    EXPECT_EQ(poll(1).buttons, 0x10);
    detach(first);
    EXPECT_EQ(poll(0).buttons, 0x10) << "pulling the first makes the second port 0";
    EXPECT_EQ(poll(1).found, 0);
    EXPECT_EQ(poll(1).found, 0);
    detach(second);
    EXPECT_EQ(poll(0).found, 0);
    EXPECT_EQ(poll(0).found, 0);
    vpad third = attach("Third Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER);
    EXPECT_EQ(poll(0).found, 1);
    EXPECT_EQ(poll(0).found, 1);
    const std::string log = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        log, {"[PAD] port 0: First Pad (*", "[PAD] port 1: Second Pad (*", "[PAD] port 0: Second Pad (*",
              "[PAD] port 1: controller gone", "[PAD] port 0: controller gone", "[PAD] port 0: Third Pad (*"}));
    EXPECT_EQ(count_of(log, "controller gone"), 2) << log;
    EXPECT_EQ(count_of(log, "Third Pad"), 1) << log;
    EXPECT_EQ(count_of(log, "[PAD] port"), 6) << log;
    detach(third);
}

TEST(SdlPad, RumbleReachesTheMotorsAndIsHeld) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    xbox_InputInit();
    rumble_seen seen;
    vpad pad = attach("Rumble Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, k_all_buttons, &seen);
    vlyn_test::stderr_capture cap;
    xbox_pad_state s{};
    ASSERT_EQ(xbox_InputGetState(0, &s), 0u);
    const uint16_t speeds[2] = {uint16_t(0.3 * 65535), uint16_t(0.1 * 65535)};
    EXPECT_EQ(xbox_InputSetState(0, speeds), 0u);

    const auto near = [](uint32_t got, double want) { return std::abs(double(got) / 65535.0 - want) <= 0.03; };
    const int64_t moved_by = vlyn_test::monotonic_ms() + 30000;
    while (!(near(seen.low, 0.3) && near(seen.high, 0.1)) && vlyn_test::monotonic_ms() < moved_by) SDL_Delay(2);
    EXPECT_TRUE(near(seen.low, 0.3)) << seen.low;
    EXPECT_TRUE(near(seen.high, 0.1)) << seen.high;

    // Past SDL's own rumble duration the motors still run.
    const int64_t held_until = vlyn_test::monotonic_ms() + 2 * k_host_rumble_ms + 500;
    while (vlyn_test::monotonic_ms() < held_until) SDL_Delay(10);
    EXPECT_FALSE(seen.zero_after_motion.load());
    EXPECT_TRUE(near(seen.low, 0.3)) << seen.low;

    const uint16_t stop[2] = {0, 0};
    xbox_InputSetState(0, stop);
    const int64_t stopped_by = vlyn_test::monotonic_ms() + 30000;
    while ((seen.low || seen.high) && vlyn_test::monotonic_ms() < stopped_by) SDL_Delay(2);
    EXPECT_EQ(seen.low, 0u);
    EXPECT_EQ(seen.high, 0u);
    EXPECT_EQ(count_of(cap.finish(), "[RUMBLE] Rumble Pad: haptics ready\n"), 1);
    detach(pad);
}

// The controllers' thread busy (here with a job of the test's; in a run,
// with a controller being opened): the game's first rumble request, on a
// guest thread that holds the guest lock, hands the engine's start over
// and returns without waiting for the thread. A start the thread comes to
// too late is dropped with one line; the motors run once it is free.
TEST(SdlPad, TheFirstRumbleDoesNotWaitForABusyControllerThread) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    xbox_InputInit();
    rumble_seen seen;
    vpad pad = attach("Busy Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, k_all_buttons, &seen);
    xbox_pad_state s{};
    ASSERT_EQ(xbox_InputGetState(0, &s), 0u);
    std::atomic<bool> busy{false}, release{false};
    std::thread holder([&] {
        host_gamepad_on_owner([&] {
            busy = true;
            while (!release.load()) SDL_Delay(1);
        });
    });
    while (!busy.load()) SDL_Delay(1);
    vlyn_test::stderr_capture cap;
    std::atomic<bool> returned{false};
    std::thread guest([&] {
        const uint16_t speeds[2] = {uint16_t(0.3 * 65535), uint16_t(0.1 * 65535)};
        xbox_InputSetState(0, speeds);
        returned = true;
    });
    const int64_t returned_by = vlyn_test::monotonic_ms() + 10000;
    while (!returned.load() && vlyn_test::monotonic_ms() < returned_by) SDL_Delay(1);
    const bool in_time = returned.load();
    // The thread stays busy past the time a request may wait for it.
    const int64_t late = vlyn_test::monotonic_ms() + int64_t(k_host_rumble_take_ms) + 100;
    while (vlyn_test::monotonic_ms() < late) SDL_Delay(5);
    release = true;
    holder.join();
    guest.join();
    EXPECT_TRUE(in_time) << "the guest's rumble request waited for the controllers' thread";

    const auto near = [](uint32_t got, double want) { return std::abs(double(got) / 65535.0 - want) <= 0.03; };
    const int64_t moved_by = vlyn_test::monotonic_ms() + 30000;
    while (!(near(seen.low, 0.3) && near(seen.high, 0.1)) && vlyn_test::monotonic_ms() < moved_by) SDL_Delay(2);
    EXPECT_TRUE(near(seen.low, 0.3)) << seen.low;
    EXPECT_TRUE(near(seen.high, 0.1)) << seen.high;
    // The motors are sent in the pass that ends the busy job; the start
    // handed over meanwhile comes in the next one.
    const std::string k_dropped = "[RUMBLE] Busy Pad: the controllers' thread came to the engine's start after ";
    const int64_t said_by = vlyn_test::monotonic_ms() + 30000;
    while (cap.so_far().find(k_dropped) == std::string::npos && vlyn_test::monotonic_ms() < said_by) SDL_Delay(2);
    const std::string log = cap.finish();
    EXPECT_EQ(count_of(log, "[RUMBLE] Busy Pad: haptics ready\n"), 1) << log;
    EXPECT_EQ(count_of(log, k_dropped), 1) << log;
    EXPECT_FALSE(seen.zero_after_motion.load());
    detach(pad);
}

// The engine's start handed over while the controllers' thread is busy for
// a moment (within the time a start may wait): the thread sends the motors
// the request asked for as it ends the busy job, and only then comes to the
// start, which probes the motors at the levels they have, not at rest.
TEST(SdlPad, AnEngineStartAfterTheMotorsMovedKeepsThemMoving) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    xbox_InputInit();
    rumble_seen seen;
    vpad pad = attach("Brief Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, k_all_buttons, &seen);
    xbox_pad_state s{};
    ASSERT_EQ(xbox_InputGetState(0, &s), 0u);
    std::atomic<bool> busy{false}, release{false};
    std::thread holder([&] {
        host_gamepad_on_owner([&] {
            busy = true;
            while (!release.load()) std::this_thread::yield();
        });
    });
    while (!busy.load()) SDL_Delay(1);
    const uint16_t speeds[2] = {uint16_t(0.3 * 65535), uint16_t(0.1 * 65535)};
    xbox_InputSetState(0, speeds);  // hands the start over and returns
    release = true;
    holder.join();
    // A job handed over after the start runs after it.
    host_gamepad_on_owner([] {});
    EXPECT_FALSE(seen.zero_after_motion.load()) << "the start stopped the motors it found moving";
    EXPECT_NEAR(double(seen.low.load()) / 65535.0, 0.3, 0.03);
    EXPECT_NEAR(double(seen.high.load()) / 65535.0, 0.1, 0.03);
    detach(pad);
}

TEST(SdlPad, AControllerWithoutMotorsHasNoHaptics) {
    if (vlyn_test::ran_in_fresh_process()) return;
    sdl_env();
    nv_gc_init();
    vpad pad = attach("Quiet Pad", SDL_JOYSTICK_TYPE_GAMECONTROLLER);
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(cap.finish(), "[RUMBLE] Quiet Pad: no haptics\n");
    detach(pad);
}

}  // namespace
