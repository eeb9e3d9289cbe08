/*
 * Switches the trace hooks on; nothing here switches them off again.
 */
#include "core/hooks.h"

int g_recomp_hooks;

void recomp_trace_enable_hooks() { g_recomp_hooks = 1; }
