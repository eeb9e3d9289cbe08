/*
 * Plays the device side of one emulated USB gamepad. Control requests are decoded from the 8-byte
 * setup packet and answered from the constant descriptors or from two remembered values, the
 * address and the configuration. Input reports are built afresh on each call from port 0 of the
 * pad layer. The two paths are independent: a report is given whether or not an address or
 * configuration was set.
 */
#include "input/usb_gamepad.h"

#include "input/pad.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Remembered only: the controller sends every transfer to this one device.
uint8_t s_address;
uint8_t s_configuration;
std::atomic<bool> s_reported{false}, s_button_seen{false};

constexpr uint8_t k_type_bits = 0x60, k_device_to_host = 0x80;
constexpr uint8_t k_descriptor_device = 1, k_descriptor_configuration = 2;

// The smallest of requested length, descriptor size and capacity wins. A request for 8 bytes of
// the 18-byte device descriptor gets 8; a request for 255 gets 18.
int copy_descriptor(const uint8_t* desc, int size, int length, uint8_t* buffer, int capacity) {
    int n = length < size ? length : size;
    if (capacity < n) n = capacity;
    if (n < 1) return 0;
    memcpy(buffer, desc, size_t(n));
    return n;
}

void put16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

}  // namespace

int usb_gamepad_control(const uint8_t* setup, uint8_t* buffer, int capacity) {
    const uint8_t type = setup[0], request = setup[1];
    // Setup fields are little-endian. For 80 06 00 01 00 00 12 00 the request is 6, value is
    // 0x0100 and length is 18.
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), length = uint16_t(setup[6] | setup[7] << 8);
    if (type & k_type_bits) return -1;  // class and vendor requests
    const bool to_host = type & k_device_to_host;
    switch (request) {
    case 0:  // GET_STATUS
        if (!to_host || capacity < 2) return -1;
        buffer[0] = buffer[1] = 0;
        return 2;
    case 1:             // CLEAR_FEATURE
    case 3:             // SET_FEATURE
    case 11: return 0;  // SET_INTERFACE
    case 5: s_address = uint8_t(value & 0x7F); return 0;
    case 6:  // GET_DESCRIPTOR
        // The high byte of the value selects the descriptor type; the index in the low byte is not
        // looked at.
        switch (value >> 8) {
        case k_descriptor_device:
            return copy_descriptor(k_usb_gamepad_device_desc, sizeof k_usb_gamepad_device_desc, length, buffer,
                                   capacity);
        case k_descriptor_configuration:
            return copy_descriptor(k_usb_gamepad_config_desc, sizeof k_usb_gamepad_config_desc, length, buffer,
                                   capacity);
        default: return -1;  // no strings, nothing else
        }
    case 8:  // GET_CONFIGURATION
        if (!to_host || capacity < 1) return -1;
        buffer[0] = s_configuration;
        return 1;
    case 9: s_configuration = uint8_t(value); return 0;
    default: return -1;
    }
}

int usb_gamepad_report(uint8_t* buffer, int capacity) {
    if (capacity < k_usb_gamepad_report_size) return 0;
    memset(buffer, 0, k_usb_gamepad_report_size);
    buffer[1] = k_usb_gamepad_report_size;
    xbox_pad_state state;
    // A failed read gives a neutral report, with nothing pressed and the sticks centred, instead
    // of uninitialised stack bytes.
    if (xbox_InputGetState(0, &state) != 0) memset(&state, 0, sizeof state);
    if (!s_reported.exchange(true, std::memory_order_relaxed)) {
        fprintf(stderr, "[PAD] the guest is reading the pad\n");
        fflush(stderr);
    }
    // The exchange comes last so that the flag is set only once a button, A or B is really down;
    // sticks and triggers do not count.
    if ((state.buttons || state.analog[0] || state.analog[1]) && !s_button_seen.exchange(true)) {
        fprintf(stderr, "[PAD] first button reaching the guest: buttons=%04X A=%u B=%u\n", state.buttons,
                unsigned(state.analog[0]), unsigned(state.analog[1]));
        fflush(stderr);
    }
    put16(buffer + 2, state.buttons);
    memcpy(buffer + 4, state.analog, 8);
    // The cast keeps the two's complement bits, so -2 goes out as FE FF.
    put16(buffer + 12, uint16_t(state.lx));
    put16(buffer + 14, uint16_t(state.ly));
    put16(buffer + 16, uint16_t(state.rx));
    put16(buffer + 18, uint16_t(state.ry));
    return k_usb_gamepad_report_size;
}

uint8_t usb_gamepad_address() { return s_address; }
