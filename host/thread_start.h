// Work that every host thread the platform layer starts does first, before
// its routine: a hook that the program sets once at start-up, before any
// such thread runs (the crash report gives each thread its alternate signal
// stack there). None by default.
#pragma once

void host_set_thread_start_hook(void (*hook)());
// Runs the hook, when one is set; called by the thread itself.
void host_run_thread_start_hook();
