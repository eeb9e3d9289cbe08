// Snapshots, the pose census, the where log, the fold and motion traces.
#include "patches/motion_log.h"

#include "gpu/kelvin_methods.h"
#include "host/switches.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/translated_bodies.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps the guest's pose function, motion sampler and motion blender with traces that are chosen
// by switches. Each override calls vlyn_snap_begin before the translated body and vlyn_snap_end
// after it if the first returned nonzero, so one chosen call leaves an image of guest RAM from
// before and one from after. Around the same body the pose override runs the census, the where log
// and the camera counters, or takes the event path instead; the other two watch for a destination
// motion that becomes folded and print their inputs. Stack arguments are read before the body and
// results after it. Switches are read once, and the state between calls sits in file statics.
constexpr uint32_t k_page = 4096, k_marked_pages = 65536;
constexpr size_t k_path_max = 1024;
// The lean line's length, at most.
constexpr uint32_t k_census_line_max = 2032;

// The snapshot's choice.
struct snap_state {
    // off holds unless VLYN_SNAP gives a usable choice, pending waits for the "@" time, capturing
    // spans begin to end so that a nested call starts no second snapshot, and done closes the
    // matter for the run.
    bool read, off, pending, done, capturing, in_written;
    uint32_t va, start_flip, nth, calls;
    double time;
    bool filter;
    uint32_t filter_index, filter_value;
    const char* dir;
};
snap_state s_snap;

// "120:3" picks the third qualifying call from flip 120 on; "@30:2" picks the second from 30
// seconds after launch.
void snap_read() {
    snap_state& s = s_snap;
    s.read = true;
    // Set first, so the early returns below leave snapshots disabled.
    s.off = true;
    s.va = uint32_t(switch_integer("VLYN_SNAP_VA", k_pose_function, 0, 0xFFFFFFFFLL));
    s.dir = switch_text("VLYN_SNAP_DIR") ? switch_text("VLYN_SNAP_DIR") : ".";
    if (const char* text = switch_text("VLYN_SNAP_ARG")) {
        char* end = nullptr;
        s.filter_index = uint32_t(strtoul(text, &end, 0));
        // "2=0x1234" asks that stack word 2, the second argument, equal 0x1234; word 0 is the
        // return address. Without "=" there is no filter.
        if (*end == '=') {
            s.filter = true;
            s.filter_value = uint32_t(strtoul(end + 1, nullptr, 0));
        }
    }
    const char* text = switch_text("VLYN_SNAP");
    // Only the exact text "0" switches off; "0:1" still asks for the first call from flip 0.
    if (!text || strcmp(text, "0") == 0) return;
    char* end = nullptr;
    if (text[0] == '@') {
        s.time = strtod(text + 1, &end);
        s.pending = true;
    } else {
        s.start_flip = uint32_t(strtoul(text, &end, 0));
        if (end == text) return;
    }
    s.nth = 1;
    if (*end == ':') s.nth = uint32_t(strtoul(end + 1, nullptr, 0));
    s.off = false;
}

// The filter's stack word, when it lies in guest RAM: a word beyond it
// makes the call not qualify.
bool filter_passes() {
    // Computed in 64 bits, so a large index cannot wrap round to a valid address before the range
    // test.
    const uint64_t at = uint64_t(g_esp) + 4 * uint64_t(s_snap.filter_index);
    if (at + 4 > guest_ram_end() || !guest_span_ok(uint32_t(at), 4)) return false;
    return guest_word(uint32_t(at)) == s_snap.filter_value;
}

// The pose census.
struct census_state {
    // pending waits for a time, armed covers the chosen flip and the one after it. calls restarts
    // at each flip, so it numbers the pose calls within one.
    bool read, pending, armed;
    double time;
    uint32_t flip, calls, calls_flip;
};
census_state s_census;

// The where log.
double s_where_period = -1, s_where_next;
// Starts at a value the flip count does not reach in practice, so nothing prints until the first
// period has passed.
uint32_t s_where_flip = 0xFFFFFFFFu;

