// The port state: the merge of controller and keyboard, the scripted
// presses on a clock the test moves, the status rules, and reads from two
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/controllers.h"
#include "input/pad.h"
#include "tests/input/fake_gamepad.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

namespace {

// Atomic because the reader threads in PadThreads load the keys through fake_keys while the main
// thread stores new ones.
std::atomic<uint16_t> s_kb_bits{0};
std::atomic<uint8_t> s_kb_a{0};  // analog A (Space)

// Stands in for the window's keyboard hook. Either output may be null. The result is nonzero while
// a bit or the analog A is held, and that is what makes the keyboard count as a source: with both
// at 0 and no controller, port 0 reads as 1167.
int fake_keys(uint16_t* bits, uint8_t* analog) {
    const uint16_t b = s_kb_bits.load();
    const uint8_t a = s_kb_a.load();
    if (bits) *bits = b;
    if (analog) {
        memset(analog, 0, 8);
        analog[0] = a;
    }
    return b != 0 || a != 0;
}

// Seconds, moved by hand; the script reads its time through this once xbox_input_set_clock has
// installed it.
std::atomic<double> s_clock{0.0};
double fake_clock() { return s_clock.load(); }

// The stick value that converts back to exactly v. The conversion scales by 32767 and drops the
// fraction, so a quarter step away from zero keeps float rounding from losing a unit: -20000
// becomes -20000.25 / 32767, which scales back to -20000.25 and truncates to -20000.
float axis_for(int v) { return (float(v) + (v < 0 ? -0.25f : 0.25f)) / 32767.0f; }

// A record of 0xAB bytes, so a field that a read fails to write shows up as garbage instead of
// passing for zero.
xbox_pad_state filled() {
    xbox_pad_state s;
    memset(&s, 0xAB, sizeof s);
    return s;
}

TEST(PadMerge, SourcesAsOneTable) {
    // The true return is the parent's, after a child process has run the body. Hooks, the
    // installed gamepad, packet counters and the parsed script are process-wide, so a shared
    // process would carry them from one test into the next.
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_window_hooks(fake_keys, nullptr, nullptr);

    // A at 0.5 reads as 128: 0.5 * 255 is 127.5, rounded to nearest.
    host_pad_info half_a = vlyn_test::fake_gamepad::pad(7);
    half_a.analog[0] = 0.5f;
    half_a.buttons = 0xFF11;  // bits above 7 never reach the pad
    host_pad_info stick = vlyn_test::fake_gamepad::pad(7);
    stick.sticks[0] = axis_for(-20000);

    struct row {
        const char* what;
        std::vector<host_pad_info> pads;
        uint16_t keys;
        uint8_t key_a;
        uint32_t status;
        uint16_t buttons;
        uint8_t a;
        int16_t lx, ly, rx, ry;
        uint32_t connected;
    };
    // The rows run in order on one process, so "Space released" also proves that the 255 of the
    // row before is not latched. Bits 0x0001 and 0x0008 show up both as buttons and as left stick;
    // together each axis drops to 23170, about 32767 / √2, so a diagonal is no longer than a
    // straight push. Bits 0x0080 and 0x0200 move only the right stick. In 0x0C30 the low 0x30
    // stays in place and 0x0C00 moves down to 0x00C0, giving 0x00F0. 1167 is the Win32 code for a
    // device that is not connected.
    const row rows[] = {
        {"no source", {}, 0, 0, 1167, 0, 0, 0, 0, 0, 0, 0},
        {"W alone", {}, 0x0001, 0, 0, 0x0001, 0, 0, 32767, 0, 0, 1},
        {"W and D", {}, 0x0009, 0, 0, 0x0009, 0, 23170, 23170, 0, 0, 1},
        {"arrow keys to the right stick", {}, 0x0280, 0, 0, 0, 0, 0, 0, 23170, -23170, 1},
        {"stick clicks and start, back", {}, 0x0C30, 0, 0, 0x00F0, 0, 0, 0, 0, 0, 1},
        {"half-pressed A", {half_a}, 0, 0, 0, 0x0011, 128, 0, 0, 0, 0, 1},
        {"Space over half-pressed A", {half_a}, 0, 255, 0, 0x0011, 255, 0, 0, 0, 0, 1},
        {"Space released", {half_a}, 0, 0, 0, 0x0011, 128, 0, 0, 0, 0, 1},
        {"stick with the right arrow", {stick}, 0x0200, 0, 0, 0, 0, -20000, 0, 32767, 0, 1},
        {"no source again", {}, 0, 0, 1167, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake.set(r.pads);
        s_kb_bits = r.keys;
        s_kb_a = r.key_a;
        // Taken before the read, so the row checks a difference and does not depend on how many
        // rows succeeded earlier.
        const uint32_t before = xbox_input_packet(0);
        xbox_pad_state s = filled();
        EXPECT_EQ(xbox_InputGetState(0, &s), r.status);
        EXPECT_EQ(s.buttons, r.buttons);
        EXPECT_EQ(s.analog[0], r.a);
        EXPECT_EQ(s.lx, r.lx);
        EXPECT_EQ(s.ly, r.ly);
        EXPECT_EQ(s.rx, r.rx);
        EXPECT_EQ(s.ry, r.ry);
        EXPECT_EQ(s.reserved[0] | s.reserved[1], 0);
        EXPECT_EQ(xbox_InputIsConnected(0), r.connected);
        if (r.status == 0) {
            EXPECT_EQ(xbox_input_packet(0), before + 1);
            EXPECT_EQ(s.packet, before + 1);
        } else {
            EXPECT_EQ(xbox_input_packet(0), before);
            const xbox_pad_state zero{};
            EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "a failed read leaves a zeroed record";
        }
    }

    // Port 4 and a null record: 1167, the record untouched.
    xbox_pad_state s = filled();
    const xbox_pad_state before = s;
    // Unlike an unconnected port in range, whose record is zeroed, a port number out of range
    // leaves the caller's bytes alone.
    EXPECT_EQ(xbox_InputGetState(4, &s), 1167u);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    EXPECT_EQ(xbox_InputGetState(0, nullptr), 1167u);

    // Two reads with nothing changed are one apart; the keyboard never
    // feeds another port.
    fake.set({});
    s_kb_bits = 0x0001;
    xbox_pad_state a{}, b{};
    ASSERT_EQ(xbox_InputGetState(0, &a), 0u);
    ASSERT_EQ(xbox_InputGetState(0, &b), 0u);
    EXPECT_EQ(b.packet, a.packet + 1);
    EXPECT_EQ(xbox_InputGetState(1, &a), 1167u);
    s_kb_bits = 0;
    // The installed pointer refers to a local, so it is withdrawn before fake goes out of scope.
    host_gamepad_install(nullptr);
}

TEST(PadMerge, TouchStickReplacesTheLeftStick) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_window_hooks(
        fake_keys,
        [](int16_t* x, int16_t* y) {
            *x = 100;
            *y = -200;
            return 1;
        },
        nullptr);
    // W alone would give ly 32767. Reading exactly 100 and -200 shows that the touch values are
    // taken as they are, neither added to the keyboard's stick nor compared with it.
    s_kb_bits = 0x0001;
    xbox_pad_state s{};
    ASSERT_EQ(xbox_InputGetState(0, &s), 0u);
    EXPECT_EQ(s.lx, 100);
    EXPECT_EQ(s.ly, -200);
    s_kb_bits = 0;
    host_gamepad_install(nullptr);
}

TEST(PadApi, StatusFollowsTheLastRead) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_InputInit();
    EXPECT_EQ(fake.starts, 1);

