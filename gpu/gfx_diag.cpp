/*
 * Copies render targets back to memory as BMP pictures, and logs or leaves out draws that use
 * texture coordinate generation. A picture starts in dump_draw, which picks the draw, and goes
 * through dump_fbo, which reads the colours and owns the numbering, to write_bmp; the depth
 * picture follows once the colour file is written. Read buffers, switch values and log counters
 * are function statics that live from call to call without a lock, so calls must not overlap.
 */
#include "gpu/gfx_diag.h"

#include "gpu/backend_choice.h"
#include "gpu/kelvin_state.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "host/clock.h"
#include "host/switches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Low byte first whatever the host's byte order, as BMP headers need: 54 becomes 36 00 00 00 in
// hex.
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The physical size of a target: its slot's size at the internal scale, or
// the bound surface's when no slot holds it (the SMAA result).
bool target_size(uint32_t target, uint32_t* width, uint32_t* height) {
    // Slots keep their size unscaled, while the readback needs physical pixels. A zero width or
    // height returns false, so the caller never reads an empty picture.
    const uint32_t scale = uint32_t(gl_scale());
    for (const nv2a_surf_slot& s : g_surf) {
        if (s.valid && s.target == target) {
            *width = s.width * scale;
            *height = s.height * scale;
            return *width && *height;
        }
    }
    *width = g_fbo_pw ? g_fbo_pw : g_fbo_w;
    *height = g_fbo_ph ? g_fbo_ph : g_fbo_h;
    return *width && *height;
}

// The depth of the target as a grey picture, near bright, with the
// statistics lines.
void dump_depth(uint32_t target, const char* prefix, int number, uint32_t w, uint32_t h, std::vector<uint8_t>& grey) {
    static std::vector<float> s_depth;
    const size_t n = size_t(w) * h;
    // A back end may lack this entry. Returning here costs the depth picture alone, as the colour
    // file is already on disk.
    if (!G->target_read_depth) {
        fprintf(stderr, "  [GL] depth readback: not on the %s backend\n", G->name);
        return;
    }
    s_depth.resize(n);
    if (!G->target_read_depth(target, w, h, s_depth.data())) {
        fprintf(stderr, "  [GL] depth readback: not on the %s backend\n", G->name);
        return;
    }
    // With reversed depth the near end is 1. Flipping it first lets everything below rely on 0 as
    // near and 1 as far.
    if (g_zrev)
        for (float& z : s_depth) z = 1.0f - z;
    float zmin = 1.0f;
    for (float z : s_depth) zmin = std::min(zmin, z);
    // zmax becomes the largest depth below 1, so that untouched far-plane pixels do not flatten
    // the contrast. Depths 0.2, 0.5 and 1.0 give the range 0.2 to 0.5: 0.2 turns white, 0.5 black,
    // and 1.0 is clamped to black as well.
    float zmax = zmin;
    bool larger = false;
    for (float z : s_depth)
        if (z < 1.0f && z > zmin) {
            zmax = larger ? std::max(zmax, z) : z;
            larger = true;
        }
    // With a single depth value the range would be empty and the division below would be 0/0.
    if (!larger) zmax = zmin + 0.000001f;
    uint32_t far_count = 0, bins[10] = {};
    grey.resize(n * 4);
    for (size_t i = 0; i < n; i++) {
        const float z = s_depth[i];
        const float t = std::clamp((z - zmin) / (zmax - zmin), 0.0f, 1.0f);
        const uint8_t g = uint8_t(255 - int(255.0f * t));
        grey[i * 4 + 0] = grey[i * 4 + 1] = grey[i * 4 + 2] = g;
        grey[i * 4 + 3] = 255;
        // A depth of 0.37 lands in bin 3. The double modulo keeps the index within 0 to 9 for
        // negative depths too: -0.25 gives -2, then 8.
        if (z >= 1.0f)
            far_count++;
        else
            bins[(int(10.0f * z) % 10 + 10) % 10]++;
    }
    static float s_samples[4096];
    uint32_t count = 0;
    // The added 1 keeps the step above zero for small targets and the samples within the array:
    // 640x480 is 307200 pixels, so the step is 76 and at most 4043 are taken.
    const size_t every = n / 4096 + 1;
    for (size_t i = 0; i < n && count < 4096; i += every)
        if (s_depth[i] < 1.0f) s_samples[count++] = s_depth[i];
    if (count) {
        // Once sorted, a percentile is a plain index: with 200 samples, 1% is entry 2, the median
        // entry 100 and 99% entry 198.
        std::sort(s_samples, s_samples + count);
        const double k = 16777216.0;
        fprintf(stderr,
                "  [GL] depth as w (x 2^24): 1%% %.2f, 10%% %.2f, median %.2f, 90%% %.2f, 99%% %.2f (%u samples)\n",
                s_samples[count / 100] * k, s_samples[count / 10] * k, s_samples[count / 2] * k,
                s_samples[9 * count / 10] * k, s_samples[99 * count / 100] * k, count);
    }
    // Takes the number of the colour picture just written, so prefix003.bmp and prefix003_z.bmp
    // show the same moment.
    char path[1024];
    snprintf(path, sizeof path, "%s%03d_z.bmp", prefix, number);
    if (!write_bmp(path, grey.data(), w, h)) {
        if (dump_failure_first(prefix)) fprintf(stderr, "  [GL] could not write %s\n", path);
        return;
    }
    fprintf(stderr,
            "  [GL] wrote %s -- %u px at the far plane (nothing drawn there); rest by tenth: %u %u %u %u %u %u %u %u "
            "%u %u  (nearest %.8f)\n",
            path, far_count, bins[0], bins[1], bins[2], bins[3], bins[4], bins[5], bins[6], bins[7], bins[8], bins[9],
            double(zmin));
}

}  // namespace

