#include "kernel/guest_cs.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "host/thread_sampler.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_log.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

std::atomic<uint64_t> g_cs_handoffs{0};
std::atomic<uint64_t> g_cs_free_releases{0};
std::atomic<int32_t> g_cs_enters{0}, g_cs_leaves{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_records = 64;
constexpr int k_contention_reports = 16;
constexpr useconds_t k_handoff_pause_us = 20;

struct cs_shadow_entry;
struct held_record;
uint64_t enter_section(void* section, cs_shadow_entry* row, bool from_bridge);
uint64_t enter_waiting(CRITICAL_SECTION* cs, cs_shadow_entry* row, uint32_t guest, bool from_bridge);
void leave_section(void* section, cs_shadow_entry* row);

struct cs_shadow_entry {
    std::atomic<uintptr_t> key{0};  // the section's host address, written once
    CRITICAL_SECTION cs{};
    std::atomic<uint32_t> caller{0};
    std::atomic<uint64_t> holder{0};
    std::atomic<int64_t> depth{0};
    // The section's diagnostic record once it has been looked up (records
    // never move or change their section), so that enter and leave find it
    // without a search; k_no_record when all were taken by other sections.
    std::atomic<held_record*> held{nullptr};
};

// The rows are made in blocks and never move or go away: a thread may be
// blocked on a row's host lock while the table grows. The index over them
// (open addressing by the section's address) is made anew at twice the
// size when the rows fill it to half, and the old one is kept: a lookup
// that began on it still reads a consistent table, and what it misses it
// finds under the table lock. So every section has a host lock of its own,
// however many the game makes.
struct cs_index {
    uint32_t size;  // a power of two
    cs_index* older;
    std::atomic<cs_shadow_entry*>* slots;  // size of them
};
cs_index* new_index(uint32_t size, cs_index* older) {
    return new cs_index{size, older, new std::atomic<cs_shadow_entry*>[size]()};
}

std::atomic<cs_index*> s_index{nullptr};
// Under the table lock: the rows made, and the block new rows come from.
uint32_t s_rows = 0;
cs_shadow_entry* s_block_next = nullptr;
uint32_t s_block_left = 0;
SRWLOCK s_table_lock{};

uint32_t home_of(uintptr_t key, uint32_t size) { return uint32_t(key >> 4) & (size - 1); }

[[gnu::always_inline]] inline cs_shadow_entry* probe(const cs_index* index, uintptr_t key) {
    for (uint32_t i = 0, at = home_of(key, index->size); i < index->size; i++, at = (at + 1) & (index->size - 1)) {
        cs_shadow_entry* r = index->slots[at].load(std::memory_order_acquire);
        if (!r) return nullptr;
        if (r->key.load(std::memory_order_relaxed) == key) return r;
    }
    return nullptr;
}

void place(cs_index* index, cs_shadow_entry* row) {
    const uintptr_t key = row->key.load(std::memory_order_relaxed);
    for (uint32_t at = home_of(key, index->size);; at = (at + 1) & (index->size - 1)) {
        if (index->slots[at].load(std::memory_order_relaxed)) continue;
        index->slots[at].store(row, std::memory_order_release);
        return;
    }
}

// A new row, under the table lock: the index grows first when it would be
// more than half full.
cs_shadow_entry* make_row(uintptr_t key) {
    cs_index* index = s_index.load(std::memory_order_relaxed);
    if (!index || 2 * (s_rows + 1) > index->size) {
        cs_index* grown = new_index(index ? 2 * index->size : 2 * k_cs_table_rows, index);
        if (index)
            for (uint32_t i = 0; i < index->size; i++)
                if (cs_shadow_entry* r = index->slots[i].load(std::memory_order_relaxed)) place(grown, r);
        s_index.store(grown, std::memory_order_release);
        if (index)
            xbox_log(XBOX_LOG_INFO, "RTL", "critical-section table grown to %u rows for %u sections", grown->size / 2,
                     s_rows + 1);
        index = grown;
    }
    if (s_block_left == 0) {
        const uint32_t n = s_rows ? s_rows : uint32_t(k_cs_table_rows);
        s_block_next = new cs_shadow_entry[n];
        s_block_left = n;
    }
    cs_shadow_entry* row = s_block_next++;
    s_block_left--;
    InitializeCriticalSection(&row->cs);
    row->key.store(key, std::memory_order_relaxed);
    place(index, row);
    s_rows++;
    return row;
}

// RECOMP_CS_MODE=single: every guest section is one recursive lock.
CRITICAL_SECTION s_single;
[[gnu::always_inline]] inline bool single_mode() {
    static const bool single = [] {
        const char* v = switch_text("RECOMP_CS_MODE");
        const bool on = v && strcmp(v, "single") == 0;
        if (on) fprintf(stderr, "  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n");
        return on;
    }();
    return single;
}

// Diagnostic records, claimed with one atomic exchange so that two threads
// never take the same record.
struct held_record {
    std::atomic<uint32_t> section{0};  // 0 = free, else kept for ever
    std::atomic<uint64_t> owner{0};
    std::atomic<uint64_t> since_ms{0};
    std::atomic<uint32_t> caller{0};
};
constexpr uint64_t k_claiming = ~uint64_t(0);  // a record being filled in

struct wait_record {
    std::atomic<uint64_t> tid{0};  // 0 = free, k_claiming while filled in
    std::atomic<uint32_t> section{0};
    std::atomic<uint64_t> since_ms{0};
    std::atomic<uint32_t> caller{0};
};
held_record s_held[k_records];
held_record s_no_held_record;
held_record* const k_no_record = &s_no_held_record;
wait_record s_waits[k_records];
// Wait records in use: a leave looks through them only when there are any.
std::atomic<int> s_live_waits{0};
log_counter s_contentions;
std::atomic<uint64_t> s_last_cs_report{0};

std::atomic<uint32_t> s_crt_table{0}, s_crt_count{0};

// The records' times are milliseconds of the coarse clock: a tick's
// resolution is all that waits of seconds need, at a fraction of the
// exact clock's cost on every enter.
uint64_t now_ms() { return host_coarse_ms(); }
constinit thread_local uint64_t t_tid = 0;
uint64_t me() {
    const uint64_t tid = t_tid;
    return tid ? tid : (t_tid = uint64_t(host_thread_tid()));
}

uint32_t guest_of(const void* section) { return uint32_t(static_cast<const uint8_t*>(section) - g_xbox_mem_offset); }

// The time of the kernel call now being made: a section taken at once is
// taken within the tick the call began in.
uint64_t call_start_ms() {
    const kthread_record* r = kthread_self();
    return r ? r->start_ms.load(relaxed) : now_ms();
}

uint32_t current_caller() {
    const kthread_record* r = kthread_self();
    return r ? r->caller.load(relaxed) : 0;
}

// A section's row, made at its first use. Lookups read the index without
// the table lock; what they do not find there they look for again, and
// make, under it.
[[gnu::noinline]] cs_shadow_entry* make_row_locked(uintptr_t key) {
    AcquireSRWLockExclusive(&s_table_lock);
    const cs_index* index = s_index.load(std::memory_order_relaxed);
    cs_shadow_entry* r = index ? probe(index, key) : nullptr;
    if (!r) r = make_row(key);
    ReleaseSRWLockExclusive(&s_table_lock);
    return r;
}
[[gnu::always_inline]] inline cs_shadow_entry* find_row(uintptr_t key) {
    if (const cs_index* index = s_index.load(std::memory_order_acquire))
        if (cs_shadow_entry* r = probe(index, key)) return r;
    return make_row_locked(key);
}

[[gnu::always_inline]] inline cs_shadow_entry* row_of(void* section) {
    if (!section || single_mode()) return nullptr;
    return find_row(reinterpret_cast<uintptr_t>(section));
}

int crt_index(uint32_t guest) {
    const uint32_t t = s_crt_table.load(relaxed), n = s_crt_count.load(relaxed);
    if (!t || !guest_span_ok(t, uint64_t(n) * 8)) return -1;
    for (uint32_t i = 0; i < n; i++)
        if (recomp_load32(t + 8 * i) == guest) return int(i);
    return -1;
}

void print_guest_stack(int lines) {
    int shown = 0;
    for (uint32_t k = 0; k < 256 && shown < lines && guest_span_ok(g_esp + 4 * k, 4); k++) {
        const uint32_t w = recomp_load32(g_esp + 4 * k);
        if (w >= g_xbox_code_lo && w < g_xbox_code_hi) {
            fprintf(stderr, "  [CS]     guest 0x%08X\n", w);
            shown++;
        }
    }
}

struct trace_switches {
    bool on, all;
    bool watch;
    uint32_t watched;
};
[[gnu::always_inline]] inline const trace_switches& trace() {
    static const trace_switches t = [] {
        trace_switches s{};
        const char* v = switch_text("RECOMP_CS_TRACE_CRT");
        s.on = v != nullptr;
        s.all = v && strcmp(v, "all") == 0;
        const char* w = switch_text("RECOMP_CS_WATCH");
        s.watch = w && *w;
        s.watched = s.watch ? uint32_t(switch_integer("RECOMP_CS_WATCH", 0, 0, 0xFFFFFFFFLL)) : 0;
        return s;
    }();
    return t;
}

[[gnu::noinline]] void crt_lock_trace_on(const char* op, uint32_t guest) {
    const trace_switches& t = trace();
    const unsigned long tid = static_cast<unsigned long>(me());
    if (t.watch && guest == t.watched) {
        fprintf(stderr, "  [CSWATCH] t%-6lu %s 0x%08X\n", tid, op, guest);
        print_guest_stack(8);
    }
    const int index = crt_index(guest);
    if (t.all)
        fprintf(stderr, "  [CSTRACE] t%-6lu %-4s 0x%08X idx %d\n", tid, op, guest, index);
    else if (index >= 0)
        fprintf(stderr, "  [CSTRACE] t%-6lu %-4s lock %d\n", tid, op, index);
    fflush(stderr);
}
[[gnu::always_inline]] inline void crt_lock_trace(const char* op, uint32_t guest) {
    if (trace().on) crt_lock_trace_on(op, guest);
}

CRITICAL_SECTION* lock_of(cs_shadow_entry* row) { return row ? &row->cs : &s_single; }

wait_record* claim_wait(uint32_t guest) {
    const uint64_t tid = me();
    for (wait_record& w : s_waits) {
        uint64_t free = 0;
        if (w.tid.load(relaxed) != 0 || !w.tid.compare_exchange_strong(free, k_claiming, std::memory_order_acquire))
            continue;
        s_live_waits.fetch_add(1, relaxed);
        w.section.store(guest, relaxed);
        w.caller.store(current_caller(), relaxed);
        w.since_ms.store(now_ms(), relaxed);
        w.tid.store(tid, std::memory_order_release);
        return &w;
    }
    return nullptr;
}

void free_wait(wait_record* w) {
    if (!w) return;
    w->tid.store(0, std::memory_order_release);
    s_live_waits.fetch_sub(1, relaxed);
}

// Whether a wait record shows a thread waiting for the section.
bool waiter_for(uint32_t guest) {
    if (s_live_waits.load(std::memory_order_acquire) == 0) return false;
    for (const wait_record& r : s_waits) {
        const uint64_t tid = r.tid.load(std::memory_order_acquire);
        if (tid != 0 && tid != k_claiming && r.section.load(relaxed) == guest) return true;
    }
    return false;
}

// The record of a section, claimed at its first entry; null when all 64
// belong to other sections. The report only looks (find_held).
held_record* held_of(uint32_t guest) {
    for (held_record& h : s_held) {
        uint32_t a = h.section.load(std::memory_order_acquire);
        if (a == guest) return &h;
        if (a == 0 && h.section.compare_exchange_strong(a, guest, std::memory_order_acq_rel)) return &h;
        if (a == guest) return &h;
    }
    return nullptr;
}
// The same through the section's row, which keeps what the search found.
held_record* held_for(cs_shadow_entry* row, uint32_t guest) {
    if (!row) return held_of(guest);
    held_record* h = row->held.load(std::memory_order_acquire);
    if (!h) {
        h = held_of(guest);
        row->held.store(h ? h : k_no_record, std::memory_order_release);
    }
    return h == k_no_record ? nullptr : h;
}
const held_record* find_held(uint32_t guest) {
    for (const held_record& h : s_held)
        if (h.section.load(std::memory_order_acquire) == guest) return &h;
    return nullptr;
}

[[gnu::always_inline]] inline void note_holder(cs_shadow_entry* row) {
    if (!row) return;
    row->caller.store(g_xbox_kernel_caller, relaxed);
    row->holder.store(me(), relaxed);
    row->depth.store(row->depth.load(relaxed) + 1, relaxed);
}

void report_contention(uint32_t guest, cs_shadow_entry* row) {
    fprintf(stderr, "  [CS] thread %lu waiting on guest lock 0x%08X (held by thread %lu)\n",
            static_cast<unsigned long>(me()), guest, static_cast<unsigned long>(row ? row->holder.load(relaxed) : 0));
    const int index = crt_index(guest);
    if (index >= 0) fprintf(stderr, "  [CS]   that is CRT lock %d\n", index);
    if (row && row->holder.load(relaxed))
        fprintf(stderr, "  [CS]   holder thread %lu took it at guest 0x%08X (depth %ld)\n",
                static_cast<unsigned long>(row->holder.load(relaxed)), row->caller.load(relaxed),
                long(row->depth.load(relaxed)));
    const int32_t enters = g_cs_enters.load(relaxed), leaves = g_cs_leaves.load(relaxed);
    fprintf(stderr, "  [CS] enters=%ld leaves=%ld (outstanding %ld)\n", long(enters), long(leaves),
            long(enters - leaves));
    print_guest_stack(10);
    fflush(stderr);
}

void bridge_RtlInitializeCriticalSection() {
    const uint32_t section = recomp_load32(g_esp);
    if (section && guest_span_ok(section, 1)) xbox_RtlInitializeCriticalSection(guest_host(section));
    g_eax = 0;
}

void bridge_RtlEnterCriticalSection() {
    const uint32_t section = recomp_load32(g_esp);
    g_eax = 0;
    if (!section || !guest_span_ok(section, 1)) return;
    void* host = guest_host(section);
    cs_shadow_entry* row = row_of(host);
    const uint64_t taken_ms = enter_section(host, row, true);
    if (held_record* h = held_for(row, section)) {
        h->since_ms.store(taken_ms, relaxed);
        h->caller.store(current_caller(), relaxed);
        h->owner.store(me(), relaxed);
    }
}

void bridge_RtlLeaveCriticalSection() {
    const uint32_t section = recomp_load32(g_esp);
    g_eax = 0;
    if (!section || !guest_span_ok(section, 1)) return;
    void* host = guest_host(section);
    cs_shadow_entry* row = row_of(host);
    // Only the holder writes the owner, so a plain compare and store.
    if (held_record* h = held_for(row, section))
        if (h->owner.load(relaxed) == me()) h->owner.store(0, relaxed);
    // Whether a waiter is known is decided before the release: once
    // released, the waiter may take the section and drop its record first.
    const bool waiter = waiter_for(section);
    leave_section(host, row);
    // The counters are the holder's, under the guest lock: plain.
    if (waiter) {
        g_cs_handoffs.store(g_cs_handoffs.load(relaxed) + 1, relaxed);
        // A short pause lets the waiter take the section first. It needs the
        // guest lock to run on, so at passive level the pause is made
        // without it. An interrupt or DPC routine, or code at raised IRQL,
        // keeps the one processor: the waiter gets the section but runs only
        // once the routine has ended or the level has come down.
        if (t_in_callback || g_current_irql >= 2) {
            usleep(k_handoff_pause_us);
        } else {
            const int held = xbox_guest_lock_drop();
            usleep(k_handoff_pause_us);
            xbox_guest_lock_retake(held);
        }
    } else {
        g_cs_free_releases.store(g_cs_free_releases.load(relaxed) + 1, relaxed);
    }
}

}  // namespace