// The event path's rows.
constexpr uint32_t k_event_rows = 256;
// One row for each object and key; next is the launch-clock time before which the row stays
// silent.
struct event_row {
    uint32_t object, key;
    double next;
};
event_row s_events[k_event_rows];
uint32_t s_event_count;

// Limits for the whole run. Sample and blend lines that the address or time filter rejects do not
// use them up.
constexpr uint32_t k_fold_reports = 60, k_sample_lines = 600, k_blend_lines = 400;
uint32_t s_fold_reports, s_sample_lines, s_blend_lines;
double s_next_camcnt;

// A trace switch: present, or "@" and a launch-clock time from which it acts.
struct timed_presence {
    bool on;
    double from;
};
// "@12.5" acts from 12.5 seconds; any other text, even "0", acts from the start.
timed_presence read_timed(const char* name) {
    const char* text = switch_text(name);
    if (!text) return {false, 0};
    return {true, text[0] == '@' ? strtod(text + 1, nullptr) : 0.0};
}

// Both ends are included. "0x200000:0x2FFFFF" is a range, while "0x200000" alone passes everything
// from there up, since hi keeps its default.
bool destination_passes(uint32_t dst) {
    static uint32_t lo = 0, hi = 0xFFFFFFFFu;
    static const bool read = [] {
        if (const char* text = switch_text("VLYN_SAMPLE_DST")) {
            char* end = nullptr;
            lo = uint32_t(strtoul(text, &end, 0));
            if (*end == ':') hi = uint32_t(strtoul(end + 1, nullptr, 0));
        }
        return true;
    }();
    (void)read;
    return dst >= lo && dst <= hi;
}

// Node k of a motion's table: whether it has data, and its three values.
bool motion_node(uint32_t table, uint32_t k, int16_t v[3]) {
    const uint32_t node = table + 16 * k;
    if (!guest_pointer_ok(node, 16) || (guest_word(node) & 0x10) == 0) return false;
    const uint32_t data = guest_word(node + 8);
    if (!guest_pointer_ok(data, 6)) return false;
    // Each step reads a whole word and keeps its low half, then takes the sign from bit 15: 0xF060
    // becomes -4000.
    for (uint32_t i = 0; i < 3; i++) v[i] = int16_t(guest_word(data + 2 * i) & 0xFFFF);
    return true;
}

float word_float(uint32_t w) { return __builtin_bit_cast(float, w); }

struct bone_info {
    float position[3], up[3];
};
// Bone matrices are 64 bytes each, with the up axis in the row at 0x10 and the position in the row
// at 0x30.
bone_info bone(uint32_t mats, uint32_t i) {
    bone_info b;
    guest_vec3(mats + 64 * i + 0x30, b.position);
    guest_vec3(mats + 64 * i + 0x10, b.up);
    return b;
}

// The angle between two vectors, 0 to 180. A vector of zero length leaves the cosine at 1 and so
// gives 0 degrees.
int lean_degrees(const float a[3], const float b[3]) {
    const double la = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    const double lb = std::sqrt(double(b[0]) * b[0] + double(b[1]) * b[1] + double(b[2]) * b[2]);
    double c = 1.0;
    if (la > 0 && lb > 0) c = (double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]) / (la * lb);
    // Rounding can carry the cosine just past 1, where acos yields NaN. fmin also returns its
    // other operand for a NaN, so such input ends up as 0 degrees.
    c = std::fmax(-1.0, std::fmin(1.0, c));
    return int(std::lround(std::acos(c) * 180.0 / M_PI));
}

