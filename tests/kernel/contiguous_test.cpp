// The contiguous arena: random requests and frees with no byte owned twice
// and the table tiling the window up to the bump pointer; pages, the
// alignment rule, the refusals at the window's edges, serials, merging,
// pinned claims and the switches.
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "kernel/contiguous.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<contig_row_view> contig_rows() {
    std::vector<contig_row_view> rows(k_contig_max_rows);
    rows.resize(xbox_contig_rows(rows.data(), rows.size()));
    return rows;
}

// The kernel's fake executable header, which the game reads, inside the
// window.
constexpr uint32_t k_header = k_guest_kernel_page, k_header_end = k_guest_kernel_page + 4096;

// The rows tile [0x80000000, next) in order but for the header's page, no
// two free rows touch, and the last row is in use; free rows carry no
// serial.
::testing::AssertionResult table_tiles() {
    const std::vector<contig_row_view> rows = contig_rows();
    const contig_stats s = xbox_contig_stats();
    uint64_t at = k_contig_base;
    for (size_t i = 0; i < rows.size(); i++) {
        const contig_row_view& r = rows[i];
        if (at == k_header) at = k_header_end;
        if (r.address != at)
            return ::testing::AssertionFailure() << "row " << i << " does not start where row " << i - 1 << " ends";
        if (r.size == 0 || r.size % 4096) return ::testing::AssertionFailure() << "row " << i << " size " << r.size;
        if (r.free && r.serial) return ::testing::AssertionFailure() << "free row " << i << " has a serial";
        if (r.free && i > 0 && rows[i - 1].free && rows[i - 1].address + rows[i - 1].size == r.address)
            return ::testing::AssertionFailure() << "rows " << i - 1 << " and " << i << " are both free";
        at += r.size;
    }
    if (at != s.next)
        return ::testing::AssertionFailure() << "the rows end at 0x" << std::hex << at << ", next is 0x" << s.next;
    if (!rows.empty() && rows.back().free) return ::testing::AssertionFailure() << "the last row is free";
    return ::testing::AssertionSuccess();
}

// The header page as the address space laid it out: zero but for the new
// header's offset at +0x3C.
::testing::AssertionResult header_intact() {
    if (!g_kernel_memory) return ::testing::AssertionFailure() << "no header page";
    for (uint32_t at = k_header; at < k_header_end; at += 4) {
        const uint32_t want = at == k_header + 0x3C ? 0x80 : 0;
        if (guest_u32(at) != want)
            return ::testing::AssertionFailure()
                   << "the header's word at +0x" << std::hex << at - k_header << " is 0x" << guest_u32(at);
    }
    return ::testing::AssertionSuccess();
}

bool all_bytes(uint32_t address, uint32_t size, uint8_t value) {
    const uint8_t* p = guest_host(address);
    for (uint32_t i = 0; i < size; i += 509)
        if (p[i] != value) return false;
    return p[size - 1] == value;
}

