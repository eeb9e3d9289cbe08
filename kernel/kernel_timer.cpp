/*
 * Runs one host thread that ticks about once a millisecond and does the kernel's timed work: it
 * raises graphics and audio interrupts, runs queued DPCs, expires guest timers and serves the
 * optional watches. The bridges hand it work through the timer table, under the timer lock, and
 * through the DPC ring; guest routines then run under the guest lock. The first accepted timer
 * set, or an explicit start, creates the thread. xbox_kernel_threads_stop has to succeed before
 * guest memory is released. Host-convention timers and DPCs take a separate path through the
 * platform's timer queue and thread pool.
 */
#include "kernel/kernel_timer.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/exit_hooks.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "host/thread_sampler.h"
#include "host/thread_start.h"
#include "kernel/dispatcher.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_stack.h"
#include "kernel/guest_threads.h"
#include "kernel/interrupts.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_reports.h"
#include "kernel/thunk_dispatch.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/timers.h"
#include "platform/waits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

std::atomic<uint64_t> g_vblank_count{0}, g_swm_raised{0}, g_apu_raised{0}, g_apu_claimed{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int64_t k_tick_ns = 1000000;
constexpr uint16_t k_dpc_type = 19;
constexpr uint8_t k_timer_type = 8;
constexpr int k_apu_backoff_ticks = 16;
constexpr uint64_t k_set_up_wait_ns = 5000000000ull;

log_counter s_read_only_dpcs;

// ---- the clock ----

std::atomic<uint64_t (*)()> s_clock{nullptr};
// The pointer is loaded once, so a clock taken away at the same moment cannot turn into a call
// through null. A clock set here governs due times and watches, but not the sleep between ticks,
// which stays on the host's monotonic time.
uint64_t now_ms() {
    if (uint64_t(*clock)() = s_clock.load(std::memory_order_acquire)) return clock();
    return host_monotonic_ns() / 1000000;
}

// ---- the timer table ----

struct kernel_timer_slot {
    uint32_t timer;  // 0: a free row
    uint32_t dpc;
    // In the time of now_ms(), not the game's system time.
    uint64_t due_ms;
    // Above 0 the row is armed again at each expiry; 0 or less frees it after one.
    int64_t period_ms;
};

// The rows and the timer whose expiry is being run, under the timer lock;
// the done condition is woken when that run ends. Zero-filled records are
// valid host sections and conditions.
CRITICAL_SECTION s_timer_lock;
CONDITION_VARIABLE s_timer_done;
kernel_timer_slot g_timers[k_kernel_timer_rows];
// Set as an expiry is taken from the table, and back to 0 once its signal and DPC are done. Both
// changes happen under the timer lock, so wait_for_expiry can sleep on it.
uint32_t s_running_timer;
// Rows in use (changed under the timer lock): a pass with none armed takes
// no lock at all.
std::atomic<int> s_armed_rows{0};

// Lets the lock go on each way out of a scope, including the continue in the middle of
// expire_timers.
class timer_guard {
public:
    timer_guard() { EnterCriticalSection(&s_timer_lock); }
    ~timer_guard() { LeaveCriticalSection(&s_timer_lock); }
    timer_guard(const timer_guard&) = delete;
    timer_guard& operator=(const timer_guard&) = delete;
};

// ---- the thread ----

std::once_flag s_start_once;
// Raised before the thread is created and not lowered again. Until then no row can be armed, which
// lets a cancel return early.
std::atomic<bool> s_timer_started{false};
std::atomic<bool> s_stop{false};
// A stop takes the handle by exchanging it for null, so two stops at once cannot both wait on it
// and close it.
std::atomic<HANDLE> s_thread{nullptr};
// The process the thread runs in: a child forked from it has no such thread.
pid_t s_thread_pid = 0;
std::atomic<uint64_t> s_passes{0};
// The thread has set itself up in guest memory (or given up): its start
// waits for that, so that a space released right after finds it idle.
std::atomic<bool> s_set_up{false};
// Tells code that may run on any thread that it is on this one: a cancel or a stop made here must
// not wait for the thread itself.
thread_local bool t_on_timer_thread;

// ---- the DPC ring ----

struct dpc_entry {
    uint32_t dpc, argument1, argument2;
};
// Producers (any guest thread, with or without the guest lock) take the
// producer lock; the timer thread consumes without it. An entry is written
// before the tail that publishes it.
dpc_entry s_dpc_queue[k_dpc_ring_slots];
std::atomic<uint32_t> s_dpc_head{0}, s_dpc_tail{0};
std::mutex s_dpc_producers;

bool dpc_insert(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
    std::lock_guard<std::mutex> hold(s_dpc_producers);
    const uint32_t tail = s_dpc_tail.load(relaxed);
    const uint32_t next = (tail + 1) % k_dpc_ring_slots;
    // Head equal to tail means empty, so one slot always stays unused. With 4 slots, head 0 and
    // tail 3, next is 0 and the insert fails with three entries waiting. The acquire pairs with
    // the release in run_dpc_ring: the slot has been copied out before it is written again.
    if (next == s_dpc_head.load(std::memory_order_acquire)) return false;
    s_dpc_queue[tail] = {dpc, argument1, argument2};
    s_dpc_tail.store(next, std::memory_order_release);
    return true;
}

void run_dpc_ring() {
    uint32_t head = s_dpc_head.load(relaxed);
    while (head != s_dpc_tail.load(std::memory_order_acquire)) {
        const dpc_entry e = s_dpc_queue[head];
        head = (head + 1) % k_dpc_ring_slots;
        // The entry is copied and its slot freed before the routine runs, so the routine can queue
        // a DPC even if the ring was full. The loop reads the tail again each time and runs such
        // an entry in the same pass.
        s_dpc_head.store(head, std::memory_order_release);
        kernel_run_dpc(e.dpc, e.argument1, e.argument2);
    }
}

// ---- interrupts the thread raises ----

bool aperture_mapped() {
    // Decided by the first call and kept. The timer thread makes this call while it sets itself
    // up.
    static const bool mapped = guest_span_ok(k_guest_nv2a, k_guest_nv2a_size);
    return mapped;
}

// Device register bits are set by atomic OR: the GPU threads clear them
// with compare-and-swap at the same time.
void set_bits(uint32_t address, uint32_t bits) {
    __atomic_fetch_or(reinterpret_cast<uint32_t*>(guest_host(address)), bits, __ATOMIC_ACQ_REL);
}
uint32_t register_word(uint32_t address) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(guest_host(address)), __ATOMIC_ACQUIRE);
}

