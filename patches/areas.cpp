#include "patches/areas.h"

#include "gpu/kelvin_methods.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int k_default_hops = 2, k_max_hops = 16;
constexpr uint32_t k_max_areas = 256, k_max_list = 256;
constexpr uint32_t k_area_bytes = 340, k_area_id_words = 18;
constexpr uint32_t k_list_address = 0x98, k_list_count = 0x9C;
constexpr uint32_t k_mask_words = 8;
constexpr uint32_t k_fnv_basis = 0x811C9DC5, k_fnv_prime = 16777619;
constexpr double k_log_every_s = 2.0;
constexpr char k_default_maps[] = "07FC";

struct area_mask {
    uint32_t w[k_mask_words];
    bool operator==(const area_mask&) const = default;
    void set(uint32_t area) { w[area / 32] |= 1u << (area % 32); }
    bool has(uint32_t area) const { return (w[area / 32] >> (area % 32)) & 1; }
    uint32_t count() const {
        uint32_t n = 0;
        for (uint32_t v : w) n += uint32_t(__builtin_popcount(v));
        return n;
    }
};

// The pass's statics, touched only on the game's guest thread under the
// guest lock: the cached table identity, what was worked out for it, and
// the widened mask of the current frame.
struct area_state {
    bool cached = false;
    uint32_t header = 0, array = 0, count = 0, first_word = 0;
    area_mask seen{};
    uint32_t map_id = 0;
    uint32_t widen_here = 0;
    bool wide_valid = false;
    uint32_t wide_flip = 0;
    area_mask wide{};
    double next_log = 0;
};
area_state s_area;

// The game's mask: its 32 bytes at their fixed place in guest RAM.
area_mask game_mask() {
    area_mask m;
    memcpy(m.w, guest_host(k_game_area_mask), sizeof m.w);
    return m;
}
void set_game_mask(const area_mask& m) { memcpy(guest_host(k_game_area_mask), m.w, sizeof m.w); }

// An area's neighbour list, when it passes its tests: its address and count.
bool area_list(uint32_t array, uint32_t area, uint32_t* list, uint32_t* n) {
    const uint32_t record = array + k_area_bytes * area;
    *list = game_word(record + k_list_address);
    *n = game_word(record + k_list_count);
    return *n >= 1 && *n <= k_max_list && guest_pointer_ok(*list, 4ull * *n, false, 1);
}

// Sets the bit of every area of the list (indices above 255 are ignored).
// The list has passed area_list's tests. Neighbour lists name the same few
// areas over and over, and each OR into a mask in memory waits for the
// previous one's store to the same word: four masks taken in turn keep four
// such chains going at once, and are put together at the end.
void add_list(area_mask* m, uint32_t list, uint32_t n) {
    constexpr uint32_t k_ways = 4;
    area_mask part[k_ways] = {};
    uint32_t j = 0;
    for (; j + k_ways <= n; j += k_ways) {
#pragma GCC unroll 4
        for (uint32_t k = 0; k < k_ways; k++) {
            const uint32_t area = game_word(list + 4 * (j + k));
            if (area < k_max_areas) part[k].set(area);
        }
    }
    for (; j < n; j++) {
        const uint32_t area = game_word(list + 4 * j);
        if (area < k_max_areas) part[0].set(area);
    }
    for (uint32_t i = 0; i < k_mask_words; i++)
        for (const area_mask& p : part) m->w[i] |= p.w[i];
}

// Whether the map list names the map: "all", an empty list none, else
// every hexadecimal number in the text (other characters skipped).
bool map_listed(uint32_t map_id) {
    const char* maps = switch_text("RECOMP_DRAW_AREAS_MAPS");
    if (!maps) maps = k_default_maps;
    if (strcmp(maps, "all") == 0) return true;
    for (const char* p = maps; *p;) {
        char* end = nullptr;
        const unsigned long v = strtoul(p, &end, 16);
        if (end == p) {
            p++;
            continue;
        }
        if (v == map_id) return true;
        p = end;
    }
    return false;
}

