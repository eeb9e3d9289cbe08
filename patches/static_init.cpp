/*
 * Start-up steps that turn on trace hooks, set the wide-scene flag and record the logs' zero time;
 * each function stands alone.
 */
#include "patches/static_init.h"

#include "core/instrumentation.h"
#include "gpu/display.h"
#include "patches/clocks.h"
#include "host/switches.h"

void vlyn_hook_switch() {
    static const char* const k_switches[] = {"VLYN_WATCH_SNDMGR", "VLYN_DEEP_ESP", "VLYN_BONE_CHECK", "VLYN_CRI_CALLS",
                                             "VLYN_ROBO_LOG"};
    // One switch found is enough, so a call enables the hooks at most once.
    for (const char* name : k_switches) {
        if (switch_present(name)) {
            recomp_trace_enable_hooks();
            return;
        }
    }
}

void vlyn_wide_boot() { nv2a_set_wide_scene(switch_on_unless_zero("VLYN_WIDE_BOOT")); }

void vlyn_t0_init() {
    const timespec now = vlyn_clock_now();
    g_vlyn_t0 = double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}
