#include "core/trap_pages.h"

#include "core/diag_facts.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/switches.h"

#include <cstdio>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

std::atomic<int> g_trap_reports;

namespace {

constexpr uint32_t k_trap_bytes = 4096;
constexpr uint32_t k_alias_step = 0x4000000;  // 64 MB between RAM aliases
constexpr int k_ram_aliases = 1 + k_ram_mirrors;
constexpr int k_alias_max = k_trap_page_count * (k_ram_aliases + 1);

struct trap_alias {
    uintptr_t host;  // the 4096 bytes made read-only
    uint32_t guest;
    std::atomic<bool> open;
};

std::mutex s_arm_lock;
std::atomic<bool> s_armed{false};
trap_alias s_alias[k_alias_max];
std::atomic<int> s_alias_count{0};
uintptr_t s_host_page = 4096;

// Only an alias that is guest RAM of the built space is made read-only: a
// request for any other address could open a reserved hole of the space.
void protect(uint32_t guest) {
    if (!guest_span_ok(guest, k_trap_bytes)) return;
    uint8_t* host = g_xbox_mem_offset + guest;
    if (mprotect(host, k_trap_bytes, PROT_READ) != 0) return;
    const int n = s_alias_count.load(std::memory_order_relaxed);
    s_alias[n].host = reinterpret_cast<uintptr_t>(host);
    s_alias[n].guest = guest;
    s_alias[n].open.store(false, std::memory_order_relaxed);
    s_alias_count.store(n + 1, std::memory_order_release);
}

}  // namespace

void vlyn_protect_data_arm(void*) {
    std::lock_guard<std::mutex> hold(s_arm_lock);
    if (s_armed.load(std::memory_order_relaxed) || !switch_present("VLYN_PROTECT_DATA") || !g_xbox_mem_offset) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) s_host_page = uintptr_t(page);
    for (uint32_t p : k_trap_pages) {
        for (uint32_t i = 0; i < uint32_t(k_ram_aliases); i++) protect(p + i * k_alias_step);
        protect(k_guest_tiled + p);
    }
    s_armed.store(true, std::memory_order_release);
    fprintf(stderr, "[PROTECT] trap pages armed through all aliases\n");
    fflush(stderr);
}

bool recomp_trap_pages_armed() { return s_armed.load(std::memory_order_acquire); }

int recomp_trap_alias_of(const void* host_address) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(host_address);
    const int n = s_alias_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (a - s_alias[i].host < k_trap_bytes && !s_alias[i].open.load(std::memory_order_acquire)) return i;
    return -1;
}

uint32_t recomp_trap_alias_guest(int alias) { return s_alias[alias].guest; }

bool recomp_trap_open(int alias) {
    trap_alias& t = s_alias[alias];
    const uintptr_t page = t.host & ~(s_host_page - 1);
    if (mprotect(reinterpret_cast<void*>(page), s_host_page, PROT_READ | PROT_WRITE) != 0) return false;
    t.open.store(true, std::memory_order_release);
    return true;
}
