// The watchdog (RECOMP_WATCHDOG_SECS): a run still going after that many
// seconds is ended with a report of the guest state of the thread that
// started the watchdog, and exit status 3.
#pragma once

#include "platform/win32.h"

inline constexpr int k_watchdog_status = 3;

// Starts the watchdog when RECOMP_WATCHDOG_SECS is set to a number of
// seconds above 0; called on the guest thread whose registers the report
// should show. That thread publishes them at its time-slice points into a
// record that outlives it, which the watchdog reads.
void xbox_WatchdogStart();

// The watchdog's thread routine.
DWORD xbox_watchdog_thread(void* ignored);
