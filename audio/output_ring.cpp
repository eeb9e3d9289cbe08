// The output ring and the host output that drains it: the audio queue on
// this machine's sound device (host/audio_out), or the fake sink thread.
#include "audio/apu_output.h"

#include "audio/apu_diag.h"
#include "host/audio_out.h"
#include "host/clock.h"
#include "host/fair_lock.h"
#include "host/switches.h"
#include "host/thread_start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pthread.h>

std::atomic<uint64_t> g_ring[k_ring_frames / 2];
std::atomic<uint32_t> ring_write{0}, ring_read{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_buffers = 3;
constexpr uint32_t k_buffer_bytes = k_pull_frames * 4;
constexpr int64_t k_sink_period_ns = 10666666;  // 512 frames at 48 kHz
constexpr uint32_t k_no_pull_yet = 0x40000000, k_no_output = 0xFFFFFFFF;
// A pull whose frames keep being overwritten while it copies them gives up
// after this many tries and hands out silence.
constexpr int k_pull_tries = 4;

enum output_kind : int { k_none = 0, k_queue = 1, k_fake_sink = 2, k_caller = 3 };

std::atomic<int> s_active{k_none};
// The oldest frame the ring may hold: set by the producer at every
// submission to 8192 frames before its end, so it stays within the frames
// written while the counters run round; ahead of ring_read only when a
// submission did not fit, and then reached by the consumer at its next
// pull.
std::atomic<uint32_t> s_floor{0};
std::atomic<uint32_t> s_dropped{0}, s_underruns{0};
std::atomic<uint64_t> s_pull_ms{0}, s_pull_us{0};
std::atomic<uint32_t> s_pull_frames{0};
std::atomic<host_audio_queue*> s_queue{nullptr};
std::atomic<bool> s_sink_thread{false};
std::atomic<int> s_sink_pulling{0};

constexpr uint32_t k_pairs = k_ring_frames / 2;

uint32_t frame_at(const int16_t* frames, uint32_t i) {
    uint32_t frame;
    std::memcpy(&frame, frames + 2 * i, 4);
    return frame;
}

std::atomic<uint64_t>& pair_of(uint32_t frame) { return g_ring[(frame & k_ring_mask) / 2]; }

// The producer's copy of frames w .. w+n-1 into the ring. A frame that
// shares its pair with one not written now keeps that one as it is (only
// the producer writes the ring, so its own load of the pair is current).
// Every pair is stored with release after the floor: a pull that reads a
// pair written here then sees the floor as it is now.
constexpr auto publish = std::memory_order_release, observe = std::memory_order_acquire;

void copy_in(uint32_t w, const int16_t* frames, uint32_t n) {
    uint32_t i = 0;
    if (n > 0 && (w & 1)) {
        std::atomic<uint64_t>& pair = pair_of(w);
        const uint64_t kept = pair.load(relaxed) & 0xFFFFFFFFu;
        pair.store(kept | uint64_t(frame_at(frames, 0)) << 32, publish);
        i = 1;
    }
    while (n - i >= 2) {
        const uint32_t first = ((w + i) & k_ring_mask) / 2;
        const uint32_t count = std::min((n - i) / 2, k_pairs - first);
        std::atomic<uint64_t>* to = g_ring + first;
#pragma GCC unroll 8
        for (uint32_t k = 0; k < count; k++) {
            uint64_t two;
            std::memcpy(&two, frames + 2 * (i + 2 * k), 8);
            to[k].store(two, publish);
        }
        i += 2 * count;
    }
    if (i < n) {
        std::atomic<uint64_t>& pair = pair_of(w + i);
        const uint64_t kept = pair.load(relaxed) & 0xFFFFFFFF00000000u;
        pair.store(kept | frame_at(frames, i), publish);
    }
}

typedef uint64_t two_pairs __attribute__((vector_size(16)));

// The consumer's copy of frames r .. r+n-1 out of the ring. Each pair is
// still one atomic load; two of them go out as one 16-byte store, through
// a destination pointer with a 64-bit index, which halves the stores and
// works out no address in 32 bits between them.
void copy_out(uint32_t r, int16_t* buffer, uint32_t n) {
    uint32_t i = 0;
    if (n > 0 && (r & 1)) {
        const uint32_t frame = uint32_t(pair_of(r).load(observe) >> 32);
        std::memcpy(buffer, &frame, 4);
        i = 1;
    }
    while (n - i >= 2) {
        const uint32_t first = ((r + i) & k_ring_mask) / 2;
        const uint32_t count = std::min((n - i) / 2, k_pairs - first);
        const std::atomic<uint64_t>* from = g_ring + first;
        unsigned char* to = reinterpret_cast<unsigned char*>(buffer + 2 * i);
        size_t k = 0;
#pragma GCC unroll 4
        for (; k + 2 <= count; k += 2) {
            const two_pairs four = {from[k].load(observe), from[k + 1].load(observe)};
            std::memcpy(to + 8 * k, &four, 16);
        }
        if (k < count) {
            const uint64_t two = from[k].load(observe);
            std::memcpy(to + 8 * k, &two, 8);
        }
        i += 2 * count;
    }
    if (i < n) {
        const uint32_t frame = uint32_t(pair_of(r + i).load(observe));
        std::memcpy(buffer + 2 * i, &frame, 4);
    }
}

// Whether the floor lies ahead of r among the frames written up to w: the
// counters wrap, so only a floor between them counts.
bool floor_ahead(uint32_t floor, uint32_t r, uint32_t w) { return floor != r && floor - r <= w - r; }

// The first frame still to be played: ring_read, or the floor ahead of it.
// The floor is read first: a floor seen is never ahead of the ring_write
// read after it (its store is a release after the previous submission's).
uint32_t oldest_held(uint32_t& w) {
    const uint32_t floor = s_floor.load(std::memory_order_acquire);
    const uint32_t r = ring_read.load(std::memory_order_acquire);
    w = ring_write.load(std::memory_order_acquire);
    return floor_ahead(floor, r, w) ? floor : r;
}

int level_now() {
    uint32_t w;
    const uint32_t r = oldest_held(w);
    const uint32_t level = w - r;
    return level > k_ring_frames ? int(k_ring_frames) : int(level);
}

void reset_counters() {
    ring_write.store(0, relaxed);
    ring_read.store(0, relaxed);
    s_floor.store(0, relaxed);
    s_pull_ms.store(0, relaxed);
    s_pull_us.store(0, relaxed);
    s_pull_frames.store(0, relaxed);
}

bool stats_on() {
    static const bool on = switch_present("RECOMP_APU_STATS");
    return on;
}

// The producer's once-a-second line (its own statics: one producer).
void ring_report(int level) {
    static apu_report_window window;
    static uint32_t last_underruns = 0, last_dropped = 0;
    if (!window.due()) return;
    const uint32_t underruns = s_underruns.load(relaxed), dropped = s_dropped.load(relaxed);
    fprintf(stderr, "  [APU] ring %u/%u frames (%.0f ms), %u underruns/s, %u frames dropped/s\n", unsigned(level),
            k_ring_frames, double(level) * 1000.0 / k_output_rate, underruns - last_underruns, dropped - last_dropped);
    last_underruns = underruns;
    last_dropped = dropped;
}

void ca_callback(void*, host_audio_queue* queue, host_audio_buffer* buffer) {
    ca_pull(static_cast<int16_t*>(buffer->data));
    buffer->size = k_buffer_bytes;
    host_audio_queue_enqueue(queue, buffer);
}

// Pulls as the device would, but only while the fake sink is the output,
// so that an output started again has this one consumer.
void* ca_fake_sink(void*) {
    host_run_thread_start_hook();
    host_name_thread("apu-fake-sink");
    FILE* raw = nullptr;
    if (const char* path = switch_text("RECOMP_APU_SINK_RAW"); path && *path) raw = fopen(path, "wb");
    int16_t buffer[k_pull_frames * 2];
    timespec deadline = host_monotonic_now();
    for (;;) {
        deadline = host_timespec_add_ns(deadline, k_sink_period_ns);
        host_sleep_until(deadline);
        s_sink_pulling.store(1);
        if (s_active.load() == k_fake_sink) {
            ca_pull(buffer);
            if (raw) {
                fwrite(buffer, 1, sizeof buffer, raw);
                fflush(raw);  // the run ends with _exit, which flushes nothing
            }
        }
        s_sink_pulling.store(0);
    }
    return nullptr;
}

int start_fake_sink() {
    reset_counters();
    if (!s_sink_thread.load()) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ca_fake_sink, nullptr) != 0) {
            fprintf(stderr, "[APU] fake sink: no thread\n");
            return 0;
        }
        pthread_detach(thread);
        s_sink_thread.store(true);
    }
    s_active.store(k_fake_sink);
    fprintf(stderr, "[APU] RECOMP_APU_FAKE_SINK: a thread pulls %d frames every %.2f ms, no device\n",
            int(k_pull_frames), double(k_pull_frames) / 48.0);
    return 1;
}

