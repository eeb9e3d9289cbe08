// The default-on fixes but the vector normalise (patches/normalise.cpp):
// the heap's double-free guard and trace, the memory move, the flag wait,
// the push-buffer kick, the graphics interrupt acknowledge, the DSP
// registration and the voice-done drop.
#include "patches/fixes.h"

#include "audio/apu.h"
#include "host/switches.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// ---- the heap ----

// The block of the latest free, 0 when none or when it has been handed out
// again since. Guest threads run these under the guest lock.
uint32_t s_last_freed;

constexpr uint32_t k_heap_scan_bytes = 300 * 4;
constexpr int k_double_free_status = 3;

bool heap_trace() {
    static const bool on = switch_present("VLYN_HEAP_TRACE");
    return on;
}

// ---- the memory move ----

constexpr uint32_t k_watch_min_bytes = 1024;
constexpr uint32_t k_watch_data_end = 0x0027E073, k_watch_data_start = 0x001EB760;
constexpr uint32_t k_watch_scan_bytes = 120 * 4;
constexpr uint64_t k_mmio_end = uint64_t(k_guest_mcpx) + k_mmio_window_size;

// Read at the first move (-1 until then).
std::atomic<int> s_watch{-1};
bool memcpy_watch() {
    int on = s_watch.load(std::memory_order_relaxed);
    if (__builtin_expect(on < 0, 0)) {
        on = switch_present("VLYN_MEMCPY_WATCH") ? 1 : 0;
        s_watch.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

// Whether a move to d of n bytes touches the game's data region as the
// watch sees it.
bool watched(uint32_t d, uint32_t n) {
    if (d > k_watch_data_end) return d >= k_default_ram;
    return uint64_t(d) + n > k_watch_data_start;
}

enum class span_kind { plain, window, refused };

// Where n bytes at a lie: plain guest memory the host may read (write),
// wholly inside the MMIO window, or neither (past 2^32, across the
// window's edge, unmapped, or pages the host may not touch).
span_kind span_of(uint32_t a, uint32_t n, bool write) {
    const uint64_t end = uint64_t(a) + n;
    if (end > (uint64_t(1) << 32)) return span_kind::refused;
    if (a >= k_guest_mcpx && end <= k_mmio_end) return guest_span_ok(a, n) ? span_kind::window : span_kind::refused;
    if (a < k_mmio_end && end > k_guest_mcpx) return span_kind::refused;
    const bool ok = write ? guest_span_writable(a, n) : guest_span_ok(a, n);
    return ok ? span_kind::plain : span_kind::refused;
}

// A move with at least one side in the MMIO window: word by word (the last
// piece byte by byte), each through the router where it lies, in the
// direction that overlapping spans need.
void move_through_window(uint32_t d, uint32_t s, uint32_t n, bool d_window, bool s_window) {
    auto piece = [&](uint32_t at) {
        const uint32_t size = n - at >= 4 ? 4 : 1;
        for (uint32_t k = 0; k < 4 && at + k < n; k += size) {
            uint32_t v;
            if (s_window)
                v = recomp_mmio_read(s + at + k, size);
            else
                v = size == 4 ? recomp_host_load<uint32_t>(s + at + k) : recomp_host_load<uint8_t>(s + at + k);
            if (d_window)
                recomp_mmio_write(d + at + k, v, size);
            else if (size == 4)
                recomp_host_store<uint32_t>(d + at + k, v);
            else
                recomp_host_store<uint8_t>(d + at + k, uint8_t(v));
        }
    };
    const uint32_t pieces = (n + 3) / 4;
    if (d > s && d - s < n) {
        for (uint32_t i = pieces; i-- > 0;) piece(4 * i);
    } else {
        for (uint32_t i = 0; i < pieces; i++) piece(4 * i);
    }
}

std::atomic<bool> s_refusal_reported{false};

// Every move but the common one: the watch's report, then the move by the
// kinds of its spans.
[[gnu::noinline]] void watched_move(uint32_t d, uint32_t s, uint32_t n, uint32_t from) {
    if (memcpy_watch() && n >= k_watch_min_bytes && watched(d, n)) {
        fprintf(stderr, "[MEMCPY] dst=%08X src=%08X n=%u from %08X -- guest stack:\n", d, s, n, from);
        stack_scan(k_watch_scan_bytes);
        fflush(stderr);
    }
    const span_kind to = span_of(d, n, true), src = span_of(s, n, false);
    if (to == span_kind::refused || src == span_kind::refused) {
        if (!s_refusal_reported.exchange(true, std::memory_order_relaxed)) {
            fprintf(stderr, "[MEMCPY] dst=%08X src=%08X n=%u from %08X -- outside guest memory, not moved\n", d, s, n,
                    from);
            fflush(stderr);
        }
        return;
    }
    if (to == span_kind::plain && src == span_kind::plain) {
        memmove(guest_host(d), guest_host(s), n);
        return;
    }
    move_through_window(d, s, n, to == span_kind::window, src == span_kind::window);
}

// ---- the flag wait ----

constexpr long k_wait_step_ns = 2000000;

std::atomic_ref<uint32_t> host_word(uint32_t address) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(guest_host(address)));
}

