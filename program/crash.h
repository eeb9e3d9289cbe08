// What the process does when it faults: a report that shows both sides of
// the translation (the host's signal and instruction, the faulting thread's
// guest registers and guest return addresses, where wild register values
// came from in guest RAM, the host stack reduced to translated functions,
// the recent indirect calls), then status 139. The same handler lets the
// writes to armed trap pages through (core/trap_pages.h).
//
// The handler runs on an alternate signal stack of its thread (so a stack
// overflow is reported too) and calls only async-signal-safe functions: the
// fault may have come inside malloc or stdio, whose locks it then holds.
// Every read it makes of memory it cannot trust goes through a read that
// cannot fault (host/self_memory.h); should it fault all the same, the
// process ends at once with status 139.
#pragma once

#include <csignal>
#include <cstdint>

inline constexpr int k_crash_status = 139;

// Prepares and installs the handler of SIGSEGV, SIGBUS and SIGILL: notes the
// loaded images' symbols, readies the unwinder, gives the calling thread an
// alternate signal stack and has every thread the platform layer starts
// from now on make its own.
void recomp_crash_install();

// The handler (the form that receives the signal information and the
// machine context). Returns only after a trap-page write.
void segv_handler(int signal, siginfo_t* info, void* context);

// The search of guest RAM for wild values: the guest address of the fault
// and the faulting thread's EAX, ECX, EDX, EBX, ESI and EDI that lie outside
// the first 64 MB, and where guest RAM holds them.
void report_bad_pointer(uintptr_t fault_address);

// The guest return addresses on the calling thread's guest stack.
void print_guest_context();

// Where the report finds the top of the faulting thread's guest stack (0:
// the main thread); the kernel's thread records, once start-up hands them
// over. None: the report says 0.
void recomp_crash_set_stack_top_source(uint32_t (*source)());
