#include "core/instrumentation.h"

#include "kernel/guest_lock.h"

std::atomic<uint32_t> g_recomp_tick{0};
int g_recomp_fpcheck;
int g_recomp_hooks;

void recomp_slice_check() { xbox_guest_lock_yield_now(); }

void recomp_trace_enable_hooks() { g_recomp_hooks = 1; }

// The x87 depth check and the call trace come with the diagnostics of
// translated code; until then the hooks have nothing to record.
void recomp_fp_enter(uint32_t) {}
void recomp_fp_exit(uint32_t) {}
void recomp_trace_enter(const char*, uint32_t) {}
void recomp_trace_exit(const char*, uint32_t) {}
void recomp_trace_esp(const char*, const char*) {}
