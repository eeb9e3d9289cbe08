// The kernel's start and end, and the binding of the game's kernel imports:
// the thunk table that the executable loader found is rewritten in place,
// data imports to their places in the kernel data page and function
// imports to synthetic thunk addresses 0xFE000000 + 4 x slot.
#pragma once

#include <cstdint>

// Opens the kernel log and builds the host-convention table; installs the
// kernel's hooks into the contract (the thunk lookup, the time-slice point).
void xbox_kernel_init();
void xbox_kernel_shutdown();

// Binds the imports of the thunk table that the loader handed over. False
// when an import has neither a bridge nor a known argument size and the
// build refuses such imports (every call of it would corrupt the caller's
// stack); the reason is printed.
bool xbox_kernel_bridge_init();

// Called by the executable loader: the guest address of the thunk table and
// its number of entries (a zero address is ignored; counts above 378 are
// clamped; a count of 0 keeps the previous one).
void xbox_kernel_set_thunk_address(uint32_t address, uint32_t count);
void xbox_kernel_get_thunk_address(uint32_t* address, uint32_t* count);
// An optional remap of imported ordinals: a non-zero entry replaces the
// ordinal that indexes it.
void xbox_kernel_set_ordinal_remap(const uint16_t* table, uint32_t count);

extern uint32_t g_thunk_table_base;
extern uint32_t g_thunk_table_count;
extern uint32_t g_ordinal_remap_count;

// The host-convention table's answer for an ordinal: its host function or
// host data object, or null (logged).
void* xbox_resolve_ordinal(uint32_t ordinal);
// Stands in the host-convention table for unresolved ordinals.
void xbox_unresolved_thunk();
// The host form of a known export that has no bridge: like its thunk, it
// does nothing and answers 0.
uint32_t xbox_export_without_bridge();
// The host-convention table (378 positions; nothing calls through it).
extern void* g_kernel_host_table[];
