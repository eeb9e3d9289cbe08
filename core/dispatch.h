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

// Generated with the translated functions, each sorted by address, sharing
// no address: every translated function, the functions the first scan
// missed (holes), and those translated from seeded entry points.
extern const recomp_table_entry g_recomp_table[];
extern const size_t g_recomp_table_count;
extern const recomp_table_entry g_recomp_holes[];
extern const size_t g_recomp_holes_count;
extern const recomp_table_entry g_recomp_seeded[];
extern const size_t g_recomp_seeded_count;

// The translated entry point of the game's executable.
void xbe_entry_point();
inline constexpr uint32_t k_xbe_entry_address = 0x00148023;

// Builds the flat index once: 1 (also when already built), or 0 when it
// cannot be allocated (lookups then search the table).
int recomp_dispatch_init();
recomp_func recomp_lookup(uint32_t address);
size_t recomp_get_count();
// Bytes of the flat index, 0 while it does not exist.
size_t recomp_dispatch_flat_bytes();
// Calls every function of the table once, in table order; the row count.
size_t recomp_call_all(int unused);

// Hand-lifted functions: the DirectSound stop-pending wait (unless
// VLYN_NO_MANUAL_LIFT), the seeded functions (less those VLYN_NO_SEEDED
// names), then always the holes.
recomp_func recomp_lookup_manual(uint32_t address);
void manual_sub_001A308E();

// Non-zero when VLYN_ICALLV asks for a record of every indirect call.
extern int g_icall_verbose;

// The lookup mechanism over any sorted table, for the tables above and for
// measuring it on tables of other sizes.
struct dispatch_index {
    recomp_func* flat = nullptr;  // one entry per guest byte address in [lo, hi]
    uint32_t lo = 0, hi = 0;
};
recomp_func dispatch_search(const recomp_table_entry* table, size_t count, uint32_t address);
// Covers [lo, hi] and every row of the table; false when out of memory.
bool dispatch_index_build(dispatch_index* index, const recomp_table_entry* table, size_t count,
                          uint32_t lo, uint32_t hi);
void dispatch_index_free(dispatch_index* index);
// One subtraction and one unsigned compare decide the range.
inline recomp_func dispatch_index_lookup(const dispatch_index& index, uint32_t address) {
    const uint32_t offset = address - index.lo;
    return offset <= index.hi - index.lo ? index.flat[offset] : nullptr;
}