    const uint16_t speeds[2] = {65535, 0};
    xbox_pad_caps caps;
    // The refused call below must leave this fill in place; it then serves the successful call
    // further down, where the loop finds zeros only if the call wrote those bytes itself.
    memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(xbox_InputGetCapabilities(2, 0, &caps), 1167u);
    EXPECT_EQ(caps.bytes[0], 0xAB) << "nothing written for a port that is not connected";
    EXPECT_EQ(xbox_InputSetState(2, speeds), 1167u);
    EXPECT_EQ(xbox_InputSetState(4, speeds), 1167u);
    EXPECT_EQ(xbox_InputSetState(0, nullptr), 1167u);

    // Ports are numbered over the controllers that have a profile, not over the devices: A is port
    // 0, B is passed over, C is port 1, and port 2 stays empty.
    fake.set({vlyn_test::fake_gamepad::pad(1, "A"), vlyn_test::fake_gamepad::pad(2, "B", false),
              vlyn_test::fake_gamepad::pad(3, "C")});
    xbox_pad_state s{};
    EXPECT_EQ(xbox_InputGetState(1, &s), 0u) << "the second game controller is port 1";
    EXPECT_EQ(xbox_InputGetState(2, &s), 1167u) << "a joystick without the profile takes no port";
    EXPECT_EQ(xbox_InputIsConnected(1), 1u);
    EXPECT_EQ(xbox_InputIsConnected(9), 0u);
    ASSERT_EQ(xbox_InputGetCapabilities(1, 0, &caps), 0u);
    EXPECT_EQ(caps.bytes[0], 1);
    EXPECT_EQ(caps.bytes[1], 1);
    for (int i = 2; i < 26; i++) EXPECT_EQ(caps.bytes[i], 0) << i;
    EXPECT_EQ(xbox_InputSetState(1, speeds), 0u);
    // The count covers the whole test, so it also shows that the three refused requests above sent
    // nothing.
    EXPECT_EQ(fake.sends.size(), 1u) << "the request reached the port's controller";
    host_gamepad_install(nullptr);
}

