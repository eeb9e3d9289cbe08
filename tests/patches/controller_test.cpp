// The game's controller functions replaced: each replacement as the game
// calls it (results, ESP, what it wrote), the enumeration over a run of
// calls, the state read by its port rules, and rumble with the property's
// scaling.
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pad_test;

std::vector<uint8_t> bytes_at(uint32_t address, size_t n) {
    const uint8_t* p = guest_host(address);
    return std::vector<uint8_t>(p, p + n);
}

constexpr uint32_t k_outside = 0xC0000000;   // no guest memory there
constexpr uint32_t k_past_ram = 0x03FFFFF0;  // the record runs past the end of RAM
constexpr uint32_t k_caps = k_scratch + 0x300, k_fb = k_scratch + 0x400, k_masks = k_scratch + 0x500;

// Each replacement once, as the game calls it: ESP moves by exactly the
// bytes of its row (the sandbox checks every call), and the results and
// the bytes written are the console library's.
TEST(ControllerReplacements, EachAnswersAsOneGamepadOnPortZero) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the controller backend and the pad statics
    rig r;
    r.no_pad();
    std::vector<uint8_t> caps(28, 0);
    caps[0] = 1;
    caps[4] = 0xFF;
    for (int i = 6; i < 14; i++) caps[size_t(i)] = 0xFF;
    for (int i = 14; i < 22; i += 2) caps[size_t(i)] = 0xFF, caps[size_t(i) + 1] = 0x7F;
    for (int i = 22; i < 26; i++) caps[size_t(i)] = 0xFF;
    const std::vector<uint8_t> untouched(28, 0xAB), zero_state(22, 0);
    struct row {
        const char* what;
        recomp_func fn;
        uint32_t address;
        std::vector<uint32_t> args;
        uint32_t eax;
        uint32_t written_at;
        std::vector<uint8_t> written;
    } const rows[] = {
        {"XGetDevices, the gamepad", sub_001BD5FF, 0x001BD5FF, {k_game_gamepad_type}, 1, 0, {}},
        {"XGetDevices, another type", sub_001BD5FF, 0x001BD5FF, {k_scratch + 0x600}, 0, 0, {}},
        {"XGetDeviceChanges",
         sub_001BD621,
         0x001BD621,
         {k_game_gamepad_type, k_masks, k_masks + 4},
         0,
         k_masks,
         std::vector<uint8_t>(8, 0)},
        {"XInputOpen, port 0", sub_001C3BA1, 0x001C3BA1, {k_game_gamepad_type, 0, 0, 0}, 0x58580000, 0, {}},
        {"XInputOpen, port 1", sub_001C3BA1, 0x001C3BA1, {k_game_gamepad_type, 1, 0, 0}, 0, 0, {}},
        {"XInputOpen, another type", sub_001C3BA1, 0x001C3BA1, {k_scratch + 0x600, 0, 0, 0}, 0, 0, {}},
        {"XInputClose leaves EAX", sub_001C3C16, 0x001C3C16, {k_handle}, 0x5EED, 0, {}},
        {"XInputGetCapabilities", sub_001C3C22, 0x001C3C22, {k_handle, k_caps}, 0, k_caps, caps},
        {"XInputGetCapabilities, another handle",
         sub_001C3C22,
         0x001C3C22,
         {0x12340000, k_caps},
         87,
         k_caps,
         untouched},
        {"XInputGetCapabilities, no record", sub_001C3C22, 0x001C3C22, {k_handle, 0}, 87, 0, {}},
        {"XInputGetCapabilities, past RAM", sub_001C3C22, 0x001C3C22, {k_handle, k_past_ram}, 87, 0, {}},
        {"XInputGetState, port 0 with nothing", sub_001C3E14, 0x001C3E14, {k_handle, k_caps}, 0, k_caps, zero_state},
        {"XInputSetState", sub_001C3E85, 0x001C3E85, {k_handle, k_fb}, 0, k_fb, std::vector<uint8_t>(4, 0)},
        {"XInputPoll", sub_001C3EBD, 0x001C3EBD, {k_handle}, 0, 0, {}},
    };
    vlyn_test::stderr_capture quiet;
    for (const row& w : rows) {
        memset(guest_host(k_caps), 0xAB, 28);
        memset(guest_host(k_masks), 0xAB, 8);
        memset(guest_host(k_fb), 0x11, 72);
        g_eax = 0x5EED;
        uint32_t eax = 0;
        switch (w.args.size()) {
        case 1: eax = call_override(w.fn, w.address, k_from, {w.args[0]}); break;
        case 2: eax = call_override(w.fn, w.address, k_from, {w.args[0], w.args[1]}); break;
        case 3: eax = call_override(w.fn, w.address, k_from, {w.args[0], w.args[1], w.args[2]}); break;
        default: eax = call_override(w.fn, w.address, k_from, {w.args[0], w.args[1], w.args[2], w.args[3]});
        }
        EXPECT_EQ(eax, w.eax) << w.what;
        if (!w.written.empty()) {
            EXPECT_EQ(bytes_at(w.written_at, w.written.size()), w.written) << w.what;
        }
    }
    // The state read wrote 22 bytes and not the two after them.
    EXPECT_EQ(bytes_at(k_caps + 22, 2), std::vector<uint8_t>(2, 0xAB));
}

