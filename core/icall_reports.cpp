// Reports of the indirect road: targets that no lookup resolved, targets
// outside the executable's code, and the verbose ring of every call. Text
// is made only when a report is due; the tables bound what they keep.
#include "core/calls.h"
#include "core/guest_span.h"
#include "core/safe_text.h"
#include "host/log_budget.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int k_fail_table = 64;
constexpr int k_not_code_targets = 16;
constexpr int k_not_code_sites = 64;
constexpr uint32_t k_verbose_records = 256;

constexpr auto relaxed = std::memory_order_relaxed;

struct counted {
    uint32_t address;
    uint64_t count;
};

// A fixed table of addresses with their counts; full means new addresses
// are not counted.
template <int N>
struct counted_table {
    counted rows[N];
    int n = 0;

    // The address's row, added when new and there is room; null otherwise.
    counted* find_or_add(uint32_t address) {
        for (int i = 0; i < n; i++)
            if (rows[i].address == address) return &rows[i];
        if (n == N) return nullptr;
        rows[n] = {address, 0};
        return &rows[n++];
    }
};

// Reports come from any guest thread; they are rare, so one lock keeps the
// tables whole whatever the guest lock does.
std::mutex s_report_lock;
counted_table<k_fail_table> s_fail;
counted_table<k_not_code_targets> s_not_code;
log_once_table<k_not_code_sites> s_sites;

struct verbose_record {
    uint32_t target, esp_at_call, esp_after, eax_after, return_address;
};
verbose_record s_icallv[k_verbose_records];
std::atomic<uint32_t> s_icallv_n;

void print_ring() {
    fprintf(stderr, "  Recent ICALL targets:\n");
    const uint32_t idx = g_icall_trace_idx.load(relaxed);
    for (int k = 0; k < 16; k++) {
        uint32_t t = g_icall_trace[(idx + uint32_t(k)) & 15].load(relaxed);
        if (t) fprintf(stderr, "    [%2d] 0x%08X\n", k, t);
    }
}

// The first report of a not-code target: the registers, the object it was
// called on and the return addresses on the guest stack.
void print_not_code_context() {
    fprintf(stderr, "  [ICALL] this=0x%08X vtable=0x%08X esi=0x%08X edi=0x%08X esp=0x%08X\n", g_ecx, g_eax, g_esi,
            g_edi, g_esp);
    if (g_ecx >= 0x10000 && g_ecx < 0x4000000 && guest_span_ok(g_ecx, 0x40)) {
        fprintf(stderr, "  [ICALL] the object it was called on:\n");
        for (uint32_t row = 0; row < 0x40; row += 0x10)
            fprintf(stderr, "    +%02X: %08X %08X %08X %08X\n", row, recomp_load32(g_ecx + row),
                    recomp_load32(g_ecx + row + 4), recomp_load32(g_ecx + row + 8), recomp_load32(g_ecx + row + 12));
    }
    if (g_esp != 0) {
        fprintf(stderr, "  [ICALL] guest stack (return addresses):\n");
        int shown = 0;
        for (uint32_t k = 0; k < 256 && shown < 16 && guest_span_ok(g_esp + 4 * k, 4); k++) {
            uint32_t w = recomp_load32(g_esp + 4 * k);
            if (w > g_xbox_code_lo && w < g_xbox_code_hi) {
                fprintf(stderr, "    [esp+%-4d] 0x%08X\n", int(4 * k), w);
                shown++;
            }
        }
    }
}

}  // namespace

void recomp_icall_fail_log(uint32_t target) {
    std::lock_guard<std::mutex> hold(s_report_lock);
    counted* entry = s_fail.find_or_add(target);
    // An address the full table could not take is reported in full each time.
    const uint64_t n = entry ? ++entry->count : 0;
    if (n != 0 && !log_budget_due(n, 4, 1000)) return;
    fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
            static_cast<unsigned long long>(g_icall_count.load(relaxed)));
    if (n > 4)
        fprintf(stderr, "  (%llu times for this address)\n", static_cast<unsigned long long>(n));
    else
        print_ring();
    fflush(stderr);
}

void recomp_icall_not_code_log(uint32_t target) {
    std::lock_guard<std::mutex> hold(s_report_lock);
    counted* entry = s_not_code.find_or_add(target);
    if (!entry) return;  // a new target when 16 are tracked: skipped silently
    const uint64_t n = ++entry->count;
    const uint32_t site = recomp_load32(g_esp);  // the call site just pushed it
    if (s_sites.offer(site) == s_sites.fresh)
        fprintf(stderr, "[ICALL] not-code target 0x%08X called from site 0x%08X\n", target, site);
    if (log_power_of_ten(n)) {
        fprintf(
            stderr,
            "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function pointer, at call #%llu)\n",
            target, static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_icall_count.load(relaxed)));
        if (n == 1) print_not_code_context();
    }
    fflush(stderr);
}

void recomp_icallv_record(uint32_t target, uint32_t esp_at_call, uint32_t esp_after, uint32_t eax_after,
                          uint32_t return_address) {
    const uint32_t n = s_icallv_n.load(relaxed);
    s_icallv_n.store(n + 1, relaxed);
    s_icallv[n & (k_verbose_records - 1)] = {target, esp_at_call, esp_after, eax_after, return_address};
}

// Called by the crash report from its signal handler: written with the
// signal-safe text, not stdio.
void recomp_icallv_dump() {
    char buf[512];
    safe_text out(2, buf, sizeof buf);
    const uint32_t n = s_icallv_n.load(relaxed);
    const uint32_t m = n < k_verbose_records ? n : k_verbose_records;
    out.put("[ICALLV] last ").dec(m).put(" indirect calls (oldest first):\n");
    for (uint32_t k = 0; k < m; k++) {
        const verbose_record& r = s_icallv[(n - m + k) & (k_verbose_records - 1)];
        out.put("   ").hex8(r.target).put(" from ").hex8(r.return_address).put(" esp ").hex8(r.esp_at_call);
        out.put("->").hex8(r.esp_after).put(" (").sdec(int32_t(r.esp_after - r.esp_at_call), true).put(") eax=");
        out.hex8(r.eax_after).put('\n');
    }
    out.flush();
}