const kernel_bridge_row k_guest_cs_bridges[] = {
    {277, bridge_RtlEnterCriticalSection, reinterpret_cast<void*>(xbox_RtlEnterCriticalSection)},
    {291, bridge_RtlInitializeCriticalSection, reinterpret_cast<void*>(xbox_RtlInitializeCriticalSection)},
    {294, bridge_RtlLeaveCriticalSection, reinterpret_cast<void*>(xbox_RtlLeaveCriticalSection)},
};
const size_t k_guest_cs_bridge_count = sizeof k_guest_cs_bridges / sizeof k_guest_cs_bridges[0];

CRITICAL_SECTION* xbox_cs_shadow(void* section) {
    if (!section) return nullptr;
    return lock_of(row_of(section));
}

void xbox_RtlInitializeCriticalSection(void* section) {
    cs_shadow_entry* row = row_of(section);
    if (!row) return;
    // A section made again where one lay before is a new section: its row
    // is taken back, with nothing of the old one's holder. One that is held
    // or waited for is still in use by its threads and stays as it is.
    host_fair_lock* lock = row->cs.Lock.load(std::memory_order_acquire);
    if (lock && (lock->owner() != 0 || lock->waiters() != 0)) return;
    row->holder.store(0, relaxed);
    row->depth.store(0, relaxed);
    row->caller.store(0, relaxed);
    if (held_record* h = held_for(row, guest_of(section))) h->owner.store(0, relaxed);
}

