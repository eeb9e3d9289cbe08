// The memory exports as the game calls them: the virtual-memory rows
// (reserve, commit, decommit, release), the query, contiguous memory with
// its pinned form and the GPU's instance memory, pool, system and
// kernel-stack memory, protection, statistics, sections, and the
// host-convention forms of the legacy table.
#include "program/address_space.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/memory_info.h"
#include "kernel/contiguous.h"
#include "kernel/guest_heap.h"
#include "kernel/memory_exports.h"
#include "kernel/status.h"
#include "platform/memory.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t k_alloc_vm = 184, k_free_vm = 199, k_query_vm = 217;

struct vm_result {
    uint32_t status, base, size;
};

class MemoryExports : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        h.reset_scratch();
    }
    void TearDown() override { err_ = ::testing::internal::GetCapturedStderr(); }

    // BaseAddress and RegionSize in guest words, the call, and what the
    // export left in them.
    vm_result vm_call(uint32_t ordinal, uint32_t base, uint32_t size, uint32_t type, uint32_t protect = 4) {
        const uint32_t base_at = h.alloc(4), size_at = h.alloc(4);
        set_guest_u32(base_at, base);
        set_guest_u32(size_at, size);
        const kernel_result r = ordinal == k_alloc_vm ? h.call(ordinal, {base_at, 0, size_at, type, protect})
                                                      : h.call(ordinal, {base_at, size_at, type});
        return {r.eax, guest_u32(base_at), guest_u32(size_at)};
    }
    vm_result nt_alloc(uint32_t base, uint32_t size, uint32_t type) { return vm_call(k_alloc_vm, base, size, type); }
    vm_result nt_free(uint32_t base, uint32_t size, uint32_t type) { return vm_call(k_free_vm, base, size, type); }

    uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) { return h.call(ordinal, args).eax; }

    static void fill(uint32_t address, uint32_t size, uint8_t value) { memset(guest_host(address), value, size); }
    static bool all(uint32_t address, uint32_t size, uint8_t value) {
        for (uint32_t i = 0; i < size; i++)
            if (guest_host(address)[i] != value) return false;
        return true;
    }

    kernel_harness& h = kernel_harness::get();
    std::string err_;
};

TEST_F(MemoryExports, ReservationsAndCommits) {
    if (vlyn_test::ran_in_fresh_process()) return;  // sizes as a fresh heap gives them
    // Size 0, and null words that read as 0.
    EXPECT_EQ(nt_alloc(0, 0, MEM_COMMIT | MEM_RESERVE).status, k_status_invalid_page_protection);
    EXPECT_EQ(call(k_alloc_vm, {0, 0, 0, MEM_RESERVE, 4}), k_status_invalid_page_protection);
    EXPECT_EQ(call(k_alloc_vm, {0x7F000000, 0, 0, MEM_RESERVE, 4}), k_status_access_violation);

    // A reservation is a page-aligned heap block of the size asked for.
    const vm_result r = nt_alloc(0, 0x10000, MEM_RESERVE);
    ASSERT_EQ(r.status, k_status_success);
    EXPECT_EQ(r.base % 4096, 0u);
    EXPECT_GE(r.base, k_guest_heap_start);
    EXPECT_EQ(r.size, 0x10000u);
    EXPECT_EQ(xbox_HeapBlockSize(r.base), 0x10000u);
    EXPECT_TRUE(all(r.base, 0x10000, 0));

    // A commit inside it changes nothing but the protection: the range is
    // widened to whole pages.
    fill(r.base, 0x10000, 0x77);
    const vm_result c = nt_alloc(r.base + 0xFF0, 0x20, MEM_COMMIT);
    EXPECT_EQ(c.status, k_status_success);
    EXPECT_EQ(c.base, r.base);
    EXPECT_EQ(c.size, 0x2000u);
    EXPECT_TRUE(all(r.base, 0x10000, 0x77));
    EXPECT_EQ(host_page_protection(guest_host(r.base + 0x1000)), PROT_READ | PROT_WRITE);

    // A commit of memory that is no guest memory fails.
    EXPECT_EQ(nt_alloc(0xC0000000, 0x1000, MEM_COMMIT).status, k_status_no_memory);

    // A reservation the heap cannot back fails whole: no smaller range.
    const uint32_t next = g_heap_next_for_check();
    const vm_result big = nt_alloc(0, 0x7FFF0000, MEM_RESERVE);
    EXPECT_EQ(big.status, k_status_no_memory);
    EXPECT_EQ(big.base, 0u);
    EXPECT_EQ(big.size, 0x7FFF0000u);
    EXPECT_EQ(nt_alloc(0, 0x7FFF0000, MEM_RESERVE | MEM_COMMIT).status, k_status_no_memory);
    EXPECT_EQ(g_heap_next_for_check(), next);
    EXPECT_EQ(nt_free(r.base, 0, MEM_RELEASE).status, k_status_success);
}

