// Instrumentation hooks of translated functions.
#pragma once

// Non-zero: instrumented translated functions call the trace hooks. Set
// before main, read by guest threads started later.
extern int g_recomp_hooks;

void recomp_trace_enable_hooks();
