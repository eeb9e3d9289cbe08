// The method executor: software methods, the subchannel rule, the GL
// hand-off and the software path; semaphore releases through the NV2A's
// hash table (a table of cases, the slot rule against slots worked out by
// hand, hostile bases and offsets that must write nothing); the report's
// readers of guest memory.
#include "gpu/kelvin_methods.h"
#include "gpu/pb_exec.h"
#include "gpu/soft_raster.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace gpu_test;

// Every test of this binary runs with the executor and the GL path on;
// tests that need other switches run alone in a fresh process.
const bool k_switches = [] {
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_GL", "", 1);
    return true;
}();

// What the GL hand-off received.
std::vector<std::pair<uint32_t, uint32_t>> s_gl;
uint32_t s_gl_index_runs;
void record_method(uint32_t m, uint32_t p) { s_gl.push_back({m, p}); }
void record_indices(uint32_t m, const uint32_t* words, uint32_t n) {
    s_gl_index_runs++;
    for (uint32_t i = 0; i < n; i++) s_gl.push_back({m, words[i]});
}
const nv2a_gl_handoff k_recorder = {record_method, record_indices};

struct recorded : ::testing::Test {
    void SetUp() override {
        space();
        nv2a_pb_set_gl_handoff(&k_recorder);
        s_gl.clear();
        s_gl_index_runs = 0;
    }
    void TearDown() override { nv2a_pb_set_gl_handoff(nullptr); }
};

using Executor = recorded;

TEST_F(Executor, SoftwareMethodsSubchannelsAndTheHandOff) {
    const uint64_t bucket16 = g_swm_count[16], bucket3 = g_swm_count[3];
    const uint32_t unhandled = nv2a_soft_counts().unhandled;
    vlyn_test::stderr_capture quiet;
    nv2a_pb_exec_method(0, 0x100, 0);   // no software method: only passed on
    nv2a_pb_exec_method(0, 0x100, 20);  // the >= 16 bucket, still handed over with 20
    nv2a_pb_exec_method(2, 0x100, 3);   // any subchannel
    nv2a_pb_exec_method(3, 0x1B00, 7);  // another subchannel: only counted
    nv2a_pb_exec_method(0, 0x1B00, 9);
    quiet.finish();
    EXPECT_EQ(g_swm_count[16], bucket16 + 1);
    EXPECT_EQ(g_swm_count[3], bucket3 + 1);
    EXPECT_EQ(g_swm_count[0], 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x100, 0}, {0x100, 20}, {0x1B00, 9}};
    EXPECT_EQ(s_gl, want) << "subchannel 0's methods, and only those, reach the shadow state";
    EXPECT_EQ(nv2a_soft_counts().unhandled, unhandled + 2) << "the subchannel 2 and 3 methods";
}

TEST_F(Executor, IndexRunsGoToTheHandOffInOneCall) {
    const uint32_t words[] = {0x00010000, 0x00030002, 0x00050004};
    nv2a_pb_exec_indices(0, 0x1800, words, 3);
    EXPECT_EQ(s_gl_index_runs, 1u);
    EXPECT_EQ(s_gl.size(), 3u);
    // Another subchannel's run goes word by word to the software path.
    const uint32_t unhandled = nv2a_soft_counts().unhandled;
    vlyn_test::stderr_capture quiet;
    nv2a_pb_exec_indices(1, 0x1808, words, 3);
    EXPECT_EQ(s_gl_index_runs, 1u);
    EXPECT_EQ(nv2a_soft_counts().unhandled, unhandled + 3);
}

// With RECOMP_PB_SOFT the software path stays on beside the GL path: index
// runs go word by word, each word to both.
TEST(ExecutorSoft, IndexRunsGoWordByWordToBoth) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_SOFT", "", 1);
    space();
    nv2a_pb_set_gl_handoff(&k_recorder);
    const uint32_t words[] = {7, 8};
    vlyn_test::stderr_capture quiet;
    nv2a_pb_exec_indices(0, 0x1800, words, 2);
    quiet.finish();
    EXPECT_EQ(s_gl_index_runs, 0u);
    EXPECT_EQ(s_gl, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1800, 7}, {0x1800, 8}}));
    EXPECT_EQ(nv2a_soft_counts().unhandled, 0u) << "the software executor takes index words";
    nv2a_pb_set_gl_handoff(nullptr);
}

