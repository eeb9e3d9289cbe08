/*
 * Executes GPU method writes in software and draws straight into guest memory. nv2a_soft_method
 * stores registers in s_gpu; a zero written to 0x17FC ends a batch and a write to 0x1D94 clears. A
 * batch goes through draw_primitive, after draw_inline_array when its vertices came inline, then
 * raster_indexed and raster_triangle, which sample the texture and store pixels. Writes depend on
 * surface_target having checked the current surface and set s_target_base and s_target_extent.
 * nv2a_soft_setup must run before the first batch for the coordinate bounds to be right. With the
 * GL back end enabled, batches are still counted and logged, but no pixels are written.
 */
#include "gpu/soft_raster.h"

#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/device_words.h"
#include "gpu/nv2a_formats.h"
#include "gpu/pb_exec.h"
#include "gpu/pb_walk.h"
#include "gpu/tex_decode.h"
#include "host/switches.h"
#include "kernel/io_manager.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

nv2a_soft_state s_gpu;
// Raw words of methods 0x1B00 to 0x1BFC, indexed by (method - 0x1B00) / 4. s_tex_set tells a
// register written with 0 from one never written.
uint32_t s_tex_reg[64];
bool s_tex_set[64];

// One texture seen in a batch. Address and format identify it; width and height stay those of the
// first batch that used it.
struct tex_use {
    uint32_t address, format, width, height, batches;
};
tex_use s_tex_use[64];
uint32_t s_tex_use_count;

// Log budgets and once-only lines.
bool s_refusal_said;
// The first eight different clear colours, kept so that each is logged once.
uint32_t s_clear_colors[8];
uint32_t s_clear_color_count;
bool s_self_test_said;
uint32_t s_flips_said;
uint32_t s_batches_said;
uint32_t s_draw_dumps;
// Number in the next dump's file name; it advances when a file has been written.
int s_fb_dump_sequence;

// The surface a clear or a triangle writes: its host base and the extent
// [0, (clip y + clip height) × pitch) that was checked to lie wholly in
// guest RAM or the contiguous window, off the loaded image.
uint8_t* s_target_base;
uint64_t s_target_extent;

bool verbose() {
    static const bool on = switch_present("RECOMP_PB_EXEC_VERBOSE");
    return on;
}

// The game rewrites its vertex arrays, textures and surfaces while the GPU
// thread reads and draws them, as the console's GPU fetched the same RAM;
// a torn texel or vertex is at worst one wrong pixel. These two copies are
// the executor's only accesses of guest memory, and the thread checkers
// are told so by their names. The callers check the spans first.
void soft_guest_read(uint32_t address, void* out, size_t bytes) { memcpy(out, g_memory_offset + address, bytes); }
void soft_guest_write(uint8_t* at, const void* from, size_t bytes) { device_write_guest_bytes(at, from, bytes); }

// Reads bytes from guest memory when the whole span lies in guest RAM or
// the contiguous window.
bool read_guest(uint64_t address, void* out, uint32_t bytes) {
    // The sum is taken in 64 bits and held below 4 GiB before the address is narrowed, so a span
    // cannot wrap round to low memory. Address 0 counts as unset.
    if (address == 0 || address + bytes > (uint64_t(1) << 32)) return false;
    if (!guest_data_span_ok(uint32_t(address), bytes)) return false;
    soft_guest_read(uint32_t(address), out, bytes);
    return true;
}

// Pixel size comes from the pitch and the clip width, not from the surface format: 2560 / 640 is 4
// and 1280 / 640 is 2. It is 0 for an empty clip, and the pixel writers accept just 2 and 4.
uint32_t bytes_per_pixel() { return s_gpu.clip_w ? s_gpu.pitch / s_gpu.clip_w : 0; }

// Both ranges are half open, so a surface that ends exactly where the image begins does not
// overlap it. An upper bound of 0 means there is no image to protect.
bool overlaps_image(uint32_t address, uint64_t extent) {
    return extent != 0 && g_xbox_image_hi != 0 && address < g_xbox_image_hi &&
           uint64_t(address) + extent > g_xbox_image_lo;
}

// An overlap with the image has a value of its own because clear_surface reports it, while
// not_ours is skipped silently.
enum class target { ok, not_ours, overlaps_image };

// Checks the surface and sets s_target_base and s_target_extent.
target surface_target() {
    // Cleared before any check, so a refused surface leaves a null base, which put_pixel turns
    // away.
    s_target_base = nullptr;
    s_target_extent = 0;
    const uint32_t address = nv2a_dma_resolve(s_gpu.color_offset);
    // Stored even when the surface is refused, because the refusal message prints it.
    s_gpu.color_address = address;
    // Counted from row 0 of the surface, not from the clip's first row, since pixel offsets are
    // too. Clip y 0, height 480 and pitch 2560 give 1228800 bytes.
    const uint64_t extent = (uint64_t(s_gpu.clip_y) + s_gpu.clip_h) * s_gpu.pitch;
    if (overlaps_image(address, extent)) return target::overlaps_image;
    if (address == 0 || extent == 0 || uint64_t(address) + extent > (uint64_t(1) << 32) ||
        !guest_data_span_writable(address, extent))
        return target::not_ours;
    s_target_base = g_memory_offset + address;
    s_target_extent = extent;
    return target::ok;
}

// Keeps the top 5, 6 and 5 bits of red, green and blue and drops alpha: 0xFFFF8040 becomes 0xFC08.
uint16_t to_r5g6b5(uint32_t c) { return uint16_t(((c >> 8) & 0xF800) | ((c >> 5) & 0x07E0) | ((c >> 3) & 0x001F)); }

// Scales so that the largest input reaches 255 exactly, rounding down between: 31 gives 255 and 16
// gives 131.
uint32_t expand5(uint32_t x) { return x * 255 / 31; }
uint32_t expand6(uint32_t x) { return x * 255 / 63; }
uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// The linear twin of a swizzled colour format, the format itself else.
uint32_t linear_twin(uint32_t format) {
    switch (format) {
    case 0x00: return 0x13;
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x04: return 0x1D;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    case 0x19: return 0x1F;
    default: return format;
    }
}