// A table seen for the first time: the areas some view can draw, its map
// ID (FNV-1a over its count and each area's first 18 words, folded to 16
// bits), and whether this map is widened.
[[gnu::noinline]] void learn_table(uint32_t header, uint32_t array, uint32_t count, int hops) {
    area_state& st = s_area;
    st.cached = true;
    st.header = header;
    st.array = array;
    st.count = count;
    st.first_word = game_word(array);
    st.seen = area_mask{};
    uint32_t v = (count ^ k_fnv_basis) * k_fnv_prime;
    for (uint32_t a = 0; a < count; a++) {
        uint32_t list, n;
        if (area_list(array, a, &list, &n)) add_list(&st.seen, list, n);
        for (uint32_t w = 0; w < k_area_id_words; w++)
            v = (v ^ game_word(array + k_area_bytes * a + 4 * w)) * k_fnv_prime;
    }
    st.map_id = (v >> 16) ^ (v & 0xFFFF);
    st.widen_here = map_listed(st.map_id) ? 1 : 0;
    // A widened mask belongs to the table it was made from.
    st.wide_valid = false;
    fprintf(stderr, "[AREAS] map ID %04X: %u areas, %u drawn by some view; draw distance %s\n", st.map_id, count,
            st.seen.count(), st.widen_here && hops > 0 ? "widened" : "the game's");
}

// The widened mask of this frame: the game's mask grown by the neighbour
// lists, hop by hop (stopping when a hop adds nothing), kept to the areas
// some view can draw, and never less than the game's own.
[[gnu::noinline]] void widen(int hops, uint32_t flip) {
    area_state& st = s_area;
    const area_mask game = game_mask();
    area_mask cur = game;
    for (int h = 0; h < hops; h++) {
        area_mask next = cur;
        for (uint32_t a = 0; a < st.count; a++) {
            if (!cur.has(a)) continue;
            uint32_t list, n;
            if (area_list(st.array, a, &list, &n)) add_list(&next, list, n);
        }
        if (next == cur) break;
        cur = next;
    }
    for (uint32_t i = 0; i < k_mask_words; i++) st.wide.w[i] = (cur.w[i] & st.seen.w[i]) | game.w[i];
    st.wide_valid = true;
    st.wide_flip = flip;
    static const bool log = switch_present("VLYN_AREAS_LOG");
    if (log) {
        const double t = pad_now();
        if (t >= st.next_log) {
            st.next_log = t + k_log_every_s;
            fprintf(stderr, "[AREAS] t=%.1f map %04X: the game's %u areas, drawn %u (hops%d)\n", t, st.map_id,
                    game.count(), st.wide.count(), hops);
        }
    }
}

// A table not seen before: tested, and learnt when it passes. False when
// the pass must run as the game made it.
[[gnu::noinline]] bool take_table(uint32_t header, int hops) {
    if (!guest_pointer_ok(header, 12, false, 1)) return false;
    const uint32_t count = game_word(header + 8), array = game_word(header + 4);
    if (count < 1 || count > k_max_areas || !guest_pointer_ok(array, uint64_t(k_area_bytes) * count, false, 1))
        return false;
    const area_state& st = s_area;
    if (!(st.cached && header == st.header && count == st.count && array == st.array &&
          game_word(array) == st.first_word))
        learn_table(header, array, count, hops);
    return true;
}

// Read once (-1 until then).
std::atomic<int> s_hops{-1};

}  // namespace

int areas_hops() {
    int hops = s_hops.load(std::memory_order_relaxed);
    if (hops < 0) {
        const char* v = switch_text("RECOMP_DRAW_AREAS");
        if (!v || !*v) {
            hops = k_default_hops;
        } else if (strncmp(v, "hops", 4) == 0) {
            hops = v[4] ? atoi(v + 4) : k_default_hops;
            if (hops < 0) hops = 0;
            if (hops > k_max_hops) hops = k_max_hops;
        } else {
            hops = 0;
        }
        s_hops.store(hops, std::memory_order_relaxed);
        fprintf(stderr, "[AREAS] draw distance: %s\n",
                hops > 0 ? "more areas on the maps listed" : "the game's own areas (RECOMP_DRAW_AREAS)");
    }
    return hops;
}

void area_pass(recomp_func body) {
    const int cached_hops = s_hops.load(std::memory_order_relaxed);
    const int hops = cached_hops >= 0 ? cached_hops : areas_hops();
    if (hops == 0) return body();
    area_state& st = s_area;
    // The table of the previous pass (its addresses tested then), unless the
    // game has loaded another.
    const uint32_t header = guest_word(k_game_area_table);
    const bool known = st.cached && header == st.header && guest_word(header + 8) == st.count &&
                       guest_word(header + 4) == st.array && guest_word(st.array) == st.first_word;
    if (!known && !take_table(header, hops)) return body();
    if (!st.widen_here) return body();
    const uint32_t flip = nv2a_gl_flips();
    if (!st.wide_valid || flip != st.wide_flip) widen(hops, flip);
    const area_mask saved = game_mask();
    set_game_mask(st.wide);
    body();
    set_game_mask(saved);
}

void sub_0006B6A0() { area_pass(sub_0006B6A0_gen); }
void sub_0006B8F0() { area_pass(sub_0006B8F0_gen); }
void sub_0006C360() { area_pass(sub_0006C360_gen); }
