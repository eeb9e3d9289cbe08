// The memory exports' host-convention forms, for the legacy ordinal table:
// host addresses, host memory from the host layer. Nothing binds them to the
// game. Besides them, the host side of the protection and page-locking
// exports, which the bridges call.
#include "core/guest_cpu.h"
#include "kernel/kernel_log.h"
#include "kernel/memory_exports.h"
#include "kernel/status.h"
#include "platform/memory.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// The contiguous blocks that came from the aligned heap, so that their
// free goes back to it: the host layer's query cannot tell them from
// virtual memory.
std::mutex s_aligned_lock;
// An entry lasts from the aligned allocation until its free. Each access holds s_aligned_lock, as
// these calls may come from several threads.
std::unordered_set<void*> s_aligned_blocks;

// Reserves and commits in one step, or returns null. The protection is reduced first, so a
// modifier such as the 0x200 in 0x204 never reaches the host layer.
void* virtual_block(uint32_t size, uint32_t protect) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, xbox_kept_protection(protect));
}

// A release takes the address the allocation returned and a size of 0, which gives back the whole
// reservation.
void release(void* block) {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace

// Only the low byte is looked at: 0x202 gives 2, while 0x204, 0 and a mixture such as 6 all end at
// the default, 4. The result is therefore never 0.
uint32_t xbox_kept_protection(uint32_t protect) {
    switch (protect & 0xFF) {
    case PAGE_NOACCESS:
    case PAGE_READONLY:
    case 0x08:  // write-copy
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE: return protect & 0xFF;
    default: return PAGE_READWRITE;
    }
}

uint32_t xbox_MmQueryAddressProtect(void* address) {
    // The guest space answers from the kernel's own page table, as the
    // export does.
    const uintptr_t at = reinterpret_cast<uintptr_t>(address), base = reinterpret_cast<uintptr_t>(g_xbox_mem_offset);
    // The order of the tests matters: at >= base keeps the subtraction from wrapping, and the 4 GB
    // limit keeps the cast from cutting the offset. A null base means there is no guest space to
    // answer for.
    if (base && at >= base && at - base <= 0xFFFFFFFFu) return xbox_guest_address_protect(uint32_t(at - base));
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) == 0) return PAGE_NOACCESS;
    return info.Protect;
}

uint32_t xbox_MmQueryStatistics(void* record) {
    constexpr uint32_t k_bytes = 36, k_console_pages = 16384, k_page = 4096;
    if (!record) return k_status_invalid_parameter;
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx requires the length to be set before the call.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return k_status_unsuccessful;
    const uint64_t available = status.ullAvailPhys / k_page;
    // With 40 MB free the third word is 10,240 pages; with 8 GB free it would be 2,097,152, more
    // than the console has, so 8,192 is reported.
    const uint32_t words[3] = {k_bytes, k_console_pages,
                               available <= k_console_pages ? uint32_t(available) : k_console_pages / 2};
    memset(record, 0, k_bytes);
    memcpy(record, words, sizeof words);
    return k_status_success;
}

bool xbox_MmSetAddressProtect(void* address, uint32_t size, uint32_t protect) {
    return VirtualProtect(address, size, xbox_kept_protection(protect), nullptr) != 0;
}

void xbox_MmLockUnlockBufferPages(void*, uint32_t, uint32_t) {}
void xbox_MmLockUnlockPhysicalPage(uint32_t, uint32_t) {}

