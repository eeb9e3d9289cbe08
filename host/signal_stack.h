// An alternate signal stack for the calling thread, so that the handler of
// a fault still has a stack to run on when the fault is the thread's own
// stack running over its end.
#pragma once

#include <cstddef>

// Usable bytes of each stack made here (a guard page lies below them).
inline constexpr size_t k_host_signal_stack = size_t(128) << 10;

// Gives the calling thread an alternate signal stack, once: a thread that
// already has one at least k_host_signal_stack large keeps it. The stack
// made here is given back when the thread ends. False when none could be
// made (the thread then handles signals on its own stack).
bool host_signal_stack_install();
