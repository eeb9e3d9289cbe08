// libFuzzer target: the push-buffer walk and the method executor on
// arbitrary words, with arbitrary jump and call targets, in a guest space
// shaped like the program's.
//
// The space is one 4 GB reservation, inaccessible but for: guest RAM (64 MB
// of one memory object, writable) at 0; its 28 mirrors above it and the
// tiled view at 0xF0000000, views of the same object mapped read-only; the
// contiguous window (64 MB, writable) at 0x80000000; the NV2A aperture at
// 0xFD000000, the MCPX aperture and the flash, read-only. The guest space's
// globals point at them as start-up sets them, so the span checks accept
// what they accept in the program. Whatever the walk or the executor reads
// outside what is mapped, or writes outside guest RAM and the window (a
// semaphore release landing on the aperture, a mirror, the flash), faults
// and is a finding; the holes between the regions stay unmapped.
//
// What runs is the real walk and the real executor with RECOMP_PB_EXEC and
// RECOMP_GL set (other switches as the environment gives them: with
// RECOMP_PB_SCAN the inventory is fuzzed too, without the bulk index path).
// Subchannel 0's methods go to a recording stand-in of the shadow-state
// handler, the semaphore path runs against RAMHT words the input writes
// into the aperture, and the kernel's software-method queue and arena mark
// are small stand-ins here. The target also stands in for the GPU thread's
// profile hooks, through which it sees each segment the walk begins and
// ends.
//
// The input, little-endian u32 words:
//   0  place   the stream's offset in the window (& 0x03FFFFFC); the words
//              that do not fit before the window's end are dropped
//   1  end     bits 31..30 choose the segment's end: 0 the stream's end;
//              1 the start + bits 23..0 (past 4 MB: the cut); 2 the word
//              itself (anything, also below the start or outside the
//              window); 3 the stream's end less bits 7..0 bytes
//   2  arena   what the contiguous arena's high-water mark answers
//              (& 0x07FFFFFF), which the DMA rule reads
//   3  image   the executable's range: from (bits 13..0) x 4 KB, for
//              (bits 27..14) x 4 KB; none when that length is 0
//   4  follow  bits 1..0: how many returned jump targets are walked after
//              the first segment, as the GPU thread would; bits 3..2:
//              what the window around the stream holds: 0 zeros, 1 return
//              words, 2 or 3 old jumps to 0. A walk into zeros runs to its
//              4 MB cut (some 30 ms here); into the others it ends at once
//              or returns, which keeps most inputs fast
//   5  pokes   bits 3..0: the number of aperture words that follow
//   then per poke {aperture offset (& 0x00FFFFFC), value}, then the stream.
//
// Oracles beyond the faults and the sanitizers: a returned target has its
// low two bits clear; segments nest at most one level (a call); a called
// segment reads at most 1,048,576 words plus the parameters of the header
// that reached that count (2,047); a call walks at most 65 segments (its
// target and 64 jumps); one walk reads at most 1,048,576 + 65 x 1,050,623
// words in all, which its totals show; the recording sees no more
// parameters than the walk read words; a run of index data lies inside the
// window; a software method has a subchannel 0..7 and a parameter not 0.
#include "core/guest_cpu.h"
#include "core/guest_space.h"
#include "core/store_watch.h"
#include "gpu/gpu_thread.h"
#include "gpu/pb_exec.h"
#include "gpu/pb_walk.h"
#include "kernel/contiguous.h"
#include "host/gl_context.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"
#include "kernel/io_manager.h"
#include "kernel/kernel_timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint64_t k_space = uint64_t(1) << 32;
constexpr uint64_t k_ram = k_default_ram;
constexpr uint32_t k_window = k_guest_contiguous;
constexpr uint32_t k_window_size = k_guest_contiguous_size;
constexpr uint64_t k_segment_words = 0x100000;
constexpr uint64_t k_longest_header = 2047;
constexpr uint64_t k_segment_max = k_segment_words + k_longest_header;
constexpr uint64_t k_call_segments = 65;
constexpr uint64_t k_walk_max = k_segment_words + k_call_segments * k_segment_max;
constexpr size_t k_input_header = 6;
constexpr uint32_t k_max_pokes = 15;