bool dump_failure_first(const char* prefix) {
    static std::vector<std::string> s_told;
    // Asking also records the prefix, so call this only after a real failure. A null prefix counts
    // as the empty one.
    const std::string p = prefix ? prefix : "";
    for (const std::string& t : s_told)
        if (t == p) return false;
    s_told.push_back(p);
    return true;
}

bool write_bmp(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    const uint32_t row = bmp_row_bytes(width);
    // Header fields not set below stay 0, which in a BMP means uncompressed and without a palette.
    uint8_t header[54] = {'B', 'M'};
    put32(header + 2, uint32_t(uint64_t(row) * height + 54));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, width);
    // A positive height marks the rows as bottom-up, so source row 0 becomes the lowest line of
    // the picture.
    put32(header + 22, height);
    put16(header + 26, 1);
    put16(header + 28, 24);
    bool ok = fwrite(header, 1, sizeof header, f) == sizeof header;
    // The zero fill also covers the padding: a width of 5 uses 15 of the row's 16 bytes.
    std::vector<uint8_t> line(row, 0);
    for (uint32_t y = 0; ok && y < height; y++) {
        const uint8_t* src = pixels + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; x++) memcpy(&line[size_t(x) * 3], src + size_t(x) * 4, 3);
        ok = fwrite(line.data(), 1, row, f) == row;
    }
    // fclose comes first so that the file is closed even after a failed write, and an error while
    // flushing counts as a failure.
    return fclose(f) == 0 && ok;
}

int dump_fbo(uint32_t target, const char* prefix, int* counter, int limit) {
    static std::vector<uint8_t> s_colour, s_grey;
    uint32_t w = 0, h = 0;
    if (!g_ready || !G || !G->target_read || *counter >= limit || !target_size(target, &w, &h)) return 0;
    // Checked before the buffer is sized from these dimensions.
    if (!nv2a_frame_fits(w, h)) return 0;
    s_colour.resize(size_t(w) * h * 4);
    if (!G->target_read(target, 0, 0, w, h, 1, s_colour.data())) return 0;
    uint32_t lit = 0;
    for (size_t i = 0; i < size_t(w) * h; i++)
        if (s_colour[i * 4] | s_colour[i * 4 + 1] | s_colour[i * 4 + 2]) lit++;
    char path[1024];
    snprintf(path, sizeof path, "%s%03d.bmp", prefix, *counter);
    if (!write_bmp(path, s_colour.data(), w, h)) {
        if (dump_failure_first(prefix)) fprintf(stderr, "  [GL] could not write %s\n", path);
        return 0;
    }
    fprintf(stderr, "  [GL] wrote %s (%u non-black)\n", path, lit);
    // Moves only after a successful write, so a failed dump uses up neither a number nor the
    // limit. A depth failure after this still returns 1.
    const int number = (*counter)++;
    if (switch_present("RECOMP_GL_DUMP_DEPTH")) dump_depth(target, prefix, number, w, h, s_grey);
    return 1;
}

