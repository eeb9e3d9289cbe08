/*
 * Lets host code call guest functions through the shared guest registers and stack, and holds two
 * diagnostic helpers. Both guest-call entry points go through one routine, which saves registers,
 * builds the callee's stack frame, runs it and restores what the mask names. Registers left out of
 * the mask keep the callee's values.
 */
#include "patches/override.h"

#include <cstdio>
#include <cstdlib>

void stack_scan(uint32_t window, uint32_t first, uint32_t last) {
    for (uint32_t offset = 0; offset < window; offset += 4) {
        const uint32_t at = g_esp + offset;
        if (!guest_span_ok(at, 4)) break;
        const uint32_t word = guest_word(at);
        if (code_ref(word, first, last)) fprintf(stderr, "    [esp+%03X] %08X\n", offset, word);
    }
}

void vlyn_fatal() {
    fflush(stderr);
    abort();
}

namespace {

struct saved_registers {
    uint32_t keep, esp, eax, ecx, edx, ebx, esi, edi, ebp;
    int fp_top;

    explicit saved_registers(uint32_t which)
        : keep(which),
          esp(g_esp),
          eax(g_eax),
          ecx(g_ecx),
          edx(g_edx),
          ebx(g_ebx),
          esi(g_esi),
          edi(g_edi),
          ebp(g_ebp),
          fp_top(g_fp_top) {}
    void put_back() const {
        if (keep & k_keep_eax) g_eax = eax;
        if (keep & k_keep_ecx) g_ecx = ecx;
        if (keep & k_keep_edx) g_edx = edx;
        if (keep & k_keep_ebx) g_ebx = ebx;
        if (keep & k_keep_esi) g_esi = esi;
        if (keep & k_keep_edi) g_edi = edi;
        if (keep & k_keep_ebp) g_ebp = ebp;
        if (keep & k_keep_fp_top) g_fp_top = fp_top;
        g_esp = esp;
    }
};

uint32_t call_with(recomp_func callee, bool sets_this, uint32_t self, uint32_t return_address, uint32_t keep,
                   std::initializer_list<uint32_t> args) {
    // Must precede the pushes: the saved ESP then drops arguments and return address, whether or
    // not the callee removes its arguments.
    const saved_registers saved(keep);
    // Last argument first: for {a, b}, the callee finds a at ESP + 4 and b at ESP + 8.
    for (auto a = args.end(); a != args.begin();) guest_push(*--a);
    guest_push(return_address);
    if (sets_this) g_ecx = self;
    callee();
    // Read before the restore, since k_keep_eax would overwrite the result with the caller's EAX.
    const uint32_t result = g_eax;
    saved.put_back();
    return result;
}

}  // namespace

uint32_t guest_call(recomp_func callee, uint32_t return_address, uint32_t keep, std::initializer_list<uint32_t> args) {
    return call_with(callee, false, 0, return_address, keep, args);
}

uint32_t guest_thiscall(recomp_func callee, uint32_t self, uint32_t return_address, uint32_t keep,
                        std::initializer_list<uint32_t> args) {
    return call_with(callee, true, self, return_address, keep, args);
}