uint8_t* s_space;
int s_ram_fd = -1;
// The window's fillings besides zeros: return words, old jumps to 0.
constexpr uint32_t k_fillers[] = {0x00020000, 0x00000001};
int s_filler_fd[2] = {-1, -1};

// The kernel's side, as the executor sees it.
uint32_t s_arena_bytes;
uint64_t s_software_methods;

// What the hooks saw during one walk.
int s_depth;
uint64_t s_segments_begun, s_nested_segments, s_segment_words;
uint64_t s_params_seen;
bool s_release_seen;
volatile uint32_t s_sink;

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "fuzz_pb_walk: %s\n", what);
    abort();
}

[[noreturn]] void harness_failure(const char* what) {
    fprintf(stderr, "fuzz_pb_walk: %s: %s\n", what, strerror(errno));
    abort();
}

uint8_t* map_at(uint64_t guest, uint64_t size, int protection, int flags, int fd) {
    void* want = s_space + guest;
    void* got = mmap(want, size, protection, flags | MAP_FIXED, fd, 0);
    if (got != want) harness_failure("cannot map a region of the guest space");
    return static_cast<uint8_t*>(got);
}

void set_protection(uint64_t guest, uint64_t size, int protection) {
    if (mprotect(s_space + guest, size, protection) != 0) harness_failure("cannot change a region's protection");
}

void build_space() {
    void* reserved = mmap(nullptr, k_space, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) harness_failure("cannot reserve 4 GB");
    s_space = static_cast<uint8_t*>(reserved);

    s_ram_fd = memfd_create("fuzz_pb_walk_ram", MFD_CLOEXEC);
    if (s_ram_fd < 0 || ftruncate(s_ram_fd, off_t(k_ram)) != 0) harness_failure("cannot make the RAM object");
    g_memory_base = map_at(0, k_ram, PROT_READ | PROT_WRITE, MAP_SHARED, s_ram_fd);
    g_memory_offset = g_memory_base;
    g_memory_size = k_ram;
    g_xbox_total_ram = k_ram;
    for (int i = 1; i <= k_ram_mirrors; i++)
        g_mirror_views[i - 1] = map_at(uint64_t(i) * k_ram, k_ram, PROT_READ, MAP_SHARED, s_ram_fd);
    g_tiled_view = map_at(k_guest_tiled, k_ram, PROT_READ, MAP_SHARED, s_ram_fd);

    const int anonymous = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    g_contig_memory = map_at(k_window, k_window_size, PROT_READ | PROT_WRITE, anonymous, -1);
    for (int f = 0; f < 2; f++) {
        s_filler_fd[f] = memfd_create("fuzz_pb_walk_window", MFD_CLOEXEC);
        if (s_filler_fd[f] < 0 || ftruncate(s_filler_fd[f], off_t(k_window_size)) != 0)
            harness_failure("cannot make a filled window");
        void* view = mmap(nullptr, k_window_size, PROT_READ | PROT_WRITE, MAP_SHARED, s_filler_fd[f], 0);
        if (view == MAP_FAILED) harness_failure("cannot fill a window");
        for (uint32_t i = 0; i < k_window_size / 4; i++) static_cast<uint32_t*>(view)[i] = k_fillers[f];
        munmap(view, k_window_size);
    }
    g_nv2a_memory = map_at(k_guest_nv2a, k_guest_nv2a_size, PROT_READ, anonymous, -1);
    g_mcpx_memory = g_mcpx_regs = map_at(k_guest_mcpx, k_guest_mcpx_size, PROT_READ, anonymous, -1);
    g_flash_memory = map_at(k_guest_flash, k_guest_flash_size, PROT_READ, anonymous, -1);
    recomp_set_guest_base(g_memory_offset);
}

uint32_t input_word(const uint8_t* data, size_t index) {
    uint32_t w;
    memcpy(&w, data + 4 * index, 4);
    return w;
}

// A fresh window: zeros, or a private view of a filled object (what this
// input writes is gone with the next view).
void fresh_window(uint32_t filling) {
    const int fd = filling == 0 ? -1 : s_filler_fd[filling == 1 ? 0 : 1];
    map_at(k_window, k_window_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE | (fd < 0 ? MAP_ANONYMOUS : 0),
           fd);
}

