// The guest heap's table of blocks. The rows are the blocks of the heap in
// address order, as a list that covers the heap from its start to the bump
// pointer; every answer is the one a scan of that list in order would give,
// but no allocation or free scans it:
// - the in-use rows are found by start address through a hash table;
// - the free rows are indexed by size, so that the best fit (the smallest
//   slack, the lowest address among equal sizes) is found without visiting
//   the other rows: an exact-size bin per size under 64 KB, each split by
//   start address modulo 16 into pairing heaps ordered by address, with
//   bitmaps of the bins in use; larger free rows in sixteen lists by power
//   of two, searched in full (there are few);
// - neighbours for merging are the list's links.
// With 50,000 live blocks an allocation and a free cost about what they
// cost with 1,000.
#include "kernel/guest_heap.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/switches.h"
#include "kernel/guest_pages.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

std::atomic<uint32_t> g_heap_next{k_guest_heap_start};

namespace {

// Row numbers start at 1; 0 is no row, so that the table is all zero at
// start and lives in the program's zeroed data.
constexpr uint32_t k_nil = 0;
constexpr uint32_t k_min_block = 16;
constexpr uint32_t k_small_bins = 65536;  // exact-size bins for sizes below this
constexpr uint32_t k_phases = 16;         // a bin's rows by start address modulo 16
constexpr int k_large_lists = 16;         // 2^16 and up, by power of two
// The hash table of in-use rows fills between a sixteenth and a quarter of
// its slots (short probe runs), so that its working set follows the number
// of live blocks.
constexpr uint32_t k_hash_slots = 4 * k_heap_max_rows;
constexpr uint32_t k_hash_min_bits = 10;
constexpr uint32_t k_hash_max_bits = 18;
static_assert(k_hash_slots == 1u << k_hash_max_bits);
constexpr uint32_t k_code_lo = 0x11001, k_code_hi = 0x1C3FFF;
constexpr uint64_t k_census_bytes = 0x100000;
constexpr int k_census_sizes = 256;

struct heap_row {
    uint32_t address;     // where the block starts, as handed out
    uint32_t size;        // 0: the row is not in use by the table
    uint32_t lead;        // bytes before address that an in-use row also covers
    uint32_t prev, next;  // address order
    // A free row in a size bin: its pairing-heap links (first child, next
    // sibling, and back: the parent of a first child, else the left
    // sibling). A free row in a large list: next in sibling, previous in
    // back.
    uint32_t child, sibling, back;
    uint8_t free;
};

struct hash_slot {
    uint32_t address;
    uint32_t row;  // k_nil: empty
};

// The root of one heap of a size bin and its address, side by side so that
// comparing the heaps of a bin reads no row.
struct bin_root {
    uint32_t row;
    uint32_t address;
};

constexpr uint32_t k_bin_words = k_small_bins / 64;
constexpr uint32_t k_bin_groups = k_bin_words / 64;
static_assert(k_bin_groups <= 64);

struct heap_table {
    heap_row rows[k_heap_max_rows + 1];
    uint32_t spare[k_heap_max_rows];  // row numbers not in use
    uint32_t spare_n;
    uint32_t used_high;  // rows 1 to used_high have been handed out once
    uint32_t count;      // rows in the table (g_heap_block_count)
    uint32_t head, tail;

    // A size bin is sixteen heaps, one per start address modulo 16, so that
    // for alignments up to 16 whether a row can serve a request is known for
    // a whole heap at once. The bins in use: a mask of heaps per bin, a bit
    // per bin, a bit per word of those, a bit per group of words; and a bit
    // per large list in use.
    bin_root bins[k_small_bins * k_phases];
    uint16_t phases[k_small_bins];
    uint64_t bin_bits[k_bin_words];
    uint64_t bin_words[k_bin_groups];
    uint64_t bin_groups;
    uint32_t large[k_large_lists];
    uint32_t large_bits;