// Size of a linear texel; 0 marks a format that sample_texture cannot read, so a format added to
// decode_texel needs an entry here as well.
uint32_t texel_bytes(uint32_t format) {
    switch (format) {
    case 0x13:
    case 0x1F: return 1;
    case 0x10:
    case 0x11:
    case 0x1C:
    case 0x1D: return 2;
    case 0x12:
    case 0x1E:
    case 0x3F:
    case 0x40:
    case 0x41: return 4;
    default: return 0;
    }
}

// Returns alpha in the top byte, then red, green and blue. Formats without alpha get 255. Four-bit
// channels are multiplied by 17, so 15 becomes 255, and format 0x41 rotates its bytes: 0x11223344
// becomes 0x44112233.
uint32_t decode_texel(uint32_t format, uint32_t t) {
    switch (format) {
    case 0x10: return argb(t & 0x8000 ? 255 : 0, expand5(t >> 10 & 31), expand5(t >> 5 & 31), expand5(t & 31));
    case 0x11: return argb(255, expand5(t >> 11 & 31), expand6(t >> 5 & 63), expand5(t & 31));
    case 0x12: return t;
    case 0x13: return argb(255, t & 0xFF, t & 0xFF, t & 0xFF);
    case 0x1C: return argb(255, expand5(t >> 10 & 31), expand5(t >> 5 & 31), expand5(t & 31));
    case 0x1D: return argb((t >> 12 & 15) * 17, (t >> 8 & 15) * 17, (t >> 4 & 15) * 17, (t & 15) * 17);
    case 0x1E: return t | 0xFF000000u;
    case 0x1F: return (t & 0xFF) << 24 | 0x00FFFFFFu;
    case 0x3F: return (t & 0xFF00FF00u) | (t & 0xFF) << 16 | (t >> 16 & 0xFF);
    case 0x40: return __builtin_bswap32(t);
    case 0x41: return t >> 8 | t << 24;
    default: return 0;
    }
}

// Morton order of a swizzled texture: from the lowest bit up, a bit of u
// while the width has one and then a bit of v while the height has one.
uint32_t morton(uint32_t u, uint32_t v, uint32_t width, uint32_t height) {
    uint32_t index = 0, bit = 0;
    // In an 8 by 2 texture the bits from the lowest are u0, v0, u1, u2, so u = 5, v = 1 gives 1 +
    // 2 + 8 = 11. The level is tested first to keep the shifts below 32.
    for (uint32_t level = 0; level < 32 && ((1u << level) < width || (1u << level) < height); level++) {
        if ((1u << level) < width) index |= (u >> level & 1) << bit++;
        if ((1u << level) < height) index |= (v >> level & 1) << bit++;
    }
    return index;
}

// A float clamped into [lo, hi] before it becomes an integer; NaN goes to
// nan_to so that a box with a NaN corner is empty.
double clamp_to(double x, double lo, double hi, double nan_to) {
    if (x != x) return nan_to;
    return x < lo ? lo : x > hi ? hi : x;
}

// Converts without undefined behaviour: NaN and negative values give 0, huge ones saturate, and
// the rest are truncated, so 3.7 gives 3.
uint32_t texel_index(double x) {
    if (!(x > 0)) return 0;
    if (x >= 4294967295.0) return 0xFFFFFFFFu;
    return uint32_t(x);
}

void put_le16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// The 54-byte header of a 24-bit BMP of width × height.
void bmp_header(uint8_t header[54], uint32_t width, uint32_t height) {
    memset(header, 0, 54);
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and 1 of padding, 4
    // pixels take 12 and none.
    const uint32_t row = 3 * width + (4 - 3 * width % 4) % 4;
    header[0] = 'B';
    header[1] = 'M';
    put_le32(header + 2, height * row + 54);
    put_le32(header + 10, 54);
    put_le32(header + 14, 40);
    put_le32(header + 18, width);
    // A positive height means that the rows are stored bottom up, which is why write_bmp starts
    // with the last one.
    put_le32(header + 22, height);
    put_le16(header + 26, 1);
    put_le16(header + 28, 24);
}

// Writes a BMP whose pixel (x, y) (y from the top) is pixel(x, y) as blue,
// green, red bytes. False when the file cannot be opened.
template <typename pixel_fn>
bool write_bmp(const char* name, uint32_t width, uint32_t height, pixel_fn pixel) {
    FILE* f = fopen(name, "wb");
    if (!f) return false;
    uint8_t header[54];
    bmp_header(header, width, height);
    fwrite(header, 1, sizeof header, f);
    const uint32_t pad = (4 - 3 * width % 4) % 4;
    const uint8_t zeros[3] = {0, 0, 0};
    // The test comes before the decrement, so r runs from height - 1 to 0 and the unsigned counter
    // never wraps inside the body. A height of 0 writes the header alone.
    for (uint32_t r = height; r-- > 0;) {
        for (uint32_t x = 0; x < width; x++) {
            uint8_t bgr[3];
            pixel(x, r, bgr);
            fwrite(bgr, 1, 3, f);
        }
        fwrite(zeros, 1, pad, f);
    }
    fclose(f);
    return true;
}

// The pixels come from sample_texture, which reads the current registers in s_gpu and not the
// entry. It must therefore be called while the entry's texture is still the bound one, as
// draw_primitive does right after recording it.
void dump_texture(uint32_t entry) {
    static const bool on = switch_present("RECOMP_TEX_DUMP");
    if (!on) return;
    const tex_use& t = s_tex_use[entry];
    if (t.width < 1 || t.width > 4096 || t.height < 1 || t.height > 4096) return;
    const char* prefix = switch_text("RECOMP_TEX_DUMP");
    char name[1024];
    snprintf(name, sizeof name, "%s%02u_%08X_fmt%02X.bmp", prefix ? prefix : "", entry, t.address, t.format);
    const bool written = write_bmp(name, t.width, t.height, [](uint32_t x, uint32_t y, uint8_t bgr[3]) {
        uint32_t c = 0;
        if (!sample_texture(x, y, &c)) c = 0;
        const uint32_t a = c >> 24;
        // Blends the texel over mid grey so that transparency shows: alpha 0 gives 128, alpha 255
        // the colour itself, and a channel of 255 at alpha 128 gives 191. A texel that cannot be
        // read has alpha 0 and so comes out grey.
        for (int i = 0; i < 3; i++) bgr[i] = uint8_t((128 * (255 - a) + (c >> (8 * i) & 0xFF) * a) / 255);
    });
    if (!written) return;
    fprintf(stderr, "  [TEXDUMP] %s (%ux%u fmt 0x%02X)\n", name, t.width, t.height, t.format);
    fflush(stderr);
}

