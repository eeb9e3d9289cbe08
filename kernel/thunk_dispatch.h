// The road of every kernel call: the game calls an import's synthetic thunk
// address 0xFE000000 + 4 x slot; the lookup chain ends in
// recomp_lookup_kernel, which notes the slot and hands back
// kernel_thunk_dispatch. The dispatcher pops the return address, runs the
// slot's bridge under the guest-lock rule, removes the stdcall argument
// bytes and keeps the per-thread records and counters of the reports.
#pragma once

#include "core/dispatch.h"
#include "core/guest_space.h"
#include "kernel/bridges.h"
#include "kernel/kthread_records.h"

#include <atomic>
#include <cstdint>

// The slot tables, filled by the binding before the game runs.
extern uint32_t g_slot_ordinals[k_kernel_slots];
extern kernel_bridge g_slot_bridges[k_kernel_slots];
extern int32_t g_slot_arg_bytes[k_kernel_slots];
extern uint8_t g_slot_arg_unknown[k_kernel_slots];

// kernel_thunk_dispatch for an address in the 1,512 bytes of thunks (its
// slot noted in g_kernel_dispatch_slot), else null.
recomp_func recomp_lookup_kernel(uint32_t address);
void kernel_thunk_dispatch();

// Counters since start; updated by every guest thread, read by the reports.
// 64 bits: a long run makes more calls than 32 bits count.
extern std::atomic<int64_t> g_kernel_call_count;
extern std::atomic<uint64_t> g_ordinal_calls[k_kernel_slots];
// The file-read bridge's counters for the input/output report.
extern std::atomic<uint64_t> g_kernel_read_calls;
extern std::atomic<uint64_t> g_kernel_read_bytes;

// Whether the per-call log budget (RECOMP_KERNEL_LOG_BUDGET) still allows
// lines: the calls so far are at most the budget.
bool kernel_log_budget_allows();

// Whether the dispatcher lets the guest lock go around an ordinal.
bool kernel_releases_lock(uint32_t ordinal);

// The periodic summary as the dispatcher prints it every 2 s (the top
// ordinals, the input/output report, the kernel-thread table, the stall
// check), at once.
void kernel_dispatch_summary();