// ---- the DSP registration and the voice-done drop ----

uint32_t s_dsp_forwarded;
uint32_t s_voice_drops;
constexpr uint32_t k_dsp_doorbell_offset = 0x810;
constexpr uint32_t k_owner_table = 0x2C4;

// A link of the game's DSP object chain: the word at the address, when the
// host can read it.
bool chain_word(uint32_t address, uint32_t* value) {
    if (!guest_span_ok(address, 4)) return false;
    *value = game_word(address);
    return true;
}

}  // namespace

// Heap creation (flags, base, reserve size, commit size, ...): traced only.
void sub_00149407() {
    const uint32_t flags = arg(1), base = arg(2), reserve = arg(3), commit = arg(4);
    sub_00149407_gen();
    if (heap_trace())
        fprintf(stderr, "[HEAPX] RtlCreateHeap(flags=%X base=%08X reserve=%X commit=%X) = %08X\n", flags, base, reserve,
                commit, g_eax);
}

// Heap allocation (heap, flags, size): a block handed out again is no
// longer the latest freed one.
void sub_001497DC() {
    const uint32_t from = arg(0), heap = arg(1), flags = arg(2), size = arg(3);
    sub_001497DC_gen();
    if (g_eax == s_last_freed) s_last_freed = 0;
    if (heap_trace()) {
        fprintf(stderr, "[HEAPX]   (alloc from %08X)\n", from);
        fprintf(stderr, "[HEAPX] alloc(h=%08X f=%X size=%X) = %08X\n", heap, flags, size, g_eax);
    }
}

// Heap free (heap, flags, block): the same block freed twice with no free
// and no allocation of it between ends the process before the game's heap
// is corrupted.
void sub_00149F5E() {
    const uint32_t from = arg(0), heap = arg(1), flags = arg(2), block = arg(3);
    if (heap_trace()) fprintf(stderr, "[HEAPX] free(h=%08X f=%X ptr=%08X) from %08X\n", heap, flags, block, from);
    if (block != 0 && block == s_last_freed) {
        fprintf(stderr, "[HEAPX] DOUBLE FREE of %08X -- guest stack code refs:\n", block);
        stack_scan(k_heap_scan_bytes, k_game_code_first_ref, k_game_heap_last_ref);
        fflush(nullptr);
        _exit(k_double_free_status);
    }
    s_last_freed = block;
    sub_00149F5E_gen();
}

// Heap re-allocation (heap, flags, block, size): traced only.
void sub_0014A12E() {
    const uint32_t heap = arg(1), flags = arg(2), block = arg(3), size = arg(4);
    sub_0014A12E_gen();
    if (heap_trace())
        fprintf(stderr, "[HEAPX] realloc(h=%08X f=%X ptr=%08X size=%X) = %08X\n", heap, flags, block, size, g_eax);
}