void xbox_RtlEnterCriticalSection(void* section) {
    if (section) enter_section(section, row_of(section), false);
}

void xbox_RtlLeaveCriticalSection(void* section) {
    if (section) leave_section(section, row_of(section));
}

namespace {

// The take without waiting, inline: the lock's own try, the section's
// recursion count kept as EnterCriticalSection keeps it. A section whose
// lock is not made yet (the single section before its first use) takes
// the platform's road.
bool try_enter(CRITICAL_SECTION* cs) {
    host_fair_lock* lock = cs->Lock.load(std::memory_order_acquire);
    if (!lock) return TryEnterCriticalSection(cs);
    if (!lock->try_lock(host_thread_token())) return false;
    cs->RecursionCount.store(cs->RecursionCount.load(relaxed) + 1, relaxed);
    return true;
}

// Takes the section. From the bridge: the time of the take on the records'
// clock, and a thread that finds the section held records its wait.
uint64_t enter_section(void* section, cs_shadow_entry* row, bool from_bridge) {
    CRITICAL_SECTION* cs = lock_of(row);
    const uint32_t guest = guest_of(section);
    g_cs_enters.fetch_add(1, relaxed);
    crt_lock_trace("take", guest);
    if (try_enter(cs)) {
        note_holder(row);
        return from_bridge ? call_start_ms() : 0;
    }
    return enter_waiting(cs, row, guest, from_bridge);
}

[[gnu::noinline]] uint64_t enter_waiting(CRITICAL_SECTION* cs, cs_shadow_entry* row, uint32_t guest, bool from_bridge) {
    // A thread that takes the section at once never waits, so only one
    // that is about to wait claims a record.
    wait_record* w = from_bridge ? claim_wait(guest) : nullptr;
    const bool report = s_contentions.take(k_contention_reports);
    if (report) report_contention(guest, row);
    // From the bridge, nothing of the guest is touched again until the
    // call returns: the kernel's end need not wait for a thread blocked here.
    if (from_bridge) xbox_guest_lock_call_done_with_memory();
    EnterCriticalSection(cs);
    note_holder(row);
    free_wait(w);
    if (report) {
        fprintf(stderr, "  [CS] thread %lu acquired 0x%08X\n", static_cast<unsigned long>(me()), guest);
        fflush(stderr);
    }
    return from_bridge ? now_ms() : 0;
}

void leave_section(void* section, cs_shadow_entry* row) {
    g_cs_leaves.fetch_add(1, relaxed);
    crt_lock_trace("drop", guest_of(section));
    if (row && row->holder.load(relaxed) == me()) {
        const int64_t depth = row->depth.load(relaxed);
        if (depth <= 1) {
            row->depth.store(0, relaxed);
            row->holder.store(0, relaxed);
        } else {
            row->depth.store(depth - 1, relaxed);
        }
    }
    LeaveCriticalSection(lock_of(row));
}

}  // namespace

