// Calls, returns and indirect transfers of translated code. Direct calls
// are plain host calls around a push of the guest return address; indirect
// calls and jumps find their target at run time through the lookup chain:
// the hand-lifted functions, the dispatch table, then the kernel thunks.
#pragma once

#include "core/abi_check.h"
#include "core/dispatch.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t k_icall_seen_base = 0x10000;
inline constexpr uint32_t k_icall_seen_size = 0x800000;

// Records of the indirect road. Guest threads may write them at once, so
// they are relaxed atomics (plain loads and stores here); lost updates only
// blur a diagnostic.
extern std::atomic<uint32_t> g_icall_trace[16];
extern std::atomic<uint32_t> g_icall_trace_idx;
extern std::atomic<uint64_t> g_icall_count;
// Bit 0: an indirect transfer to this address (from 0x10000) was resolved;
// bit 1: one was not. Written only through recomp_icall_mark_seen.
extern std::atomic<uint8_t> g_icall_seen[k_icall_seen_size];
// The map again, as bits: a word of resolved bits and one of unresolved
// bits per 64-byte line of the map (bit k: the line's byte k), and a bit per
// line that holds any, all set at a target's first sight of each kind. A
// run reaches some thousands of targets in a map of 8 MB: the feedback dump
// at the end reads only these words, where a scan of the whole map, most of
// it pages never touched before, cost more than the rest of a short run.
inline constexpr uint32_t k_icall_seen_line = 64;
inline constexpr uint32_t k_icall_seen_lines = k_icall_seen_size / k_icall_seen_line;
struct recomp_icall_seen_line {
    std::atomic<uint64_t> resolved, unresolved;
};
extern recomp_icall_seen_line g_icall_seen_lines[k_icall_seen_lines];
extern std::atomic<uint64_t> g_icall_seen_used[k_icall_seen_lines / 64];

// Marks the target in the map as resolved (found) or not, with its line;
// addresses outside the map are not marked. A mark already made only reads
// the map, so calls to known targets leave its cache lines clean.
void recomp_icall_mark_seen(uint32_t target, bool found);

// Reports of the indirect road (core/icall_reports.cpp), each with its
// budget; the verbose ring of every call while g_icall_verbose is set.
void recomp_icall_fail_log(uint32_t target);
void recomp_icall_not_code_log(uint32_t target);
void recomp_icallv_record(uint32_t target, uint32_t esp_at_call, uint32_t esp_after, uint32_t eax_after,
                          uint32_t return_address);
void recomp_icallv_dump();

// The stack pointer to go on with after a transfer whose target was not
// found: A is where the target's own return would have left ESP. With ESP
// at the pushed return address S, the result is S + 4 when the return site
// pops the arguments itself (add esp, N with N >= A - (S + 4)), else A.
// (static: every translation unit carries a copy of its own.)
static inline uint32_t recomp_icall_skip_esp(uint32_t a) {
    const uint32_t s = g_esp;
    if (a <= s + 4) return a;
    const uint32_t d = a - (s + 4);
    const uint32_t r = recomp_load32(s);
    if (!(d <= 1024 && g_xbox_code_hi != 0 && r >= g_xbox_code_lo && uint64_t(r) + 6 <= g_xbox_code_hi)) return a;
    uint32_t n = 0;
    if (recomp_load8(r) == 0x83 && recomp_load8(r + 1) == 0xC4 && recomp_load8(r + 2) < 0x80)
        n = recomp_load8(r + 2);
    else if (recomp_load8(r) == 0x81 && recomp_load8(r + 1) == 0xC4)
        n = recomp_load32(r + 2);
    return n < d ? a : s + 4;
}

// The checked form of a call to the guest function at callee (see
// core/abi_check.h), with ESP as it is at the call (the return address
// pushed): three register reads before, four compares after, and the
// report and repair out of line. It holds nothing that needs undoing, so a
// guest long jump may pass over it (the comparison is then skipped).
//
// The four values are held in two 64-bit words across the call, so that a
// translated function with checked calls keeps only two more of the host's
// callee-saved registers than one with plain calls.
[[gnu::always_inline]] inline void recomp_checked_call(recomp_func f, uint32_t callee, uint32_t esp) {
    const uint64_t ebx_esi = uint64_t(g_ebx) | uint64_t(g_esi) << 32;
    const uint64_t edi_esp = uint64_t(g_edi) | uint64_t(esp) << 32;
    f();
    // One test for all four, so that the common path is straight code.
    const uint64_t changed = ((uint64_t(g_ebx) | uint64_t(g_esi) << 32) ^ ebx_esi) | (g_edi ^ uint32_t(edi_esp));
    const bool short_stack = uint64_t(g_esp) < (edi_esp >> 32) + 4;
    if (__builtin_expect((changed != 0) | short_stack, 0))
        recomp_abi_offence(callee, uint32_t(ebx_esi), uint32_t(ebx_esi >> 32), uint32_t(edi_esp),
                           uint32_t(edi_esp >> 32));
}

// call X (the guest function at callee): push the return address and call
// the host function in the checked form. The compares run whether the check
// is on or not (an offence found with it off is passed over, out of line):
// one form of call costs less than a test of the switch at every call that
// leaves the compiler two forms to lay out around it.
[[gnu::always_inline]] inline void recomp_call(recomp_func f, uint32_t callee, uint32_t return_address) {
    const uint32_t esp = g_esp - 4;
    g_esp = esp;
    recomp_store32(esp, return_address);
    recomp_checked_call(f, callee, esp);
}

// call X where X is one of the helpers the check leaves out
// (core/abi_facts.h): always a plain call.
[[gnu::always_inline]] inline void recomp_call_unchecked(recomp_func f, uint32_t return_address) {
    recomp_push32(return_address);
    f();
}

// ret N
[[gnu::always_inline]] inline void recomp_ret(uint32_t n) { g_esp += 4 + n; }

// An indirect call to target: pushes the return address, records the
// target, finds and calls it (checked while the check is on, unless the
// target is one of the helpers it leaves out); a target that is not code
// or not found is reported and skipped as if it had returned (g_eax = 0).
void recomp_icall(uint32_t target, uint32_t return_address);

// An indirect jump (jmp reg, jmp [mem], a jump table's default) from a
// function whose own return would leave ESP at esp_after_return (g_esp + 4
// plus the bytes its ret pops). Translated code uses it in tail position:
// return recomp_ijump(target, ...). The target runs as a tail call, or
// through the check while it is on. A target not found returns from the
// function with g_eax = 0 and the same stack repair as a failed call.
void recomp_ijump(uint32_t target, uint32_t esp_after_return);
