// The output ring driven directly, with the test as its consumer: pulls of
// an empty, a short and an overfull ring, the smoothed level and the time
// since a pull; then a producer and a consumer on two threads with
// numbered frames, the producer faster.
#include "audio/apu_output.h"

#include "host/clock.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// n frames numbered from `first`: frame k holds k (low 16 bits left, high
// 16 bits right).
std::vector<int16_t> numbered(uint32_t first, uint32_t n) {
    std::vector<int16_t> frames(2 * size_t(n));
    for (uint32_t i = 0; i < n; i++) {
        frames[2 * i] = int16_t(uint16_t(first + i));
        frames[2 * i + 1] = int16_t(uint16_t((first + i) >> 16));
    }
    return frames;
}
uint32_t number(const int16_t* frame) { return uint32_t(uint16_t(frame[0])) | uint32_t(uint16_t(frame[1])) << 16; }

void submit_numbered(uint32_t first, uint32_t n) {
    const std::vector<int16_t> frames = numbered(first, n);
    ASSERT_EQ(xa2_submit_samples(frames.data(), int(n)), 1);
}

// (frames held before the pull) -> (frames handed out, underruns counted,
// ring_read after); then the submission that does not fit.
TEST(Ring, PullsAndTheOverfullSubmission) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the ring is the process's
    struct row {
        uint32_t held, handed, underruns;
    };
    const row rows[] = {{0, 0, 1}, {100, 100, 1}, {512, 512, 0}, {1300, 512, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.held);
        xa2_shutdown();
        ASSERT_EQ(xa2_init_caller_pulls(), 1);
        if (r.held) submit_numbered(1000, r.held);
        const uint32_t underruns = xa2_figures().underruns;
        int16_t out[2 * k_pull_frames];
        std::fill(std::begin(out), std::end(out), int16_t(0x5555));
        ca_pull(out);
        for (uint32_t i = 0; i < r.handed; i++) ASSERT_EQ(number(out + 2 * i), 1000 + i) << i;
        for (uint32_t i = r.handed; i < k_pull_frames; i++) ASSERT_EQ(number(out + 2 * i), 0u) << i;
        EXPECT_EQ(xa2_figures().underruns - underruns, r.underruns);
        EXPECT_EQ(xa2_figures().pull_frames, r.handed);
        EXPECT_EQ(ring_read.load(), r.handed);
        EXPECT_EQ(xa2_ring_level(), int(r.held - r.handed));
    }

    // 8000 held: 256 more drop the oldest 64, the level is 8192, and the
    // next pull starts at the first frame kept.
    xa2_shutdown();
    ASSERT_EQ(xa2_init_caller_pulls(), 1);
    const uint32_t dropped = xa2_figures().dropped;
    for (uint32_t at = 0; at < 8000; at += 250) submit_numbered(at, 250);
    submit_numbered(8000, 256);
    EXPECT_EQ(xa2_figures().dropped - dropped, 64u);
    EXPECT_EQ(xa2_ring_level(), 8192);
    int16_t out[2 * k_pull_frames];
    ca_pull(out);
    for (uint32_t i = 0; i < k_pull_frames; i++) ASSERT_EQ(number(out + 2 * i), 64 + i) << i;
    EXPECT_EQ(ring_read.load(), 64 + k_pull_frames);
    EXPECT_EQ(xa2_ring_level(), int(8192 - k_pull_frames));
    xa2_shutdown();
}

// Five milliseconds after a pull of 512 frames the device has played 240 of
// them: the smoothed level counts the other 272.
TEST(Ring, SmoothedLevelAndTimeSincePull) {
    if (vlyn_test::ran_in_fresh_process()) return;
    xa2_shutdown();
    EXPECT_EQ(xa2_ring_level(), -1);
    EXPECT_EQ(xa2_ring_level_smooth(), -1);
    EXPECT_EQ(xa2_ms_since_pull(), 0xFFFFFFFFu);  // no output
    EXPECT_EQ(xa2_submit_samples(numbered(0, 4).data(), 4), 0);
    ASSERT_EQ(xa2_init_caller_pulls(), 1);
    EXPECT_EQ(xa2_ms_since_pull(), 0x40000000u);  // no pull yet
    EXPECT_EQ(xa2_submit_samples(numbered(0, 4).data(), 0), 0);
    submit_numbered(0, 1024);
    EXPECT_EQ(xa2_ring_level_smooth(), 1024);  // before a pull: the level
    int16_t out[2 * k_pull_frames];
    ca_pull(out);
    const uint64_t pulled = xa2_figures().pull_us;
    ASSERT_NE(pulled, 0u);
    EXPECT_EQ(xa2_ring_level_smooth_at(pulled + 5000), 512 + 272);
    EXPECT_EQ(xa2_ring_level_smooth_at(pulled), 1024);
    EXPECT_EQ(xa2_ring_level_smooth_at(pulled + 20000), 512);  // all of it played
    EXPECT_LT(xa2_ms_since_pull(), 1000u);
    xa2_shutdown();
}

// Both sides at full speed, the producer ahead: every pull hands out frames
// in stream order, each newer than the one before, and what goes missing
// are frames the producer dropped, the oldest of the ring at the time; the
// last frame submitted is the last one pulled.
TEST(Ring, ProducerAndConsumerWithNumberedFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    xa2_shutdown();
    ASSERT_EQ(xa2_init_caller_pulls(), 1);
    const uint32_t dropped_before = xa2_figures().dropped;
    constexpr uint32_t k_submissions = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<int16_t> frames(2 * k_submit_frames);
        for (uint32_t s = 0; s < k_submissions; s++) {
            for (uint32_t i = 0; i < k_submit_frames; i++) {
                const uint32_t k = 1 + s * k_submit_frames + i;
                frames[2 * i] = int16_t(uint16_t(k));
                frames[2 * i + 1] = int16_t(uint16_t(k >> 16));
            }
            xa2_submit_samples(frames.data(), int(k_submit_frames));
        }
        done.store(true);
    });
    uint64_t handed = 0, gaps = 0, out_of_order = 0;
    uint32_t last = 0;
    int16_t out[2 * k_pull_frames];
    for (;;) {
        const bool finished = done.load();
        ca_pull(out);
        const uint32_t n = xa2_figures().pull_frames;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t k = number(out + 2 * i);
            if (k <= last) out_of_order++;
            if (k != last + 1) gaps += k - last - 1;
            last = k;
        }
        handed += n;
        if (finished && n == 0) break;
        // The consumer is the slower side: it rests after each pull.
        if (!finished) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    producer.join();
    const uint64_t produced = uint64_t(k_submissions) * k_submit_frames;
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(last, produced);  // the newest frames won
    EXPECT_EQ(handed + gaps, produced);
    // Every frame missed was counted as dropped (a drop may be counted for a
    // frame the consumer took just before it).
    EXPECT_GE(uint64_t(xa2_figures().dropped - dropped_before), gaps);
    EXPECT_GT(gaps, 0u);  // the producer did run ahead
    xa2_shutdown();
}

}  // namespace
