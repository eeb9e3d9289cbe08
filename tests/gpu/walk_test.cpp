// The push-buffer walk: one table of streams built with pbuild, each with
// the executor's calls it must make and the jump target it must return;
// the caps (4 MB, the word count, 64 followed jumps); the switches that
// change the road (RECOMP_PB_NOCALL, RECOMP_PB_SCAN with its inventory);
// addresses that lead out of the mapped contiguous window, and pages the
// game protected; the DMA rule.
#include "gpu/pb_walk.h"
#include "core/guest_span.h"
#include "kernel/contiguous.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tools/pbuild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using namespace gpu_test;

const bool k_switches = [] {
    setenv("RECOMP_PB_EXEC", "", 1);
    return true;
}();

constexpr uint32_t k_at = 0x80200000;  // where the streams are placed

struct call {
    uint32_t subchannel, method, parameter;
    bool operator==(const call&) const = default;
};
std::ostream& operator<<(std::ostream& o, const call& c) {
    return o << "{" << c.subchannel << ", 0x" << std::hex << c.method << ", 0x" << c.parameter << std::dec << "}";
}
std::vector<call> s_calls;
std::vector<uint32_t> s_index_runs;  // the counts of the bulk runs
void record(uint32_t s, uint32_t m, uint32_t p) { s_calls.push_back({s, m, p}); }
void record_indices(uint32_t s, uint32_t m, const uint32_t* words, uint32_t n) {
    s_index_runs.push_back(n);
    for (uint32_t i = 0; i < n; i++) s_calls.push_back({s, m, words[i]});
}
const nv2a_pb_executor k_recorder = {record, record_indices};

pb_stream put_stream(const pbuild& b, uint32_t at = k_at) {
    const pb_stream s = b.place(at);
    const std::vector<uint8_t> image = s.image();
    for (size_t i = 0; i + 3 < image.size(); i += 4)
        put(at + uint32_t(i), uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 |
                                  uint32_t(image[i + 3]) << 24);
    return s;
}

struct Walk : ::testing::Test {
    void SetUp() override {
        space();
        nv2a_pb_set_executor(&k_recorder);
        s_calls.clear();
        s_index_runs.clear();
    }
    void TearDown() override { nv2a_pb_set_executor(nullptr); }
};

struct walk_case {
    const char* what;
    pbuild stream;
    uint32_t end_words;  // the segment's end, in words from its start (0: the stream's end)
    std::vector<call> calls;
    uint32_t target;  // what the walk returns (a label's address when `to` is set)
    std::string to;
};

