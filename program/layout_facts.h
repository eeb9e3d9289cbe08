// Facts of the supported build that start-up uses: the guest range of the
// executable's .rdata (made read-only on request) and the game's fence
// record, whose field the GPU emulation mirrors. Another build brings its
// own.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_rdata_guest = 0x001C4000;
inline constexpr uint32_t k_rdata_size = 0x27000;

inline constexpr uint32_t k_fence_record = 0x0019DCE0;
inline constexpr uint32_t k_fence_source = 0x30;
inline constexpr uint32_t k_fence_target = 0x34;
