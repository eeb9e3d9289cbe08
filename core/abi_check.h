// The callee-saved register check of translated calls. In the guest's
// calling convention a callee gives EBX, ESI and EDI back unchanged and
// returns with ESP at least 4 above where it was at the call; a translated
// function, replacement or bridge that breaks this corrupts its caller
// silently. With the check on (RECOMP_ABI_CHECK, or RECOMP_ABI_RESTORE,
// which the launcher sets for every run) every call compares the four
// registers before and after (the inline form in core/calls.h), reports
// each offending callee once, counts every offence, and with the repair on
// puts the three registers back.
#pragma once

#include <atomic>
#include <cstdint>

// Set before main by recomp_abi_switches; only read afterwards.
extern int g_recomp_abi_check;    // calls take the checked form
extern int g_recomp_abi_restore;  // a checked call puts EBX, ESI and EDI back after an offence

inline constexpr int k_abi_seen_max = 32;
// The offence table. Offences are rare, so it is kept under one lock;
// the counters are relaxed atomics so that any thread may read them.
extern std::atomic<uint64_t> g_recomp_abi_repairs;
extern std::atomic<uint64_t> g_abi_events;
extern std::atomic<uint32_t> g_abi_seen[k_abi_seen_max];  // distinct callees, in order of first offence
extern std::atomic<uint64_t> g_abi_hits[k_abi_seen_max];  // offences per callee
extern std::atomic<int> g_abi_count;

// Static initialiser (before main): RECOMP_ABI_RESTORE present turns the
// check and the repair on, RECOMP_ABI_CHECK present the check alone; with
// the check on, the summary is printed again at the end of the
// process (exit, or the game's own way out).
void recomp_abi_switches();

// Whether calls to this guest address are left unchecked (the facts of the
// translation, core/abi_facts.h).
bool recomp_abi_exempt(uint32_t callee);

// Records one offence of the callee; the registers after the call are the
// calling thread's guest registers as they are now. The first offence of a
// callee is reported (while fewer than 32 callees are listed); every 256th
// offence prints the summary.
void recomp_abi_violation_log(uint32_t callee, uint32_t ebx, uint32_t esi, uint32_t edi, uint32_t esp);

// The out-of-line part of a checked call that found an offence: nothing
// while the check is off; else the record, then the repair when it is on
// and ESP came back where the caller's frame is (ESP itself is never
// repaired).
[[gnu::cold]] void recomp_abi_offence(uint32_t callee, uint32_t ebx, uint32_t esi, uint32_t edi, uint32_t esp);

// The offences so far, by callee (nothing when there are none).
void recomp_abi_summary();
