// The emulated gamepad: its control requests as one table, its
// descriptors byte for byte, and its report from port 0's state.
#include "input/pad.h"
#include "input/usb_gamepad.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The rows run in order against one device state: the SET_ADDRESS and SET_CONFIGURATION rows
// change what later rows and the check after the loop read, so moving a row can change its answer.
TEST(UsbGamepad, ControlRequestsAsOneTable) {
    struct row {
        const char* what;
        // The eight bytes of a USB setup packet: request type, request, then value, index and
        // length as little-endian words. {0x80, 6, 0, 1, 0, 0, 8, 0} asks for descriptor 0x0100
        // with length 8.
        std::vector<uint8_t> setup;
        int capacity;
        // Bytes written, 0 for a request accepted without data, -1 for a refused one.
        int answer;
        std::vector<uint8_t> bytes;  // the answer's first bytes
    };
    // Byte 0 stays 0x12, the full 18 bytes, even when the answer is cut to 8.
    const std::vector<uint8_t> device8 = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08};
    const std::vector<uint8_t> config9 = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
    // A descriptor answer is the smallest of its own length, wLength and the capacity: 32, 255 and
    // 31 give 31. Status and configuration answers are not cut; too little room gives -1.
    const row rows[] = {
        {"device descriptor, wLength 8", {0x80, 6, 0, 1, 0, 0, 8, 0}, 256, 8, device8},
        {"device descriptor, wLength 0", {0x80, 6, 0, 1, 0, 0, 0, 0}, 256, 0, {}},
        {"device descriptor, wLength 255", {0x80, 6, 0, 1, 0, 0, 255, 0}, 256, 18, device8},
        {"device descriptor, capacity 5", {0x80, 6, 0, 1, 0, 0, 64, 0}, 5, 5, {0x12, 0x01, 0x10, 0x01, 0x00}},
        {"configuration, wLength 9", {0x80, 6, 0, 2, 0, 0, 9, 0}, 256, 9, config9},
        {"configuration, wLength 255", {0x80, 6, 0, 2, 0, 0, 255, 0}, 256, 32, config9},
        {"configuration, capacity 31", {0x80, 6, 0, 2, 0, 0, 255, 0}, 31, 31, config9},
        {"string descriptor", {0x80, 6, 0, 3, 0, 0, 255, 0}, 256, -1, {}},
        {"class GET_REPORT", {0xA1, 1, 0, 1, 0, 0, 20, 0}, 256, -1, {}},
        {"vendor request", {0xC0, 6, 0, 1, 0, 0, 18, 0}, 256, -1, {}},
        {"GET_STATUS to the host", {0x80, 0, 0, 0, 0, 0, 2, 0}, 256, 2, {0, 0}},
        {"GET_STATUS host to device", {0x00, 0, 0, 0, 0, 0, 2, 0}, 256, -1, {}},
        {"GET_STATUS, capacity 1", {0x80, 0, 0, 0, 0, 0, 2, 0}, 1, -1, {}},
        {"CLEAR_FEATURE", {0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0, 0, {}},
        {"SET_FEATURE", {0x00, 3, 1, 0, 0, 0, 0, 0}, 0, 0, {}},
        {"SET_ADDRESS 0x0085", {0x00, 5, 0x85, 0x00, 0, 0, 0, 0}, 0, 0, {}},
        {"GET_CONFIGURATION before", {0x80, 8, 0, 0, 0, 0, 1, 0}, 256, 1, {0}},
        {"SET_CONFIGURATION 1", {0x00, 9, 1, 0, 0, 0, 0, 0}, 0, 0, {}},
        {"GET_CONFIGURATION after", {0x80, 8, 0, 0, 0, 0, 1, 0}, 256, 1, {1}},
        {"GET_CONFIGURATION, capacity 0", {0x80, 8, 0, 0, 0, 0, 1, 0}, 0, -1, {}},
        {"GET_CONFIGURATION host to device", {0x00, 8, 0, 0, 0, 0, 1, 0}, 256, -1, {}},
        {"SET_INTERFACE", {0x01, 11, 0, 0, 0, 0, 0, 0}, 0, 0, {}},
        {"SET_DESCRIPTOR", {0x00, 7, 0, 1, 0, 0, 18, 0}, 256, -1, {}},
        {"SYNCH_FRAME", {0x82, 12, 0, 0, 0x81, 0, 2, 0}, 256, -1, {}},
        {"request 2", {0x80, 2, 0, 0, 0, 0, 0, 0}, 256, -1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        uint8_t buffer[260];
        // The fill makes any byte the call did not write recognisable.
        memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(usb_gamepad_control(r.setup.data(), buffer, r.capacity), r.answer);
        // Compares only the listed prefix, so an 18-byte answer is checked here for 8 bytes and an
        // empty list checks nothing.
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r.bytes.size()), r.bytes);
        // A refusal counts as nothing written, so buffer[0] must still hold the fill.
        const int written = r.answer > 0 ? r.answer : 0;
        EXPECT_EQ(buffer[written], 0xEE) << "nothing past the answer";
    }
    // The address has seven bits: 0x85 & 0x7F is 5.
    EXPECT_EQ(usb_gamepad_address(), 5);
}