// 1 and 0 are the routine's answers; other values, such as the -1 of a thread without a guest
// context, read as not callable.
const char* outcome(int r) { return r == 1 ? "claimed it" : r == 0 ? "declined it" : "not callable"; }

// The thread's place to run guest code: a worker stack slot and an
// information block of its own, claimed before the first guest code it
// runs (an idle thread keeps out of guest memory). Without them it says so
// and ends after this pass. Other threads calling in run on their own.
thread_local int t_worker_slot = -1;
thread_local bool t_no_guest_context;
bool guest_context() {
    if (!t_on_timer_thread || t_worker_slot >= 0) return true;
    if (t_no_guest_context) return false;
    const int slot = xbox_worker_stack_alloc();
    uint32_t tib = 0;
    if (slot < 0) {
        fprintf(stderr, "  [KERNEL] timer thread has no worker stack; timer DPCs will not run\n");
    } else if (!(tib = xbox_AllocThreadTib())) {
        fprintf(stderr, "  [KERNEL] timer thread has no TIB; timer DPCs will not run\n");
        xbox_worker_stack_free(slot);
    }
    // Both failures leave tib at 0. The flag makes later calls in this pass fail quietly, without
    // a second try or message, and the stop ends the loop after the pass.
    if (!tib) {
        t_no_guest_context = true;
        s_stop.store(true, std::memory_order_release);
        return false;
    }
    t_worker_slot = slot;
    // The guest stack grows down, so g_esp starts at the slot's top; the range set next runs from
    // the slot's bottom up to it.
    g_esp = xbox_worker_stack_top(slot);
    xbox_set_current_stack_range({k_worker_stack_base + uint32_t(slot) * k_worker_stack_size, g_esp});
    g_fs_base = tib;
    return true;
}

// Runs a vector under the guest lock, with the device's bits set first
// (under the lock too, so that the routine sees them with its lock).
int raise_with_bits(uint32_t vector, uint32_t at1, uint32_t bits1, uint32_t at2, uint32_t bits2) {
    if (!guest_context()) return -1;
    xbox_guest_lock_acquire();
    // Address 0 means no bits to set. The first register is written before the second, so a reader
    // that sees the second one's bit finds the first one's already there.
    if (at1) set_bits(at1, bits1);
    if (at2) set_bits(at2, bits2);
    const int r = kernel_raise_interrupt_locked(vector);
    xbox_guest_lock_release();
    return r;
}

struct vblank_state {
    uint64_t due = 0;
    int lines = 0;
};
vblank_state s_vblank;

uint64_t vblank_period_ms() {
    static const uint64_t period = [] {
        const double hz = switch_real("RECOMP_VBLANK_HZ", 60.0, 1.0, 1000.0);
        // Rounded to whole milliseconds: 60 Hz gives 16.67 + 0.5, cut to 17 ms, which is about
        // 58.8 blanks a second.
        const uint64_t ms = uint64_t(1000.0 / hz + 0.5);
        return ms < 1 ? uint64_t(1) : ms;
    }();
    return period;
}

bool vblank_on() {
    static const bool on = switch_present("RECOMP_VBLANK");
    return on;
}

void vertical_blank(uint64_t now) {
    if (!vblank_on() || !aperture_mapped()) return;
    // With a period of 17 and a blank due at 1000, a pass at 1003 sets the next one to 1017, so
    // small delays do not add up. At 1068 or later the lag is four periods, and the next is 17 ms
    // from now. The initial 0 makes the first pass due at once.
    const uint64_t period = vblank_period_ms();
    if (now < s_vblank.due) return;
    // Behind by four periods or more: start again from now, no catching up.
    s_vblank.due = s_vblank.due && now - s_vblank.due < 4 * period ? s_vblank.due + period : now + period;
    // Checked after the due time has moved on: blanks that fall due without a connected handler
    // are dropped, not saved up.
    if (!xbox_GetConnectedInterrupt(k_vector_graphics)) return;
    g_vblank_count.fetch_add(1, relaxed);
    const int r = raise_with_bits(k_vector_graphics, k_nv2a_pcrtc_intr, k_pcrtc_kernel_raised | k_pcrtc_vblank,
                                  k_nv2a_pmc_intr, k_pmc_pcrtc);
    if (s_vblank.lines < 3) {
        s_vblank.lines++;
        fprintf(stderr, "  [NV2A] vblank -> ISR %s\n", outcome(r));
        fflush(stderr);
    }
}

struct swm_state {
    // misses counts the ticks in a row on which a method in flight had no interrupt bit; lines and
    // rescues only limit the printing.
    int misses = 0, lines = 0, rescues = 0;
};
swm_state s_swm;

bool rescue_on() {
    static const bool on = switch_number("RECOMP_SWM_RESCUE", 1, k_switch_min, k_switch_max) != 0;
    return on;
}