TEST_F(Walk, StreamsAndWhatTheExecutorSees) {
    const std::vector<walk_case> cases = {
        {"an increasing header of three at 0x1B00",
         pbuild().method(0, 0x1B00, {1, 2, 3}),
         0,
         {{0, 0x1B00, 1}, {0, 0x1B04, 2}, {0, 0x1B08, 3}},
         0,
         ""},
        {"the same, non-increasing",
         pbuild().nonincr(0, 0x1B00, {1, 2, 3}),
         0,
         {{0, 0x1B00, 1}, {0, 0x1B00, 2}, {0, 0x1B00, 3}},
         0,
         ""},
        {"a header of count 0, then one of subchannel 5",
         pbuild().method(0, 0x300, {}).method(5, 0x200, {7}),
         0,
         {{5, 0x200, 7}},
         0,
         ""},
        {"a jump ends the segment with its target",
         pbuild().method(0, 0x300, {1}).jump("there").method(0, 0x304, {2}).label("there").method(0, 0x308, {3}),
         0,
         {{0, 0x300, 1}},
         0,
         "there"},
        {"an old jump ends it too", pbuild().old_jump("there").method(0, 0x304, {2}).label("there"), 0, {}, 0, "there"},
        {"a call resumes after the call word",
         pbuild().call("sub").method(0, 0x304, {2}).jump("end").label("sub").method(0, 0x300, {1}).ret().label("end"),
         0,
         {{0, 0x300, 1}, {0, 0x304, 2}},
         0,
         "end"},
        {"a callee that jumps is followed",
         pbuild()
             .call("sub")
             .method(0, 0x30C, {4})
             .jump("end")
             .label("sub")
             .method(0, 0x300, {1})
             .jump("more")
             .label("more")
             .method(0, 0x304, {2})
             .ret()
             .label("end"),
         0,
         {{0, 0x300, 1}, {0, 0x304, 2}, {0, 0x30C, 4}},
         0,
         "end"},
        {"a call inside a call is ignored",
         pbuild()
             .call("one")
             .jump("end")
             .label("one")
             .method(0, 0x300, {1})
             .call("two")
             .method(0, 0x304, {2})
             .ret()
             .label("two")
             .method(0, 0x308, {3})
             .ret()
             .label("end"),
         0,
         {{0, 0x300, 1}, {0, 0x304, 2}},
         0,
         "end"},
        {"a return outside a call is skipped", pbuild().ret().method(0, 0x300, {1}), 0, {{0, 0x300, 1}}, 0, ""},
        {"a non-increasing 0x1808 run crossing the end hands over what starts before it",
         pbuild().nonincr(0, 0x1808, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
         7,
         {{0, 0x1808, 10}, {0, 0x1808, 11}, {0, 0x1808, 12}, {0, 0x1808, 13}, {0, 0x1808, 14}, {0, 0x1808, 15}},
         0,
         ""},
        {"an increasing header crossing the end stops there too",
         pbuild().method(0, 0x300, {1, 2, 3, 4}),
         3,
         {{0, 0x300, 1}, {0, 0x304, 2}},
         0,
         ""},
        {"words that match two forms, in the Part's order",
         pbuild().words({0x00020004, 0x00010000, 0x00000003}).method(0, 0x300, {1}).word(0x20000005),
         0,
         {{0, 0x300, 1}},
         0x20000004,
         ""},
        {"a jump's bits 31..29 make it no header",
         pbuild().word(0x2000ABC0).method(0, 0x300, {1}),
         0,
         {},
         0x0000ABC0,
         ""},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.what);
        s_calls.clear();
        const pb_stream s = put_stream(c.stream);
        const uint32_t end = c.end_words ? s.address + 4 * c.end_words : s.end();
        vlyn_test::stderr_capture quiet;
        const uint32_t got = nv2a_pb_scan(s.address, end);
        quiet.finish();
        EXPECT_EQ(s_calls, c.calls);
        // A jump to a label returns the label's offset (what the GPU sees).
        EXPECT_EQ(got, c.to.empty() ? c.target : pb_offset(s.address_of(c.to)));
    }
}

TEST_F(Walk, CallLinesAndTheirSuffixes) {
    const pb_stream s =
        put_stream(pbuild().call("one").jump("end").label("one").call("two").ret().label("two").ret().label("end"));
    vlyn_test::stderr_capture capture;
    nv2a_pb_scan(s.address, s.end());
    const std::string err = capture.finish();
    char first[96], second[96];
    // (The calls are numbered over the whole run.)
    snprintf(first, sizeof first, " at %08X -> %08X\n", s.address, s.address_of("one"));
    snprintf(second, sizeof second, " at %08X -> %08X (inside a call: ignored)\n", s.address_of("one"),
             s.address_of("two"));
    EXPECT_NE(err.find(first), std::string::npos) << err;
    EXPECT_NE(err.find(second), std::string::npos) << err;
}