bool has_address_and_stride(const nv2a_soft_array& a) { return a.address != 0 && a.stride != 0; }

// Array 9 when it has an address and a stride, else the first float array
// of two components that has both, else array 9.
const nv2a_soft_array& texcoord_array() {
    if (has_address_and_stride(s_gpu.arrays[9])) return s_gpu.arrays[9];
    for (const nv2a_soft_array& a : s_gpu.arrays)
        if (a.type == 2 && a.count == 2 && has_address_and_stride(a)) return a;
    return s_gpu.arrays[9];
}

// Tells a real hit of texcoord_array from its fallback to array 9. The two searches must keep the
// same conditions.
bool texcoords_exist() {
    if (has_address_and_stride(s_gpu.arrays[9])) return true;
    for (const nv2a_soft_array& a : s_gpu.arrays)
        if (a.type == 2 && a.count == 2 && has_address_and_stride(a)) return true;
    return false;
}

// Records the batch's texture; the entry number when it is new, else -1.
int record_tex_use() {
    for (uint32_t i = 0; i < s_tex_use_count; i++)
        if (s_tex_use[i].address == s_gpu.tex_address && s_tex_use[i].format == s_gpu.tex_format) {
            s_tex_use[i].batches++;
            return -1;
        }
    if (s_tex_use_count >= 64) return -1;
    s_tex_use[s_tex_use_count] = {s_gpu.tex_address, s_gpu.tex_format, s_gpu.tex_width, s_gpu.tex_height, 1};
    return int(s_tex_use_count++);
}

// Counts the non-zero bytes among the first 64 of an array, a quick sign of whether it holds data.
// In inline mode the address is an offset into inline_words, and bytes past the end count as zero.
uint32_t bytes_set(const nv2a_soft_array& a) {
    uint8_t bytes[64] = {};
    if (s_gpu.inline_mode) {
        const uint64_t end = uint64_t(s_gpu.inline_count) * 4;
        for (uint32_t i = 0; i < 64 && a.address + uint64_t(i) < end; i++)
            bytes[i] = reinterpret_cast<const uint8_t*>(s_gpu.inline_words)[a.address + i];
    } else if (!read_guest(a.address, bytes, 64)) {
        return 0;
    }
    uint32_t n = 0;
    for (uint8_t b : bytes) n += b != 0;
    return n;
}

// Logs a batch as the fetch functions see it. It runs inside draw_primitive, so for an inline
// batch the arrays already hold the packed offsets and strides.
void describe_batch() {
    const nv2a_soft_state& g = s_gpu;
    const nv2a_soft_array& pos = g.arrays[0];
    fprintf(stderr, "  [GPU] prim %u, %u indices, pos attr: off 0x%08X type %u size %u stride %u\n", g.primitive,
            g.index_count, pos.address, pos.type, pos.count, pos.stride);
    if (!g.inline_mode) {
        fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X swizzled %d valid %d\n", g.tex_address,
                g.tex_width, g.tex_height, g.tex_pitch, g.tex_format, fmt_is_swz(g.tex_format), g.tex_valid ? 1 : 0);
        for (uint32_t i = 0; i < 3 && i < g.index_count; i++) {
            float uv[2] = {0, 0};
            fetch_texcoord(g.index[i], uv);
            fprintf(stderr, "  [GPU]   uv[%u] = %.3f %.3f\n", i, double(uv[0]), double(uv[1]));
        }
    } else {
        fprintf(stderr, "  [GPU]   inline %u dwords:", g.inline_count);
        for (uint32_t i = 0; i < 16 && i < g.inline_count; i++) fprintf(stderr, " %08X", g.inline_words[i]);
        fprintf(stderr, "\n");
        for (uint32_t i = 0; i < 4 && i < g.index_count; i++) {
            float uv[2] = {0, 0};
            fetch_texcoord(g.index[i], uv);
            fprintf(stderr, "  [GPU]   uv[%u] = %.3f %.3f\n", i, double(uv[0]), double(uv[1]));
        }
        fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X valid %d\n", g.tex_address, g.tex_width,
                g.tex_height, g.tex_pitch, g.tex_format, g.tex_valid ? 1 : 0);
    }
    for (uint32_t i = 0; i < 16; i++) {
        const nv2a_soft_array& a = g.arrays[i];
        if (a.count == 0) continue;
        fprintf(stderr, "  [GPU]   attr%-2u off 0x%08X type %u size %u stride %-3u  %u/64 bytes set\n", i, a.address,
                a.type, a.count, a.stride, bytes_set(a));
    }
    // Stays all zero for an inline batch or when the read fails.
    uint8_t head[32] = {};
    if (!g.inline_mode) read_guest(pos.address, head, 32);
    fprintf(stderr, "  [GPU]   attr0 0x%08X:", pos.address);
    for (uint8_t b : head) fprintf(stderr, " %02X", b);
    fprintf(stderr, "\n  [GPU]   indices:");
    for (uint32_t i = 0; i < 8 && i < g.index_count; i++) fprintf(stderr, " %u", g.index[i]);
    fprintf(stderr, "\n");
    for (uint32_t i = 0; i < 3 && i < g.index_count; i++) {
        float p[4];
        fetch_attr(pos, g.index[i], p);
        fprintf(stderr, "  [GPU]   v[%u] = %.3f %.3f %.3f %.3f\n", i, double(p[0]), double(p[1]), double(p[2]),
                double(p[3]));
    }
}