void xbox_SetCrtLockTable(uint32_t table_address, uint32_t count) {
    s_crt_table.store(table_address, relaxed);
    s_crt_count.store(count, relaxed);
}

void xbox_guest_cs_report() {
    const uint64_t now = now_ms();
    const uint64_t last = s_last_cs_report.load(relaxed);
    if (last != 0 && now - last < 5000) return;
    bool printed = false;
    for (const wait_record& w : s_waits) {
        const uint64_t tid = w.tid.load(std::memory_order_acquire);
        if (!tid || tid == k_claiming) continue;
        const uint64_t since = w.since_ms.load(relaxed);
        if (now < since || now - since < 2000) continue;
        if (!printed) fprintf(stderr, "  [CS] a guest critical section has been held against a waiting thread:\n");
        printed = true;
        const uint32_t section = w.section.load(relaxed);
        fprintf(stderr, "       thread %lu has waited %lld ms for section 0x%08X (from 0x%08X)\n",
                static_cast<unsigned long>(tid), static_cast<long long>(now - since), section, w.caller.load(relaxed));
        const held_record* h = find_held(section);
        const uint64_t owner = h ? h->owner.load(relaxed) : 0;
        if (owner)
            fprintf(stderr, "       it is held by thread %lu, taken %lld ms ago from 0x%08X\n",
                    static_cast<unsigned long>(owner), static_cast<long long>(now - h->since_ms.load(relaxed)),
                    h->caller.load(relaxed));
        else
            fprintf(stderr,
                    "       nothing here owns it -- the section is free and the wait is inside the host mutex\n");
    }
    if (printed) {
        s_last_cs_report.store(now, relaxed);
        fflush(stderr);
    }
}
