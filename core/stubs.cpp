#include "core/stubs.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"

#include <cstdio>

namespace {
// Stubs run under the guest lock like all translated code.
uint32_t s_stub_seen[k_stub_seen_max];
int s_stub_seen_count;

bool first_report(uint32_t va) {
    for (int i = 0; i < s_stub_seen_count; i++)
        if (s_stub_seen[i] == va) return false;
    if (s_stub_seen_count < k_stub_seen_max) s_stub_seen[s_stub_seen_count++] = va;
    return true;
}
}  // namespace

void recomp_stub(uint32_t va, const char* reason, uint32_t adjust) {
    if (first_report(va)) {
        fprintf(stderr, "[STUB] sub_%08X called (%s) from %08X\n", va, reason, recomp_load32(g_esp));
        fflush(stderr);
    }
    g_esp += adjust;
}
