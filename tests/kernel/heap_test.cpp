// The guest heap: its answers call by call against the plain row scan of
// heap_model.h over random requests and frees (every byte of a live block
// belonging to one allocation only, blocks zero-filled and aligned), the
// fixed answers of a fresh heap, a full table of blocks, the failure
// report, the switches, and callers on several threads at once.
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "kernel/guest_heap.h"
#include "tests/kernel/harness.h"
#include "tests/kernel/heap_model.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The rows cover the heap from its start to the bump pointer without a gap
// (an in-use row with its lead), so every freed block can merge with its
// free neighbours.
::testing::AssertionResult rows_tile(const std::vector<heap_row_view>& rows) {
    uint64_t at = k_guest_heap_start;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].address - rows[i].lead != at) return ::testing::AssertionFailure() << "a gap before row " << i;
        if (rows[i].free && rows[i].lead) return ::testing::AssertionFailure() << "free row " << i << " has a lead";
        if (i > 0 && rows[i].free && rows[i - 1].free)
            return ::testing::AssertionFailure() << "free rows " << i - 1 << " and " << i << " touch";
        at += uint64_t(rows[i].lead) + rows[i].size;
    }
    if (at != g_heap_next_for_check()) return ::testing::AssertionFailure() << "the rows end below the bump pointer";
    return ::testing::AssertionSuccess();
}

bool all_bytes(uint32_t address, uint32_t size, uint8_t value) {
    const uint8_t* p = guest_host(address);
    for (uint32_t i = 0; i < size; i++)
        if (p[i] != value) return false;
    return true;
}

// A live block of the tests: what was asked for and the byte it is filled
// with, so that a block handed out twice shows as a changed byte.
struct live_block {
    uint32_t size;
    uint8_t fill;
};

// A request as the kernel's callers make them: mostly small pool blocks,
// some pages, now and then a large block.
struct request {
    uint32_t size, alignment;
};
request random_request(std::mt19937& rng) {
    static const uint32_t alignments[] = {4, 8, 16, 16, 16, 32, 4096};
    const uint32_t kind = rng() % 100;
    uint32_t size;
    if (kind < 80)
        size = 1 + rng() % 300;
    else if (kind < 97)
        size = 1024 + rng() % 20000;
    else
        size = 65536 + rng() % 400000;
    return {size, alignments[rng() % (sizeof alignments / sizeof alignments[0])]};
}

