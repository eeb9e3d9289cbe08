/*
 * Carries out push-buffer methods one at a time: nv2a_pb_exec_method counts and passes on software
 * methods, performs semaphore releases itself, then sends the method to the GL handler, the
 * software rasteriser or both, as the switches say. Runs of index words take a shorter road when
 * GL alone wants them. Methods the software path does not take are tallied, and
 * nv2a_pb_exec_report prints the tallies with the optional memory searches. The semaphore state
 * and tallies are plain statics without a lock, so calls must not overlap.
 */
#include "gpu/pb_exec.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/device_words.h"
#include "gpu/kelvin_methods.h"
#include "gpu/pb_walk.h"
#include "gpu/soft_raster.h"
#include "host/switches.h"
#include "kernel/gpu_services.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Entries 1 to 15 count that parameter value and entry 16 counts 16 and above; a zero parameter is
// a plain NOP and is not counted.
uint64_t g_swm_count[17];

namespace {

constexpr uint32_t k_ramht_word = 0xFD002210, k_channel_word = 0xFD003204, k_pramin = 0xFD700000;
constexpr uint32_t k_method_swm = 0x100, k_method_flip_stall = 0x130, k_method_sem_dma = 0x1A4,
                   k_method_sem_offset = 0x1D6C, k_method_sem_release = 0x1D70;
constexpr int k_semlog_lines = 60;
constexpr int k_unhandled_max = 2048;
constexpr int k_unhandled_shown = 10;

bool semlog_on() {
    // The switch is read once, at the first call; a later change of it has no effect. The other
    // switch functions here work the same way.
    static const bool on = switch_present("RECOMP_PB_SEMLOG");
    return on;
}
bool nosem() {
    static const bool on = switch_present("RECOMP_PB_NOSEM");
    return on;
}
bool verbose() {
    static const bool on = switch_present("RECOMP_PB_EXEC_VERBOSE");
    return on;
}
// Each executor keeps its own copy of RECOMP_PB_SOFT.
bool soft_for_methods() {
    static const bool on = switch_present("RECOMP_PB_SOFT");
    return on;
}
bool soft_for_indices() {
    static const bool on = switch_present("RECOMP_PB_SOFT");
    return on;
}

// Semaphore state.
uint32_t s_sem_handle, s_sem_offset, s_sem_base;
// False until the first release after a handle is set; until then s_sem_base still belongs to the
// previous handle.
bool s_sem_base_known;
bool s_sem_lookup_failed;  // the handle's DMA object was not found: its releases are skipped
int s_semlog_lines;
bool s_skip_said, s_refusal_said;  // for the handle of the current base

// The unhandled inventory.
struct unhandled_entry {
    uint32_t method, count;
};
// In order of first appearance. Entries are neither moved nor removed, because s_unhandled_index
// holds positions in this array.
unhandled_entry s_unhandled[k_unhandled_max];
int s_unhandled_count;
int16_t s_unhandled_index[2048];
bool s_unhandled_index_ready;

uint32_t s_verbose_counts[7];
const uint32_t k_verbose_methods[7] = {0x200, 0x204, 0x208, 0x20C, 0x210, 0x1D90, 0x1D94};

bool s_first_report = true;

std::atomic<void (*)(uint32_t, uint32_t)> s_gl_method{nv2a_gl_method};
std::atomic<void (*)(uint32_t, const uint32_t*, uint32_t)> s_gl_indices{nv2a_gl_indices};

// A word of the aperture or of guest memory as the game left it (another
// thread may write it): false when it is not mapped.
bool read_word(uint32_t address, uint32_t* value) {
    if (!guest_span_ok(address, 4)) return false;
    *value = device_read_guest_word(g_memory_offset + address);
    return true;
}

// The base address of the DMA object a handle names, through the NV2A's
// hash table and instance memory as the driver left them in the aperture.
bool ramht_base(uint32_t handle, uint32_t* base) {
    *base = 0;
    uint32_t t, channel;
    if (!read_word(k_ramht_word, &t) || !read_word(k_channel_word, &channel)) return false;
    const uint32_t size = 4096u << ((t >> 16) & 3);
    const uint32_t bits = 11 + ((t >> 16) & 3);  // log2(size) - 1
    uint32_t x = 0;
    // Folds the handle by XOR, one piece of that many bits at a time. With a 4096-byte table bits
    // is 11, so handle 0x1805 gives 0x005 ^ 0x003 = 6; channel 1 then brings in 1 << 7, making
    // 0x86 and a byte offset of 0x430.
    for (uint32_t h = handle; h != 0; h >>= bits) x ^= h & ((1u << bits) - 1);
    x ^= (channel & 0x1F) << (bits - 4);
    // The hash can be wider than the table: 4096 bytes hold 512 entries, but 11 bits reach 2047.
    // Such a result counts as not found.
    if (uint64_t(x) * 8 >= size) return false;
    const uint32_t entry = k_pramin + ((t >> 4) & 0x1F) * 0x10000 + x * 8;
    uint32_t entry_handle, context;
    if (!read_word(entry, &entry_handle) || !read_word(entry + 4, &context)) return false;
    // No further entries are searched: this one slot must hold the very handle and have the top
    // bit of its context set.
    if (entry_handle != handle || !(context & 0x80000000u)) return false;
    // The low 16 bits count 16-byte units, so context 0x80001234 leads to 0xFD700000 + 0x12340 =
    // 0xFD712340.
    const uint32_t object = k_pramin + (context & 0xFFFF) * 16;
    uint32_t word0, word2;
    // The base is split over two words: its upper 20 bits are in word2 and its lower 12 at the top
    // of word0. Words 0x12300000 and 0x03A06003 give 0x03A06123.
    if (!read_word(object, &word0) || !read_word(object + 8, &word2)) return false;
    *base = (word2 & 0xFFFFF000u) | (word0 >> 20);
    return true;
}

void release_semaphore(uint32_t value) {
    // The lookup waits for the first release, and its result, good or bad, is kept until the DMA
    // method comes again, even with the same handle. A new offset alone needs no new lookup.
    if (!s_sem_base_known) {
        const bool found = ramht_base(s_sem_handle, &s_sem_base);
        fprintf(stderr, "  [SEM] semaphore DMA handle 0x%08X -> physical base 0x%08X%s\n", s_sem_handle, s_sem_base,
                found ? "" : " (RAMHT lookup failed, assuming 0)");
        fflush(stderr);
        s_sem_base_known = true;
        s_sem_lookup_failed = !found;
        s_skip_said = s_refusal_said = false;  // each handle's trouble is said once
    }
    // Without its object the release has no place: the bare offset could
    // be anything the game owns.
    if (s_sem_lookup_failed) {
        if (!s_skip_said) {
            fprintf(stderr, "  [SEM] releases through handle 0x%08X are skipped: its DMA object was not found\n",
                    s_sem_handle);
            s_skip_said = true;
        }
        return;
    }
    const uint32_t address = nv2a_dma_resolve(s_sem_base + s_sem_offset);
    // The target is built from values the game supplied, so it is checked before the write. A
    // refusal drops this release only; the next one is tried afresh.
    if (address < 0x1000 || !guest_data_span_writable(address, 4)) {
        if (!s_refusal_said) {
            fprintf(stderr, "  [SEM] release of 0x%08X to 0x%08X refused: not in guest RAM or the contiguous window\n",
                    value, address);
            s_refusal_said = true;
        }
        return;
    }
    device_write_guest_word(g_memory_offset + address, value);
}

void semaphore_method(uint32_t method, uint32_t parameter) {
    if (method == k_method_sem_offset) {
        s_sem_offset = parameter;
    } else if (method == k_method_sem_dma) {
        s_sem_handle = parameter;
        s_sem_base_known = false;
    }
    if (semlog_on() && s_semlog_lines < k_semlog_lines) {
        s_semlog_lines++;
        const char* name = method == k_method_sem_dma      ? "SET_CONTEXT_DMA_SEMAPHORE"
                           : method == k_method_sem_offset ? "SET_SEMAPHORE_OFFSET"
                                                           : "BACK_END_WRITE_SEMAPHORE_RELEASE";
        fprintf(stderr, "  [SEM] %s = 0x%08X\n", name, parameter);
        fflush(stderr);
    }
    // RECOMP_PB_NOSEM stops the write but not the log lines above.
    if (method == k_method_sem_release && !nosem()) release_semaphore(parameter);
}

void software_path(uint32_t subchannel, uint32_t method, uint32_t parameter) {
    nv2a_soft_setup();
    if (verbose()) {
        for (int i = 0; i < 7; i++)
            if (k_verbose_methods[i] == method && s_verbose_counts[i] < 4) {
                s_verbose_counts[i]++;
                fprintf(stderr, "  [GPU] subch %u method 0x%04X param 0x%08X\n", subchannel, method, parameter);
            }
    }
    // The rasteriser is offered subchannel 0 only. A method on another subchannel is tallied as
    // unhandled without being tried, under its method number alone.
    if (subchannel != 0 || !nv2a_soft_method(method, parameter)) note_unhandled(method);
}

// A comma-separated list of numbers (decimal, octal, 0x hexadecimal), as
// a switch gives it; at most 255 characters are read.
std::vector<uint32_t> number_list(const char* text) {
    std::vector<uint32_t> out;
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%s", text);
    for (char* p = buffer; *p;) {
        char* end = nullptr;
        // Base 0 lets the prefix choose: "0x80,010 16" gives 128, 8 and 16. Text that is not a
        // number ends the list, keeping what came before.
        const unsigned long long v = strtoull(p, &end, 0);
        if (end == p) break;
        // Values are cut to 32 bits, so -4 becomes 0xFFFFFFFC, which chain_report can add as a
        // negative step.
        out.push_back(uint32_t(v));
        p = end;
        while (*p == ',' || *p == ' ') p++;
    }
    return out;
}

// Whether a guest address is one of mapped guest RAM that the reports may
// read: from 0x1000, the span inside RAM as mapped.
bool ram_word(uint32_t address, uint32_t length = 4) {
    // The sum is made in 64 bits so that an address near 4 GiB cannot wrap round and pass.
    return address >= 0x1000 && uint64_t(address) + length <= g_memory_size && guest_data_span_ok(address, length);
}
uint32_t ram_u32(uint32_t address) { return device_read_guest_word(g_memory_offset + address); }

void peek_report() {
    const char* list = switch_text("RECOMP_PEEK");
    if (!list) return;
    for (uint32_t address : number_list(list)) {
        if (!ram_word(address)) continue;
        const uint32_t v = ram_u32(address);
        float f;
        memcpy(&f, &v, 4);
        fprintf(stderr, "  [PEEK] 0x%08X = %08X  (%g)\n", address, v, double(f));
    }
    fflush(stderr);
}

void chain_report() {
    const char* list = switch_text("RECOMP_PEEK_CHAIN");
    if (!list) return;
    const std::vector<uint32_t> steps = number_list(list);
    if (steps.empty()) return;
    uint32_t value = steps[0];
    fprintf(stderr, "  [CHAIN] start 0x%08X\n", value);
    for (size_t i = 1; i < steps.size(); i++) {
        if (!ram_word(value)) {
            fprintf(stderr, "  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", int(i), value);
            return;
        }
        // Each later number is added after a read. For "0x1000,0x10", if the word at 0x1000 is
        // 0x00200000, the value becomes 0x00200010, and that address is read by the next step or
        // as the final value.
        value = ram_u32(value) + steps[i];
        fprintf(stderr, "  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", int(i), steps[i], value);
    }
    if (ram_word(value)) fprintf(stderr, "  [CHAIN] final value at 0x%08X = 0x%08X\n", value, ram_u32(value));
}

// Scans the mapped RAM's words from 0x1000 up to `tail` words before its
// end (readable pages only) for a hit; each hit is printed with the `group`
// words from it and the scan resumes `resume` words after it; at most
// `hits` of them.
template <class Match>
int scan_ram(uint32_t group, uint32_t tail, uint32_t resume, int hits, Match match) {
    const uint64_t words = g_memory_size / 4;
    int found = 0;
    for (uint64_t i = 0x400; i + tail < words && found < hits;) {
        const uint32_t address = uint32_t(i * 4);
        if (!guest_data_span_ok(address & ~0xFFFu, 0x1000)) {
            // Goes straight to the first word of the next page, so the rest of this one is not
            // tested word by word: from 0x5000 to 0x6000, which is word 0x1800.
            i = ((address & ~0xFFFu) + 0x1000) / 4;  // an unreadable page
            continue;
        }
        // The whole group is checked because it can run into the next page. match may therefore
        // read up to group words from the address, and no more.
        if (!ram_word(address, group * 4) || !match(address)) {
            i++;
            continue;
        }
        fprintf(stderr, "  [GPU]   0x%08X:", address);
        for (uint32_t k = 0; k < group; k++) fprintf(stderr, " %08X", ram_u32(address + 4 * k));
        fputc('\n', stderr);
        found++;
        i += resume;
    }
    return found;
}

void find_nan_report() {
    if (!switch_present("RECOMP_FIND_NAN")) return;
    fprintf(stderr, "[GPU] searching guest RAM for NaN matrices...\n");
    constexpr uint32_t k_nan = 0xFFC00000;
    const int n = scan_ram(16, 0x15, 17, 10, [](uint32_t a) {
        return ram_u32(a) == k_nan && ram_u32(a + 4) == k_nan && ram_u32(a + 8) == k_nan;
    });
    if (n == 0) fprintf(stderr, "  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n");
}

void find_quad_report() {
    if (!switch_present("RECOMP_FIND_QUAD") || !s_first_report) return;
    fprintf(stderr, "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n");
    constexpr uint32_t k_640 = 0x44200000, k_480 = 0x43F00000;
    const int n = scan_ram(8, 9, 9, 12, [](uint32_t a) {
        const uint32_t first = ram_u32(a);
        // A hit must start at one of the two values; the other may be any of the seven words after
        // it.
        if (first != k_640 && first != k_480) return false;
        bool has_640 = false, has_480 = false;
        for (uint32_t k = 0; k < 8; k++) {
            const uint32_t v = ram_u32(a + 4 * k);
            has_640 |= v == k_640;
            has_480 |= v == k_480;
        }
        return has_640 && has_480;
    });
    if (n == 0) fprintf(stderr, "  [GPU]   none found -- the quad is not in RAM in that form\n");
}

void swm_report() {
    bool any = false;
    for (int i = 1; i <= 16; i++) any |= g_swm_count[i] != 0;
    if (!any) return;
    char line[512];
    size_t n = size_t(snprintf(line, sizeof line, "  [NV2A] software methods (NOP with a parameter):"));
    // snprintf returns the length it wanted, so n can pass the end of line once text is cut;
    // testing n first keeps sizeof line - n from wrapping to a huge size.
    for (int v = 1; v <= 15 && n < sizeof line; v++)
        if (g_swm_count[v])
            n += size_t(
                snprintf(line + n, sizeof line - n, " %s%d x%lu", "", v, static_cast<unsigned long>(g_swm_count[v])));
    if (g_swm_count[16] && n < sizeof line)
        snprintf(line + n, sizeof line - n, " %s%d x%lu", ">=", 16, static_cast<unsigned long>(g_swm_count[16]));
    uint64_t raised = 0, dropped = 0;
    xbox_nv2a_swm_stats(&raised, &dropped);
    fprintf(stderr, "%s; delivered %lu, dropped %lu\n", line, static_cast<unsigned long>(raised),
            static_cast<unsigned long>(dropped));
}

void soft_summary() {
    // These figures come from the software path. With RECOMP_GL on and RECOMP_PB_SOFT off, this
    // executor sends it no methods of subchannel 0.
    const nv2a_soft_state& s = nv2a_soft_counts();
    fprintf(stderr, "[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct)\n",
            s.color_offset, s.pitch, s.clip_w, s.clip_h, s.clip_x, s.clip_y, s.clears, s.unhandled, s_unhandled_count);
    fprintf(stderr, "[GPU] draws %u (%u with coordinates), %u indices; x %.1f..%.1f  y %.1f..%.1f\n", s.draws,
            s.draws_with_coordinates, s.indices, double(s.x_min), double(s.x_max), double(s.y_min), double(s.y_max));
    dump_surface_bmp();
    fprintf(stderr,
            "[GPU] rasterised %u triangles; %u batches skipped as not screen-space, %u triangles fully off-surface\n",
            s.triangles, s.batches_not_screen_space, s.triangles_off_surface);
    fprintf(stderr, "[GPU] batches: %u textured, %u with no texcoords, %u with texcoords but no usable stage\n",
            s.batches_textured, s.batches_without_texcoords, s.batches_without_stage);
    nv2a_soft_texture_uses(
        [](uint32_t offset, uint32_t w, uint32_t h, uint32_t format, bool swizzled, uint32_t batches) {
            const bool dxt = format == 0x0C || format == 0x0E || format == 0x0F;
            fprintf(stderr, "  [TEXUSE] 0x%08X %ux%u fmt 0x%02X%s: %u batches\n", offset, w, h, format,
                    dxt        ? " dxt"
                    : swizzled ? " swz"
                               : " lin",
                    batches);
        });
}

void tex_state_report() {
    if (!switch_present("RECOMP_TEX_STATE")) return;
    for (int i = 0; i < 64; i++)
        if (uint32_t value; nv2a_soft_tex_reg(i, &value))
            fprintf(stderr, "  [TEX] 0x%04X = 0x%08X\n", 0x1B00 + 4 * i, value);
}

void unhandled_report() {
    // Sorts a copy, since s_unhandled_index relies on the original order. The stable sort leaves
    // methods with equal counts in order of first appearance.
    std::vector<unhandled_entry> order(s_unhandled, s_unhandled + s_unhandled_count);
    std::stable_sort(order.begin(), order.end(),
                     [](const unhandled_entry& a, const unhandled_entry& b) { return a.count > b.count; });
    const size_t shown =
        switch_present("RECOMP_PB_UNHANDLED_ALL") ? order.size() : std::min<size_t>(order.size(), k_unhandled_shown);
    for (size_t i = 0; i < shown; i++) fprintf(stderr, "  [GPU]   0x%04X x%u\n", order[i].method, order[i].count);
}

}  // namespace