// Delivers at most one software method a pass. When none is handed out but one is still in flight,
// it checks that the interrupt bit is still there, and raises the interrupt again after three
// passes in a row without it.
void software_method() {
    if (!aperture_mapped() || !xbox_GetConnectedInterrupt(k_vector_graphics)) return;
    uint32_t subchannel, parameter;
    // Settled before a method is asked for, so that none is fetched which this thread could not
    // deliver.
    if (!guest_context()) return;
    if (xbox_nv2a_swm_next(&subchannel, &parameter)) {
        xbox_guest_lock_acquire();
        // These three registers are filled before the interrupt bits are set, so code that sees
        // the bits finds the details in place. Subchannel 3 gives 0x30100 in the method register.
        recomp_store32(k_nv2a_pgraph_method, (subchannel << 16) | 0x100);
        recomp_store32(k_nv2a_pgraph_data, parameter);
        recomp_store32(k_nv2a_pgraph_trap, 1);
        // Marked before the raise, so the routine already runs with its method on record as in
        // flight.
        xbox_nv2a_swm_mark_in_flight();
        set_bits(k_nv2a_pgraph_intr, k_pgraph_software_method);
        set_bits(k_nv2a_pmc_intr, k_pmc_pgraph);
        const int r = kernel_raise_interrupt_locked(k_vector_graphics);
        xbox_guest_lock_release();
        const uint64_t n = g_swm_raised.fetch_add(1, relaxed) + 1;
        s_swm.misses = 0;
        if ((n <= 3 || r != 1) && s_swm.lines < 8) {
            s_swm.lines++;
            fprintf(stderr, "  [NV2A] software method %u (#%lu) -> ISR %s\n", parameter, static_cast<unsigned long>(n),
                    outcome(r));
            fflush(stderr);
        }
        return;
    }
    if (!xbox_nv2a_swm_in_flight() || !rescue_on()) return;
    // The bit is still set, so the interrupt is pending and not lost; the count of misses starts
    // again.
    if (register_word(k_nv2a_pmc_intr) & k_pmc_pgraph) {
        s_swm.misses = 0;
        return;
    }
    if (++s_swm.misses < 3) return;
    s_swm.misses = 0;
    // Three ticks in a row without its bit: the game's handler lost it.
    xbox_guest_lock_acquire();
    // Stands for "nothing was raised", apart from the results kernel_raise_interrupt_locked gives.
    int r = -2;
    // Looked at again under the guest lock: the game may have finished the method, or its bit may
    // have been set, since the look above.
    if (xbox_nv2a_swm_in_flight() && !(register_word(k_nv2a_pmc_intr) & k_pmc_pgraph)) {
        set_bits(k_nv2a_pgraph_intr, k_pgraph_software_method);
        set_bits(k_nv2a_pmc_intr, k_pmc_pgraph);
        r = kernel_raise_interrupt_locked(k_vector_graphics);
    }
    xbox_guest_lock_release();
    if (r == -2) return;
    const uint64_t n = g_swm_raised.fetch_add(1, relaxed) + 1;
    if (++s_swm.rescues <= 8)
        fprintf(stderr, "  [NV2A] software method #%lu had lost its interrupt bit: raised again (#%lu), ISR %s\n",
                static_cast<unsigned long>(n - 1), static_cast<unsigned long>(n), outcome(r));
}

struct apu_state {
    int backoff = 0, declined = 0;
    uint64_t last_line_ms = 0, last_force_ms = 0;
};
apu_state s_apu;

bool apu_irq_off() {
    static const bool off = switch_present("RECOMP_APU_NO_IRQ");
    return off;
}
long apu_force_hz() {
    static const long hz = switch_number("RECOMP_APU_FORCE_HZ", 0, 0, 1000);
    return hz;
}

// Raises the audio vector at a forced rate when RECOMP_APU_FORCE_HZ is above 0, otherwise when an
// audio interrupt is pending. A raise that is not claimed is followed by a pause.
void audio_interrupt(uint64_t now) {
    if (apu_irq_off()) return;
    const long force_hz = apu_force_hz();
    if (s_apu.backoff > 0) {
        s_apu.backoff--;
        return;
    }
    if (!xbox_GetConnectedInterrupt(k_vector_audio)) return;
    // Prints the state line on the first pass with a connected handler, then at most every ten
    // seconds.
    if (s_apu.last_line_ms == 0 || now - s_apu.last_line_ms >= 10000) {
        s_apu.last_line_ms = now;
        if (const char* line = xbox_guest_lock_apu_line()) fprintf(stderr, "  [APU] %.512s\n", line);
    }
    int r = -2;
    if (force_hz > 0) {
        // Whole milliseconds between raises: 300 Hz gives 1000 / 300 = 3 ms, in practice about 333
        // a second.
        const uint64_t every = force_hz >= 1000 ? 1 : uint64_t(1000 / force_hz);
        if (now - s_apu.last_force_ms < every) return;
        s_apu.last_force_ms = now;
        // A forced interrupt sets no device bits and does not ask whether one is pending.
        r = raise_with_bits(k_vector_audio, 0, 0, 0, 0);
    } else if (guest_context() && xbox_guest_lock_apu_pending()) {
        xbox_guest_lock_acquire();
        // Asked twice: first without the lock, so that an idle tick does not take it, then under
        // it, because guest code may have dealt with the cause in between.
        if (xbox_guest_lock_apu_pending()) r = kernel_raise_interrupt_locked(k_vector_audio);
        xbox_guest_lock_release();
    }
    if (r == -2) return;
    const uint64_t n = g_apu_raised.fetch_add(1, relaxed) + 1;
    if (r == 1) {
        g_apu_claimed.fetch_add(1, relaxed);
        if (n < 4) fprintf(stderr, "  [APU] interrupt #%u -> ISR %s\n", unsigned(n), outcome(r));
        return;
    }
    // The next 16 ticks, about 16 ms, raise nothing. A source that stays pending without being
    // claimed would otherwise run the routine on every tick.
    s_apu.backoff = k_apu_backoff_ticks;
    // The test stops early while n is below 4, so declined starts counting at the fourth interrupt
    // and allows two more lines after that.
    if (n < 4 || ++s_apu.declined < 3) fprintf(stderr, "  [APU] interrupt #%u -> ISR %s\n", unsigned(n), outcome(r));
}

// ---- watches ----

struct table_watch_state {
    bool parsed = false, on = false, announced = false;
    uint32_t base = 0, length = 512, stride = 16;
    int reports = 0;
    uint32_t before[64] = {};
};
table_watch_state s_table;

// The ends belong to the ranges. A value between them, such as 0x300000, is not plausible;
// table_watch lets 0 through on its own.
bool plausible(uint32_t v) { return (v >= 0xF80000 && v <= 0x3FFFFFF) || (v >= 0x11000 && v <= 0x28FFFF); }

void parse_table_watch() {
    table_watch_state& w = s_table;
    if (!w.parsed) {
        w.parsed = true;
        // The form is base[,length[,stride]], in decimal or with 0x: "0x200000,256,8" watches 32
        // words 8 bytes apart. A stride of 0 becomes 16, because table_watch divides by it, and a
        // base of 0 leaves the watch off.
        if (const char* v = switch_text("RECOMP_TABLE_WATCH")) {
            char* end = nullptr;
            w.base = uint32_t(strtoull(v, &end, 0));
            if (end && *end == ',') w.length = uint32_t(strtoull(end + 1, &end, 0));
            if (end && *end == ',') w.stride = uint32_t(strtoull(end + 1, &end, 0));
            if (w.stride == 0) w.stride = 16;
            w.on = w.base != 0;
        }
    }
}

