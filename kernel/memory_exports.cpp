// The bridges of the memory exports. Every one runs with the guest lock
// held; the allocators they call have locks of their own besides.
#include "kernel/memory_exports.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/contiguous.h"
#include "kernel/guest_args.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_pages.h"
#include "kernel/hardware.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "kernel/thunk_dispatch.h"
#include "platform/memory.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t k_page = 4096;
constexpr uint32_t k_pure_reserve_mask = MEM_COMMIT | MEM_RESERVE;
constexpr uint32_t k_instance_memory = k_contig_end;
constexpr uint32_t k_instance_memory_size = uint32_t(k_contig_window_end - k_contig_end);
constexpr uint32_t k_query_low_ram = 0x4000000;
constexpr uint32_t k_mm_statistics_bytes = 36;
constexpr uint32_t k_section_refcount = 24;

uint32_t arg(uint32_t i) { return bridge_arg(i); }

// The per-call lines of the exports: while the count of kernel calls is
// within the dispatcher's log budget, or (the contiguous allocations) within
// half of it. The dispatcher keeps its budget to itself, so the half is read
// here by the same rule (RECOMP_KERNEL_LOG_BUDGET, default 200, negative as
// 0).
bool within_budget() { return kernel_log_budget_allows(); }
bool within_half_budget() {
    static const long long half = [] {
        return switch_integer("RECOMP_KERNEL_LOG_BUDGET", 200, 0, INT32_MAX, switch_outside::takes_nearer_end) / 2;
    }();
    return g_kernel_call_count.load(std::memory_order_relaxed) <= half;
}

// An in/out word of the export, read and written: null, or writable.
bool word_ok(uint32_t pointer) { return pointer == 0 || guest_span_writable(pointer, 4); }

// Memory the game may allocate, commit, decommit or protect: guest RAM with
// its views and the contiguous window, never the device apertures; pages it
// protected itself included.
bool memory_span(uint32_t address, uint64_t length) {
    return guest_span_mapped(address, length) && uint64_t(address) + length <= k_guest_nv2a;
}

uint64_t ram_size() { return g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram; }

uint64_t page_up(uint64_t v) { return (v + k_page - 1) & ~uint64_t(k_page - 1); }

void make_read_write(uint32_t address, uint32_t size) {
    if (!address || !size) return;
    VirtualProtect(guest_host(address), size, PAGE_READWRITE, nullptr);
    guest_pages_note(address, size, PAGE_READWRITE);
}

void zero_fill(uint32_t address, uint64_t size) {
    if (!size) return;
    guest_pages_make_writable(address, size);
    memset(guest_host(address), 0, size);
}

log_counter s_alias_warnings;
log_counter s_instance_clamps;

// The reservations the export granted above RAM, in the mapped RAM beyond
// the console's (that memory is never handed out again, so a release only
// marks it given back). Under the guest lock, as every memory export runs.
struct above_ram_grant {
    uint32_t start, size;
};
std::vector<above_ram_grant> s_above_ram;

// The grant that holds the address, or null.
above_ram_grant* grant_holding(uint32_t address) {
    for (above_ram_grant& g : s_above_ram)
        if (address >= g.start && address - g.start < g.size) return &g;
    return nullptr;
}

// ---- virtual memory

