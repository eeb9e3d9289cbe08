#include "core/trap_pages.h"

#include "core/diag_facts.h"
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/switches.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

std::atomic<int> g_trap_reports;

namespace {

constexpr uint32_t k_trap_bytes = 4096;
constexpr uint32_t k_alias_step = 0x4000000;  // 64 MB between RAM aliases
constexpr int k_ram_aliases = 1 + k_ram_mirrors;
constexpr int k_alias_max = k_trap_page_count * (k_ram_aliases + 1);

// An alias page goes from read-only to opening (its first fault is being
// reported) to open, once; refused when the system would not open it.
enum alias_state : int { k_read_only, k_opening, k_open, k_refused };

struct trap_alias {
    uintptr_t host;  // the 4096 bytes made read-only
    uint32_t guest;
    std::atomic<int> state;
};

std::mutex s_arm_lock;
std::atomic<bool> s_armed{false};
trap_alias s_alias[k_alias_max];
std::atomic<int> s_alias_count{0};
uintptr_t s_host_page = 4096;  // written before s_armed is set, read after

// The alias whose page this thread's last fault found open: its write went
// again. Should that write fault once more, the page is not writable after
// all, and going again would never end.
thread_local int t_retried = -1;

// Only an alias that is guest RAM of the built space is made read-only: a
// request for any other address could open a reserved hole of the space.
// The alias is in the table before its page turns read-only, so that a
// guest thread that writes to it at that moment finds it.
void protect(uint32_t guest) {
    if (!guest_span_ok(guest, k_trap_bytes)) return;
    uint8_t* host = g_xbox_mem_offset + guest;
    const int n = s_alias_count.load(std::memory_order_relaxed);
    trap_alias& t = s_alias[n];
    t.host = reinterpret_cast<uintptr_t>(host);
    t.guest = guest;
    t.state.store(k_read_only, std::memory_order_relaxed);
    s_alias_count.store(n + 1, std::memory_order_release);
    if (mprotect(host, k_trap_bytes, PROT_READ) != 0) t.state.store(k_open, std::memory_order_release);
}

void pause_briefly() {
    timespec t{0, 100 * 1000};
    nanosleep(&t, nullptr);
}

}  // namespace

void vlyn_protect_data_arm(void*) {
    std::lock_guard<std::mutex> hold(s_arm_lock);
    if (s_armed.load(std::memory_order_relaxed) || !switch_present("VLYN_PROTECT_DATA") || !g_xbox_mem_offset) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) s_host_page = uintptr_t(page);
    s_armed.store(true, std::memory_order_release);
    for (uint32_t p : k_trap_pages) {
        for (uint32_t i = 0; i < uint32_t(k_ram_aliases); i++) protect(p + i * k_alias_step);
        protect(k_guest_tiled + p);
    }
    fprintf(stderr, "[PROTECT] trap pages armed through all aliases\n");
    fflush(stderr);
}

int vlyn_protect_at_file_open(const char* console_path) {
    const char* at = switch_text("VLYN_PROTECT_AT");
    if (at && console_path && strstr(console_path, at)) vlyn_protect_data_arm(nullptr);
    return 0;
}

bool recomp_trap_pages_armed() { return s_armed.load(std::memory_order_acquire); }

int recomp_trap_alias_of(const void* host_address) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(host_address);
    const int n = s_alias_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (a - s_alias[i].host < k_trap_bytes) return i;
    return -1;
}

uint32_t recomp_trap_alias_guest(int alias) { return s_alias[alias].guest; }

recomp_trap_turn recomp_trap_claim(int alias) {
    std::atomic<int>& state = s_alias[alias].state;
    int seen = k_read_only;
    if (state.compare_exchange_strong(seen, k_opening, std::memory_order_acq_rel)) return recomp_trap_turn::first;
    while (seen == k_opening) {
        pause_briefly();
        seen = state.load(std::memory_order_acquire);
    }
    if (seen == k_refused || t_retried == alias) return recomp_trap_turn::crash;
    t_retried = alias;
    return recomp_trap_turn::retry;
}

bool recomp_trap_open(int alias) {
    trap_alias& t = s_alias[alias];
    const uintptr_t page = t.host & ~(s_host_page - 1);
    const bool opened = mprotect(reinterpret_cast<void*>(page), s_host_page, PROT_READ | PROT_WRITE) == 0;
    t.state.store(opened ? k_open : k_refused, std::memory_order_release);
    return opened;
}