// Guest RAM back to zeros after a release may have landed there: a hole
// punched in the object, which every view sees.
void clear_ram() {
    if (fallocate(s_ram_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(k_ram)) != 0)
        harness_failure("cannot clear guest RAM");
}

void record_method(uint32_t method, uint32_t parameter) {
    s_params_seen++;
    // An increasing header reaches at most 0x1FFC + 4 x 2046.
    if ((method & 3) != 0 || method > 0x1FFC + 4 * 2046) broken("a method the walk cannot make");
    if (method == 0x1D70) s_release_seen = true;
    s_sink = s_sink + parameter;
}

void record_indices(uint32_t method, const uint32_t* words, uint32_t count) {
    if (method != 0x1800 && method != 0x1808) broken("an index run of another method");
    if (count == 0 || count > k_longest_header) broken("an index run of no words or more than a header holds");
    const uint8_t* first = reinterpret_cast<const uint8_t*>(words);
    if (first < g_contig_memory || uint64_t(first - g_contig_memory) + 4 * uint64_t(count) > k_window_size)
        broken("an index run outside the window");
    s_params_seen += count;
    // Every word is read, so one past the window's end would fault.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; i++) sum += __atomic_load_n(words + i, __ATOMIC_RELAXED);
    s_sink = s_sink + sum;
}

const nv2a_gl_handoff k_recording = {record_method, record_indices};

// Walks one segment with the oracles around it.
uint32_t walk(uint32_t start, uint32_t end) {
    const nv2a_pb_totals before = nv2a_pb_scan_totals();
    s_segments_begun = s_nested_segments = s_segment_words = s_params_seen = 0;
    const uint32_t target = nv2a_pb_scan(start, end);
    const nv2a_pb_totals after = nv2a_pb_scan_totals();
    if (s_depth != 0) broken("a segment was begun and not ended");
    if (target & 3) broken("a returned target with its low bits set");
    const uint64_t words = after.words - before.words, calls = after.calls - before.calls;
    if (words != s_segment_words) broken("the totals' words differ from the words of the segments");
    if (words > k_walk_max) broken("a walk read more words than its caps allow");
    if (after.segments - before.segments != s_segments_begun) broken("segments counted that never began");
    if (s_nested_segments > k_call_segments * calls) broken("a call walked more than 65 segments");
    if (s_params_seen > words) broken("more parameters executed than words read");
    if (target != 0 && after.jumps == before.jumps) broken("a target returned without a jump counted");
    return target;
}

void run(const uint8_t* data, size_t size) {
    if (size < 4 * k_input_header) return;
    const uint32_t place = input_word(data, 0) & 0x03FFFFFC;
    const uint32_t end_word = input_word(data, 1);
    s_arena_bytes = input_word(data, 2) & 0x07FFFFFF;
    const uint32_t image = input_word(data, 3);
    const uint32_t follow = input_word(data, 4) & 3;
    const uint32_t filling = (input_word(data, 4) >> 2) & 3;
    const uint32_t pokes = input_word(data, 5) & k_max_pokes;
    size_t at = k_input_header;
    const size_t total_words = size / 4;
    if (at + 2 * size_t(pokes) > total_words) return;

    const uint32_t image_pages = (image >> 14) & 0x3FFF;
    g_xbox_image_lo = image_pages ? (image & 0x3FFF) << 12 : 0;
    g_xbox_image_hi = image_pages ? g_xbox_image_lo + (image_pages << 12) : 0;

    // A new semaphore handle (0) and offset (0) first, as a fresh run
    // starts: what an earlier input left in the executor's memo would make
    // this one's releases depend on it.
    static const uint32_t k_reset[] = {0x000401A4, 0, 0x00041D6C, 0};
    memcpy(g_contig_memory, k_reset, sizeof k_reset);
    nv2a_pb_scan(k_window, k_window + sizeof k_reset);
    fresh_window(filling);

    set_protection(k_guest_nv2a, k_guest_nv2a_size, PROT_READ | PROT_WRITE);
    if (madvise(g_nv2a_memory, k_guest_nv2a_size, MADV_DONTNEED) != 0) harness_failure("cannot clear the aperture");
    for (uint32_t i = 0; i < pokes; i++, at += 2) {
        const uint32_t offset = input_word(data, at) & 0x00FFFFFC, value = input_word(data, at + 1);
        memcpy(g_nv2a_memory + offset, &value, 4);
    }
    set_protection(k_guest_nv2a, k_guest_nv2a_size, PROT_READ);

    const uint64_t room = (k_window_size - place) / 4;
    const uint64_t stream_words = std::min<uint64_t>(total_words - at, room);
    memcpy(g_contig_memory + place, data + 4 * at, 4 * stream_words);

    const uint32_t start = k_window + place;
    const uint32_t stream_end = start + 4 * uint32_t(stream_words);
    uint32_t end = stream_end;
    switch (end_word >> 30) {
    case 0: break;
    case 1: end = start + (end_word & 0x00FFFFFF); break;
    case 2: end = end_word; break;
    case 3: end = stream_end - (end_word & 0xFF); break;
    }

    s_release_seen = false;
    uint32_t target = walk(start, end);
    for (uint32_t i = 0; i < follow && target != 0; i++) {
        const uint32_t next = k_window | (target & 0x0FFFFFFF);
        target = walk(next, next + (end - start));
    }
    if (s_release_seen) clear_ram();
}

}  // namespace