// The screen-space test of a batch: every position fetched, the box
// touching the clip rectangle and at least 8 pixels wide or tall.
bool screen_space() {
    // The box starts inside out, so the first vertex sets both of its ends.
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (uint32_t i = 0; i < s_gpu.index_count; i++) {
        float p[4];
        // One vertex that cannot be read rejects the whole batch.
        if (!fetch_attr(s_gpu.arrays[0], s_gpu.index[i], p)) return false;
        if (p[0] < x0) x0 = p[0];
        if (p[0] > x1) x1 = p[0];
        if (p[1] < y0) y0 = p[1];
        if (p[1] > y1) y1 = p[1];
    }
    const float cx0 = float(s_gpu.clip_x), cx1 = float(s_gpu.clip_x + s_gpu.clip_w);
    const float cy0 = float(s_gpu.clip_y), cy1 = float(s_gpu.clip_y + s_gpu.clip_h);
    if (x1 < cx0 || x0 > cx1 || y1 < cy0 || y0 > cy1) return false;
    // The rasteriser takes positions as pixels and applies no transform, so a tiny box suggests
    // coordinates in some other space. A 7 by 7 box is refused, one of 100 by 1 passes.
    if (x1 - x0 < 8 && y1 - y0 < 8) return false;
    return true;
}

}  // namespace

const nv2a_soft_state& nv2a_soft_counts() { return s_gpu; }
void nv2a_soft_note_unhandled() { s_gpu.unhandled++; }
// Leaves the output untouched and returns false for an index outside 0 to 63 or a register never
// written.
bool nv2a_soft_tex_reg(int i, uint32_t* value) {
    if (i < 0 || i >= 64 || !s_tex_set[i]) return false;
    *value = s_tex_reg[i];
    return true;
}

// Repeated calls do nothing, so counts and bounds already gathered survive. The bounds start
// inside out for the first coordinate to set them.
void nv2a_soft_setup() {
    if (s_gpu.set_up) return;
    s_gpu.set_up = true;
    s_gpu.x_min = s_gpu.y_min = 1e30f;
    s_gpu.x_max = s_gpu.y_max = -1e30f;
}

// Takes one register write and returns whether this executor handles the method. Most cases just
// store a value for later; drawing and clearing happen inside the call that triggers them, with
// the state as it stands then.
bool nv2a_soft_method(uint32_t method, uint32_t p) {
    nv2a_soft_state& g = s_gpu;
    if (method >= 0x1720 && method <= 0x175C && method % 4 == 0) {
        g.arrays[(method - 0x1720) / 4].address = nv2a_dma_resolve(p);
        return true;
    }
    if (method >= 0x1760 && method <= 0x179C && method % 4 == 0) {
        nv2a_soft_array& a = g.arrays[(method - 0x1760) / 4];
        // For example 0x1832 is type 2, count 3 and stride 24. A count of 0 marks the array as
        // unused.
        a.type = p & 15;
        a.count = p >> 4 & 15;
        a.stride = p >> 8 & 0xFF;
        return true;
    }
    if (method >= 0x1B00 && method <= 0x1BFC) {
        switch (method) {
        case 0x1B00: g.tex_address = nv2a_dma_resolve(p); break;
        case 0x1B04:
            g.tex_format = p >> 8 & 0xFF;
            // For swizzled and DXT formats the word carries the size as powers of two: 8 in bits
            // 20 to 23 means a width of 256. Linear textures get theirs from 0x1B1C.
            if (fmt_is_swz(g.tex_format) || fmt_is_dxt(g.tex_format)) {
                g.tex_width = 1u << (p >> 20 & 15);
                g.tex_height = 1u << (p >> 24 & 15);
            }
            break;
        case 0x1B08:
            g.tex_mode_u = p & 15;
            g.tex_mode_v = p >> 8 & 15;
            break;
        case 0x1B10: g.tex_pitch = p >> 16; break;
        case 0x1B1C:
            g.tex_width = p >> 16;
            g.tex_height = p & 0xFFFF;
            break;
        // The raw word is kept for nv2a_soft_tex_reg, yet the method is still reported as not
        // handled.
        default: record_tex_reg(method, p); return false;
        }
        // Has to follow the switch, because record_tex_reg works out tex_valid from the fields
        // just changed.
        record_tex_reg(method, p);
        return true;
    }
    switch (method) {
    case 0x120: g.flip_read = p; return true;
    case 0x124: g.flip_write = p; return true;
    case 0x128: g.flip_modulo = p; return true;
    case 0x12C:
        // With a modulo of 3 the index runs 0, 1, 2, 0. A modulo of 0 just counts up, which avoids
        // dividing by zero.
        g.flip_write = g.flip_modulo ? (g.flip_write + 1) % g.flip_modulo : g.flip_write + 1;
        g.flips++;
        return true;
    case 0x130:
        // The read index catches up at once; nothing here waits for a display.
        g.flip_read = g.flip_write;
        if (verbose() && s_flips_said < 8) {
            s_flips_said++;
            fprintf(stderr, "  [GPU] flip %u: read=%u write=%u\n", g.flips, g.flip_read, g.flip_write);
        }
        return true;
    case 0x200:
        // Low half is the start and high half the size: 0x02800000 is x 0 and width 640.
        g.clip_x = p & 0xFFFF;
        g.clip_w = p >> 16;
        return true;
    case 0x204:
        g.clip_y = p & 0xFFFF;
        g.clip_h = p >> 16;
        return true;
    case 0x208: g.surface_format = p; return true;
    case 0x20C: g.pitch = p & 0xFFFF; return true;
    case 0x210: g.color_offset = p; return true;
    case 0x17FC:
        // A non-zero value opens a batch and empties both buffers; zero closes it and draws.
        // Inline words take precedence over indices when both were sent.
        if (p != 0) {
            g.primitive = p;
            g.index_count = 0;
            g.inline_count = 0;
        } else {
            if (g.inline_count) {
                draw_inline_array();
            } else {
                draw_primitive();
            }
            g.primitive = 0;
            g.inline_count = 0;
        }
        return true;
    case 0x1800:
        // Each word holds two indices, the low half first. A word that would not fit whole in the
        // 4096 entries is dropped, as is one sent outside a batch.
        if (g.primitive != 0 && g.index_count + 2 <= 4096) {
            g.index[g.index_count++] = uint16_t(p);
            g.index[g.index_count++] = uint16_t(p >> 16);
        }
        return true;
    case 0x1818:
        if (g.primitive != 0 && g.inline_count < 4096) g.inline_words[g.inline_count++] = p;
        return true;
    case 0x1D90: g.clear_color = p; return true;
    case 0x1D94: clear_surface(p); return true;
    default: return false;
    }
}