TEST(GuestHeap, AnswersAsTheRowScanDoesAndNoByteHasTwoOwners) {
    if (vlyn_test::ran_in_fresh_process()) return;  // checks every row at every call
    setenv("RECOMP_HEAP_CHECK", "1", 1);
    kernel_harness::get();
    heap_model model(xbox_heap_end());
    model.rows = heap_rows();
    model.next = g_heap_next_for_check();

    std::mt19937 rng(19);
    std::map<uint32_t, live_block> live;
    uint64_t live_bytes = 0;
    ::testing::internal::CaptureStderr();
    for (int step = 0; step < 12000; step++) {
        const bool grow = live.empty() || (live_bytes < (12u << 20) && rng() % 100 < 55);
        if (grow) {
            const request r = random_request(rng);
            const uint32_t expected = model.alloc(r.size, r.alignment);
            const uint32_t got = xbox_HeapAlloc(r.size, r.alignment);
            ASSERT_EQ(got, expected) << "step " << step << ": " << r.size << " bytes aligned " << r.alignment;
            if (!got) continue;
            const uint32_t size = r.size < 16 ? 16 : r.size;
            ASSERT_EQ(got % r.alignment, 0u) << "step " << step;
            ASSERT_GE(got, k_guest_heap_start);
            ASSERT_LE(uint64_t(got) + size, xbox_heap_end());
            ASSERT_TRUE(all_bytes(got, xbox_HeapBlockSize(got), 0)) << "step " << step << ": not zero-filled";
            // Its neighbours in the map must lie outside it.
            auto after = live.lower_bound(got);
            if (after != live.end()) {
                ASSERT_GE(after->first, uint64_t(got) + size) << "step " << step;
            }
            if (after != live.begin()) {
                auto before = std::prev(after);
                ASSERT_LE(uint64_t(before->first) + before->second.size, got) << "step " << step;
            }
            const uint8_t fill = uint8_t(1 + step % 255);
            memset(guest_host(got), fill, size);
            live[got] = live_block{size, fill};
            live_bytes += size;
        } else {
            auto it = live.begin();
            std::advance(it, long(rng() % live.size()));
            ASSERT_TRUE(all_bytes(it->first, it->second.size, it->second.fill))
                << "step " << step << ": block 0x" << std::hex << it->first << " was written by another owner";
            ASSERT_EQ(xbox_HeapBlockSize(it->first + it->second.size / 2),
                      model.block_size(it->first + it->second.size / 2));
            // Now and then a free of an address that starts no block.
            if (rng() % 8 == 0) {
                xbox_HeapFree(it->first + 4);
                model.free(it->first + 4);
            }
            xbox_HeapFree(it->first);
            model.free(it->first);
            live_bytes -= it->second.size;
            live.erase(it);
        }
        if (step % 500 == 0) {
            const std::vector<heap_row_view> rows = heap_rows();
            ASSERT_TRUE(same_rows(rows, model.rows)) << "step " << step;
            ASSERT_EQ(g_heap_next_for_check(), model.next) << "step " << step;
            ASSERT_TRUE(rows_tile(rows)) << "step " << step;
        }
    }
    for (auto& [address, block] : live) {
        ASSERT_TRUE(all_bytes(address, block.size, block.fill));
        xbox_HeapFree(address);
        model.free(address);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same_rows(heap_rows(), model.rows));
    EXPECT_EQ(g_heap_next_for_check(), model.next);
    EXPECT_TRUE(heap_rows().empty()) << "everything freed merges back";
    EXPECT_EQ(g_heap_next_for_check(), k_guest_heap_start);
}

TEST(GuestHeap, AFreshHeapGivesTheFixedAnswers) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ASSERT_EQ(g_heap_next_for_check(), 0x00F80000u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(20, 16), 0x00F80000u);
    const uint32_t second = xbox_HeapAlloc(20, 16);
    EXPECT_EQ(second, 0x00F80020u);

    // The first keeps the 20 bytes asked for; the 12 bytes its end leaves
    // before the next 16 go with the second.
    EXPECT_EQ(xbox_HeapBlockSize(0x00F80000), 20u);
    EXPECT_EQ(xbox_HeapBlockSize(second), 20u);

    // Freeing the last block lowers the bump pointer (with the gap before
    // it): the same request is served at the same place again.
    xbox_HeapFree(second);
    EXPECT_EQ(g_heap_next_for_check(), 0x00F80014u);
    EXPECT_EQ(xbox_HeapAlloc(20, 16), second);

    // A free row of 64 bytes at a 16-aligned address: 48 bytes split it
    // into 48 in use and 16 free; 50 bytes take it whole.
    const uint32_t row = xbox_HeapAlloc(64, 16);
    const uint32_t keep = xbox_HeapAlloc(16, 16);
    xbox_HeapFree(row);
    EXPECT_EQ(xbox_HeapAlloc(48, 16), row);
    EXPECT_EQ(xbox_HeapBlockSize(row), 48u);
    EXPECT_EQ(xbox_HeapBlockSize(row + 10), 38u);
    xbox_HeapFree(row);
    EXPECT_EQ(xbox_HeapAlloc(50, 16), row);
    EXPECT_EQ(xbox_HeapBlockSize(row), 64u);
    EXPECT_EQ(xbox_HeapBlockSize(keep + 16), 0u);
    EXPECT_EQ(xbox_HeapBlockSize(0), 0u);

    // A request smaller than 16 bytes takes 16, an alignment under 4 is 4.
    const uint32_t tiny = xbox_HeapAlloc(1, 1);
    EXPECT_EQ(tiny % 4, 0u);
    EXPECT_EQ(xbox_HeapBlockSize(tiny), 16u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [HEAP] #1: size=20 align=16 \xE2\x86\x92 0x00F80000..0x00F80014 (used 20/"),
              std::string::npos)
        << err;
}