void table_watch() {
    table_watch_state& w = s_table;
    parse_table_watch();
    if (!w.on) return;
    if (!w.announced) {
        w.announced = true;
        fprintf(stderr, "  [WATCH] %u bytes at guest %08X, every %u, for pointers that stop making sense\n", w.length,
                w.base, w.stride);
    }
    // At most one report a pass and eight in all; after that the table is no longer read.
    if (w.reports >= 8) return;
    // Capped at 64, the size of the before array. The defaults give 512 / 16 = 32 entries.
    const uint32_t n = w.length / w.stride < 64 ? w.length / w.stride : 64;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = w.base + i * w.stride;
        if (!guest_span_ok(at, 4)) break;
        const uint32_t v = recomp_load32(at), was = w.before[i];
        w.before[i] = v;
        if (v == 0 || plausible(v)) continue;
        w.reports++;
        fprintf(stderr, "  [WATCH] entry %u at %08X became %08X (was %08X) -- not a plausible object pointer\n", i, at,
                v, was);
        kthread_report();
        break;
    }
}

std::atomic<uint64_t (*)()> s_presented{nullptr};
struct freeze_state {
    // since_ms is when the frame count last changed, not when it was last read.
    uint64_t frames = 0, since_ms = 0, last_report_ms = 0;
    bool seen = false;
};
freeze_state s_freeze;

// Reports a freeze when the counter given to xbox_kernel_set_frame_progress has stood still for
// four seconds, and repeats at most every ten. Without a counter the watch does nothing.
void freeze_watch(uint64_t now) {
    uint64_t (*presented)() = s_presented.load(std::memory_order_acquire);
    if (!presented) return;
    const uint64_t frames = presented();
    if (!s_freeze.seen || frames != s_freeze.frames) {
        // The time of the last report is carried over, so a game that keeps stopping and starting
        // still gets no more than one report in ten seconds.
        s_freeze = {frames, now, s_freeze.last_report_ms, true};
        return;
    }
    if (now - s_freeze.since_ms < 4000) return;
    if (s_freeze.last_report_ms && now - s_freeze.last_report_ms < 10000) return;
    s_freeze.last_report_ms = now;
    fprintf(stderr, "\n  [FROZEN] nothing has been presented for %lld ms (still at frame %lu). Every guest thread:\n",
            static_cast<long long>(now - s_freeze.since_ms), static_cast<unsigned long>(frames));
    if (const char* line = xbox_guest_lock_apu_line()) fprintf(stderr, "  [FROZEN] APU: %.512s\n", line);
    fprintf(stderr, "  [FROZEN] APU interrupts: %u raised, %u claimed by the title's ISR\n",
            unsigned(g_apu_raised.load(relaxed)), unsigned(g_apu_claimed.load(relaxed)));
    kthread_report();
    const int rows = g_kthread_n.load(relaxed);
    for (int i = 0; i < rows && i < k_kthread_rows; i++) {
        const uint64_t tid = g_kthreads[i].tid.load(relaxed);
        host_thread_sample sample;
        // A row without a thread id, or a thread that cannot be sampled, is passed over so that
        // the others are still listed.
        if (!tid || !host_sample_thread(pid_t(tid), 0, 0, &sample, 100)) continue;
        char at[128], from[128], image[128];
        uint64_t offset = 0, from_offset = 0;
        host_symbolize(sample.pc, at, sizeof at, &offset, image, sizeof image);
        if (sample.frames)
            host_symbolize(sample.frame_pc[0], from, sizeof from, &from_offset, image, sizeof image);
        else
            snprintf(from, sizeof from, "?");
        fprintf(stderr, "  [FROZEN]   tid %-6llu is in %s+0x%llx, called from %s\n",
                static_cast<unsigned long long>(tid), at, static_cast<unsigned long long>(offset), from);
    }
    fflush(stderr);
}

// The game's 40 file-request records of 336 bytes from 0x273780 and its
// file server's guard word.
constexpr uint32_t k_cvfs_records = 0x273780, k_cvfs_record_size = 336, k_cvfs_guard = 0x2615D8;
constexpr int k_cvfs_count = 40;
struct cvfs_state {
    uint64_t last_ms = 0;
    uint32_t state[k_cvfs_count] = {}, position[k_cvfs_count] = {};
};
cvfs_state s_cvfs;

bool cvfs_on() {
    static const bool on = switch_present("RECOMP_CVFS_WATCH");
    return on;
}

void cvfs_watch(uint64_t now) {
    if (!cvfs_on() || (s_cvfs.last_ms && now - s_cvfs.last_ms < 1000)) return;
    s_cvfs.last_ms = now;
    // One check covers all 40 * 336 = 13440 bytes, so the loads in the loop need none of their
    // own; the furthest, at offset 332, ends with its record.
    if (!guest_span_ok(k_cvfs_records, k_cvfs_record_size * k_cvfs_count) || !guest_span_ok(k_cvfs_guard, 4)) return;
    bool printed = false;
    for (int i = 0; i < k_cvfs_count; i++) {
        const uint32_t r = k_cvfs_records + uint32_t(i) * k_cvfs_record_size;
        const uint32_t head = recomp_load32(r);
        if ((head & 0xFF) == 0) continue;
        // The state is the second byte of the first word: 0x0201 gives state 2. A record counts as
        // stuck when it was in state 2 at the last look too, about a second earlier or more, with
        // the same position.
        const uint32_t state = (head >> 8) & 0xFF, position = recomp_load32(r + 24);
        const bool stuck = state == 2 && s_cvfs.state[i] == 2 && s_cvfs.position[i] == position;
        if (state != s_cvfs.state[i] || position != s_cvfs.position[i] || state == 2) {
            printed = true;
            fprintf(stderr, "  [CVFS] h%02d %08X state=%u pos=%u/%u issue=%u pending=%u off=%u len=%u%s\n", i, r, state,
                    position, recomp_load32(r + 20), recomp_load32(r + 328), recomp_load32(r + 332),
                    recomp_load32(r + 320), recomp_load32(r + 324), stuck ? "   <-- STUCK" : "");
        }
        s_cvfs.state[i] = state;
        s_cvfs.position[i] = position;
    }
    if (!printed) return;
    const uint32_t guard = recomp_load32(k_cvfs_guard);
    fprintf(stderr, "  [CVFS] server guard @%08X = %u%s\n", k_cvfs_guard, guard,
            guard ? "   <-- HELD: the server is dead" : "");
}

