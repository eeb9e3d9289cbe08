#include "core/calls.h"

#include "core/guest_span.h"

#include <cstdio>

std::atomic<uint32_t> g_icall_trace[16];
std::atomic<uint32_t> g_icall_trace_idx;
std::atomic<uint64_t> g_icall_count;
std::atomic<uint8_t> g_icall_seen[k_icall_seen_size];
int g_recomp_abi_check;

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

// Report tables: written by guest threads, one at a time under the guest
// lock; text is made only when a report is due.
counted s_fail[k_fail_table];
int s_fail_n;
counted s_not_code[k_not_code_targets];
int s_not_code_n;
uint32_t s_sites[k_not_code_sites];
int s_sites_n;

struct verbose_record {
    uint32_t target, esp_at_call, esp_after, eax_after, return_address;
};
verbose_record s_icallv[k_verbose_records];
std::atomic<uint32_t> s_icallv_n;

uint32_t bump(std::atomic<uint32_t>& v) {
    uint32_t n = v.load(relaxed);
    v.store(n + 1, relaxed);
    return n;
}

void record_target(uint32_t target) {
    g_icall_trace[bump(g_icall_trace_idx) & 15].store(target, relaxed);
    g_icall_count.store(g_icall_count.load(relaxed) + 1, relaxed);
}

void mark_seen(uint32_t target, bool found) {
    if (target - k_icall_seen_base >= k_icall_seen_size) return;
    std::atomic<uint8_t>& cell = g_icall_seen[target - k_icall_seen_base];
    cell.store(uint8_t(cell.load(relaxed) | (found ? 1 : 2)), relaxed);
}

bool not_code(uint32_t target) {
    return target < k_kernel_thunk_base && g_xbox_code_hi != 0 &&
           (target < g_xbox_code_lo || target >= g_xbox_code_hi);
}

recomp_func lookup_chain(uint32_t target) {
    recomp_func f = recomp_lookup_manual(target);
    if (!f) f = recomp_lookup(target);
    if (!f) f = recomp_lookup_kernel(target);
    return f;
}

void print_ring() {
    fprintf(stderr, "  Recent ICALL targets:\n");
    const uint32_t idx = g_icall_trace_idx.load(relaxed);
    for (int k = 0; k < 16; k++) {
        uint32_t t = g_icall_trace[(idx + uint32_t(k)) & 15].load(relaxed);
        if (t) fprintf(stderr, "    [%2d] 0x%08X\n", k, t);
    }
}

bool is_power_of_ten(uint64_t n) {
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}

}  // namespace

// The kernel's thunk dispatcher joins the chain with the kernel; until then
// thunk addresses find nothing.
recomp_func recomp_lookup_kernel(uint32_t) { return nullptr; }

void recomp_icall_fail_log(uint32_t target) {
    counted* entry = nullptr;
    for (int i = 0; i < s_fail_n; i++)
        if (s_fail[i].address == target) entry = &s_fail[i];
    if (!entry && s_fail_n < k_fail_table) {
        entry = &s_fail[s_fail_n++];
        *entry = {target, 0};
    }
    const uint64_t n = entry ? ++entry->count : 0;
    if (n >= 5 && n % 1000 != 0) return;
    fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
            static_cast<unsigned long long>(g_icall_count.load(relaxed)));
    if (n >= 5)
        fprintf(stderr, "  (%llu times for this address)\n", static_cast<unsigned long long>(n));
    else
        print_ring();
    fflush(stderr);
}

void recomp_icall_not_code_log(uint32_t target) {
    counted* entry = nullptr;
    for (int i = 0; i < s_not_code_n; i++)
        if (s_not_code[i].address == target) entry = &s_not_code[i];
    if (!entry) {
        if (s_not_code_n == k_not_code_targets) return;
        entry = &s_not_code[s_not_code_n++];
        *entry = {target, 0};
    }
    const uint64_t n = ++entry->count;
    const uint32_t site = recomp_load32(g_esp);  // the call site just pushed it
    bool known = false;
    for (int i = 0; i < s_sites_n; i++) known = known || s_sites[i] == site;
    if (!known && s_sites_n < k_not_code_sites) {
        s_sites[s_sites_n++] = site;
        fprintf(stderr, "[ICALL] not-code target 0x%08X called from site 0x%08X\n", target, site);
    }
    if (is_power_of_ten(n)) {
        fprintf(stderr,
                "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function pointer, at call #%llu)\n",
                target, static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(g_icall_count.load(relaxed)));
        if (n == 1) {
            fprintf(stderr, "  [ICALL] this=0x%08X vtable=0x%08X esi=0x%08X edi=0x%08X esp=0x%08X\n", g_ecx, g_eax,
                    g_esi, g_edi, g_esp);
            if (g_ecx >= 0x10000 && g_ecx < 0x4000000 && guest_span_ok(g_ecx, 0x40)) {
                fprintf(stderr, "  [ICALL] the object it was called on:\n");
                for (uint32_t row = 0; row < 0x40; row += 0x10)
                    fprintf(stderr, "    +%02X: %08X %08X %08X %08X\n", row, recomp_load32(g_ecx + row),
                            recomp_load32(g_ecx + row + 4), recomp_load32(g_ecx + row + 8),
                            recomp_load32(g_ecx + row + 12));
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
    }
    fflush(stderr);
}

void recomp_icallv_record(uint32_t target, uint32_t esp_at_call, uint32_t esp_after, uint32_t eax_after,
                          uint32_t return_address) {
    s_icallv[bump(s_icallv_n) & (k_verbose_records - 1)] = {target, esp_at_call, esp_after, eax_after,
                                                            return_address};
}

void recomp_icallv_dump() {
    const uint32_t n = s_icallv_n.load(relaxed);
    const uint32_t m = n < k_verbose_records ? n : k_verbose_records;
    fprintf(stderr, "[ICALLV] last %u indirect calls (oldest first):\n", m);
    for (uint32_t k = 0; k < m; k++) {
        const verbose_record& r = s_icallv[(n - m + k) & (k_verbose_records - 1)];
        fprintf(stderr, "   %08X from %08X esp %08X->%08X (%+d) eax=%08X\n", r.target, r.return_address,
                r.esp_at_call, r.esp_after, int(r.esp_after - r.esp_at_call), r.eax_after);
    }
}

void recomp_icall(uint32_t target, uint32_t return_address) {
    const uint32_t e0 = g_esp;
    recomp_push32(return_address);
    record_target(target);
    recomp_func f = nullptr;
    const bool looked_up = !not_code(target);
    if (looked_up) {
        f = lookup_chain(target);
        mark_seen(target, f != nullptr);
    } else {
        recomp_icall_not_code_log(target);
    }
    if (f) {
        const uint32_t esp_at_call = g_esp;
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
    recomp_func f = lookup_chain(target);
    mark_seen(target, f != nullptr);
    if (f) return f();
    recomp_icall_fail_log(target);
    // The jump stands for this function's own return: repaired like a
    // failed call, so arguments the caller expects popped do not stay.
    g_esp = recomp_icall_skip_esp(esp_after_return);
    g_eax = 0;
}
