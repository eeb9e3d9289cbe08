#include "core/stubs.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "host/log_budget.h"

#include <cstdio>

namespace {
// One list for every stub of the program; stubs run on any guest thread.
log_once_table<k_stub_seen_max> s_stub_seen;
}  // namespace

const char* recomp_stub_reason(recomp_stub_kind kind) {
    switch (kind) {
    case recomp_stub_ret4: return "ret 4";
    case recomp_stub_ret16: return "ret 16";
    default: return "not detected";
    }
}

uint32_t recomp_stub_adjust(recomp_stub_kind kind) {
    switch (kind) {
    case recomp_stub_ret4: return 8;
    case recomp_stub_ret16: return 20;
    default: return 4;
    }
}

void recomp_stub(uint32_t va, const char* reason, uint32_t adjust) {
    if (s_stub_seen.offer(va) != s_stub_seen.seen) {
        fprintf(stderr, "[STUB] sub_%08X called (%s) from %08X\n", va, reason, recomp_load32(g_esp));
        fflush(stderr);
    }
    g_esp += adjust;
}