// ---- timers ----

void expire_timers(uint64_t now) {
    if (s_armed_rows.load(std::memory_order_acquire) == 0) return;
    for (int i = 0; i < k_kernel_timer_rows; i++) {
        // Copied out of the row, which another thread may arm anew or free as soon as the lock is
        // let go.
        uint32_t timer = 0, dpc = 0;
        {
            timer_guard hold;
            kernel_timer_slot& row = g_timers[i];
            if (!row.timer || now < row.due_ms) continue;
            timer = row.timer;
            dpc = row.dpc;
            if (row.period_ms > 0) {
                // Counted from now, not from the old due time. A timer with a period of 10 that
                // was due at 100 but ran at 103 is next due at 113: it falls behind rather than
                // firing in a burst.
                row.due_ms = now + uint64_t(row.period_ms);
            } else {
                // Freed before its DPC runs, so the routine can set the same timer again without
                // its new row being wiped afterwards.
                row = {};
                s_armed_rows.fetch_sub(1, relaxed);
            }
            // Set in the same hold that takes the expiry, so a cancel that no longer finds the row
            // still sees the run it has to wait for.
            s_running_timer = timer;
        }
        // Runs without the timer lock. Guest code that holds the guest lock takes the timer lock
        // to set a timer, so waiting for the guest lock with the timer lock held could deadlock.
        xbox_dispatcher_signal(timer);
        if (dpc) kernel_run_dpc(dpc, 0, 0);
        {
            timer_guard hold;
            s_running_timer = 0;
        }
        WakeAllConditionVariable(&s_timer_done);
    }
}

// One reading of the clock serves the whole pass. The ring comes after the interrupts, so a DPC
// queued by an interrupt routine runs in the same pass; one queued by a timer's DPC waits for the
// next.
void timer_pass() {
    const uint64_t now = now_ms();
    table_watch();
    freeze_watch(now);
    vertical_blank(now);
    software_method();
    audio_interrupt(now);
    cvfs_watch(now);
    run_dpc_ring();
    expire_timers(now);
}

DWORD kernel_timer_thread(void*) {
    host_name_thread("kernel-timer");
    t_on_timer_thread = true;
    // A tick of 1 ms must not be stretched by the host's default slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Every switch of the thread is read now, before its start returns: a
    // child forked from this process later must not find the switches'
    // lock held by a thread it does not have.
    vblank_on();
    vblank_period_ms();
    rescue_on();
    apu_irq_off();
    apu_force_hz();
    parse_table_watch();
    cvfs_on();
    aperture_mapped();
    xbox_waitlog_on();
    s_set_up.store(true, std::memory_order_release);
    // One tick a millisecond on an absolute schedule, so that the time a
    // pass takes does not add up; behind by a whole tick, the schedule
    // starts again from now.
    int64_t next = int64_t(host_monotonic_ns());
    while (!s_stop.load(std::memory_order_acquire)) {
        // After the tick at 5.0 ms, a pass that ends at 5.3 sleeps until 6.0. One that ends at 8.2
        // sleeps until 9.2, and the ticks missed are dropped.
        next += k_tick_ns;
        const int64_t now = int64_t(host_monotonic_ns());
        if (next <= now) next = now + k_tick_ns;
        const timespec at = host_ns_timespec(next);
        // The wake-up time is absolute, so a sleep broken by a signal is simply repeated, with no
        // remainder to work out. The call returns its error instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
        // A stop that came during the sleep starts no further pass.
        if (s_stop.load(std::memory_order_acquire)) break;
        timer_pass();
        // Counted when the pass is complete. A caller that sees the count rise by two knows that
        // one whole pass began and ended in between.
        s_passes.fetch_add(1, std::memory_order_release);
    }
    if (t_worker_slot >= 0) xbox_worker_stack_free(t_worker_slot);
    return 0;
}

// The orderly ways out of the process (host/exit_hooks.h) stop the thread
// too, within a bound: the thread itself may be the one on its way out.
constexpr uint32_t k_exit_stop_ms = 1000;
void stop_on_exit() { xbox_kernel_threads_stop(k_exit_stop_ms); }

void start_timer_thread() {
    // Recorded before the thread exists, so that a stop in a forked child can tell that the handle
    // is not for a thread of its own.
    s_thread_pid = getpid();
    s_timer_started.store(true, std::memory_order_release);
    host_exit_hooks_add(host_exit_stop, stop_on_exit);
    HANDLE thread = CreateThread(nullptr, 0, kernel_timer_thread, nullptr, 0, nullptr);
    if (!thread) {
        fprintf(stderr, "  [KERNEL] the timer thread could not be started (error %u); timers will not fire\n",
                unsigned(GetLastError()));
        return;
    }
    s_thread.store(thread, std::memory_order_release);
    // Waits at most five seconds for the set-up, then returns anyway.
    const uint64_t until = host_monotonic_ns() + k_set_up_wait_ns;
    while (!s_set_up.load(std::memory_order_acquire) && host_monotonic_ns() < until) usleep(100);
}

// KeCancelTimer waits for an expiry of the timer that is running, unless it
// is called from that expiry's routine (on the timer thread), which would
// wait for itself. The guest lock is let go meanwhile: the routine needs it.
void wait_for_expiry(uint32_t timer) {
    if (t_on_timer_thread || timer == 0) return;
    {
        // A first look with the guest lock kept: it is dropped only when there is really a run to
        // wait for.
        timer_guard hold;
        if (s_running_timer != timer) return;
    }
    const int held = xbox_guest_lock_drop();
    {
        // The test and the sleep share the lock under which expire_timers clears the id, so the
        // wake-up cannot slip between them. The loop is needed because the condition is also woken
        // for other timers.
        timer_guard hold;
        while (s_running_timer == timer) SleepConditionVariableCS(&s_timer_done, &s_timer_lock, INFINITE);
    }
    xbox_guest_lock_retake(held);
}

// ---- bridges ----

int64_t due_argument(int low) { return int64_t(uint64_t(bridge_arg(low)) | uint64_t(bridge_arg(low + 1)) << 32); }

