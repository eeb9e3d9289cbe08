/*
 * Holds the tick, flags and counters that instrumented functions use, and passes their slice
 * points and spin waits on to installable hooks. A slice point first refreshes the calling
 * thread's register record, if it has one, and then runs the slice hook. With no hook installed,
 * both services simply return.
 */
#include "core/instrumentation.h"

#include "core/guest_cpu.h"

std::atomic<uint32_t> g_recomp_tick{0};
int g_recomp_fpcheck;
int g_recomp_hooks;
std::atomic<uint64_t> g_spin_witness[3];

namespace {
// Installed by the kernel at its start, before any guest thread runs.
std::atomic<void (*)()> s_slice_hook{nullptr};
std::atomic<recomp_spin_yield_fn> s_spin_yield_hook{nullptr};

// The record the calling thread publishes its registers to, if any.
thread_local recomp_register_record* t_published;

// Each register is stored on its own, so a watcher reading meanwhile may see a mix of old and new
// values.
void publish(recomp_register_record* r) {
    constexpr auto relaxed = std::memory_order_relaxed;
    r->esp.store(g_esp, relaxed);
    r->eax.store(g_eax, relaxed);
    r->ecx.store(g_ecx, relaxed);
    r->edx.store(g_edx, relaxed);
    r->ebx.store(g_ebx, relaxed);
    r->esi.store(g_esi, relaxed);
    r->edi.store(g_edi, relaxed);
}
}  // namespace

// Publishing comes before the hook, so the record is already current if the hook holds the thread
// up.
void recomp_slice_check() {
    if (recomp_register_record* r = t_published) publish(r);
    if (void (*hook)() = s_slice_hook.load(std::memory_order_acquire)) hook();
}

// Null ends the publishing for this thread; the old record keeps its last values.
void recomp_publish_registers(recomp_register_record* record) {
    t_published = record;
    if (record) publish(record);
}

// The release store pairs with the acquire load at the slice point: whatever the installer wrote
// beforehand is visible to the hook.
void recomp_set_slice_hook(void (*hook)()) { s_slice_hook.store(hook, std::memory_order_release); }

void recomp_guest_spin_yield(uint32_t pc, uint32_t object, uint32_t flags) {
    if (recomp_spin_yield_fn hook = s_spin_yield_hook.load(std::memory_order_acquire)) hook(pc, object, flags);
}

void recomp_set_spin_yield_hook(recomp_spin_yield_fn hook) { s_spin_yield_hook.store(hook, std::memory_order_release); }

void recomp_trace_enable_hooks() { g_recomp_hooks = 1; }
