// The dispatch table of translated functions and the lookup of a guest
// address's host function, for indirect calls and for calls from the host
// into guest code.
//
// The tables come with the translated functions (generated/), which sit
// above this layer; start-up hands them over with recomp_dispatch_use, and
// the lookups here work on whatever tables they were given (none: every
// lookup finds nothing). The hand-lifted function and the kernel's end of
// the lookup chain are handed over the same way.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_space.h"

#include <atomic>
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

struct recomp_dispatch_tables {
    const recomp_table_entry* table;
    size_t table_count;
    const recomp_table_entry* holes;
    size_t holes_count;
    const recomp_table_entry* seeded;
    size_t seeded_count;
    // The range the flat index covers at least (it also stretches to every
    // row of the table).
    uint32_t first_row, last_row;
};

// Hands the tables over; before any lookup and before recomp_dispatch_init.
// False, with the reason printed, when a table is not strictly ascending
// or an address stands in two of them.
bool recomp_dispatch_use(const recomp_dispatch_tables& tables);
// Whether the tables are strictly ascending and share no address; when
// not, why (the first fault) goes into the buffer.
bool recomp_dispatch_tables_valid(const recomp_dispatch_tables& tables, char* why, size_t why_size);

// The hand-lifted guest function that the manual lookup gives for its
// address (unless VLYN_NO_MANUAL_LIFT).
void recomp_dispatch_set_manual(uint32_t address, recomp_func f);

// The kernel's end of the lookup chain: for a thunk address 0xFE000000 +
// 4 * slot, its thunk dispatcher. Set by the kernel at its start. With the
// dispatcher named too, the lookup is the kernel's own: every thunk gives
// that dispatcher, with the slot noted in g_kernel_dispatch_slot, and the
// chain does the same inline instead of calling the lookup.
typedef recomp_func (*recomp_kernel_lookup_fn)(uint32_t address);
void recomp_set_kernel_lookup(recomp_kernel_lookup_fn lookup, recomp_func thunk_dispatcher = nullptr);

// Builds the flat index once: 1 (also when already built), or 0 when it
// cannot be allocated (lookups then search the table).
int recomp_dispatch_init();
recomp_func recomp_lookup(uint32_t address);
size_t recomp_get_count();
// Bytes of the flat index, 0 while it does not exist.
size_t recomp_dispatch_flat_bytes();
// Calls every function of the table once, in table order; the row count.
size_t recomp_call_all(int unused);

// Hand-lifted functions: the hand-lifted function (unless
// VLYN_NO_MANUAL_LIFT), the seeded functions (less those VLYN_NO_SEEDED
// names), then always the holes.
recomp_func recomp_lookup_manual(uint32_t address);

// The lookup chain of translated indirect calls and jumps: what
// recomp_lookup_manual, then recomp_lookup, then the kernel's lookup give,
// with the tables asked in the order that is fastest for the common case.
//
// The tables share no address, so a translated function found in the flat
// index is the answer unless the address is the hand-lifted function's:
// that case stands inline (one range test, one compare, one load). The
// kernel's thunks lie outside every table, so an address in their range
// (every kernel call) goes straight to the kernel's lookup, inline too,
// unless a table or the hand-lifted function claims an address there. The
// rest, and every lookup until the first one has read the switches and
// printed the banner, go the whole way.
recomp_func recomp_lookup_chain_rest(uint32_t address);

// What the inline cases read, published once by recomp_lookup_chain_rest:
// the flat index (null until published) and its range, the address that
// must always go the whole way, and for the thunks the kernel's dispatcher
// or else its lookup (both null until published, or while the thunks must
// go the whole way).
struct recomp_chain_index {
    std::atomic<recomp_func*> flat{nullptr};
    std::atomic<uint32_t> lo{0}, span{0};
    std::atomic<uint32_t> hand_lifted{0};
    std::atomic<recomp_func> thunk_dispatcher{nullptr};
    std::atomic<recomp_kernel_lookup_fn> thunks{nullptr};
};
extern recomp_chain_index g_recomp_chain_index;

inline recomp_func recomp_lookup_chain(uint32_t address) {
    constexpr auto relaxed = std::memory_order_relaxed;
    recomp_func* const flat = g_recomp_chain_index.flat.load(std::memory_order_acquire);
    const uint32_t offset = address - g_recomp_chain_index.lo.load(relaxed);
    if (flat && offset <= g_recomp_chain_index.span.load(relaxed)) {
        if (address != g_recomp_chain_index.hand_lifted.load(relaxed))
            if (recomp_func f = flat[offset]) return f;
    } else if (address - k_guest_thunks < k_guest_thunks_size) {
        if (recomp_func dispatcher = g_recomp_chain_index.thunk_dispatcher.load(std::memory_order_acquire)) {
            g_kernel_dispatch_slot = int32_t((address - k_guest_thunks) / 4);
            return dispatcher;
        }
        if (recomp_kernel_lookup_fn kernel = g_recomp_chain_index.thunks.load(std::memory_order_acquire))
            return kernel(address);
    }
    return recomp_lookup_chain_rest(address);
}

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
bool dispatch_index_build(dispatch_index* index, const recomp_table_entry* table, size_t count, uint32_t lo,
                          uint32_t hi);
void dispatch_index_free(dispatch_index* index);
// One subtraction and one unsigned compare decide the range.
inline recomp_func dispatch_index_lookup(const dispatch_index& index, uint32_t address) {
    const uint32_t offset = address - index.lo;
    return offset <= index.hi - index.lo ? index.flat[offset] : nullptr;
}