// A refusal's line, and the host's own words for it.
void refused(const char* line) {
    fputs(line, stderr);
    if (*host_audio_last_error()) fprintf(stderr, "[APU]   (%s)\n", host_audio_last_error());
}

int start_queue() {
    host_audio_queue* queue = nullptr;
    const int status = host_audio_queue_new({int(k_output_rate), 2, int(k_pull_frames)}, ca_callback, nullptr, &queue);
    if (status != k_host_audio_ok) {
        char line[64];
        snprintf(line, sizeof line, "[APU] AudioQueueNewOutput failed (%d)\n", status);
        refused(line);
        return 0;
    }
    for (int i = 0; i < k_buffers; i++) {
        host_audio_buffer* buffer = nullptr;
        if (host_audio_queue_allocate_buffer(queue, k_buffer_bytes, &buffer) != k_host_audio_ok) {
            fprintf(stderr, "[APU] AudioQueueAllocateBuffer failed\n");
            host_audio_queue_dispose(queue);
            return 0;
        }
        std::memset(buffer->data, 0, k_buffer_bytes);
        buffer->size = k_buffer_bytes;
        host_audio_queue_enqueue(queue, buffer);
    }
    // The counters start over before the device's first pull can move them.
    reset_counters();
    if (host_audio_queue_start(queue) != k_host_audio_ok) {
        refused("[APU] AudioQueueStart failed\n");
        host_audio_queue_dispose(queue);
        return 0;
    }
    s_queue.store(queue);
    s_active.store(k_queue);
    fprintf(stderr, "[APU] CoreAudio output: %d Hz stereo, %d x %d frames\n", int(k_output_rate), k_buffers,
            int(k_pull_frames));
    return 1;
}

}  // namespace

