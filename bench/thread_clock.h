// The CPU clock of one of this process's threads, found by the name it gave
// itself, for benchmarks that count what a runtime thread spends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/types.h>

namespace bench_threads {

// False when no thread of the process has that name.
inline bool thread_clock(const char* name, clockid_t* clock) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        char comm[32] = {};
        if (FILE* f = fopen(path.c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = 0;
        if (strcmp(comm, name) == 0) {
            // A thread's CPU clock by its id (the kernel's encoding of a
            // per-thread clock).
            *clock = clockid_t((~unsigned(atoi(e->d_name)) << 3) | 6);
            found = true;
        }
    }
    closedir(d);
    return found;
}

}  // namespace bench_threads