// The enumeration over one run of calls: the gamepad present from the
// first call on, other types absent, no change ever signalled; a fifth
// type finds the list full (its record is set up again at each call, as a
// type seen for the first time), and masks or records the host cannot
// write are left alone.
TEST(ControllerReplacements, TheEnumerationKnowsFourTypesAndSignalsNoChange) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the list of known types
    reset();
    const uint32_t t1 = k_scratch + 0x600, t2 = t1 + 0x10, t3 = t1 + 0x20, t4 = t1 + 0x30;
    for (uint32_t t : {k_game_gamepad_type, t1, t2, t3, t4})
        for (uint32_t i = 0; i < 3; i++) put(t + 4 * i, 0x77777777);
    auto devices = [](uint32_t type) { return call_override(sub_001BD5FF, 0x001BD5FF, k_from, {type}); };
    auto changes = [](uint32_t type, uint32_t ins, uint32_t rem) {
        if (ins == k_masks) put(ins, 0xEEEEEEEE);
        if (rem == k_masks + 4) put(rem, 0xEEEEEEEE);
        return call_override(sub_001BD621, 0x001BD621, k_from, {type, ins, rem});
    };
    auto record = [](uint32_t t) { return std::vector<uint32_t>{word(t), word(t + 4), word(t + 8)}; };
    const std::vector<uint32_t> present = {1, 0, 1}, absent = {0, 0, 0};

    EXPECT_EQ(devices(k_game_gamepad_type), 1u);
    EXPECT_EQ(record(k_game_gamepad_type), present);
    EXPECT_EQ(devices(k_game_gamepad_type), 1u) << "and on every later call";
    EXPECT_EQ(changes(k_game_gamepad_type, k_masks, k_masks + 4), 0u);
    EXPECT_EQ(word(k_masks), 0u);
    EXPECT_EQ(word(k_masks + 4), 0u);
    EXPECT_EQ(devices(t1), 0u);
    EXPECT_EQ(record(t1), absent);
    EXPECT_EQ(changes(t2, k_masks, k_masks + 4), 0u) << "a type first seen by the changes";
    EXPECT_EQ(record(t2), absent);
    EXPECT_EQ(devices(t3), 0u);  // the fourth known type
    // A known type keeps its record: its current ports become its previous.
    put(t1, 5);
    EXPECT_EQ(devices(t1), 0u);
    EXPECT_EQ(record(t1), (std::vector<uint32_t>{5, 0, 5}));
    EXPECT_EQ(changes(t1, k_masks, k_masks + 4), 0u);
    EXPECT_EQ(word(k_masks), 0u);
    // The fifth type: the list is full, so it is new at each call.
    EXPECT_EQ(devices(t4), 0u);
    put(t4, 5);
    EXPECT_EQ(devices(t4), 0u);
    EXPECT_EQ(record(t4), absent) << "not kept: set up again";
    put(t4, 5);
    EXPECT_EQ(changes(t4, k_masks, k_masks + 4), 0u);
    EXPECT_EQ(record(t4), absent);
    // Type 0, null masks, masks and records outside guest memory.
    EXPECT_EQ(devices(0), 0u);
    EXPECT_EQ(changes(0, k_masks, k_masks + 4), 0u);
    EXPECT_EQ(word(k_masks), 0u);
    EXPECT_EQ(word(k_masks + 4), 0u);
    EXPECT_EQ(changes(k_game_gamepad_type, 0, 0), 0u);
    EXPECT_EQ(changes(k_game_gamepad_type, k_outside, k_past_ram + 0xE), 0u);
    EXPECT_EQ(devices(k_outside), 0u);
    EXPECT_EQ(changes(k_outside + 0x40, k_masks, k_masks + 4), 0u);
    EXPECT_EQ(record(k_game_gamepad_type), present);
}