TEST_F(MemoryExports, DecommitAndReleaseRows) {
    if (vlyn_test::ran_in_fresh_process()) return;  // sizes as a fresh heap gives them
    const vm_result r = nt_alloc(0, 0x4000, MEM_RESERVE | MEM_COMMIT);
    ASSERT_EQ(r.status, k_status_success);
    const uint32_t block = r.base;
    fill(block, 0x4000, 0xAB);

    EXPECT_EQ(nt_free(0, 0, MEM_RELEASE).status, k_status_invalid_parameter);
    EXPECT_EQ(call(k_free_vm, {0, 0, MEM_RELEASE}), k_status_invalid_parameter);

    // Decommit: the pages are zero and stay writable; the rest is kept.
    EXPECT_EQ(nt_free(block + 0x1010, 0x10, MEM_DECOMMIT).status, k_status_success);
    EXPECT_TRUE(all(block, 0x1000, 0xAB));
    EXPECT_TRUE(all(block + 0x1000, 0x1000, 0));
    EXPECT_TRUE(all(block + 0x2000, 0x2000, 0xAB));
    guest_host(block + 0x1000)[0] = 1;
    EXPECT_EQ(xbox_HeapBlockSize(block), 0x4000u) << "still allocated";
    // Size 0 at the block's start: the whole block.
    EXPECT_EQ(nt_free(block, 0, MEM_DECOMMIT).status, k_status_success);
    EXPECT_TRUE(all(block, 0x4000, 0));
    // A decommit of memory that is no guest memory fails.
    EXPECT_EQ(nt_free(0xC0000000, 0x1000, MEM_DECOMMIT).status, k_status_unsuccessful);

    // A release inside the block fails and frees nothing.
    const vm_result inside = nt_free(block + 0x1000, 0, MEM_RELEASE);
    EXPECT_EQ(inside.status, k_status_free_vm_not_at_base);
    EXPECT_EQ(inside.base, block + 0x1000);
    EXPECT_EQ(xbox_HeapBlockSize(block), 0x4000u);

    // A release of guest memory that no block starts is refused and touches
    // nothing (the addresses elsewhere: ReleasesOfWhatWasNeverAllocated).
    const uint32_t own = h.alloc(16);
    fill(own, 16, 0x3C);
    const vm_result elsewhere = nt_free(own, 0x10, MEM_RELEASE);
    EXPECT_EQ(elsewhere.status, 0xC00000A0u);
    EXPECT_EQ(elsewhere.base, own);
    EXPECT_EQ(elsewhere.size, 0x10u);
    EXPECT_TRUE(all(own, 16, 0x3C));

    // Another free type changes nothing.
    EXPECT_EQ(nt_free(block, 0x1000, 0).status, k_status_success);
    EXPECT_EQ(xbox_HeapBlockSize(block), 0x4000u);

    // A release at the start frees the block and says how much it held.
    const vm_result released = nt_free(block, 0, MEM_RELEASE);
    EXPECT_EQ(released.status, k_status_success);
    EXPECT_EQ(released.base, 0u);
    EXPECT_EQ(released.size, 0x4000u);
    EXPECT_EQ(xbox_HeapBlockSize(block), 0u);
}

