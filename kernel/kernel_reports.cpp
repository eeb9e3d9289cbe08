/*
 * Counts how often guest threads wait, signal and run DPC routines, and prints the rates to
 * standard error. xbox_waitlog_before fills a note on the way into a kernel call, and
 * xbox_waitlog_after turns that note into counts in s_now on the way out. A report subtracts
 * s_before, the copy made at the last report; comparing by index works because rows are appended
 * and never moved or removed. The tables and their copy share one lock. A separate part prints the
 * kernel-thread table from atomic records, without a lock.
 */
#include "kernel/kernel_reports.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/switches.h"
#include "kernel/kthread_records.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_wait_rows = 64, k_signal_rows = 64, k_dpc_rows = 32;
constexpr uint64_t k_report_ms = 1000;

struct wait_row {
    uint64_t tid;
    uint32_t ordinal, object, via, caller;
    uint64_t calls, timeouts, total_ms, max_ms;
    // The time-out of the latest call, not a total like the counts above.
    int64_t asked_ms;
};
struct signal_row {
    uint32_t object, ordinal, caller;
    uint64_t calls;
};
struct dpc_row {
    uint32_t routine;
    uint64_t calls;
};
struct waitlog_tables {
    wait_row waits[k_wait_rows];
    int wait_n;
    signal_row signals[k_signal_rows];
    int signal_n;
    dpc_row dpcs[k_dpc_rows];
    int dpc_n;
};

// The rows and the copy of the previous report, under one inner lock.
std::mutex s_waitlog_lock;
waitlog_tables s_now, s_before;
uint64_t s_last_report_ms;
bool s_reported_once;
std::atomic<uint64_t> s_next_report_ms{0};

bool is_wait(uint32_t o) {
    return o == 99 || o == 158 || o == 159 || o == 160 || o == 161 || o == 233 || o == 234 || o == 235 || o == 277;
}
// An ordinal in neither list is not logged. Setting a timer (149, 150) and queueing a DPC (119)
// count as signals.
bool is_signal(uint32_t o) { return o == 119 || o == 145 || o == 149 || o == 150 || o == 205 || o == 222 || o == 225; }

// Argument i lies at g_esp + 4 * i, so argument 2 is at g_esp + 8. A word that cannot be read
// gives 0, so a bad stack does not fault the log.
uint32_t arg(int i) {
    const uint32_t a = g_esp + 4 * uint32_t(i);
    return guest_span_ok(a, 4) ? recomp_load32(a) : 0;
}

// The asked time-out of a wait: none (-1), a relative time in ms, or 0 for
// an absolute time.
int64_t asked_timeout(uint32_t ordinal) {
    int index = -1;
    if (ordinal == 99 || ordinal == 233 || ordinal == 234)
        index = 2;
    else if (ordinal == 235)
        index = 5;
    else if (ordinal == 158)
        index = 6;
    else if (ordinal == 159)
        index = 4;
    if (index < 0) return -1;
    const uint32_t p = arg(index);
    // No pointer means a wait without end; a pointer that cannot be read is logged the same way.
    if (p == 0 || !guest_span_ok(p, 8)) return -1;
    const int64_t t = int64_t(recomp_load64(p));
    // Times are in units of 100 ns, negative when relative: -50000 gives 5 ms, and -5000 rounds
    // down to 0.
    return t < 0 ? -t / 10000 : 0;
}

// For the fastcall waits and the critical section: the first of the 11
// stack words above the argument that is a code address other than the
// caller.
uint32_t via_address(uint32_t caller) {
    for (int i = 1; i <= 11; i++) {
        const uint32_t w = arg(i);
        if (w > g_xbox_code_lo && w < g_xbox_code_hi && w != caller) return w;
    }
    return 0;
}

// Call with the waitlog lock held. A new row comes back zeroed and without its key, so the caller
// has to fill the key in before letting the lock go, or the next search would not find the row.
template <class Row, class Match>
Row* find_or_make(Row* rows, int& n, int cap, Match match) {
    for (int i = 0; i < n; i++)
        if (match(rows[i])) return &rows[i];
    if (n == cap) return nullptr;  // full: new keys are not recorded
    rows[n] = Row{};
    return &rows[n++];
}

