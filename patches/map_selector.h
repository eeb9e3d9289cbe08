// The on-screen map selector: a text panel in the photo-help window that
// the Maps menu (or the game-flow override) opens over the game and the
// game's own pad drives. Its input is taken inside the game's state read,
// so the game sees none of the presses; the row it chooses goes to the
// game-flow override, which switches the map when the game allows it.
//
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include "input/pad.h"

#include <cstddef>
#include <cstdint>

struct map_panel_statics {
    uint32_t open;
    uint32_t open_request;  // set by the flow override, served at the next pad read
    uint32_t chosen;        // the chosen row's target, 0 when none
    uint32_t row;           // the selected row, 0 to 14
    uint32_t just_opened;
    int32_t last_direction;  // -1 up, 0 none, +1 down
    double next_repeat;      // launch clock
    uint8_t go_was_down, close_was_down;
};
extern map_panel_statics g_map_panel;

// The panel's text for the selected row, in a buffer of this size.
inline constexpr size_t k_map_panel_text_bytes = 640;
size_t map_panel_text(char* out, uint32_t row);

// The pad reader's part: while the selector is open or has been asked for
// it takes the state (1; the game then receives an empty one).
int map_selector_pad(const xbox_pad_state& state);

// The flow override's side: ask for the selector at the next pad read,
// and take the chosen target (0 when none).
void map_selector_request_open();
uint32_t map_selector_take_choice();