// A release of what the kernel never handed out (outside guest memory, in
// a contiguous block, memory of the game's own) is refused with "memory not
// allocated" and changes nothing: neither the words nor the memory nor the
// block.
TEST_F(MemoryExports, ReleasesOfWhatWasNeverAllocated) {
    const uint32_t contiguous = call(165, {0x2000});
    ASSERT_NE(contiguous, 0u);
    fill(contiguous, 0x2000, 0x5A);
    const uint32_t own = h.alloc(64);
    fill(own, 64, 0x3C);
    struct release {
        const char* what;
        uint32_t base;
    } rows[] = {
        {"above guest RAM", 0x05000000},
        {"nothing mapped", 0xC0000000},
        {"the register aperture", 0xFD000000},
        {"the last page", 0xFFFFF000},
        {"a contiguous block's start", contiguous},
        {"inside a contiguous block", contiguous + 0x1000},
        {"the kernel's header page", k_guest_kernel_page},
        {"memory of the game's own", own},
        {"the kernel data page", k_guest_kernel_data},
    };
    for (const release& r : rows) {
        const vm_result v = nt_free(r.base, 0x1000, MEM_RELEASE);
        EXPECT_EQ(v.status, 0xC00000A0u) << r.what;
        EXPECT_EQ(v.base, r.base) << r.what;
        EXPECT_EQ(v.size, 0x1000u) << r.what;
    }
    EXPECT_EQ(xbox_ContiguousBlockSize(contiguous), 0x2000u) << "the block is still live";
    EXPECT_TRUE(all(contiguous, 0x2000, 0x5A));
    EXPECT_TRUE(all(own, 64, 0x3C));
    EXPECT_EQ(call(171, {contiguous}), 0u);

    // What the export handed out is released as before.
    const vm_result r = nt_alloc(0, 0x3000, MEM_RESERVE | MEM_COMMIT);
    ASSERT_EQ(r.status, k_status_success);
    const vm_result released = nt_free(r.base, 0, MEM_RELEASE);
    EXPECT_EQ(released.status, k_status_success);
    EXPECT_EQ(released.base, 0u);
    EXPECT_EQ(released.size, 0x3000u);
    EXPECT_EQ(nt_free(r.base, 0, MEM_RELEASE).status, 0xC00000A0u) << "a second release";
}

// A reservation the heap cannot back may be granted in the mapped RAM
// beyond the console's; that memory is never handed out again, but the
// game may release the reservation: once, at its start.
TEST(MemoryExportsAboveRam, AReservationGrantedAboveRamIsReleasedOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the RAM sizes, before the space is built
    xbox_SetTotalRam(0x2000000);                    // 32 MB for the game in a 64 MB mapping
    xbox_SetMapSize(0x4000000);
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    auto vm = [&h](uint32_t ordinal, uint32_t base, uint32_t size, uint32_t type) {
        const uint32_t base_at = h.alloc(4), size_at = h.alloc(4);
        set_guest_u32(base_at, base);
        set_guest_u32(size_at, size);
        const uint32_t status = ordinal == k_alloc_vm ? h.call(ordinal, {base_at, 0, size_at, type, 4}).eax
                                                      : h.call(ordinal, {base_at, size_at, type}).eax;
        return vm_result{status, guest_u32(base_at), guest_u32(size_at)};
    };
    const uint32_t size = 0x1100000;  // more than the 16.5 MB heap
    const vm_result r = vm(k_alloc_vm, 0, size, MEM_RESERVE);
    ASSERT_EQ(r.status, k_status_success);
    EXPECT_EQ(r.base, 0x2000000u) << "above the game's RAM";
    EXPECT_EQ(vm(k_free_vm, r.base + 0x1000, 0, MEM_RELEASE).status, k_status_free_vm_not_at_base);
    const vm_result released = vm(k_free_vm, r.base, 0, MEM_RELEASE);
    EXPECT_EQ(released.status, k_status_success);
    EXPECT_EQ(released.base, 0u);
    EXPECT_EQ(released.size, size);
    const vm_result again = vm(k_free_vm, r.base, 0, MEM_RELEASE);
    EXPECT_EQ(again.status, 0xC00000A0u);
    EXPECT_EQ(again.base, r.base);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [KERNEL] NtAllocateVirtualMemory: reserve of 17825792 granted at 0x02000000 above RAM\n"),
              std::string::npos)
        << err;
}

