/*
 * Turns an APU address into a guest address, checks the whole width of the access there, and only
 * then touches the host bytes. The sized loads and stores share two templates, whose checks try a
 * cheap range test first and the full span check second, and end in a refusal. The 32-bit update
 * goes through the same write check. The span lookup repeats both tests but answers null instead
 * of refusing.
 */
#include "audio/apu_memory.h"

#include "audio/apu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/log_budget.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_low_bits = 0x3FFFFFF;
constexpr uint32_t k_window = 0x80000000;
constexpr uint64_t k_logged_refusals = 8;

log_counter s_refused;

// Host address of a guest address: the RAM pointer stands at the window.
uint8_t* host_at(uint32_t guest) { return g_apu_ram_ptr + (intptr_t(guest) - intptr_t(k_window)); }

bool refuse(const char* what, uint32_t apu_address, uint32_t guest, uint32_t width) {
    if (s_refused.take(k_logged_refusals))
        fprintf(stderr,
                "[APU-ADDR] %s of %u bytes at APU address 0x%08X (guest 0x%08X) outside guest memory; skipped\n", what,
                width, apu_address, guest);
    // The constant false lets a check end its chain of conditions with this call, so a failed
    // access is reported and refused in one expression.
    return false;
}

// The two places the address rule reaches, RAM at 0 and the window, while
// the kernel has restricted no page: the answer of the full span check at
// the cost of two compares, for the frame's many small reads.
bool plainly_inside(uint32_t guest, uint32_t width) {
    if (g_guest_pages_marked.load(std::memory_order_relaxed) != 0 || !g_memory_base) return false;
    // The 64-bit sum keeps a span near the top of the address space from wrapping: 0xFFFFFFFE plus
    // 4 gives 0x100000002, where 32 bits would give 2 and look inside.
    const uint64_t end = uint64_t(guest) + width;
    if (guest >= k_window) return g_contig_memory && end <= uint64_t(k_window) + k_guest_contiguous_size;
    return end <= g_memory_size;
}

bool readable(uint32_t apu_address, uint32_t guest, uint32_t width) {
    return (g_apu_ram_ptr && (plainly_inside(guest, width) || guest_span_ok(guest, width))) ||
           refuse("read", apu_address, guest, width);
}

bool writable(uint32_t apu_address, uint32_t guest, uint32_t width) {
    return (g_apu_ram_ptr && (plainly_inside(guest, width) || guest_span_writable(guest, width))) ||
           refuse("write", apu_address, guest, width);
}

template <typename T>
T load(uint32_t apu_address) {
    const uint32_t guest = apu_guest_address(apu_address);
    return readable(apu_address, guest, sizeof(T)) ? apu_device_read<T>(host_at(guest)) : T(0);
}

template <typename T>
void store(uint32_t apu_address, T value) {
    const uint32_t guest = apu_guest_address(apu_address);
    if (writable(apu_address, guest, sizeof(T))) apu_device_write<T>(host_at(guest), value);
}

}  // namespace

uint32_t apu_guest_address(uint32_t apu_address) {
    const bool window = (apu_address & k_window) != 0 || g_apu_window_only;
    // Bits 26 to 30 are dropped, so addresses repeat every 64 MB: 0x84000010 gives 0x80000010, and
    // 0x04000010 gives 0x10 unless g_apu_window_only sends it to the window too.
    return (window ? k_window : 0) + (apu_address & k_low_bits);
}

uint8_t apu_load8(uint32_t apu_address) { return load<uint8_t>(apu_address); }
uint16_t apu_load16(uint32_t apu_address) { return load<uint16_t>(apu_address); }
uint32_t apu_load32(uint32_t apu_address) { return load<uint32_t>(apu_address); }
void apu_store8(uint32_t apu_address, uint8_t value) { store(apu_address, value); }
void apu_store16(uint32_t apu_address, uint16_t value) { store(apu_address, value); }
void apu_store32(uint32_t apu_address, uint32_t value) { store(apu_address, value); }

uint32_t apu_update32(uint32_t apu_address, uint32_t mask, uint32_t bits) {
    const uint32_t guest = apu_guest_address(apu_address);
    return writable(apu_address, guest, 4) ? apu_device_update(host_at(guest), mask, bits) : 0;
}

uint8_t* apu_host_span(uint32_t apu_address, uint32_t length, bool for_writes) {
    const uint32_t guest = apu_guest_address(apu_address);
    if (!g_apu_ram_ptr) return nullptr;
    // One test serves reads and writes alike, since it passes only while no page is restricted.
    if (plainly_inside(guest, length)) return host_at(guest);
    const bool ok = for_writes ? guest_span_writable(guest, length) : guest_span_ok(guest, length);
    return ok ? host_at(guest) : nullptr;
}

uint64_t apu_refused_accesses() { return s_refused.count(); }
