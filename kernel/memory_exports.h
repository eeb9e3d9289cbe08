// The kernel's memory exports: the virtual-memory calls (served from the
// guest heap), the memory manager's contiguous, system, I/O-space and
// kernel-stack memory, the executive pool, the protection and statistics
// queries, and the loadable sections. Physical addresses are guest
// addresses; locking, persistence and caching requests change nothing.
//
// The bridges are listed in k_memory_bridges. Beside them, the host side
// that some bridges call, and the host-convention forms of the legacy
// ordinal table, which work on host memory through the host layer.
#pragma once

#include "kernel/bridges.h"

#include <cstddef>
#include <cstdint>

extern const kernel_bridge_row k_memory_bridges[];
extern const size_t k_memory_bridge_count;

// The protection the kernel keeps for a Win32 code: 1, 2, 8, 0x10, 0x20
// and 0x40 stay, any other low byte becomes 4; higher bits are dropped.
uint32_t xbox_kept_protection(uint32_t protect);

// The protection of a guest address's page as MmQueryAddressProtect
// answers it: what the kernel set there (with the modifiers the game asked
// for), read-write for other mapped guest memory, no access outside it.
uint32_t xbox_guest_address_protect(uint32_t address);
// The same for a host address in the guest space; elsewhere what the host
// layer reports of the page's protection, or 1.
uint32_t xbox_MmQueryAddressProtect(void* address);
// Applies the kept protection to a host range; false when the host layer
// refuses.
bool xbox_MmSetAddressProtect(void* address, uint32_t size, uint32_t protect);
// The 36-byte memory statistics record (Length, TotalPhysicalPages,
// AvailablePages, the rest zero): the console's 16,384 pages, and the host's
// free pages when they are fewer, else half of the console's.
uint32_t xbox_MmQueryStatistics(void* record);
// Locking pages changes nothing here.
void xbox_MmLockUnlockBufferPages(void* address, uint32_t size, uint32_t unlock);
void xbox_MmLockUnlockPhysicalPage(uint32_t address, uint32_t unlock);

// The host-convention forms.
void* xbox_ExAllocatePool(uint32_t size);
void* xbox_ExAllocatePoolWithTag(uint32_t size, uint32_t tag);
void xbox_ExFreePool(void* block);
uint32_t xbox_ExQueryPoolBlockSize(void* block);
void* xbox_MmAllocateContiguousMemory(uint32_t size);
void* xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment,
                                        uint32_t protect);
void xbox_MmFreeContiguousMemory(void* block);
void* xbox_MmAllocateSystemMemory(uint32_t size, uint32_t protect);
void xbox_MmFreeSystemMemory(void* block, uint32_t size);
void* xbox_MmMapIoSpace(uint32_t physical, uint32_t size, uint32_t protect);
void xbox_MmUnmapIoSpace(void* block, uint32_t size);
void* xbox_MmClaimGpuInstanceMemory(uint32_t size, uint32_t* padding);
void* xbox_MmGetPhysicalAddress(void* address);
void xbox_MmPersistContiguousMemory(void* address, uint32_t size, uint32_t persist);
uint32_t xbox_MmQueryAllocationSize(void* block);
void* xbox_MmCreateKernelStack(uint32_t size, uint32_t debugger_thread);
void xbox_MmDeleteKernelStack(void* base, void* limit);
uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t zero_bits, size_t* size, uint32_t type, uint32_t protect);
uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type);
// Copies up to 48 bytes of the host query's record; the count in *copied.
uint32_t xbox_NtQueryVirtualMemory(const void* address, void* info, size_t length, size_t* copied);
