/*
 * Keeps the distinct targets of each indirect call site in an open-addressed table of atomics,
 * without a lock. A site hashes to a start slot and is probed onward to its own entry or the first
 * free one. Nothing here removes an entry, so a free slot proves the site is new.
 */
#include "core/icall_sites.h"

recomp_icall_site g_icall_sites[k_icall_site_slots];
std::atomic<uint64_t> g_icall_site_records;
std::atomic<uint64_t> g_icall_site_saturated;
std::atomic<uint64_t> g_icall_guard_hits, g_icall_guard_misses;

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
void bump(std::atomic<uint64_t>& v) { v.store(v.load(relaxed) + 1, relaxed); }
}  // namespace

void recomp_icall_observe_site(uint32_t site, uint32_t target) {
    if (site == 0) return;
    // The shift leaves 15 bits, 0 to 32767, exactly the range of slots.
    const uint32_t start = (site * 0x9E3779B1u) >> 17;
    for (uint32_t k = 0; k < k_icall_site_slots; k++) {
        recomp_icall_site& e = g_icall_sites[(start + k) % k_icall_site_slots];
        uint32_t held = e.site.load(relaxed);
        // A lost exchange puts the winner's site in held, so the next test still recognises this
        // site if another thread just added it.
        if (held == 0 && e.site.compare_exchange_strong(held, site, relaxed)) {
            e.targets[0].store(target, relaxed);
            e.count.store(1, relaxed);
            bump(g_icall_site_records);
            return;
        }
        if (held != site) continue;
        const int n = e.count.load(relaxed);
        for (int i = 0; i < n; i++)
            if (e.targets[i].load(relaxed) == target) return;
        if (n == k_icall_site_targets) {
            // The exchange lets an entry count as saturated only once, however many further
            // targets arrive.
            if (!e.saturated.exchange(1, relaxed)) bump(g_icall_site_saturated);
            return;
        }
        e.targets[n].store(target, relaxed);
        e.count.store(uint8_t(n + 1), relaxed);
        return;
    }
}
