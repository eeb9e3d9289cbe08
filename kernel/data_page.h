// The kernel data page at guest 0x740000: the kernel's exported variables
// as the game reads them through its data imports, and the launch data
// page from RECOMP_CMDLINE.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_data_tick_count = 0x740020;
inline constexpr uint32_t k_data_launch_data = 0x740030;

// Writes every variable of the page (the launch data page included). The
// bytes of the page that no variable names are not written.
void xbox_write_kernel_data_page();