TEST_F(MemoryExports, QueryReportsCommittedGuestRamAndFreePagesAbove) {
    const uint32_t info = h.alloc(28);
    EXPECT_EQ(call(k_query_vm, {0x5000000, info}), k_status_success);
    const uint32_t free_page[7] = {0x5000000, 0x5000000, 0, 4096, 0x10000, 4, 0};
    for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(guest_u32(info + 4 * i), free_page[i]) << "field " << i;
    ASSERT_LT(g_xbox_code_lo, 0x01234567u);
    EXPECT_EQ(call(k_query_vm, {0x01234567, info}), k_status_success);
    const uint32_t committed[7] = {0x01234000, 0x01234000, 4, 0x4000000 - 0x01234000, 0x1000, 4, 0x20000};
    for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(guest_u32(info + 4 * i), committed[i]) << "field " << i;
    EXPECT_EQ(call(k_query_vm, {0x5000000, 0}), k_status_invalid_parameter);
    EXPECT_EQ(call(k_query_vm, {0x5000000, 0x7F000000}), k_status_access_violation);
}

TEST_F(MemoryExports, InstanceMemoryClaimsStayInTheWindowsTop) {
    const uint32_t padding = h.alloc(4);
    set_guest_u32(padding, 0xDDDD);
    EXPECT_EQ(call(168, {0x5000, padding}), 0x83FFB000u);
    EXPECT_EQ(guest_u32(padding), 0u);
    EXPECT_EQ(call(168, {0xFFFFFFFF, 0}), 0x83FE0000u);
    EXPECT_EQ(call(168, {0x20000, 0}), 0x83FE0000u);
    EXPECT_EQ(call(168, {0x100000, 0}), 0x83FE0000u) << "never inside the arena";
    EXPECT_EQ(call(168, {0x90000000, 0}), 0x83FE0000u) << "never wrapped";
    EXPECT_EQ(call(168, {0, 0}), 0x84000000u);
}

TEST_F(MemoryExports, ContiguousMemoryAndItsPinnedForm) {
    if (vlyn_test::ran_in_fresh_process()) return;  // sizes as a fresh heap gives them
    // Pinned: the range's place in the window, zeroed, a block of the arena.
    fill(0x83F00000, 0x10000, 0x99);
    const uint32_t pinned = call(166, {0x10000, 0x03F00000, 0x03F0FFFF, 0, 4});
    ASSERT_EQ(pinned, 0x83F00000u);
    EXPECT_TRUE(all(pinned, 0x10000, 0));
    EXPECT_NE(xbox_ContiguousBlockSerial(pinned), 0u);
    EXPECT_EQ(call(180, {pinned}), 0x10000u);
    EXPECT_EQ(call(166, {0x10000, 0x03F00000, 0x03F0FFFF, 0, 4}), 0u) << "the range is in use";
    EXPECT_EQ(call(171, {pinned}), 0u);
    EXPECT_EQ(xbox_ContiguousBlockSerial(pinned), 0u);

    // A pinned range outside the window, or reaching past the arena, is
    // refused and nothing is written.
    const uint32_t low = h.alloc(4096, 4096);
    fill(low, 4096, 0x42);
    EXPECT_EQ(call(166, {0x1000, low | 0x80000000, (low | 0x80000000) + 0xFFF, 0, 4}), 0u);
    EXPECT_TRUE(all(low, 4096, 0x42));
    EXPECT_EQ(call(166, {0x20000, 0x03FF0000, 0x03FFFFFF, 0, 4}), 0u);

    // The other forms: aligned, sized in pages.
    const uint32_t aligned = call(166, {0x3000, 0, 0xFFFFFFFF, 0x10000, 4});
    ASSERT_NE(aligned, 0u);
    EXPECT_EQ(aligned % 0x10000, 0u);
    EXPECT_EQ(call(180, {aligned + 0x1000}), 0x2000u);
    const uint32_t plain = call(165, {100});
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(call(180, {plain}), 4096u);
    for (uint32_t a : {aligned, plain}) call(171, {a});
    EXPECT_EQ(xbox_ContiguousBlockSerial(plain), 0u);

    // A pool block handed to the contiguous free goes back to the heap.
    const uint32_t pool = call(14, {64});
    ASSERT_NE(pool, 0u);
    EXPECT_EQ(call(171, {pool}), 0u);
    EXPECT_EQ(call(23, {pool}), 0u);
}

