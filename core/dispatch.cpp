#include "core/dispatch.h"

#include "core/dispatch_facts.h"
#include "core/guest_memory.h"
#include "host/switches.h"
#include "kernel/guest_lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int g_icall_verbose;

namespace {

// Complete before any guest thread starts; read without a lock after.
std::atomic<bool> s_built{false};
dispatch_index s_index;

constexpr int k_left_out_max = 16;
constexpr uint32_t k_voice_flags = 0x12;
constexpr uint16_t k_stop_pending = 0x8000;
constexpr useconds_t k_voice_poll_us = 100;
constexpr uint32_t k_voice_warn_polls = 5000;

struct manual_switches {
    bool enabled;
    bool trace;
};

// Read at the first manual lookup of the run, with the banner.
const manual_switches& switches() {
    static const manual_switches s = [] {
        manual_switches m{!switch_present("VLYN_NO_MANUAL_LIFT"), switch_present("VLYN_MANUAL_TRACE")};
        fprintf(stderr,
                "[MANUAL] hand-lifted overrides %s: %zu seeded functions + the DirectSound stop-pending wait; %zu hole functions (always on)\n",
                m.enabled ? "ON" : "OFF", g_recomp_seeded_count, g_recomp_holes_count);
        fflush(stderr);
        return m;
    }();
    return s;
}

struct left_out_list {
    uint32_t address[k_left_out_max];
    int count = 0;
};

// VLYN_NO_SEEDED: numbers (decimal, 0x hex, leading-0 octal), one comma
// after each, until the text ends, something else comes, or 16 were taken.
const left_out_list& left_out() {
    static const left_out_list list = [] {
        left_out_list l;
        const char* p = getenv("VLYN_NO_SEEDED");
        while (p && *p && l.count < k_left_out_max) {
            char* end = nullptr;
            unsigned long v = strtoul(p, &end, 0);
            if (end == p || *p == '-' || *p == '+' || *p == ' ') break;
            l.address[l.count++] = uint32_t(v);
            p = end;
            if (*p == ',') p++;
        }
        if (l.count) fprintf(stderr, "[MANUAL] VLYN_NO_SEEDED: %d seeded function(s) left out\n", l.count);
        return l;
    }();
    return list;
}

std::atomic<int> s_voice_warnings{0};
std::atomic<int> s_voice_traces{0};

bool take_budget(std::atomic<int>& used, int budget) {
    int n = used.load(std::memory_order_relaxed);
    if (n >= budget) return false;
    used.store(n + 1, std::memory_order_relaxed);
    return true;
}

}  // namespace

recomp_func dispatch_search(const recomp_table_entry* table, size_t count, uint32_t address) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t a = table[mid].address;
        if (a < address)
            lo = mid + 1;
        else if (a > address)
            hi = mid;
        else
            return table[mid].func;
    }
    return nullptr;
}

bool dispatch_index_build(dispatch_index* index, const recomp_table_entry* table, size_t count, uint32_t lo,
                          uint32_t hi) {
    if (count) {
        if (table[0].address < lo) lo = table[0].address;
        if (table[count - 1].address > hi) hi = table[count - 1].address;
    }
    // Zero-filled by the system (calloc of a large block maps fresh pages),
    // so pages no row touches cost nothing.
    recomp_func* flat = static_cast<recomp_func*>(calloc(size_t(hi - lo) + 1, sizeof(recomp_func)));
    if (!flat) return false;
    for (size_t i = 0; i < count; i++) flat[table[i].address - lo] = table[i].func;
    index->flat = flat;
    index->lo = lo;
    index->hi = hi;
    return true;
}

void dispatch_index_free(dispatch_index* index) {
    free(index->flat);
    *index = dispatch_index{};
}

int recomp_dispatch_init() {
    if (s_built.load(std::memory_order_acquire)) return 1;
    if (!dispatch_index_build(&s_index, g_recomp_table, g_recomp_table_count, k_dispatch_first_row,
                              k_dispatch_last_row))
        return 0;
    s_built.store(true, std::memory_order_release);
    return 1;
}

recomp_func recomp_lookup(uint32_t address) {
    if (!s_built.load(std::memory_order_acquire)) return dispatch_search(g_recomp_table, g_recomp_table_count, address);
    return dispatch_index_lookup(s_index, address);
}

size_t recomp_get_count() { return g_recomp_table_count; }

size_t recomp_dispatch_flat_bytes() {
    if (!s_built.load(std::memory_order_acquire)) return 0;
    return (size_t(s_index.hi - s_index.lo) + 1) * sizeof(recomp_func);
}

size_t recomp_call_all(int) {
    for (size_t i = 0; i < g_recomp_table_count; i++) g_recomp_table[i].func();
    return g_recomp_table_count;
}

recomp_func recomp_lookup_manual(uint32_t address) {
    if (switches().enabled) {
        if (address == k_manual_voice_wait) return manual_sub_001A308E;
        const left_out_list& skip = left_out();
        for (int i = 0; i < skip.count; i++)
            if (skip.address[i] == address) return nullptr;
        if (recomp_func f = dispatch_search(g_recomp_seeded, g_recomp_seeded_count, address)) return f;
    }
    return dispatch_search(g_recomp_holes, g_recomp_holes_count, address);
}

// Waits, with the guest lock let go, while the voice record at ECX has its
// stop pending, so that the thread that clears the flag can run.
void manual_sub_001A308E() {
    const uint32_t voice = g_ecx;
    const uint32_t flags = voice + k_voice_flags;
    if ((recomp_load8(flags) & 1) && (recomp_load16(flags) & k_stop_pending)) {
        uint32_t polls = 0;
        do {
            xbox_guest_lock_release();
            usleep(k_voice_poll_us);
            xbox_guest_lock_acquire();
            if (++polls == k_voice_warn_polls && take_budget(s_voice_warnings, 3))
                fprintf(stderr,
                        "[MANUAL] sub_001A308E: voice %08X still has its stop pending after 500 ms (flags %04X)\n",
                        voice, recomp_load16(flags));
        } while (recomp_load16(flags) & k_stop_pending);
        if (switches().trace && take_budget(s_voice_traces, 5))
            fprintf(stderr, "[MANUAL] sub_001A308E: waited %u polls for voice %08X\n", polls, voice);
    }
    g_esp += 4;
}