TEST(ContiguousArena, RandomRequestsNeverShareAByte) {
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    std::mt19937 rng(165);
    struct block {
        uint32_t length, serial;
        uint8_t fill;
    };
    std::map<uint32_t, block> live;
    uint32_t last_serial = xbox_contig_stats().serial;
    for (int step = 0; step < 3000; step++) {
        if (live.size() < 300 && (live.empty() || rng() % 100 < 55)) {
            const uint32_t size = 1 + rng() % 160000;
            const uint32_t alignment = rng() % 4 == 0 ? 4096u << (rng() % 6) : 0;
            const uint32_t a = xbox_ContiguousAlloc(size, alignment);
            ASSERT_NE(a, 0u) << "step " << step;
            const uint32_t length = (size + 4095) & ~4095u;
            ASSERT_EQ(a % (alignment > 4096 ? alignment : 4096), 0u);
            ASSERT_LE(uint64_t(a) + length, k_contig_end);
            ASSERT_TRUE(a >= k_header_end || a + length <= k_header) << "step " << step << ": the header's page";
            ASSERT_EQ(xbox_ContiguousBlockSize(a), length);
            ASSERT_TRUE(all_bytes(a, length, 0)) << "step " << step;
            const uint32_t serial = xbox_ContiguousBlockSerial(a + length - 1);
            ASSERT_GT(serial, last_serial) << "serials only grow";
            last_serial = serial;
            auto after = live.lower_bound(a);
            if (after != live.end()) {
                ASSERT_GE(after->first, uint64_t(a) + length);
            }
            if (after != live.begin()) {
                ASSERT_LE(uint64_t(std::prev(after)->first) + std::prev(after)->second.length, a);
            }
            const uint8_t fill = uint8_t(1 + step % 250);
            memset(guest_host(a), fill, length);
            live[a] = block{length, serial, fill};
        } else {
            auto it = live.begin();
            std::advance(it, long(rng() % live.size()));
            ASSERT_TRUE(all_bytes(it->first, it->second.length, it->second.fill)) << "step " << step;
            ASSERT_EQ(xbox_ContiguousBlockSerial(it->first), it->second.serial);
            ASSERT_EQ(xbox_ContiguousFree(it->first), 1);
            ASSERT_EQ(xbox_ContiguousBlockSerial(it->first), 0u);
            live.erase(it);
        }
        if (step % 100 == 0) {
            ASSERT_TRUE(table_tiles()) << "step " << step;
            ASSERT_TRUE(header_intact()) << "step " << step;
        }
    }
    for (auto& [a, b] : live) ASSERT_EQ(xbox_ContiguousFree(a), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(table_tiles());
    EXPECT_TRUE(header_intact());
}

TEST(ContiguousArena, PagesAlignmentSerialsAndFrees) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    // One byte takes a page; an alignment that is no power of two is 4,096.
    const uint32_t a = xbox_ContiguousAlloc(1, 0);
    EXPECT_EQ(a, 0x80000000u);
    EXPECT_EQ(xbox_ContiguousBlockSize(a), 4096u);
    EXPECT_EQ(xbox_ContiguousAllocatedBytes(), 4096u);
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0x3000), 0x80001000u);
    // 0x80010000 is the header's page: the block goes to the next 64 KB.
    const uint32_t big = xbox_ContiguousAlloc(8192, 0x10000);
    EXPECT_EQ(big, 0x80020000u) << "the gap before it is free rows around the header's page";
    EXPECT_EQ(xbox_ContiguousBlockSerial(0x80002000), 0u);

    // Freed and handed out again at the same address: a larger serial.
    const uint32_t serial = xbox_ContiguousBlockSerial(0x80001FFF);
    EXPECT_EQ(xbox_ContiguousFree(0x80001000), 1);
    EXPECT_EQ(xbox_ContiguousAlloc(100, 0), 0x80001000u) << "the first of the two best fits";
    EXPECT_GT(xbox_ContiguousBlockSerial(0x80001000), serial);

    // Frees: outside the window nothing; inside a block but not at its
    // start, or in a free row, a 1 and a message; beyond the rows, and in
    // the header's page, 0.
    EXPECT_EQ(xbox_ContiguousFree(0x7FFFF000), 0);
    EXPECT_EQ(xbox_ContiguousFree(0x84000000), 0);
    EXPECT_EQ(xbox_ContiguousFree(big + 4096), 1);
    EXPECT_EQ(xbox_ContiguousFree(0x80004000), 1);
    EXPECT_EQ(xbox_ContiguousFree(0x80100000), 0);
    EXPECT_EQ(xbox_ContiguousFree(k_header), 0);
    EXPECT_EQ(xbox_ContiguousBlockSize(big + 4096), 4096u) << "still live";
    EXPECT_TRUE(table_tiles());

    // Freeing everything merges the rows and lowers the bump pointer, over
    // the header's page too; the high-water mark stays.
    for (uint32_t b : {0x80001000u, a, big}) EXPECT_EQ(xbox_ContiguousFree(b), 1);
    EXPECT_TRUE(contig_rows().empty());
    EXPECT_EQ(xbox_contig_stats().next, 0x80000000u);
    EXPECT_EQ(xbox_ContiguousAllocatedBytes(), 0x22000u);
    EXPECT_TRUE(header_intact());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find(
            "  [CONTIG] alloc 0x80000000 4096 bytes -- live 4 KB, high-water 4 KB, 1 allocs (0 reused) 0 frees, 1 blocks"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("  [CONTIG] free of 0x80021000: not the start of a live block"), std::string::npos) << err;
    EXPECT_NE(err.find("  [CONTIG] alloc (reused) 0x80001000 4096 bytes"), std::string::npos) << err;
}