// The game's memmove (destination, source, length; the caller removes
// them) as one host move. Both spans are checked first: a span in the MMIO
// window is moved through the routers, one outside guest memory is not
// moved at all.
void sub_0017CEC0() {
    const uint32_t d = arg(1), s = arg(2), n = arg(3);
    // Nothing to move, or guest RAM on both sides with no page restricted
    // and no watch: the common case, one host move as the last step.
    if (__builtin_expect(
            n == 0 || (!memcpy_watch() && uint64_t(d) + n <= g_memory_size && uint64_t(s) + n <= g_memory_size &&
                       g_memory_base && g_guest_pages_marked.load(std::memory_order_relaxed) == 0),
            1)) {
        g_eax = d;
        pop_stack(1);
        if (n != 0) memmove(guest_host(d), guest_host(s), n);
        return;
    }
    watched_move(d, s, n, arg(0));
    g_eax = d;
    pop_stack(1);
}

// The game's spin on a flag another guest thread sets: the guest lock let
// go, 2 ms sleeps (counted in the game's own counter) until the flag is
// set, the lock taken back, and the body, which then finds the flag set.
void sub_0013B180() {
    xbox_guest_lock_mark_idle();
    while (host_word(k_game_wait_flag).load(std::memory_order_acquire) == 0) {
        host_word(k_game_wait_counter).fetch_add(1, std::memory_order_relaxed);
        timespec step{0, k_wait_step_ns};
        nanosleep(&step, nullptr);
    }
    xbox_guest_lock_acquire();
    sub_0013B180_gen();
}

// The push-buffer kick: the GPU thread hurried while the game waits for it
// and stores its new put pointer, then woken for the words just written.
void sub_001912A0() {
    xbox_nv2a_hurry(1);
    sub_001912A0_gen();
    xbox_nv2a_hurry(0);
    xbox_nv2a_kick();
}

// The graphics interrupt handler. On the console its write of the status
// clears the bits written; the emulated register is plain memory, so the
// bits read before the body are cleared after it. Bits raised meanwhile
// stay, with the graphics engine's bit of the chip's status.
void sub_00194210() {
    const uint32_t seen = host_word(k_nv2a_pgraph_intr).load(std::memory_order_acquire);
    sub_00194210_gen();
    const uint32_t left = host_word(k_nv2a_pgraph_intr).fetch_and(~seen, std::memory_order_acq_rel) & ~seen;
    if (left == 0) host_word(k_nv2a_pmc_intr).fetch_and(~k_pmc_pgraph, std::memory_order_acq_rel);
    g_eax = host_word(k_nv2a_pgraph_intr).load(std::memory_order_acquire);
    if (seen & k_pgraph_software_method) xbox_nv2a_software_method_done();
}

int nv2a_title_acks_pgraph() { return 1; }

// The DSP program registration (ECX the game's DSP object): the doorbell
// word the chain leads to is made known to the audio unit, each new value
// once.
void sub_001A1769() {
    uint32_t a, b, v;
    if (g_ecx != 0 && chain_word(g_ecx + 8, &a) && a != 0 && chain_word(a + 0x10, &b) && b != 0 && chain_word(b, &v) &&
        v != 0 && v != s_dsp_forwarded) {
        s_dsp_forwarded = v;
        mcpx_apu_dsp_ack_add(v + k_dsp_doorbell_offset);
    }
    sub_001A1769_gen();
}

// The voice-done notification (voice index; ECX the sound object): one for
// a hardware voice that no DirectSound voice owns is dropped.
void sub_001A200D() {
    const uint32_t voice = arg(1);
    const uint32_t entry = g_ecx + k_owner_table + 4 * voice;
    uint32_t owner;
    if (!chain_word(entry, &owner) || owner >= k_min_guest_pointer) return sub_001A200D_gen();
    const uint32_t c = ++s_voice_drops;
    if (c <= 8 || (c & (c - 1)) == 0) {
        fprintf(stderr,
                "[DSOUND] voice-done notification for hardware voice %u, which no DirectSound voice owns (entry "
                "%08X) -- dropped (%u so far)\n",
                voice, owner, c);
        fflush(stderr);
    }
    pop_stack(2);
}