// A row whose start is off the alignment asked for: the block starts
// aligned, and the gap before it belongs to it, not to the block before.
TEST(GuestHeap, AReusedRowKeepsTheAlignmentAskedFor) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const uint32_t first = xbox_HeapAlloc(100, 16);
    const uint32_t fence = xbox_HeapAlloc(16, 16);
    xbox_HeapFree(first);
    ASSERT_EQ(xbox_HeapAlloc(23, 16), first);  // leaves a free row at first + 23
    const uint32_t aligned = xbox_HeapAlloc(40, 16);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(aligned, first + 32);
    EXPECT_EQ(xbox_HeapBlockSize(aligned), 40u);
    EXPECT_EQ(xbox_HeapBlockSize(first), 23u) << "the block before keeps its size";
    EXPECT_EQ(xbox_HeapBlockSize(first + 23), 0u) << "the gap is no part of either block as the game sees them";
    EXPECT_TRUE(rows_tile(heap_rows()));
    for (uint32_t a : {aligned, first, fence}) xbox_HeapFree(a);
    EXPECT_TRUE(heap_rows().empty());
    EXPECT_EQ(g_heap_next_for_check(), first);
}

// What the game asks the size of a pool block or an allocation is the size
// it asked for (16 at least), wherever the alignment left a gap of under 16
// bytes beside it.
TEST(GuestHeap, SizeQueriesAnswerTheSizeAskedFor) {
    if (vlyn_test::ran_in_fresh_process()) return;  // blocks of a fresh heap's end
    kernel_harness& h = kernel_harness::get();
    constexpr uint32_t k_pool = 14, k_pool_tag = 15, k_pool_free = 17, k_pool_size = 23, k_allocation_size = 180;
    struct step {
        uint32_t size;  // a pool block of this size; 0 frees the step's block `freed`
        size_t freed;
    };
    struct sizes_case {
        const char* what;
        std::vector<step> steps;
    };
    const std::vector<sizes_case> cases = {
        {"two 20-byte blocks, 12 bytes apart", {{20, 0}, {20, 0}}},
        {"under 16 bytes is 16", {{4, 0}, {1, 0}, {20, 0}}},
        {"a freed row taken again, a 9-byte gap before the second", {{100, 0}, {16, 0}, {0, 0}, {23, 0}, {40, 0}}},
        {"a freed block with its gap taken again", {{20, 0}, {52, 0}, {52, 0}, {0, 1}, {36, 0}}},
    };
    ::testing::internal::CaptureStderr();
    for (const sizes_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> blocks, asked;
        for (const step& st : c.steps) {
            if (st.size == 0) {
                h.call(k_pool_free, {blocks[st.freed]});
                blocks[st.freed] = 0;
                continue;
            }
            const uint32_t b =
                blocks.size() % 2 ? h.call(k_pool_tag, {st.size, 0x6C6F6F50}).eax : h.call(k_pool, {st.size}).eax;
            ASSERT_NE(b, 0u);
            EXPECT_EQ(b % 16, 0u);
            blocks.push_back(b);
            asked.push_back(st.size < 16 ? 16 : st.size);
        }
        for (size_t i = 0; i < blocks.size(); i++) {
            if (!blocks[i]) continue;
            EXPECT_EQ(h.call(k_pool_size, {blocks[i]}).eax, asked[i]) << "block " << i;
            EXPECT_EQ(h.call(k_allocation_size, {blocks[i]}).eax, asked[i]) << "block " << i;
        }
        EXPECT_TRUE(rows_tile(heap_rows()));
        for (uint32_t b : blocks)
            if (b) h.call(k_pool_free, {b});
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(GuestHeap, AFullTableFailsTheAllocationInsteadOfLosingTheBlock) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    std::vector<uint32_t> blocks;
    for (size_t rows = heap_rows().size(); rows < k_heap_max_rows; rows++) {
        const uint32_t a = xbox_HeapAlloc(16, 4);
        ASSERT_NE(a, 0u);
        blocks.push_back(a);
    }
    EXPECT_EQ(xbox_HeapAlloc(16, 4), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [the heap's table of blocks is full]"), std::string::npos) << err.substr(err.size() - 400);

    // A freed block in the middle is reused at once; two merged free a row
    // for the bump pointer.
    const uint32_t middle = blocks[blocks.size() / 2];
    xbox_HeapFree(middle);
    EXPECT_EQ(xbox_HeapAlloc(16, 4), middle);
    xbox_HeapFree(blocks[10]);
    xbox_HeapFree(blocks[11]);
    const uint32_t fresh = xbox_HeapAlloc(100, 4);
    EXPECT_NE(fresh, 0u);
    EXPECT_EQ(xbox_HeapBlockSize(fresh), 100u);
}

TEST(GuestHeap, TheFirstFailureCountsTheLiveBlocksBySize) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kernel_harness::get();
    for (int i = 0; i < 3; i++) ASSERT_NE(xbox_HeapAlloc(512 * 1024, 16), 0u);
    const uint32_t esp = g_esp;
    g_esp = 0x00F7F000;
    set_guest_u32(g_esp, 0x00011234);
    set_guest_u32(g_esp + 4, 0x12345678);
    set_guest_u32(g_esp + 8, 0x001C3FFF);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(0xF0000000, 16), 0u);
    EXPECT_EQ(xbox_HeapAlloc(0xF0000000, 16), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    g_esp = esp;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"xbox_HeapAlloc: cannot serve 4026531840 bytes (0xF0000000) at 0x01100000 align 16 -- used 1572864/*",
              "  request exceeds the whole heap: corrupt size. Guest callers:", "    [esp+000] 00011234",
              "    [esp+008] 001C3FFF", "  [HEAP] 3 live blocks of 524288 bytes (1536 KB)",
              "xbox_HeapAlloc: cannot serve 4026531840 bytes*"}))
        << err;
    EXPECT_EQ(err.find("live blocks of"), err.rfind("live blocks of")) << "only at the first failure";
}

