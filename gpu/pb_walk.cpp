#include "gpu/pb_walk.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/device_words.h"
#include "gpu/gpu_thread.h"
#include "gpu/pb_exec.h"
#include "host/switches.h"
#include "kernel/contiguous.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_window = 0x80000000;
constexpr uint32_t k_segment_bytes = 0x400000;  // 4 MB
constexpr uint32_t k_segment_words = 0x100000;  // 1,048,576
constexpr int k_chain_max = 64;
constexpr int k_seen_max = 4096;
constexpr int k_seen_slots = 8 * 2048;
constexpr int k_cut_targets_max = 64;

struct walk_switches {
    bool exec, scan, nocall;
};
const walk_switches& switches() {
    static const walk_switches s{switch_present("RECOMP_PB_EXEC"), switch_present("RECOMP_PB_SCAN"),
                                 switch_present("RECOMP_PB_NOCALL")};
    return s;
}

// Walk state: only the GPU thread touches it.
bool s_in_sub;
uint32_t s_tot_segments, s_tot_words, s_tot_jumps, s_tot_unknown, s_tot_calls, s_tot_returns, s_tot_refused;

struct seen_entry {
    uint32_t method, subchannel, count;
};
seen_entry s_seen[k_seen_max];
int s_seen_count;
int16_t s_seen_index[k_seen_slots];
bool s_seen_index_ready, s_seen_full_said;

// Call targets whose segment ran to its cut without a return or a jump,
// each reported once.
uint32_t s_cut_targets[k_cut_targets_max];
int s_cut_target_count;
bool s_outside_said, s_refused_said;

// A word in a page the game made no-access: the segment ends there, and the
// first such word of the run is named.
void refuse(uint64_t address) {
    s_tot_refused++;
    if (s_refused_said) return;
    s_refused_said = true;
    fprintf(stderr, "[PB] the word at %08X lies in a page the game made no-access: the segment ends there\n",
            unsigned(address));
}

struct method_name {
    uint32_t method;
    const char* name;
};
const method_name NV097_NAMES[] = {
    {0x000, "SET_OBJECT"},
    {0x100, "NO_OPERATION"},
    {0x104, "SET_WARNING_ENABLE"},
    {0x200, "SET_SURFACE_CLIP_HORIZONTAL"},
    {0x204, "SET_SURFACE_CLIP_VERTICAL"},
    {0x208, "SET_SURFACE_FORMAT"},
    {0x20C, "SET_SURFACE_PITCH"},
    {0x210, "SET_SURFACE_COLOR_OFFSET"},
    {0x214, "SET_SURFACE_ZETA_OFFSET"},
    {0x300, "SET_ALPHA_TEST_ENABLE"},
    {0x304, "SET_BLEND_ENABLE"},
    {0x30C, "SET_DEPTH_TEST_ENABLE"},
    {0x310, "SET_DITHER_ENABLE"},
    {0x314, "SET_LIGHTING_ENABLE"},
    {0x33C, "SET_CULL_FACE_ENABLE"},
    {0x340, "SET_DEPTH_MASK"},
    {0x350, "SET_CLEAR_DEPTH_VALUE"},
    {0x1D8C, "SET_CLEAR_DEPTH"},
    {0x1D90, "SET_COLOR_CLEAR_VALUE"},
    {0x1D94, "CLEAR_SURFACE"},
    {0x1D6C, "SET_SEMAPHORE_OFFSET"},
    {0xB00, "SET_TRANSFORM_PROGRAM"},
    {0xB80, "SET_TRANSFORM_CONSTANT"},
    {0x1720, "SET_VERTEX_DATA_ARRAY_OFFSET"},
    {0x1760, "SET_VERTEX_DATA_ARRAY_FORMAT"},
    {0x17FC, "SET_BEGIN_END"},
    {0x1800, "ARRAY_ELEMENT16"},
    {0x1810, "DRAW_ARRAYS"},
    {0x1B00, "SET_TEXTURE_OFFSET"},
    {0x1B04, "SET_TEXTURE_FORMAT"},
    {0x1B08, "SET_TEXTURE_ADDRESS"},
    {0x1B0C, "SET_TEXTURE_CONTROL0"},
    {0xFD8, "SET_COMBINER_*"},
    // What the executor takes these for: the flip's stall and 32-bit index
    // data like 0x1800.
    {0x130, "FLIP_STALL"},
    {0x1808, "ARRAY_ELEMENT32"},
};

