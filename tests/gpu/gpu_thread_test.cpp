// The GPU thread: its walk step as a table of (last put, put, the jump
// targets the walks return, the time) against the walks it makes and the
// lines it prints; then the real threads over the aperture, with wide
// limits: DMA_GET follows DMA_PUT while a walk is slow, a kick ends the
// wait and does nothing with kicks off, the keeper keeps the tick count
// going while the GPU thread stalls (and is absent when switched off), and
// stop ends both.
#include "core/guest_memory.h"
#include "gpu/gpu_thread.h"
#include "gpu/pb_walk.h"
#include "kernel/gpu_services.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tools/pbuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gpu_test;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_tick_count = 0x00740020;

struct walk_made {
    uint32_t start, end;
    bool operator==(const walk_made&) const = default;
};
std::ostream& operator<<(std::ostream& o, const walk_made& w) {
    return o << std::hex << "{" << w.start << ", " << w.end << "}" << std::dec;
}
std::vector<walk_made> s_walks;
std::vector<uint32_t> s_script;  // what the walks return, in turn
uint32_t scripted_walk(uint32_t start, uint32_t end) {
    s_walks.push_back({start, end});
    if (s_script.empty()) return 0;
    const uint32_t r = s_script.front();
    s_script.erase(s_script.begin());
    return r;
}

TEST(WalkStep, WalksMadeForEachMovementOfPut) {
    struct step_case {
        const char* what;
        uint32_t last, put, now, last_put_ms, last_report_ms;
        std::vector<uint32_t> script;
        std::vector<walk_made> walks;
        bool line;  // the DMA_PUT trace line
    };
    const uint32_t t = 100000;
    const std::vector<step_case> cases = {
        {"the first put seen is only recorded", 0, 0x1000, t, 0, t, {}, {}, false},
        {"forward movement", 0x1000, 0x2000, t, t - 5, t, {}, {{0x80001000, 0x80002000}}, false},
        {"a wrap whose target lies below put",
         0x8000,
         0x1000,
         t,
         t - 5,
         t,
         {0x80000100},
         {{0x80008000, 0x80028000}, {0x80000100, 0x80001000}},
         false},
        {"a wrap whose target is at put", 0x8000, 0x1000, t, t - 5, t, {0x1000}, {{0x80008000, 0x80028000}}, false},
        {"a wrap that ends without a jump", 0x8000, 0x1000, t, t - 5, t, {0}, {{0x80008000, 0x80028000}}, false},
        {"put unchanged", 0x2000, 0x2000, t, t - 500, t, {}, {}, false},
        {"put unchanged for two seconds: the heartbeat", 0x2000, 0x2000, t, t - 2001, t, {}, {}, true},
        {"ten seconds since the report: the report and its line",
         0x1000,
         0x3000,
         t,
         t - 5,
         t - 10001,
         {},
         {{0x80001000, 0x80003000}},
         true},
        // A put that is not a multiple of 4 stands for the word it lies in,
        // which is not whole yet.
        {"a put inside a word walks up to that word",
         0x1000,
         0x2003,
         t,
         t - 5,
         t,
         {},
         {{0x80001000, 0x80002000}},
         false},
        {"a put that moved inside its word walks nothing", 0x2000, 0x2002, t, t - 5, t, {}, {}, false},
        {"at the window's last bytes", 0x03FFFF00, 0x03FFFFFF, t, t - 5, t, {}, {{0x83FFFF00, 0x83FFFFFC}}, false},
        {"high bits of the pointers are the window's",
         0x10001000,
         0x30002000,
         t,
         t - 5,
         t,
         {},
         {{0x80001000, 0x80002000}},
         false},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        s_walks.clear();
        s_script = c.script;
        nv2a_walk_step_state st;
        st.last_put = c.last;
        st.last_put_ms = c.last_put_ms;
        st.last_report_ms = c.last_report_ms;
        vlyn_test::stderr_capture capture;
        nv2a_walk_step(&st, c.put, c.put, c.now, scripted_walk);
        const std::string err = capture.finish();
        EXPECT_EQ(s_walks, c.walks);
        EXPECT_EQ(err.find("[NV2A] DMA_PUT = ") != std::string::npos, c.line) << err;
        if (c.walks.size() || c.last == 0) {
            EXPECT_EQ(st.last_put, c.put & ~3u);
            EXPECT_EQ(st.last_put_ms, c.now);
        }
    }
}

TEST(WalkStep, TheTraceLineSaysWhenTheGpuIsBehind) {
    nv2a_walk_step_state st;
    st.last_put = 0x2000;
    vlyn_test::stderr_capture capture;
    nv2a_walk_step(&st, 0x2000, 0x1F00, 5000, scripted_walk);
    const std::string err = capture.finish();
    EXPECT_NE(err.find("  [NV2A] DMA_PUT = 0x00002000  DMA_GET = 0x00001F00  (GPU behind)\n"), std::string::npos)
        << err;
}