// Runs after the pose body, so the matrices are those this call left. The caller must have tested
// the object for 0x24 bytes, as the bone count and matrix pointer are read without a test.
void census_lines(uint32_t flip, uint32_t object, uint32_t model, uint32_t motion, uint32_t frame, uint32_t from) {
    const uint32_t bones = guest_word(object + 0x1C), mats = guest_word(object + 0x20);
    fprintf(stderr, "[POSE] flip %u #%u obj=%08X model=%08X motion=%08X frame=%.3f bones=%u mats=%08X from=%08X", flip,
            s_census.calls, object, model, motion, double(word_float(frame)), bones, mats, from);
    if (guest_pointer_ok(motion, 12))
        fprintf(stderr, " mhdr=%08X %08X %08X", guest_word(motion), guest_word(motion + 4), guest_word(motion + 8));
    fprintf(stderr, "\n");
    if (bones >= 1 && bones <= 128 && guest_pointer_ok(mats, 64ull * bones)) {
        const bone_info b0 = bone(mats, 0);
        char line[2048];
        int len = snprintf(line, sizeof line, "[POSE]   lean from bone0 (deg):");
        for (uint32_t i = 1; i < bones; i++) {
            char piece[16];
            const int n = snprintf(piece, sizeof piece, " %d", lean_degrees(bone(mats, i).up, b0.up));
            // At most 127 pieces of up to four characters follow, so the limit is not reached with
            // the present bone bound; it keeps the copy inside line if that bound is raised.
            if (len + n > int(k_census_line_max)) break;
            memcpy(line + len, piece, size_t(n) + 1);
            len += n;
        }
        fprintf(stderr, "%s\n", line);
        // A skeleton of one bone has no second matrix, so bone1 prints as zeros.
        const bone_info b1 = bones > 1 ? bone(mats, 1) : bone_info{};
        fprintf(stderr, "[POSE]   bone0 at (%.2f %.2f %.2f) up (%.3f %.3f %.3f) bone1 at (%.2f %.2f %.2f)\n",
                b0.position[0], b0.position[1], b0.position[2], b0.up[0], b0.up[1], b0.up[2], b1.position[0],
                b1.position[1], b1.position[2]);
    }
    fflush(stderr);
}

void census_read() {
    s_census.read = true;
    const char* text = switch_text("VLYN_POSE_CENSUS");
    if (!text) return;
    if (text[0] == '@') {
        s_census.pending = true;
        s_census.time = atof(text + 1);
    } else {
        char* end = nullptr;
        s_census.flip = uint32_t(strtoul(text, &end, 0));
        // Text without a leading number leaves the census unarmed.
        s_census.armed = end != text;
    }
}

// Prints at most every two seconds, and only when a pose call gets here: the event path and a
// pending or armed census return before it.
void camera_counters() {
    static const bool on = switch_present("VLYN_CAM_LOG");
    if (!on) return;
    const double t = vlyn_launch_seconds();
    if (t < s_next_camcnt) return;
    s_next_camcnt = t + 2.0;
    fprintf(stderr, "[CAMCNT] t=%.1f", t);
    for (size_t i = 0; i < k_counted_camera_call_count; i++)
        if (g_cam_calls[i]) fprintf(stderr, " %05X:%lu", k_counted_camera_calls[i], (unsigned long)g_cam_calls[i]);
    fprintf(stderr, "\n");
    fflush(stderr);
}

