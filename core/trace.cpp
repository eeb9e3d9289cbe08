/*
 * Turns the hooks of instrumented functions into call-trace lines on stderr or into a table of
 * entry counts. recomp_trace_switches sets the flag that lets the hooks run, and the first hook
 * reads the remaining settings once for the whole run. An entry runs the game's own hook, then
 * goes to count_entry when profiling; otherwise take_line decides whether tracing has begun and
 * budget is left. Exits and inner points draw on the same budget and print nothing while
 * profiling. Counters are loaded and stored in separate steps, which relies on one thread at a
 * time running guest code.
 */
#include "core/trace.h"

#include "core/fp_check.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "core/instrumentation.h"
#include "host/exit_hooks.h"
#include "host/switches.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

recomp_prof_slot g_recomp_prof[k_prof_slots];
std::atomic<const char*> g_recomp_prof_name[k_prof_slots];
std::atomic<int> g_recomp_prof_used;
std::atomic<bool> g_recomp_prof_full;
std::atomic<uint64_t> g_recomp_prof_calls;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint64_t k_default_interval = 20000000;
constexpr int k_default_args = 8, k_max_args = 32;
constexpr long long k_default_budget = 400000;
constexpr int k_report_rows = 40;
constexpr int k_arg_words = 12, k_eax_words = 24;
// Values that look like pointers into the game's RAM.
constexpr uint32_t k_pointer_lo = 0x10000, k_pointer_hi = 0x3FFFFFF;

struct trace_settings {
    bool profile;
    uint64_t interval;
    uint32_t trigger;  // 0: trace from the start
    int args;          // 0: no arguments
    bool deref;
};

// Read at the first hook of the run; the profile's report is then also due
// at exit.
const trace_settings& settings() {
    static const trace_settings s = [] {
        trace_settings t{};
        t.profile = switch_present("RECOMP_TRACE_PROFILE");
        const long long every = switch_integer("RECOMP_TRACE_PROFILE", 0, 0, k_switch_max);
        // A value of 1 just turns the profile on and keeps 20,000,000 entries between reports; 2
        // or more is taken as the interval itself.
        t.interval = every < 2 ? k_default_interval : uint64_t(every);
        t.trigger = uint32_t(switch_integer("RECOMP_TRACE_AFTER_VA", 0, 0, 0xFFFFFFFFLL));
        // Unset leaves args at 0, so no argument line is printed; the default of 8 matters only
        // once the switch is present.
        if (switch_present("RECOMP_TRACE_ARGS")) {
            t.args = int(switch_integer("RECOMP_TRACE_ARGS", k_default_args, 1, k_max_args));
        }
        t.deref = switch_present("RECOMP_TRACE_DEREF");
        if (t.profile) host_exit_write_always(prof_report);
        return t;
    }();
    return s;
}

std::atomic<recomp_trace_user_hook_fn> s_user_hook{nullptr};
std::atomic<bool> s_tracing{false};
std::atomic<long long> s_budget{-1};  // -1 until read

// Without a start address tracing is on from the start; with one, the
// first entry of that address turns it on.
bool tracing(uint32_t entered = 0) {
    // Once on, tracing stays on. Exits and inner points pass 0, which can't match a start address,
    // so only an entry can begin the trace, and that entry is its first line.
    if (s_tracing.load(relaxed)) return true;
    const uint32_t trigger = settings().trigger;
    if (trigger != 0 && entered != trigger) return false;
    s_tracing.store(true, relaxed);
    return true;
}

// Whether a trace line may be printed now (and takes its unit).
bool take_line(uint32_t entered = 0) {
    if (!tracing(entered)) return false;
    long long left = s_budget.load(relaxed);
    if (left < 0) {
        left =
            switch_integer("RECOMP_TRACE_BUDGET", k_default_budget, 0, k_switch_max, switch_outside::takes_nearer_end);
    }
    if (left == 0) {
        // Storing the 0 matters when the switch itself says 0: otherwise the budget would stay at
        // -1 and the environment would be read again at every hook.
        s_budget.store(0, relaxed);
        return false;
    }
    s_budget.store(left - 1, relaxed);
    return true;
}