int xa2_init() {
    if (s_active.load() != k_none) return 1;
    if (switch_present("RECOMP_APU_FAKE_SINK")) return start_fake_sink();
    return start_queue();
}

int xa2_init_caller_pulls() {
    if (s_active.load() != k_none) return 1;
    reset_counters();
    s_active.store(k_caller);
    return 1;
}

void xa2_shutdown() {
    const int kind = s_active.load();
    if (kind == k_queue) {
        host_audio_queue* queue = s_queue.exchange(nullptr);
        host_audio_queue_stop(queue);
        host_audio_queue_dispose(queue);
        s_active.store(k_none);
        fprintf(stderr, "[APU] CoreAudio output stopped (%u underruns)\n", s_underruns.load(relaxed));
    } else if (kind == k_caller) {
        s_active.store(k_none);
    } else if (kind == k_fake_sink) {
        s_active.store(k_none);
        // A pull that saw the sink active finishes before the output counts
        // as stopped.
        while (s_sink_pulling.load()) sched_yield();
    }
}

int xa2_is_active() { return s_active.load(std::memory_order_acquire) != k_none ? 1 : 0; }

int xa2_submit_samples(const int16_t* frames, int n) {
    if (n < 1 || !frames || !xa2_is_active()) return 0;
    const uint32_t count = uint32_t(n);
    uint32_t w;
    const uint32_t oldest = oldest_held(w);
    const uint32_t level = w - oldest;
    if (stats_on()) ring_report(int(level));
    const uint32_t room = level >= k_ring_frames ? 0 : k_ring_frames - level;
    // When the submission does not fit, the oldest frames give way: the
    // floor passes ring_read and the consumer skips to it.
    if (count > room) s_dropped.fetch_add(count - room, relaxed);
    s_floor.store(w + count - k_ring_frames, std::memory_order_release);
    copy_in(w, frames, count);
    ring_write.store(w + count, std::memory_order_release);
    return 1;
}