// The event path of the pose function (its call from the game's event
// code): the object's matrix, motion and skeleton, per object and caller.
void event_path(double seconds) {
    // On this path arg(0) is the same for every call, so the caller that tells events apart is
    // read further up, at stack word 7. All three are taken before the body can change the stack.
    const uint32_t object = arg(1), motion = arg(3), caller = guest_word(g_esp + 28);
    sub_0005F0F0_gen();
    if (!guest_pointer_ok(object, 0x24)) return;
    const uint32_t holder = guest_word(k_game_world_matrix);
    const uint32_t matrix = guest_pointer_ok(holder, 4) ? guest_word(holder) : 0;
    const bool found = guest_pointer_ok(matrix, 0x40);
    bool world = false;
    // World means that the matrix's up row is (0, 1, 0) within 0.001. A matrix that cannot be read
    // counts as other.
    if (found)
        world = std::fabs(guest_f32(matrix + 0x10)) <= 0.001f && std::fabs(guest_f32(matrix + 0x14) - 1) <= 0.001f &&
                std::fabs(guest_f32(matrix + 0x18)) <= 0.001f;
    // Flips the lowest bit of the caller, so upright and tilted matrices from one caller are timed
    // in separate rows.
    const uint32_t key = caller ^ uint32_t(world);
    uint32_t i = 0;
    while (i < s_event_count && !(s_events[i].object == object && s_events[i].key == key)) i++;
    if (i == s_event_count) {
        // A full table is emptied and filled again from row 0, so objects seen earlier may print
        // sooner than their period.
        if (s_event_count == k_event_rows) {
            s_event_count = 0;
            i = 0;
        }
        // A next time of 0 lets a new row print at once.
        s_events[s_event_count++] = {object, key, 0};
    }
    const double t = vlyn_launch_seconds();
    if (t < s_events[i].next) return;
    s_events[i].next = t + seconds;
    fprintf(stderr, "[EVT] t=%.2f flip %u obj %08X from %08X %s", t, nv2a_gl_flips(), object, caller,
            world ? "world" : "other");
    if (found) {
        float at[3], up[3];
        guest_vec3(matrix + 0x30, at);
        guest_vec3(matrix + 0x10, up);
        fprintf(stderr, " | matrix at (%.2f %.2f %.2f) up (%.3f %.3f %.3f)", at[0], at[1], at[2], up[0], up[1], up[2]);
    }
    if (guest_pointer_ok(motion, 16))
        fprintf(stderr, " | motion %08X root flags %08X", guest_word(motion), guest_word(motion + 8));
    const uint32_t mats = guest_word(object + 0x20);
    // Only skeletons of exactly 20 bones are measured: 20 matrices of 64 bytes are 0x500 bytes,
    // and the loop below relies on that.
    if (guest_word(object + 0x1C) == 20 && guest_pointer_ok(mats, 0x500)) {
        uint32_t lowest = 0, highest = 0;
        for (uint32_t b = 1; b < 20; b++) {
            const float y = guest_f32(mats + 64 * b + 0x34);
            if (y < guest_f32(mats + 64 * lowest + 0x34)) lowest = b;
            if (y > guest_f32(mats + 64 * highest + 0x34)) highest = b;
        }
        const bone_info b0 = bone(mats, 0), b1 = bone(mats, 1);
        fprintf(stderr, " | bone0 (%.2f %.2f %.2f) bone1 (%.2f %.2f %.2f) lowest %u y %.2f highest %u y %.2f",
                b0.position[0], b0.position[1], b0.position[2], b1.position[0], b1.position[1], b1.position[2], lowest,
                guest_f32(mats + 64 * lowest + 0x34), highest, guest_f32(mats + 64 * highest + 0x34));
    }
    fprintf(stderr, "\n");
    fflush(stderr);
}

}  // namespace

// Returns 1 when this call is the chosen one, and the caller then owes a vlyn_snap_end after the
// body. The order of the tests matters: a call that is too early or filtered out is not counted.
int vlyn_snap_begin(uint32_t va) {
    snap_state& s = s_snap;
    if (!s.read) snap_read();
    if (s.done || s.off || s.capturing || va != s.va) return 0;
    const uint32_t flip = nv2a_gl_flips();
    if (s.pending) {
        const double t = vlyn_launch_seconds();
        if (t < s.time) return 0;
        s.pending = false;
        // Starting at the present flip lets the very call that finds the time reached count as the
        // first.
        s.start_flip = flip;
        fprintf(stderr, "[SNAP] armed at flip %u (%.1f s after launch) for sub_%08X call #%u\n", flip, t, va, s.nth);
        fflush(stderr);
    }
    if (flip < s.start_flip) return 0;
    if (s.filter && !filter_passes()) return 0;
    // With nth 3, the first two qualifying calls return 0 and the third goes on.
    if (++s.calls != s.nth) return 0;
    fprintf(stderr, "[SNAP] capturing sub_%08X call #%u at flip %u: esp=%08X from=%08X args %08X %08X %08X %08X %08X\n",
            va, s.nth, flip, g_esp, arg(0), arg(1), arg(2), arg(3), arg(4), arg(5));
    fflush(stderr);
    // A failed write does not stop the capture: the second image is still tried, and vlyn_snap_end
    // reports what exists.
    s.in_written = vlyn_snap_write(s.dir, "snap_in.bin", va, 0, flip, s.calls);
    s.capturing = true;
    return 1;
}

