// The sound output on SDL's dummy and disk drivers: the format it opens
// with, buffers played in the order enqueued and handed back to be filled
// again, the stop, and a driver that does not exist. Each test runs in a
// fresh process: SDL reads its driver's name when its audio starts.
#include "host/audio_out.h"

#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

constexpr uint32_t k_bytes = 512 * 4;

// Each buffer handed back is filled with the next number and enqueued
// again.
struct refill {
    std::atomic<int> calls{0};
    std::atomic<int16_t> next{100};
};

void refill_callback(void* user, host_audio_queue* queue, host_audio_buffer* buffer) {
    refill* r = static_cast<refill*>(user);
    const int16_t value = r->next.fetch_add(1);
    int16_t* s = static_cast<int16_t*>(buffer->data);
    for (uint32_t i = 0; i < k_bytes / 2; i++) s[i] = value;
    buffer->size = k_bytes;
    r->calls.fetch_add(1);
    host_audio_queue_enqueue(queue, buffer);
}

// Three buffers primed with 1, 2 and 3, as the unit primes its queue.
host_audio_queue* primed_queue(refill& r) {
    host_audio_queue* queue = nullptr;
    EXPECT_EQ(host_audio_queue_new({48000, 2, 512}, refill_callback, &r, &queue), k_host_audio_ok)
        << host_audio_last_error();
    if (!queue) return nullptr;
    for (int16_t b = 1; b <= 3; b++) {
        host_audio_buffer* buffer = nullptr;
        EXPECT_EQ(host_audio_queue_allocate_buffer(queue, k_bytes, &buffer), k_host_audio_ok);
        int16_t* s = static_cast<int16_t*>(buffer->data);
        for (uint32_t i = 0; i < k_bytes / 2; i++) s[i] = b;
        buffer->size = k_bytes;
        EXPECT_EQ(host_audio_queue_enqueue(queue, buffer), k_host_audio_ok);
    }
    return queue;
}

TEST(AudioOut, TheDummyDriverPullsInRealTimeUntilStopped) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    refill r;
    host_audio_queue* queue = primed_queue(r);
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(host_audio_driver(), "dummy");
    const host_audio_format f = host_audio_queue_format(queue);
    EXPECT_EQ(f.rate, 48000);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.frames, 512);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.calls.load(), 0);  // not started: nothing pulled
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(host_audio_queue_start(queue), k_host_audio_ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(host_audio_queue_stop(queue), k_host_audio_ok);
    const int calls = r.calls.load();
    // 512 frames about every 10.7 ms (SDL's dummy driver waits whole ms):
    // no faster than real time over the time it really ran (a loaded
    // machine oversleeps the half second), with room for a short first wait.
    const double ran_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(calls, 25);
    EXPECT_LT(calls, ran_ms / 8.0 + 5) << ran_ms << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.calls.load(), calls);  // stopped: no call since
    EXPECT_EQ(host_audio_queue_dispose(queue), k_host_audio_ok);
}

// The disk driver writes what the device plays: the primed buffers in
// their order, then each refill.
TEST(AudioOut, TheDiskDriverPlaysTheBuffersInOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_disk");
    const std::string path = (dir / "out.raw").string();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    refill r;
    host_audio_queue* queue = primed_queue(r);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(host_audio_queue_start(queue), k_host_audio_ok);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.calls.load() < 8 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(host_audio_queue_dispose(queue), k_host_audio_ok);  // closes the file
    // While the device was paused the driver wrote silence.
    const std::string all = vlyn_test::file_text(path);
    const size_t first = all.find_first_not_of('\0');
    ASSERT_NE(first, std::string::npos);
    ASSERT_EQ(first % 4, 0u);
    const std::string bytes = all.substr(first);
    ASSERT_GE(bytes.size(), size_t(8) * k_bytes);
    for (size_t b = 0; b < 8; b++) {
        const int16_t want = b < 3 ? int16_t(b + 1) : int16_t(100 + b - 3);
        for (size_t i = 0; i < k_bytes / 2; i += 97) {
            int16_t s;
            std::memcpy(&s, bytes.data() + b * k_bytes + 2 * i, 2);
            ASSERT_EQ(s, want) << "buffer " << b << " sample " << i;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(AudioOut, ADriverThatDoesNotExistAndBadFormats) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    refill r;
    host_audio_queue* queue = nullptr;
    EXPECT_EQ(host_audio_queue_new({48000, 2, 512}, refill_callback, &r, &queue), k_host_audio_no_driver);
    EXPECT_EQ(queue, nullptr);
    EXPECT_NE(std::string(host_audio_last_error()).find("no-such-driver"), std::string::npos)
        << host_audio_last_error();
    for (const host_audio_format& f :
         {host_audio_format{0, 2, 512}, host_audio_format{48000, 3, 512}, host_audio_format{48000, 2, 0}})
        EXPECT_EQ(host_audio_queue_new(f, refill_callback, &r, &queue), k_host_audio_bad_call);
    EXPECT_EQ(host_audio_queue_new({48000, 2, 512}, nullptr, &r, &queue), k_host_audio_bad_call);
    EXPECT_EQ(host_audio_queue_start(nullptr), k_host_audio_bad_call);
    EXPECT_EQ(host_audio_queue_enqueue(nullptr, nullptr), k_host_audio_bad_call);
}

}  // namespace