    hash_slot hash[k_hash_slots];
    hash_slot rehash[k_heap_max_rows];
    uint32_t hash_bits;  // 0 until the first entry
    uint32_t hash_n;

    uint32_t walk_stack[k_heap_max_rows];

    uint32_t alloc_count;  // bump allocations (g_heap_alloc_count)
    uint32_t frees, matched;
    bool failed_once;
};

// The heap's lock: held for a few hundred instructions at a time (the
// zero-fill happens outside it), and seldom wanted by two threads at once,
// since most callers hold the guest lock too. A waiter looks a few times
// and then lets other threads run.
class heap_lock {
public:
    void lock() {
        int looks = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed))
                if (++looks > 64) std::this_thread::yield();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

heap_lock s_heap_lock;
constinit heap_table s_table{};

heap_table& table() { return s_table; }

// The switches, read at the first call (under the lock).
struct heap_switches {
    bool read, no_reuse, check;
};
heap_switches s_switches;
const heap_switches& switches() {
    if (!s_switches.read)
        s_switches = heap_switches{true, switch_present("RECOMP_HEAP_NO_REUSE"), switch_present("RECOMP_HEAP_CHECK")};
    return s_switches;
}
bool reuse_off() { return switches().no_reuse; }
bool check_on() { return switches().check; }

uint64_t align_up(uint64_t v, uint32_t alignment) { return (v + alignment - 1) & ~uint64_t(alignment - 1); }

uint64_t row_end(const heap_row& r) { return uint64_t(r.address) + r.size; }

// ---- rows and the address list

uint32_t row_new(heap_table& t, uint32_t address, uint32_t size, bool free) {
    const uint32_t i = t.spare_n ? t.spare[--t.spare_n] : ++t.used_high;
    heap_row& r = t.rows[i];
    r = heap_row{address, size, 0, k_nil, k_nil, k_nil, k_nil, k_nil, uint8_t(free)};
    t.count++;
    return i;
}

void row_drop(heap_table& t, uint32_t i) {
    t.rows[i].size = 0;
    t.spare[t.spare_n++] = i;
    t.count--;
}

void link_after(heap_table& t, uint32_t at, uint32_t i) {
    heap_row& r = t.rows[i];
    r.prev = at;
    r.next = at == k_nil ? t.head : t.rows[at].next;
    if (r.next != k_nil)
        t.rows[r.next].prev = i;
    else
        t.tail = i;
    if (at != k_nil)
        t.rows[at].next = i;
    else
        t.head = i;
}

void unlink(heap_table& t, uint32_t i) {
    heap_row& r = t.rows[i];
    if (r.prev != k_nil)
        t.rows[r.prev].next = r.next;
    else
        t.head = r.next;
    if (r.next != k_nil)
        t.rows[r.next].prev = r.prev;
    else
        t.tail = r.prev;
}

// ---- the in-use rows by start address

uint32_t hash_mask(const heap_table& t) { return (1u << t.hash_bits) - 1; }
uint32_t hash_of(const heap_table& t, uint32_t address) { return (address * 0x9E3779B1u) >> (32 - t.hash_bits); }

void hash_place(heap_table& t, hash_slot entry) {
    uint32_t s = hash_of(t, entry.address);
    while (t.hash[s].row != k_nil) s = (s + 1) & hash_mask(t);
    t.hash[s] = entry;
}

// Moves every entry into a table of 2^bits slots.
void hash_resize(heap_table& t, uint32_t bits) {
    uint32_t n = 0;
    for (uint32_t s = 0; s <= hash_mask(t) && t.hash_bits; s++)
        if (t.hash[s].row != k_nil) t.rehash[n++] = t.hash[s];
    const uint32_t used = t.hash_bits > bits ? t.hash_bits : bits;
    memset(t.hash, 0, sizeof(hash_slot) << used);
    t.hash_bits = bits;
    for (uint32_t i = 0; i < n; i++) hash_place(t, t.rehash[i]);
}

void hash_put(heap_table& t, uint32_t address, uint32_t row) {
    if (t.hash_bits == 0) hash_resize(t, k_hash_min_bits);
    if (4 * (t.hash_n + 1) > (1u << t.hash_bits)) hash_resize(t, t.hash_bits + 1);
    hash_place(t, hash_slot{address, row});
    t.hash_n++;
}

constexpr uint32_t k_no_slot = 0xFFFFFFFF;

uint32_t hash_slot_of(const heap_table& t, uint32_t address) {
    if (t.hash_bits == 0) return k_no_slot;
    for (uint32_t s = hash_of(t, address);; s = (s + 1) & hash_mask(t)) {
        if (t.hash[s].row == k_nil) return k_no_slot;
        if (t.hash[s].address == address) return s;
    }
}

uint32_t hash_find(const heap_table& t, uint32_t address) {
    const uint32_t s = hash_slot_of(t, address);
    return s == k_no_slot ? k_nil : t.hash[s].row;
}

// Removes a slot and moves later slots of the probe run back into the gap.
void hash_remove_slot(heap_table& t, uint32_t gap) {
    const uint32_t mask = hash_mask(t);
    for (uint32_t s = (gap + 1) & mask; t.hash[s].row != k_nil; s = (s + 1) & mask) {
        const uint32_t home = hash_of(t, t.hash[s].address);
        // The entry may fill the gap when its home is not in (gap, s].
        if (((s - home) & mask) >= ((s - gap) & mask)) {
            t.hash[gap] = t.hash[s];
            gap = s;
        }
    }
    t.hash[gap].row = k_nil;
    t.hash_n--;
    if (t.hash_bits > k_hash_min_bits && 16 * t.hash_n < (1u << t.hash_bits)) hash_resize(t, t.hash_bits - 1);
}

// ---- the free rows by size

uint32_t meld(heap_table& t, uint32_t a, uint32_t b) {
    if (t.rows[b].address < t.rows[a].address) {
        const uint32_t x = a;
        a = b;
        b = x;
    }
    heap_row& ra = t.rows[a];
    heap_row& rb = t.rows[b];
    rb.back = a;
    rb.sibling = ra.child;
    if (ra.child != k_nil) t.rows[ra.child].back = b;
    ra.child = b;
    ra.sibling = k_nil;
    ra.back = k_nil;
    return a;
}

// The two-pass pairing of a list of siblings into one heap.
uint32_t merge_pairs(heap_table& t, uint32_t first) {
    if (first == k_nil) return k_nil;
    uint32_t pairs = k_nil;  // melded pairs, the latest first
    for (uint32_t cur = first; cur != k_nil;) {
        const uint32_t a = cur, b = t.rows[a].sibling;
        if (b == k_nil) {
            t.rows[a].back = k_nil;
            t.rows[a].sibling = pairs;
            pairs = a;
            break;
        }
        cur = t.rows[b].sibling;
        t.rows[a].sibling = t.rows[b].sibling = k_nil;
        t.rows[a].back = t.rows[b].back = k_nil;
        const uint32_t m = meld(t, a, b);
        t.rows[m].sibling = pairs;
        pairs = m;
    }
    uint32_t result = pairs;
    uint32_t rest = t.rows[result].sibling;
    t.rows[result].sibling = k_nil;
    while (rest != k_nil) {
        const uint32_t next = t.rows[rest].sibling;
        t.rows[rest].sibling = k_nil;
        result = meld(t, result, rest);
        rest = next;
    }
    return result;
}

void set_bit(uint64_t& word, uint32_t bit, bool on) {
    if (on)
        word |= uint64_t(1) << bit;
    else
        word &= ~(uint64_t(1) << bit);
}

// The levels above change only when a word turns empty or not.
void bin_bit(heap_table& t, uint32_t bin, bool on) {
    uint64_t& w = t.bin_bits[bin / 64];
    const bool was = w != 0;
    set_bit(w, bin % 64, on);
    if (was == (w != 0)) return;
    uint64_t& g = t.bin_words[bin / 4096];
    set_bit(g, bin / 64 % 64, w != 0);
    set_bit(t.bin_groups, bin / 4096, g != 0);
}

uint64_t from_bit(uint32_t bit) { return bit >= 64 ? 0 : ~uint64_t(0) << bit; }
uint32_t lowest(uint64_t bits) { return uint32_t(__builtin_ctzll(bits)); }

// The first bin at or above b that holds rows, or none (k_small_bins).
uint32_t bin_at_or_above(const heap_table& t, uint32_t b) {
    if (b >= k_small_bins) return k_small_bins;
    const uint32_t w = b / 64, g = w / 64;
    if (const uint64_t bits = t.bin_bits[w] & from_bit(b % 64)) return w * 64 + lowest(bits);
    if (const uint64_t words = t.bin_words[g] & from_bit(w % 64 + 1)) {
        const uint32_t word = g * 64 + lowest(words);
        return word * 64 + lowest(t.bin_bits[word]);
    }
    if (const uint64_t groups = t.bin_groups & from_bit(g + 1)) {
        const uint32_t group = lowest(groups);
        const uint32_t word = group * 64 + lowest(t.bin_words[group]);
        return word * 64 + lowest(t.bin_bits[word]);
    }
    return k_small_bins;
}

int large_list_of(uint32_t size) { return 31 - __builtin_clz(size) - 16; }

// Free rows too small for any request stay out of the index.
[[gnu::always_inline]] inline void index_add(heap_table& t, uint32_t i) {
    heap_row& r = t.rows[i];
    if (r.size < k_min_block) return;
    r.child = r.sibling = r.back = k_nil;
    if (r.size < k_small_bins) {
        const uint32_t phase = r.address % k_phases;
        bin_root& root = t.bins[r.size * k_phases + phase];
        root.row = root.row == k_nil ? i : meld(t, root.row, i);
        root.address = t.rows[root.row].address;
        if (!t.phases[r.size]) bin_bit(t, r.size, true);
        t.phases[r.size] |= uint16_t(1u << phase);
        return;
    }
    const int l = large_list_of(r.size);
    uint32_t& head = t.large[l];
    r.sibling = head;
    if (head != k_nil) t.rows[head].back = i;
    head = i;
    t.large_bits |= 1u << l;
}

[[gnu::always_inline]] inline void index_remove(heap_table& t, uint32_t i) {
    heap_row& r = t.rows[i];
    if (r.size < k_min_block) return;
    if (r.size >= k_small_bins) {
        const int l = large_list_of(r.size);
        if (r.back != k_nil)
            t.rows[r.back].sibling = r.sibling;
        else
            t.large[l] = r.sibling;
        if (r.sibling != k_nil) t.rows[r.sibling].back = r.back;
        if (t.large[l] == k_nil) t.large_bits &= ~(1u << l);
        return;
    }
    const uint32_t phase = r.address % k_phases;
    bin_root& root = t.bins[r.size * k_phases + phase];
    if (root.row == i) {
        root.row = merge_pairs(t, r.child);
    } else {
        const uint32_t p = r.back;
        if (t.rows[p].child == i)
            t.rows[p].child = r.sibling;
        else
            t.rows[p].sibling = r.sibling;
        if (r.sibling != k_nil) t.rows[r.sibling].back = p;
        const uint32_t sub = merge_pairs(t, r.child);
        if (sub != k_nil) root.row = meld(t, root.row, sub);
    }
    if (root.row != k_nil) {
        root.address = t.rows[root.row].address;
        return;
    }
    t.phases[r.size] &= uint16_t(~(1u << phase));
    if (!t.phases[r.size]) bin_bit(t, r.size, false);
}

// ---- best fit

// The aligned block lies inside the row.
bool candidate(const heap_row& r, uint32_t size, uint32_t alignment) {
    return align_up(r.address, alignment) + size <= row_end(r);
}

bool better(const heap_row& a, uint32_t best_row, const heap_table& t) {
    if (best_row == k_nil) return true;
    const heap_row& b = t.rows[best_row];
    return a.size < b.size || (a.size == b.size && a.address < b.address);
}

// The lowest-address candidate of one heap of a bin: its root, or a walk.
uint32_t best_in_heap(heap_table& t, uint32_t root, uint32_t size, uint32_t alignment) {
    if (candidate(t.rows[root], size, alignment)) return root;
    uint32_t best = k_nil, n = 0;
    t.walk_stack[n++] = root;
    while (n) {
        const uint32_t i = t.walk_stack[--n];
        const heap_row& r = t.rows[i];
        if (candidate(r, size, alignment) && better(r, best, t)) best = i;
        if (r.sibling != k_nil) t.walk_stack[n++] = r.sibling;
        if (r.child != k_nil) t.walk_stack[n++] = r.child;
    }
    return best;
}

// The heaps of a bin whose rows all serve an alignment up to 16 with this
// slack: those whose start modulo 16 leaves a gap no larger than the slack.
constexpr uint32_t serving_phases(uint32_t alignment, uint32_t slack) {
    uint32_t mask = 0;
    for (uint32_t phase = 0; phase < k_phases; phase++)
        if (((0u - phase) & (alignment - 1)) <= slack) mask |= 1u << phase;
    return mask;
}
struct phase_table {
    uint16_t masks[5][k_phases];  // by log2 of the alignment, then slack
    constexpr phase_table() : masks{} {
        for (uint32_t a = 0; a < 5; a++)
            for (uint32_t slack = 0; slack < k_phases; slack++)
                masks[a][slack] = uint16_t(serving_phases(1u << a, slack));
    }
};
constexpr phase_table k_serving{};

// The lowest-address candidate of a size bin. For alignments up to 16 the
// rows of one heap share the gap before their aligned start, so each heap's
// root answers for all of it.
uint32_t best_in_bin(heap_table& t, uint32_t bin, uint32_t size, uint32_t alignment) {
    const uint32_t slack = bin - size;
    uint32_t best = k_nil;
    uint64_t best_address = ~uint64_t(0);
    if (alignment <= k_phases) {
        uint32_t mask = t.phases[bin];
        if (slack < k_phases) mask &= k_serving.masks[__builtin_ctz(alignment)][slack];
        for (; mask; mask &= mask - 1) {
            const bin_root& root = t.bins[bin * k_phases + uint32_t(__builtin_ctz(mask))];
            if (root.address < best_address) {
                best = root.row;
                best_address = root.address;
            }
        }
        return best;
    }
    for (uint32_t mask = t.phases[bin]; mask; mask &= mask - 1) {
        const uint32_t phase = uint32_t(__builtin_ctz(mask));
        const bin_root& root = t.bins[bin * k_phases + phase];
        const uint32_t found = best_in_heap(t, root.row, size, alignment);
        if (found != k_nil && t.rows[found].address < best_address) {
            best = found;
            best_address = t.rows[found].address;
        }
    }
    return best;
}

uint32_t best_fit(heap_table& t, uint32_t size, uint32_t alignment) {
    for (uint32_t b = bin_at_or_above(t, size); b < k_small_bins;) {
        const uint32_t found = best_in_bin(t, b, size, alignment);
        if (found != k_nil) return found;
        // The next bin of the same word, else a search of the levels above.
        const uint64_t rest = t.bin_bits[b / 64] & from_bit(b % 64 + 1);
        b = rest ? b / 64 * 64 + lowest(rest) : bin_at_or_above(t, (b | 63) + 1);
    }
    const int first = size < k_small_bins ? 0 : large_list_of(size);
    for (uint32_t lists = t.large_bits & ~((1u << first) - 1); lists; lists &= lists - 1) {
        const int l = __builtin_ctz(lists);
        uint32_t best = k_nil;
        for (uint32_t i = t.large[l]; i != k_nil; i = t.rows[i].sibling)
            if (candidate(t.rows[i], size, alignment) && better(t.rows[i], best, t)) best = i;
        if (best != k_nil) return best;
    }
    return k_nil;
}

// ---- checks and messages

[[noreturn]] void check_failed(const char* tag, int row, const heap_row& r, int rule, uint32_t next) {
    fprintf(stderr, "[HEAPCHK] %s: block %d addr=%08X size=%u free=%d violates rule %d (next=%08X)\n", tag, row,
            r.address, r.size, int(r.free), rule, next);
    fflush(stderr);
    _exit(1);
}

void heap_check_rows(const heap_table& t, const char* tag) {
    const uint64_t next_free = g_heap_next.load(std::memory_order_relaxed);
    int row = 0;
    for (uint32_t i = t.head; i != k_nil; i = t.rows[i].next, row++) {
        const heap_row& r = t.rows[i];
        const uint32_t next = r.next == k_nil ? 0 : t.rows[r.next].address - t.rows[r.next].lead;
        int rule = 0;
        if (r.size == 0) rule = 1;
        if (r.next != k_nil && row_end(r) > next) rule = 2;
        if (row_end(r) > next_free) rule = 3;
        if (rule) check_failed(tag, row, r, rule, next);
    }
}

[[gnu::always_inline]] inline void heap_check(const heap_table& t, const char* tag) {
    if (check_on()) heap_check_rows(t, tag);
}

uint32_t heap_whole() { return uint32_t(xbox_heap_end() - k_guest_heap_start); }
uint32_t heap_used() { return g_heap_next.load(std::memory_order_relaxed) - k_guest_heap_start; }

void print_guest_callers() {
    int shown = 0;
    for (uint32_t i = 0; i < 400 && shown < 24; i++) {
        const uint32_t at = g_esp + 4 * i;
        if (!guest_span_ok(at, 4)) break;
        const uint32_t word = recomp_load32(at);
        if (word < k_code_lo || word > k_code_hi) continue;
        fprintf(stderr, "    [esp+%03X] %08X\n", 4 * i, word);
        shown++;
    }
}

// The in-use rows by exact size; the sizes whose rows hold 1 MB or more.
void print_census(const heap_table& t) {
    struct entry {
        uint32_t size;
        int count;
        uint64_t bytes;
    };
    static entry sizes[k_census_sizes];
    int n = 0;
    for (uint32_t i = t.head; i != k_nil; i = t.rows[i].next) {
        const heap_row& r = t.rows[i];
        if (r.free) continue;
        int k = 0;
        while (k < n && sizes[k].size != r.size) k++;
        if (k == n) {
            if (n == k_census_sizes) continue;
            sizes[n++] = entry{r.size, 0, 0};
        }
        sizes[k].count++;
        sizes[k].bytes += r.size;
    }
    for (int k = 0; k < n; k++)
        if (sizes[k].bytes >= k_census_bytes)
            fprintf(stderr, "  [HEAP] %d live blocks of %u bytes (%u KB)\n", sizes[k].count, sizes[k].size,
                    uint32_t(sizes[k].bytes / 1024));
}

enum class refusal { too_big, wraps, no_room, table_full };

void report_failure(heap_table& t, uint32_t size, uint32_t alignment, uint64_t start, refusal why) {
    const char* note = why == refusal::wraps        ? "  [the size overflows the address space: a corrupt request]"
                       : why == refusal::table_full ? "  [the heap's table of blocks is full]"
                                                    : "";
    fprintf(stderr, "xbox_HeapAlloc: cannot serve %u bytes (0x%08X) at 0x%08X align %u -- used %u/%u%s\n", size, size,
            uint32_t(start), alignment, heap_used(), heap_whole(), note);
    if (why == refusal::too_big) {
        fprintf(stderr, "  request exceeds the whole heap: corrupt size. Guest callers:\n");
        print_guest_callers();
    }
    if (!t.failed_once) {
        t.failed_once = true;
        print_census(t);
    }
    fflush(stderr);
}

// ---- the two ways of serving a request

// The bytes before a block that its alignment skips (in a row taken, or
// before the bump pointer's block) stay in the table, so that the rows tile
// the heap and every freed block can merge with its neighbours: 16 bytes or
// more become a free row when the table has room; fewer (or with the table
// full) belong to the new block, before the address it hands out, so that
// the block before keeps the size it was asked for. A free gives them back
// with the block.
bool gap_gets_a_row(const heap_table& t, uint32_t length, uint32_t rows_needed) {
    return length >= k_min_block && t.count + rows_needed <= k_heap_max_rows;
}

// Takes a candidate row: the block starts on its alignment; a back part of
// 16 bytes or more becomes a free row when the table has room, else it
// stays inside the block.
uint32_t take_row(heap_table& t, uint32_t i, uint32_t size, uint32_t alignment) {
    index_remove(t, i);
    const uint32_t at = uint32_t(align_up(t.rows[i].address, alignment));
    const uint32_t front = at - t.rows[i].address;
    if (front) {
        if (gap_gets_a_row(t, front, 1)) {
            const uint32_t f = row_new(t, t.rows[i].address, front, true);
            link_after(t, t.rows[i].prev, f);
            index_add(t, f);
        } else {
            t.rows[i].lead = front;
        }
        t.rows[i].address = at;
        t.rows[i].size -= front;
    }
    const uint32_t back = t.rows[i].size - size;
    if (back >= k_min_block && t.count < k_heap_max_rows) {
        const uint32_t b = row_new(t, at + size, back, true);
        link_after(t, i, b);
        index_add(t, b);
        t.rows[i].size = size;
    }
    t.rows[i].free = 0;
    hash_put(t, at, i);
    return i;
}

uint32_t bump(heap_table& t, uint32_t size, uint32_t alignment) {
    const uint64_t end = xbox_heap_end();
    const uint64_t start = align_up(g_heap_next.load(std::memory_order_relaxed), alignment);
    refusal why = refusal::no_room;
    bool ok = false;
    if (size > end - k_guest_heap_start)
        why = refusal::too_big;
    else if (start + size > 0xFFFFFFFFull)
        why = refusal::wraps;
    else if (start + size > end)
        why = refusal::no_room;
    else if (t.count >= k_heap_max_rows)
        why = refusal::table_full;
    else
        ok = true;
    if (!ok) {
        report_failure(t, size, alignment, start, why);
        return k_nil;
    }
    const uint32_t from = g_heap_next.load(std::memory_order_relaxed);
    const uint32_t gap = uint32_t(start - from);
    const bool gap_row = gap && gap_gets_a_row(t, gap, 2);
    if (gap_row) {
        const uint32_t f = row_new(t, from, gap, true);
        link_after(t, t.tail, f);
        index_add(t, f);
    }
    g_heap_next.store(uint32_t(start + size), std::memory_order_relaxed);
    const uint32_t i = row_new(t, uint32_t(start), size, false);
    if (!gap_row) t.rows[i].lead = gap;
    link_after(t, t.tail, i);
    hash_put(t, uint32_t(start), i);
    const uint32_t n = ++t.alloc_count;
    if (n <= 32 || n % 512 == 0) {
        fprintf(stderr, "  [HEAP] #%d: size=%u align=%u \xE2\x86\x92 0x%08X..0x%08X (used %u/%u)\n", int(n), size,
                alignment, uint32_t(start), uint32_t(start + size), heap_used(), heap_whole());
        fflush(stderr);
    }
    return i;
}

// The in-use row that holds the address (a row per block: its start is
// found at once, an address inside one by a pass over the rows).
uint32_t row_holding(const heap_table& t, uint32_t address) {
    const uint32_t exact = hash_find(t, address);
    if (exact != k_nil) return exact;
    for (uint32_t i = 1; i <= t.used_high; i++) {
        const heap_row& r = t.rows[i];
        if (r.size && !r.free && address > r.address && address < row_end(r)) return i;
    }
    return k_nil;
}

}  // namespace