void bridge_NtAllocateVirtualMemory() {
    const uint32_t base_at = arg(0), size_at = arg(2), type = arg(3), protect = arg(4);
    if (!word_ok(base_at) || !word_ok(size_at)) {
        g_eax = k_status_access_violation;
        return;
    }
    uint32_t base = base_at ? recomp_load32(base_at) : 0;
    uint32_t size = size_at ? recomp_load32(size_at) : 0;
    if (within_budget())
        fprintf(stderr, "  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n", base, size,
                type, protect);
    if (size == 0) {
        g_eax = k_status_invalid_page_protection;
        return;
    }
    const uint64_t ram = ram_size();
    if (base >= ram) {
        if (s_alias_warnings.take(8))
            fprintf(stderr, "  [KERNEL] WARNING: allocation at 0x%08X is above %u MB mapped; it aliases 0x%08X\n", base,
                    uint32_t(ram >> 20), uint32_t(base % ram));
        fflush(stderr);
    }
    if (base == 0 || (type & MEM_RESERVE)) {
        // Whole pages: a block that ended inside a page would share it with
        // the next heap block, and a protection of the one would reach the
        // other.
        const uint64_t whole = page_up(size);
        if (whole > 0xFFFFFFFFu) {
            g_eax = k_status_no_memory;
            return;
        }
        size = uint32_t(whole);
        uint32_t block = xbox_HeapAlloc(size, k_page);
        if (!block) {
            // A commit needs memory; a pure reservation may also be had from
            // the mapped RAM beyond the console's, or not at all: a smaller
            // range than asked for would be a range the game overruns.
            if ((type & k_pure_reserve_mask) == MEM_RESERVE) block = xbox_ReserveAlloc(size, k_page);
            if (!block) {
                g_eax = k_status_no_memory;
                return;
            }
            fprintf(stderr, "  [KERNEL] NtAllocateVirtualMemory: reserve of %u granted at 0x%08X above RAM\n", size,
                    block);
            s_above_ram.push_back({block, size});
        }
        base = block;
    } else {
        if (within_budget())
            fprintf(stderr, "  [KERNEL] \xE2\x86\x92 MEM_COMMIT on existing region 0x%08X, no-op\n", base);
        const uint32_t start = base & ~(k_page - 1);
        const uint64_t length = page_up(uint64_t(base) + size) - start;
        if (!memory_span(start, length)) {
            g_eax = k_status_no_memory;
            return;
        }
        make_read_write(start, uint32_t(length));
        base = start;
        size = uint32_t(length);
    }
    if (base_at) recomp_store32(base_at, base);
    if (size_at) recomp_store32(size_at, size);
    g_eax = k_status_success;
}

// A decommit: the pages of the range (clipped to the heap block that holds
// the base, which a size of 0 means whole) are zero-filled and stay
// accessible, as freshly committed memory reads.
uint32_t decommit(uint32_t base, uint32_t size) {
    uint32_t start, block_size;
    uint64_t lo = base & ~(k_page - 1), hi = page_up(uint64_t(base) + size);
    if (xbox_heap_block_at(base, &start, &block_size)) {
        const uint64_t end = uint64_t(start) + block_size;
        if (size == 0 || hi > end) hi = end;
        if (lo < start) lo = start;
    } else if (size == 0) {
        hi = lo;
    }
    if (hi > lo && !memory_span(uint32_t(lo), hi - lo)) {
        xbox_log(XBOX_LOG_WARN, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u",
                 static_cast<void*>(guest_host(base)), unsigned(MEM_DECOMMIT), unsigned(ERROR_INVALID_ADDRESS));
        return k_status_unsuccessful;
    }
    zero_fill(uint32_t(lo), hi - lo);
    return k_status_success;
}