// The GPU thread's profile hooks: the walk marks each segment.
void nv2a_pb_time_begin() {
    if (++s_depth > 2) broken("a segment begun inside a called segment");
    s_segments_begun++;
    if (s_depth == 2) s_nested_segments++;
}

void nv2a_pb_time_end(uint32_t words) {
    if (s_depth-- <= 0) broken("a segment ended that never began");
    if (s_depth == 1 && words > k_segment_max) broken("a called segment read past its word cap");
    s_segment_words += words;
}
// The GPU thread's profile switch, which the draw pipeline reads: off.
bool g_prof_on = false;
// Its walk time and word totals, which the profile report reads.
double g_pb_time;
uint64_t g_pb_words;
// The store watch the sine-table switch arms and the vertical-blank count
// of the pacing log: the walk never draws nor presents, so they only have
// to exist.
std::atomic<uint32_t> g_recomp_watch_lo{0}, g_recomp_watch_span{0};
std::atomic<uint64_t> g_vblank_count{0};

// The kernel's software-method queue and arena mark.
int xbox_nv2a_software_method(uint32_t subchannel, uint32_t parameter) {
    if (subchannel > 7 || parameter == 0) broken("a software method of no subchannel or no parameter");
    s_software_methods++;
    return 0;
}
int xbox_nv2a_swm_in_flight() { return 0; }
void xbox_nv2a_swm_stats(uint64_t* raised, uint64_t* dropped) {
    *raised = s_software_methods;
    *dropped = 0;
}
uint32_t xbox_ContiguousAllocatedBytes() { return s_arena_bytes; }
// The rest of the graphics core links against the kernel's lock, its
// vertical-blank service and block serials, and the host's GL context; the
// walk never brings a back end up, so these only have to exist.
uint32_t xbox_ContiguousBlockSerial(uint32_t) { return 0; }
int xbox_guest_lock_drop() { return 0; }
void xbox_guest_lock_retake(int) {}
void xbox_nv2a_vblank_service() {}
// The software rasteriser's clears tell the kernel's frame-buffer window.
void xbox_FramebufferWindowSet(uint32_t, uint32_t) {}
void xbox_FramebufferWindowStart() {}
int host_gl_choose_format(const int*, host_gl_format*) { return 0; }
host_gl_context* host_gl_context_create(const host_gl_format&, int* error) {
    if (error) *error = 0;
    return nullptr;
}
int host_gl_make_current(host_gl_context*) { return 0; }
const char* host_gl_version() { return ""; }
const char* host_gl_renderer() { return ""; }
const char* host_gl_shading_language() { return ""; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("RECOMP_PB_EXEC", "1", 1);
    setenv("RECOMP_GL", "1", 1);
    build_space();
    nv2a_pb_set_gl_handoff(&k_recording);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    return 0;
}
