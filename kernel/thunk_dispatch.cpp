#include "kernel/thunk_dispatch.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/switches.h"
#include "kernel/export_facts.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_reports.h"
#include "platform/clock.h"
#include "platform/threads.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

uint32_t g_slot_ordinals[k_kernel_slots];
kernel_bridge g_slot_bridges[k_kernel_slots];
int32_t g_slot_arg_bytes[k_kernel_slots];
uint8_t g_slot_arg_unknown[k_kernel_slots];

std::atomic<int64_t> g_kernel_call_count{0};
std::atomic<uint64_t> g_ordinal_calls[k_kernel_slots];
std::atomic<uint64_t> g_kernel_read_calls{0};
std::atomic<uint64_t> g_kernel_read_bytes{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_time_critical = 14;  // priorities above this are time-critical
constexpr uint32_t k_summary_ms = 2000;
constexpr int64_t k_summary_calls = 200;
constexpr uint64_t k_stall_ms = 2000;
constexpr int k_stall_reports = 3;
constexpr uint32_t k_ordinal_resume = 224, k_ordinal_suspend = 231, k_ordinal_enter_cs = 277;

// The counters are diagnostics: a plain load and store (no locked
// instruction on the path of every kernel call); two threads counting at
// once outside the guest lock may lose one.
template <class T>
T bump(std::atomic<T>& counter) {
    const T n = counter.load(relaxed) + 1;
    counter.store(n, relaxed);
    return n;
}

// The per-call log lines: the first RECOMP_KERNEL_LOG_BUDGET calls (default
// 200, read once, base prefixes taken, negative as 0).
int64_t log_budget() {
    static const int64_t budget = [] {
        return int64_t(switch_integer("RECOMP_KERNEL_LOG_BUDGET", 200, 0, INT32_MAX, switch_outside::takes_nearer_end));
    }();
    return budget;
}

// The watched word (RECOMP_KERNEL_WATCH): read at the first call; a value
// that names no mapped guest word is reported and ignored.
struct watch_state {
    bool on;
    uint32_t address;
};
const watch_state& watch() {
    static const watch_state w = [] {
        watch_state s{false, 0};
        const char* v = switch_text("RECOMP_KERNEL_WATCH");
        if (!v || !*v) return s;
        const unsigned long long a = strtoull(v, nullptr, 0);
        if (a > 0xFFFFFFFFull || !guest_span_ok(uint32_t(a), 4)) {
            fprintf(stderr, "  [KWATCH] RECOMP_KERNEL_WATCH=%s names no mapped guest word; nothing is watched\n", v);
            return s;
        }
        s.on = true;
        s.address = uint32_t(a);
        return s;
    }();
    return w;
}
std::atomic<uint32_t> s_watch_shown{0};
std::atomic<bool> s_watch_shown_any{false};

// One warning per slot without a bridge; one line per time-critical case.
std::atomic<uint8_t> s_warned[k_kernel_slots];
std::atomic<bool> s_tc_noted[2];

std::atomic<uint32_t> s_summary_ms{0};
std::atomic<bool> s_summary_started{false};
std::atomic<int> s_stall_reports{0};

uint32_t guest_word(uint32_t address) { return address ? recomp_load32(address) : 0; }

// The release set by ordinal, made once from the facts table: one load on
// the path of every call instead of a scan.
struct release_set {
    bool by_ordinal[k_kernel_slots] = {};
    release_set() {
        for (size_t i = 0; i < k_lock_release_count; i++)
            if (k_lock_release_ordinals[i] < k_kernel_slots) by_ordinal[k_lock_release_ordinals[i]] = true;
    }
};
const release_set s_release_set;

bool in_release_set(uint32_t ordinal) { return ordinal < k_kernel_slots && s_release_set.by_ordinal[ordinal]; }

// RECOMP_TC_HANDOFF absent or 0: a time-critical thread keeps the lock
// when it resumes another thread, or suspends another thread.
bool tc_handoff_as_before() {
    static const bool on = switch_integer("RECOMP_TC_HANDOFF", 0, k_switch_min, k_switch_max) != 0;
    return on;
}

bool holds_lock_for_time_critical(uint32_t ordinal) {
    if (ordinal != k_ordinal_resume && ordinal != k_ordinal_suspend) return false;
    if (tc_handoff_as_before()) return false;
    if (GetThreadPriority(GetCurrentThread()) <= k_time_critical) return false;
    // A thread that suspends itself must let the lock go.
    if (ordinal == k_ordinal_suspend && xbox_guest_handle_is_current_thread(recomp_load32(g_esp))) return false;
    const int which = ordinal == k_ordinal_resume ? 0 : 1;
    if (!s_tc_noted[which].exchange(true, relaxed))
        fprintf(
            stderr,
            "  [LOCK] a time-critical thread %s another without letting the guest lock go (RECOMP_TC_HANDOFF=1: as before)\n",
            which == 0 ? "resumed" : "suspended");
    return true;
}

// True when the lock was let go around the bridge and is held again.
bool call_bridge(uint32_t ordinal, kernel_bridge bridge) {
    if (!kernel_releases_lock(ordinal) || holds_lock_for_time_critical(ordinal)) {
        bridge();
        return false;
    }
    xbox_guest_lock_leave_for_call();
    bridge();
    xbox_guest_lock_back_from_call();
    return xbox_guest_lock_held();
}

// The end of a call: the lock's take back, where there was one (it read
// the clock after the bridge), else the clock now.
uint64_t end_after(bool retaken) { return retaken ? xbox_guest_lock_taken_ms() : host_coarse_ms(); }

void print_top_ordinals() {
    uint64_t counts[k_kernel_slots];
    for (uint32_t i = 0; i < k_kernel_slots; i++) counts[i] = g_ordinal_calls[i].load(relaxed);
    for (int shown = 0; shown < 6; shown++) {
        uint32_t best = 0;
        for (uint32_t i = 1; i < k_kernel_slots; i++)
            if (counts[i] > counts[best]) best = i;  // ties keep the lower ordinal
        if (counts[best] == 0) break;
        fprintf(stderr, "  [KERNEL]   ordinal %3d x%llu\n", int(best), static_cast<unsigned long long>(counts[best]));
        counts[best] = 0;
    }
}

void print_io_report() {
    // Read when used, not once: a developer turns it on in a running session.
    if (!getenv("RECOMP_KERNEL_IO")) return;
    fprintf(stderr, "  [KERNEL-IO] file reads: %llu calls, %llu KB\n",
            static_cast<unsigned long long>(g_kernel_read_calls.load(relaxed)),
            static_cast<unsigned long long>(g_kernel_read_bytes.load(relaxed) / 1024));
    for (size_t i = 0; i < k_io_report_count; i++) {
        const uint64_t n = g_ordinal_calls[k_io_report_rows[i].ordinal].load(relaxed);
        if (n)
            fprintf(stderr, "  [KERNEL-IO] %-26s x%llu\n", k_io_report_rows[i].name,
                    static_cast<unsigned long long>(n));
    }
}

// The two longest times inside a blocking call among the recorded threads:
// when even the second longest passed 2 s, every guest thread is stuck.
void stall_check() {
    const uint64_t now = host_coarse_ms();
    uint64_t first = 0, second = 0;
    const int n = g_kthread_n.load(relaxed);
    for (int i = 0; i < n && i < k_kthread_rows; i++) {
        const kthread_record& r = g_kthreads[i];
        const uint32_t ordinal = r.ordinal.load(relaxed);
        if (r.end_ms.load(relaxed) != 0 || ordinal == k_ordinal_enter_cs || !in_release_set(ordinal)) continue;
        const uint64_t start = r.start_ms.load(relaxed);
        const uint64_t inside = now > start ? now - start : 0;
        if (inside > first) {
            second = first;
            first = inside;
        } else if (inside > second) {
            second = inside;
        }
    }
    if (second < k_stall_ms) {
        s_stall_reports.store(0, relaxed);
        return;
    }
    if (s_stall_reports.fetch_add(1, relaxed) >= k_stall_reports) return;
    fprintf(
        stderr,
        "  [STALL] every guest thread has been blocked or spinning for %d ms -- this is the loading-screen hang, not slow loading\n",
        int(second));
    w32_handoff_report();
}

void summary(uint32_t latest_ordinal, int slot, uint32_t esp) {
    fprintf(stderr, "  [KERNEL] summary: %lld total calls, latest ordinal %u (slot %d) esp=0x%08X\n",
            static_cast<long long>(g_kernel_call_count.load(relaxed)), latest_ordinal, slot, esp);
    print_top_ordinals();
    print_io_report();
    kthread_report();
    stall_check();
    fflush(stderr);
}

// Step 5: the first call sets the summary time; later, once 2 s passed
// and more than 200 calls were made, one thread claims the summary.
[[gnu::noinline]] void maybe_summary(uint32_t now, uint32_t ordinal, int slot, uint32_t esp) {
    if (!s_summary_started.load(relaxed)) {
        s_summary_ms.store(now, relaxed);
        s_summary_started.store(true, relaxed);
        return;
    }
    uint32_t last = s_summary_ms.load(relaxed);
    if (now - last < k_summary_ms || g_kernel_call_count.load(relaxed) <= k_summary_calls) return;
    if (!s_summary_ms.compare_exchange_strong(last, now, relaxed)) return;
    summary(ordinal, slot, esp);
}

}  // namespace

