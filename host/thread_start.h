// Work that every host thread the platform layer starts does first, before
// its routine: a hook that the program sets once at start-up, before any
// such thread runs (the crash report gives each thread its alternate signal
// stack there). None by default.
//
// And the name each thread the runtime starts gives itself, so that top,
// gdb and a profile say which thread spends what.
#pragma once

void host_set_thread_start_hook(void (*hook)());
// Runs the hook, when one is set; called by the thread itself.
void host_run_thread_start_hook();

// Names the calling thread (the system keeps at most 15 characters; a
// longer name is cut).
void host_name_thread(const char* name);
