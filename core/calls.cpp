#include "core/calls.h"

#include <cstdio>

std::atomic<uint32_t> g_icall_trace[16];
std::atomic<uint32_t> g_icall_trace_idx;
std::atomic<uint64_t> g_icall_count;
std::atomic<uint8_t> g_icall_seen[k_icall_seen_size];
recomp_icall_seen_line g_icall_seen_lines[k_icall_seen_lines];
std::atomic<uint64_t> g_icall_seen_used[k_icall_seen_lines / 64];

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

uint32_t bump(std::atomic<uint32_t>& v) {
    uint32_t n = v.load(relaxed);
    v.store(n + 1, relaxed);
    return n;
}

void record_target(uint32_t target) {
    g_icall_trace[bump(g_icall_trace_idx) & 15].store(target, relaxed);
    g_icall_count.store(g_icall_count.load(relaxed) + 1, relaxed);
}

// A bit seen for the first time, out of the road's line: it happens a few
// thousand times in a run. Every write is an atomic OR, so that two threads
// marking one line (or one byte) at once lose no bit: a lost line bit would
// hide the line's targets from every later dump. The line's own bit comes
// last: a dump that sees it finds the rest.
[[gnu::noinline, gnu::cold]] void first_sight(uint32_t at, uint8_t bit) {
    g_icall_seen[at].fetch_or(bit, relaxed);
    const uint32_t line = at / k_icall_seen_line;
    recomp_icall_seen_line& l = g_icall_seen_lines[line];
    (bit == 1 ? l.resolved : l.unresolved).fetch_or(uint64_t(1) << (at % k_icall_seen_line), relaxed);
    g_icall_seen_used[line / 64].fetch_or(uint64_t(1) << (line % 64), relaxed);
}

[[gnu::always_inline]] inline void mark_seen(uint32_t target, bool found) {
    const uint32_t at = target - k_icall_seen_base;
    if (at >= k_icall_seen_size) return;
    const uint8_t bit = found ? 1 : 2;
    if (__builtin_expect(!(g_icall_seen[at].load(relaxed) & bit), 0)) first_sight(at, bit);
}

bool not_code(uint32_t target) {
    return target < k_guest_thunks && g_xbox_code_hi != 0 && (target < g_xbox_code_lo || target >= g_xbox_code_hi);
}

}  // namespace

void recomp_icall_mark_seen(uint32_t target, bool found) { mark_seen(target, found); }

void recomp_icall(uint32_t target, uint32_t return_address) {
    const uint32_t e0 = g_esp;
    recomp_push32(return_address);
    record_target(target);
    recomp_func f = nullptr;
    const bool looked_up = !not_code(target);
    if (looked_up) {
        f = recomp_lookup_chain(target);
        mark_seen(target, f != nullptr);
    } else {
        recomp_icall_not_code_log(target);
    }
    if (f) {
        const uint32_t esp_at_call = g_esp;
        if (g_recomp_abi_check && !recomp_abi_exempt(target))
            recomp_checked_call(f, target, esp_at_call);
        else
            f();
        if (g_icall_verbose) recomp_icallv_record(target, esp_at_call, g_esp, g_eax, return_address);
        return;
    }
    if (looked_up) recomp_icall_fail_log(target);
    g_esp = recomp_icall_skip_esp(e0);
    g_eax = 0;
    if (looked_up && g_icall_verbose) recomp_icallv_record(target, e0 - 4, g_esp, 0, return_address);
}

void recomp_ijump(uint32_t target, uint32_t esp_after_return) {
    recomp_func f = recomp_lookup_chain(target);
    mark_seen(target, f != nullptr);
    if (f) {
        if (!g_recomp_abi_check || recomp_abi_exempt(target)) return f();
        recomp_checked_call(f, target, g_esp);
        return;
    }
    recomp_icall_fail_log(target);
    // The jump stands for this function's own return: repaired like a
    // failed call, so arguments the caller expects popped do not stay.
    g_esp = recomp_icall_skip_esp(esp_after_return);
    g_eax = 0;
}