const char* name_of(uint32_t method) {
    if (method == 0) return "SET_OBJECT";
    for (const method_name& n : NV097_NAMES)
        if (n.method == method && method != 0) return n.name;
    return "";
}

std::atomic<void (*)(uint32_t, uint32_t, uint32_t)> s_method{nv2a_pb_exec_method};
std::atomic<void (*)(uint32_t, uint32_t, const uint32_t*, uint32_t)> s_indices{nv2a_pb_exec_indices};

// Every read the walk makes of the push buffer, in this one place: a word
// (read once: the game writes the buffer while the walk reads it) and a run
// of index words handed over where they lie. The walk only ever asks for
// addresses that are multiples of 4 with the whole word, or the whole run,
// inside the mapped window. The game can make pages of its own no-access
// (MmSetAddressProtect): what lies there is asked of the span check first,
// a page at a time, and never read. While no page of the space is marked
// (the usual case, seen once at the walk's start) nothing is asked; else
// the span last found readable is kept, so a walk through one page asks
// once.
struct pb_reader {
    const uint8_t* base;
    bool unmarked = g_guest_pages_marked.load(std::memory_order_relaxed) == 0;
    uint64_t ok_lo = 0, ok_hi = 0;

    // The bytes from address, of the length asked, that lie before the
    // first page the host may not read.
    uint64_t readable(uint64_t address, uint64_t length) {
        if (unmarked || (address >= ok_lo && address + length <= ok_hi)) return length;
        return readable_slow(address, length);
    }
    [[gnu::noinline]] uint64_t readable_slow(uint64_t address, uint64_t length) {
        const uint64_t end = address + length;
        uint64_t page = address & ~uint64_t(k_guest_page - 1);
        while (page < end) {
            // Whole pages: the marks are kept per page, and every page of
            // the window is mapped.
            const uint64_t next = page + k_guest_page;
            if (!guest_data_span_ok(uint32_t(page), k_guest_page)) break;
            if (ok_hi != page) ok_lo = page;
            ok_hi = next;
            page = next;
        }
        return page <= address ? 0 : (page >= end ? length : page - address);
    }
    uint32_t word(uint64_t address) const { return device_read_guest_word(base + address); }
    const uint32_t* run(uint64_t address) const { return reinterpret_cast<const uint32_t*>(base + address); }
};

// The walk works in whole words: an address that is not a multiple of 4 is
// taken down to one, so that no word is read across a word boundary (nor,
// at the window's last bytes, across its end).
constexpr uint64_t whole_word(uint64_t address) { return address & ~uint64_t(3); }

// The end of the mapped contiguous window (0 when there is none).
uint64_t window_end() { return g_contig_memory ? uint64_t(k_window) + k_guest_contiguous_size : 0; }

void count_pair(uint32_t subchannel, uint32_t method) {
    if (!s_seen_index_ready) {
        for (int16_t& i : s_seen_index) i = -1;
        s_seen_index_ready = true;
    }
    int16_t& slot = s_seen_index[subchannel * 2048 + ((method >> 2) & 0x7FF)];
    if (slot >= 0 && s_seen[slot].method == method && s_seen[slot].subchannel == subchannel) {
        s_seen[slot].count++;
        return;
    }
    // A slot another method of the same index holds: that pair is found by
    // a scan (the table is small, and such aliases are rare).
    for (int i = 0; slot >= 0 && i < s_seen_count; i++)
        if (s_seen[i].method == method && s_seen[i].subchannel == subchannel) {
            s_seen[i].count++;
            return;
        }
    if (s_seen_count >= k_seen_max) {
        if (!s_seen_full_said) {
            fprintf(stderr, "[PB] method table full at %d -- inventory is truncated\n", k_seen_max);
            s_seen_full_said = true;
        }
        return;
    }
    if (slot < 0) slot = int16_t(s_seen_count);
    s_seen[s_seen_count++] = {method, subchannel, 1};
}

enum class ending { none, end, jump, ret };  // none: not walked
struct walk_result {
    uint32_t target;  // the jump's target when ending == jump
    ending how;
    uint32_t words;  // the words this walk read itself
};

