/*
 * Wraps memfd_create; the caller owns and closes the returned descriptor.
 */
#include "host/anon_memory.h"

#include <sys/mman.h>

int host_anon_memory_create(const char* label) { return memfd_create(label, MFD_CLOEXEC); }