// The state read by its rules, as one table: what the controller backend
// holds, the handle and the record → the result, the 22 bytes, and whether
// the host pad was read.
TEST(ControllerReplacements, TheStateReadFollowsItsPortRules) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the controller backend and the pad statics
    rig r;
    host_pad_info port1 = vlyn_test::fake_gamepad::pad(2);
    port1.buttons = 0x20;  // back: on port 1 it starts nothing
    port1.analog[0] = 1.0f;
    port1.sticks[2] = axis(20000);
    g_rcam.stick_block = 1e9;  // a right-stick turn that would centre port 0's stick
    struct row {
        const char* what;
        std::vector<host_pad_info> pads;
        uint32_t handle, record;
        uint32_t status;
        bool written;
        uint16_t buttons;
        uint8_t a;
        int16_t rx;
        bool host_read;
    } const rows[] = {
        {"another handle", {}, 0x12340000, k_record, 87, false, 0, 0, 0, false},
        {"no record", {}, k_handle, 0, 87, false, 0, 0, 0, false},
        {"a record past RAM", {}, k_handle, k_past_ram + 4, 87, false, 0, 0, 0, false},
        {"a record outside guest memory", {}, k_handle, k_outside, 87, false, 0, 0, 0, false},
        {"port 0 with no source", {}, k_handle, k_record, 0, true, 0, 0, 0, true},
        {"port 1 not connected", {}, k_handle | 1, k_record, 1167, false, 0, 0, 0, false},
        {"port 1 connected: no routing",
         {vlyn_test::fake_gamepad::pad(1), port1},
         k_handle | 1,
         k_record,
         0,
         true,
         0x20,
         255,
         20000,
         false},
        {"port 0 with a pad: its right stick centred", {port1}, k_handle, k_record, 0, true, 0x20, 255, 0, true},
    };
    vlyn_test::stderr_capture quiet;
    for (const row& w : rows) {
        r.fake.set(w.pads);
        memset(guest_host(k_record), 0xAB, 24);
        const int keys_before = g_key_reads.load();
        EXPECT_EQ(call_override(sub_001C3E14, 0x001C3E14, k_from, {w.handle, w.record}), w.status) << w.what;
        EXPECT_EQ(g_key_reads.load() != keys_before, w.host_read) << w.what;
        xbox_pad_state s;
        memcpy(&s, guest_host(k_record), sizeof s);
        if (!w.written) {
            EXPECT_EQ(bytes_at(k_record, 24), std::vector<uint8_t>(24, 0xAB)) << w.what;
            continue;
        }
        EXPECT_EQ(s.buttons, w.buttons) << w.what;
        EXPECT_EQ(s.analog[0], w.a) << w.what;
        EXPECT_EQ(s.rx, w.rx) << w.what;
        EXPECT_EQ(s.reserved[0], 0xAB) << w.what << ": 22 bytes written";
        if (w.pads.empty()) {
            EXPECT_EQ(bytes_at(k_record, 22), std::vector<uint8_t>(22, 0)) << w.what;
        }
    }
    EXPECT_EQ(g_photo.photo_request, 0u) << "back on port 1 asks for nothing";
    EXPECT_EQ(r.fake.starts, 1) << "the controllers' watch starts at the first read";
}

// The poll count: a line at the first call and at the 600th, on the log
// clock (which the first line starts).
TEST(ControllerReplacements, TheTitlePollsAreCountedAtTheFirstAndSixHundredthCall) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    r.no_pad();
    vlyn_test::stderr_capture out;
    at(5);
    read_pad();
    for (int i = 2; i <= 601; i++) {
        at(5 + i * 0.01);
        read_pad();
    }
    const std::string err = out.finish();
    EXPECT_EQ(count_of(err, "[PAD] title polled the pad"), 2) << err;
    EXPECT_NE(err.find("[PAD] title polled the pad (1 times, t=0.0s)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PAD] title polled the pad (600 times, t=6.0s)\n"), std::string::npos) << err;
}

