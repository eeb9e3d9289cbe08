#include "window/keys.h"

#include <cstddef>

std::atomic<uint16_t> g_kb_buttons{0};
std::atomic<uint8_t> g_kb_analog[8] = {};

namespace {

// What a key position does: a pad bit (bit >= 0) or an analog button.
struct key_row {
    uint16_t code;       // the desktop's virtual key code
    uint16_t x_keycode;  // the same position's X keycode (evdev + 8)
    int bit;             // -1 for an analog button
    int analog;
};

constexpr key_row k_key_rows[] = {
    {13, 25, 0, -1},    // W: up
    {1, 39, 1, -1},     // S: down
    {0, 38, 2, -1},     // A: left
    {2, 40, 3, -1},     // D: right
    {36, 36, 4, -1},    // Return: start
    {76, 104, 4, -1},   // keypad Enter: start
    {53, 9, 5, -1},     // Escape: back
    {126, 111, 6, -1},  // Up arrow: right stick up
    {125, 116, 7, -1},  // Down arrow
    {123, 113, 8, -1},  // Left arrow
    {124, 114, 9, -1},  // Right arrow
    {8, 54, 10, -1},    // C: left stick click
    {9, 55, 11, -1},    // V: right stick click
    {49, 65, -1, 0},    // Space: A
    {38, 44, -1, 0},    // J: A
    {40, 45, -1, 1},    // K: B
    {4, 43, -1, 2},     // H: X
    {37, 46, -1, 3},    // L: Y
    {15, 27, -1, 4},    // R: black
    {3, 41, -1, 5},     // F: white
    {12, 24, -1, 6},    // Q: left trigger
    {14, 26, -1, 7},    // E: right trigger
};

const key_row* row_of(uint16_t code) {
    for (const key_row& r : k_key_rows)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

uint16_t nv_window_key_from_x(uint16_t x_keycode) {
    for (const key_row& r : k_key_rows)
        if (r.x_keycode == x_keycode) return r.code;
    return k_nv_no_key;
}

uint16_t nv_window_key_to_x(uint16_t code) {
    const key_row* r = row_of(code);
    return r ? r->x_keycode : k_nv_no_key;
}

// Only the main thread writes, so a load and a store make no lost update.
void kb_apply(uint16_t code, int down) {
    const key_row* r = row_of(code);
    if (!r) return;
    if (r->bit >= 0) {
        const uint16_t mask = uint16_t(1u << r->bit);
        const uint16_t v = g_kb_buttons.load(std::memory_order_relaxed);
        g_kb_buttons.store(down ? uint16_t(v | mask) : uint16_t(v & ~mask), std::memory_order_relaxed);
    } else {
        g_kb_analog[r->analog].store(down ? 255 : 0, std::memory_order_relaxed);
    }
}

void nv_window_keys_clear() {
    g_kb_buttons.store(0, std::memory_order_relaxed);
    for (auto& a : g_kb_analog) a.store(0, std::memory_order_relaxed);
}

int nv_window_keys(uint16_t* bits, uint8_t* analog) {
    const uint16_t b = g_kb_buttons.load(std::memory_order_relaxed);
    int any = b != 0;
    if (bits) *bits = b;
    for (size_t i = 0; i < 8; i++) {
        const uint8_t v = g_kb_analog[i].load(std::memory_order_relaxed);
        if (analog) analog[i] = v;
        any |= v != 0;
    }
    return any;
}