void vlyn_snap_end(uint32_t va) {
    snap_state& s = s_snap;
    const bool out_written = vlyn_snap_write(s.dir, "snap_out.bin", va, 1, nv2a_gl_flips(), s.calls);
    s.capturing = false;
    // Set whether or not the files were written, so a failure is not tried again at a later call.
    s.done = true;
    // Only what is there is said to be written.
    if (s.in_written && out_written)
        fprintf(stderr, "[SNAP] written: %s/snap_in.bin, snap_out.bin\n", s.dir);
    else if (s.in_written || out_written)
        fprintf(stderr, "[SNAP] written: %s/%s\n", s.dir, s.in_written ? "snap_in.bin" : "snap_out.bin");
    fflush(stderr);
}

// The file is the header, then guest RAM, then one bit per page that tells whether it was
// readable. True only when the complete file stands under its final name.
bool vlyn_snap_write(const char* folder, const char* name, uint32_t va, uint32_t phase, uint32_t flip, uint32_t calls) {
    char path[k_path_max], part[k_path_max + 16];
    const int n = snprintf(path, sizeof path, "%s/%s", folder, name);
    // A path that does not fit is not cut into another one. The file is
    // written under a name of its own beside the final one and renamed
    // when complete, so a run killed during the write leaves no file that
    // looks whole and is not.
    int fd = -1;
    // snprintf returns the length it needed, so a value equal to the size already means a cut
    // path. part has 16 bytes more, enough for the added "." and ".part".
    if (n >= 0 && size_t(n) < sizeof path) {
        snprintf(part, sizeof part, "%s/.%s.part", folder, name);
        // O_TRUNC clears what an interrupted run may have left under the same name.
        fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        fprintf(stderr, "[SNAP] cannot write %s/%s\n", folder, name);
        fflush(stderr);
        return false;
    }
    bool short_write = false;
    const uint64_t ram = guest_ram_end();
    uint8_t header[k_snap_header_bytes] = {};
    // Sixteen words fill bytes 8 to 0x47, right up to the FP stack at 0x48, whose eight
    // doublewords end where the XMM registers start at 0x88. A word added here would run into
    // them.
    const uint32_t words[] = {1,     va,    phase,     uint32_t(ram),      g_eax, g_ecx, g_edx, g_ebx, g_esp, g_ebp,
                              g_esi, g_edi, g_fs_base, uint32_t(g_fp_top), flip,  calls};
    memcpy(header, "VLYNSNAP", 8);
    memcpy(header + 8, words, sizeof words);
    for (int i = 0; i < 8; i++) memcpy(header + 0x48 + 8 * i, &g_fp_stack[i], 8);
    const guest_xmm xmm[8] = {g_xmm0, g_xmm1, g_xmm2, g_xmm3, g_xmm4, g_xmm5, g_xmm6, g_xmm7};
    memcpy(header + 0x88, xmm, sizeof xmm);
    if (pwrite(fd, header, sizeof header, 0) != ssize_t(sizeof header)) short_write = true;
    static const uint8_t zero_page[k_page] = {};
    const uint64_t pages = ram / k_page;
    // Only pages 0 to 65535 are marked: their bits fit in a fixed block,
    // and the rest of the bitmap is zeros.
    uint8_t bitmap[k_marked_pages / 8] = {};
    size_t zeroed = 0;
    for (uint64_t j = 0; j < pages; j++) {
        const off_t at = off_t(k_snap_header_bytes + j * k_page);
        // The host's own write tells whether the page can be read: a page
        // it cannot read ends the write early.
        if (pwrite(fd, guest_host(uint32_t(j * k_page)), k_page, at) == ssize_t(k_page)) {
            // Page 10 sets bit 2 of byte 1.
            if (j < k_marked_pages) bitmap[j / 8] |= uint8_t(1u << (j & 7));
            continue;
        }
        // Zeros go to the same offset, so later pages keep their place. If this fails too, the
        // trouble lies with the output and not with the guest page, and the loop gives up.
        if (pwrite(fd, zero_page, k_page, at) != ssize_t(k_page)) {
            short_write = true;
            break;
        }
        zeroed++;
    }
    // One bit per 4096-byte page is one byte per 32768 bytes: 64 MB of RAM give 2048 bytes of
    // bitmap.
    const uint64_t bitmap_bytes = short_write ? 0 : ram / 32768;
    for (uint64_t done = 0; done < bitmap_bytes;) {
        // The bitmap block covers the first 8192 bytes; anything beyond is filled from the zero
        // page in pieces of at most 4096.
        const uint8_t* from = done < sizeof bitmap ? bitmap + done : zero_page;
        const uint64_t left = bitmap_bytes - done;
        const uint64_t room = done < sizeof bitmap ? sizeof bitmap - done : sizeof zero_page;
        const size_t chunk = size_t(left < room ? left : room);
        if (pwrite(fd, from, chunk, off_t(k_snap_header_bytes + ram + done)) != ssize_t(chunk)) {
            short_write = true;
            break;
        }
        done += chunk;
    }
    // close can report a write error that came late, so it is checked before the rename gives the
    // file its final name.
    if (close(fd) != 0) short_write = true;
    if (!short_write && rename(part, path) != 0) short_write = true;
    if (short_write) {
        unlink(part);
        fprintf(stderr, "[SNAP] cannot write %s\n", path);
    } else if (zeroed) {
        fprintf(stderr, "[SNAP] %s: %zu unreadable page(s) written as zeros\n", name, zeroed);
    }
    fflush(stderr);
    return !short_write;
}