TEST(UsbGamepad, DescriptorsByteForByte) {
    const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 255, 0}, get_config[8] = {0x80, 6, 0, 2, 0, 0, 255, 0};
    uint8_t buffer[256];
    ASSERT_EQ(usb_gamepad_control(get_device, buffer, sizeof buffer), 18);
    const uint8_t device[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                                0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(buffer, device, 18), 0);
    ASSERT_EQ(usb_gamepad_control(get_config, buffer, sizeof buffer), 32);
    // 9 bytes of configuration, 9 of interface and two endpoints of 7 make the 32.
    const uint8_t config[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                                0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03,
                                0x20, 0x00, 0x04, 0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04};
    EXPECT_EQ(memcmp(buffer, config, 32), 0);
    // What the configuration says of itself: its total length, and the
    // interrupt IN endpoint the reports come from.
    EXPECT_EQ(buffer[2] | buffer[3] << 8, 32);
    // Offset 20 is 9 + 9 + 2, the first endpoint's address; its top bit marks the IN direction.
    EXPECT_EQ(buffer[20], 0x81);
}

uint8_t s_key_a;
// Either output may be null, so each is filled only when asked for; the result tells whether
// anything is held.
int keys(uint16_t* bits, uint8_t* analog) {
    if (bits) *bits = 0;
    if (analog) {
        memset(analog, 0, 8);
        analog[0] = s_key_a;
    }
    return s_key_a != 0;
}

// Needs its own process because the log lines counted at the end are expected once over all
// reports.
TEST(UsbGamepad, ReportFromPortZero) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_AUTO_INPUT");
    xbox_input_set_window_hooks(keys, nullptr, nullptr);
    vlyn_test::stderr_capture cap;
    uint8_t buffer[32];
    memset(buffer, 0xEE, sizeof buffer);
    // A report needs 20 bytes; a smaller buffer gets no partial one.
    EXPECT_EQ(usb_gamepad_report(buffer, 16), 0) << "a 16-byte buffer";
    EXPECT_EQ(buffer[0], 0xEE);
    std::vector<uint8_t> expected(20, 0);
    // Byte 1 is the report's own length, 20.
    expected[1] = 0x14;
    // The second pass shows that an unchanged state still gives a full report.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(usb_gamepad_report(buffer, 32), 20);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 20), expected) << "nothing held";
        EXPECT_EQ(buffer[20], 0xEE);
    }
    s_key_a = 0xFF;
    // The hook's analog[0] lands in byte 4; A is analog, so the digital button bytes stay 0.
    expected[4] = 0xFF;
    for (int i = 0; i < 2; i++) {
        // A capacity of exactly 20 is enough.
        EXPECT_EQ(usb_gamepad_report(buffer, 20), 20);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 20), expected) << "A on the keyboard";
    }
    xbox_input_set_window_hooks(nullptr, nullptr, nullptr);
    const std::string text = cap.finish();
    EXPECT_EQ(count_of(text, "[PAD] the guest is reading the pad\n"), 1);
    EXPECT_EQ(count_of(text, "[PAD] first button reaching the guest"), 1);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        text, {"[PAD] the guest is reading the pad", "[PAD] first button reaching the guest: buttons=0000 A=255 B=0"}));
}

}  // namespace