// The due time fills arguments 1 and 2, low half first, so the DPC is argument 3 here and 4 in the
// Ex form, where 3 is the period. Low 0xFFFFD8F0 with high 0xFFFFFFFF is -10000, one millisecond
// from now.
void bridge_KeSetTimer() { kernel_set_timer(bridge_arg(0), due_argument(1), 0, bridge_arg(3)); }
void bridge_KeSetTimerEx() { kernel_set_timer(bridge_arg(0), due_argument(1), int32_t(bridge_arg(3)), bridge_arg(4)); }

void bridge_KeCancelTimer() {
    const uint32_t timer = bridge_arg(0);
    // The row goes first, so this arming can start no new expiry, and only then is a running one
    // waited for. A one-shot whose DPC is already running has left the table and counts as not
    // found.
    const bool found = xbox_kernel_cancel_timer(timer);
    wait_for_expiry(timer);
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "KeCancelTimer: timer=0x%08X, was_inserted=%d", timer, int(found));
    g_eax = found ? 1 : 0;
}

void bridge_KeInitializeTimerEx() {
    const uint32_t timer = bridge_arg(0), type = bridge_arg(1);
    // Bit 0 of the type argument goes into the type byte: 0 gives 8 and 1 gives 9.
    xbox_init_guest_object(timer, k_timer_object_size, {{0, uint32_t(k_timer_type | (type & 1))}});
    g_eax = 0;
}

// Type, routine and context.
void bridge_KeInitializeDpc() {
    // The offsets must agree with kernel_run_dpc, which reads the routine at 12 and the context at
    // 16.
    xbox_init_guest_object(bridge_arg(0), k_dpc_object_size,
                           {{0, k_dpc_type}, {12, bridge_arg(1)}, {16, bridge_arg(2)}});
    g_eax = 0;
}

void bridge_KeInsertQueueDpc() {
    const uint32_t dpc = bridge_arg(0);
    g_eax = 0;
    // The timer thread writes the arguments into the DPC.
    if (!dpc || !guest_span_writable(dpc, k_dpc_object_size)) return;
    // The routine does not run here but on the timer thread. Each insert takes a slot with its own
    // arguments, even when the same DPC is already waiting.
    if (!dpc_insert(dpc, bridge_arg(1), bridge_arg(2))) {
        fprintf(stderr, "  [KERNEL] DPC queue full, dropping 0x%08X\n", dpc);
        fflush(stderr);
        return;
    }
    g_eax = 1;
}

void bridge_KeRemoveQueueDpc() { g_eax = 0; }

// ---- host-convention forms: their own queue, and what is still out ----

std::mutex s_host_lock;
HANDLE s_host_queue;
xbox_host_timer* s_host_armed[k_kernel_timer_rows];  // for the stop
// The timer whose callback this thread is in, so that a cancel made from the callback does not
// wait for its own end.
thread_local xbox_host_timer* t_in_host_timer;
// Host DPCs submitted whose routine has not yet returned; stop_host_forms waits for 0.
std::atomic<int> s_host_dpcs_out{0};

void note_host_timer(xbox_host_timer* timer, bool armed) {
    std::lock_guard<std::mutex> hold(s_host_lock);
    // Arming takes the first free slot and ends there. Disarming goes through the whole table and
    // empties the slots that hold the timer.
    for (xbox_host_timer*& t : s_host_armed) {
        if (!armed && t == timer) t = nullptr;
        if (armed && !t) {
            t = timer;
            return;
        }
    }
}