double per_second(uint64_t n, double seconds) { return double(n) / seconds; }

void report_locked(uint64_t now) {
    // The first report has no earlier copy to compare with: it only sets the baseline and prints
    // nothing.
    if (!s_reported_once) {
        s_reported_once = true;
        s_last_report_ms = now;
        s_before = s_now;
        return;
    }
    const double w = double(now - s_last_report_ms) / 1000.0;
    // Too short a window to divide by. The baseline stays as it is, so the window goes on growing.
    if (w < 0.001) return;
    fprintf(stderr, "  [WAITLOG] %.1f s window\n", w);
    for (int i = 0; i < s_now.wait_n; i++) {
        const wait_row& r = s_now.waits[i];
        // A row made since the last report has no older copy and counts from zero.
        const wait_row b = i < s_before.wait_n ? s_before.waits[i] : wait_row{};
        // Skipping quiet rows also keeps the divisions by calls below away from zero.
        if (r.calls == b.calls) continue;
        const uint64_t calls = r.calls - b.calls, timeouts = r.timeouts - b.timeouts;
        const uint64_t inside = r.total_ms - b.total_ms;
        char via[24] = "";
        // The via address is shown only when there is one.
        if (r.via) snprintf(via, sizeof via, " via 0x%08X", r.via);
        // With 10 new calls, 5 timeouts and 500 ms inside over 2 s, this prints 5.0 waits/s, 50%,
        // 250 ms/s inside and 50.0 ms each. The maximum is that of the whole run, not of the
        // window.
        fprintf(
            stderr,
            "  [WAITLOG] tid %-6llu ord %-3u obj 0x%08X from 0x%08X%s: %.1f waits/s (%llu), %llu timeouts (%.0f%%), %.0f ms/s inside, %.1f ms each, asked %s (%lld), max %lld ms\n",
            static_cast<unsigned long long>(r.tid), r.ordinal, r.object, r.caller, via, per_second(calls, w),
            static_cast<unsigned long long>(calls), static_cast<unsigned long long>(timeouts),
            100.0 * double(timeouts) / double(calls), double(inside) / w, double(inside) / double(calls),
            r.asked_ms >= 0 ? "a timeout" : "forever", static_cast<long long>(r.asked_ms),
            static_cast<long long>(r.max_ms));
    }
    for (int i = 0; i < s_now.signal_n; i++) {
        const signal_row& r = s_now.signals[i];
        const uint64_t before = i < s_before.signal_n ? s_before.signals[i].calls : 0;
        if (r.calls == before) continue;
        fprintf(stderr, "  [WAITLOG] signal ord %-3u obj 0x%08X from 0x%08X: %.1f/s (%llu)\n", r.ordinal, r.object,
                r.caller, per_second(r.calls - before, w), static_cast<unsigned long long>(r.calls - before));
    }
    for (int i = 0; i < s_now.dpc_n; i++) {
        const dpc_row& r = s_now.dpcs[i];
        const uint64_t before = i < s_before.dpc_n ? s_before.dpcs[i].calls : 0;
        if (r.calls == before) continue;
        fprintf(stderr, "  [WAITLOG] dpc routine 0x%08X ran %.1f/s (%llu)\n", r.routine,
                per_second(r.calls - before, w), static_cast<unsigned long long>(r.calls - before));
    }
    s_before = s_now;
    s_last_report_ms = now;
    fflush(stderr);
}

}  // namespace

void kthread_report() {
    const int n = g_kthread_n.load(relaxed);
    // The counter is clipped to the table's size before it is used as a bound for g_kthreads.
    const int rows = n < k_kthread_rows ? n : k_kthread_rows;
    fprintf(stderr, "  [THREADS] %ld guest threads have called the kernel:\n", long(rows));
    const kthread_record* me = kthread_self();
    const uint64_t now = host_coarse_ms();  // the clock of the records
    for (int i = 0; i < rows; i++) {
        const kthread_record& r = g_kthreads[i];
        const uint64_t end = r.end_ms.load(relaxed);
        // An end time of 0 marks a call still running, timed from its start; otherwise the idle
        // time runs from the end of the last call.
        const bool inside = end == 0;
        const uint64_t since = inside ? r.start_ms.load(relaxed) : end;
        // The thread may move on between these loads, so one line can mix two calls. The clamp to
        // 0 keeps a time later than now from wrapping to a huge number.
        fprintf(stderr, "  %s tid %-6llu ordinal %-4u from 0x%08X  %s %lld ms  (%llu calls)\n", &r == me ? "->" : "  ",
                static_cast<unsigned long long>(r.tid.load(relaxed)), r.ordinal.load(relaxed), r.caller.load(relaxed),
                inside ? "INSIDE for" : "idle for", static_cast<long long>(now > since ? now - since : 0),
                static_cast<unsigned long long>(r.calls.load(relaxed)));
    }
    fflush(stderr);
}