// Stores the raw word and renews tex_valid, so it must run after the decoded fields are updated. A
// texture is valid with an address and a size and, for linear formats, a pitch.
void record_tex_reg(uint32_t method, uint32_t value) {
    if (method < 0x1B00 || method > 0x1BFC) return;
    const uint32_t i = (method - 0x1B00) / 4;
    s_tex_reg[i] = value;
    s_tex_set[i] = true;
    const nv2a_soft_state& g = s_gpu;
    s_gpu.tex_valid = g.tex_address != 0 && g.tex_width != 0 && g.tex_height != 0 &&
                      (fmt_is_swz(g.tex_format) || fmt_is_dxt(g.tex_format) || g.tex_pitch != 0);
}

void clear_surface(uint32_t parameter) {
    nv2a_soft_state& g = s_gpu;
    const uint32_t bpp = bytes_per_pixel();
    // A parameter with none of the bits 0xF0 asks for no colour clear. With the GL back end on,
    // the function returns here, so the clear is not counted either.
    if (nv2a_gl_enabled() || (parameter & 0xF0) == 0 || g.color_offset == 0 || g.pitch == 0 || g.clip_h == 0 ||
        bpp == 0)
        return;
    const target t = surface_target();
    if (t == target::overlaps_image) {
        if (!s_refusal_said) {
            s_refusal_said = true;
            const uint64_t extent = (uint64_t(g.clip_y) + g.clip_h) * g.pitch;
            fprintf(stderr,
                    "  [GPU] REFUSING to %s surface 0x%08X..0x%08X: that overlaps the loaded image (0x%08X..0x%08X).\n"
                    "  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA, and this executor "
                    "treats it as one. Writing here would destroy the title's own code and globals.\n",
                    "clear", g.color_address, uint32_t(g.color_address + extent), g_xbox_image_lo, g_xbox_image_hi);
            fflush(stderr);
        }
        return;
    }
    if (t != target::ok) return;
    if (bpp == 2 || bpp == 4) {
        // One row of the clear colour, copied into every row of the clip.
        static uint8_t row[65536 * 4];
        // The clip width is a 16-bit value, so a row takes at most 65535 * 4 = 262140 bytes and
        // fits the buffer of 262144.
        const uint64_t row_bytes = uint64_t(g.clip_w) * bpp;
        const uint16_t c16 = to_r5g6b5(g.clear_color);
        for (uint32_t x = 0; x < g.clip_w; x++) {
            if (bpp == 4)
                memcpy(row + 4 * x, &g.clear_color, 4);
            else
                memcpy(row + 2 * x, &c16, 2);
        }
        for (uint32_t y = g.clip_y; y < g.clip_y + g.clip_h; y++) {
            const uint64_t start = uint64_t(y) * g.pitch + uint64_t(g.clip_x) * bpp;
            if (start >= s_target_extent) break;
            // With a clip x above 0 the last row can reach past the checked extent, so it is cut
            // there, and the copy below is rounded down to whole pixels. Later rows start higher
            // still, which is why the loop can break.
            const uint64_t n = start + row_bytes <= s_target_extent ? row_bytes : s_target_extent - start;
            soft_guest_write(s_target_base + start, row, size_t(n) / bpp * bpp);
        }
    }
    g.clears++;
    if (g.clears % 100 == 0) fprintf(stderr, "  [GPU] clear #%u\n", g.clears);
    bool known = false;
    for (uint32_t i = 0; i < s_clear_color_count; i++) known = known || s_clear_colors[i] == g.clear_color;
    if (!known && s_clear_color_count < 8) {
        s_clear_colors[s_clear_color_count++] = g.clear_color;
        fprintf(stderr, "  [GPU] clear colour 0x%08X -> surface 0x%08X (%ubpp)\n", g.clear_color, g.color_offset, bpp);
    }
    static const bool self_test = switch_present("RECOMP_RASTER_TEST");
    // Drawn after the fill so that the triangle lies on a clean surface. At 640 by 480 its corners
    // are (320,72), (544,408) and (96,408); without texture coordinates it gets the flat colour.
    if (self_test && g.clip_w != 0 && g.clip_h != 0) {
        const float w = float(g.clip_w), h = float(g.clip_h);
        const float a[2] = {0.5f * w, 0.15f * h}, b[2] = {0.85f * w, 0.85f * h}, c[2] = {0.15f * w, 0.85f * h};
        if (!s_self_test_said) {
            s_self_test_said = true;
            fprintf(stderr,
                    "  [GPU] raster self-test: triangle (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) into 0x%08X %ubpp\n",
                    double(a[0]), double(a[1]), double(b[0]), double(b[1]), double(c[0]), double(c[1]), g.color_address,
                    bpp);
        }
        raster_triangle(a, b, c, 0xFFFF00FFu, nullptr);
    }
    xbox_FramebufferWindowSet(g.color_address, g.pitch);
    xbox_FramebufferWindowStart();
}