void vlyn_where(uint32_t flip, uint32_t object) {
    // The negative start value means not read yet; after the first call the period is 0 for off,
    // or positive.
    if (s_where_period < 0) {
        const char* text = switch_text("VLYN_WHERE");
        s_where_period = text && atof(text) > 0 ? atof(text) : 0;
        s_where_next = s_where_period;
    }
    if (s_where_period == 0) return;
    const double t = vlyn_launch_seconds();
    if (t >= s_where_next) {
        // The log waits for the next flip so that it sees that flip's pose calls from the start,
        // not just those left in this one.
        s_where_flip = flip + 1;
        // Counted from the schedule and not from t, so late calls do not shift later lines; after
        // a long gap each call moves it on one period until it catches up.
        s_where_next += s_where_period;
    }
    if (flip != s_where_flip || !guest_pointer_ok(object, 0x24)) return;
    const uint32_t mats = guest_word(object + 0x20);
    if (guest_word(object + 0x1C) != 20 || !guest_pointer_ok(mats, 0x500)) return;
    const bone_info b0 = bone(mats, 0);
    // Skips objects whose first bone is not upright: its up axis must have y near 1 and z near 0.
    if (std::fabs(b0.up[1] - 1) > 0.001f || std::fabs(b0.up[2]) > 0.001f) return;
    fprintf(stderr, "[WHERE] t=%.1f flip %u obj=%08X at (%.1f %.1f %.1f)\n", t, flip, object, b0.position[0],
            b0.position[1], b0.position[2]);
    fflush(stderr);
}

bool vlyn_motion_folded(uint32_t motion) {
    if (!guest_pointer_ok(motion, 8)) return false;
    const uint32_t table = guest_word(motion + 4);
    int16_t n1[3], n3[3];
    // Both nodes need data, and both limits are strict: first values of -4001 and -8001 count as
    // folded, -4000 and -8000 do not.
    return motion_node(table, 1, n1) && motion_node(table, 3, n3) && n1[0] < -4000 && n3[0] < -8000;
}

