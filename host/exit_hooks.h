// The work that must be done before the process ends on one of its orderly
// ways out (the game's own exit, the kernel's return to firmware and its
// shutdown): reports and dumps that components registered are written
// first, then the threads of the devices are stopped, then the caller ends
// the process with _exit. Nothing runs after the hooks: no exit handlers
// and no static destructors, which would otherwise run while those threads
// still use what they tear down.
#pragma once

#include <cstddef>

typedef void (*host_exit_hook)();

enum host_exit_stage {
    host_exit_write = 0,  // write a report or dump
    host_exit_stop = 1,   // stop a thread (bounded: it must not wait for ever)
};

// Adds a hook to a stage; hooks of a stage run in the order they were added.
// False when the stage's table (32 hooks) is full. Any thread may add.
bool host_exit_hooks_add(host_exit_stage stage, host_exit_hook hook);

// A write hook that also runs at exit(), for reports due at every end of
// the process: exit() on the way out of main, and the orderly ways out,
// which end with _exit. False when the table or the C library's list of
// exit handlers is full.
bool host_exit_write_always(host_exit_hook hook);

// Runs the write hooks, then the stop hooks, once per process, on the
// thread that is about to end the process. Another thread that arrives
// once they have started never returns: the process ends with the first
// thread's status, and no thread ends it while a report is half written. A
// hook that itself leads here (a hook that exits) returns at once, so that
// its thread ends the process. A stop hook must not wait for a thread that
// may be on its way out here.
void host_exit_hooks_run();

// Hooks added to a stage so far.
size_t host_exit_hooks_count(host_exit_stage stage);