// Draws vertices sent inside the command stream by pointing the arrays into inline_words for one
// draw_primitive call. The game's array registers are saved first and put back afterwards, whether
// or not anything was drawn.
void draw_inline_array() {
    nv2a_soft_state& g = s_gpu;
    nv2a_soft_array saved[16];
    memcpy(saved, g.arrays, sizeof saved);
    uint32_t size = 0;
    for (nv2a_soft_array& a : g.arrays) {
        if (a.count == 0) continue;
        // Each used array becomes a byte offset inside one packed vertex, in array order.
        a.address = size;
        const uint32_t bytes = a.type == 0 ? 4 : a.type == 4 ? a.count : 4 * a.count;
        // Attributes are aligned to 4 bytes. Four floats, a type 0 colour and two floats take 16 +
        // 4 + 8 = 28 bytes, so 84 inline words make 12 vertices.
        size += (bytes + 3) & ~3u;
    }
    if (size != 0) {
        const uint32_t count = g.inline_count * 4 / size;
        // The upper limit is the capacity of the index buffer. An incomplete vertex at the end was
        // already dropped by the division.
        if (count >= 3 && count <= 4096) {
            for (nv2a_soft_array& a : g.arrays)
                if (a.count != 0) a.stride = size;
            for (uint32_t i = 0; i < count; i++) g.index[i] = uint16_t(i);
            g.index_count = count;
            // Makes fetch_attr read from inline_words instead of guest memory. It must be off
            // again before the next indexed batch, whose addresses are guest addresses.
            g.inline_mode = true;
            draw_primitive();
            g.inline_mode = false;
        }
    }
    memcpy(g.arrays, saved, sizeof saved);
    g.index_count = 0;
}

// Counts and logs the batch, then sorts out what cannot be rasterised here, and cuts the rest into
// triangles. Each triangle takes the colour of its first vertex.
void draw_primitive() {
    nv2a_soft_state& g = s_gpu;
    if (g.primitive == 0 || g.index_count == 0) return;
    g.draws++;
    if (g.draws % 200 == 0) fprintf(stderr, "  [GPU] draw #%u\n", g.draws);
    g.indices += g.index_count;
    float first[4];
    // A first vertex at the origin is taken as missing data and left out of the bounds.
    if (fetch_attr(g.arrays[0], g.index[0], first) && (first[0] != 0 || first[1] != 0 || first[2] != 0)) {
        g.draws_with_coordinates++;
        if (first[0] < g.x_min) g.x_min = first[0];
        if (first[0] > g.x_max) g.x_max = first[0];
        if (first[1] < g.y_min) g.y_min = first[1];
        if (first[1] > g.y_max) g.y_max = first[1];
    }
    if (verbose() && s_batches_said < 6) {
        s_batches_said++;
        describe_batch();
    }
    // Everything above serves the figures and runs with either renderer; everything below is for
    // the software path.
    if (nv2a_gl_enabled() || g.index_count < 3 || g.clip_w == 0 || g.clip_h == 0) return;
    if (!screen_space()) {
        g.batches_not_screen_space++;
        return;
    }
    if (!texcoords_exist()) {
        g.batches_without_texcoords++;
    } else if (g.tex_valid) {
        g.batches_textured++;
        const int entry = record_tex_use();
        if (entry >= 0) dump_texture(uint32_t(entry));
    } else {
        g.batches_without_stage++;
    }
    const uint32_t before = g.triangles;
    const uint32_t n = g.index_count;
    const uint16_t* ix = g.index;
    switch (g.primitive) {
    case 5:
        // Leftover indices that do not make a full triangle are ignored: 7 indices give 2
        // triangles.
        for (uint32_t j = 0; j + 2 < n; j += 3) raster_indexed(ix[j], ix[j + 1], ix[j + 2], vertex_color(ix[j]));
        break;
    case 6:
        // The order of alternate strip triangles is not swapped, which does no harm because
        // raster_triangle accepts both windings.
        for (uint32_t j = 2; j < n; j++) raster_indexed(ix[j - 2], ix[j - 1], ix[j], vertex_color(ix[j - 2]));
        break;
    case 7:
    // Both kinds are drawn as a fan round the first index: 5 indices give 3 triangles. Primitives
    // not listed draw nothing.
    case 10:
        for (uint32_t j = 2; j < n; j++) raster_indexed(ix[0], ix[j - 1], ix[j], vertex_color(ix[0]));
        break;
    default: break;
    }
    if (g.triangles != before && g.triangles % 500 == 0)
        fprintf(stderr, "  [GPU] %u triangles rasterised\n", g.triangles);
    // Batches that produced no triangle do not use up the eight dumps.
    if (g.triangles != before && s_draw_dumps < 8) {
        s_draw_dumps++;
        dump_surface_bmp();
    }
}

// Reads one vertex attribute as four floats and returns 1, or 0 when it cannot. The output is
// preset to 0, 0, 0, 1, so missing components and failed reads have defined values.
int fetch_attr(const nv2a_soft_array& a, uint32_t index, float out[4]) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    if (a.count == 0 || a.stride == 0) return 0;
    const uint32_t n = a.count < 4 ? a.count : 4;
    uint32_t bytes;
    switch (a.type) {
    case 0: bytes = 4; break;
    case 2: bytes = 4 * n; break;
    case 4: bytes = n; break;
    default: return 0;
    }
    uint8_t raw[16];
    // Computed in 64 bits so that a large index cannot wrap the address; the bounds are checked on
    // the full value.
    const uint64_t at = uint64_t(a.address) + uint64_t(a.stride) * index;
    if (s_gpu.inline_mode) {
        if (at + bytes > uint64_t(s_gpu.inline_count) * 4) return 0;
        memcpy(raw, reinterpret_cast<const uint8_t*>(s_gpu.inline_words) + at, bytes);
    } else if (a.address == 0 || !read_guest(at, raw, bytes)) {
        return 0;
    }
    switch (a.type) {
    case 0:
        // Type 0 is stored as blue, green, red, alpha; the output is in red, green, blue, alpha
        // order.
        out[0] = float(raw[2]) / 255;
        out[1] = float(raw[1]) / 255;
        out[2] = float(raw[0]) / 255;
        out[3] = float(raw[3]) / 255;
        break;
    case 2: memcpy(out, raw, bytes); break;
    default:
        for (uint32_t i = 0; i < n; i++) out[i] = float(raw[i]) / 255;
        break;
    }
    return 1;
}

// Returns coordinates in texels. Swizzled and DXT textures use normalised ones, so 0.5 on a width
// of 256 becomes 128; linear textures already count in texels and stay as they are.
int fetch_texcoord(uint32_t index, float out[2]) {
    float v[4];
    if (!fetch_attr(texcoord_array(), index, v)) return 0;
    out[0] = v[0];
    out[1] = v[1];
    if (fmt_is_swz(s_gpu.tex_format) || fmt_is_dxt(s_gpu.tex_format)) {
        out[0] *= float(s_gpu.tex_width);
        out[1] *= float(s_gpu.tex_height);
    }
    return 1;
}

