#include "kernel/gpu_services.h"

#include "core/guest_space.h"
#include "host/switches.h"
#include "kernel/kernel_timer.h"
#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<uint64_t> g_nv2a_ack_top_ms{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_rows = 4;
constexpr uint32_t k_swm_slots = 64;
constexpr uint32_t k_pmc_offset = k_nv2a_pmc_intr - k_guest_nv2a;
constexpr uint32_t k_pcrtc_offset = k_nv2a_pcrtc_intr - k_guest_nv2a;

// The kick channel: the GPU thread waits on the condition. The flag is an
// atomic so that a kick while the GPU thread is busy, and a wait that finds
// a kick already there, touch no lock: the game kicks on every put. A kick
// takes the lock only to wake a waiter, which holds it from its test of
// the flag until it sleeps, so no kick falls between the two.
std::mutex s_kick_mu;
std::condition_variable s_kick_cv;
std::atomic<bool> s_kick_pending{false};
std::atomic<int> s_hurry{0};

bool kick_on() {
    static const bool on = switch_number("RECOMP_NV2A_KICK", 1, k_switch_min, k_switch_max) != 0;
    return on;
}

void kick() {
    if (s_kick_pending.exchange(true, std::memory_order_acq_rel)) return;  // the waiter has yet to take it
    { std::lock_guard<std::mutex> hold(s_kick_mu); }
    s_kick_cv.notify_one();
}

// Rows are written before the count that publishes them, under a lock of
// their own (registrations are rare).
struct mirror_table {
    std::mutex lock;
    nv2a_mirror_row rows[k_rows] = {};
    std::atomic<int> count{0};
};
mirror_table s_mirrors[3];

int add_mirror(nv2a_mirror_kind kind, const nv2a_mirror_row& row) {
    mirror_table& t = s_mirrors[kind];
    std::lock_guard<std::mutex> hold(t.lock);
    const int n = t.count.load(relaxed);
    if (n >= k_rows) return -1;
    t.rows[n] = row;
    t.count.store(n + 1, std::memory_order_release);
    return 0;
}

std::atomic<uint32_t> s_fb_va{0}, s_fb_pitch{0};

// The acknowledge mode. RECOMP_PGRAPH_ACK is read once; whether the game
// acknowledges PGRAPH itself follows the patches' registration whenever it
// comes, also after the first interrupts were acknowledged (start-up may
// register the title's patches after the GPU threads run).
bool as_before() {
    static const bool on = switch_number("RECOMP_PGRAPH_ACK", 0, k_switch_min, k_switch_max) == 1;
    return on;
}
std::atomic<bool> s_owned{false};
bool owned() { return s_owned.load(std::memory_order_acquire); }

// Software methods: which are queued (0 none, 1 those with parameter 5,
// 2 all). RECOMP_NV2A_SWM is read once and counts only while the game
// acknowledges PGRAPH itself.
int swm_mode(bool game_acks) {
    static const int asked = [] {
        const char* v = switch_text("RECOMP_NV2A_SWM");
        if (!v) return 1;
        if (strcmp(v, "all") == 0) return 2;
        return v[0] == '0' ? 0 : 1;
    }();
    return game_acks ? asked : 0;
}

struct swm_entry {
    uint32_t subchannel, parameter;
};
swm_entry s_swm_q[k_swm_slots];
std::atomic<uint32_t> s_swm_head{0};  // next free; written by the producer
std::atomic<uint32_t> s_swm_tail{0};  // oldest; written by the completion
std::atomic<int> s_swm_in_flight{0};
std::atomic<uint64_t> s_swm_dropped{0};

uint32_t* word(uint8_t* aperture, uint32_t offset) { return reinterpret_cast<uint32_t*>(aperture + offset); }

}  // namespace

void xbox_nv2a_kick() {
    if (kick_on()) kick();
}

void xbox_nv2a_hurry(int on) {
    if (!kick_on()) return;
    s_hurry.store(on, relaxed);
    if (on) kick();
}

bool xbox_nv2a_kick_wait(uint32_t microseconds) {
    if (s_kick_pending.exchange(false, std::memory_order_acq_rel)) return true;
    // No watching of the flag before the wait: it would catch only a kick
    // within microseconds of the pass (a game builds its next commands
    // first), and at 5,000 passes a second it costs more of a core at rest
    // than waking costs.
    std::unique_lock<std::mutex> hold(s_kick_mu);
    s_kick_cv.wait_for(hold, std::chrono::microseconds(microseconds),
                       [] { return s_kick_pending.load(std::memory_order_acquire); });
    return s_kick_pending.exchange(false, std::memory_order_acq_rel);
}

int xbox_nv2a_hurry_value() { return s_hurry.load(relaxed); }
bool xbox_nv2a_kick_on() { return kick_on(); }

int xbox_Nv2aMirrorFence(uint32_t device, uint32_t put_offset, uint32_t fence_offset) {
    if (add_mirror(k_mirror_fence, {device, put_offset, fence_offset}) != 0) return -1;
    fprintf(stderr, "  NV2A fence mirror: device at 0x%08X, PUT +0x%X -> *(GET +0x%X)\n", device, put_offset,
            fence_offset);
    return 0;
}