walk_result walk(uint32_t start, uint32_t end);

// A call word at a: the called segment, then the segments its jumps lead
// to, at most 64 of them; the words they read count against the caller's
// cap.
uint32_t follow_call(uint32_t a, uint32_t w) {
    const walk_switches& sw = switches();
    const uint32_t k = ++s_tot_calls;
    const uint32_t target = k_window | (w & 0x0FFFFFFC);
    const char* suffix = s_in_sub ? " (inside a call: ignored)" : sw.nocall ? " (RECOMP_PB_NOCALL: skipped)" : "";
    if (k < 13 || (k & (k - 1)) == 0) fprintf(stderr, "[PB] call #%u at %08X -> %08X%s\n", k, a, target, suffix);
    if (s_in_sub || sw.nocall || !sw.exec) return 0;
    s_in_sub = true;
    uint32_t words = 0;
    walk_result r = walk(target, target + k_segment_bytes);
    words += r.words;
    if (r.how == ending::end) {
        bool said = false;
        for (int i = 0; i < s_cut_target_count; i++) said |= s_cut_targets[i] == target;
        if (!said) {
            if (s_cut_target_count < k_cut_targets_max) s_cut_targets[s_cut_target_count++] = target;
            fprintf(stderr, "[PB] called segment at %08X ran to its end without a return or a jump\n", target);
        }
    }
    for (int i = 0; r.how == ending::jump && r.target != 0 && i < k_chain_max; i++) {
        const uint32_t next = k_window | (r.target & 0x0FFFFFFF);
        r = walk(next, next + k_segment_bytes);
        words += r.words;
    }
    s_in_sub = false;
    return words;
}

walk_result walk(uint32_t start, uint32_t end) {
    const walk_switches& sw = switches();
    walk_result result{0, ending::none, 0};
    start = uint32_t(whole_word(start));
    end = uint32_t(whole_word(end));
    // Nothing outside the mapped contiguous window is read: the masks of
    // the jumps and calls reach past the 64 MB that are mapped.
    const uint64_t mapped_end = window_end();
    if (start < k_window || start >= mapped_end) {
        if (!s_outside_said) {
            fprintf(stderr, "[PB] segment at %08X lies outside the contiguous window: not walked\n", start);
            s_outside_said = true;
        }
        return result;
    }
    nv2a_pb_time_begin();
    result.how = ending::end;
    uint64_t limit = end;
    if (end - start > k_segment_bytes) limit = uint64_t(start) + k_segment_bytes;
    if (limit > mapped_end) limit = mapped_end;
    limit = whole_word(limit);
    // Kept in locals: the executor's calls could change any global, so the
    // compiler would read these again after every one.
    void (*const method)(uint32_t, uint32_t, uint32_t) = s_method.load(std::memory_order_relaxed);
    void (*const indices)(uint32_t, uint32_t, const uint32_t*, uint32_t) = s_indices.load(std::memory_order_relaxed);
    pb_reader pb{g_memory_offset};
    const bool exec = sw.exec, scan = sw.scan;

    uint64_t a = start;
    uint32_t n = 0, own = 0, unknown = 0;
    while (a < limit) {
        if (!pb.readable(a, 4)) {
            refuse(a);
            break;
        }
        const uint32_t w = pb.word(a);
        n++;
        own++;
        if ((w & 3) == 1) {
            result = {w & 0xFFFFFFFC, ending::jump, 0};
            break;
        }
        if ((w & 0xE0000003) == 0x20000000) {
            result = {w & 0x1FFFFFFC, ending::jump, 0};
            break;
        }
        if ((w & 3) == 2) {
            n += follow_call(uint32_t(a), w);
            a += 4;
        } else if ((w & 0xFFFF0003) == 0x00020000) {
            s_tot_returns++;
            if (s_in_sub) {
                result.how = ending::ret;
                break;
            }
            a += 4;
        } else if ((w & 0x00030003) != 0) {
            unknown++;
            a += 4;
        } else {
            const uint32_t count = (w >> 18) & 0x7FF, subchannel = (w >> 13) & 7, m = w & 0x1FFC;
            const bool same_method = (w & 0xE0000000) == 0x40000000;
            if (same_method && (m == 0x1800 || m == 0x1808) && exec && !scan) {
                // Index data in bulk: the parameters that start before the limit.
                const uint64_t fit = (limit - a - 1) >> 2;
                const uint32_t want = uint32_t(count < fit ? count : fit);
                // Handed over only as far as the host may read it.
                const uint32_t run = uint32_t(pb.readable(a + 4, 4 * uint64_t(want)) / 4);
                if (run > 0) indices(subchannel, m, pb.run(a + 4), run);
                a += 4 + 4 * uint64_t(run);
                n += run;
                own += run;
                if (run < want) {
                    refuse(a);
                    break;
                }
            } else if (count == 0 || a + 4 >= limit) {
                a += 4;
            } else {
                // The parameters that start before the limit.
                const uint64_t fit = (limit - a - 1) >> 2;
                const uint32_t want = uint32_t(count < fit ? count : fit);
                const uint32_t params = uint32_t(pb.readable(a + 4, 4 * uint64_t(want)) / 4);
                const uint32_t step = same_method ? 0 : 4;
                uint32_t mj = m;
                uint32_t j = 0;
                if (exec && !scan) {
                    for (; j < params; j++, mj += step) method(subchannel, mj, pb.word(a + 4 + 4 * uint64_t(j)));
                } else {
                    for (; j < params; j++, mj += step) {
                        const uint32_t p = pb.word(a + 4 + 4 * uint64_t(j));
                        if (scan) count_pair(subchannel, mj);
                        if (exec) method(subchannel, mj, p);
                    }
                }
                a += 4 + 4 * uint64_t(j);
                n += j;
                own += j;
                if (params < want) {
                    refuse(a);
                    break;
                }
            }
        }
        if (a >= limit || n >= k_segment_words) break;
    }
    // The words of a call's segments are counted by those walks; the cap
    // above counts them against this one too.
    s_tot_words += own;
    s_tot_unknown += unknown;
    if (result.how == ending::jump) s_tot_jumps++;
    s_tot_segments++;
    result.words = n;
    nv2a_pb_time_end(own);
    return result;
}

}  // namespace

