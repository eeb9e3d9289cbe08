// What this machine says about the running process.
#pragma once

// 1 when another process traces this one (the TracerPid of
// /proc/self/status is not 0), 0 when not, -1 when it cannot be read.
int host_process_traced();
