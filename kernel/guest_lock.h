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
extern constinit thread_local int t_in_callback;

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
// the guest registers saved around it; false when nothing is connected.
// Installed by the kernel's interrupt emulation.
typedef bool (*xbox_audio_isr_fn)();
void xbox_guest_lock_set_audio_isr(xbox_audio_isr_fn run);
