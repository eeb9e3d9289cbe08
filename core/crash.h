// What happens when the process faults: a report, then status 139.
#pragma once

#include <csignal>

inline constexpr int k_crash_status = 139;

// The SIGSEGV, SIGBUS and SIGILL handler (the form that receives the signal
// information and the machine context).
void segv_handler(int signal, siginfo_t* info, void* context);
