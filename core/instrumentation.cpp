#include "core/instrumentation.h"

std::atomic<uint32_t> g_recomp_tick{0};
int g_recomp_fpcheck;
int g_recomp_hooks;
std::atomic<uint64_t> g_spin_witness[3];

namespace {
// Installed by the kernel at its start, before any guest thread runs.
std::atomic<void (*)()> s_slice_hook{nullptr};
std::atomic<recomp_spin_yield_fn> s_spin_yield_hook{nullptr};
}  // namespace

void recomp_slice_check() {
    if (void (*hook)() = s_slice_hook.load(std::memory_order_acquire)) hook();
}

void recomp_set_slice_hook(void (*hook)()) { s_slice_hook.store(hook, std::memory_order_release); }

void recomp_guest_spin_yield(uint32_t pc, uint32_t object, uint32_t flags) {
    if (recomp_spin_yield_fn hook = s_spin_yield_hook.load(std::memory_order_acquire)) hook(pc, object, flags);
}

void recomp_set_spin_yield_hook(recomp_spin_yield_fn hook) {
    s_spin_yield_hook.store(hook, std::memory_order_release);
}

void recomp_trace_enable_hooks() { g_recomp_hooks = 1; }

// The x87 depth check and the call trace come with the diagnostics of
// translated code; until then the hooks have nothing to record.
void recomp_fp_enter(uint32_t) {}
void recomp_fp_exit(uint32_t) {}
void recomp_trace_enter(const char*, uint32_t) {}
void recomp_trace_exit(const char*, uint32_t) {}
void recomp_trace_esp(const char*, const char*) {}
