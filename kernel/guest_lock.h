// The guest lock: the one host lock that stands in for the console's single
// processor. A guest thread holds it while it runs translated code; it
// passes between threads around the blocking kernel calls, at the
// time-slice points of translated code (a thread that has held it for a
// whole slice hands it over), and in the spin-wait service of the game's
// audio spin loop.
//
// Guest code runs with the lock in every default mode: idle-priority
// threads take it too unless RECOMP_LOCK_IDLE starts with "0", and only
// RECOMP_GUEST_LOCK set to exactly "0" turns it off. Both unlocked modes
// are diagnostics: guest threads then run at the same instant, which the
// game was not written for.
#pragma once

#include <atomic>
#include <cstdint>

void xbox_guest_lock_acquire();
// Leaves it if the calling thread holds it.
void xbox_guest_lock_release();
// Whether the calling thread holds it.
bool xbox_guest_lock_held();
// While it holds it: the time of its take, in milliseconds of the coarse
// clock (host_coarse_ms), read at the take.
uint64_t xbox_guest_lock_taken_ms();
// Threads queued for it now (asleep in the take).
uint32_t xbox_guest_lock_waiters();
// Leaves it if held: 1 when it was; retake with that value takes it again.
int xbox_guest_lock_drop();
void xbox_guest_lock_retake(int held);
// Runs the function once the calling thread has let the lock go (at its
// next release, hand-over or idle mark; at once when it does not hold the
// lock). For waking a thread whose next step is to take the lock.
void xbox_guest_lock_after_release(void (*run)());
// Leaves the lock and marks the thread idle: it runs on without the lock
// until its next take or its next time-slice point.
void xbox_guest_lock_mark_idle();

// Kernel calls that let the lock go (the dispatcher's blocking exports, and
// a started guest thread until its first take): from the leave to the
// matching back, the thread counts among those that may touch guest memory
// without the lock, unless the call says it is done with guest memory (a
// host wait, a sleep, a host lock: nothing of the guest until it returns).
// Calls nest (an APC routine run inside a wait makes calls of its own).
void xbox_guest_lock_leave_for_call();
void xbox_guest_lock_back_from_call();
void xbox_guest_lock_call_done_with_memory();
// A guest thread that ends, with calls still open too (it ended itself
// from inside one): leaves the lock and forgets its calls and idle mark.
void xbox_guest_lock_thread_ends();

// The orderly end. Closing the lock keeps guest code from running again on
// any thread but the caller: a thread that takes the lock after the close
// never returns from the take, and the kernel's own waits on guest memory
// stop there as well (xbox_guest_lock_closed, xbox_guest_lock_park). The
// close makes sure whoever holds the lock has let it go (within the time):
// false when that did not happen or the lock is off (guest threads then
// run unsynchronised and nothing can stop them).
bool xbox_guest_lock_close(uint32_t timeout_ms);
// After the close: waits until no other thread is inside a kernel call
// that may still touch guest memory, and none runs guest code without the
// lock; false when that did not come within the time.
bool xbox_guest_lock_quiet(uint32_t timeout_ms);
// Whether another thread has closed the lock: the caller must not touch
// guest memory again, and parks.
bool xbox_guest_lock_closed();
// Never returns: the thread waits, touching nothing, until the process ends.
[[noreturn]] void xbox_guest_lock_park();
// Whether idle-priority threads take the lock.
int xbox_guest_lock_idle_takes_lock();

// The time-slice point of translated code: parks a suspended thread, and
// hands the lock over once the holder's slice (RECOMP_SLICE_MS, 4 ms) is up.
void xbox_guest_lock_yield_now();
// A preemption point for loop back edges of translated code.
void xbox_GuestCpuPreempt(uint32_t pc);
// The spin-wait service of the game's audio spin loop (the contract's
// recomp_guest_spin_yield lands here).
void xbox_guest_spin_yield(uint32_t pc, uint32_t object, uint32_t flags);

// Periodic reports: the holder of a lock held long, and with
// RECOMP_LOCK_WATCH the per-thread statistics.
void xbox_guest_lock_report();
void xbox_guest_lock_stats();

// Non-zero while an interrupt, DPC or synchronised routine runs on this
// thread: a slice end is put off there.
extern constinit thread_local int t_in_callback __attribute__((tls_model("local-exec")));

// The holder fields and counters, for the reports.
extern std::atomic<uint64_t> g_lock_owner;  // host thread id, 0 when free
extern std::atomic<uint64_t> g_lock_since;  // ms of the holder's take
extern std::atomic<uint32_t> g_lock_owner_edge;
extern std::atomic<uint8_t> g_lock_owner_irql;
extern std::atomic<uint64_t> g_lock_acquires;
extern std::atomic<int> g_xbox_guest_cpu_preempt;  // threads blocked in the take
extern std::atomic<uint64_t> g_slice_handoffs, g_slice_handoff_timeouts, g_slice_held_raised, g_spin_isrs;

// What the guest lock asks of devices above the kernel, installed by them:
// whether the audio unit has an interrupt pending, and its status line.
struct xbox_guest_lock_device_hooks {
    int (*apu_irq_pending)();
    const char* (*apu_debug_line)();
};
void xbox_guest_lock_set_device_hooks(const xbox_guest_lock_device_hooks& hooks);
// What those hooks answer, for the kernel's interrupt emulation: whether
// the audio unit has an interrupt pending (false without a hook) and its
// status line (null without one).
bool xbox_guest_lock_apu_pending();
const char* xbox_guest_lock_apu_line();

// Runs the routine connected to the audio unit's interrupt (vector 5) with
// the caller holding the lock: -1 when nothing callable is connected, else
// the routine's answer (1 claimed, 0 declined). Installed by the kernel's
// interrupt emulation while a routine is connected at vector 5, null once
// it is disconnected: the audio unit is asked for its interrupt only then.
typedef int (*xbox_audio_isr_fn)();
void xbox_guest_lock_set_audio_isr(xbox_audio_isr_fn run);
