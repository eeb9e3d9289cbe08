// The guest stack of the calling thread as the kernel checks addresses
// against it: the exception-registration records that an unwind walks must
// lie on the stack of the thread that unwinds. A thread that runs guest
// code on a stack of its own says so before it runs any; every other
// thread is taken to be on the first thread's stack.
#pragma once

#include <cstdint>

struct guest_stack_range {
    uint32_t low;  // the stack's lowest address
    uint32_t top;  // the thread's initial stack pointer: records lie below it
};

// The first thread's: from its stack limit (0xB80000, above the worker
// stack slots) up to its initial stack pointer 0xF7FFF0.
guest_stack_range xbox_first_stack_range();

// The calling thread's range.
guest_stack_range xbox_current_stack_range();
// Sets the calling thread's range (for as long as the thread lives).
void xbox_set_current_stack_range(guest_stack_range range);
