// Time-slice points and the switchable hooks at the entries and exits of
// instrumented translated functions. With the diagnostics off an entry
// costs one counter increment, one test of its low byte and two flag tests.
#pragma once

#include <atomic>
#include <cstdint>

// Entries of instrumented functions on all threads. Guest threads may touch
// it at once, so it is a relaxed atomic: a plain load and store here, and a
// lost increment only moves the next slice point.
extern std::atomic<uint32_t> g_recomp_tick;
// Set before main (static initialisers), only read afterwards.
extern int g_recomp_fpcheck;
extern int g_recomp_hooks;

// Every 256th entry: lets the guest lock change hands when the slice is up,
// through the hook the kernel's guest lock installs (none: nothing to do),
// and refreshes the calling thread's published registers (below).
void recomp_slice_check();

// Guest registers that one thread publishes for a watcher on another (the
// watchdog): the watcher reads the record, never the thread-locals of a
// thread that may have ended. The record must outlive the thread (a static).
struct recomp_register_record {
    std::atomic<uint32_t> esp, eax, ecx, edx, ebx, esi, edi;
};
// From now on the calling thread copies its guest registers into the record
// at each of its time-slice points, and does so once now.
void recomp_publish_registers(recomp_register_record* record);
void recomp_set_slice_hook(void (*hook)());
void recomp_trace_enable_hooks();

// Counters of the game's DirectSound voice service that its translated
// functions increment (entries of sub_001A2681, entries of sub_001A2E2E,
// arrivals of sub_001A2E2E at its clear), for the spin report.
extern std::atomic<uint64_t> g_spin_witness[3];
[[gnu::always_inline]] inline void recomp_spin_witness_count(int which) {
    g_spin_witness[which].store(g_spin_witness[which].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The spin-wait service that the translation of the game's spin loop calls
// on each pass (guest pc of the loop, the polled object, its 16-bit flags);
// the kernel's guest lock installs what it does.
void recomp_guest_spin_yield(uint32_t pc, uint32_t object, uint32_t flags);
typedef void (*recomp_spin_yield_fn)(uint32_t pc, uint32_t object, uint32_t flags);
void recomp_set_spin_yield_hook(recomp_spin_yield_fn hook);

// The x87 stack-depth check and the call trace behind the two flags.
void recomp_fp_enter(uint32_t va);
void recomp_fp_exit(uint32_t va);
void recomp_trace_enter(const char* name, uint32_t va);
void recomp_trace_exit(const char* name, uint32_t va);
void recomp_trace_esp(const char* name, const char* label);

[[gnu::always_inline]] inline void recomp_entry(const char* name, uint32_t va) {
    const uint32_t tick = g_recomp_tick.load(std::memory_order_relaxed) + 1;
    g_recomp_tick.store(tick, std::memory_order_relaxed);
    if (__builtin_expect((tick & 0xFF) == 0, 0)) recomp_slice_check();
    if (__builtin_expect(g_recomp_fpcheck != 0, 0)) recomp_fp_enter(va);
    if (__builtin_expect(g_recomp_hooks != 0, 0)) recomp_trace_enter(name, va);
}

// At each ret of an instrumented function, before the stack adjustment.
[[gnu::always_inline]] inline void recomp_exit(const char* name, uint32_t va) {
    if (__builtin_expect(g_recomp_fpcheck != 0, 0)) recomp_fp_exit(va);
    if (__builtin_expect(g_recomp_hooks != 0, 0)) recomp_trace_exit(name, va);
}

// The labelled points inside a function ("after call 0x...", "tail 0x...",
// "pop ebx"), only while the hooks are on.
[[gnu::always_inline]] inline void recomp_point(const char* name, const char* label) {
    if (__builtin_expect(g_recomp_hooks != 0, 0)) recomp_trace_esp(name, label);
}
