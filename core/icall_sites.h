// Which targets each indirect call site reached: a fixed table filled at
// run time by recomp_icall_observe_site and written out, with the map of
// targets, by the indirect-call feedback at the end of the run.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t k_icall_site_slots = 32768;
inline constexpr int k_icall_site_targets = 6;

// One call site: its address (0: a free entry), up to six distinct targets
// in order of first sight, and whether it saw more than that. Written by
// the thread that makes the call, read by the dump at any time, so every
// field is a relaxed atomic.
struct recomp_icall_site {
    std::atomic<uint32_t> site;
    std::atomic<uint8_t> count;
    std::atomic<uint8_t> saturated;
    std::atomic<uint32_t> targets[k_icall_site_targets];
};
extern recomp_icall_site g_icall_sites[k_icall_site_slots];
extern std::atomic<uint64_t> g_icall_site_records;    // entries in use
extern std::atomic<uint64_t> g_icall_site_saturated;  // entries that saw more than six targets
// Counters printed with the sites; nothing counts them yet.
extern std::atomic<uint64_t> g_icall_guard_hits, g_icall_guard_misses;

// Records that the call site reached the target (nothing for site 0).
void recomp_icall_observe_site(uint32_t site, uint32_t target);
