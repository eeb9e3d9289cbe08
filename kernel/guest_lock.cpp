#include "kernel/guest_lock.h"

#include "core/guest_cpu.h"
#include "core/instrumentation.h"
#include "host/clock.h"
#include "host/switches.h"
#include "host/thread_sampler.h"
#include "kernel/guest_cs.h"
#include "kernel/kernel_reports.h"
#include "platform/sync.h"
#include "platform/threads.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

constinit thread_local int t_in_callback __attribute__((tls_model("local-exec"))) = 0;

std::atomic<uint64_t> g_lock_owner{0};
std::atomic<uint64_t> g_lock_since{0};
std::atomic<uint32_t> g_lock_owner_edge{0};
std::atomic<uint8_t> g_lock_owner_irql{0};
std::atomic<uint64_t> g_lock_acquires{0};
std::atomic<int> g_xbox_guest_cpu_preempt{0};
std::atomic<uint64_t> g_slice_handoffs{0}, g_slice_handoff_timeouts{0}, g_slice_held_raised{0}, g_spin_isrs{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_idle_priority = -14;  // priorities below this are idle
constexpr int k_stat_slots = 16;
constexpr int k_take_spins = 100;
constexpr uint64_t k_spin_episode_gap_ms = 50;
constexpr uint64_t k_spin_sleep_from = 64;
constexpr int64_t k_spin_report_ms = 4999;

// A zero-filled host critical section is valid: the first take makes its
// lock, race-free, whichever thread comes first.
CRITICAL_SECTION s_lock;

// Holder fields for the report's sampling of the holder.
std::atomic<int32_t> s_owner_tid{0};
std::atomic<uintptr_t> s_owner_stack_lo{0}, s_owner_stack_hi{0};
std::atomic<uint64_t> s_slice_owner{0}, s_slice_since{0};

thread_local bool t_guest_holds;
thread_local uint64_t t_guest_since;  // the take, on the coarse clock (reports)
// The exact start of the thread's slice from its latest take, for
// RECOMP_SLICE_FROM_RETAKE.
thread_local uint64_t t_retake_slice_ms;
thread_local bool t_guest_idle;   // runs without the lock
thread_local bool t_marked_idle;  // by xbox_guest_lock_mark_idle, not by its priority
thread_local int t_lock_slot = -1;
thread_local void (*t_after_release)();
thread_local uint64_t t_tid;
thread_local uintptr_t t_stack_lo, t_stack_hi;

struct spin_state {
    uint64_t polls = 0, start_ms = 0, last_poll_ms = 0, last_report_ms = 0;
};
thread_local spin_state t_spin;

std::atomic<bool> s_idle_retake_noted{false};

// The orderly end: the thread that closed the lock (0 while open), the
// threads inside kernel calls that may touch guest memory without the
// lock, and those that run guest code without it (idle).
//
// The two counts are shared and changed with sequentially consistent
// read-modify-writes, and only where a thread's state changes (around the
// blocking kernel calls, never in a take or release of a thread that makes
// no such call). Besides counting, their chain of read-modify-writes orders
// every thread's way out of and back into a blocking call after the other
// threads' earlier ones: a started thread writes its information block
// before its first take, and that ordering is all that puts those writes
// before what the other threads do next in guest memory. Marks of each
// thread's own, written with plain stores, counted the same but ordered
// nothing between threads.
std::atomic<uint64_t> s_closed_by{0};
std::atomic<int> s_outside{0};
std::atomic<int> s_idle_runners{0};
std::atomic<int> s_parked{0};
thread_local int t_calls_open;                  // kernel calls of this thread that let the lock go
thread_local bool t_call_done;                  // the innermost of them touches no more guest memory
constinit thread_local bool t_counted = false;  // counted in s_outside
constinit thread_local bool t_counted_idle = false;

// A thread that ends while counted (it ended inside a kernel call, or
// idle) is uncounted: a thread that is gone touches no guest memory.
struct uncount_at_exit {
    ~uncount_at_exit() {
        if (t_counted) s_outside.fetch_add(-1, std::memory_order_seq_cst);
        if (t_counted_idle) s_idle_runners.fetch_add(-1, std::memory_order_seq_cst);
        t_counted = t_counted_idle = false;
    }
};
[[gnu::noinline]] void uncount_when_ending() {
    static thread_local uncount_at_exit guard;
    (void)guard;
}

struct stat_slot {
    std::atomic<uint64_t> takes{0}, hold_ms{0}, wait_ms{0}, tid{0};
};
stat_slot s_stats[k_stat_slots];
std::atomic<int> s_stat_slots_used{0};
std::atomic<uint64_t> s_stats_since{0};
std::atomic<uint64_t> s_last_report_ms{0};
std::atomic<uint64_t> s_sampled_hold{0};  // the take (its time) whose stack was printed

std::atomic<xbox_audio_isr_fn> s_audio_isr{nullptr};
std::atomic<int (*)()> s_apu_pending{nullptr};
std::atomic<const char* (*)()> s_apu_line{nullptr};

uint64_t now_ms() { return host_monotonic_ns() / 1000000; }

// Spins briefly, then gives the processor away: a hand-over usually
// completes within a few microseconds, which a yield per try would cost
// several times over.
void pause_or_yield(int round) {
    if (round < 256)
        __builtin_ia32_pause();
    else
        sched_yield();
}

uint64_t my_tid() {
    if (!t_tid) {
        t_tid = uint64_t(host_thread_tid());
        host_thread_stack(&t_stack_lo, &t_stack_hi);
    }
    return t_tid;
}

// Whether the calling thread may touch guest memory without the lock: it
// is inside a kernel call that let the lock go and has not said it is done.
[[gnu::always_inline]] inline void recount() {
    const bool outside = !t_guest_holds && t_calls_open > 0 && !t_call_done;
    if (__builtin_expect(outside != t_counted, 0)) {
        uncount_when_ending();
        t_counted = outside;
        s_outside.fetch_add(outside ? 1 : -1, std::memory_order_seq_cst);
    }
    if (__builtin_expect(t_guest_idle != t_counted_idle, 0)) {
        uncount_when_ending();
        t_counted_idle = t_guest_idle;
        s_idle_runners.fetch_add(t_guest_idle ? 1 : -1, std::memory_order_seq_cst);
    }
}

// The take without waiting, inline: the lock's own try (the section's
// recursion count kept as EnterCriticalSection keeps it). Before the
// lock's first use it fails, and the waiting take makes the lock.
bool try_take() {
    host_fair_lock* lock = s_lock.Lock.load(std::memory_order_acquire);
    if (!lock || !lock->try_lock(host_thread_token())) return false;
    s_lock.RecursionCount.store(s_lock.RecursionCount.load(relaxed) + 1, relaxed);
    return true;
}

// The take of a thread that found the lock held. A holder at a slice point
// hands the lock back within a few microseconds; a short spin takes it
// then without a sleep and a wake.
[[gnu::noinline]] void take_waiting() {
    g_xbox_guest_cpu_preempt.fetch_add(1, relaxed);
    bool taken = TryEnterCriticalSection(&s_lock);
    for (int round = 0; !taken && round < k_take_spins; round++) {
        __builtin_ia32_pause();
        taken = TryEnterCriticalSection(&s_lock);
    }
    if (!taken) EnterCriticalSection(&s_lock);
    g_xbox_guest_cpu_preempt.fetch_sub(1, relaxed);
}

[[gnu::always_inline]] inline int idle_takes_lock() {
    // On unless set to a value starting with "0": idle-priority threads run
    // under the lock like every other guest thread.
    static const int on = switch_on_unless_zero("RECOMP_LOCK_IDLE") ? 1 : 0;
    return on;
}

bool closed_to_me() {
    const uint64_t by = s_closed_by.load(std::memory_order_seq_cst);
    return by != 0 && by != my_tid();
}

// The switches are read once; their tests stand inline in the take and the
// release (a guard test each), the reading out of line.
[[gnu::always_inline]] inline bool enabled() {
    static const bool on = [] {
        const char* v = switch_text("RECOMP_GUEST_LOCK");
        return !(v && strcmp(v, "0") == 0);
    }();
    return on;
}

[[gnu::always_inline]] inline bool lock_watch() {
    static const bool on = switch_present("RECOMP_LOCK_WATCH");
    return on;
}

stat_slot& my_slot() {
    if (t_lock_slot < 0) {
        const int n = s_stat_slots_used.fetch_add(1, relaxed);
        t_lock_slot = n < k_stat_slots ? n : k_stat_slots - 1;
        s_stats[t_lock_slot].tid.store(my_tid(), relaxed);
    }
    return s_stats[t_lock_slot];
}

struct slice_switches {
    int64_t slice_ms;
    bool from_retake;
    int64_t raised_ms;
    int64_t handoff_us;
};
[[gnu::always_inline]] inline const slice_switches& slice() {
    static const slice_switches s = [] {
        slice_switches r;
        // A slice longer than a second would keep every other guest thread
        // waiting that long.
        r.slice_ms = switch_integer("RECOMP_SLICE_MS", 4, 0, 1000, switch_outside::takes_nearer_end);
        r.from_retake = switch_present("RECOMP_SLICE_FROM_RETAKE");
        r.raised_ms = switch_integer("RECOMP_SLICE_RAISED_MS", 50, 0, 10000);
        r.handoff_us = switch_integer("RECOMP_HANDOFF_US", 1000, 0, 1000000, switch_outside::takes_nearer_end);
        return r;
    }();
    return s;
}

struct spin_switches {
    long long force, isr, isr_irql;
};
const spin_switches& spin() {
    static const spin_switches s{switch_integer("RECOMP_SPIN_ISR_FORCE", 0, 0, k_switch_max),
                                 switch_integer("RECOMP_SPIN_ISR", 1, k_switch_min, k_switch_max),
                                 switch_integer("RECOMP_SPIN_ISR_IRQL", 99, 0, 99)};
    return s;
}

// Parks a suspended thread at the host layer's checkpoint, without the lock.
void park_if_suspended() {
    if (!w32_suspend_pending()) return;
    const int held = xbox_guest_lock_drop();
    w32_suspend_checkpoint();
    xbox_guest_lock_retake(held);
}

void hand_over() {
    const uint64_t takes = g_lock_acquires.load(relaxed);
    // Who waits is looked at before the release: a waiter handed the lock
    // at once is no longer counted among those waiting.
    const bool waiting = g_xbox_guest_cpu_preempt.load(relaxed) >= 1;
    xbox_guest_lock_release();
    const int64_t wait_us = slice().handoff_us;
    if (wait_us == 0 || !waiting) {
        sched_yield();
    } else {
        g_slice_handoffs.fetch_add(1, relaxed);
        const uint64_t until = host_monotonic_ns() + uint64_t(wait_us) * 1000;
        for (int round = 0; g_lock_acquires.load(relaxed) == takes; round++) {
            if ((round & 63) == 0 && host_monotonic_ns() >= until) break;
            pause_or_yield(round);
        }
        if (g_lock_acquires.load(relaxed) == takes) g_slice_handoff_timeouts.fetch_add(1, relaxed);
    }
    xbox_guest_lock_acquire();
    const uint64_t now = now_ms();
    s_slice_since.store(now, relaxed);
    t_retake_slice_ms = now;
}

// The audio interrupt is raised only while a routine is connected for it:
// asking the unit whether one is pending marks it pending there.
bool audio_isr_connected() { return s_audio_isr.load(std::memory_order_acquire) != nullptr; }

// The audio unit's interrupt on a spinning or looping thread, registers
// kept around it: the routine's answer, -1 when none ran.
int run_audio_isr() {
    const xbox_audio_isr_fn run = s_audio_isr.load(std::memory_order_acquire);
    if (!run) return -1;
    const uint32_t eax = g_eax, ecx = g_ecx, edx = g_edx, ebx = g_ebx, esi = g_esi, edi = g_edi, esp = g_esp,
                   seh = g_seh_ebp;
    const int r = run();
    g_eax = eax, g_ecx = ecx, g_edx = edx, g_ebx = ebx, g_esi = esi, g_edi = edi, g_esp = esp, g_seh_ebp = seh;
    return r;
}

bool apu_irq_pending() {
    int (*pending)() = s_apu_pending.load(std::memory_order_acquire);
    return pending && pending() == 1;
}

void print_holder_stack(pid_t tid) {
    host_thread_sample sample;
    if (!host_sample_thread(tid, s_owner_stack_lo.load(relaxed), s_owner_stack_hi.load(relaxed), &sample, 100)) return;
    char symbol[128], image[128];
    uint64_t offset = 0;
    fprintf(stderr, "  [LOCK] holder's stack (%d frames):\n", sample.frames + 1);
    for (int i = 0; i <= sample.frames; i++) {
        const uint64_t pc = i == 0 ? sample.pc : sample.frame_pc[i - 1];
        host_symbolize(pc, symbol, sizeof symbol, &offset, image, sizeof image);
        fprintf(stderr, "        #%-2d %#llx %s+0x%llx  (%s)\n", i, static_cast<unsigned long long>(pc), symbol,
                static_cast<unsigned long long>(offset), image);
    }
}

}  // namespace

