#include "core/dispatch.h"

#include "host/switches.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

int g_icall_verbose;
recomp_chain_index g_recomp_chain_index;

namespace {

constexpr int k_left_out_max = 16;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

// Handed over by start-up before any guest thread runs; read without a lock
// afterwards. The flag publishes the rest.
recomp_dispatch_tables s_tables;
std::atomic<bool> s_have_tables{false};
// The extent of the hole and seeded rows, so that addresses outside it
// (the kernel thunks among them) skip both searches.
bool s_have_extra;
uint32_t s_extra_lo, s_extra_hi;
std::atomic<recomp_func> s_manual{nullptr};
std::atomic<recomp_kernel_lookup_fn> s_kernel_lookup{nullptr};
std::atomic<recomp_func> s_thunk_dispatcher{nullptr};  // named with the lookup
// Whether a row of the tables, or the hand-lifted function, stands at a
// thunk address: then the thunks go the whole way, so that the tables
// still come first.
std::atomic<bool> s_thunks_shadowed{false};
std::atomic<bool> s_manual_in_thunks{false};
// The switches have been read (and the banner printed): the inline cases
// may answer.
std::atomic<bool> s_chain_ready{false};

std::atomic<bool> s_built{false};
dispatch_index s_index;

const recomp_dispatch_tables* tables() { return s_have_tables.load(acquire) ? &s_tables : nullptr; }

// The hand-lifted function's address lives in the chain's index, which
// sends it the whole way.
uint32_t manual_address() { return g_recomp_chain_index.hand_lifted.load(std::memory_order_relaxed); }

struct manual_switches {
    bool enabled;
};

// Read at the first manual lookup of the run, with the banner.
const manual_switches& switches() {
    static const manual_switches s = [] {
        manual_switches m{!switch_present("VLYN_NO_MANUAL_LIFT")};
        const recomp_dispatch_tables* t = tables();
        fprintf(
            stderr,
            "[MANUAL] hand-lifted overrides %s: %zu seeded functions + the DirectSound stop-pending wait; %zu hole functions (always on)\n",
            m.enabled ? "ON" : "OFF", t ? t->seeded_count : 0, t ? t->holes_count : 0);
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
        const char* p = switch_text("VLYN_NO_SEEDED");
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

bool is_left_out(uint32_t address) {
    const left_out_list& skip = left_out();
    for (int i = 0; i < skip.count; i++)
        if (skip.address[i] == address) return true;
    return false;
}

// The binary search of the manual tables: a row whose function is null
// counts as not found.
recomp_func search_extra(const recomp_table_entry* table, size_t count, uint32_t address) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (table[mid].address == address) return table[mid].func;
        if (table[mid].address < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

recomp_func lookup_seeded(const recomp_dispatch_tables& t, uint32_t address) {
    return search_extra(t.seeded, t.seeded_count, address);
}
recomp_func lookup_holes(const recomp_dispatch_tables& t, uint32_t address) {
    return search_extra(t.holes, t.holes_count, address);
}

bool ascending(const recomp_table_entry* table, size_t count, const char* name, char* why, size_t why_size) {
    for (size_t i = 1; i < count; i++) {
        if (table[i].address <= table[i - 1].address) {
            if (why && why_size)
                snprintf(why, why_size, "the %s table is not strictly ascending at row %zu (0x%08X after 0x%08X)", name,
                         i, table[i].address, table[i - 1].address);
            return false;
        }
    }
    return true;
}

// The first address that stands in both sorted tables, or false.
bool shared_address(const recomp_table_entry* a, size_t na, const recomp_table_entry* b, size_t nb, uint32_t* address) {
    size_t i = 0, j = 0;
    while (i < na && j < nb) {
        if (a[i].address == b[j].address) {
            *address = a[i].address;
            return true;
        }
        if (a[i].address < b[j].address)
            i++;
        else
            j++;
    }
    return false;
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

bool recomp_dispatch_tables_valid(const recomp_dispatch_tables& t, char* why, size_t why_size) {
    if (!ascending(t.table, t.table_count, "dispatch", why, why_size) ||
        !ascending(t.holes, t.holes_count, "hole", why, why_size) ||
        !ascending(t.seeded, t.seeded_count, "seeded", why, why_size))
        return false;
    struct pair {
        const recomp_table_entry* a;
        size_t na;
        const recomp_table_entry* b;
        size_t nb;
        const char* names;
    } pairs[] = {
        {t.table, t.table_count, t.holes, t.holes_count, "the dispatch and the hole table"},
        {t.table, t.table_count, t.seeded, t.seeded_count, "the dispatch and the seeded table"},
        {t.holes, t.holes_count, t.seeded, t.seeded_count, "the hole and the seeded table"},
    };
    for (const pair& p : pairs) {
        uint32_t address = 0;
        if (shared_address(p.a, p.na, p.b, p.nb, &address)) {
            if (why && why_size) snprintf(why, why_size, "0x%08X stands in %s", address, p.names);
            return false;
        }
    }
    return true;
}

namespace {

bool in_thunks(uint32_t address) { return address - k_guest_thunks < k_guest_thunks_size; }

bool rows_in_thunks(const recomp_table_entry* rows, size_t n) {
    size_t lo = 0, hi = n;  // the first row at or above the thunks
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (rows[mid].address < k_guest_thunks)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && in_thunks(rows[lo].address);
}

// The kernel's lookup as the inline case may use it, or null.
void publish_thunks() {
    if (!s_chain_ready.load(acquire)) return;
    const bool shadowed = s_thunks_shadowed.load(acquire) || s_manual_in_thunks.load(acquire);
    g_recomp_chain_index.thunk_dispatcher.store(shadowed ? nullptr : s_thunk_dispatcher.load(acquire), release);
    g_recomp_chain_index.thunks.store(shadowed ? nullptr : s_kernel_lookup.load(acquire), release);
}

}  // namespace

bool recomp_dispatch_use(const recomp_dispatch_tables& t) {
#ifndef NDEBUG
    char why[160];
    if (!recomp_dispatch_tables_valid(t, why, sizeof why)) {
        fprintf(stderr, "[DISPATCH] the generated tables cannot be used: %s\n", why);
        return false;
    }
#endif
    s_tables = t;
    s_have_extra = false;
    auto widen = [](const recomp_table_entry* rows, size_t n) {
        if (!n) return;
        if (!s_have_extra || rows[0].address < s_extra_lo) s_extra_lo = rows[0].address;
        if (!s_have_extra || rows[n - 1].address > s_extra_hi) s_extra_hi = rows[n - 1].address;
        s_have_extra = true;
    };
    widen(t.holes, t.holes_count);
    widen(t.seeded, t.seeded_count);
    s_thunks_shadowed.store(rows_in_thunks(t.table, t.table_count) || rows_in_thunks(t.holes, t.holes_count) ||
                                rows_in_thunks(t.seeded, t.seeded_count),
                            release);
    s_have_tables.store(true, release);
    publish_thunks();
    return true;
}

void recomp_dispatch_set_manual(uint32_t address, recomp_func f) {
    g_recomp_chain_index.hand_lifted.store(address, std::memory_order_relaxed);
    s_manual.store(f, release);
    s_manual_in_thunks.store(f && in_thunks(address), release);
    publish_thunks();
}

void recomp_set_kernel_lookup(recomp_kernel_lookup_fn lookup, recomp_func thunk_dispatcher) {
    s_kernel_lookup.store(lookup, release);
    s_thunk_dispatcher.store(lookup ? thunk_dispatcher : nullptr, release);
    publish_thunks();
}

int recomp_dispatch_init() {
    if (s_built.load(acquire)) return 1;
    const recomp_dispatch_tables* t = tables();
    if (!t) return 0;
    if (!dispatch_index_build(&s_index, t->table, t->table_count, t->first_row, t->last_row)) return 0;
    s_built.store(true, release);
    return 1;
}

recomp_func recomp_lookup(uint32_t address) {
    if (s_built.load(acquire)) return dispatch_index_lookup(s_index, address);
    const recomp_dispatch_tables* t = tables();
    return t ? dispatch_search(t->table, t->table_count, address) : nullptr;
}

size_t recomp_get_count() {
    const recomp_dispatch_tables* t = tables();
    return t ? t->table_count : 0;
}

size_t recomp_dispatch_flat_bytes() {
    if (!s_built.load(acquire)) return 0;
    return (size_t(s_index.hi - s_index.lo) + 1) * sizeof(recomp_func);
}

size_t recomp_call_all(int) {
    const recomp_dispatch_tables* t = tables();
    if (!t) return 0;
    for (size_t i = 0; i < t->table_count; i++) t->table[i].func();
    return t->table_count;
}

recomp_func recomp_lookup_manual(uint32_t address) {
    const recomp_dispatch_tables* t = tables();
    if (switches().enabled) {
        if (address == manual_address()) {
            if (recomp_func f = s_manual.load(acquire)) return f;
        }
        if (is_left_out(address)) return nullptr;
        if (t) {
            if (recomp_func f = lookup_seeded(*t, address)) return f;
        }
    }
    return t ? lookup_holes(*t, address) : nullptr;
}

// The same answer as manual, then table, then kernel for every address:
// the tables share no address, so only the hand-lifted function's address
// must be tested before the flat index, and the two small tables only for
// addresses in their extent. The first call after the flat index was built
// publishes it for the inline case, once the switches were read (and the
// banner printed) here.
recomp_func recomp_lookup_chain_rest(uint32_t address) {
    const bool enabled = switches().enabled;
    if (!s_chain_ready.load(std::memory_order_relaxed)) {
        s_chain_ready.store(true, release);
        publish_thunks();
    }
    if (s_built.load(acquire) && !g_recomp_chain_index.flat.load(std::memory_order_relaxed)) {
        g_recomp_chain_index.lo.store(s_index.lo, std::memory_order_relaxed);
        g_recomp_chain_index.span.store(s_index.hi - s_index.lo, std::memory_order_relaxed);
        g_recomp_chain_index.flat.store(s_index.flat, release);
    }
    const recomp_kernel_lookup_fn kernel = s_kernel_lookup.load(acquire);
    // The thunks first: no table has a row there (unless one does, below).
    if (in_thunks(address) && !s_thunks_shadowed.load(acquire) && !s_manual_in_thunks.load(acquire))
        return kernel ? kernel(address) : nullptr;
    if (__builtin_expect(address == manual_address(), 0) && enabled) {
        if (recomp_func f = s_manual.load(acquire)) return f;
    }
    if (recomp_func f = recomp_lookup(address)) return f;
    if (s_have_extra && address - s_extra_lo <= s_extra_hi - s_extra_lo) {
        if (recomp_func f = recomp_lookup_manual(address)) return f;
    }
    return kernel ? kernel(address) : nullptr;
}
