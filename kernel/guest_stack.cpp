/*
 * Keeps one guest stack range per host thread; until a thread sets its own, the lookup answers
 * with the first thread's range.
 */
#include "kernel/guest_stack.h"

#include "core/guest_space.h"

namespace {
thread_local bool t_own_stack;
thread_local guest_stack_range t_stack;
}  // namespace

guest_stack_range xbox_first_stack_range() { return {k_guest_stack_limit, k_guest_initial_esp}; }

guest_stack_range xbox_current_stack_range() { return t_own_stack ? t_stack : xbox_first_stack_range(); }

void xbox_set_current_stack_range(guest_stack_range range) {
    t_stack = range;
    t_own_stack = true;
}