void* xbox_ExAllocatePool(uint32_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
void* xbox_ExAllocatePoolWithTag(uint32_t size, uint32_t) { return xbox_ExAllocatePool(size); }

void xbox_ExFreePool(void* block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

uint32_t xbox_ExQueryPoolBlockSize(void* block) { return block ? uint32_t(HeapSize(GetProcessHeap(), 0, block)) : 0; }

void* xbox_MmAllocateContiguousMemory(uint32_t size) { return virtual_block(size, PAGE_READWRITE); }

void* xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t, uint32_t, uint32_t alignment, uint32_t protect) {
    // A power of two shares no bit with the number below it: 0x10000 & 0xFFFF is 0, but 0x3000 &
    // 0x2FFF is 0x2000. The aligned heap accepts only powers of two; other alignments, and a
    // failed aligned allocation, fall through to virtual memory.
    if (alignment && (alignment & (alignment - 1)) == 0) {
        if (void* block = _aligned_malloc(size, alignment)) {
            // _aligned_malloc leaves its memory uninitialised, while fresh virtual memory reads as
            // zero.
            memset(block, 0, size);
            std::lock_guard<std::mutex> hold(s_aligned_lock);
            s_aligned_blocks.insert(block);
            return block;
        }
    }
    return virtual_block(size, protect);
}

void xbox_MmFreeContiguousMemory(void* block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> hold(s_aligned_lock);
        // Erase finds and forgets the block in one step. A stale entry would send a later virtual
        // block at the same address to the wrong heap.
        if (s_aligned_blocks.erase(block)) {
            _aligned_free(block);
            return;
        }
    }
    release(block);
}

void* xbox_MmAllocateSystemMemory(uint32_t size, uint32_t protect) { return virtual_block(size, protect); }
void xbox_MmFreeSystemMemory(void* block, uint32_t) { release(block); }
void xbox_MmUnmapIoSpace(void* block, uint32_t) { release(block); }
void* xbox_MmMapIoSpace(uint32_t, uint32_t size, uint32_t) { return virtual_block(size, PAGE_READWRITE); }

void* xbox_MmClaimGpuInstanceMemory(uint32_t size, uint32_t* padding) {
    if (padding) *padding = 0;
    return virtual_block(size, PAGE_READWRITE);
}

void* xbox_MmGetPhysicalAddress(void* address) { return address; }
void xbox_MmPersistContiguousMemory(void*, uint32_t, uint32_t) {}

// The host counts in whole pages, so a virtual block requested as 100 bytes reports 4096.
uint32_t xbox_MmQueryAllocationSize(void* block) {
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(block, &info, sizeof info) ? uint32_t(info.RegionSize) : 0;
}

void* xbox_MmCreateKernelStack(uint32_t size, uint32_t) {
    uint8_t* base = static_cast<uint8_t*>(virtual_block(size, PAGE_READWRITE));
    // The stack grows down, so the caller gets the address just past the block's end.
    return base ? base + size : nullptr;
}

// The limit is the stack's lowest address, the one the allocation returned; the base is its top
// and cannot be released.
void xbox_MmDeleteKernelStack(void*, void* limit) { release(limit); }

uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t, size_t* size, uint32_t type, uint32_t protect) {
    if (!base || !size) return k_status_invalid_parameter;
    void* p = VirtualAlloc(*base, *size, type, xbox_kept_protection(protect));
    if (!p) {
        xbox_log(XBOX_LOG_WARN, "MEM", "NtAllocateVirtualMemory failed: base=%p size=%u type=0x%X err=%u", *base,
                 unsigned(*size), unsigned(type), unsigned(GetLastError()));
        return k_status_no_memory;
    }
    *base = p;
    return k_status_success;
}

uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type) {
    if (!base) return k_status_invalid_parameter;
    const bool release_all = type & MEM_RELEASE;
    // Win32 refuses a release with a nonzero size, so the caller's size counts only for other
    // types.
    if (!VirtualFree(*base, release_all ? 0 : (size ? *size : 0), type)) {
        xbox_log(XBOX_LOG_WARN, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u", *base, unsigned(type),
                 unsigned(GetLastError()));
        return k_status_unsuccessful;
    }
    // After a decommit the reservation still stands, so the caller keeps its address.
    if (release_all) *base = nullptr;
    return k_status_success;
}

uint32_t xbox_NtQueryVirtualMemory(const void* address, void* info, size_t length, size_t* copied) {
    MEMORY_BASIC_INFORMATION record;
    if (!info || VirtualQuery(address, &record, sizeof record) == 0) return k_status_invalid_parameter;
    // A short buffer gets a truncated record and still succeeds; a length of 0 copies nothing.
    const size_t n = length < sizeof record ? length : sizeof record;
    memcpy(info, &record, n);
    if (copied) *copied = n;
    return k_status_success;
}
