/*
 * Lets the game run past code with no translation, saying on stderr what was skipped. A stub
 * prints once per address through one shared table, then moves guest ESP; an untranslated
 * instruction is counted instead, and can stop the process.
 */
#include "core/stubs.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "host/log_budget.h"
#include "host/switches.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// One list for every stub of the program; stubs run on any guest thread.
log_once_table<k_stub_seen_max> s_stub_seen;
constexpr uint64_t k_unimpl_reports = 50;
log_counter s_unimpl_reports;
}  // namespace

const char* recomp_stub_reason(recomp_stub_kind kind) {
    switch (kind) {
    case recomp_stub_ret4: return "ret 4";
    case recomp_stub_ret16: return "ret 16";
    default: return "not detected";
    }
}

// The return address takes 4 bytes and the callee's own arguments the rest: ret 16 gives 4 + 16 =
// 20.
uint32_t recomp_stub_adjust(recomp_stub_kind kind) {
    switch (kind) {
    case recomp_stub_ret4: return 8;
    case recomp_stub_ret16: return 20;
    default: return 4;
    }
}

void recomp_stub(uint32_t va, const char* reason, uint32_t adjust) {
    // The report must come before the ESP change, while g_esp still points at the caller's return
    // address.
    if (s_stub_seen.offer(va) != s_stub_seen.seen) {
        fprintf(stderr, "[STUB] sub_%08X called (%s) from %08X\n", va, reason, recomp_load32(g_esp));
        fflush(stderr);
    }
    g_esp += adjust;
}

void recomp_unimpl(const char* text, uint32_t va) {
    static const bool trap = switch_given("RECOMP_UNIMPL_TRAP") && switch_text("RECOMP_UNIMPL_TRAP")[0] != '0';
    if (s_unimpl_reports.next() > k_unimpl_reports && !trap) return;
    fprintf(
        stderr,
        "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set RECOMP_UNIMPL_TRAP=1 to stop here)\n",
        text, va);
    fflush(stderr);
    if (trap) abort();
}
