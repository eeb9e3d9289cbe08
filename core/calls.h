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
// bit 1: one was not.
extern std::atomic<uint8_t> g_icall_seen[k_icall_seen_size];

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
    if (!(d <= 1024 && g_xbox_code_hi != 0 && r >= g_xbox_code_lo && uint64_t(r) + 6 <= g_xbox_code_hi))
        return a;
    uint32_t n = 0;
    if (recomp_load8(r) == 0x83 && recomp_load8(r + 1) == 0xC4 && recomp_load8(r + 2) < 0x80)
        n = recomp_load8(r + 2);
    else if (recomp_load8(r) == 0x81 && recomp_load8(r + 1) == 0xC4)
        n = recomp_load32(r + 2);
    return n < d ? a : s + 4;
}

// The checked form of a call to the guest function at callee (see
// core/abi_check.h): four register reads before, four compares after, and
// the report and repair out of line. It holds nothing that needs undoing,
// so a guest long jump may pass over it (the comparison is then skipped).
[[gnu::always_inline]] inline void recomp_checked_call(recomp_func f, uint32_t callee) {
    const uint32_t ebx = g_ebx, esi = g_esi, edi = g_edi, esp = g_esp;
    f();
    const bool kept = ((g_ebx ^ ebx) | (g_esi ^ esi) | (g_edi ^ edi)) == 0;
    if (__builtin_expect(!kept || uint64_t(g_esp) < uint64_t(esp) + 4, 0)) recomp_abi_offence(callee, ebx, esi, edi, esp);
}

// call X (the guest function at callee): push the return address and call
// the host function, through the check while it is on.
[[gnu::always_inline]] inline void recomp_call(recomp_func f, uint32_t callee, uint32_t return_address) {
    recomp_push32(return_address);
    if (g_recomp_abi_check)
        recomp_checked_call(f, callee);
    else
        f();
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