void xbox_kernel_thread_report() { kthread_report(); }

bool xbox_waitlog_on() {
    static const bool on = [] {
        const char* v = switch_text("RECOMP_WAITLOG");
        return v && *v && v[0] != '0';
    }();
    return on;
}

void xbox_waitlog_before(uint32_t ordinal, waitlog_note* note) {
    *note = waitlog_note{};
    if (!is_wait(ordinal) && !is_signal(ordinal)) return;
    note->logged = true;
    note->caller = g_xbox_kernel_caller;
    // Ordinal 99 is logged with object 0, so a thread's waits through it share one row.
    note->object = ordinal == 99 ? 0 : arg(0);
    if (ordinal == 160 || ordinal == 161 || ordinal == 277) note->via = via_address(note->caller);
    note->asked_ms = asked_timeout(ordinal);
    note->start_ms = GetTickCount64();
}

void xbox_waitlog_after(uint32_t ordinal, const waitlog_note& note) {
    if (!note.logged) return;
    const uint64_t now = GetTickCount64();
    {
        // This scope ends before the report below, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(s_waitlog_lock);
        if (is_wait(ordinal)) {
            const uint64_t tid = uint64_t(syscall(SYS_gettid));
            wait_row* r = find_or_make(s_now.waits, s_now.wait_n, k_wait_rows, [&](const wait_row& w) {
                return w.tid == tid && w.ordinal == ordinal && w.object == note.object && w.via == note.via;
            });
            if (r) {
                // The caller is not part of the search key, so the row keeps the caller of its
                // first wait.
                if (r->calls == 0) *r = {tid, ordinal, note.object, note.via, note.caller, 0, 0, 0, 0, -1};
                const uint64_t inside = now - note.start_ms;
                r->calls++;
                r->total_ms += inside;
                if (inside > r->max_ms) r->max_ms = inside;
                r->asked_ms = note.asked_ms;
                // g_eax must still hold the call's result here; 258 is the result counted as a
                // timeout.
                if (g_eax == 258) r->timeouts++;
            }
        } else {
            signal_row* r = find_or_make(s_now.signals, s_now.signal_n, k_signal_rows, [&](const signal_row& s) {
                return s.object == note.object && s.ordinal == ordinal && s.caller == note.caller;
            });
            if (r) {
                if (r->calls == 0) *r = {note.object, ordinal, note.caller, 0};
                r->calls++;
            }
        }
    }
    // At most once a second.
    uint64_t due = s_next_report_ms.load(relaxed);
    // Threads that see the same due time race on the exchange, and the one that wins reports. The
    // due time starts at 0, so the first logged call already reports, which sets the baseline.
    if (now >= due && s_next_report_ms.compare_exchange_strong(due, now + k_report_ms, relaxed)) xbox_waitlog_report();
}

// Only counts: a DPC run does not start a report itself.
void xbox_waitlog_dpc(uint32_t routine) {
    if (!xbox_waitlog_on()) return;
    std::lock_guard<std::mutex> hold(s_waitlog_lock);
    dpc_row* r =
        find_or_make(s_now.dpcs, s_now.dpc_n, k_dpc_rows, [&](const dpc_row& d) { return d.routine == routine; });
    if (r) {
        r->routine = routine;
        r->calls++;
    }
}

void xbox_waitlog_report() {
    if (!xbox_waitlog_on()) return;
    std::lock_guard<std::mutex> hold(s_waitlog_lock);
    report_locked(GetTickCount64());
}
