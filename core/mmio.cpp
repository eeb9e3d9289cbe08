/*
 * Serves guest accesses to device registers. A read is answered by the installed router, or by
 * plain guest memory without one; a write goes to guest memory and then to the router, if any.
 * With tracing on, a read is printed once its value is known and a write before it takes effect.
 */
#include "core/mmio.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "host/switches.h"

#include <atomic>
#include <cstdio>
#include <cstring>

recomp_mmio_read_router g_recomp_mmio_read_fn;
recomp_mmio_write_router g_recomp_mmio_write_fn;

namespace {

// -1 until read at the first access; every first reader gets the same value.
std::atomic<int> s_mmio_trace{-1};

// The switch is looked up once and cached, so changing it after the first access has no effect.
bool tracing() {
    int t = s_mmio_trace.load(std::memory_order_relaxed);
    if (t < 0) {
        t = switch_present("RECOMP_MMIO_TRACE") ? 1 : 0;
        s_mmio_trace.store(t, std::memory_order_relaxed);
    }
    return t != 0;
}

uint32_t bytes_of(uint32_t width) { return width == 1 || width == 2 ? width : 4; }

}  // namespace

// Starting from zero makes a narrow read zero-extended: on a little-endian host the byte 0xAB
// gives 0x000000AB.
uint32_t recomp_mmio_plain_read(uint32_t address, uint32_t width) {
    uint32_t v = 0;
    memcpy(&v, guest_host(address), bytes_of(width));
    return v;
}

// On a little-endian host a narrow write stores the low bytes: width 2 of 0x12345678 stores 0x5678
// and leaves the neighbouring bytes alone.
void recomp_mmio_plain_write(uint32_t address, uint32_t value, uint32_t width) {
    memcpy(guest_host(address), &value, bytes_of(width));
}

uint32_t recomp_mmio_read(uint32_t address, uint32_t size) {
    recomp_mmio_read_router router = g_recomp_mmio_read_fn;
    const uint32_t v = router ? router(address, int(size)) : recomp_mmio_plain_read(address, size);
    if (tracing()) fprintf(stderr, "  [MMIO] rd%u 0x%08X -> 0x%08X\n", size * 8, address, v);
    return v;
}

void recomp_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
    if (tracing()) fprintf(stderr, "  [MMIO] wr%u 0x%08X <- 0x%08X\n", size * 8, address, value);
    // Guest memory always holds the last value written to every register.
    recomp_mmio_plain_write(address, value, size);
    // Called after the store, so a router that looks in guest memory finds the new value there.
    recomp_mmio_write_router router = g_recomp_mmio_write_fn;
    if (router) router(address, value, int(size));
}