// A script with entries drives port 0: the host pad is not read, and the
// packet number is the script's own count.
TEST(ControllerReplacements, AScriptDrivesPortZeroInPlaceOfTheHostPad) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the script is read once
    setenv("VLYN_PAD_SCRIPT", "0.5 START@1 0.6 A", 1);
    rig r;
    r.pad(0x08, {{1, 1.0f}});  // the host pad holds right and B
    vlyn_test::stderr_capture out;
    at(1);
    const read_result first = read_pad();  // the log clock starts here
    at(1.7);
    const read_result second = read_pad();
    at(2.6);
    const read_result third = read_pad();
    const std::string err = out.finish();
    EXPECT_EQ(g_key_reads.load(), 0);
    EXPECT_EQ(first.state.packet, 1u);
    EXPECT_EQ(first.state.buttons, 0u);
    EXPECT_EQ(second.state.packet, 2u);
    EXPECT_EQ(second.state.buttons, 0x10u);
    EXPECT_EQ(second.state.analog[0], 255u);
    EXPECT_EQ(second.state.analog[1], 0u) << "the host's B is not read";
    EXPECT_EQ(third.state.packet, 3u);
    EXPECT_EQ(third.state.buttons, 0u);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"[PAD] script: 2 scheduled presses", "[PAD] START delivered at 0.7s", "[PAD] A delivered at 0.7s"}))
        << err;
}

// VLYN_DBG: the open, and each state whose buttons or A differ from the
// last one logged.
TEST(ControllerReplacements, TheDebugSwitchLogsTheOpenAndChangedStates) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_DBG", "0", 1);  // presence: even "0" turns it on
    rig r;
    vlyn_test::stderr_capture out;
    call_override(sub_001C3BA1, 0x001C3BA1, k_from, {k_game_gamepad_type, 0, 0, 0});
    call_override(sub_001C3BA1, 0x001C3BA1, k_from, {k_game_gamepad_type, 2, 0, 0});
    r.pad(0x10, {{0, 1.0f}, {1, 1.0f}});
    read_pad();
    read_pad();
    r.pad(0x10, {{0, 1.0f}, {2, 1.0f}});  // only B and X change
    read_pad();
    r.no_pad();
    read_pad();
    EXPECT_EQ(lines_with(out.finish(), "[PAD] XInput") + lines_with(out.finish(), "[PAD] state"),
              "[PAD] XInputOpen(type=001BC860 port=0) = 58580000\n[PAD] XInputOpen(type=001BC860 port=2) = 00000000\n"
              "[PAD] state buttons=0010 A=255 B=255 X=0 Y=0\n[PAD] state buttons=0000 A=0 B=0 X=0 Y=0\n");
}

// Rumble: the feedback's motor pair goes to the port's controller, as
// (0, 0) while vibration is off; a null feedback record sends nothing; the
// event notice comes once.
TEST(ControllerRumble, TheFeedbackGoesToTheControllerAndTheNoticeComesOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_RUMBLE_LOG", "1", 1);
    rig r;
    r.pad();
    auto set_state = [](uint32_t fb, uint16_t left, uint16_t right, uint32_t event) {
        if (fb == k_fb) {
            put(k_fb, 0x1234);
            put(k_fb + 4, event);
            recomp_host_store<uint16_t>(k_fb + 64, 9);
            recomp_host_store<uint16_t>(k_fb + 66, left);
            recomp_host_store<uint16_t>(k_fb + 68, right);
        }
        return call_override(sub_001C3E85, 0x001C3E85, 0x00012399, {k_handle, fb});
    };
    vlyn_test::stderr_capture out;
    at(2);
    EXPECT_EQ(set_state(k_fb, 65535, 0, 0), 0u);
    EXPECT_EQ(word(k_fb), 0u) << "the request is complete";
    ASSERT_EQ(r.fake.sends.size(), 1u);
    EXPECT_FLOAT_EQ(r.fake.sends[0].intensity, 1.0f);
    g_vibration.store(0);
    EXPECT_EQ(set_state(k_fb, 65535, 0, 0x0E000004), 0u);
    EXPECT_EQ(r.fake.sends.size(), 1u);
    EXPECT_EQ(r.fake.player_stops, 1) << "vibration off sends (0, 0)";
    g_vibration.store(1);
    EXPECT_EQ(set_state(0, 0, 0, 0), 0u);
    EXPECT_EQ(set_state(k_outside, 0, 0, 0), 0u);
    EXPECT_EQ(r.fake.sends.size(), 1u);
    EXPECT_EQ(r.fake.player_stops, 1) << "no feedback record, nothing sent";
    EXPECT_EQ(set_state(k_fb, 0, 32768, 0x0E000008), 0u);
    EXPECT_EQ(r.fake.sends.size(), 2u);
    // The lines of the replacement, apart from the rumble module's own.
    const std::string all = out.finish();
    const std::string err = lines_with(all, "[RUMBLE] t=") + lines_with(all, "[PAD] XInputSetState");
    EXPECT_EQ(err,
              "[RUMBLE] t=2.00 port 0: left 65535 right 0 (from 00012399; +0x40 9)\n"
              "[RUMBLE] t=2.00 port 0: left 0 right 0 (from 00012399; +0x40 9)\n"
              "[RUMBLE] t=2.00 port 0: left 0 right 32768 (from 00012399; +0x40 9)\n"
              "[PAD] XInputSetState with hEvent=0E000004 (not signalled)\n")
        << all;
}

