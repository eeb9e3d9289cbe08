// The on-screen map selector.
#include "patches/map_selector.h"

#include "patches/clocks.h"
#include "patches/photo.h"
#include "window/maps.h"
#include "window/overlay.h"

#include <cstdio>

// Zero at start: the panel is closed, row 0 is selected and nothing is chosen. The row is never
// reset, so reopening the panel shows the last selection.
map_panel_statics g_map_panel;

namespace {

constexpr int16_t k_stick_push = 16000;
constexpr uint8_t k_pressed = 64;
constexpr uint16_t k_up = 0x01, k_down = 0x02, k_start = 0x10, k_back = 0x20;
constexpr double k_first_repeat = 0.4, k_next_repeat = 0.12;
// Rows are added while the text is shorter than this, so the last line
// always fits in the buffer.
constexpr size_t k_rows_below = 592;

void show() {
    char text[k_map_panel_text_bytes];
    map_panel_text(text, g_map_panel.row);
    nv_window_photo_help(text);
}

}  // namespace

size_t map_panel_text(char* out, uint32_t row) {
    size_t used = size_t(snprintf(out, k_map_panel_text_bytes, "GO TO A MAP\n"));
    for (uint32_t i = 0; i < k_vlyn_map_count && used < k_rows_below; i++) {
        const int n =
            snprintf(out + used, k_map_panel_text_bytes - used, "%s %s\n", i == row ? ">" : " ", k_vlyn_maps[i].name);
        if (n > 0) used += size_t(n);
        // snprintf returns the length it wanted, not what it wrote. Without the clamp, a cut-off
        // row could push used past the buffer and the size subtraction below would wrap to a huge
        // value.
        if (used >= k_map_panel_text_bytes) used = k_map_panel_text_bytes - 1;
    }
    const int n = snprintf(out + used, k_map_panel_text_bytes - used, "UP/DOWN CHOOSE   A GO   B CLOSE");
    if (n > 0) used += size_t(n);
    return used < k_map_panel_text_bytes ? used : k_map_panel_text_bytes - 1;
}

int map_selector_pad(const xbox_pad_state& s) {
    map_panel_statics& m = g_map_panel;
    if (!m.open && !m.open_request) return 0;
    const double now = vlyn_launch_seconds();
    if (m.open_request) {
        m.open_request = 0;
        if (g_photo.photo_active) photo_end("the map selector");
        m.open = 1;
        m.just_opened = 1;
        show();
    }
    // Either stick or the pad works. If up and down are held together, up wins in the next step.
    const bool up = (s.buttons & k_up) || s.ly > k_stick_push || s.ry > k_stick_push;
    const bool down = (s.buttons & k_down) || s.ly < -k_stick_push || s.ry < -k_stick_push;
    const int32_t direction = up ? -1 : down ? 1 : 0;
    const bool go = s.analog[0] > k_pressed || (s.buttons & k_start);
    const bool close = s.analog[1] > k_pressed || (s.buttons & k_back);
    if (m.just_opened) {
        // What is held at the opening acts only after a release.
        m.go_was_down = go;
        m.close_was_down = close;
        m.last_direction = direction;
        m.just_opened = 0;
        m.next_repeat = now + k_first_repeat;
    }
    // A new direction moves at once, a held one waits for the timer. Held from t = 0, down steps
    // at about 0, 0.4, 0.52 and 0.64 seconds.
    if (direction != 0 && (direction != m.last_direction || now >= m.next_repeat)) {
        // The count is added before the modulo so that going up never passes below zero: with 15
        // rows, row 0 gives 0 + 14 = 14, the last row.
        m.row = (m.row + uint32_t(direction + int32_t(k_vlyn_map_count))) % k_vlyn_map_count;
        m.next_repeat = now + (direction == m.last_direction ? k_next_repeat : k_first_repeat);
        show();
    }
    m.last_direction = direction;
    // Go and close act only on a fresh press. When both arrive in the same read, go wins.
    if (go && !m.go_was_down) {
        m.chosen = k_vlyn_maps[m.row].target;
        fprintf(stderr, "[MAP] the panel: %s\n", k_vlyn_maps[m.row].name);
        fflush(stderr);
        m.open = 0;
        nv_window_photo_help(nullptr);
    } else if (close && !m.close_was_down) {
        m.open = 0;
        nv_window_photo_help(nullptr);
    }
    m.go_was_down = go;
    m.close_was_down = close;
    // The read that closes the panel also returns 1, so the game doesn't see the closing press.
    return 1;
}

void map_selector_request_open() { g_map_panel.open_request = 1; }

// Taking the choice clears it, so each one is delivered once.
uint32_t map_selector_take_choice() {
    const uint32_t chosen = g_map_panel.chosen;
    g_map_panel.chosen = 0;
    return chosen;
}
