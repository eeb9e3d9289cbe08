/*
 * Answers memory questions from the kernel: sysinfo for the machine's total, /proc/meminfo for
 * what is available, and /proc/self/maps for the rights of one mapped page. The meminfo parser is
 * separate from the function that reads the file, so it works on any NUL-terminated text.
 */
#include "host/memory_info.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

bool host_physical_memory(uint64_t* bytes) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return false;
    // totalram counts units of mem_unit bytes; a unit of zero is taken as one byte.
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    *bytes = static_cast<uint64_t>(info.totalram) * unit;
    return true;
}

bool host_parse_mem_available(const char* meminfo, uint64_t* bytes) {
    static const char key[] = "MemAvailable:";
    for (const char* line = meminfo; line != nullptr && *line != '\0';) {
        if (strncmp(line, key, sizeof key - 1) == 0) {
            char* end = nullptr;
            errno = 0;
            unsigned long long value = strtoull(line + sizeof key - 1, &end, 10);
            // Fails when no digits follow the key or the number overflows.
            if (end == line + sizeof key - 1 || errno != 0) return false;
            while (*end == ' ' || *end == '\t') ++end;
            // The kernel states it in kibibytes ("kB"); a bare number is bytes.
            if (strncmp(end, "kB", 2) == 0) value *= 1024;
            *bytes = value;
            return true;
        }
        // Moving line by line means the key matches only at the start of a line.
        line = strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return false;
}

bool host_available_memory(uint64_t* bytes) {
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[8192];
    size_t used = 0;
    // A read may return less than asked, so it repeats until end of file, an error or a full
    // buffer, keeping one byte for the terminator.
    while (used < sizeof text - 1) {
        ssize_t n = read(fd, text + used, sizeof text - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    text[used] = '\0';
    return host_parse_mem_available(text, bytes);
}

int host_page_protection(const void* address) {
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return -1;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    int result = -1;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, maps) > 0) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &lo, &hi, perms) != 3) continue;
        // The upper bound is exclusive: 1000-2000 holds 0x1fff but not 0x2000.
        if (a < lo || a >= hi) continue;
        // From here 0 means mapped without access, unlike -1.
        result = 0;
        if (perms[0] == 'r') result |= PROT_READ;
        if (perms[1] == 'w') result |= PROT_WRITE;
        if (perms[2] == 'x') result |= PROT_EXEC;
        break;
    }
    free(line);
    fclose(maps);
    return result;
}