// The rumble property: after a body that succeeded, the magnitudes of the
// rumble key's 24-byte record are scaled into the device's motor words,
// the magnitude held to 0-10000 (computed in 64 bits: the game hands them
// over unchecked). Anything else leaves the device as it was.
TEST(ControllerRumble, ThePropertyScalesTheMagnitudesIntoTheDevice) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_RUMBLE_LOG", "1", 1);
    reset();
    const uint32_t device = k_scratch + 0x1000, value = k_scratch + 0x800;
    struct row {
        const char* what;
        uint32_t device, key, value, size, left, right, body_eax;
        bool scaled;
        uint16_t motor_left, motor_right;
    } const rows[] = {
        {"full", device, k_game_rumble_property, value, 24, 10000, 5000, 0, true, 65535, 32767},
        {"none", device, k_game_rumble_property, value, 24, 0, 1, 0, true, 0, 6},
        {"above the range", device, k_game_rumble_property, value, 24, 10001, 0x80000000, 0, true, 65535, 65535},
        {"all bits", device, k_game_rumble_property, value, 24, 0xFFFFFFFF, 0x7FFFFFFF, 0, true, 65535, 65535},
        {"another key", device, 0x001E1878, value, 24, 10000, 10000, 0, false, 0, 0},
        {"a 20-byte record", device, k_game_rumble_property, value, 20, 10000, 10000, 0, false, 0, 0},
        {"the body failed", device, k_game_rumble_property, value, 24, 10000, 10000, 0x80004005, false, 0, 0},
        {"no record", device, k_game_rumble_property, 0, 24, 10000, 10000, 0, false, 0, 0},
        {"a record outside guest memory", device, k_game_rumble_property, k_outside, 24, 1, 1, 0, false, 0, 0},
        {"a device outside guest memory", 0xFFFFFC00, k_game_rumble_property, value, 24, 1, 1, 0, false, 0, 0},
    };
    vlyn_test::stderr_capture out;
    for (const row& w : rows) {
        put(device + 0x47C, 0);
        put(value, w.size);
        put(value + 16, w.left);
        put(value + 20, w.right);
        uint32_t body_eax = w.body_eax;
        g_body_hook = [&](uint32_t) { g_eax = body_eax; };
        EXPECT_EQ(call_override(sub_001678F0, 0x001678F0, 0x00013ABC, {w.device, w.key, w.value}), w.body_eax)
            << w.what;
        EXPECT_EQ(recomp_host_load<uint16_t>(device + 0x47C), w.scaled ? w.motor_left : 0) << w.what;
        EXPECT_EQ(recomp_host_load<uint16_t>(device + 0x47E), w.scaled ? w.motor_right : 0) << w.what;
    }
    const std::string err = out.finish();
    EXPECT_EQ(count_of(err, "[RUMBLE]"), 4) << err;
    EXPECT_NE(err.find(" SetProperty dev 00401000 prop 001E1874: 10000 5000 -> device 65535 32767 | 013ABC\n"),
              std::string::npos)
        << err;
}

}  // namespace
