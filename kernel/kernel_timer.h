// The kernel timer thread: what the console delivered asynchronously to
// whatever the processor was doing (timer expirations, deferred procedure
// calls, hardware interrupts) comes here from one host thread. Every
// millisecond it raises the interrupts the emulated devices want (the
// graphics vertical blank and software methods, the audio unit), runs the
// queued DPCs and expires the game's kernel timers, each under the guest
// lock, as if it had interrupted the one processor. It also carries a few
// diagnostic watches. It starts with the kernel, once the game's imports
// are bound (a DPC queued or an interrupt connected before any timer is
// served from the start), and runs until the kernel stops it before
// shutdown.
#pragma once

#include "kernel/bridges.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>

inline constexpr int k_kernel_timer_rows = 32;
inline constexpr uint32_t k_dpc_ring_slots = 64;  // holds at most 63
// KDPC: u16 type 19 at +0, routine at +12, context at +16, the two system
// arguments at +20 and +24; 32 bytes. KTIMER: a dispatcher header; 40 bytes.
inline constexpr uint32_t k_dpc_object_size = 32;
inline constexpr uint32_t k_timer_object_size = 40;

// Arms (or re-arms) a guest timer: due time in 100 ns units (negative
// relative, positive absolute system time), period in ms (0 or less: once),
// DPC 0 for none. g_eax := 1 when the timer was armed already, else 0; a
// full table leaves it unarmed with 0.
void kernel_set_timer(uint32_t timer, int64_t due, int32_t period_ms, uint32_t dpc);
// Takes the timer out of the table: whether it was in it.
bool xbox_kernel_cancel_timer(uint32_t timer);
// Runs a DPC routine as (DPC, context, argument 1, argument 2) under the
// guest lock, taken here unless the caller holds it.
void kernel_run_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);

// Starts the timer thread (once; later calls do nothing).
void xbox_kernel_timer_start();

// Stops the timer thread and every other thread the kernel started, and
// waits for each (the guest lock is let go meanwhile). Then the guest
// threads: guest code runs on no other thread from here on (the guest lock
// is closed to them), the waits on guest memory park for good, and the
// threads still inside kernel calls that may touch guest memory are waited
// for. False when something did not stop within the time, which leaves
// guest memory in use, or when called from the timer thread, which then
// ends after its pass. The orderly ways out of the process
// (host/exit_hooks.h) call it as well.
bool xbox_kernel_threads_stop(uint32_t timeout_ms);

// The clock of timer due times, vertical blanks and the watches, in ms: the
// host's monotonic clock unless a test puts its own in (null: the host's).
void xbox_kernel_timer_set_clock(uint64_t (*now_ms)());
// How many passes the thread has made.
uint64_t xbox_kernel_timer_passes();
// The GPU's count of presented frames, for the freeze watch (absent: the
// watch is off).
void xbox_kernel_set_frame_progress(uint64_t (*presented)());

extern std::atomic<uint64_t> g_vblank_count, g_swm_raised, g_apu_raised, g_apu_claimed;

extern const kernel_bridge_row k_kernel_timer_bridges[];
extern const size_t k_kernel_timer_bridge_count;

// Host-convention forms, on host records and the host layer's timer queue
// and thread pool. They never touch the guest's timers and DPCs.
struct xbox_host_dpc;
typedef void (*xbox_host_dpc_routine)(xbox_host_dpc* dpc, void* context, void* argument1, void* argument2);
struct xbox_host_dpc {
    xbox_host_dpc_routine routine;
    void* context;
    void* argument1;
    void* argument2;
};
struct xbox_host_timer {
    HANDLE event;
    HANDLE queue_timer;
    xbox_host_dpc* dpc;
    int32_t period;
    std::atomic<int32_t> armed;
};
void xbox_KeInitializeTimerEx(xbox_host_timer* timer, uint32_t type);
uint32_t xbox_KeSetTimerEx(xbox_host_timer* timer, int64_t due, int32_t period, xbox_host_dpc* dpc);
uint32_t xbox_KeSetTimer(xbox_host_timer* timer, int64_t due, xbox_host_dpc* dpc);
// Waits for a callback of the timer that is running, unless called from it.
uint32_t xbox_KeCancelTimer(xbox_host_timer* timer);
void xbox_timer_callback(void* timer, int fired);
void xbox_KeInitializeDpc(xbox_host_dpc* dpc, xbox_host_dpc_routine routine, void* context);
uint32_t xbox_KeInsertQueueDpc(xbox_host_dpc* dpc, void* argument1, void* argument2);
void xbox_dpc_work_callback(void* instance, void* dpc);
uint32_t xbox_KeRemoveQueueDpc(xbox_host_dpc* dpc);