uint32_t nv2a_pb_scan(uint32_t start, uint32_t end) {
    const walk_switches& sw = switches();
    start = uint32_t(whole_word(start));
    end = uint32_t(whole_word(end));
    if (end <= start || (!sw.exec && !sw.scan)) return 0;
    const walk_result r = walk(start, end);
    return r.how == ending::jump ? r.target : 0;
}

void nv2a_pb_scan_report() {
    const walk_switches& sw = switches();
    if (sw.exec) nv2a_pb_exec_report();
    if (!sw.scan || s_seen_count == 0) return;
    fprintf(stderr, "[PB] %u segments, %u words, %u jumps, %u unrecognised -- %d distinct (subchannel, method) pairs\n",
            s_tot_segments, s_tot_words, s_tot_jumps, s_tot_unknown, s_seen_count);
    for (int i = 0; i < s_seen_count; i++)
        fprintf(stderr, "  [PB]   subch %u  method 0x%04X  x%-6u %s\n", s_seen[i].subchannel, s_seen[i].method,
                s_seen[i].count, name_of(s_seen[i].method));
    fflush(stderr);
}

uint32_t nv2a_dma_resolve(uint32_t offset) {
    if (offset < xbox_ContiguousAllocatedBytes()) return offset ^ 0x80000000u;
    // An offset inside the executable's own range is a physical address in
    // the window, never the image.
    if (g_xbox_image_hi != 0 && g_xbox_image_lo <= offset && offset < g_xbox_image_hi && offset < 0x4000000)
        return offset | 0x80000000u;
    return offset;
}

void nv2a_pb_set_executor(const nv2a_pb_executor* executor) {
    s_method.store(executor && executor->method ? executor->method : nv2a_pb_exec_method, std::memory_order_relaxed);
    s_indices.store(executor && executor->indices ? executor->indices : nv2a_pb_exec_indices,
                    std::memory_order_relaxed);
}

nv2a_pb_totals nv2a_pb_scan_totals() {
    return {s_tot_segments, s_tot_words, s_tot_jumps, s_tot_unknown, s_tot_calls, s_tot_returns, s_tot_refused};
}