uint32_t vertex_color(uint32_t index) {
    // Array 3 is the usual colour; when it is not set up, the first array with four components of
    // type 0 takes its place. If nothing can be fetched the result is opaque white.
    const nv2a_soft_array* a = &s_gpu.arrays[3];
    if (!has_address_and_stride(*a)) {
        for (const nv2a_soft_array& b : s_gpu.arrays)
            if (b.type == 0 && b.count == 4 && has_address_and_stride(b)) {
                a = &b;
                break;
            }
    }
    float c[4];
    if (!fetch_attr(*a, index, c)) return 0xFFFFFFFFu;
    uint32_t byte[4];
    for (int i = 0; i < 4; i++) {
        const float x = c[i] * 255;
        // Written as !(x > 0) so that NaN also becomes 0 before the conversion to an integer.
        byte[i] = !(x > 0) ? 0 : x >= 255 ? 255 : uint32_t(x);
    }
    return argb(byte[3], byte[0], byte[1], byte[2]);
}

// A corner without a position drops the triangle, while one without texture coordinates merely
// makes it flat coloured.
void raster_indexed(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t color) {
    float p[3][4];
    if (!fetch_attr(s_gpu.arrays[0], i0, p[0]) || !fetch_attr(s_gpu.arrays[0], i1, p[1]) ||
        !fetch_attr(s_gpu.arrays[0], i2, p[2]))
        return;
    float uv[3][2];
    const bool textured = fetch_texcoord(i0, uv[0]) && fetch_texcoord(i1, uv[1]) && fetch_texcoord(i2, uv[2]);
    raster_triangle(p[0], p[1], p[2], color, textured ? uv : nullptr);
}

void raster_triangle(const float p0[2], const float p1[2], const float p2[2], uint32_t color, const float (*uv)[2]) {
    nv2a_soft_state& g = s_gpu;
    const uint32_t bpp = bytes_per_pixel();
    if (bpp != 2 && bpp != 4) return;
    const bool textured = uv != nullptr && g.tex_valid;
    const double x0 = p0[0], y0 = p0[1], x1 = p1[0], y1 = p1[1], x2 = p2[0], y2 = p2[1];
    // Twice the signed area; its sign follows the winding. Zero means the corners lie on one line,
    // and the texture weights below would divide by it.
    const double area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (area == 0) return;
    // The box is clamped to the clip while still floating point: NaN and
    // huge corners become an empty or a clip-sized range, never an
    // undefined conversion.
    const double cx0 = g.clip_x, cx1 = double(g.clip_x) + g.clip_w;
    const double cy0 = g.clip_y, cy1 = double(g.clip_y) + g.clip_h;
    const double xb = clamp_to(std::floor(std::fmin(x0, std::fmin(x1, x2))), cx0, cx1, cx1);
    const double xe = clamp_to(std::ceil(std::fmax(x0, std::fmax(x1, x2))), cx0, cx1, cx0);
    const double yb = clamp_to(std::floor(std::fmin(y0, std::fmin(y1, y2))), cy0, cy1, cy1);
    const double ye = clamp_to(std::ceil(std::fmax(y0, std::fmax(y1, y2))), cy0, cy1, cy0);
    // fmin and fmax pass over one NaN; any NaN corner empties the box.
    const bool nan = x0 != x0 || x1 != x1 || x2 != x2 || y0 != y0 || y1 != y1 || y2 != y2;
    // Begin and end use opposite limits for NaN, so such a box is empty too. A box outside the
    // clip collapses to equal ends and is counted here.
    if (nan || !(xb < xe) || !(yb < ye)) {
        g.triangles_off_surface++;
        return;
    }
    // Checked again for each triangle, because put_pixel relies on the base and extent set by this
    // call. On a refused surface no pixel is visited, though the triangle still counts.
    const bool writable = surface_target() == target::ok;
    uint8_t* const base = s_target_base;
    const int px_begin = int(xb), px_end = int(xe), py_begin = int(yb), py_end = int(ye);
    for (int py = py_begin; writable && py < py_end; py++) {
        // Pixels are tested at their centres.
        const double cy = py + 0.5;
        for (int px = px_begin; px < px_end; px++) {
            const double cx = px + 0.5;
            const double e0 = (x1 - x0) * (cy - y0) - (cx - x0) * (y1 - y0);
            const double e1 = (x2 - x1) * (cy - y1) - (cx - x1) * (y2 - y1);
            const double e2 = (x0 - x2) * (cy - y2) - (cx - x2) * (y0 - y2);
            // All three values share a sign inside the triangle, whichever way it winds. A centre
            // exactly on an edge shared by two triangles is drawn by both, and the later one
            // stays.
            if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
            uint32_t c = color;
            if (textured) {
                // Each edge value weighs the opposite corner, and the three add up to area. For
                // (0,0), (4,0), (0,4) the area is 16, and at (0.5,0.5) e1, e2 and e0 are 12, 2 and
                // 2, so the first corner weighs 12/16. There is no perspective correction.
                const double u = (e1 * uv[0][0] + e2 * uv[1][0] + e0 * uv[2][0]) / area;
                const double v = (e1 * uv[0][1] + e2 * uv[1][1] + e0 * uv[2][1]) / area;
                uint32_t sampled;
                // The texel replaces the vertex colour, without blending; a texel that cannot be
                // read leaves that colour in place.
                if (sample_texture(texel_index(u), texel_index(v), &sampled)) c = sampled;
            }
            put_pixel(base, bpp, px, py, c);
        }
    }
    g.triangles++;
}