// Without RECOMP_GL nothing presents: each flip stall the software road
// executes is the flip count. Another subchannel's method of that number,
// and the flip's write-index step, are not flips.
TEST(ExecutorSoft, WithoutGlItsFlipStallsAreTheFlipCount) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_GL");
    space();
    const uint32_t before = nv2a_gl_flips();
    vlyn_test::stderr_capture quiet;
    for (int i = 0; i < 3; i++) {
        nv2a_pb_exec_method(0, 0x12C, 0);
        nv2a_pb_exec_method(0, 0x130, 0);
    }
    nv2a_pb_exec_method(1, 0x130, 0);
    quiet.finish();
    EXPECT_EQ(nv2a_gl_flips(), before + 3);
}

// With it the GL road's presentation counts the flips, not the executor.
TEST_F(Executor, OnTheGlRoadTheFlipStallIsHandedOver) {
    const uint32_t before = nv2a_gl_flips();
    nv2a_pb_exec_method(0, 0x130, 0);
    EXPECT_EQ(s_gl, (std::vector<std::pair<uint32_t, uint32_t>>{{0x130, 0}}));
    EXPECT_EQ(nv2a_gl_flips(), before);
}

// ---- semaphores

constexpr uint32_t k_ramht = 0xFD002210, k_channel = 0xFD003204, k_pramin = 0xFD700000;

// A RAMHT of size code `code` at instance block 1, an entry for `handle`
// at slot `slot` naming a DMA object at instance address 0x100 (x16) with
// base `base`.
void lay_out_ramht(uint32_t code, uint32_t channel, uint32_t handle, uint32_t slot, uint32_t base, bool valid = true) {
    put(k_ramht, code << 16 | 1 << 4);
    put(k_channel, channel);
    const uint32_t entry = k_pramin + 0x10000 + slot * 8;
    put(entry, handle);
    put(entry + 4, (valid ? 0x80000000u : 0) | 0x100);
    const uint32_t object = k_pramin + 0x100 * 16;
    put(object, (base & 0xFFF) << 20);
    put(object + 8, base & 0xFFFFF000u);
}

void release(uint32_t handle, uint32_t offset, uint32_t value) {
    nv2a_pb_exec_method(0, 0x1A4, handle);
    nv2a_pb_exec_method(0, 0x1D6C, offset);
    nv2a_pb_exec_method(0, 0x1D70, value);
}

TEST_F(Executor, ReleasesLandThroughTheHashTable) {
    // Slots worked out by hand: the handle's bits folded in chunks of
    // log2(size) - 1, the channel shifted in, the slot inside the table.
    struct slot_case {
        const char* what;
        uint32_t code, channel, handle, slot;
        bool fits;
    };
    const slot_case cases[] = {
        {"4 KB table, channel 0", 0, 0, 0x12345678, 0xBA, true},
        {"16 KB table, channel 3", 2, 3, 0x12345678, 0x1DE, true},
        {"handle 1", 0, 0, 0x00000001, 0x001, true},
        {"a hash past a 8 KB table", 1, 0, 0x12345678, 0x52F, false},
        {"a hash past a 4 KB table with channel 1", 0, 1, 0xCAFE0001, 0x46A, false},
    };
    uint32_t target = 0x00300000;
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out_ramht(c.code, c.channel, c.handle, c.slot, target);
        put(target + 0x10, 0);
        vlyn_test::stderr_capture capture;
        release(c.handle, 0x10, 0xABCD0001);
        const std::string err = capture.finish();
        EXPECT_EQ(word(target + 0x10), c.fits ? 0xABCD0001u : 0u);
        char line[160];
        snprintf(line, sizeof line, "  [SEM] semaphore DMA handle 0x%08X -> physical base 0x%08X%s\n", c.handle,
                 c.fits ? target : 0, c.fits ? "" : " (RAMHT lookup failed, assuming 0)");
        EXPECT_NE(err.find(line), std::string::npos) << err;
        target += 0x1000;
    }
}