int nv2a_gl_enabled() {
    static const int on = switch_present("RECOMP_GL") ? 1 : 0;
    return on;
}

void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t parameter) {
    // A software method is not used up here: it goes on through the paths below like any other
    // method.
    if (method == k_method_swm && parameter != 0) {
        g_swm_count[parameter < 16 ? parameter : 16]++;
        xbox_nv2a_software_method(subchannel, parameter);
    }
    if (subchannel != 0) {
        software_path(subchannel, method, parameter);
        return;
    }
    if (method == k_method_sem_dma || method == k_method_sem_offset || method == k_method_sem_release)
        semaphore_method(method, parameter);
    if (nv2a_gl_enabled()) {
        s_gl_method.load(std::memory_order_relaxed)(method, parameter);
        // GL goes first; with RECOMP_PB_SOFT set the same method is then run by the rasteriser
        // too.
        if (!soft_for_methods()) return;
    }
    software_path(0, method, parameter);
    // Without the GL road nothing presents, and the frames the GPU flips
    // are the flip count that the logs and the game's diagnostics follow.
    if (method == k_method_flip_stall && !nv2a_gl_enabled()) g_nv2a_flips.fetch_add(1, std::memory_order_acq_rel);
}

void nv2a_pb_exec_indices(uint32_t subchannel, uint32_t method, const uint32_t* words, uint32_t count) {
    // The whole run goes over in one call only when GL is the sole taker. Otherwise each word
    // takes the normal road, where GL, if on, still gets those of subchannel 0 through its method
    // handler.
    if (subchannel == 0 && nv2a_gl_enabled() && !soft_for_indices()) {
        s_gl_indices.load(std::memory_order_relaxed)(method, words, count);
        return;
    }
    for (uint32_t i = 0; i < count; i++) nv2a_pb_exec_method(subchannel, method, device_read_guest_word(words + i));
}

