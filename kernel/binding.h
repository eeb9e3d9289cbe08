// The kernel's start and end, and the binding of the game's kernel imports.
#pragma once

#include <cstdint>

void xbox_kernel_init();
void xbox_kernel_shutdown();
// Binds the imports of the thunk table that the loader handed over.
void xbox_kernel_bridge_init();
// Called by the executable loader: the guest address of the thunk table and
// its number of entries (a zero address is ignored; counts above 378 are
// clamped; a count of 0 keeps the previous one).
void xbox_kernel_set_thunk_address(uint32_t address, uint32_t count);

extern uint32_t g_thunk_table_base;
extern uint32_t g_thunk_table_count;