// A guest word the trace shows, 0 where guest memory has none.
uint32_t word_at(uint32_t a) { return guest_span_ok(a, 4) ? recomp_load32(a) : 0; }

// n words from a guest address that looks like a pointer, only where the
// whole span is guest memory.
void dump_words(uint32_t a, int n) {
    if (!guest_span_ok(a, uint64_t(n) * 4)) return;
    for (int k = 0; k < n; k++) fprintf(stderr, " %08X", recomp_load32(a + 4 * uint32_t(k)));
}

// The profiled entry after which the next report is due.
std::atomic<uint64_t> s_report_due{0};

// The report check comes before this entry is counted in its slot, so a report at entry 20,000,000
// shows the entries before it. The first call sets the due mark, and each report moves it on by
// one interval.
void count_entry(const char* name, uint32_t va) {
    const uint64_t calls = g_recomp_prof_calls.load(relaxed) + 1;
    g_recomp_prof_calls.store(calls, relaxed);
    uint64_t due = s_report_due.load(relaxed);
    if (due == 0) s_report_due.store(due = settings().interval, relaxed);
    if (calls >= due) {
        s_report_due.store(due + settings().interval, relaxed);
        prof_report();
    }
    // The mask works as mod 8192 because the slot count is a power of two, and 32-bit overflow of
    // the product does no harm for the same reason. Address 0x10010 starts at slot 6928; probing
    // wraps from 8191 to 0.
    const uint32_t start = (va * 6577u) & (k_prof_slots - 1);
    for (uint32_t k = 0; k < uint32_t(k_prof_slots); k++) {
        recomp_prof_slot& slot = g_recomp_prof[(start + k) & (k_prof_slots - 1)];
        uint32_t held = slot.va.load(relaxed);
        // Address 0 marks a free slot, and slots are never given back, so a search may end at the
        // first free one. If another thread takes the slot first, the failed exchange puts its
        // address in held, and the next test still counts the entry here when both entered the
        // same function.
        if (held == 0 && slot.va.compare_exchange_strong(held, va, relaxed)) {
            g_recomp_prof_name[&slot - g_recomp_prof].store(name, relaxed);
            slot.count.store(1, relaxed);
            g_recomp_prof_used.store(g_recomp_prof_used.load(relaxed) + 1, relaxed);
            return;
        }
        if (held == va) {
            slot.count.store(slot.count.load(relaxed) + 1, relaxed);
            return;
        }
    }
    // Reached when all slots hold other addresses. Functions already in the table go on counting;
    // this entry is in the total alone.
    g_recomp_prof_full.store(true, relaxed);
}

std::mutex s_report_lock;
uint64_t s_report_counts[k_prof_slots];  // the report's copy, under its lock

}  // namespace

void recomp_trace_switches() {
    for (const char* name : {"RECOMP_TRACE_PROFILE", "RECOMP_TRACE_AFTER_VA", "RECOMP_TRACE_ARGS", "RECOMP_TRACE_DEREF",
                             "RECOMP_TRACE_FUNCS"})
        if (switch_present(name)) g_recomp_hooks = 1;
    // Keeps a second call from registering the exit summary twice.
    static bool registered = false;
    if (switch_present("RECOMP_FP_CHECK") && !registered) {
        registered = true;
        g_recomp_fpcheck = 1;
        host_exit_write_always(recomp_fp_summary);
    }
}

void recomp_set_trace_user_hook(recomp_trace_user_hook_fn hook) { s_user_hook.store(hook, std::memory_order_release); }

void recomp_trace_user_hook(const char* name, uint32_t va) {
    // The acquire pairs with the setter's release, so the hook sees what was written before it was
    // set. One load serves both the null test and the call.
    if (recomp_trace_user_hook_fn hook = s_user_hook.load(std::memory_order_acquire)) hook(name, va);
}