void xbox_guest_lock_acquire() {
    if (!enabled() || t_guest_holds) return;
    if (closed_to_me()) xbox_guest_lock_park();
    if (!idle_takes_lock() && GetThreadPriority(GetCurrentThread()) < k_idle_priority) {
        t_guest_idle = true;
        recount();
        return;
    }
    if (t_guest_idle) {
        t_guest_idle = false;
        t_marked_idle = false;
        recount();
        if (!s_idle_retake_noted.exchange(true, relaxed))
            fprintf(
                stderr,
                "  [LOCK] a thread left idle priority and is taking the guest lock again (it would have run unsynchronised for the rest of the run)\n");
    }
    const uint64_t asked = lock_watch() ? host_coarse_ms() : 0;
    // Uncontended, the take is the lock's one compare-and-swap: a thread
    // counts among those waiting only once its try has failed.
    if (!try_take()) take_waiting();
    // The take (in the lock's sequentially consistent order) comes before
    // the close is looked at, and the close names its thread before it
    // looks at the lock: either the closing thread sees the lock held, or
    // this one sees the close. Queued before the close and given the lock
    // after it, it runs no guest code.
    if (closed_to_me()) {
        LeaveCriticalSection(&s_lock);
        xbox_guest_lock_park();
    }
    const uint64_t me = my_tid();
    g_lock_owner.store(me, relaxed);
    // Written by the holder alone; other threads only read it.
    g_lock_acquires.store(g_lock_acquires.load(relaxed) + 1, relaxed);
    // The take's time for the reports is the coarse clock's; the exact clock
    // is read only where a slice starts (a new holder, or every take with
    // RECOMP_SLICE_FROM_RETAKE).
    const uint64_t now = host_coarse_ms();
    if (lock_watch()) {
        stat_slot& s = my_slot();
        s.takes.fetch_add(1, relaxed);
        s.wait_ms.fetch_add(now - asked, relaxed);
    }
    t_guest_holds = true;
    recount();
    t_guest_since = now;
    const slice_switches& sw = slice();
    if (sw.from_retake) t_retake_slice_ms = now_ms();
    g_lock_owner_edge.store(0, relaxed);
    // A different thread's slice starts with its take.
    if (s_slice_owner.load(relaxed) != me) {
        s_slice_owner.store(me, relaxed);
        s_slice_since.store(sw.from_retake ? t_retake_slice_ms : now_ms(), relaxed);
    }
    // The holder's thread and stack for the report's sampling, written
    // only when they change (a thread id can come again on a new thread).
    if (s_owner_tid.load(relaxed) != int32_t(me) || s_owner_stack_lo.load(relaxed) != t_stack_lo) {
        s_owner_tid.store(int32_t(me), relaxed);
        s_owner_stack_lo.store(t_stack_lo, relaxed);
        s_owner_stack_hi.store(t_stack_hi, relaxed);
    }
    g_lock_since.store(now, relaxed);
}