TEST_F(Walk, TheCapsOfASegment) {
    // At most 64 follow-up segments of a callee that keeps jumping.
    s_calls.clear();
    pb_stream s =
        put_stream(pbuild().call("loop").jump("end").label("loop").method(0, 0x300, {1}).jump("loop").label("end"));
    vlyn_test::stderr_capture quiet;
    nv2a_pb_scan(s.address, s.end());
    EXPECT_EQ(s_calls.size(), 65u) << "the callee and 64 segments its jumps lead to";

    // 4 MB of words: the method just before the cut runs, the one at it not.
    constexpr uint32_t k_four_mb_words = 0x100000;
    std::vector<uint32_t> zeros(k_four_mb_words + 8, 0);  // headers of count 0
    zeros[k_four_mb_words - 2] = pb_header(0, 0x300, 1);
    zeros[k_four_mb_words - 1] = 0xAA;
    zeros[k_four_mb_words] = pb_header(0, 0x304, 1);
    zeros[k_four_mb_words + 1] = 0xBB;
    put_words(0x80400000, zeros);
    s_calls.clear();
    nv2a_pb_scan(0x80400000, 0x80400000 + 0x800000);
    EXPECT_EQ(s_calls, (std::vector<call>{{0, 0x300, 0xAA}}));

    // The word cap counts a call's words too: two calls of 600,000 words
    // end the caller before the method after them.
    std::vector<uint32_t> callee(600000, 0);
    callee.back() = k_pb_return;
    put_words(0x81000000, callee);
    put_words(0x80200000, {pb_call(0x01000000), pb_call(0x01000000), pb_header(0, 0x300, 1), 0xCC});
    s_calls.clear();
    nv2a_pb_scan(0x80200000, 0x80200010);
    EXPECT_TRUE(s_calls.empty()) << "the cap of 1,048,576 words came first";
    const nv2a_pb_totals t = nv2a_pb_scan_totals();
    EXPECT_GT(t.words, 1200000u);
}

// Addresses that lead out of the 64 MB the window maps: segments are cut at
// its end, targets past it are not walked; nothing faults.
TEST_F(Walk, NothingPastTheMappedWindowIsRead) {
    put_words(0x83FFFFF0, {pb_header(0, 0x300, 1), 0x11, pb_header(0, 0x304, 1), 0x22});
    vlyn_test::stderr_capture capture;
    s_calls.clear();
    EXPECT_EQ(nv2a_pb_scan(0x83FFFFF0, 0x84000100), 0u);
    EXPECT_EQ(s_calls, (std::vector<call>{{0, 0x300, 0x11}, {0, 0x304, 0x22}})) << "cut at the window's end";
    s_calls.clear();
    EXPECT_EQ(nv2a_pb_scan(0x84000000, 0x84001000), 0u);
    EXPECT_EQ(nv2a_pb_scan(0x8FFFFFF0, 0x90000000), 0u);
    // A call past the window and a jump there: the call is not walked; the
    // jump's target is returned for the caller, whose walk of it reads
    // nothing.
    put_words(0x80200000, {pb_call(0x0C000000), pb_header(0, 0x300, 1), 0x33, pb_jump(0x0FFFFFF0)});
    const uint32_t target = nv2a_pb_scan(0x80200000, 0x80200010);
    EXPECT_EQ(target, 0x0FFFFFF0u);
    EXPECT_EQ(nv2a_pb_scan(0x80000000 | target, (0x80000000 | target) + 0x400000), 0u);
    const std::string err = capture.finish();
    EXPECT_EQ(s_calls, (std::vector<call>{{0, 0x300, 0x33}}));
    EXPECT_NE(err.find("[PB] segment at 84000000 lies outside the contiguous window: not walked\n"), std::string::npos)
        << err;
}

