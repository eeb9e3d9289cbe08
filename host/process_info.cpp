/*
 * Scans the process's status text line by line and reduces the tracer's number to yes, no or
 * unknown.
 */
#include "host/process_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int host_process_traced() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    // Stays -1 when no line carries the field.
    int traced = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = strtol(line + 10, nullptr, 10) != 0 ? 1 : 0;
            break;
        }
    }
    fclose(f);
    return traced;
}