void xbox_guest_lock_release() {
    if (!enabled() || !t_guest_holds) return;
    if (lock_watch()) my_slot().hold_ms.fetch_add(host_coarse_ms() - t_guest_since, relaxed);
    t_guest_holds = false;
    // Counted before the lock goes: whoever takes it next and looks finds
    // this thread among those outside.
    recount();
    g_lock_owner.store(0, std::memory_order_release);
    LeaveCriticalSection(&s_lock);
    if (void (*run)() = t_after_release) {
        t_after_release = nullptr;
        run();
    }
}

void xbox_guest_lock_after_release(void (*run)()) {
    if (!t_guest_holds) {
        run();
        return;
    }
    t_after_release = run;
}

bool xbox_guest_lock_held() { return t_guest_holds; }

uint64_t xbox_guest_lock_taken_ms() { return t_guest_since; }

uint32_t xbox_guest_lock_waiters() {
    host_fair_lock* lock = s_lock.Lock.load(std::memory_order_acquire);
    return lock ? lock->waiters() : 0;
}

int xbox_guest_lock_drop() {
    if (!t_guest_holds) return 0;
    xbox_guest_lock_release();
    return 1;
}

void xbox_guest_lock_retake(int held) {
    if (held) xbox_guest_lock_acquire();
}

