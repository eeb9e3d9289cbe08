#include "core/fp_check.h"

#include "core/guest_cpu.h"
#include "core/instrumentation.h"

#include <cstdio>
#include <mutex>

std::atomic<uint64_t> g_fpv_calls;
std::atomic<uint64_t> g_fpv_resets;
std::atomic<uint64_t> g_fpv_events;
std::atomic<int> g_fpv_count;
std::atomic<uint64_t> g_fpv_lost;
std::atomic<uint32_t> g_fpv_seen[k_fpv_max];
std::atomic<uint64_t> g_fpv_hits[k_fpv_max][8];

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_report_rows = 12;
constexpr uint32_t k_report_every = 500;

struct fp_frame {
    uint32_t va, top;
};
// Per thread: the entries not yet matched by an exit. The count goes on
// past the table's end, so that deep recursion still pairs entries with
// exits (the frames beyond it are not checked).
thread_local fp_frame t_fps[k_fp_shadow_depth];
thread_local int t_fps_n;

// A function's first event adds it to the list; one lock keeps two threads
// from adding the same function twice.
std::mutex s_list_lock;
std::atomic<uint32_t> s_report_ticks;

void bump(std::atomic<uint64_t>& v) { v.store(v.load(relaxed) + 1, relaxed); }

int listed(uint32_t va, int n) {
    for (int i = 0; i < n; i++)
        if (g_fpv_seen[i].load(relaxed) == va) return i;
    return -1;
}

// The row of the function, added when new; -1 when the list is full.
int row_of(uint32_t va) {
    int i = listed(va, g_fpv_count.load(std::memory_order_acquire));
    if (i >= 0) return i;
    std::lock_guard<std::mutex> hold(s_list_lock);
    const int n = g_fpv_count.load(relaxed);
    i = listed(va, n);
    if (i >= 0) return i;
    if (n == k_fpv_max) return -1;
    for (std::atomic<uint64_t>& h : g_fpv_hits[n]) h.store(0, relaxed);
    g_fpv_seen[n].store(va, relaxed);
    g_fpv_count.store(n + 1, std::memory_order_release);
    return n;
}

// The change of depth a bucket stands for, as printed: 1..3 fewer values,
// 7..5 more, 4 printed as +4.
int printed_change(int d) { return d <= 3 ? -d : 8 - d; }

}  // namespace

void recomp_fp_enter(uint32_t va) {
    bump(g_fpv_calls);
    if (t_fps_n < k_fp_shadow_depth) t_fps[t_fps_n] = {va, uint32_t(g_fp_top)};
    t_fps_n++;
}

void recomp_fp_exit(uint32_t va) {
    const int n = t_fps_n;
    if (n < 1) {
        t_fps_n = 0;
        return;
    }
    if (n > k_fp_shadow_depth) {
        t_fps_n = n - 1;
        return;
    }
    // The nearest entry of this function, within reach: the frames above
    // it were left by tail jumps or unwound.
    int j = n - 1;
    const int lowest = n > k_fp_exit_search ? n - k_fp_exit_search : 0;
    while (j >= lowest && t_fps[j].va != va) j--;
    if (j < lowest) {
        bump(g_fpv_resets);
        t_fps_n = 0;
        return;
    }
    t_fps_n = j;
    const uint32_t entry_top = t_fps[j].top;
    if (uint32_t(g_fp_top) == entry_top) return;
    bump(g_fpv_events);
    const int d = int((uint32_t(g_fp_top) - entry_top) & 7);
    const int row = row_of(va);
    if (row < 0) {
        bump(g_fpv_lost);
        return;
    }
    bump(g_fpv_hits[row][d]);
}

void recomp_fp_summary() {
    const uint64_t events = g_fpv_events.load(relaxed), calls = g_fpv_calls.load(relaxed);
    const uint64_t resets = g_fpv_resets.load(relaxed);
    const int n = g_fpv_count.load(std::memory_order_acquire);
    fprintf(stderr, "[FPU] %llu returns out of %llu calls changed the x87 stack depth, over %d function(s)%s\n",
            static_cast<unsigned long long>(events), static_cast<unsigned long long>(calls), n,
            g_fpv_lost.load(relaxed) ? " (table full, some untracked)" : "");
    fprintf(stderr, "[FPU]   coverage: %llu shadow stack(s) abandoned (%s)\n", static_cast<unsigned long long>(resets),
            resets * 100 >= calls ? "OFTEN -- a clean result below means little"
                                  : "rare, so a clean result below means something");
    if (n == 0) {
        fprintf(stderr, "[FPU]   nothing at all.\n");
        fflush(stderr);
        return;
    }
    uint64_t hits[k_fpv_max][8];
    uint64_t weight[k_fpv_max];
    uint64_t plain_events = 0, plain_functions = 0;
    for (int i = 0; i < n; i++) {
        weight[i] = 0;
        int buckets = 0;
        for (int d = 0; d < 8; d++) {
            hits[i][d] = g_fpv_hits[i][d].load(relaxed);
            weight[i] += hits[i][d];
            if (hits[i][d]) buckets++;
        }
        // One value more on every exit: a float returned as the guest does.
        if (buckets == 1 && hits[i][7]) {
            plain_events += hits[i][7];
            plain_functions++;
            weight[i] = 0;
        }
    }
    if (plain_functions)
        fprintf(stderr, "[FPU]   %llu of them are plain float returns from %llu function(s) -- expected, not shown\n",
                static_cast<unsigned long long>(plain_events), static_cast<unsigned long long>(plain_functions));
    int printed = 0;
    for (; printed < k_report_rows; printed++) {
        int best = -1;
        for (int i = 0; i < n; i++)
            if (weight[i] != 0 && (best < 0 || weight[i] > weight[best])) best = i;
        if (best < 0) break;
        weight[best] = 0;
        fprintf(stderr, "[FPU]   sub_%08X ", g_fpv_seen[best].load(relaxed));
        int buckets = 0;
        for (int d = 1; d < 8; d++) {
            if (!hits[best][d]) continue;
            buckets++;
            fprintf(stderr, " %+d deeper x%llu", printed_change(d), static_cast<unsigned long long>(hits[best][d]));
        }
        fprintf(stderr, "%s\n", buckets > 1 ? "   <-- its paths disagree" : "");
    }
    if (printed == 0) fprintf(stderr, "[FPU]   nothing suspicious.\n");
    fflush(stderr);
}

void recomp_fp_report() {
    if (!g_recomp_fpcheck) return;
    const uint32_t ticks = s_report_ticks.load(relaxed) + 1;
    s_report_ticks.store(ticks, relaxed);
    if (ticks % k_report_every == 0) recomp_fp_summary();
}