void note_unhandled(uint32_t method) {
    nv2a_soft_note_unhandled();
    if (!s_unhandled_index_ready) {
        // Zero is a valid position, so the empty mark has to be -1 and must be written before the
        // first lookup.
        for (int16_t& i : s_unhandled_index) i = -1;
        s_unhandled_index_ready = true;
    }
    // Method numbers step by 4, so bits 2 to 12 give each one below 0x2000 its own slot; 0x1D6C
    // uses slot 0x75B.
    int16_t& slot = s_unhandled_index[(method >> 2) & 0x7FF];
    if (slot < 0) {
        if (s_unhandled_count >= k_unhandled_max) return;
        slot = int16_t(s_unhandled_count);
        s_unhandled[s_unhandled_count++] = {method, 1};
        return;
    }
    s_unhandled[slot].count++;
}

void nv2a_pb_exec_report() {
    nv2a_gl_report();
    swm_report();
    peek_report();
    chain_report();
    find_nan_report();
    find_quad_report();
    soft_summary();
    tex_state_report();
    unhandled_report();
    // Cleared only after find_quad_report has tested it. Nothing here clears the unhandled tally,
    // so its counts keep growing from report to report.
    s_first_report = false;
    fflush(stderr);
}

void nv2a_pb_set_gl_handoff(const nv2a_gl_handoff* handoff) {
    // A null handoff, or a null member, puts the default handler back for that part.
    s_gl_method.store(handoff && handoff->method ? handoff->method : nv2a_gl_method, std::memory_order_relaxed);
    s_gl_indices.store(handoff && handoff->indices ? handoff->indices : nv2a_gl_indices, std::memory_order_relaxed);
}