void vlyn_motion_brief(const char* tag, uint32_t motion) {
    if (!guest_pointer_ok(motion, 8)) {
        fprintf(stderr, " %s=%08X", tag, motion);
        return;
    }
    const uint32_t header = guest_word(motion), table = guest_word(motion + 4);
    const uint32_t nodes = (header >> 8) & 0xFF;
    // A header of 0x001E1411 prints as type 11, 20 nodes, 30 frames.
    fprintf(stderr, " %s=%08X[type %02X nodes %u frames %d]", tag, motion, header & 0xFF, nodes,
            int(int16_t(header >> 16)));
    if (!guest_pointer_ok(table, 16) || nodes < 2) return;
    // Nodes 1 to 4 at most, and node 0 is left out: a motion of three nodes shows nodes 1 and 2.
    const uint32_t last = nodes - 1 < 4 ? nodes - 1 : 4;
    for (uint32_t k = 1; k <= last; k++) {
        int16_t v[3];
        if (motion_node(table, k, v)) fprintf(stderr, " n%u(%d %d %d)", k, v[0], v[1], v[2]);
    }
}

// words is the stack as it was on entry, so words[0] is the return address and the arguments start
// at 1.
void vlyn_fold_report(const char* name, uint32_t destination, const uint32_t* words, uint32_t count) {
    if (s_fold_reports >= k_fold_reports) return;
    s_fold_reports++;
    fprintf(stderr, "[FOLD] %s made dst %08X folded (was %s) at flip %u t=%.2f from=%08X:", name, destination, "normal",
            nv2a_gl_flips(), vlyn_launch_seconds(), words[0]);
    for (uint32_t i = 1; i < count; i++) fprintf(stderr, " %08X", words[i]);
    fprintf(stderr, "\n");
    for (uint32_t i = 1; i < count; i++) {
        const uint32_t w = words[i];
        if (!guest_pointer_ok(w, 8)) continue;
        const uint32_t type = guest_word(w) & 0xFF;
        // An argument may pass the pointer test without being a motion; just these two type bytes
        // are followed up.
        if (type != 0x11 && type != 0x15) continue;
        fprintf(stderr, "[FOLD]   arg%d", int(i));
        vlyn_motion_brief("", w);
        fprintf(stderr, " folded=%d", int(vlyn_motion_folded(w)));
        const uint32_t table = guest_word(w + 4);
        // Carries on from the brief above, which stops at node 4.
        for (uint32_t k = 5; k <= 7; k++) {
            int16_t v[3];
            if (motion_node(table, k, v)) fprintf(stderr, " n%u(%d %d %d)", k, v[0], v[1], v[2]);
        }
        fprintf(stderr, "\n");
    }
    fflush(stderr);
}

// The pose function.
void sub_0005F0F0() {
    static const double event_seconds = [] {
        const char* text = switch_text("VLYN_EVT_LOG");
        return text && atof(text) > 0 ? atof(text) : 0.0;
    }();
    // These calls bypass the snapshot, census and where log; event_path runs the body itself, so
    // the body still runs once.
    if (event_seconds > 0 && arg(0) == k_pose_event_return) {
        event_path(event_seconds);
        return;
    }
    const int snap = vlyn_snap_begin(k_pose_function);
    if (!s_census.read) census_read();
    const uint32_t flip = nv2a_gl_flips();
    if (s_census.pending && vlyn_launch_seconds() >= s_census.time) {
        s_census.pending = false;
        s_census.armed = true;
        // Arming for the next flip gives the census a flip it can follow from its first pose call.
        s_census.flip = flip + 1;
        fprintf(stderr, "[POSE] census armed for flip %u\n", s_census.flip);
        fflush(stderr);
    }
    // The chosen flip and the one after it are printed; beyond them the plain path below takes
    // over again.
    if (s_census.armed && flip > s_census.flip + 1) s_census.armed = false;
    const uint32_t object = arg(1);
    if (s_census.pending || s_census.armed) {
        const uint32_t model = arg(2), motion = arg(3), frame = arg(4), from = arg(0);
        // Counted while the census is still pending too, so the numbers are right from the first
        // printed flip.
        if (s_census.calls_flip != flip) {
            s_census.calls_flip = flip;
            s_census.calls = 0;
        }
        s_census.calls++;
        sub_0005F0F0_gen();
        if (s_census.armed && (flip == s_census.flip || flip == s_census.flip + 1) && guest_pointer_ok(object, 0x24))
            census_lines(flip, object, model, motion, frame, from);
        if (snap) vlyn_snap_end(k_pose_function);
        vlyn_where(flip, object);
        return;
    }
    sub_0005F0F0_gen();
    if (snap) vlyn_snap_end(k_pose_function);
    vlyn_where(flip, object);
    camera_counters();
}

