// The two clocks of the patches' log lines, both read from one monotonic
// source: the launch clock (seconds since vlyn_t0_init ran, before main)
// and the log clock pad_now (seconds since the first log line that read
// it). Tests put a source of their own in place of the host's.
#pragma once

#include <ctime>

typedef timespec (*vlyn_clock_source)();
// Null puts the host's monotonic clock back.
void vlyn_set_clock_source(vlyn_clock_source source);
timespec vlyn_clock_now();

// The launch clock's start (monotonic seconds), which vlyn_t0_init
// (patches/static_init.h) sets before main.
extern double g_vlyn_t0;
// Seconds on the launch clock.
double vlyn_launch_seconds();
// Seconds on the log clock. Its first call sets the epoch; the epoch
// counts as unset while its seconds are 0, so a later call sets it again.
double pad_now();
