#include "core/watchdog.h"

#include "core/calls.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "core/instrumentation.h"
#include "host/switches.h"
#include "platform/handles.h"
#include "platform/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr long k_max_secs = 4000000;  // what a 32-bit count of milliseconds holds
constexpr uint32_t k_peek_lo = 0x10000, k_peek_hi = 0x4000000;
constexpr size_t k_peek_text = 255;
constexpr int k_stack_words = 400;

std::atomic<int> s_watchdog_secs{0};
// The watched thread's registers, as it last published them; a static, so
// it is there however long the thread lives.
recomp_register_record s_watchdog_regs;

// RECOMP_PEEK: guest addresses (decimal, 0x hexadecimal, leading-0 octal)
// separated by single commas, up to the first text that is not a number;
// those in [0x10000, 0x4000000) are shown.
void print_peeks() {
    if (!switch_given("RECOMP_PEEK")) return;
    char copy[k_peek_text + 1];
    strncpy(copy, switch_text("RECOMP_PEEK"), k_peek_text);
    copy[k_peek_text] = '\0';
    fprintf(stderr, "  peek:");
    const char* p = copy;
    while (*p) {
        if (*p == '-' || *p == '+' || *p == ' ') break;
        char* end = nullptr;
        const unsigned long a = strtoul(p, &end, 0);
        if (end == p) break;
        if (a >= k_peek_lo && a < k_peek_hi && guest_span_ok(uint32_t(a), 4))
            fprintf(stderr, " [%08lX]=%08X", a, recomp_load32(uint32_t(a)));
        p = end;
        if (*p == ',') p++;
    }
    fprintf(stderr, "\n");
}

}  // namespace

void xbox_WatchdogStart() {
    if (!switch_given("RECOMP_WATCHDOG_SECS")) return;
    long secs = switch_number("RECOMP_WATCHDOG_SECS", 0);
    if (secs <= 0) return;
    if (secs > k_max_secs) secs = k_max_secs;
    s_watchdog_secs.store(int(secs), relaxed);
    recomp_publish_registers(&s_watchdog_regs);
    if (HANDLE h = CreateThread(nullptr, 0, xbox_watchdog_thread, nullptr, 0, nullptr)) CloseHandle(h);
}

DWORD xbox_watchdog_thread(void*) {
    const int secs = s_watchdog_secs.load(relaxed);
    Sleep(DWORD(secs) * 1000u);
    const recomp_register_record& r = s_watchdog_regs;
    const uint32_t esp = r.esp.load(relaxed);
    fprintf(stderr, "[WATCHDOG] no exit after %us; guest esp=0x%08X\n", unsigned(secs), esp);
    fprintf(stderr, "  regs: eax=%08X ecx=%08X edx=%08X ebx=%08X esi=%08X edi=%08X\n", r.eax.load(relaxed),
            r.ecx.load(relaxed), r.edx.load(relaxed), r.ebx.load(relaxed), r.esi.load(relaxed), r.edi.load(relaxed));
    fprintf(stderr, "  icalls so far: %llu\n", static_cast<unsigned long long>(g_icall_count.load(relaxed)));
    fprintf(stderr, "  recent ICALL targets:");
    const uint32_t idx = g_icall_trace_idx.load(relaxed);
    for (uint32_t k = 0; k < 16; k++) fprintf(stderr, " %08X", g_icall_trace[(idx + k) & 15].load(relaxed));
    fprintf(stderr, "\n");
    print_peeks();
    // The first thread's stack, from the kept ESP upward.
    for (int k = 0; esp != 0 && k < k_stack_words; k++) {
        const uint32_t a = esp + 4 * uint32_t(k);
        if (a < k_guest_stack_limit || a >= k_guest_initial_esp || !guest_span_ok(a, 4)) break;
        fprintf(stderr, "    GS %08X %08X\n", a, recomp_load32(a));
    }
    fflush(stderr);
    _exit(k_watchdog_status);
}