TEST(ContiguousArena, TheWindowsEdges) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    // The arena ends 128 KB below the window's end: the whole window is
    // refused as exhausted, more than the window as too large.
    EXPECT_EQ(xbox_ContiguousAlloc(0x4000000, 0), 0u);
    EXPECT_EQ(xbox_ContiguousAlloc(0x4000001, 0), 0u);
    // The header's page splits the arena: nothing spans it.
    EXPECT_EQ(xbox_ContiguousAlloc(k_contig_end - k_contig_base, 0), 0u);
    const uint32_t below = xbox_ContiguousAlloc(k_header - k_contig_base, 0);
    EXPECT_EQ(below, k_contig_base);
    const uint32_t above = xbox_ContiguousAlloc(k_contig_end - k_header_end, 0);
    EXPECT_EQ(above, k_header_end);
    EXPECT_EQ(xbox_ContiguousAlloc(1, 0), 0u);
    EXPECT_NE(xbox_ContiguousBlockSerial(k_contig_end - 1), 0u);
    EXPECT_EQ(xbox_ContiguousBlockSerial(k_contig_end), 0u);
    EXPECT_EQ(xbox_ContiguousBlockSize(k_contig_end - 4096), 4096u);
    EXPECT_EQ(xbox_ContiguousBlockSerial(k_header), 0u);
    EXPECT_EQ(xbox_ContiguousBlockSize(k_header + 0x3C), 0u);
    EXPECT_EQ(xbox_ContiguousAllocatedBytes(), k_contig_end - k_contig_base);
    EXPECT_EQ(xbox_ContiguousFree(above), 1);
    EXPECT_EQ(xbox_ContiguousFree(below), 1);
    EXPECT_TRUE(contig_rows().empty());
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0), k_contig_base);
    EXPECT_EQ(xbox_ContiguousAlloc(k_contig_end - k_header_end, 8192), 0u) << "aligned past the end";
    EXPECT_EQ(xbox_ContiguousAlloc(k_contig_end - k_header_end, 0), k_header_end);
    EXPECT_EQ(xbox_ContiguousAlloc(k_header - k_contig_base - 4096, 0), k_contig_base + 4096)
        << "the free row below the header's page";
    EXPECT_TRUE(table_tiles());
    EXPECT_TRUE(header_intact());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err,
        {"  [CONTIG] arena exhausted (67108864 requested, 0 of 67108864 used; 0 KB live, 0 allocs 0 frees, 0 blocks)",
         "  [CONTIG] refused 67108865 bytes: larger than the window",
         "  [CONTIG] arena exhausted (66977792 requested, 0 of 67108864 used; 0 KB live, 0 allocs 0 frees, 0 blocks)",
         "  [CONTIG] arena exhausted (4096 requested, 66977792 of 67108864 used; 65404 KB live, 2 allocs 0 frees, 2 blocks)"}))
        << err;
}

// The kernel's fake executable header lies inside the window; the game
// reads it, so no contiguous allocation may hand its page out, however the
// requests fall around it.
TEST(ContiguousArena, TheKernelHeaderPageIsNeverHandedOut) {
    if (vlyn_test::ran_in_fresh_process()) return;  // addresses of a fresh arena
    kernel_harness& h = kernel_harness::get();
    ASSERT_TRUE(header_intact());
    constexpr uint32_t k_alloc = 165, k_alloc_ex = 166, k_free = 171;
    struct request {
        uint32_t size, alignment;  // alignment 0: MmAllocateContiguousMemory
        uint32_t want;
    };
    struct layout {
        const char* what;
        std::vector<request> requests;
    };
    std::vector<request> pages;
    for (uint32_t i = 0; i < 16; i++) pages.push_back({4096, 0, 0x80000000 + 4096 * i});
    pages.push_back({4096, 0, k_header_end});
    const std::vector<layout> layouts = {
        {"64 KB, then a page", {{0x10000, 0, 0x80000000}, {4096, 0, k_header_end}}},
        {"page after page", pages},
        {"a block that would span it", {{0x8000, 0, 0x80000000}, {0x10000, 0, k_header_end}, {0x8000, 0, 0x80008000}}},
        {"aligned to its address",
         {{4096, 0x10000, 0x80000000}, {4096, 0x10000, 0x80020000}, {0x1000, 0x1000, 0x80001000}}},
    };
    ::testing::internal::CaptureStderr();
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<uint32_t> blocks;
        for (const request& r : l.requests) {
            const uint32_t a = r.alignment ? h.call(k_alloc_ex, {r.size, 0, 0xFFFFFFFF, r.alignment, 4}).eax
                                           : h.call(k_alloc, {r.size}).eax;
            EXPECT_EQ(a, r.want);
            if (!a) continue;
            memset(guest_host(a), 0xFF, r.size);  // the title fills its block
            blocks.push_back(a);
        }
        EXPECT_TRUE(header_intact());
        EXPECT_TRUE(table_tiles());
        for (uint32_t a : blocks) h.call(k_free, {a});
        EXPECT_TRUE(contig_rows().empty()) << "everything given back";
    }
    // Nor can the game pin memory over it.
    EXPECT_FALSE(xbox_ContiguousClaim(k_header, 4096));
    EXPECT_FALSE(xbox_ContiguousClaim(k_header - 4096, 0x2000));
    EXPECT_EQ(h.call(k_alloc_ex, {0x2000, 0x0000F000, 0x00010FFF, 0, 4}).eax, 0u) << "pinned over the header";
    EXPECT_TRUE(xbox_ContiguousClaim(k_header_end, 4096));
    EXPECT_TRUE(header_intact());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [CONTIG] pinned 0x80010000 (4096 bytes) refused: it holds the kernel's header page"),
              std::string::npos)
        << err;
}

