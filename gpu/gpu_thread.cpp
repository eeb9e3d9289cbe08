#include "gpu/gpu_thread.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/pb_walk.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "kernel/gpu_services.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ctime>
#include <sched.h>
#include <unistd.h>

std::atomic<uint32_t> g_nv2a_ack_stop{0};
std::atomic<int> g_keeper_every{1};
bool g_prof_on;
double g_pb_t0, g_pb_time;
uint64_t g_pb_words;

namespace {

constexpr uint32_t k_aperture = 0xFD000000;
constexpr uint32_t k_bus_intr = 0xFD001100, k_fifo_intr = 0xFD002100, k_fifo_runout = 0xFD002400,
                   k_fifo_cache = 0xFD003214, k_fb_writeback = 0xFD100410, k_pcrtc_start = 0xFD600800,
                   k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr uint32_t k_mcpx_word = 0xFE820010, k_tick_count = 0x00740020;
constexpr uint32_t k_report_ms = 10000, k_heartbeat_ms = 2001, k_wrap_reach = 0x20000;
constexpr uint32_t k_frame_step_ms = 16, k_probe_ms = 1000, k_fence_log_ms = 1000;
constexpr int k_keeper_reports = 50;

std::atomic<HANDLE> s_gpu_thread{nullptr}, s_keeper_thread{nullptr};
std::atomic<bool> s_trace{false};
thread_local bool t_device_thread = false;

// The game ends by leaving main or calling exit with both threads running;
// they must be gone before the process's statics (the kick's wait among
// them) are destroyed. Registered after those statics were made, so it runs
// before them. Called from one of the threads, it only asks: a thread
// cannot wait for itself.
void stop_at_exit() {
    if (t_device_thread) {
        g_nv2a_ack_stop.store(1, std::memory_order_release);
        return;
    }
    nv2a_gpu_threads_stop(1000);
}

// Aperture words: the game reads and writes them at the same time, so every
// access is one atomic operation on the host word.
std::atomic<uint32_t>& aperture_word(uint8_t* aperture, uint32_t address) {
    return *reinterpret_cast<std::atomic<uint32_t>*>(aperture + (address - k_aperture));
}
constexpr auto relaxed = std::memory_order_relaxed;

void clear_bits(uint8_t* aperture, uint32_t address, uint32_t bits) {
    std::atomic<uint32_t>& w = aperture_word(aperture, address);
    if (w.load(relaxed) & bits) w.fetch_and(~bits, relaxed);
}
void set_bits(uint8_t* aperture, uint32_t address, uint32_t bits) {
    std::atomic<uint32_t>& w = aperture_word(aperture, address);
    if ((w.load(relaxed) & bits) != bits) w.fetch_or(bits, relaxed);
}
void zero_word(uint8_t* aperture, uint32_t address) {
    std::atomic<uint32_t>& w = aperture_word(aperture, address);
    if (w.load(relaxed) != 0) w.store(0, relaxed);
}

// Guest words the mirrors and the probe touch: from 0x1000, in guest RAM or
// the contiguous window; a failed check skips the entry for the pass.
std::atomic<uint32_t>* guest_word(uint32_t address, bool write) {
    if (address < 0x1000) return nullptr;
    if (write ? !guest_data_span_writable(address, 4) : !guest_data_span_ok(address, 4)) return nullptr;
    return reinterpret_cast<std::atomic<uint32_t>*>(g_memory_offset + address);
}

bool trace_lines_always() {
    static const bool on = switch_present("RECOMP_NV2A_TRACE");
    return on;
}
bool semlog_on() {
    static const bool on = switch_present("RECOMP_PB_SEMLOG");
    return on;
}
bool fence_mirrors_on() {
    static const bool on = switch_present("RECOMP_FENCE_MIRROR")
                               ? switch_number("RECOMP_FENCE_MIRROR", 0, k_switch_min, k_switch_max) != 0
                               : !switch_present("RECOMP_PB_EXEC");
    return on;
}
long sleep_us() {
    // Up to 5 s (a value beyond is taken as 5 s, a negative one as 0, the
    // yield): a longer wait between passes would hold the game's frames
    // that long when kicks are off.
    static const long us =
        long(switch_number("RECOMP_ACK_SLEEP_US", 200, 0, 5000000, switch_outside::takes_nearer_end));
    return us;
}

// The PGRAPH interrupt word: cleared while no software method is in flight;
// by default only when nobody changed it since it was read (the game's
// handler and the timer thread change it too).
void pgraph_pass(uint8_t* aperture) {
    std::atomic<uint32_t>& w = aperture_word(aperture, k_nv2a_pgraph_intr);
    if (xbox_nv2a_pgraph_as_before()) {
        if (!xbox_nv2a_swm_in_flight() && w.load(relaxed) != 0) w.store(0, relaxed);
        return;
    }
    uint32_t seen = w.load(std::memory_order_acquire);
    if (seen != 0 && !xbox_nv2a_swm_in_flight()) w.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

struct pass_state {
    nv2a_walk_step_state walk;
    uint32_t last_fence_log_ms = 0;
    bool fence_logged = false;
    uint32_t last_frame_ms = 0;
    bool frame_stepped = false;
    uint32_t last_probe_ms = 0, last_probe_sum = 0;
    bool probed = false;
    uint32_t last_pcrtc = 0;
};

void fence_mirrors(pass_state& st) {
    if (!fence_mirrors_on()) return;
    nv2a_mirror_row rows[4];
    const int n = xbox_nv2a_mirrors(k_mirror_fence, rows);
    for (int i = 0; i < n; i++) {
        std::atomic<uint32_t>* dev_at = guest_word(rows[i].device, false);
        if (!dev_at) continue;
        const uint32_t dev = dev_at->load(relaxed);
        std::atomic<uint32_t>* put_at = guest_word(dev + rows[i].first, false);
        std::atomic<uint32_t>* block_at = guest_word(dev + rows[i].second, false);
        if (!put_at || !block_at) continue;
        const uint32_t put = put_at->load(relaxed), block = block_at->load(relaxed);
        std::atomic<uint32_t>* fence = guest_word(block, true);
        if (!fence) continue;
        if (fence->load(relaxed) != put) fence->store(put, relaxed);
        const uint32_t now = GetTickCount();
        if (semlog_on() && (!st.fence_logged || now - st.last_fence_log_ms > k_fence_log_ms)) {
            st.fence_logged = true;
            st.last_fence_log_ms = now;
            fprintf(stderr, "  [SEM] fence block at VA 0x%08X (dev 0x%08X put 0x%08X):", block, dev, put);
            for (uint32_t k = 0; k < 24; k++) {
                std::atomic<uint32_t>* w = guest_word(block + 4 * k, false);
                fprintf(stderr, " %08X", w ? w->load(relaxed) : 0);
            }
            fputc('\n', stderr);
            fflush(stderr);
        }
    }
}

void counter_mirrors() {
    nv2a_mirror_row rows[4];
    const int n = xbox_nv2a_mirrors(k_mirror_counter, rows);
    for (int i = 0; i < n; i++) {
        std::atomic<uint32_t>* dev_at = guest_word(rows[i].device, false);
        if (!dev_at) continue;
        const uint32_t dev = dev_at->load(relaxed);
        std::atomic<uint32_t>* from = guest_word(dev + rows[i].first, false);
        std::atomic<uint32_t>* to = guest_word(dev + rows[i].second, true);
        if (!from || !to) continue;
        const uint32_t v = from->load(relaxed);
        if (to->load(relaxed) != v) to->store(v, relaxed);
    }
}

void frame_counters(pass_state& st) {
    nv2a_mirror_row rows[4];
    const int n = xbox_nv2a_mirrors(k_mirror_frame, rows);
    const uint32_t t = GetTickCount();
    if (n == 0 || (st.frame_stepped && t - st.last_frame_ms < k_frame_step_ms)) return;
    st.frame_stepped = true;
    st.last_frame_ms = t;
    for (int i = 0; i < n; i++) {
        std::atomic<uint32_t>* dev_at = guest_word(rows[i].device, false);
        if (!dev_at) continue;
        std::atomic<uint32_t>* counter = guest_word(dev_at->load(relaxed) + rows[i].first, true);
        if (counter) counter->fetch_add(1, relaxed);
    }
}

// The displayed frame buffer's checksum, once a second while the walk runs.
void frame_buffer_probe(pass_state& st, uint32_t t) {
    uint32_t pitch = 0;
    const uint32_t fb = xbox_GetDisplayFramebuffer(&pitch);
    if (!fb || !pitch || (st.probed && t - st.last_probe_ms <= k_probe_ms)) return;
    st.probed = true;
    st.last_probe_ms = t;
    const uint64_t size = uint64_t(pitch) * 480;
    if (uint64_t(fb) + size > g_memory_size || !guest_data_span_ok(fb, size)) return;
    const uint32_t words = uint32_t(size / 4);
    uint32_t sum = 0, nonzero = 0;
    const std::atomic<uint32_t>* p = reinterpret_cast<const std::atomic<uint32_t>*>(g_memory_offset + fb);
    for (uint32_t i = 0; i < words; i++) {
        const uint32_t w = p[i].load(relaxed);
        sum = sum * 33 + w;
        nonzero += w != 0;
    }
    fprintf(stderr, "  [FB] 0x%08X sum=%08X nonzero=%u/%u %s\n", fb, sum, nonzero, words,
            sum == st.last_probe_sum ? "same" : "CHANGED");
    st.last_probe_sum = sum;
}

void wait_for_work() {
    const long us = sleep_us();
    if (us <= 0) {
        Sleep(0);
    } else if (!xbox_nv2a_kick_on()) {
        usleep(useconds_t(us));
    } else if (xbox_nv2a_hurry_value()) {
        sched_yield();
    } else {
        xbox_nv2a_kick_wait(uint32_t(us));
    }
}

// DMA_GET, which the game polls with the plain loads of translated code.
// Kept a call of its own so that the thread checker's list can name this
// side of the pair when the game's side has lost its stack.
[[gnu::noinline]] void publish_dma_get(std::atomic<uint32_t>& get, uint32_t put) {
    get.store(put, std::memory_order_relaxed);
}

void one_pass(uint8_t* aperture, pass_state& st) {
    g_nv2a_ack_top_ms.store(GetTickCount64(), relaxed);
    vblank_intr_tick(aperture);
    clear_bits(aperture, k_fb_writeback, 0x10000);
    zero_word(aperture, k_bus_intr);
    zero_word(aperture, k_fifo_intr);
    pgraph_pass(aperture);
    set_bits(aperture, k_fifo_runout, 0x10);
    set_bits(aperture, k_fifo_cache, 0x10);
    const uint32_t put = aperture_word(aperture, k_dma_put).load(relaxed);
    std::atomic<uint32_t>& get = aperture_word(aperture, k_dma_get);
    if (get.load(relaxed) != put) publish_dma_get(get, put);
    fence_mirrors(st);
    counter_mirrors();
    frame_counters(st);
    const uint32_t t = GetTickCount();
    const bool trace = s_trace.load(relaxed);
    if (trace) frame_buffer_probe(st, t);
    if (trace) nv2a_walk_step(&st.walk, put, get.load(relaxed), t, nv2a_pb_scan);
    if (trace) {
        const uint32_t pcrtc = aperture_word(aperture, k_pcrtc_start).load(relaxed);
        if (pcrtc != st.last_pcrtc) {
            st.last_pcrtc = pcrtc;
            fprintf(stderr, "  [NV2A] PCRTC_START = 0x%08X\n", pcrtc);
        }
    }
    // The MCPX word counts passes only while no audio unit answers the
    // window (its reads then go to the unit) and the window is not trapped.
    if (g_mcpx_memory && !g_apu_mmio_trapped)
        reinterpret_cast<std::atomic<uint32_t>*>(g_memory_offset + k_mcpx_word)->fetch_add(1, relaxed);
    if (std::atomic<uint32_t>* tick = guest_word(k_tick_count, true)) tick->store(GetTickCount(), relaxed);
}

DWORD nv2a_ack_thread(void* parameter) {
    host_name_thread("nv2a-gpu");
    t_device_thread = true;
    uint8_t* aperture = static_cast<uint8_t*>(parameter);
    pass_state st;
    while (g_nv2a_ack_stop.load(std::memory_order_acquire) == 0) {
        one_pass(aperture, st);
        wait_for_work();
    }
    return 0;
}

DWORD nv2a_keeper_thread(void* parameter) {
    host_name_thread("nv2a-keeper");
    t_device_thread = true;
    uint8_t* aperture = static_cast<uint8_t*>(parameter);
    uint64_t last_seen = 0, busy_since = 0;
    unsigned long ended_while_busy = 0;
    int reports = 0;
    while (g_nv2a_ack_stop.load(std::memory_order_acquire) == 0) {
        const uint64_t now = GetTickCount64(), top = g_nv2a_ack_top_ms.load(relaxed);
        if (top != last_seen) {
            if (busy_since && top - busy_since >= 100 && reports < k_keeper_reports) {
                reports++;
                fprintf(stderr,
                        "  [NV2A] the GPU thread was busy for %lld ms; the title's vblank wait ended %lu times "
                        "meanwhile, without it\n",
                        static_cast<long long>(top - busy_since), ended_while_busy);
            }
            ended_while_busy = 0;
            busy_since = 0;
            last_seen = top;
        }
        const bool late = top != 0 && now - top > 2;
        if (late || g_keeper_every.load(relaxed)) {
            const int cleared = vblank_intr_tick(aperture);
            if (late) ended_while_busy += unsigned(cleared);
        }
        if (late) {
            if (!busy_since) busy_since = top;
            if (std::atomic<uint32_t>* tick = guest_word(k_tick_count, true)) tick->store(GetTickCount(), relaxed);
        }
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return 0;
}

}  // namespace

int nv2a_walk_step(nv2a_walk_step_state* st, uint32_t put, uint32_t get, uint32_t now,
                   uint32_t (*walk)(uint32_t start, uint32_t end)) {
    // The game's put as whole words: a put that is not a multiple of 4 names
    // the word it lies in, which is not yet whole, so the walk stops before
    // it and takes it up once put moves past it.
    const uint32_t put_raw = put;
    put &= ~3u;
    const uint32_t last = st->last_put;
    if (put == last && now - st->last_put_ms < k_heartbeat_ms) return 0;
    // Decided before the report time moves, so that the trace line below
    // prints with the report it belongs to.
    const bool report_due = now - st->last_report_ms > k_report_ms;
    const uint32_t start = 0x80000000u | (last & 0x0FFFFFFF), end = 0x80000000u | (put & 0x0FFFFFFF);
    int walks = 0;
    if (last != 0 && put > last) {
        walk(start, end);
        walks = 1;
    } else if (last != 0 && put < last) {
        // The game wrapped to its buffer's start: up to the jump back, then
        // from the jump's target to the new put.
        const uint32_t j = walk(start, 0x80000000u + (last & 0x0FFFFFFF) + k_wrap_reach);
        walks = 1;
        if (j != 0 && (j & 0x0FFFFFFF) < (put & 0x0FFFFFFF)) {
            walk(0x80000000u | (j & 0x0FFFFFFF), end);
            walks = 2;
        }
    }
    if (report_due) {
        st->last_report_ms = now;
        nv2a_pb_scan_report();
    }
    const bool stood = put == last;
    st->last_put = put;
    st->last_put_ms = now;
    if (report_due || stood || trace_lines_always())
        fprintf(stderr, "  [NV2A] DMA_PUT = 0x%08X  DMA_GET = 0x%08X%s\n", put_raw, get,
                put_raw == get ? "" : "  (GPU behind)");
    return walks;
}

void nv2a_pb_time_begin() {
    if (!g_prof_on) return;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    g_pb_t0 = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void nv2a_pb_time_end(uint32_t words) {
    if (!g_prof_on) return;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    g_pb_time += double(t.tv_sec) + double(t.tv_nsec) * 1e-9 - g_pb_t0;
    g_pb_words += words;
}

int nv2a_gpu_threads_start(uint8_t* aperture) {
    if (!aperture || s_gpu_thread.load()) return 0;
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { atexit(stop_at_exit); });
    s_trace.store(
        switch_present("RECOMP_NV2A_TRACE") || switch_present("RECOMP_PB_SCAN") || switch_present("RECOMP_PB_EXEC"),
        relaxed);
    g_prof_on = switch_present("RECOMP_GL_PROFILE");
    g_nv2a_ack_stop.store(0, std::memory_order_release);
    if (xbox_nv2a_pgraph_as_before())
        fprintf(stderr, "  [NV2A] RECOMP_PGRAPH_ACK=1: PGRAPH's interrupt status acknowledged as before 0.5.10\n");
    HANDLE gpu = CreateThread(nullptr, 0, nv2a_ack_thread, aperture, 0, nullptr);
    if (!gpu) return 0;
    s_gpu_thread.store(gpu);
    fprintf(stderr, "  NV2A busy-bit ack: %zu register(s) acknowledged\n", size_t(4));
    int started = 1;
    const bool keeper_set = switch_present("RECOMP_ACK_KEEPER");
    const long keeper = switch_number("RECOMP_ACK_KEEPER", 1, 0, 2);
    g_keeper_every.store(keeper_set ? (keeper != 2) : 1, relaxed);
    if (!keeper_set || keeper != 0) {
        HANDLE k = CreateThread(nullptr, 0, nv2a_keeper_thread, aperture, 0, nullptr);
        if (k) {
            s_keeper_thread.store(k);
            started++;
        }
    }
    return started;
}

int nv2a_gpu_threads_stop(uint32_t timeout_ms) {
    g_nv2a_ack_stop.store(1, std::memory_order_release);
    xbox_nv2a_kick();  // a GPU thread waiting for work sees the flag at once
    bool all = true;
    for (std::atomic<HANDLE>* slot : {&s_gpu_thread, &s_keeper_thread}) {
        HANDLE h = slot->load();
        if (!h) continue;
        if (WaitForSingleObject(h, timeout_ms) != WAIT_OBJECT_0) {
            all = false;  // still running: its handle is kept, and so is the aperture
            continue;
        }
        CloseHandle(h);
        slot->store(nullptr);
    }
    return all ? 1 : 0;
}
