// Facts of the supported build that the diagnostics of translated code use:
// the two trap pages of the game's data, and the call sites of the game's
// wheel triple with the place its source lies. Another build brings its
// own.
#pragma once

#include <cstdint>

// Guest pages inside the executable's .data section that VLYN_PROTECT_DATA
// makes read-only, in this order.
inline constexpr uint32_t k_trap_pages[] = {0x0025E000, 0x0022D000};
inline constexpr int k_trap_page_count = sizeof k_trap_pages / sizeof k_trap_pages[0];

// The two call sites whose three-component vector is the wheel triple
// (RECOMP_ZERO_WHEEL zeroes it there), and the offset from the triple to
// the words it is computed from (RECOMP_WATCH_LEAN watches them).
inline constexpr uint32_t k_wheel_sites[] = {0x000AD159, 0x000AD10B};
inline constexpr uint32_t k_wheel_source_offset = 0x19C;
inline constexpr uint32_t k_wheel_source_bytes = 12;