TEST(PadApi, HostSwitchOffLeavesTheKeyboard) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Set before the first input call, so the switch is already off when the input code starts.
    setenv("RECOMP_HOST_PAD", "0", 1);
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_window_hooks(fake_keys, nullptr, nullptr);
    fake.set({vlyn_test::fake_gamepad::pad(1)});
    xbox_InputInit();
    EXPECT_EQ(fake.starts, 0);
    xbox_pad_state s{};
    EXPECT_EQ(xbox_InputGetState(1, &s), 1167u);
    s_kb_bits = 0x0010;
    EXPECT_EQ(xbox_InputGetState(0, &s), 0u);
    EXPECT_EQ(s.buttons, 0x0010);
    const uint16_t speeds[2] = {65535, 65535};
    // The held key alone keeps port 0 connected, so the request succeeds although there is no
    // controller to pass it to and no engine is made.
    EXPECT_EQ(xbox_InputSetState(0, speeds), 0u);
    EXPECT_EQ(fake.engines_made, 0);
    s_kb_bits = 0;
    host_gamepad_install(nullptr);
}

TEST(PadScript, TimedPressesThenTheHostSources) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Five entries give three presses: "3:jump" names no known button and "x" has no time, so both
    // are dropped without ending the parse. The value has to be in place before the first read,
    // which parses it once.
    setenv("RECOMP_AUTO_INPUT", "2:start,2.3:a,3:jump,x,4:b", 1);
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_clock(fake_clock);
    // Opened before the first read, because that read prints the "scripted:" line.
    vlyn_test::stderr_capture cap;

    s_clock = 64.0;  // the origin: the first port-0 read
    xbox_pad_state s{};
    EXPECT_EQ(xbox_InputGetState(0, &s), 1167u);
    struct row {
        double at;
        uint32_t port;
        uint32_t status;
        uint32_t packet;
        uint16_t buttons;
        uint8_t a, b;
    };
    // Times are seconds after the origin of 64, all multiples of 1/16 and so exact in binary. The
    // packet is the elapsed time in milliseconds: 66.25 gives 2250. Start, due at 2.0, is still
    // down at 2.5; A, due at 2.3, waits behind it, shows at 2.625 and is gone by 2.8125. At 67.0
    // the dropped "jump" leaves nothing pressed. Port 1 stays unconnected during a press, as the
    // script drives port 0.
    const row rows[] = {
        {65.875, 0, 1167, 0, 0, 0, 0},     {66.0, 0, 0, 2000, 0x0010, 0, 0}, {66.0, 1, 1167, 0, 0, 0, 0},
        {66.25, 0, 0, 2250, 0x0010, 0, 0}, {66.5, 0, 0, 2500, 0x0010, 0, 0}, {66.625, 0, 0, 2625, 0, 255, 0},
        {66.75, 0, 0, 2750, 0, 255, 0},    {66.8125, 0, 1167, 0, 0, 0, 0},   {67.0, 0, 1167, 0, 0, 0, 0},
        {68.0, 0, 0, 4000, 0, 0, 255},     {69.0, 0, 1167, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.at);
        s_clock = r.at;
        EXPECT_EQ(xbox_InputGetState(r.port, &s), r.status);
        EXPECT_EQ(s.packet, r.packet);
        EXPECT_EQ(s.buttons, r.buttons);
        EXPECT_EQ(s.analog[0], r.a);
        EXPECT_EQ(s.analog[1], r.b);
    }
    EXPECT_EQ(xbox_input_packet(0), 0u) << "scripted reads leave the packet counter alone";
    const std::string log = cap.finish();
    EXPECT_EQ(count_of(log, "[INPUT] scripted: 3 press(es) from \"2:start,2.3:a,3:jump,x,4:b\"\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[INPUT] scripted press 0 at 2.0s\n"), 1) << log;
    // The logged time is that of the read that first saw the press, 2.625 s, not the 2.3 s in the
    // script.
    EXPECT_EQ(count_of(log, "[INPUT] scripted press 1 at 2.6s\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[INPUT] scripted press 2 at 4.0s\n"), 1) << log;
    // The "scripted:" line does not match this text because of its colon. Three matches in all
    // mean one line per press, though start alone was read three times.
    EXPECT_EQ(count_of(log, "[INPUT] scripted press"), 3) << log;
    host_gamepad_install(nullptr);
}