// Brings the coordinates into the texture, finds the texel's address by layout (DXT block,
// swizzled or linear) and returns its colour. It returns 0 without touching the output when the
// texture is not valid, the format is not known or the memory cannot be read.
int sample_texture(uint32_t u, uint32_t v, uint32_t* color) {
    const nv2a_soft_state& g = s_gpu;
    if (!g.tex_valid) return 0;
    const uint32_t w = g.tex_width, h = g.tex_height;
    // Mode 1 repeats and any other mode clamps to the last texel: at width 64, u = 70 becomes 6 or
    // 63.
    u = w == 0 ? 0 : g.tex_mode_u == 1 ? u % w : u < w ? u : w - 1;
    v = h == 0 ? 0 : g.tex_mode_v == 1 ? v % h : v < h ? v : h - 1;
    const uint32_t format = g.tex_format;
    if (fmt_is_dxt(format)) {
        const uint32_t block_bytes = format == 0x0C ? 8 : 16;
        // Blocks cover 4 by 4 texels and a partial block takes a whole one. At width 64, u = 9 and
        // v = 5 lie in block 1 * 16 + 2 = 18.
        const uint64_t block = uint64_t(v / 4) * ((uint64_t(w) + 3) / 4) + u / 4;
        uint8_t raw[16];
        if (!read_guest(g.tex_address + block * block_bytes, raw, block_bytes)) return 0;
        uint8_t texels[64];
        dxt_decode_block(format, raw, texels);
        // Four bytes per texel, row by row inside the block: u = 9, v = 5 is column 1 of row 1,
        // byte 20.
        const uint8_t* t = texels + ((v % 4) * 4 + u % 4) * 4;
        *color = argb(t[3], t[0], t[1], t[2]);
        return 1;
    }
    uint32_t linear = format;
    uint64_t at;
    if (fmt_is_swz(format)) {
        // Swizzled formats differ from their linear twins in address order alone here, so one size
        // table and one decoder serve both.
        linear = linear_twin(format);
        at = g.tex_address + uint64_t(morton(u, v, w, h)) * texel_bytes(linear);
    } else {
        at = g.tex_address + uint64_t(v) * g.tex_pitch + uint64_t(u) * texel_bytes(linear);
    }
    const uint32_t bytes = texel_bytes(linear);
    if (bytes == 0) return 0;
    // Zeroed so that the unread upper bytes of 1- and 2-byte texels do not reach the decoder.
    uint8_t raw[4] = {0, 0, 0, 0};
    if (!read_guest(at, raw, bytes)) return 0;
    const uint32_t t = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
    *color = decode_texel(linear, t);
    return 1;
}

void put_pixel(uint8_t* base, uint32_t bpp, int x, int y, uint32_t color) {
    const nv2a_soft_state& g = s_gpu;
    // Only the base that surface_target approved last is accepted, because s_target_extent belongs
    // to that surface.
    if (base == nullptr || base != s_target_base || x < 0 || y < 0) return;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap, and no sum of
    // start and size is needed.
    if (uint32_t(x) < g.clip_x || uint32_t(x) - g.clip_x >= g.clip_w) return;
    if (uint32_t(y) < g.clip_y || uint32_t(y) - g.clip_y >= g.clip_h) return;
    const uint64_t at = uint64_t(y) * g.pitch + uint64_t(x) * bpp;
    if (at + bpp > s_target_extent) return;
    if (bpp == 4) {
        soft_guest_write(base + at, &color, 4);
    } else if (bpp == 2) {
        const uint16_t c = to_r5g6b5(color);
        soft_guest_write(base + at, &c, 2);
    }
}

// Writes the clip rectangle of the colour surface to a numbered file. It resolves and checks the
// surface itself, for reading, instead of using s_target_base; an unreadable surface gives a black
// picture.
void dump_surface_bmp() {
    static const bool on = switch_present("RECOMP_FB_DUMP");
    const nv2a_soft_state& g = s_gpu;
    const uint32_t bpp = bytes_per_pixel();
    if (!on || g.clip_w == 0 || g.clip_h == 0 || (bpp != 2 && bpp != 4) || g.color_offset == 0) return;
    const uint32_t address = nv2a_dma_resolve(g.color_offset);
    const uint64_t extent = (uint64_t(g.clip_y) + g.clip_h) * g.pitch;
    const bool readable =
        uint64_t(address) + extent <= (uint64_t(1) << 32) && guest_data_span_ok(address, extent) && address != 0;
    const char* prefix = switch_text("RECOMP_FB_DUMP");
    char name[1024];
    snprintf(name, sizeof name, "%s%03d.bmp", prefix ? prefix : "", s_fb_dump_sequence);
    const bool written = write_bmp(name, g.clip_w, g.clip_h, [&](uint32_t x, uint32_t y, uint8_t bgr[3]) {
        bgr[0] = bgr[1] = bgr[2] = 0;
        const uint64_t at = uint64_t(g.clip_y + y) * g.pitch + uint64_t(g.clip_x + x) * bpp;
        if (!readable || at + bpp > extent) return;
        uint8_t raw[4];
        soft_guest_read(uint32_t(address + at), raw, bpp);
        if (bpp == 4) {
            // The first three bytes of a 32-bit pixel in memory are already in the blue, green,
            // red order a BMP needs.
            memcpy(bgr, raw, 3);
        } else {
            const uint32_t p = uint32_t(raw[0]) | uint32_t(raw[1]) << 8;
            // Plain shifts without filling the low bits, so full white comes out as 248, 252, 248.
            bgr[0] = uint8_t((p & 31) * 8);
            bgr[1] = uint8_t((p >> 5 & 63) * 4);
            bgr[2] = uint8_t((p >> 11 & 31) * 8);
        }
    });
    if (!written) return;
    if (s_fb_dump_sequence == 0)
        fprintf(stderr, "  [GPU] framebuffer dump: %s (%ux%u from 0x%08X %ubpp)\n", name, g.clip_w, g.clip_h, address,
                bpp);
    s_fb_dump_sequence++;
}

// Calls back once per recorded texture, in order of first use. The callback takes width and height
// before the format, unlike the order in tex_use.
void nv2a_soft_texture_uses(void (*each)(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t)) {
    for (uint32_t i = 0; i < s_tex_use_count; i++) {
        const tex_use& t = s_tex_use[i];
        each(t.address, t.width, t.height, t.format, fmt_is_swz(t.format) != 0, t.batches);
    }
}