TEST_F(Executor, TheBaseIsLookedUpOncePerHandle) {
    const uint32_t handle = 0x12345678, target = 0x00310000;
    lay_out_ramht(0, 0, handle, 0xBA, target);
    vlyn_test::stderr_capture capture;
    release(handle, 0x20, 1);
    put(k_pramin + 0x10000 + 0xBA * 8, 0xDEAD);  // the table corrupted after the first release
    nv2a_pb_exec_method(0, 0x1D6C, 0x24);
    nv2a_pb_exec_method(0, 0x1D70, 2);
    const std::string err = capture.finish();
    EXPECT_EQ(word(target + 0x20), 1u);
    EXPECT_EQ(word(target + 0x24), 2u) << "the memo, not the corrupted table";
    size_t lookups = 0;
    for (size_t at = err.find("[SEM] semaphore DMA handle"); at != std::string::npos;
         at = err.find("[SEM] semaphore DMA handle", at + 1))
        lookups++;
    EXPECT_EQ(lookups, 1u) << err;
}

// What no release may write: an entry without its valid bit, a base
// outside RAM and the window, an offset into the kernel's thunks or the
// device windows. Each is refused with one line, and nothing is written.
TEST_F(Executor, ReleasesThatMustWriteNothing) {
    struct hostile {
        const char* what;
        uint32_t base, offset;
        bool valid;
        const char* line;
    };
    const hostile cases[] = {
        {"an entry without bit 31", 0x00320000, 0x10, false, "its DMA object was not found"},
        {"a base at 0x74000000", 0x74000000, 0x10, true, "refused: not in guest RAM or the contiguous window"},
        {"an offset into the thunks", 0x00000000, 0xFE000000, true, "refused"},
        {"an offset into the device window", 0x00000000, 0xFE820010, true, "refused"},
        {"an offset into the aperture", 0x00000000, 0xFD000100, true, "refused"},
        {"below 0x1000", 0x00000000, 0x800, true, "refused"},
    };
    const uint32_t handle = 0x00000001;  // slot 1; each 0x1A4 looks it up anew
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out_ramht(0, 0, handle, 0x001, c.base, c.valid);
        const uint32_t aperture_before = word(0xFD000100), page_before = word(0x800);
        vlyn_test::stderr_capture capture;
        release(handle, c.offset, 0x5EED);
        release(handle, c.offset, 0x5EED);  // a second one says nothing more
        const std::string err = capture.finish();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(word(0xFD000100), aperture_before);
        EXPECT_EQ(word(0x800), page_before);
        EXPECT_EQ(word(0x00320010), 0u);
    }
}

TEST(ExecutorNoSem, ReleasesAreLeftUnwritten) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_NOSEM", "", 1);
    space();
    nv2a_pb_set_gl_handoff(&k_recorder);
    lay_out_ramht(0, 0, 1, 1, 0x00330000);
    release(1, 0x10, 7);
    EXPECT_EQ(word(0x00330010), 0u);
    nv2a_pb_set_gl_handoff(nullptr);
}

// ---- the report's readers

TEST(ExecutorReport, PeekReadsOnlyMappedRam) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PEEK", "0x1000,4096,0x4000000,0xFD000000,0x10", 1);
    setenv("RECOMP_PEEK_CHAIN", "0x2000,0x10,0x3FFFFFF0", 1);
    setenv("RECOMP_FIND_NAN", "", 1);
    space();
    put(0x1000, 0x3F800000);
    put(0x2000, 0x2100);
    put(0x2110, 0x77);
    vlyn_test::stderr_capture capture;
    nv2a_pb_exec_report();
    const std::string err = capture.finish();
    const std::string peek = "  [PEEK] 0x00001000 = 3F800000  (1)\n";
    const size_t first = err.find(peek);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(peek, first + 1), std::string::npos) << "4096 is the same word";
    EXPECT_EQ(err.find("[PEEK] 0x04000000"), std::string::npos) << err;
    EXPECT_EQ(err.find("[PEEK] 0xFD000000"), std::string::npos) << err;
    EXPECT_EQ(err.find("[PEEK] 0x00000010"), std::string::npos) << err;
    EXPECT_NE(err.find("  [CHAIN] step 1: deref +0x10 -> 0x00002110\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  [CHAIN] step 2: deref +0x3FFFFFF0 -> 0x40000067\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[CHAIN] final value"), std::string::npos) << "0x40000067 is no guest pointer";
    EXPECT_NE(err.find("[GPU] searching guest RAM for NaN matrices...\n"), std::string::npos) << err;
}

}  // namespace
