// Call tracing and profiling of instrumented translated functions: the
// receiving side of the entry, exit and inner-point hooks (recomp_trace_
// enter, recomp_trace_exit, recomp_trace_esp in core/instrumentation.h),
// which run while g_recomp_hooks is set. Either a call trace with registers
// and stack arguments, which can start at a chosen guest function and is
// held to a line budget (RECOMP_TRACE_AFTER_VA, RECOMP_TRACE_ARGS,
// RECOMP_TRACE_DEREF, RECOMP_TRACE_BUDGET), or a profile of entry counts
// per guest function (RECOMP_TRACE_PROFILE). The game-specific entry hook
// runs first at every hooked entry.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int k_prof_slots = 8192;

// The profile table: open addressing from (VA x 6577) mod 8192. Only the
// thread that holds the guest lock normally enters translated code, so the
// counts are relaxed atomics with plain increments (a lost one blurs a
// count, nothing more). A slot is taken by storing its address.
struct recomp_prof_slot {
    std::atomic<uint32_t> va;
    std::atomic<uint64_t> count;
};
extern recomp_prof_slot g_recomp_prof[k_prof_slots];
extern std::atomic<const char*> g_recomp_prof_name[k_prof_slots];
extern std::atomic<int> g_recomp_prof_used;
extern std::atomic<bool> g_recomp_prof_full;
extern std::atomic<uint64_t> g_recomp_prof_calls;

// Static initialiser (before main): any trace switch present turns the
// hooks on; RECOMP_FP_CHECK present turns the x87 check on and prints its
// report at the end of the process (exit, or the game's own way out).
void recomp_trace_switches();

// The game-specific entry hook, run first at every hooked entry; set by the
// game-specific patches (none: nothing runs).
typedef void (*recomp_trace_user_hook_fn)(const char* name, uint32_t va);
void recomp_set_trace_user_hook(recomp_trace_user_hook_fn hook);
void recomp_trace_user_hook(const char* name, uint32_t va);

// The profile, hottest first (nothing while it is empty).
void prof_report();
