#include "core/dispatch.h"

#include <atomic>
#include <new>

int g_icall_verbose;

namespace {

// One host function per guest byte address from the first row to the last.
std::atomic<recomp_func*> s_flat{nullptr};
uint32_t s_flat_lo, s_flat_hi;

recomp_func search(uint32_t address) {
    size_t lo = 0, hi = g_recomp_table_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t a = g_recomp_table[mid].address;
        if (a < address)
            lo = mid + 1;
        else if (a > address)
            hi = mid;
        else
            return g_recomp_table[mid].func;
    }
    return nullptr;
}

}  // namespace

int recomp_dispatch_init() {
    if (s_flat.load(std::memory_order_acquire)) return 1;
    if (g_recomp_table_count == 0) return 0;
    const uint32_t lo = g_recomp_table[0].address;
    const uint32_t hi = g_recomp_table[g_recomp_table_count - 1].address;
    recomp_func* flat = new (std::nothrow) recomp_func[size_t(hi - lo) + 1]();
    if (!flat) return 0;
    for (size_t i = 0; i < g_recomp_table_count; i++)
        flat[g_recomp_table[i].address - lo] = g_recomp_table[i].func;
    s_flat_lo = lo;
    s_flat_hi = hi;
    s_flat.store(flat, std::memory_order_release);
    return 1;
}

recomp_func recomp_lookup(uint32_t address) {
    recomp_func* flat = s_flat.load(std::memory_order_acquire);
    if (!flat) return search(address);
    if (address < s_flat_lo || address > s_flat_hi) return nullptr;
    return flat[address - s_flat_lo];
}

size_t recomp_get_count() { return g_recomp_table_count; }