bool stop_host_forms(uint32_t timeout_ms) {
    for (int i = 0; i < k_kernel_timer_rows; i++) {
        xbox_host_timer* t;
        {
            // The lock covers only the copy of the pointer: xbox_KeCancelTimer takes this lock
            // too, through note_host_timer, and may wait for a callback.
            std::lock_guard<std::mutex> hold(s_host_lock);
            t = s_host_armed[i];
        }
        if (t) xbox_KeCancelTimer(t);
    }
    const uint64_t until = host_monotonic_ns() + uint64_t(timeout_ms) * 1000000;
    while (s_host_dpcs_out.load(std::memory_order_acquire) > 0) {
        if (host_monotonic_ns() >= until) return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

const kernel_bridge_row k_kernel_timer_bridges[] = {
    {97, bridge_KeCancelTimer, reinterpret_cast<void*>(xbox_KeCancelTimer)},
    {107, bridge_KeInitializeDpc, reinterpret_cast<void*>(xbox_KeInitializeDpc)},
    {113, bridge_KeInitializeTimerEx, reinterpret_cast<void*>(xbox_KeInitializeTimerEx)},
    {119, bridge_KeInsertQueueDpc, reinterpret_cast<void*>(xbox_KeInsertQueueDpc)},
    {137, bridge_KeRemoveQueueDpc, reinterpret_cast<void*>(xbox_KeRemoveQueueDpc)},
    {149, bridge_KeSetTimer, reinterpret_cast<void*>(xbox_KeSetTimer)},
    {150, bridge_KeSetTimerEx, reinterpret_cast<void*>(xbox_KeSetTimerEx)},
};
const size_t k_kernel_timer_bridge_count = sizeof k_kernel_timer_bridges / sizeof k_kernel_timer_bridges[0];

// Arms a guest timer, or arms it anew in the row it already has. g_eax ends as 1 only when the
// timer was armed before; an address that cannot be used or a full table leaves 0 and arms
// nothing.
void kernel_set_timer(uint32_t timer, int64_t due, int32_t period_ms, uint32_t dpc) {
    g_eax = 0;
    // The kernel writes the timer's signal state.
    if (!xbox_is_object_address(timer, k_dispatcher_header_size) ||
        !guest_span_writable(timer, k_dispatcher_header_size))
        return;
    xbox_kernel_timer_start();
    // At 2000 ms, a due time of -50000 gives 2005, and -5000 gives 2000, which the next tick
    // expires. The lowest 64-bit value has no positive counterpart, so it is replaced by the
    // highest before the division.
    const uint64_t now = now_ms();
    // A relative time counts from now; an absolute one fires when the
    // system clock reaches it (at the next tick when that has passed).
    const uint64_t due_ms =
        due < 0 ? now + (due == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-due)) / 10000 : now + xbox_interval_ms(due);
    timer_guard hold;
    // The whole table is searched for the timer before a free row is taken. Taking the first free
    // row at once could give one timer two rows.
    int row = -1;
    for (int i = 0; i < k_kernel_timer_rows && row < 0; i++)
        if (g_timers[i].timer == timer) row = i;
    const bool had_row = row >= 0;
    for (int i = 0; i < k_kernel_timer_rows && row < 0; i++)
        if (g_timers[i].timer == 0) row = i;
    if (row < 0) return;
    // An armed timer is not signalled until it expires again.
    xbox_dispatcher_clear(timer);
    // Only a newly used row is counted. A timer armed again keeps its row and gets a new due time,
    // period and DPC.
    if (!had_row) s_armed_rows.fetch_add(1, relaxed);
    g_timers[row] = {timer, dpc, due_ms, period_ms};
    g_eax = had_row ? 1 : 0;
}

// Takes the timer out of the table but does not wait for an expiry already running; the bridge
// adds that wait.
bool xbox_kernel_cancel_timer(uint32_t timer) {
    if (!s_timer_started.load(std::memory_order_acquire)) return false;
    bool found = false;
    timer_guard hold;
    for (kernel_timer_slot& row : g_timers) {
        if (row.timer != timer) continue;
        row = {};
        s_armed_rows.fetch_sub(1, relaxed);
        found = true;
    }
    return found;
}

// Runs one DPC routine, for the ring and for timer expiries alike. The guest lock is taken only if
// the caller does not hold it, and only a lock taken here is released here.
void kernel_run_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
    if (!guest_context()) return;
    const bool took = !xbox_guest_lock_held();
    if (took) xbox_guest_lock_acquire();
    if (dpc && guest_span_ok(dpc, k_dpc_object_size)) {
        const uint32_t routine = recomp_load32(dpc + 12);
        // A DPC without a routine ends quietly; a routine address with no function behind it gets
        // a message.
        recomp_func f = routine ? xbox_guest_function(routine) : nullptr;
        // The arguments go into the DPC first: one the game made read-only
        // since it was queued or armed is not run.
        if (f && !guest_span_writable(dpc, k_dpc_object_size)) {
            if (s_read_only_dpcs.take(8)) {
                fprintf(stderr, "  [KERNEL] DPC 0x%08X is read-only guest memory now; routine 0x%08X not run\n", dpc,
                        routine);
                fflush(stderr);
            }
        } else if (f) {
            if (xbox_waitlog_on()) xbox_waitlog_dpc(routine);
            recomp_store32(dpc + 20, argument1);
            recomp_store32(dpc + 24, argument2);
            const uint32_t context = recomp_load32(dpc + 16);
            t_in_callback++;
            xbox_run_guest(f, {dpc, context, argument1, argument2});
            t_in_callback--;
        } else if (routine) {
            fprintf(stderr, "  [KERNEL] DPC routine 0x%08X not in dispatch\n", routine);
            fflush(stderr);
        }
    }
    if (took) xbox_guest_lock_release();
}

// Stops things in order: host timers and DPCs, the timer thread, guest code on other threads, then
// threads inside kernel calls. True means that all of them ended in time; on false the guest
// memory must not be released.
bool xbox_kernel_threads_stop(uint32_t timeout_ms) {
    if (t_on_timer_thread) {
        // From one of its own routines: it cannot wait for itself; it ends
        // after this pass.
        s_stop.store(true, std::memory_order_release);
        return false;
    }
    const uint64_t until = host_monotonic_ns() + uint64_t(timeout_ms) * 1000000;
    const auto left_ms = [until] {
        const uint64_t now = host_monotonic_ns();
        // Rounded up, so that a last fraction of a millisecond still counts as 1. Past the
        // deadline it is 0, and the remaining steps get no more waiting time.
        return now >= until ? 0u : uint32_t((until - now + 999999) / 1000000);
    };
    bool stopped = stop_host_forms(timeout_ms);
    HANDLE thread = s_thread.exchange(nullptr, std::memory_order_acq_rel);
    // A child forked from the process that started it has no such thread.
    if (thread && s_thread_pid != getpid()) thread = nullptr;
    if (thread) {
        s_stop.store(true, std::memory_order_release);
        // The thread may be waiting for the guest lock for its next interrupt.
        const int held = xbox_guest_lock_drop();
        const DWORD r = WaitForSingleObject(thread, left_ms());
        xbox_guest_lock_retake(held);
        if (r == WAIT_OBJECT_0) {
            CloseHandle(thread);
        } else {
            fprintf(stderr, "  [KERNEL] the timer thread did not stop within %u ms\n", timeout_ms);
            // A late timer thread makes the result false but does not end the stop: the guest lock
            // is still closed below.
            stopped = false;
        }
    }
    // The guest threads: from here on guest code runs on the caller only;
    // a wait on guest memory parks, and every thread still inside a kernel
    // call that may touch guest memory is waited for.
    if (!xbox_guest_lock_close(left_ms())) {
        fprintf(stderr, "  [KERNEL] guest code may still run on another thread; the guest memory stays\n");
        return false;
    }
    // Woken only after the lock is closed, so the waiters leave their kernel calls without going
    // back into guest code. The next step waits for them to be out.
    xbox_dispatcher_wake_all();
    if (!xbox_guest_lock_quiet(left_ms())) {
        fprintf(stderr,
                "  [KERNEL] a guest thread may still touch guest memory after %u ms (inside a kernel call, or "
                "running without the guest lock); the guest memory stays\n",
                timeout_ms);
        return false;
    }
    return stopped;
}

// Callers that arrive while the first is still starting the thread wait until that start has
// returned.
void xbox_kernel_timer_start() { std::call_once(s_start_once, start_timer_thread); }

// Passing null brings the host's monotonic clock back.
void xbox_kernel_timer_set_clock(uint64_t (*now)()) { s_clock.store(now, std::memory_order_release); }
uint64_t xbox_kernel_timer_passes() { return s_passes.load(std::memory_order_acquire); }
void xbox_kernel_set_frame_progress(uint64_t (*presented)()) {
    s_presented.store(presented, std::memory_order_release);
}