// ---- the real threads

uint32_t aperture_u32(uint32_t address) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(g_memory_offset + address), __ATOMIC_RELAXED);
}
void aperture_store(uint32_t address, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(g_memory_offset + address), value, __ATOMIC_RELAXED);
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Waits until the GPU thread has begun a new pass (its stamp moved).
bool a_pass_began() {
    const uint64_t top = g_nv2a_ack_top_ms.load();
    return within(std::chrono::seconds(10), [&] { return g_nv2a_ack_top_ms.load() != top; });
}

std::atomic<int> s_slow_methods{0};
void slow_method(uint32_t, uint32_t, uint32_t) {
    s_slow_methods++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
const nv2a_pb_executor k_slow = {slow_method, nullptr};

// Puts a stream of `methods` single-parameter headers at the window offset.
void put_methods(uint32_t offset, int methods) {
    pbuild b;
    for (int i = 0; i < methods; i++) b.method(0, 0x300, {uint32_t(i)});
    const pb_stream s = b.place(0x80000000u | offset);
    put_words(s.address, s.words);
}

TEST(GpuThread, DmaGetFollowsPutWhileAWalkIsSlow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    space();
    nv2a_pb_set_executor(&k_slow);
    put_methods(0x100000, 20);
    aperture_store(k_dma_put, 0x100000);  // the first put is only recorded
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(nv2a_gpu_threads_start(g_nv2a_memory), 2);
    ASSERT_TRUE(within(std::chrono::seconds(10), [] { return aperture_u32(k_dma_get) == 0x100000; }));
    aperture_store(k_dma_put, 0x100000 + 20 * 8);  // twenty methods of 20 ms each
    ASSERT_TRUE(within(std::chrono::seconds(10), [] { return s_slow_methods.load() > 0; })) << "the walk began";
    // GET was set before the walk, in the same pass.
    EXPECT_EQ(aperture_u32(k_dma_get), 0x100000u + 20 * 8);
    // A new PUT while the walk takes its 400 ms: GET follows at the next pass.
    aperture_store(k_dma_put, 0x100000 + 30 * 8);
    EXPECT_TRUE(within(std::chrono::seconds(10), [] { return aperture_u32(k_dma_get) == 0x100000 + 30 * 8; }));
    EXPECT_GE(s_slow_methods.load(), 20);
    EXPECT_EQ(nv2a_gpu_threads_stop(10000), 1);
    nv2a_pb_set_executor(nullptr);
}

// A pass waits up to RECOMP_ACK_SLEEP_US; a kick ends the wait at once,
// unless kicks are off.
void kick_case(bool kicks_on) {
    setenv("RECOMP_ACK_SLEEP_US", "3000000", 1);
    if (!kicks_on) setenv("RECOMP_NV2A_KICK", "0", 1);
    space();
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(nv2a_gpu_threads_start(g_nv2a_memory), 2);
    ASSERT_TRUE(within(std::chrono::seconds(10), [] { return g_nv2a_ack_top_ms.load() != 0; }));
    // The thread is in its 3 s wait now; the game moves PUT and kicks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aperture_store(k_dma_put, 0x4000);
    xbox_nv2a_kick();
    const bool followed = within(std::chrono::milliseconds(1000), [] { return aperture_u32(k_dma_get) == 0x4000; });
    EXPECT_EQ(followed, kicks_on);
    EXPECT_EQ(nv2a_gpu_threads_stop(10000), 1);
}
TEST(GpuThread, AKickEndsTheWait) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kick_case(true);
}
TEST(GpuThread, WithKicksOffTheWaitIsWholeEvenWhenKicked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    kick_case(false);
}

// While the GPU thread is stalled inside a walk, the keeper goes on
// writing the tick count (mode 2: only while the GPU thread is late); with
// the keeper switched off nothing does.
// The stall lasts until the test has read its window (or 10 s pass), so a
// slow machine cannot end it early.
std::atomic<bool> s_stall_started{false}, s_stall_release{false};
void stalling_method(uint32_t, uint32_t, uint32_t) {
    if (s_stall_started.exchange(true)) return;
    within(std::chrono::seconds(10), [] { return s_stall_release.load(); });
}
const nv2a_pb_executor k_stalling = {stalling_method, nullptr};