// A value longer than the 512-byte copy is cut there, and at most 16 entries
// are taken; the line still shows the whole value.
TEST(PadScript, LongValueIsCutAtTheCopy) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // "1:up," and the 600 spaces push ",2:down" past byte 600, beyond the copy, so one press is
    // left.
    std::string value = "1:up,";
    value += std::string(600, ' ');
    value += ",2:down";
    setenv("RECOMP_AUTO_INPUT", value.c_str(), 1);
    vlyn_test::stderr_capture cap;
    xbox_pad_state s{};
    // Port 3 has no script of its own, yet a read of it still triggers the parse.
    xbox_InputGetState(3, &s);
    const std::string log = cap.finish();
    EXPECT_EQ(count_of(log, "[INPUT] scripted: 1 press(es) from \"" + value + "\"\n"), 1) << log.substr(0, 80);
}

TEST(PadScript, AtMostSixteenEntries) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string value;
    // Twenty entries take only 90 characters, so the limit of 16 entries is what stops the parse
    // here, not the 512-byte copy.
    for (int i = 0; i < 20; i++) value += std::to_string(i) + ":a,";
    setenv("RECOMP_AUTO_INPUT", value.c_str(), 1);
    vlyn_test::stderr_capture cap;
    xbox_pad_state s{};
    xbox_InputGetState(3, &s);
    EXPECT_EQ(count_of(cap.finish(), "[INPUT] scripted: 16 press(es)"), 1);
}

// Many threads make the first read at once: the script is parsed once.
TEST(PadScript, ParsedOnceUnderAFirstReadRace) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_AUTO_INPUT", "100:a", 1);
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    vlyn_test::stderr_capture cap;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Holds the threads until all eight exist; otherwise the first could finish parsing
            // before the last was started, and there would be no race.
            while (!go.load()) {}
            xbox_pad_state s{};
            xbox_InputGetState(uint32_t(t % 4), &s);
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(count_of(cap.finish(), "[INPUT] scripted: 1 press(es)"), 1);
    host_gamepad_install(nullptr);
}

// A guest thread and the USB controller thread read port 0 at once: every
// successful read raises the packet counter by exactly one, so no packet
// number is handed out twice.
TEST(PadThreads, EachReadRaisesThePacketByOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::fake_gamepad fake;
    host_gamepad_install(&fake);
    fake.set({vlyn_test::fake_gamepad::pad(5)});
    xbox_input_set_window_hooks(fake_keys, nullptr, nullptr);
    // One vector per reader, so the pushes need no lock; they are looked at only after both joins.
    std::vector<uint32_t> seen[2];
    const int64_t end = vlyn_test::monotonic_ms() + 1000;
    auto reader = [&](int i) {
        while (vlyn_test::monotonic_ms() < end) {
            xbox_pad_state s{};
            if (xbox_InputGetState(0, &s) == 0) seen[i].push_back(s.packet);
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    // The keyboard changes under the readers, as the event pump does.
    while (vlyn_test::monotonic_ms() < end) s_kb_bits = uint16_t(s_kb_bits ^ 1);
    a.join();
    b.join();
    // A set drops duplicates, so a number seen twice, by one reader or by both, makes it smaller
    // than the two vectors together.
    std::set<uint32_t> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    EXPECT_EQ(all.size(), seen[0].size() + seen[1].size()) << "a packet number was handed out twice";
    EXPECT_EQ(xbox_input_packet(0), uint32_t(all.size()));
    // The counter starts at 0 in the fresh process. Distinct numbers whose largest equals their
    // count can only be 1 to n, so none was skipped either.
    EXPECT_EQ(*all.rbegin(), uint32_t(all.size()));
    host_gamepad_install(nullptr);
}

TEST(PadConversions, PressureAndAxis) {
    struct row {
        float v;
        uint8_t pressure;
        int16_t axis;
    };
    // Pressure rounds to nearest and is 0 for negative input; the axis truncates toward zero, so
    // 0.5 gives 16383 from 16383.5 and 0.001 gives 32 from 32.767. Values past either end are
    // clamped, and -1.0 gives -32768 rather than -32767.
    const row rows[] = {
        {0.5f, 128, 16383}, {0.001f, 0, 32},    {0.999f, 255, 32734}, {-0.5f, 0, -16383}, {1.0f, 255, 32767},
        {-1.0f, 0, -32768}, {1.5f, 255, 32767}, {-1.5f, 0, -32768},   {0.0f, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(nv_gc_pressure(r.v), r.pressure) << r.v;
        EXPECT_EQ(nv_gc_axis(r.v), r.axis) << r.v;
    }
    // NaN compares false with both bounds, so a plain range check would let it through to an
    // integer cast, whose result is undefined in C++.
    EXPECT_EQ(nv_gc_pressure(std::nanf("")), 0);
    EXPECT_EQ(nv_gc_axis(std::nanf("")), 0);
}

}  // namespace