void bridge_NtFreeVirtualMemory() {
    const uint32_t base_at = arg(0), size_at = arg(1), type = arg(2);
    if (!word_ok(base_at) || !word_ok(size_at)) {
        g_eax = k_status_access_violation;
        return;
    }
    const uint32_t base = base_at ? recomp_load32(base_at) : 0;
    if (base == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    const uint32_t size = size_at ? recomp_load32(size_at) : 0;
    if (type & MEM_RELEASE) {
        uint32_t start, block_size;
        if (xbox_heap_block_at(base, &start, &block_size)) {
            if (start != base) {
                if (within_budget())
                    fprintf(
                        stderr,
                        "  [KERNEL] NtFreeVirtualMemory: MEM_RELEASE of 0x%08X lies inside the heap block at 0x%08X\n",
                        base, start);
                g_eax = k_status_free_vm_not_at_base;
                return;
            }
            make_read_write(base, block_size);
            xbox_HeapFree(base);
            if (base_at) recomp_store32(base_at, 0);
            if (size_at) recomp_store32(size_at, block_size);
            g_eax = k_status_success;
            return;
        }
        // A reservation this export granted above RAM: given back (its
        // memory stays the game's to read, but is never handed out again).
        if (above_ram_grant* g = grant_holding(base)) {
            if (g->start != base) {
                g_eax = k_status_free_vm_not_at_base;
                return;
            }
            const uint32_t granted = g->size;
            s_above_ram.erase(s_above_ram.begin() + (g - s_above_ram.data()));
            make_read_write(base, granted);
            if (base_at) recomp_store32(base_at, 0);
            if (size_at) recomp_store32(size_at, granted);
            g_eax = k_status_success;
            return;
        }
        // Anything else (memory of the game's own, contiguous memory, the
        // kernel's pages, addresses outside guest memory) was never
        // allocated here: refused, and nothing changes.
        if (within_budget())
            fprintf(stderr, "  [KERNEL] NtFreeVirtualMemory: MEM_RELEASE of 0x%08X is not a heap block start\n", base);
        g_eax = k_status_memory_not_allocated;
        return;
    }
    g_eax = (type & MEM_DECOMMIT) ? decommit(base, size) : k_status_success;
}

void bridge_NtQueryVirtualMemory() {
    const uint32_t address = arg(0), info = arg(1);
    if (info == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    if (!guest_span_writable(info, 28)) {
        g_eax = k_status_access_violation;
        return;
    }
    const uint32_t page = address & ~(k_page - 1);
    const bool committed = address < k_query_low_ram && page >= g_xbox_code_lo;
    const uint32_t state = committed ? MEM_COMMIT : 0x10000;
    const uint32_t region = committed ? k_query_low_ram - page : k_page;
    const uint32_t record[7] = {page,  page,           committed ? PAGE_READWRITE : 0u, region,
                                state, PAGE_READWRITE, committed ? MEM_PRIVATE : 0u};
    for (uint32_t i = 0; i < 7; i++) recomp_store32(info + 4 * i, record[i]);
    if (within_budget())
        fprintf(stderr, "  [KERNEL] NtQueryVirtualMemory: base=0x%08X -> state=0x%X size=%u\n", address, state, region);
    g_eax = k_status_success;
}

// ---- contiguous memory

void bridge_MmAllocateContiguousMemory() {
    const uint32_t size = arg(0);
    const uint32_t va = xbox_ContiguousAlloc(size, k_page);
    contig_trace("alloc", va, size);
    if (within_half_budget()) {
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemory: size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size, va);
        fflush(stderr);
    }
    g_eax = va;
}

void bridge_MmAllocateContiguousMemoryEx() {
    const uint32_t size = arg(0), lowest = arg(1), highest = arg(2), alignment = arg(3);
    // A range barely larger than the request asks for memory at that
    // physical address: its place in the window, claimed in the arena.
    if (lowest != 0 && lowest <= highest && uint64_t(highest - lowest) < uint64_t(size) + k_page) {
        const uint32_t va = lowest ^ k_contig_base;
        if (!xbox_ContiguousClaim(va, size)) {
            g_eax = 0;
            return;
        }
        if (within_half_budget())
            fprintf(stderr,
                    "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                    size, lowest, va);
        g_eax = va;
        return;
    }
    const uint32_t align = alignment <= k_page ? k_page : alignment;
    const uint32_t va = xbox_ContiguousAlloc(size, align);
    contig_trace("allocEx", va, size);
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size,
                align, va);
    g_eax = va;
}

void bridge_MmFreeContiguousMemory() {
    const uint32_t base = arg(0);
    contig_trace("free", base, xbox_ContiguousBlockSize(base));
    if (!xbox_ContiguousFree(base)) xbox_HeapFree(base);
    g_eax = 0;
}

void bridge_MmQueryAllocationSize() {
    const uint32_t base = arg(0);
    const uint32_t n = xbox_ContiguousBlockSize(base);
    g_eax = n ? n : xbox_HeapBlockSize(base);
}

void bridge_MmClaimGpuInstanceMemory() {
    const uint32_t size = arg(0), padding_at = arg(1);
    if (padding_at && guest_span_writable(padding_at, 4)) recomp_store32(padding_at, 0);
    // The instance memory is the window's top 128 KB; a claim of more would
    // reach into the arena (or wrap), so it gets all of the instance memory.
    if (size == 0xFFFFFFFF || size > k_instance_memory_size) {
        if (size != 0xFFFFFFFF && s_instance_clamps.take(4))
            fprintf(stderr, "  [KERNEL] MmClaimGpuInstanceMemory: %u bytes is more than the %u of instance memory\n",
                    size, k_instance_memory_size);
        g_eax = k_instance_memory;
        return;
    }
    g_eax = uint32_t(k_contig_window_end - size);
}

void bridge_MmPersistContiguousMemory() { g_eax = 0; }

void bridge_MmLockUnlockBufferPages() {
    const uint32_t base = arg(0);
    xbox_MmLockUnlockBufferPages(base ? guest_host(base) : nullptr, arg(1), arg(2));
    g_eax = 0;
}

void bridge_MmLockUnlockPhysicalPage() {
    xbox_MmLockUnlockPhysicalPage(arg(0), arg(1));
    g_eax = 0;
}

void bridge_MmGetPhysicalAddress() { g_eax = arg(0); }

// ---- heap-backed memory

void bridge_MmAllocateSystemMemory() {
    const uint32_t size = arg(0);
    uint32_t va = 0;
    if (size) {
        va = xbox_HeapAlloc(size, k_page);
        if (!va) fprintf(stderr, "  [KERNEL] MmAllocateSystemMemory: %u bytes REFUSED\n", size);
    }
    g_eax = va;
}

// The frees whose second argument (a size or a limit) the heap needs not.
void bridge_MmFreeSystemMemory() {
    xbox_HeapFree(arg(0));
    g_eax = 0;
}

void bridge_MmUnmapIoSpace() { bridge_MmFreeSystemMemory(); }

void bridge_MmMapIoSpace() {
    const uint32_t physical = arg(0), size = arg(1);
    const uint32_t va = xbox_HeapAlloc(size, k_page);
    fprintf(stderr, "  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", physical, size, va);
    fflush(stderr);
    g_eax = va;
}

void bridge_MmCreateKernelStack() {
    const uint32_t size = arg(0);
    const uint32_t block = xbox_HeapAlloc(size, 16);
    g_eax = block ? block + size : 0;
}

void bridge_MmDeleteKernelStack() {
    xbox_HeapFree(arg(1));
    g_eax = 0;
}

uint32_t pool_alloc(uint32_t size) { return xbox_HeapAlloc(size, 16); }

void bridge_ExAllocatePool() {
    const uint32_t size = arg(0);
    const uint32_t va = pool_alloc(size);
    if (within_budget()) {
        fprintf(stderr, "  [KERNEL] ExAllocatePool: size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size, va);
        fflush(stderr);
    }
    g_eax = va;
}

void bridge_ExAllocatePoolWithTag() {
    const uint32_t size = arg(0), tag = arg(1);
    const uint32_t va = pool_alloc(size);
    if (within_budget()) {
        fprintf(stderr, "  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' \xE2\x86\x92 Xbox VA 0x%08X\n", size,
                char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24), va);
        fflush(stderr);
    }
    g_eax = va;
}

void bridge_ExFreePool() {
    xbox_HeapFree(arg(0));
    g_eax = 0;
}

void bridge_ExQueryPoolBlockSize() { g_eax = xbox_HeapBlockSize(arg(0)); }

// ---- sections: all of the executable is in memory from the start, so
// loading and unloading only count.

void section_count(const char* which, int step) {
    const uint32_t section = arg(0);
    if (section == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    if (!guest_span_writable(section + k_section_refcount, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    uint32_t count = recomp_load32(section + k_section_refcount);
    if (step > 0 || count > 0) count += uint32_t(step);
    recomp_store32(section + k_section_refcount, count);
    if (within_budget()) fprintf(stderr, "  [XBE] Xe%sSection(0x%08X) refcount=%u\n", which, section, count);
    g_eax = k_status_success;
}

void bridge_XeLoadSection() { section_count("Load", 1); }
void bridge_XeUnloadSection() { section_count("Unload", -1); }

// ---- protection and statistics

void bridge_MmQueryAddressProtect() {
    const uint32_t va = arg(0);
    g_eax = va ? xbox_guest_address_protect(va) : 0;
}

void bridge_MmSetAddressProtect() {
    const uint32_t base = arg(0), size = arg(1), protect = arg(2);
    if (!base || !memory_span(base, size)) {
        g_eax = 0;
        return;
    }
    // The page table is never less strict than the host: a restriction is
    // noted before the host applies it (a bridge on another thread sees it
    // first), anything else after.
    const uint32_t kept = xbox_kept_protection(protect);
    const bool restricts = kept != PAGE_READWRITE && kept != 0x08 && kept != PAGE_EXECUTE_READWRITE;
    if (restricts) guest_pages_note(base, size, kept, protect);
    if (xbox_MmSetAddressProtect(guest_host(base), size, protect) && !restricts)
        guest_pages_note(base, size, kept, protect);
    g_eax = 0;
}

void bridge_MmQueryStatistics() {
    const uint32_t record = arg(0);
    if (record == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    if (!guest_span_writable(record, k_mm_statistics_bytes)) {
        g_eax = k_status_access_violation;
        return;
    }
    g_eax = xbox_MmQueryStatistics(guest_host(record));
}

}  // namespace

const kernel_bridge_row k_memory_bridges[] = {
    {14, bridge_ExAllocatePool, reinterpret_cast<void*>(xbox_ExAllocatePool)},
    {15, bridge_ExAllocatePoolWithTag, reinterpret_cast<void*>(xbox_ExAllocatePoolWithTag)},
    {17, bridge_ExFreePool, reinterpret_cast<void*>(xbox_ExFreePool)},
    {23, bridge_ExQueryPoolBlockSize, reinterpret_cast<void*>(xbox_ExQueryPoolBlockSize)},
    {165, bridge_MmAllocateContiguousMemory, reinterpret_cast<void*>(xbox_MmAllocateContiguousMemory)},
    {166, bridge_MmAllocateContiguousMemoryEx, reinterpret_cast<void*>(xbox_MmAllocateContiguousMemoryEx)},
    {167, bridge_MmAllocateSystemMemory, reinterpret_cast<void*>(xbox_MmAllocateSystemMemory)},
    {168, bridge_MmClaimGpuInstanceMemory, reinterpret_cast<void*>(xbox_MmClaimGpuInstanceMemory)},
    {169, bridge_MmCreateKernelStack, reinterpret_cast<void*>(xbox_MmCreateKernelStack)},
    {170, bridge_MmDeleteKernelStack, reinterpret_cast<void*>(xbox_MmDeleteKernelStack)},
    {171, bridge_MmFreeContiguousMemory, reinterpret_cast<void*>(xbox_MmFreeContiguousMemory)},
    {172, bridge_MmFreeSystemMemory, reinterpret_cast<void*>(xbox_MmFreeSystemMemory)},
    {173, bridge_MmGetPhysicalAddress, reinterpret_cast<void*>(xbox_MmGetPhysicalAddress)},
    {175, bridge_MmLockUnlockBufferPages, reinterpret_cast<void*>(xbox_MmLockUnlockBufferPages)},
    {176, bridge_MmLockUnlockPhysicalPage, reinterpret_cast<void*>(xbox_MmLockUnlockPhysicalPage)},
    {177, bridge_MmMapIoSpace, reinterpret_cast<void*>(xbox_MmMapIoSpace)},
    {178, bridge_MmPersistContiguousMemory, reinterpret_cast<void*>(xbox_MmPersistContiguousMemory)},
    {179, bridge_MmQueryAddressProtect, reinterpret_cast<void*>(xbox_MmQueryAddressProtect)},
    {180, bridge_MmQueryAllocationSize, reinterpret_cast<void*>(xbox_MmQueryAllocationSize)},
    {181, bridge_MmQueryStatistics, reinterpret_cast<void*>(xbox_MmQueryStatistics)},
    {182, bridge_MmSetAddressProtect, reinterpret_cast<void*>(xbox_MmSetAddressProtect)},
    {183, bridge_MmUnmapIoSpace, reinterpret_cast<void*>(xbox_MmUnmapIoSpace)},
    {184, bridge_NtAllocateVirtualMemory, reinterpret_cast<void*>(xbox_NtAllocateVirtualMemory)},
    {199, bridge_NtFreeVirtualMemory, reinterpret_cast<void*>(xbox_NtFreeVirtualMemory)},
    {217, bridge_NtQueryVirtualMemory, reinterpret_cast<void*>(xbox_NtQueryVirtualMemory)},
    {327, bridge_XeLoadSection, reinterpret_cast<void*>(xbox_XeLoadSection)},
    {328, bridge_XeUnloadSection, reinterpret_cast<void*>(xbox_XeUnloadSection)},
};
const size_t k_memory_bridge_count = sizeof k_memory_bridges / sizeof k_memory_bridges[0];

uint32_t xbox_guest_address_protect(uint32_t address) {
    if (const uint32_t kept = guest_page_protect(address)) return kept;
    return guest_span_mapped(address, 1) ? uint32_t(PAGE_READWRITE) : uint32_t(PAGE_NOACCESS);
}