void xbox_guest_lock_mark_idle() {
    xbox_guest_lock_release();
    t_guest_idle = true;
    t_marked_idle = true;
    recount();
}

void xbox_guest_lock_leave_for_call() {
    t_calls_open++;
    t_call_done = false;
    recount();
    xbox_guest_lock_release();
}

void xbox_guest_lock_back_from_call() {
    if (t_calls_open > 0) t_calls_open--;
    t_call_done = false;
    recount();
    xbox_guest_lock_acquire();
}

void xbox_guest_lock_call_done_with_memory() {
    if (t_calls_open == 0) return;
    t_call_done = true;
    recount();
}

void xbox_guest_lock_thread_ends() {
    xbox_guest_lock_release();
    t_calls_open = 0;
    t_call_done = false;
    t_guest_idle = false;
    t_marked_idle = false;
    recount();
}

bool xbox_guest_lock_closed() { return closed_to_me(); }

void xbox_guest_lock_park() {
    // Nothing of the guest is touched from here on.
    xbox_guest_lock_release();
    t_calls_open = 0;
    t_guest_idle = false;
    recount();
    s_parked.fetch_add(1, relaxed);
    for (;;) pause();
}

bool xbox_guest_lock_close(uint32_t timeout_ms) {
    if (!enabled()) return false;
    uint64_t open = 0;
    s_closed_by.compare_exchange_strong(open, my_tid(), std::memory_order_seq_cst);
    if (t_guest_holds) return true;
    // Whoever holds it now runs guest code until it lets it go; any take
    // after the close parks.
    const uint64_t until = host_monotonic_ns() + uint64_t(timeout_ms) * 1000000;
    for (;;) {
        const host_fair_lock* lock = s_lock.Lock.load(std::memory_order_acquire);
        if (!lock) {
            // Never taken yet: made now (by a try that may take it for a
            // moment), so that a take racing with the close meets it there.
            if (TryEnterCriticalSection(&s_lock)) LeaveCriticalSection(&s_lock);
            continue;
        }
        if (!lock->held()) return true;
        if (host_monotonic_ns() >= until) return false;
        usleep(1000);
    }
}

