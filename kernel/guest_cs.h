// Guest critical sections: each section the game initialises, enters or
// leaves is backed by a host critical section of its own, found through a
// table keyed by the section's address. The guest's own record is neither read
// nor written. Enter runs with the guest lock released (the dispatcher lets
// it go around RtlEnterCriticalSection), so a waiting thread blocks only
// itself.
#pragma once

#include "kernel/bridges.h"

#include <atomic>
#include <cstdint>

struct CRITICAL_SECTION;

// Rows the table starts with; it grows as the game makes more sections.
inline constexpr int k_cs_table_rows = 4096;

// The host section of a guest section (host address of the guest record),
// made at first use and never shared with another section; null only for a
// null address. It stays where it is for the rest of the run.
CRITICAL_SECTION* xbox_cs_shadow(void* section);
// A section made (again): a row whose section is neither held nor waited
// for starts afresh; one in use stays as it is.
void xbox_RtlInitializeCriticalSection(void* section);
void xbox_RtlEnterCriticalSection(void* section);
void xbox_RtlLeaveCriticalSection(void* section);

// The run-time library's lock table, for the trace and the contention
// report (nothing sets it by default).
void xbox_SetCrtLockTable(uint32_t table, uint32_t count);

// Hand-overs to a known waiter and releases with nobody waiting.
extern std::atomic<uint64_t> g_cs_handoffs;
extern std::atomic<uint64_t> g_cs_free_releases;
extern std::atomic<int32_t> g_cs_enters, g_cs_leaves;

// Sections that keep a thread waiting 2 s or more, at most every 5 s.
void xbox_guest_cs_report();

// The three exports' bridges.
extern const kernel_bridge_row k_guest_cs_bridges[];
extern const size_t k_guest_cs_bridge_count;