// The walk works in whole words: a start or an end that is not a multiple
// of 4 is taken down to one, so no word is decoded shifted by a byte or
// three, and none is read across the window's end.
TEST_F(Walk, StartsAndEndsThatAreNotWholeWordsAreTakenDownToThem) {
    // Parameters that read as headers of no parameters, should a walk take
    // them for words of their own.
    put_words(0x83FFFFF0, {pb_header(0, 0x300, 1), 0x10, pb_header(0, 0x304, 1), 0x20});
    put_words(k_at, {pb_header(0, 0x308, 1), 0x30, pb_header(0, 0x30C, 1), 0x40});
    struct unaligned_case {
        uint32_t start, end;
        std::vector<call> calls;
    };
    const std::vector<unaligned_case> cases = {
        {0x83FFFFFE, 0x83FFFFFF, {}},  // inside the window's last word
        {0x83FFFFFD, 0x84000000, {}},  // the last word is a header alone
        {0x83FFFFF9, 0x83FFFFFF, {}},
        {0x83FFFFF1, 0x83FFFFFF, {{0, 0x300, 0x10}}},  // the last parameter's word is not whole
        {0x83FFFFF3, 0x84000000, {{0, 0x300, 0x10}, {0, 0x304, 0x20}}},
        {0x83FFFFF2, 0x84000003, {{0, 0x300, 0x10}, {0, 0x304, 0x20}}},  // an end past the window is cut
        {k_at + 2, k_at + 16 + 3, {{0, 0x308, 0x30}, {0, 0x30C, 0x40}}},
        {k_at + 1, k_at + 15, {{0, 0x308, 0x30}}},
        {k_at + 3, k_at + 3, {}},
    };
    for (const unaligned_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << ".." << c.end);
        s_calls.clear();
        vlyn_test::stderr_capture quiet;
        EXPECT_EQ(nv2a_pb_scan(c.start, c.end), 0u);
        quiet.finish();
        EXPECT_EQ(s_calls, c.calls);
    }
}

// A page of the window that the game protected: the host's mapping and the
// kernel's mark, as MmSetAddressProtect leaves them, undone at the end.
struct protected_page {
    uint32_t address;
    protected_page(uint32_t at, int prot, uint32_t code) : address(at) {
        EXPECT_EQ(mprotect(xbox_GetMemoryOffset() + at, k_guest_page, prot), 0);
        guest_pages_set(at / k_guest_page, at / k_guest_page + 1, code);
    }
    ~protected_page() {
        guest_pages_set(address / k_guest_page, address / k_guest_page + 1, 0);
        mprotect(xbox_GetMemoryOffset() + address, k_guest_page, PROT_READ | PROT_WRITE);
    }
};

// Streams that run into a page the game made no-access or read-only: a
// no-access page is never read (the segment ends at its first word, a run
// of index data is handed over up to it) and the refusal is counted; a
// read-only one is read as any other.
TEST_F(Walk, PagesTheGameProtectedAreNotReadPastTheMarks) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a fault ends only the child
    constexpr uint32_t k_page = 0x80301000;
    struct row {
        const char* what;
        pbuild stream;
        uint32_t before;  // bytes of the stream before the page
        std::vector<call> no_access, read_only;
        std::vector<uint32_t> runs_no_access, runs_read_only;
    };
    const std::vector<row> rows = {
        {"a header in the page",
         pbuild().method(0, 0x300, {1}).method(0, 0x304, {2}),
         8,
         {{0, 0x300, 1}},
         {{0, 0x300, 1}, {0, 0x304, 2}},
         {},
         {}},
        {"parameters running into the page",
         pbuild().method(0, 0x300, {1, 2, 3, 4}),
         12,
         {{0, 0x300, 1}, {0, 0x304, 2}},
         {{0, 0x300, 1}, {0, 0x304, 2}, {0, 0x308, 3}, {0, 0x30C, 4}},
         {},
         {}},
        {"a bulk index list running into the page",
         pbuild().nonincr(0, 0x1808, {10, 11, 12, 13, 14}),
         12,
         {{0, 0x1808, 10}, {0, 0x1808, 11}},
         {{0, 0x1808, 10}, {0, 0x1808, 11}, {0, 0x1808, 12}, {0, 0x1808, 13}, {0, 0x1808, 14}},
         {2},
         {5}},
        {"a bulk index list in the page",
         pbuild().nonincr(0, 0x1800, {7, 8}),
         4,
         {},
         {{0, 0x1800, 7}, {0, 0x1800, 8}},
         {},
         {2}},
    };
    for (const row& r : rows) {
        for (const bool no_access : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.what << (no_access ? ", no-access" : ", read-only"));
            const pb_stream s = put_stream(r.stream, k_page - r.before);
            const nv2a_pb_totals before = nv2a_pb_scan_totals();
            s_calls.clear();
            s_index_runs.clear();
            vlyn_test::stderr_capture capture;
            {
                const protected_page page(k_page, no_access ? PROT_NONE : PROT_READ, no_access ? 0x01 : 0x02);
                EXPECT_EQ(nv2a_pb_scan(s.address, s.end()), 0u);
            }
            const std::string err = capture.finish();
            EXPECT_EQ(s_calls, no_access ? r.no_access : r.read_only);
            EXPECT_EQ(s_index_runs, no_access ? r.runs_no_access : r.runs_read_only);
            EXPECT_EQ(nv2a_pb_scan_totals().refused - before.refused, no_access ? 1u : 0u);
            if (no_access && r.what == rows[0].what) {
                EXPECT_NE(err.find("[PB] the word at 80301000 lies in a page the game made no-access: the segment "
                                   "ends there\n"),
                          std::string::npos)
                    << err;
            }
        }
    }
}