TEST(GuestHeap, WithoutReuseEveryRequestBumps) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_HEAP_NO_REUSE", "", 1);
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const uint32_t a = xbox_HeapAlloc(64, 16);
    xbox_HeapAlloc(64, 16);
    xbox_HeapFree(a);
    EXPECT_GT(xbox_HeapAlloc(64, 16), a);
    ::testing::internal::GetCapturedStderr();
}

// Thread creation and start-up call the heap without the guest lock.
TEST(GuestHeap, CallersOnSeveralThreadsNeverShareABlock) {
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::vector<int> faults(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &faults] {
            std::mt19937 rng(uint32_t(t + 1));
            std::vector<std::pair<uint32_t, uint32_t>> mine;
            const uint8_t fill = uint8_t(0x10 + t);
            for (int i = 0; i < 3000; i++) {
                if (mine.size() < 40 && rng() % 3 != 0) {
                    const uint32_t size = 16 + rng() % 2000;
                    const uint32_t a = xbox_HeapAlloc(size, 16);
                    if (!a) continue;
                    if (!all_bytes(a, size, 0)) faults[size_t(t)]++;
                    memset(guest_host(a), fill, size);
                    mine.push_back({a, size});
                } else if (!mine.empty()) {
                    const size_t k = rng() % mine.size();
                    if (!all_bytes(mine[k].first, mine[k].second, fill)) faults[size_t(t)]++;
                    xbox_HeapFree(mine[k].first);
                    mine.erase(mine.begin() + long(k));
                }
            }
            for (auto& [a, size] : mine) xbox_HeapFree(a);
        });
    }
    for (std::thread& th : threads) th.join();
    ::testing::internal::GetCapturedStderr();
    for (int t = 0; t < 4; t++) EXPECT_EQ(faults[size_t(t)], 0) << "thread " << t;
}

}  // namespace