int dump_draw(uint32_t draw_counter) {
    static int s_read;
    static const char* s_prefix;
    static int s_files;
    if (!s_read) {
        s_read = 1;
        s_prefix = switch_text("RECOMP_GL_DUMP_DRAW");
    }
    // Picks draws 3999, 7999, 11999 and so on.
    if (!s_prefix || !s_prefix[0] || draw_counter % 4000 != 3999) return 0;
    return dump_fbo(g_cur_rt, s_prefix, &s_files, 12);
}

int gl_err_per_draw() {
    static int s_on = -1;
    if (s_on < 0) {
        const char* v = switch_text("RECOMP_GL_ERRORS_PER_DRAW");
        s_on = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return s_on;
}

int texgen_note(uint32_t vertex_count) {
    static int s_read, s_log, s_skip;
    static double s_interval, s_next;
    static uint64_t s_draws, s_tris;
    static uint32_t s_seen[64];
    static int s_seen_n, s_lines;
    if (!s_read) {
        s_read = 1;
        if (switch_present("RECOMP_GL_TEXGENLOG")) {
            s_log = 1;
            s_interval = switch_real("RECOMP_GL_TEXGENLOG", 10.0, 0.001, 86400);
        }
        // Mode 1 leaves out each draw with texture generation, mode 2 those of odd frames, so that
        // they flicker.
        if (const char* v = switch_text("RECOMP_GL_SKIP_TEXGEN")) s_skip = (v[0] == 'a' || v[0] == 'A') ? 2 : 1;
    }
    if (!s_log && !s_skip) return 0;
    const uint32_t* word = &S.texgen[0][0];
    bool any = word[0] != 0;
    // The index goes into the signature so that position matters: a lone 5 in word 1 gives
    // 0x10006, in word 2 0x20007.
    uint32_t sig = word[0];
    for (uint32_t k = 1; k < 16; k++)
        if (word[k]) {
            sig = word[k] + sig * 31 + k * 0x10001u;
            any = true;
        }
    if (!any) return 0;
    if (s_log) {
        s_draws++;
        // Counts as for a triangle list, whatever the primitive: 6 vertices add 2.
        s_tris += vertex_count / 3;
        // Mixes in lighting, texture and normal-array state, so the same generation modes under
        // other state can get a line of their own.
        const uint32_t key = (S.arrays[2].size ? 1u : 0u) + sig * 31 + S.texmatrix_enable * 7 + S.lighting_enable * 3 +
                             (S.tex[0].enabled ? 256u : 0u) + (S.tex[1].enabled ? 512u : 0u);
        bool seen = false;
        for (int i = 0; i < s_seen_n; i++) seen = seen || s_seen[i] == key;
        // Both counters grow together, so the 40-line cap ends the logging before the 64 entries
        // fill up.
        if (!seen && s_seen_n < 64 && s_lines < 40) {
            s_seen[s_seen_n++] = key;
            s_lines++;
            const uint32_t* m = S.texmatrix[0];
            const auto f = [m](int i) { return double(nv2a_word_float(m[i])); };
            const nv2a_gl_tex_stage &t0 = S.tex[0], &t1 = S.tex[1];
            fprintf(stderr,
                    "[TEXGEN] draw %u flip %u n %u: stage0 %04X %04X %04X %04X stage1 %04X %04X %04X %04X; texmat %X; "
                    "lit %d normal array %d normalize %u; tex0 %s %ux%u fmt %08X tex1 %s %ux%u fmt %08X; texmat0 [%g "
                    "%g %g %g | %g %g %g %g | %g %g %g %g | %g %g %g %g]\n",
                    S.draws, S.presents, vertex_count, word[0], word[1], word[2], word[3], word[4], word[5], word[6],
                    word[7], S.texmatrix_enable, int(S.lighting_enable), int(S.arrays[2].size), S.normalize,
                    t0.enabled ? "on" : "off", t0.width, t0.height, t0.format, t1.enabled ? "on" : "off", t1.width,
                    t1.height, t1.format, f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9), f(10), f(11),
                    f(12), f(13), f(14), f(15));
        }
        const double now = double(host_monotonic_ns()) / double(k_ns_per_s);
        // Zero means not started: the first total comes one interval after the first counted draw,
        // and later ones wait for a draw to trigger them.
        if (s_next == 0) s_next = now + s_interval;
        if (now >= s_next) {
            s_next = now + s_interval;
            fprintf(stderr, "[TEXGEN] so far: %lu draws, %lu triangles\n", (unsigned long)s_draws,
                    (unsigned long)s_tris);
        }
    }
    // Decided after the logging, so left-out draws are still counted.
    if (s_skip == 1) return 1;
    if (s_skip == 2) return int(S.frames & 1);
    return 0;
}