TEST(WalkNoCall, CallsAreSkippedWithTheirLine) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_NOCALL", "", 1);
    space();
    nv2a_pb_set_executor(&k_recorder);
    const pb_stream s = put_stream(
        pbuild().call("sub").method(0, 0x304, {2}).jump("end").label("sub").method(0, 0x300, {1}).ret().label("end"));
    vlyn_test::stderr_capture capture;
    nv2a_pb_scan(s.address, s.end());
    const std::string err = capture.finish();
    EXPECT_EQ(s_calls, (std::vector<call>{{0, 0x304, 2}}));
    EXPECT_NE(err.find(" (RECOMP_PB_NOCALL: skipped)\n"), std::string::npos) << err;
    nv2a_pb_set_executor(nullptr);
}

// With the inventory on, index data goes word by word and every word is
// counted; the report names the pairs in order of first appearance.
TEST(WalkInventory, CountsEveryPairAndNamesIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_SCAN", "", 1);
    space();
    nv2a_pb_set_executor(&k_recorder);
    const pb_stream s = put_stream(pbuild()
                                       .nonincr(0, 0x1808, {1, 2, 3})
                                       .method(0, 0x130, {0})
                                       .method(2, 0x1B14, {5})
                                       .method(0, 0, {9})
                                       .nonincr(0, 0x1808, {4}));
    vlyn_test::stderr_capture capture;
    nv2a_pb_scan(s.address, s.end());
    nv2a_pb_scan_report();
    const std::string err = capture.finish();
    EXPECT_TRUE(s_index_runs.empty()) << "no bulk runs while the inventory counts";
    EXPECT_EQ(s_calls.size(), 7u);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"[PB] 1 segments, 12 words, 0 jumps, 0 unrecognised -- 4 distinct (subchannel, method) pairs",
              "  [PB]   subch 0  method 0x1808  x4      ARRAY_ELEMENT32",
              "  [PB]   subch 0  method 0x0130  x1      FLIP_STALL", "  [PB]   subch 2  method 0x1B14  x1      ",
              "  [PB]   subch 0  method 0x0000  x1      SET_OBJECT"}))
        << err;
    nv2a_pb_set_executor(nullptr);
}

TEST(DmaRule, OffsetsToGuestAddresses) {
    space();
    const uint32_t high = xbox_ContiguousAllocatedBytes();
    struct dma_case {
        uint32_t offset, address;
    };
    std::vector<dma_case> cases = {
        {0x03000000, 0x03000000},  // past the arena and the image: unchanged
        {0x00100000, 0x80100000},  // inside the executable image's range
        {0x04000000, 0x04000000},
        {0xFD000000, 0xFD000000},
    };
    if (high > 0) cases.push_back({high - 4, (high - 4) ^ 0x80000000u});
    for (const dma_case& c : cases) EXPECT_EQ(nv2a_dma_resolve(c.offset), c.address) << std::hex << c.offset;
}

}  // namespace