bool kernel_releases_lock(uint32_t ordinal) { return in_release_set(ordinal); }

bool kernel_log_budget_allows() { return g_kernel_call_count.load(relaxed) <= log_budget(); }

void kernel_dispatch_summary() {
    const int slot = g_kernel_dispatch_slot;
    summary(slot >= 0 && uint32_t(slot) < k_kernel_slots ? g_slot_ordinals[slot] : 0, slot, g_esp);
}

recomp_func recomp_lookup_kernel(uint32_t address) {
    const uint32_t offset = address - k_guest_thunks;
    if (offset > k_guest_thunks_size - 1) return nullptr;
    g_kernel_dispatch_slot = int32_t(offset / 4);
    return kernel_thunk_dispatch;
}

namespace {

// What the dispatcher reads once, at the first call: the switches, the
// watched word, the wait log's switch; and the summary's first time.
struct dispatch_switches {
    int64_t log_budget;
    watch_state watch;
    bool waitlog;
    // Any of the per-call extras: the call goes the whole way.
    bool extras;
};
const dispatch_switches& first_call_switches(uint32_t now) {
    static const dispatch_switches s = [now] {
        dispatch_switches d{log_budget(), watch(), xbox_waitlog_on(), false};
        d.extras = d.watch.on || d.waitlog;
        s_summary_ms.store(now, relaxed);
        s_summary_started.store(true, relaxed);
        return d;
    }();
    return s;
}

// The common call's one test of the switches: calls up to this number go
// the whole way (the log budget's, or all of them with an extra on). Every
// call does until the first has read the switches.
std::atomic<int64_t> s_whole_way_through{INT64_MAX};
void note_switches(const dispatch_switches& sw) {
    s_whole_way_through.store(sw.extras ? INT64_MAX : sw.log_budget, relaxed);
}

[[gnu::noinline, gnu::cold]] void bad_slot(int slot) {
    fprintf(stderr, "  [KERNEL] bad slot %d\n", slot);
    g_eax = 0;
    g_esp += 4;
}

[[gnu::noinline, gnu::cold]] void log_call(int64_t call, uint32_t ordinal, int slot, uint32_t esp, uint32_t caller) {
    fprintf(stderr, "  [KERNEL] #%lld: ordinal %u (slot %d) esp=0x%08X ret=0x%08X\n", static_cast<long long>(call),
            ordinal, slot, esp, caller);
    fflush(stderr);
}

[[gnu::noinline, gnu::cold]] void log_return() {
    fprintf(stderr, "  [KERNEL] \xE2\x86\x92 returned 0x%08X\n", g_eax);
    fflush(stderr);
}

// Steps 3 to 13 of a call that is not the common one (a log line or the
// summary due, the watch, the wait log, no bridge, the thread's first call,
// the stack in the device window): the whole way. The call is counted.
[[gnu::noinline]] void call_whole_way(int64_t call, int slot, uint64_t start) {
    const dispatch_switches& sw = first_call_switches(uint32_t(start));
    note_switches(sw);
    const uint32_t ordinal = g_slot_ordinals[slot];
    const kernel_bridge bridge = g_slot_bridges[slot];
    kthread_record* me = kthread_self();
    if (!me) me = kthread_claim();
    const uint32_t esp_at_call = g_esp;
    const uint32_t caller = guest_word(esp_at_call);
    me->ordinal.store(ordinal, relaxed);
    me->caller.store(caller, relaxed);
    me->start_ms.store(start, relaxed);
    me->end_ms.store(0, relaxed);
    bump(me->calls);

    const bool logging = call <= sw.log_budget;
    if (logging) log_call(call, ordinal, slot, esp_at_call, caller);
    maybe_summary(uint32_t(start), ordinal, slot, esp_at_call);

    g_xbox_kernel_caller = caller;
    g_esp = esp_at_call + 4;

    const watch_state& w = sw.watch;
    uint32_t watched_before = 0;
    if (w.on) {
        watched_before = recomp_load32(w.address);
        if (getenv("RECOMP_KERNEL_WATCH_ALL") &&
            (!s_watch_shown_any.load(relaxed) || s_watch_shown.load(relaxed) != watched_before)) {
            s_watch_shown.store(watched_before, relaxed);
            s_watch_shown_any.store(true, relaxed);
            fprintf(stderr, "  [KWATCH] 0x%08X = %08X before ordinal %u (call #%lld)\n", w.address, watched_before,
                    ordinal, static_cast<long long>(call));
            fflush(stderr);
        }
    }
    uint64_t end = 0;
    if (!bridge) {
        end = start;
        if (!s_warned[slot].exchange(1, relaxed)) {
            fprintf(stderr, "  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n", ordinal, slot);
            if (g_slot_arg_unknown[slot])
                fprintf(
                    stderr,
                    "  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). If it takes arguments, this call is corrupting the caller's stack -- add its argument size there before anything else.\n",
                    ordinal);
            fflush(stderr);
        }
        g_eax = 0;
    } else {
        waitlog_note note;
        if (sw.waitlog) xbox_waitlog_before(ordinal, &note);
        const bool retaken = call_bridge(ordinal, bridge);
        end = in_release_set(ordinal) ? end_after(retaken) : start;
        if (sw.waitlog) xbox_waitlog_after(ordinal, note);
    }
    me->end_ms.store(end, relaxed);
    g_esp += uint32_t(g_slot_arg_bytes[slot]);
    if (w.on) {
        const uint32_t after = recomp_load32(w.address);
        if (after != watched_before) {
            fprintf(stderr, "  [KWATCH] ordinal %u changed Xbox VA 0x%08X: %08X -> %08X\n", ordinal, w.address,
                    watched_before, after);
            fflush(stderr);
        }
    }
    if (logging) log_return();
}

// A bridge of the release set: the lock let go around it (unless a
// time-critical thread keeps it), and the end read from the clock.
[[gnu::noinline]] void call_blocking(uint32_t ordinal, kernel_bridge bridge, kthread_record* me, int slot) {
    me->end_ms.store(end_after(call_bridge(ordinal, bridge)), relaxed);
    g_esp += uint32_t(g_slot_arg_bytes[slot]);
}

}  // namespace

