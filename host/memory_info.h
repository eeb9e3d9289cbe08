// What the system says about memory: the machine's physical memory, how
// much of it is available, and the access rights of a mapped page.
#pragma once

#include <cstdint>

// Physical memory of the machine in bytes; false when the system cannot say.
bool host_physical_memory(uint64_t* bytes);

// Memory that new work can have without the system swapping, in bytes;
// false when the system cannot say.
bool host_available_memory(uint64_t* bytes);

// The "MemAvailable:" figure of a /proc/meminfo text, in bytes; false when
// the text has none.
bool host_parse_mem_available(const char* meminfo, uint64_t* bytes);

// Access rights of the page holding address, as PROT_READ | PROT_WRITE |
// PROT_EXEC bits (0 for an inaccessible mapping); -1 when nothing is mapped
// there or the system cannot say.
int host_page_protection(const void* address);