// The motion sampler.
void sub_0005E7B0() {
    static const bool fold = switch_present("VLYN_FOLD_TRACE");
    static const timed_presence log = read_timed("VLYN_SAMPLE_LOG");
    const int snap = vlyn_snap_begin(k_motion_sampler);
    uint32_t w[6];
    // Copied before the body, which may change the stack pointer or the argument words.
    for (uint32_t i = 0; i < 6; i++) w[i] = guest_word(g_esp + 4 * i);
    const bool was_folded = fold && vlyn_motion_folded(w[2]);
    sub_0005E7B0_gen();
    // Reports only the change: a destination that was folded before the call prints nothing, so
    // the line names the call that folded it.
    if (fold && !was_folded && vlyn_motion_folded(w[2])) vlyn_fold_report("sample(sub_0005E7B0)", w[2], w, 6);
    if (snap) vlyn_snap_end(k_motion_sampler);
    if (!log.on || s_sample_lines >= k_sample_lines || !destination_passes(w[2])) return;
    const double t = vlyn_launch_seconds();
    if (t < log.from) return;
    s_sample_lines++;
    const float frame = word_float(w[5]);
    fprintf(stderr, "[SAMPLE] flip %u t=%.1f from=%08X a1=%08X a3=%08X frame=%.4f (floor %.0f ceil %.0f)",
            nv2a_gl_flips(), t, w[0], w[1], w[3], double(frame), std::floor(double(frame)), std::ceil(double(frame)));
    vlyn_motion_brief("src", w[4]);
    vlyn_motion_brief("dst", w[2]);
    fprintf(stderr, "\n");
    fflush(stderr);
}

// The motion blender.
void sub_0005EC20() {
    static const bool fold = switch_present("VLYN_FOLD_TRACE");
    static const timed_presence log = read_timed("VLYN_BLEND_LOG");
    const int snap = vlyn_snap_begin(k_motion_blender);
    uint32_t w[9];
    // Nine words: the return address, the destination at 2, source A and its frame at 4 and 5,
    // source B and its frame at 6 and 7, and the weight at 8.
    for (uint32_t i = 0; i < 9; i++) w[i] = guest_word(g_esp + 4 * i);
    const bool was_folded = fold && vlyn_motion_folded(w[2]);
    sub_0005EC20_gen();
    // Judged by the same test before and after the body, so sources that are folded already show
    // up in the report as folded=1.
    if (fold && !was_folded && vlyn_motion_folded(w[2])) vlyn_fold_report("blend(sub_0005EC20)", w[2], w, 9);
    if (snap) vlyn_snap_end(k_motion_blender);
    if (!log.on || s_blend_lines >= k_blend_lines || !destination_passes(w[2])) return;
    const double t = vlyn_launch_seconds();
    if (t < log.from) return;
    s_blend_lines++;
    fprintf(stderr, "[BLEND] flip %u t=%.1f from=%08X tree=%08X a3=%08X frameA=%.4f frameB=%.4f w=%.4f",
            nv2a_gl_flips(), t, w[0], w[1], w[3], double(word_float(w[5])), double(word_float(w[7])),
            double(word_float(w[8])));
    vlyn_motion_brief("A", w[4]);
    vlyn_motion_brief("B", w[6]);
    vlyn_motion_brief("dst", w[2]);
    fprintf(stderr, "\n");
    fflush(stderr);
}
