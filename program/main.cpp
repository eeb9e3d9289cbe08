/*
 * Lets the command line finish the process with its own status, and otherwise starts the run; by
 * then the constructor has already gone through the hook, watch and switch initialisers.
 */
#include "core/abi_check.h"
#include "program/command_line.h"
#include "program/startup.h"
#include "core/store_watch.h"
#include "core/trace.h"
#include "patches/static_init.h"

// The program's initialiser list, in its order, before main.
__attribute__((constructor)) static void recomp_static_initialisers() {
    vlyn_hook_switch();
    vlyn_wide_boot();
    vlyn_t0_init();
    watch_init();
    recomp_abi_switches();
    recomp_trace_switches();
}

int main(int argc, char** argv) {
    int status = 0;
    if (recomp_command_line(argc, argv, &status)) return status;
    return recomp_run(argc, argv);
}