int xbox_Nv2aMirrorCounter(uint32_t device, uint32_t source_offset, uint32_t target_offset) {
    if (add_mirror(k_mirror_counter, {device, source_offset, target_offset}) != 0) return -1;
    fprintf(stderr, "  NV2A counter mirror: device at 0x%08X, +0x%X -> +0x%X\n", device, source_offset, target_offset);
    return 0;
}

int xbox_Nv2aFrameCounter(uint32_t device, uint32_t counter_offset) {
    if (add_mirror(k_mirror_frame, {device, counter_offset, 0}) != 0) return -1;
    fprintf(stderr, "  Frame counter: device at 0x%08X, count +0x%X @ %d Hz\n", device, counter_offset, 62);
    return 0;
}

int xbox_nv2a_mirrors(nv2a_mirror_kind kind, nv2a_mirror_row* rows) {
    mirror_table& t = s_mirrors[kind];
    std::lock_guard<std::mutex> hold(t.lock);
    const int n = t.count.load(relaxed);
    for (int i = 0; i < n; i++) rows[i] = t.rows[i];
    return n;
}

void xbox_SetDisplayFramebuffer(uint32_t address, uint32_t pitch) {
    s_fb_pitch.store(pitch, relaxed);
    s_fb_va.store(address, std::memory_order_release);
}

uint32_t xbox_GetDisplayFramebuffer(uint32_t* pitch) {
    const uint32_t address = s_fb_va.load(std::memory_order_acquire);
    if (pitch && address) *pitch = s_fb_pitch.load(relaxed);
    return address;
}

int vblank_intr_tick(uint8_t* aperture) {
    uint32_t* pcrtc = word(aperture, k_pcrtc_offset);
    uint32_t* pmc = word(aperture, k_pmc_offset);
    uint32_t crtc = __atomic_load_n(pcrtc, __ATOMIC_ACQUIRE);
    // A blank the kernel raised belongs to the game's handler.
    if (crtc & k_pcrtc_kernel_raised) return 0;
    bool cleared = false;
    if (crtc != 0) {
        if (!__atomic_compare_exchange_n(pcrtc, &crtc, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 0;
        cleared = true;
    }
    uint32_t status = __atomic_load_n(pmc, __ATOMIC_ACQUIRE);
    if (status == 0 || (__atomic_load_n(pcrtc, __ATOMIC_ACQUIRE) & k_pcrtc_kernel_raised)) return cleared;
    const bool keep_pgraph = owned() || s_swm_in_flight.load(std::memory_order_acquire);
    const uint32_t keep = keep_pgraph ? status & k_pmc_pgraph : 0;
    if (status == keep) return cleared;
    // A change made meanwhile by a handler or the timer thread wins.
    __atomic_compare_exchange_n(pmc, &status, keep, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return cleared;
}

void xbox_nv2a_vblank_service() {
    if (g_nv2a_memory) vblank_intr_tick(g_nv2a_memory);
    g_nv2a_ack_top_ms.store(GetTickCount64(), relaxed);
}

bool xbox_nv2a_pgraph_as_before() { return as_before(); }
bool xbox_nv2a_pgraph_owned() { return owned(); }
void xbox_nv2a_set_title_acks_pgraph(int (*acks)()) {
    s_owned.store(acks && acks() != 0 && !as_before(), std::memory_order_release);
}

int xbox_nv2a_software_method(uint32_t subchannel, uint32_t parameter) {
    const bool game_acks = owned();
    const int m = swm_mode(game_acks);
    if (m == 2 || (m == 1 && parameter == 5)) {
        const uint32_t head = s_swm_head.load(relaxed);
        if (head - s_swm_tail.load(std::memory_order_acquire) >= k_swm_slots) {
            s_swm_dropped.fetch_add(1, relaxed);
        } else {
            s_swm_q[head % k_swm_slots] = {subchannel, parameter};
            s_swm_head.store(head + 1, std::memory_order_release);
        }
    }
    return game_acks ? 1 : 0;
}

void xbox_nv2a_software_method_done() {
    if (!s_swm_in_flight.load(std::memory_order_acquire)) return;
    s_swm_tail.store(s_swm_tail.load(relaxed) + 1, std::memory_order_release);
    s_swm_in_flight.store(0, std::memory_order_release);
}

int xbox_nv2a_swm_in_flight() { return s_swm_in_flight.load(std::memory_order_acquire); }

void xbox_nv2a_swm_stats(uint64_t* raised, uint64_t* dropped) {
    if (raised) *raised = g_swm_raised.load(relaxed);
    if (dropped) *dropped = s_swm_dropped.load(relaxed);
}

bool xbox_nv2a_swm_next(uint32_t* subchannel, uint32_t* parameter) {
    if (s_swm_in_flight.load(std::memory_order_acquire)) return false;
    const uint32_t tail = s_swm_tail.load(std::memory_order_acquire);
    if (s_swm_head.load(std::memory_order_acquire) == tail) return false;
    const swm_entry e = s_swm_q[tail % k_swm_slots];
    *subchannel = e.subchannel;
    *parameter = e.parameter;
    return true;
}

void xbox_nv2a_swm_mark_in_flight() { s_swm_in_flight.store(1, std::memory_order_release); }