// The common call (no log line or summary due, no watch, no wait log, a
// bridge) is straight code that keeps little across its calls: the two
// table reads, the counters and the thread's record, one coarse clock read
// for a bridge that does not block (its call ends within the same tick, so
// its end time is its start time), and the bridge.
void kernel_thunk_dispatch() {
    // Bookkeeping at the system tick's resolution: the exact clock would
    // cost more than the rest of the call. Read first, so that nothing of
    // the call waits across it.
    const uint64_t start = host_coarse_ms();
    const int slot = g_kernel_dispatch_slot;
    if (__builtin_expect(uint32_t(slot) >= k_kernel_slots, 0)) return bad_slot(slot);
    const uint32_t ordinal = g_slot_ordinals[slot];
    const kernel_bridge bridge = g_slot_bridges[slot];
    const int64_t call = bump(g_kernel_call_count);
    bool releases = false;
    if (ordinal < k_kernel_slots) {
        bump(g_ordinal_calls[ordinal]);
        releases = s_release_set.by_ordinal[ordinal];
    }

    kthread_record* me = kthread_self();
    const uint32_t esp_at_call = g_esp;
    if (__builtin_expect(call <= s_whole_way_through.load(relaxed) || !me || !bridge ||
                             uint32_t(start) - s_summary_ms.load(relaxed) >= k_summary_ms || esp_at_call == 0 ||
                             recomp_is_mmio(esp_at_call),
                         0))
        return call_whole_way(call, slot, start);
    // The return address, for the record and for the bridges.
    const uint32_t caller = recomp_host_load<uint32_t>(esp_at_call);
    me->ordinal.store(ordinal, relaxed);
    me->caller.store(caller, relaxed);
    me->start_ms.store(start, relaxed);
    me->end_ms.store(0, relaxed);
    bump(me->calls);

    g_xbox_kernel_caller = caller;
    g_esp = esp_at_call + 4;
    if (__builtin_expect(releases, 0)) return call_blocking(ordinal, bridge, me, slot);
    const uint32_t arg_bytes = uint32_t(g_slot_arg_bytes[slot]);
    bridge();
    me->end_ms.store(start, relaxed);
    g_esp += arg_bytes;
}
