// The x87 stack-depth check (RECOMP_FP_CHECK). A translated function that
// leaves the x87 stack deeper or shallower than its guest function would
// corrupts the floating-point state of every caller above it. With the
// check on, each instrumented function notes TOP at its entry on a shadow
// stack of its thread (recomp_fp_enter) and compares it at its exit
// (recomp_fp_exit); functions whose exits change the depth are tallied by
// the change. Returning one float on the x87 stack is the guest's normal
// way to return a float, so those functions are counted but not listed.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int k_fp_shadow_depth = 512;
inline constexpr int k_fp_exit_search = 64;
inline constexpr int k_fpv_max = 64;

// Tallies of the whole process, relaxed atomics: whichever guest thread
// runs updates them, and the reports read them without a lock.
extern std::atomic<uint64_t> g_fpv_calls;   // entries checked
extern std::atomic<uint64_t> g_fpv_resets;  // exits with no entry in reach: the shadow stack was abandoned
extern std::atomic<uint64_t> g_fpv_events;  // exits that changed the depth
extern std::atomic<int> g_fpv_count;        // functions listed
extern std::atomic<uint64_t> g_fpv_lost;    // events of functions that found the list full
extern std::atomic<uint32_t> g_fpv_seen[k_fpv_max];
// Per function, events by D = (TOP at exit - TOP at entry) & 7.
extern std::atomic<uint64_t> g_fpv_hits[k_fpv_max][8];

// The report, on standard error.
void recomp_fp_summary();
// A periodic tick (the USB controller thread calls it once per pass):
// every 500th call prints the report while the check is on.
void recomp_fp_report();