TEST_F(MemoryExports, PoolSystemAndKernelStackMemory) {
    if (vlyn_test::ran_in_fresh_process()) return;  // sizes as a fresh heap gives them
    const uint32_t pool = call(15, {0, 0x6C6F6F50});
    ASSERT_NE(pool, 0u);
    EXPECT_EQ(pool % 16, 0u);
    EXPECT_EQ(call(23, {pool}), 16u);
    EXPECT_EQ(call(17, {pool}), 0u);
    EXPECT_EQ(call(23, {pool}), 0u);

    EXPECT_EQ(call(167, {0, 4}), 0u);
    EXPECT_EQ(call(167, {0xF0000000, 4}), 0u);
    const uint32_t system = call(167, {5000, 4});
    ASSERT_NE(system, 0u);
    EXPECT_EQ(system % 4096, 0u);
    EXPECT_EQ(call(180, {system}), 5000u);
    call(172, {system, 5000});
    EXPECT_EQ(call(180, {system}), 0u);

    const uint32_t io = call(177, {0xFD000000, 4096, 4});
    ASSERT_NE(io, 0u);
    EXPECT_EQ(io % 4096, 0u);
    call(183, {io, 4096});
    EXPECT_EQ(xbox_HeapBlockSize(io), 0u);

    const uint32_t top = call(169, {16384, 0});
    ASSERT_NE(top, 0u);
    EXPECT_EQ(xbox_HeapBlockSize(top - 16384), 16384u);
    call(170, {top, top - 16384});
    EXPECT_EQ(xbox_HeapBlockSize(top - 16384), 0u);

    EXPECT_EQ(call(173, {0x12345678}), 0x12345678u);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("  [KERNEL] MmAllocateSystemMemory: 4026531840 bytes REFUSED"), std::string::npos) << out;
    EXPECT_NE(out.find("  [KERNEL] MmMapIoSpace: phys=0xFD000000 size=4096 \xE2\x86\x92 Xbox VA 0x"), std::string::npos)
        << out;
    ::testing::internal::CaptureStderr();
}

// A block the game made read-only and freed is handed out again writable.
TEST_F(MemoryExports, ProtectedMemoryIsWritableWhenHandedOutAgain) {
    if (vlyn_test::ran_in_fresh_process()) return;  // sizes as a fresh heap gives them
    const uint32_t block = call(167, {8192, 4});
    ASSERT_NE(block, 0u);
    call(182, {block, 8192, PAGE_READONLY});
    EXPECT_EQ(host_page_protection(guest_host(block + 4096)), PROT_READ);
    EXPECT_NE(call(179, {block}), 0u);
    EXPECT_EQ(call(179, {0}), 0u);
    call(172, {block, 8192});
    const uint32_t again = call(167, {8192, 4});
    ASSERT_EQ(again, block);
    EXPECT_EQ(host_page_protection(guest_host(block + 4096)), PROT_READ | PROT_WRITE);
    guest_host(block + 4096)[0] = 1;
    call(172, {again, 8192});

    // Device apertures are never protected.
    ASSERT_TRUE(guest_span_ok(0xFD000000, 4096));
    call(182, {0xFD000000, 4096, PAGE_NOACCESS});
    EXPECT_EQ(host_page_protection(guest_host(0xFD000000)), PROT_READ | PROT_WRITE);
}

