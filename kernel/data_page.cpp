#include "kernel/data_page.h"

#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/switches.h"
#include "kernel/guest_heap.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_launch_size = 7168;
constexpr uint32_t k_launch_text = 1024;
constexpr uint32_t k_launch_text_max = 3071;
constexpr uint32_t k_launch_type = 3;
constexpr uint32_t k_launch_title = 0x45410091;

const char k_image_name[] = "\\Device\\CdRom0\\default.xbe";
const char k_disk_model[] = "QUILLHAVEN VIRTUAL HDD";
const char k_disk_serial[] = "QH0000000000";

void put8(uint32_t a, uint8_t v) { *guest_host(a) = v; }
void put16(uint32_t a, uint16_t v) { memcpy(guest_host(a), &v, 2); }
void put32(uint32_t a, uint32_t v) { memcpy(guest_host(a), &v, 4); }
void zero(uint32_t a, uint32_t n) { memset(guest_host(a), 0, n); }

// The kernel's counted string {length, length with the terminator, text}.
void counted(uint32_t at, uint16_t length, uint32_t text) {
    put16(at, length);
    put16(at + 2, uint16_t(length + 1));
    put32(at + 4, text);
}
void text(uint32_t at, const char* s, size_t n) { memcpy(guest_host(at), s, n + 1); }

uint32_t launch_data() {
    const char* v = switch_text("RECOMP_CMDLINE");
    if (!v || !*v) return 0;
    const uint32_t page = xbox_HeapAlloc(k_launch_size, 4096);
    if (!page) return 0;
    put32(page, k_launch_type);
    put32(page + 4, k_launch_title);
    size_t n = strlen(v);
    if (n > k_launch_text_max) n = k_launch_text_max;
    memcpy(guest_host(page + k_launch_text), v, n);
    put8(page + k_launch_text + uint32_t(n), 0);
    fprintf(stderr, "  Launch data: type 3 at 0x%08X, command line %s\n", page, v);
    return page;
}

}  // namespace

void xbox_write_kernel_data_page() {
    if (!guest_span_ok(k_guest_kernel_data, 0x500)) {
        fprintf(stderr, "  [KERNEL] the kernel data page at 0x%08X is not mapped; no data exports\n",
                k_guest_kernel_data);
        return;
    }
    put32(0x740000, 0);  // HardwareInfo: flags, then the GPU and MCP revisions
    put8(0x740004, 0xA1);
    put8(0x740005, 0xB1);
    put16(0x740010, 1);  // KrnlVersion 1.0.5849.0
    put16(0x740012, 0);
    put16(0x740014, 5849);
    put16(0x740016, 0);
    // The GPU thread and its keeper keep this word current from the start
    // of the address space: one atomic store, as theirs are.
    __atomic_store_n(reinterpret_cast<uint32_t*>(guest_host(k_data_tick_count)), GetTickCount(), __ATOMIC_RELAXED);
    put32(k_data_launch_data, launch_data());
    for (uint32_t own : {0x740040u, 0x740050u, 0x740090u, 0x7400A0u, 0x7400B0u, 0x7400C0u, 0x7400F0u})
        put32(own, own);  // object types and the IDE channel point at themselves
    put32(0x740070, 0);
    put32(0x740080, 0);
    put32(0x7400D0, 10000);  // 100 ns units per tick: 1 ms
    put32(0x7400E0, 0);
    // The key blocks are zero: the system holds no key material.
    zero(0x740100, 16);
    zero(0x740110, 16);
    zero(0x740120, 16);
    zero(0x740130, 256);
    zero(0x740300, 284);
    counted(0x740060, uint16_t(sizeof k_image_name - 1), 0x7404B0);
    text(0x7404B0, k_image_name, sizeof k_image_name - 1);
    counted(0x740420, uint16_t(sizeof k_disk_model - 1), 0x740430);
    text(0x740430, k_disk_model, sizeof k_disk_model - 1);
    counted(0x740460, uint16_t(sizeof k_disk_serial - 1), 0x740470);
    text(0x740470, k_disk_serial, sizeof k_disk_serial - 1);
    put32(0x7404A0, 3);  // HalDiskCachePartitionCount
    fprintf(stderr, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", k_guest_kernel_data);
}