void recomp_trace_enter(const char* name, uint32_t va) {
    recomp_trace_user_hook(name, va);
    const trace_settings& s = settings();
    if (s.profile) return count_entry(name, va);
    if (!take_line(va)) return;
    // At entry g_esp points at the return address, shown as "from", so argument i lies at esp + 4
    // * i: with esp 0x20000, argument 1 is at 0x20004. One budget unit pays for this line and all
    // the argument lines below.
    fprintf(stderr, "[TRACE] -> %s (0x%08X)  from=%08X esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n", name,
            va, word_at(g_esp), g_esp, g_eax, g_ecx, g_esi, g_edi, g_ebx);
    if (s.args > 0) {
        fprintf(stderr, "         args:");
        for (int i = 1; i <= s.args; i++) fprintf(stderr, " %d=%08X", i, word_at(g_esp + 4 * uint32_t(i)));
        fprintf(stderr, "\n");
        if (s.deref) {
            for (int i = 1; i <= s.args; i++) {
                const uint32_t v = word_at(g_esp + 4 * uint32_t(i));
                // Small numbers and flags are passed over: 5 is skipped, while 0x20000 is dumped
                // if all 48 bytes are guest memory. Testing the span here avoids a heading with no
                // words after it.
                if (v < k_pointer_lo || v > k_pointer_hi || !guest_span_ok(v, k_arg_words * 4)) continue;
                fprintf(stderr, "         arg%d -> [%08X]:", i, v);
                dump_words(v, k_arg_words);
                fprintf(stderr, "\n");
            }
            const uint32_t eax = g_eax;
            if (eax > k_pointer_lo && eax <= k_pointer_hi && guest_span_ok(eax, k_eax_words * 4)) {
                fprintf(stderr, "         [eax=%08X]:", eax);
                dump_words(eax, k_eax_words);
                fprintf(stderr, "\n");
            }
        }
    }
    fflush(stderr);
}

void recomp_trace_exit(const char* name, uint32_t va) {
    // Functions entered before the trace began can print an exit with no matching entry.
    if (settings().profile || !take_line()) return;
    fprintf(stderr, "[TRACE] <- %s (0x%08X)  esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n", name, va, g_esp,
            g_eax, g_ecx, g_esi, g_edi, g_ebx);
    fflush(stderr);
}

void recomp_trace_esp(const char* name, const char* label) {
    if (settings().profile || !take_line()) return;
    fprintf(stderr, "[ESP] %s @%s  esp=%08X esi=%08X edi=%08X\n", name, label, g_esp, g_esi, g_edi);
    fflush(stderr);
}

void prof_report() {
    std::lock_guard<std::mutex> hold(s_report_lock);
    const int used = g_recomp_prof_used.load(relaxed);
    if (used == 0) return;
    fprintf(stderr, "\n[PROFILE] %d functions entered%s, hottest first:\n", used,
            g_recomp_prof_full.load(relaxed) ? " (table full, some dropped)" : "");
    // Ranking works on a copy, so rows can be struck out without touching the live counts, and the
    // order holds while entries go on.
    for (int i = 0; i < k_prof_slots; i++) s_report_counts[i] = g_recomp_prof[i].count.load(relaxed);
    // Each pass picks the largest count left and then zeroes it; equal counts come out in slot
    // order, and the list ends early when nothing is left.
    for (int row = 0; row < k_report_rows; row++) {
        int best = -1;
        for (int i = 0; i < k_prof_slots; i++)
            if (s_report_counts[i] != 0 && (best < 0 || s_report_counts[i] > s_report_counts[best])) best = i;
        if (best < 0) break;
        const char* name = g_recomp_prof_name[best].load(relaxed);
        fprintf(stderr, "  %14llu  %s (0x%08X)\n", static_cast<unsigned long long>(s_report_counts[best]),
                name ? name : "?", g_recomp_prof[best].va.load(relaxed));
        s_report_counts[best] = 0;
    }
    fflush(stderr);
}