uint32_t ticks_during_a_stall() {
    space();
    nv2a_pb_set_executor(&k_stalling);
    put_methods(0x200000, 1);
    aperture_store(k_dma_put, 0x200000);
    vlyn_test::stderr_capture quiet;
    nv2a_gpu_threads_start(g_nv2a_memory);
    EXPECT_TRUE(within(std::chrono::seconds(10), [] { return aperture_u32(k_dma_get) == 0x200000; }));
    EXPECT_TRUE(a_pass_began());
    aperture_store(k_dma_put, 0x200008);
    EXPECT_TRUE(within(std::chrono::seconds(10), [] { return s_stall_started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the keeper sees the GPU thread late
    const uint32_t first = recomp_load32(k_tick_count);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint32_t second = recomp_load32(k_tick_count);
    s_stall_release = true;
    EXPECT_EQ(nv2a_gpu_threads_stop(10000), 1);
    nv2a_pb_set_executor(nullptr);
    return second - first;
}
TEST(Keeper, KeepsTheTickCountGoingWhileTheGpuThreadStalls) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_ACK_KEEPER", "2", 1);
    EXPECT_GT(ticks_during_a_stall(), 50u) << "about 150 ms of ticks";
    EXPECT_EQ(g_keeper_every.load(), 0);
}
TEST(Keeper, SwitchedOffNoneRunsAndNothingTicksInAStall) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_ACK_KEEPER", "0", 1);
    EXPECT_EQ(ticks_during_a_stall(), 0u);
}

// ---- the mirrors

// One device record and what points to it: the cell at k_cell holds the
// record's address; the record holds the game's put (+0x30), the pointer to
// its fence block (+0x34), a counter's source (+0x40) and destination
// (+0x44) and a frame counter (+0x50). A second fence row names a block
// below 0x1000, which is no readable guest word: it is skipped, the rows
// after it still served.
constexpr uint32_t k_cell = 0x00300000, k_dev = 0x00300100, k_block = 0x00300200;
constexpr uint32_t k_bad_cell = 0x00300004, k_bad_dev = 0x00300400;

void lay_out_records() {
    put(k_cell, k_dev);
    put(k_dev + 0x30, 0x00012340);
    put(k_dev + 0x34, k_block);
    put(k_block, 0xFFFFFFFF);
    put(k_dev + 0x40, 0x0000ABCD);
    put(k_dev + 0x44, 0);
    put(k_dev + 0x50, 0);
    put(k_bad_cell, k_bad_dev);
    put(k_bad_dev + 0x30, 0x5555);
    put(k_bad_dev + 0x34, 0x00000010);
    ASSERT_EQ(xbox_Nv2aMirrorFence(k_bad_cell, 0x30, 0x34), 0);
    ASSERT_EQ(xbox_Nv2aMirrorFence(k_cell, 0x30, 0x34), 0);
    ASSERT_EQ(xbox_Nv2aMirrorCounter(k_cell, 0x40, 0x44), 0);
    ASSERT_EQ(xbox_Nv2aFrameCounter(k_cell, 0x50), 0);
}

// The GPU thread's mirror writes over the records above: the counter copy
// always, the frame counter at most once every 16 ms, and the fence copy
// (the game's put into its fence block, which a game waiting on a fence
// reads) only when `fences` says so. Every wait is for the event itself.
void mirrors_case(bool fences) {
    space();
    lay_out_records();
    vlyn_test::stderr_capture quiet;
    const auto t0 = clock_type::now();
    ASSERT_EQ(nv2a_gpu_threads_start(g_nv2a_memory), 2);
    EXPECT_TRUE(within(std::chrono::seconds(20), [] { return word(k_dev + 0x44) == 0x0000ABCD; }))
        << "the counter copied";
    EXPECT_TRUE(within(std::chrono::seconds(20), [] { return word(k_dev + 0x50) >= 4; })) << "frames counted";
    // The game moves its put and its counter: the copies follow.
    put(k_dev + 0x30, 0x00056780);
    put(k_dev + 0x40, 0x00001111);
    EXPECT_TRUE(within(std::chrono::seconds(20), [] { return word(k_dev + 0x44) == 0x00001111; }));
    // The fence step comes before the counter step in every pass, and a
    // pass began after the copy above: its fence step has run.
    EXPECT_TRUE(a_pass_began());
    EXPECT_TRUE(a_pass_began());
    const uint32_t frames = word(k_dev + 0x50);
    EXPECT_EQ(nv2a_gpu_threads_stop(10000), 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    // One step at the first pass, then one every 16 ms at most.
    EXPECT_LE(frames, uint32_t(ms / 16 + 1)) << ms << " ms";
    EXPECT_EQ(word(k_block), fences ? 0x00056780u : 0xFFFFFFFFu);
    EXPECT_EQ(word(0x00000010), 0u) << "a block below 0x1000 is never written";
}

TEST(GpuThreadMirrors, WithoutThePushBufferWalkTheFenceBlockTakesThePut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_PB_EXEC");  // which this binary's walk tests set for every process
    mirrors_case(true);
}
TEST(GpuThreadMirrors, WithTheWalkAndNoFenceSwitchTheFenceBlockIsLeftAlone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    mirrors_case(false);
}
TEST(GpuThreadMirrors, RecompFenceMirrorTurnsThemOnBesideTheWalk) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_FENCE_MIRROR", "1", 1);
    mirrors_case(true);
}

}  // namespace
