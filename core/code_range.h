// Extents of the loaded executable, set by the loader (0 = not set).
// Indirect transfers treat a target below the kernel thunks outside
// [g_xbox_code_lo, g_xbox_code_hi) as not code while g_xbox_code_hi != 0.
#pragma once

#include <cstdint>

extern uint32_t g_xbox_image_lo, g_xbox_image_hi;
extern uint32_t g_xbox_code_lo, g_xbox_code_hi;
