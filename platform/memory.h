// Host memory in Win32 form: address-space reservations, virtual memory,
// anonymous file mappings and their views, memory statistics, the process
// heap and aligned allocation. The guest address space is one reservation
// holding views of one anonymous mapping (the guest RAM object).
#pragma once

#include "platform/win32.h"

struct MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    WORD PartitionId;
    size_t RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};

size_t w32_host_page_size();

// Reserves length bytes of inaccessible address space (at most 8 ranges per
// process); null on failure or when a given address could not be had.
void* win32_reserve_address_space(void* address, size_t length);

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect);
BOOL VirtualFree(void* address, size_t size, DWORD type);
BOOL VirtualProtect(void* address, size_t size, DWORD protect, DWORD* old_protect);
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length);
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* info);

// Every mapping is anonymous shared memory; file, attributes, protection
// and name are ignored.
HANDLE CreateFileMappingA(HANDLE file, void* attributes, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name);
HANDLE CreateFileMappingW(HANDLE file, void* attributes, DWORD protect, DWORD size_high, DWORD size_low,
                          const char16_t* name);
// Null with ERROR_ACCESS_DENIED for a view that would reach past the end of
// the mapping; size 0 maps from the offset to the end.
void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t size, void* address);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t size);
BOOL UnmapViewOfFile(const void* address);

HANDLE GetProcessHeap();
HANDLE HeapCreate(DWORD options, size_t initial_size, size_t maximum_size);
BOOL HeapDestroy(HANDLE heap);
void* HeapAlloc(HANDLE heap, DWORD flags, size_t size);
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t size);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
size_t HeapSize(HANDLE heap, DWORD flags, const void* block);

void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* block);