bool xbox_guest_lock_quiet(uint32_t timeout_ms) {
    const uint64_t until = host_monotonic_ns() + uint64_t(timeout_ms) * 1000000;
    for (;;) {
        const int outside = s_outside.load(std::memory_order_seq_cst) - (t_counted ? 1 : 0);
        const int idle = s_idle_runners.load(std::memory_order_seq_cst) - (t_counted_idle ? 1 : 0);
        if (outside <= 0 && idle <= 0) return true;
        if (host_monotonic_ns() >= until) return false;
        usleep(1000);
    }
}

int xbox_guest_lock_idle_takes_lock() { return idle_takes_lock(); }

void xbox_guest_lock_yield_now() {
    park_if_suspended();
    // A thread marked idle runs unsynchronised only until its next slice point.
    if (t_marked_idle && !t_guest_holds) xbox_guest_lock_acquire();
    if (!t_guest_holds) return;
    const slice_switches& s = slice();
    const uint64_t now = now_ms();
    const uint64_t from = s.from_retake ? t_retake_slice_ms : s_slice_since.load(relaxed);
    const int64_t elapsed = int64_t(now - from);
    if (elapsed < s.slice_ms) return;
    if (!s.from_retake && elapsed < s.raised_ms && (t_in_callback || g_current_irql >= 2)) {
        g_slice_held_raised.fetch_add(1, relaxed);
        return;
    }
    hand_over();
}

