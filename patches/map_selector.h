// The on-screen map selector's share of the game's state read: while the
// selector is open or has been asked for, it takes the pad state and the
// game receives an empty one. Until the selector is built it is never
// open.
#pragma once

#include "input/pad.h"

// 1 when the selector took the state.
inline int map_selector_pad(const xbox_pad_state&) { return 0; }