TEST(ContiguousArena, AClaimedRangeIsABlockOfItsOwn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const uint32_t first = xbox_ContiguousAlloc(4096, 0);
    // Beyond the bump pointer: the gap becomes a free row.
    memset(guest_host(0x83F00000), 0x5A, 0x10000);
    EXPECT_TRUE(xbox_ContiguousClaim(0x83F00000, 0x10000));
    EXPECT_TRUE(all_bytes(0x83F00000, 0x10000, 0));
    EXPECT_EQ(xbox_ContiguousBlockSize(0x83F00000), 0x10000u);
    EXPECT_NE(xbox_ContiguousBlockSerial(0x83F0FFFF), 0u);
    EXPECT_FALSE(xbox_ContiguousClaim(0x83F08000, 0x1000)) << "inside a live block";
    // Inside the free gap: carved out of it.
    EXPECT_TRUE(xbox_ContiguousClaim(0x80100800, 0x1000));
    EXPECT_EQ(xbox_ContiguousBlockSize(0x80100000), 0x2000u) << "whole pages";
    EXPECT_FALSE(xbox_ContiguousClaim(0x83FF0000, 0x1000)) << "the instance memory is no part of the arena";
    EXPECT_FALSE(xbox_ContiguousClaim(0x00001000, 0x1000));
    EXPECT_TRUE(table_tiles());
    // Requests do not land on a claimed range, and a claim can be freed.
    const uint32_t next = xbox_ContiguousAlloc(0x100000, 0);
    EXPECT_TRUE(next >= 0x80102000 || next + 0x100000 <= 0x80100000);
    EXPECT_EQ(xbox_ContiguousFree(0x83F00000), 1);
    EXPECT_EQ(xbox_ContiguousBlockSerial(0x83F00000), 0u);
    for (uint32_t b : {first, 0x80100000u, next}) EXPECT_EQ(xbox_ContiguousFree(b), 1);
    EXPECT_TRUE(table_tiles());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [CONTIG] pinned 0x83F08000 (4096 bytes) refused: it overlaps a live block"),
              std::string::npos)
        << err;
}

TEST(ContiguousArena, WithoutGapsTheAlignmentGapIsNeverReused) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_CONTIG_NOGAPS", "", 1);
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    xbox_ContiguousAlloc(4096, 0);
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0x10000), 0x80020000u) << "past the header's page";
    EXPECT_NE(xbox_ContiguousBlockSerial(0x80001000), 0u) << "the gap is in use";
    EXPECT_NE(xbox_ContiguousBlockSerial(k_header_end), 0u) << "on both sides of the header's page";
    EXPECT_EQ(xbox_ContiguousBlockSerial(k_header), 0u);
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0), 0x80021000u);
    EXPECT_TRUE(table_tiles());
    ::testing::internal::GetCapturedStderr();
}

TEST(ContiguousArena, WithoutReuseAFreeOnlyCounts) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_CONTIG_NOREUSE", "", 1);
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const uint32_t a = xbox_ContiguousAlloc(4096, 0);
    const uint32_t serial = xbox_ContiguousBlockSerial(a);
    EXPECT_EQ(xbox_ContiguousFree(a), 1);
    EXPECT_EQ(xbox_ContiguousBlockSerial(a), serial);
    EXPECT_EQ(xbox_contig_stats().frees, 1u);
    EXPECT_EQ(xbox_contig_stats().live, 4096u);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