namespace {

// Every 256th back edge: the audio interrupt and the slice point.
[[gnu::noinline]] void preempt_point() {
    g_lock_owner_irql.store(g_current_irql, relaxed);
    if (audio_isr_connected() && apu_irq_pending() && run_audio_isr() >= 0) g_spin_isrs.fetch_add(1, relaxed);
    if (g_current_irql < 2)
        xbox_guest_lock_yield_now();
    else
        g_slice_held_raised.fetch_add(1, relaxed);
}

}  // namespace

// On every loop back edge of translated code: straight code that saves no
// register, with the rare work out of line.
void xbox_GuestCpuPreempt(uint32_t pc) {
    if (!t_guest_holds || t_in_callback) return;
    g_lock_owner_edge.store(pc, relaxed);
    const uint32_t tick = g_recomp_tick.load(relaxed) + 1;
    g_recomp_tick.store(tick, relaxed);
    if (__builtin_expect((tick & 0xFF) == 0, 0)) preempt_point();
}

void xbox_guest_spin_yield(uint32_t pc, uint32_t object, uint32_t flags) {
    spin_state& st = t_spin;
    uint64_t now = now_ms();
    if (st.last_poll_ms == 0 || now - st.last_poll_ms > k_spin_episode_gap_ms) {
        st.polls = 0;
        st.start_ms = now;
        st.last_report_ms = 0;
    }
    st.last_poll_ms = now;
    const int held = xbox_guest_lock_drop();
    st.polls++;
    if (st.polls >= k_spin_sleep_from)
        usleep(100);
    else
        sched_yield();
    xbox_guest_lock_retake(held);

    const spin_switches& sw = spin();
    if (sw.force > 0 && uint64_t(sw.force) == st.polls && !t_in_callback) {
        const int r = run_audio_isr();
        if (r >= 0) {
            g_spin_isrs.fetch_add(1, relaxed);
            fprintf(stderr, "  [SPIN] ran the APU handler unprompted after %lu polls; it returned %d\n",
                    static_cast<unsigned long>(st.polls), r);
        }
    }
    if (sw.isr != 0 && !t_in_callback && g_current_irql < sw.isr_irql && audio_isr_connected() && apu_irq_pending() &&
        run_audio_isr() >= 0)
        g_spin_isrs.fetch_add(1, relaxed);

    now = now_ms();
    if (int64_t(now - st.start_ms) > k_spin_report_ms &&
        (st.last_report_ms == 0 || int64_t(now - st.last_report_ms) > k_spin_report_ms)) {
        st.last_report_ms = now;
        fprintf(
            stderr,
            "  [SPIN] thread %lu has been spinning at 0x%08X for %lld ms (%lu polls), waiting on object 0x%08X whose flags are 0x%04X\n",
            static_cast<unsigned long>(my_tid()), pc, static_cast<long long>(now - st.start_ms),
            static_cast<unsigned long>(st.polls), object, flags & 0xFFFF);
        fprintf(stderr, "  [SPIN]   this thread is at IRQL %u; interrupts delivered on it: %lu\n", g_current_irql,
                static_cast<unsigned long>(g_spin_isrs.load(relaxed)));
        const char* const labels[3] = {"sub_001A2681 (DirectSound voice service, root of the chain)",
                                       "sub_001A2E2E (the only code that clears bit 0x8000)",
                                       "sub_001A2E2E reached the clear itself"};
        for (int i = 0; i < 3; i++)
            fprintf(stderr, "  [SPIN]   %-58s %lu time(s)\n", labels[i],
                    static_cast<unsigned long>(g_spin_witness[i].load(relaxed)));
        kthread_report();
    }
}

