/*
 * Takes over when a checked call finds registers changed: recomp_abi_offence records the offence
 * through recomp_abi_violation_log, then may write the caller's values back. The log keeps one
 * table row per callee, prints a callee's first offence in detail and periodically calls
 * recomp_abi_summary, which ranks the rows by count. s_abi_lock guards the table and is not
 * recursive, so the log must let go of it before asking for a summary.
 */
#include "core/abi_check.h"

#include "core/abi_facts.h"
#include "core/calls.h"
#include "core/guest_cpu.h"
#include "host/exit_hooks.h"
#include "host/switches.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

int g_recomp_abi_check;
int g_recomp_abi_restore;
std::atomic<uint64_t> g_recomp_abi_repairs;
std::atomic<uint64_t> g_abi_events;
std::atomic<uint32_t> g_abi_seen[k_abi_seen_max];
std::atomic<uint64_t> g_abi_hits[k_abi_seen_max];
std::atomic<int> g_abi_count;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_summary_rows = 12;

// Offences come from whichever thread makes the call; one lock keeps the
// table and its report whole.
std::mutex s_abi_lock;

void print_first_offence(uint32_t callee, uint32_t ebx, uint32_t esi, uint32_t edi, uint32_t esp) {
    // The sum is 64-bit so that an ESP near the top of the address space cannot wrap to a small
    // number. With ESP 0x1000 at the call, a plain ret leaves 0x1004; 0x1000 counts as short.
    const bool esp_short = uint64_t(g_esp) < uint64_t(esp) + 4;
    fprintf(stderr, "[ABI] sub_%08X:%s%s%s%s\n      ebx %08X->%08X esi %08X->%08X edi %08X->%08X esp %08X->%08X\n",
            callee, g_ebx != ebx ? " ebx" : "", g_esi != esi ? " esi" : "", g_edi != edi ? " edi" : "",
            esp_short ? " esp(epilogue never ran)" : "", ebx, g_ebx, esi, g_esi, edi, g_edi, esp, g_esp);
    fprintf(stderr, "      esp delta %+d, recent icall targets:", int32_t(g_esp - esp));
    const uint32_t idx = g_icall_trace_idx.load(relaxed);
    // The index names the slot written next, so adding 12 to 15 modulo 16 gives the last four
    // targets, oldest first: index 5 reads slots 1, 2, 3, 4.
    for (uint32_t k = 12; k < 16; k++) fprintf(stderr, " %08X", g_icall_trace[(idx + k) & 15].load(relaxed));
    fprintf(stderr, "\n");
    fflush(stderr);
}

}  // namespace

void recomp_abi_switches() {
    // Repair turns the check on too, since recomp_abi_offence returns before reaching the repair
    // while the check is off.
    if (switch_present("RECOMP_ABI_RESTORE")) {
        g_recomp_abi_restore = 1;
        g_recomp_abi_check = 1;
    }
    if (switch_present("RECOMP_ABI_CHECK")) g_recomp_abi_check = 1;
    static bool registered = false;
    if (g_recomp_abi_check && !registered) {
        registered = true;
        host_exit_write_always(recomp_abi_summary);
    }
}

bool recomp_abi_exempt(uint32_t callee) {
    for (uint32_t a : k_abi_exempt_callees)
        if (a == callee) return true;
    return false;
}

void recomp_abi_violation_log(uint32_t callee, uint32_t ebx, uint32_t esi, uint32_t edi, uint32_t esp) {
    uint64_t events;
    {
        std::lock_guard<std::mutex> hold(s_abi_lock);
        events = g_abi_events.load(relaxed) + 1;
        g_abi_events.store(events, relaxed);
        const int n = g_abi_count.load(relaxed);
        int i = 0;
        while (i < n && g_abi_seen[i].load(relaxed) != callee) i++;
        if (i < n) {
            g_abi_hits[i].store(g_abi_hits[i].load(relaxed) + 1, relaxed);
        } else {
            if (n == k_abi_seen_max) return;  // counted, neither listed nor printed
            g_abi_seen[n].store(callee, relaxed);
            g_abi_hits[n].store(0, relaxed);
            g_abi_count.store(n + 1, relaxed);
            print_first_offence(callee, ebx, esi, edi, esp);
            g_abi_hits[n].store(1, relaxed);
        }
    }
    // Runs after the block has released s_abi_lock, because the summary locks it again and would
    // otherwise deadlock.
    if ((events & 0xFF) == 0) recomp_abi_summary();
}

void recomp_abi_offence(uint32_t callee, uint32_t ebx, uint32_t esi, uint32_t edi, uint32_t esp) {
    if (!g_recomp_abi_check) return;  // the compares run always; the check is off
    // Must precede the repair: the first report prints the live guest registers as the callee left
    // them, and restoring first would show no change.
    recomp_abi_violation_log(callee, ebx, esi, edi, esp);
    if (g_recomp_abi_restore && uint64_t(g_esp) >= uint64_t(esp) + 4) {
        g_ebx = ebx;
        g_esi = esi;
        g_edi = edi;
        g_recomp_abi_repairs.store(g_recomp_abi_repairs.load(relaxed) + 1, relaxed);
    }
}

void recomp_abi_summary() {
    std::lock_guard<std::mutex> hold(s_abi_lock);
    const int n = g_abi_count.load(relaxed);
    if (n == 0) return;
    fprintf(stderr, "[ABI] %llu calls came back with a callee-saved register changed; %llu repaired. By callee:\n",
            static_cast<unsigned long long>(g_abi_events.load(relaxed)),
            static_cast<unsigned long long>(g_recomp_abi_repairs.load(relaxed)));
    // Picked from a copy, largest first (the first on a tie), so the table
    // itself is never changed by a report.
    uint64_t left[k_abi_seen_max];
    for (int i = 0; i < n; i++) left[i] = g_abi_hits[i].load(relaxed);
    for (int row = 0; row < k_summary_rows; row++) {
        int best = -1;
        for (int i = 0; i < n; i++)
            if (left[i] != 0 && (best < 0 || left[i] > left[best])) best = i;
        if (best < 0) break;
        fprintf(stderr, "        sub_%08X  %llu time(s)\n", g_abi_seen[best].load(relaxed),
                static_cast<unsigned long long>(left[best]));
        // Zero marks the row as printed, so the next pass finds the next largest, and the loop
        // ends early once no row is left. Counts 5, 9, 9 print as rows 1, 2, 0.
        left[best] = 0;
    }
    fflush(stderr);
}