int xa2_ring_level() { return xa2_is_active() ? level_now() : -1; }

int xa2_ring_level_smooth_at(uint64_t now_us) {
    if (!xa2_is_active()) return -1;
    const int level = level_now();
    const uint64_t pull_us = s_pull_us.load(relaxed);
    const uint32_t size = s_pull_frames.load(relaxed);
    if (pull_us == 0 || size == 0) return level;
    const uint64_t played = now_us > pull_us ? (now_us - pull_us) * k_output_rate / 1000000 : 0;
    return played < size ? level + int(size - played) : level;
}

int xa2_ring_level_smooth() { return xa2_ring_level_smooth_at(host_monotonic_ns() / 1000); }

uint32_t xa2_ms_since_pull() {
    if (!xa2_is_active()) return k_no_output;
    if (s_pull_us.load(relaxed) == 0) return k_no_pull_yet;
    const uint64_t now = host_monotonic_ns() / 1000000, then = s_pull_ms.load(relaxed);
    return now > then ? uint32_t(now - then) : 0;
}

void ca_pull(int16_t* buffer) {
    const uint64_t now_ns = host_monotonic_ns();
    s_pull_ms.store(now_ns / 1000000, relaxed);
    s_pull_us.store(now_ns / 1000 ? now_ns / 1000 : 1, relaxed);
    uint32_t r = ring_read.load(relaxed), n = 0;
    for (int attempt = 0;; attempt++) {
        const uint32_t floor = s_floor.load(std::memory_order_acquire);
        const uint32_t w = ring_write.load(std::memory_order_acquire);
        if (floor_ahead(floor, r, w)) r = floor;
        // A floor read before newer submissions may still lie behind their
        // oldest frames.
        if (w - r > k_ring_frames) r = w - k_ring_frames;
        n = std::min(w - r, k_pull_frames);
        copy_out(r, buffer, n);
        // Any pair copied that the producer had written over came with the
        // floor that gave its old frame away.
        const uint32_t floor_after = s_floor.load(std::memory_order_acquire);
        if (!floor_ahead(floor_after, r, ring_write.load(std::memory_order_acquire))) break;
        // The producer wrote over frames from r on while they were copied:
        // those were dropped (and counted); read on from the floor.
        r = floor_after;
        if (attempt + 1 == k_pull_tries) {
            n = 0;
            break;
        }
    }
    if (n < k_pull_frames) {
        std::memset(buffer + 2 * n, 0, size_t(k_pull_frames - n) * 4);
        s_underruns.fetch_add(1, relaxed);
    }
    s_pull_frames.store(n, relaxed);
    ring_read.store(r + n, std::memory_order_release);
}

void xa2_resume() {
    if (host_audio_queue* queue = s_queue.load()) host_audio_queue_start(queue);
}

uint32_t xa2_get_buffer_size() { return k_pull_frames; }

xa2_ring_figures xa2_figures() {
    return {s_dropped.load(relaxed), s_underruns.load(relaxed), s_pull_us.load(relaxed), s_pull_frames.load(relaxed)};
}

int mcpx_apu_output_start() {
    const int started = xa2_init();
    if (started) {
        fprintf(stderr, "[APU] Using XAudio2 audio backend\n");
    } else {
        fprintf(stderr, "[APU] XAudio2 unavailable, falling back to waveOut\n");
        fprintf(stderr, "[APU] waveOutOpen failed (error %u)\n", 11u);
    }
    return started;
}