uint64_t xbox_heap_end() {
    const uint64_t mapped = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    return mapped < g_xbox_total_ram ? mapped : g_xbox_total_ram;
}

uint32_t g_heap_next_for_check() { return g_heap_next.load(std::memory_order_relaxed); }

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment) {
    if (size < k_min_block) size = k_min_block;
    if (alignment < 4) alignment = 4;
    if (!g_memory_base) return 0;
    uint32_t start;
    {
        std::lock_guard<heap_lock> hold(s_heap_lock);
        heap_table& t = table();
        heap_check(t, "alloc-entry");
        uint32_t i = reuse_off() ? k_nil : best_fit(t, size, alignment);
        const bool reused = i != k_nil;
        if (reused)
            take_row(t, i, size, alignment);
        else
            i = bump(t, size, alignment);
        if (i == k_nil) return 0;
        start = t.rows[i].address;
        size = t.rows[i].size;
        if (reused) heap_check(t, "alloc-reuse");
    }
    // The block is the caller's alone from here; filling it needs no lock.
    guest_pages_make_writable(start, size);
    memset(guest_host(start), 0, size);
    return start;
}

void xbox_HeapFree(uint32_t address) {
    if (address == 0) return;
    std::lock_guard<heap_lock> hold(s_heap_lock);
    heap_table& t = table();
    heap_check(t, "free-entry");
    if (++t.frees <= 8) fprintf(stderr, "  [HEAP] free #%d va=0x%08X blocks=%d\n", int(t.frees), address, int(t.count));
    const uint32_t slot = hash_slot_of(t, address);
    if (slot == k_no_slot) return;
    uint32_t i = t.hash[slot].row;
    hash_remove_slot(t, slot);
    t.rows[i].free = 1;
    t.rows[i].address -= t.rows[i].lead;
    t.rows[i].size += t.rows[i].lead;
    t.rows[i].lead = 0;
    if (++t.matched % 512 == 0)
        fprintf(stderr, "  [HEAP] frees=%d matched=%d blocks=%d\n", int(t.frees), int(t.matched), int(t.count));
    const uint32_t n = t.rows[i].next;
    if (n != k_nil && t.rows[n].free && t.rows[n].address == row_end(t.rows[i])) {
        index_remove(t, n);
        t.rows[i].size += t.rows[n].size;
        unlink(t, n);
        row_drop(t, n);
    }
    const uint32_t p = t.rows[i].prev;
    if (p != k_nil && t.rows[p].free && row_end(t.rows[p]) == t.rows[i].address) {
        index_remove(t, p);
        t.rows[p].size += t.rows[i].size;
        unlink(t, i);
        row_drop(t, i);
        i = p;
    }
    if (i == t.tail && row_end(t.rows[i]) == g_heap_next.load(std::memory_order_relaxed)) {
        g_heap_next.store(t.rows[i].address, std::memory_order_relaxed);
        unlink(t, i);
        row_drop(t, i);
        return;
    }
    index_add(t, i);
}

bool xbox_heap_block_at(uint32_t address, uint32_t* start, uint32_t* size) {
    if (address == 0) return false;
    std::lock_guard<heap_lock> hold(s_heap_lock);
    const heap_table& t = table();
    const uint32_t i = row_holding(t, address);
    if (i == k_nil) return false;
    *start = t.rows[i].address;
    *size = t.rows[i].size;
    return true;
}

uint32_t xbox_HeapBlockSize(uint32_t address) {
    uint32_t start, size;
    if (!xbox_heap_block_at(address, &start, &size)) return 0;
    return start + size - address;
}

size_t xbox_heap_rows(heap_row_view* out, size_t max) {
    std::lock_guard<heap_lock> hold(s_heap_lock);
    const heap_table& t = table();
    size_t n = 0;
    for (uint32_t i = t.head; i != k_nil; i = t.rows[i].next, n++)
        if (n < max) out[n] = heap_row_view{t.rows[i].address, t.rows[i].size, t.rows[i].free != 0, t.rows[i].lead};
    return n;
}