TEST_F(MemoryExports, StatisticsAndSections) {
    const uint32_t stats = h.alloc(36);
    fill(stats, 36, 0xFF);
    EXPECT_EQ(call(181, {stats}), k_status_success);
    EXPECT_EQ(guest_u32(stats), 36u);
    EXPECT_EQ(guest_u32(stats + 4), 16384u);
    uint64_t available = 0;
    if (host_available_memory(&available) && available / 4096 > 16384) {
        EXPECT_EQ(guest_u32(stats + 8), 8192u);
    }
    for (uint32_t at = 12; at < 36; at += 4) EXPECT_EQ(guest_u32(stats + at), 0u) << "offset " << at;
    EXPECT_EQ(call(181, {0}), k_status_invalid_parameter);

    const uint32_t section = h.alloc(28);
    EXPECT_EQ(call(327, {section}), k_status_success);
    EXPECT_EQ(call(327, {section}), k_status_success);
    EXPECT_EQ(guest_u32(section + 24), 2u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(call(328, {section}), k_status_success);
    EXPECT_EQ(guest_u32(section + 24), 0u) << "never below 0";
    EXPECT_EQ(call(327, {0}), k_status_invalid_parameter);
    EXPECT_EQ(call(328, {0x7F000000}), k_status_access_violation);
}

TEST(MemoryExportLines, WithinTheBudget) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const uint32_t pool = h.call(15, {32, 0x6C6F6F50}).eax;
    const uint32_t section = h.alloc(28);
    h.call(327, {section});
    const std::string err = ::testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line, "  [KERNEL] ExAllocatePoolWithTag: size=32 tag='Pool' \xE2\x86\x92 Xbox VA 0x%08X",
             pool);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    snprintf(line, sizeof line, "  [XBE] XeLoadSection(0x%08X) refcount=1", section);
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(MemoryHostForms, HandOutAndTakeBackHostMemory) {
    struct kept {
        uint32_t given, kept;
    };
    for (kept k : {kept{1, 1},
                   {2, 2},
                   {4, 4},
                   {8, 8},
                   {0x10, 0x10},
                   {0x20, 0x20},
                   {0x40, 0x40},
                   {0x80, 4},
                   {0, 4},
                   {0x404, 4},
                   {0x202, 2}})
        EXPECT_EQ(xbox_kept_protection(k.given), k.kept) << k.given;

    uint8_t* pool = static_cast<uint8_t*>(xbox_ExAllocatePoolWithTag(100, 0));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool[99], 0);
    xbox_ExFreePool(pool);
    xbox_ExFreePool(nullptr);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(nullptr), 0u);

    // Both kinds of contiguous block go back the way they came.
    uint8_t* aligned = static_cast<uint8_t*>(xbox_MmAllocateContiguousMemoryEx(5000, 0, ~0u, 256, 4));
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    EXPECT_EQ(aligned[4999], 0);
    xbox_MmFreeContiguousMemory(aligned);
    for (void* block : {xbox_MmAllocateContiguousMemoryEx(5000, 0, ~0u, 0, 4), xbox_MmAllocateContiguousMemory(100)}) {
        ASSERT_NE(block, nullptr);
        static_cast<uint8_t*>(block)[0] = 1;
        xbox_MmFreeContiguousMemory(block);
    }

    void* system = xbox_MmAllocateSystemMemory(4096, 4);
    ASSERT_NE(system, nullptr);
    xbox_MmFreeSystemMemory(system, 4096);
    void* io = xbox_MmMapIoSpace(0xFD000000, 4096, 4);
    ASSERT_NE(io, nullptr);
    xbox_MmUnmapIoSpace(io, 4096);
    uint32_t padding = 7;
    void* instance = xbox_MmClaimGpuInstanceMemory(4096, &padding);
    EXPECT_EQ(padding, 0u);
    xbox_MmFreeSystemMemory(instance, 4096);
    uint8_t* top = static_cast<uint8_t*>(xbox_MmCreateKernelStack(16384, 0));
    ASSERT_NE(top, nullptr);
    top[-1] = 1;
    xbox_MmDeleteKernelStack(top, top - 16384);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(top), top);

    EXPECT_EQ(xbox_NtAllocateVirtualMemory(nullptr, 0, nullptr, MEM_COMMIT, 4), k_status_invalid_parameter);
    void* base = nullptr;
    size_t size = 8192;
    ASSERT_EQ(xbox_NtAllocateVirtualMemory(&base, 0, &size, MEM_COMMIT | MEM_RESERVE, 4), k_status_success);
    ASSERT_NE(base, nullptr);
    uint8_t record[48];
    size_t copied = 0;
    EXPECT_EQ(xbox_NtQueryVirtualMemory(base, record, 20, &copied), k_status_success);
    EXPECT_EQ(copied, 20u);
    EXPECT_EQ(xbox_NtQueryVirtualMemory(base, nullptr, 48, &copied), k_status_invalid_parameter);
    EXPECT_EQ(xbox_NtFreeVirtualMemory(&base, &size, MEM_RELEASE), k_status_success);
    EXPECT_EQ(base, nullptr);
}

}  // namespace
