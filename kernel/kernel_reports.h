// Diagnostic reports that span the kernel: the table of guest threads and
// their kernel calls, and the wait log of waits, signals and DPC runs
// (RECOMP_WAITLOG). Lines go to standard error.
#pragma once

#include <cstdint>

// The kernel-thread table: every thread that has called the kernel, its
// current or latest call and how long it has been inside or idle.
void kthread_report();
// The same, for the crash report.
void xbox_kernel_thread_report();

// Whether the wait log is on: RECOMP_WAITLOG set to a value that does not
// start with "0"; read once.
bool xbox_waitlog_on();

// What the dispatcher notes before a logged call and hands back after it.
struct waitlog_note {
    bool logged = false;
    uint32_t object = 0, caller = 0, via = 0;
    int64_t asked_ms = -1;
    uint64_t start_ms = 0;
};
// Before the bridge runs (g_esp at the first stack argument).
void xbox_waitlog_before(uint32_t ordinal, waitlog_note* note);
// After it: a wait adds its time and timeout, a signal its count; the
// report follows at most once a second.
void xbox_waitlog_after(uint32_t ordinal, const waitlog_note& note);
// One run of a DPC routine.
void xbox_waitlog_dpc(uint32_t routine);
// The rates since the last report.
void xbox_waitlog_report();
