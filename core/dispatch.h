// The dispatch table of translated functions and the lookup of a guest
// address's host function, for indirect calls and for calls from the host
// into guest code.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*recomp_func)();

struct recomp_table_entry {
    uint32_t address;
    recomp_func func;
};

// Generated with the translated functions: sorted by address, each once.
extern const recomp_table_entry g_recomp_table[];
extern const size_t g_recomp_table_count;

// The translated entry point of the game's executable.
void xbe_entry_point();
inline constexpr uint32_t k_xbe_entry_address = 0x00148023;

// Builds the flat index over the table's address range once: 1, or 0 when
// it cannot be allocated (lookups then search the table).
int recomp_dispatch_init();
recomp_func recomp_lookup(uint32_t address);
size_t recomp_get_count();

// Non-zero when VLYN_ICALLV asks for a record of every indirect call.
extern int g_icall_verbose;