void xbox_guest_lock_report() {
    const uint64_t owner = g_lock_owner.load(relaxed);
    if (!owner) return;
    const uint64_t now = host_coarse_ms();  // the clock of the take times
    const uint64_t since = g_lock_since.load(relaxed);
    const int64_t held = int64_t(now - since);
    if (held < 500) return;
    uint64_t last = s_last_report_ms.load(relaxed);
    if (last != 0 && now - last < 1000) return;
    if (!s_last_report_ms.compare_exchange_strong(last, now, relaxed)) return;
    fprintf(
        stderr,
        "  [LOCK] thread %lu has held the guest lock for %lld ms (critical-section handoffs %lu, free releases %lu)\n",
        static_cast<unsigned long>(owner), static_cast<long long>(held),
        static_cast<unsigned long>(g_cs_handoffs.load(relaxed)),
        static_cast<unsigned long>(g_cs_free_releases.load(relaxed)));
    if (const uint32_t edge = g_lock_owner_edge.load(relaxed)) {
        fprintf(
            stderr,
            "  [LOCK] its latest loop back edge: guest 0x%08X at IRQL %u; APU interrupts taken on a spinning thread: %lu\n",
            edge, unsigned(g_lock_owner_irql.load(relaxed)), static_cast<unsigned long>(g_spin_isrs.load(relaxed)));
        if (const char* (*line)() = s_apu_line.load(std::memory_order_acquire))
            fprintf(stderr, "  [LOCK] APU: %s\n", line());
    }
    kthread_report();
    const pid_t tid = s_owner_tid.load(relaxed);
    const bool other = uint64_t(tid) == owner && uint64_t(tid) != my_tid();
    if (held > 2999 && other) {
        host_thread_sample sample;
        if (host_sample_thread(tid, s_owner_stack_lo.load(relaxed), s_owner_stack_hi.load(relaxed), &sample, 100)) {
            char at[128], from[128], image[128];
            uint64_t at_off = 0, from_off = 0;
            host_symbolize(sample.pc, at, sizeof at, &at_off, image, sizeof image);
            host_symbolize(sample.frames ? sample.frame_pc[0] : 0, from, sizeof from, &from_off, image, sizeof image);
            fprintf(stderr, "  [LOCK] holder is at %s+0x%llx (pc %#llx), called from %s+0x%llx\n", at,
                    static_cast<unsigned long long>(at_off), static_cast<unsigned long long>(sample.pc), from,
                    static_cast<unsigned long long>(from_off));
        }
    }
    // Once per hold: the whole frame chain.
    if (other && s_sampled_hold.exchange(since, relaxed) != since) print_holder_stack(tid);
    fflush(stderr);
}

void xbox_guest_lock_stats() {
    if (!lock_watch()) return;
    const uint64_t now = now_ms();
    uint64_t since = s_stats_since.load(relaxed);
    if (since == 0) {
        s_stats_since.store(now, relaxed);
        return;
    }
    if (now - since < 5000 || !s_stats_since.compare_exchange_strong(since, now, relaxed)) return;
    fprintf(stderr, "  [LOCK] in the last %lld ms:\n", static_cast<long long>(now - since));
    const int used = s_stat_slots_used.load(relaxed);
    for (int i = 0; i < used && i < k_stat_slots; i++) {
        stat_slot& s = s_stats[i];
        const uint64_t takes = s.takes.exchange(0, relaxed);
        const uint64_t held = s.hold_ms.exchange(0, relaxed), queued = s.wait_ms.exchange(0, relaxed);
        if (!takes) continue;
        fprintf(stderr, "        thread %-6lu %8lu takes, held %6lld ms, queued %6lld ms\n",
                static_cast<unsigned long>(s.tid.load(relaxed)), static_cast<unsigned long>(takes),
                static_cast<long long>(held), static_cast<long long>(queued));
    }
    fprintf(
        stderr,
        "        %lu time slices ended in a hand-over (%lu taken over by nobody within RECOMP_HANDOFF_US), %lu slice ends put off at raised IRQL or in an interrupt or DPC\n",
        static_cast<unsigned long>(g_slice_handoffs.exchange(0, relaxed)),
        static_cast<unsigned long>(g_slice_handoff_timeouts.exchange(0, relaxed)),
        static_cast<unsigned long>(g_slice_held_raised.exchange(0, relaxed)));
    fflush(stderr);
}

void xbox_guest_lock_set_device_hooks(const xbox_guest_lock_device_hooks& hooks) {
    s_apu_pending.store(hooks.apu_irq_pending, std::memory_order_release);
    s_apu_line.store(hooks.apu_debug_line, std::memory_order_release);
}

bool xbox_guest_lock_apu_pending() { return apu_irq_pending(); }

const char* xbox_guest_lock_apu_line() {
    const char* (*line)() = s_apu_line.load(std::memory_order_acquire);
    return line ? line() : nullptr;
}

void xbox_guest_lock_set_audio_isr(xbox_audio_isr_fn run) { s_audio_isr.store(run, std::memory_order_release); }