void xbox_KeInitializeTimerEx(xbox_host_timer* timer, uint32_t type) {
    if (!timer) return;
    // Type 0 makes a manual-reset event, which stays set until the timer is armed again. Any other
    // type resets itself after releasing one waiter.
    timer->event = CreateEventW(nullptr, type == 0 ? 1 : 0, 0, nullptr);
    timer->queue_timer = nullptr;
    timer->dpc = nullptr;
    timer->period = 0;
    timer->armed.store(0, relaxed);
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "KeInitializeTimerEx: timer=%p, type=%d, event=%p", static_cast<void*>(timer),
             int(type), timer->event);
}

uint32_t xbox_KeSetTimerEx(xbox_host_timer* timer, int64_t due, int32_t period, xbox_host_dpc* dpc) {
    if (!timer) return 0;
    {
        // Creates the shared queue once, even with several callers. The lock is let go before the
        // cancel below, which may take it again.
        std::lock_guard<std::mutex> hold(s_host_lock);
        if (!s_host_queue) {
            s_host_queue = CreateTimerQueue();
            if (!s_host_queue)
                xbox_log(XBOX_LOG_ERROR, "SYNC", "Failed to create timer queue (error %u)", unsigned(GetLastError()));
        }
    }
    // The cancel also waits for a callback still running, unless this call comes from that
    // callback. An old expiry therefore cannot set the event after the reset, or see the fields
    // half changed.
    const uint32_t was_armed = xbox_KeCancelTimer(timer);
    ResetEvent(timer->event);
    timer->dpc = dpc;
    timer->period = period;
    const uint32_t ms = xbox_interval_ms(due);
    // 0 and negative periods both mean one shot.
    const uint32_t every = period > 0 ? uint32_t(period) : 0;
    HANDLE queue_timer = nullptr;
    if (CreateTimerQueueTimer(&queue_timer, s_host_queue, xbox_timer_callback, timer, ms, every,
                              every ? WT_EXECUTEDEFAULT : WT_EXECUTEONLYONCE)) {
        timer->queue_timer = queue_timer;
        timer->armed.store(1, std::memory_order_release);
        note_host_timer(timer, true);
        xbox_log(XBOX_LOG_DEBUG, "SYNC", "KeSetTimerEx: timer=%p, due=%ums, period=%ums, dpc=%p",
                 static_cast<void*>(timer), ms, every, static_cast<void*>(dpc));
    } else {
        xbox_log(XBOX_LOG_ERROR, "SYNC", "KeSetTimerEx: CreateTimerQueueTimer failed (error %u)",
                 unsigned(GetLastError()));
    }
    return was_armed;
}

uint32_t xbox_KeSetTimer(xbox_host_timer* timer, int64_t due, xbox_host_dpc* dpc) {
    return xbox_KeSetTimerEx(timer, due, 0, dpc);
}

void xbox_timer_callback(void* parameter, int) {
    auto* timer = static_cast<xbox_host_timer*>(parameter);
    t_in_host_timer = timer;
    // Set before the routine runs, so waiters wake even if the timer has no DPC or a slow one. The
    // routine runs on the queue's thread, and no guest lock is taken for it.
    SetEvent(timer->event);
    xbox_host_dpc* dpc = timer->dpc;
    if (dpc && dpc->routine) {
        xbox_log(XBOX_LOG_TRACE, "SYNC", "Timer DPC firing: routine=%p", reinterpret_cast<void*>(dpc->routine));
        dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
    }
    if (timer->period <= 0) timer->armed.store(0, std::memory_order_release);
    t_in_host_timer = nullptr;
}

uint32_t xbox_KeCancelTimer(xbox_host_timer* timer) {
    if (!timer) return 0;
    HANDLE queue_timer = timer->queue_timer;
    const uint32_t was = uint32_t(timer->armed.exchange(0, std::memory_order_acq_rel));
    // A one-shot that has fired still has its queue timer, so this clean-up depends on the handle
    // and not on the armed mark.
    if (queue_timer) {
        timer->queue_timer = nullptr;
        // From inside its own callback the completion comes only when the
        // callback returns: nothing to wait for here.
        const bool inside = t_in_host_timer == timer;
        // The event is set once the queue timer's callbacks are finished. Waiting for it lets the
        // caller reuse the timer and its DPC after this returns.
        HANDLE done = inside ? nullptr : CreateEventW(nullptr, 1, 0, nullptr);
        DeleteTimerQueueTimer(s_host_queue, queue_timer, done);
        if (done) {
            WaitForSingleObject(done, INFINITE);
            CloseHandle(done);
        }
        note_host_timer(timer, false);
    }
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "KeCancelTimer: timer=%p, was_inserted=%d", static_cast<void*>(timer), int(was));
    return was;
}

void xbox_KeInitializeDpc(xbox_host_dpc* dpc, xbox_host_dpc_routine routine, void* context) {
    if (!dpc) return;
    dpc->routine = routine;
    dpc->context = context;
    dpc->argument1 = dpc->argument2 = nullptr;
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "KeInitializeDpc: dpc=%p, routine=%p", static_cast<void*>(dpc),
             reinterpret_cast<void*>(routine));
}

uint32_t xbox_KeInsertQueueDpc(xbox_host_dpc* dpc, void* argument1, void* argument2) {
    if (!dpc || !dpc->routine) return 0;
    // The arguments live in the DPC itself, not in a queue entry, so the object must stay alive
    // and unchanged until the routine has run.
    dpc->argument1 = argument1;
    dpc->argument2 = argument2;
    // Counted before the submit: the callback may finish before the submit returns, and its
    // decrement must not come first.
    s_host_dpcs_out.fetch_add(1, std::memory_order_acq_rel);
    if (!TrySubmitThreadpoolCallback(xbox_dpc_work_callback, dpc, nullptr)) {
        s_host_dpcs_out.fetch_sub(1, std::memory_order_acq_rel);
        xbox_log(XBOX_LOG_WARN, "SYNC", "KeInsertQueueDpc: threadpool submit failed, executing synchronously");
        dpc->routine(dpc, dpc->context, argument1, argument2);
    }
    return 1;
}

void xbox_dpc_work_callback(void*, void* parameter) {
    auto* dpc = static_cast<xbox_host_dpc*>(parameter);
    dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
    // Lowered only after the routine has returned. The release pairs with the acquire in
    // stop_host_forms, which therefore sees what the routine wrote.
    s_host_dpcs_out.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t xbox_KeRemoveQueueDpc(xbox_host_dpc*) { return 0; }
