// The one device on the emulated USB host controller (root-hub port 1 of
// controller 0): a console gamepad. It answers the standard control
// requests on endpoint 0 and gives a 20-byte input report, built from port
// 0 of the pad state, on its interrupt IN endpoint. Called only from the
// controller's descriptor walk.
#pragma once

#include <cstdint>

// The device descriptor (18 bytes) and the configuration descriptor with
// its interface and two endpoints (32 bytes), as sent on the wire.
inline constexpr uint8_t k_usb_gamepad_device_desc[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                                                          0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t k_usb_gamepad_config_desc[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1, bus powered, 100 mA
    0x09, 0x04, 0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00,  // interface 0, class 0x58 subclass 0x42
    0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04,              // interrupt IN 1, 32 bytes
    0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04,              // interrupt OUT 2, 32 bytes
};
inline constexpr int k_usb_gamepad_report_size = 20;

// The answer to the 8-byte SETUP packet, written into the buffer: its
// length (0 for a request without data), or -1 for a request the device
// does not support (the controller stalls the transfer).
int usb_gamepad_control(const uint8_t* setup, uint8_t* buffer, int capacity);
// The input report: 20 with it written, 0 when the capacity is below 20.
int usb_gamepad_report(uint8_t* buffer, int capacity);
// The address SET_ADDRESS gave (kept; the controller does not compare it).
uint8_t usb_gamepad_address();
