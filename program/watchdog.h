// The watchdog (RECOMP_WATCHDOG_SECS): a run still going after that many
// seconds is ended with a report of the guest state of the thread that
// started the watchdog, and exit status 3.
#pragma once

#include "platform/win32.h"

inline constexpr int k_watchdog_status = 3;

// Starts the watchdog when RECOMP_WATCHDOG_SECS is set to a number of
// seconds above 0 (once a run); called on the guest thread whose registers
// the report should show. When it fires, the watchdog stops that thread for
// a moment and reads its guest registers and its guest stack as they are
// then; a thread that has ended (or cannot be stopped) is shown as it was
// at its last time-slice point, which it publishes into a record that
// outlives it. The report is written without standard error's lock.
void xbox_WatchdogStart();

// The watchdog's thread routine.
DWORD xbox_watchdog_thread(void* ignored);
