/*
 * Turns one texture level, laid out as the console stores it, into tightly packed R, G, B, A
 * bytes. decode_level first measures the level with tex_decode_source_bytes and checks both
 * buffers, then takes one of three paths: S3TC blocks, swizzled texels or linear rows. The
 * swizzled path maps its format to the linear one with the same texel layout, so both share the
 * convert templates and differ just in how a texel's address is found. Large S3TC levels are cut
 * into ranges of block rows for several threads; the ranges write separate output rows, so they
 * need no lock. The state shared between calls is the bias flag, the thread starter, the thread
 * count decided once and the refusal log.
 */
#include "gpu/tex_decode.h"

#include "gpu/nv2a_formats.h"
#include "gpu/nv2a_gfx.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "host/thread_start.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Non-zero flips the top bit of the G and B bytes on output. decode_level reads it once per level
// and passes the result down, so a change halfway cannot leave one level with two encodings.
std::atomic<uint32_t> g_upload_bias_bg{0};

namespace {

// S3TC levels with fewer blocks are not worth a thread start.
constexpr uint64_t k_dxt_split_blocks = 1024;
// Also the size of the stack arrays in decode_dxt, so the thread count must stay clamped to it.
constexpr int k_dxt_max_threads = 8;

// The linear format whose texels a swizzled one stores; 0xFF for a format
// that is not swizzled-and-decoded.
constexpr uint32_t linear_of(uint32_t format) {
    switch (format) {
    case 0x00: return 0x13;
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x04: return 0x1D;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    case 0x19: return 0x1F;
    case 0x1A: return 0x20;
    default: return 0xFF;
    }
}

// Format 0x00 is itself swizzled, so "no match" has to be 0xFF and not zero.
constexpr bool is_swizzled_decoded(uint32_t format) { return linear_of(format) != 0xFF; }

// Zero means that no converter exists, which the size functions pass on as a refusal. A format
// added here also needs a branch in convert and a case in decode_level's switches.
constexpr uint32_t linear_bytes(uint32_t format) {
    switch (format) {
    case 0x13:
    case 0x1F: return 1;
    case 0x10:
    case 0x11:
    case 0x1C:
    case 0x1D:
    case 0x20: return 2;
    case 0x12:
    case 0x1E:
    case 0x3F:
    case 0x40:
    case 0x41: return 4;
    default: return 0;
    }
}

// Scales to the full 0..255 range, rounding down: 31 gives 255 and 16 gives 131. The argument must
// already be masked to its field, or the result wraps in the byte.
constexpr uint8_t expand5(uint32_t c) { return uint8_t(c * 255 / 31); }
constexpr uint8_t expand6(uint32_t c) { return uint8_t(c * 255 / 63); }

// XOR with 0x80 equals subtracting 128 modulo 256: 0x90 becomes 0x10 and 0x10 becomes 0x90. A bias
// of 0 leaves G and B as they are; R and A never take it.
inline void put(uint8_t* o, uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint8_t bias) {
    o[0] = uint8_t(r);
    o[1] = uint8_t(g) ^ bias;
    o[2] = uint8_t(b) ^ bias;
    o[3] = uint8_t(a);
}

// One texel of linear format F, read little-endian from p.
template <uint32_t F>
inline void convert(const uint8_t* p, uint8_t* o, uint8_t bias) {
    if constexpr (F == 0x13) {
        put(o, p[0], p[0], p[0], 255, bias);
    } else if constexpr (F == 0x1F) {
        put(o, 255, 255, 255, p[0], bias);
    } else if constexpr (F == 0x20) {
        put(o, p[0], p[0], p[0], p[1], bias);
    } else if constexpr (F == 0x10 || F == 0x11 || F == 0x1C || F == 0x1D) {
        // Built from single bytes, so the source needs no alignment. Four-bit channels are widened
        // by 17, which repeats the digit: in format 0x1D, 0xF08A gives alpha 255, red 0, green 136
        // and blue 170.
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        if constexpr (F == 0x10)
            put(o, expand5(v >> 10 & 31), expand5(v >> 5 & 31), expand5(v & 31), v & 0x8000 ? 255 : 0, bias);
        else if constexpr (F == 0x1C)
            put(o, expand5(v >> 10 & 31), expand5(v >> 5 & 31), expand5(v & 31), 255, bias);
        else if constexpr (F == 0x11)
            put(o, expand5(v >> 11 & 31), expand6(v >> 5 & 63), expand5(v & 31), 255, bias);
        else
            put(o, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17, (v >> 12 & 15) * 17, bias);
    } else if constexpr (F == 0x12) {
        put(o, p[2], p[1], p[0], p[3], bias);
    } else if constexpr (F == 0x1E) {
        put(o, p[2], p[1], p[0], 255, bias);
    } else if constexpr (F == 0x3F) {
        put(o, p[0], p[1], p[2], p[3], bias);
    } else {
        // Stops the build when a format without a branch of its own reaches this last one.
        static_assert(F == 0x40 || F == 0x41);
        put(o, p[3], p[2], p[1], p[0], bias);
    }
}

// row_step is the distance in bytes between row starts and may exceed the texels of a row; the
// surplus is skipped. The output pointer simply runs on, so the result has no padding.
template <uint32_t F>
void decode_linear(const uint8_t* source, uint32_t width, uint32_t height, uint64_t row_step, uint8_t* out,
                   uint8_t bias) {
    constexpr uint32_t n = linear_bytes(F);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* row = source + y * row_step;
        for (uint32_t x = 0; x < width; x++, out += 4) convert<F>(row + x * n, out, bias);
    }
}

template <uint32_t F>
void decode_swizzled(const uint8_t* source, uint32_t width, uint32_t height, const uint32_t* xs, const uint32_t* ys,
                     uint8_t* out, uint8_t bias) {
    // The x and y masks share no bits, so adding the two offsets equals OR-ing them. That lets the
    // row's part be added once, outside the inner loop.
    constexpr uint32_t n = linear_bytes(F);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* row = source + uint64_t(ys[y]) * n;
        for (uint32_t x = 0; x < width; x++, out += 4) convert<F>(row + uint64_t(xs[x]) * n, out, bias);
    }
}

// Bits a coordinate below `side` needs.
uint32_t bits_for(uint32_t side) {
    // Rounds up to a power of two: 1 needs 0 bits, 4 needs 2, 5 needs 3.
    uint32_t bits = 0;
    while ((1u << bits) < side) bits++;
    return bits;
}

// The swizzle offsets of every column and every row: the level's index bits
// are dealt out from bit 0, one to x while x still needs bits, then one to
// y while y still does; X(x) deposits the bits of x in the x mask, Y(y)
// those of y in the y mask.
struct swizzle_offsets {
    // Only the first width and height entries are filled, and build checks no bounds: both sides
    // must already be within k_tex_decode_max_side.
    std::array<uint32_t, k_tex_decode_max_side> x, y;
    void build(uint32_t width, uint32_t height) {
        const uint32_t xbits = bits_for(width), ybits = bits_for(height);
        uint32_t xmask = 0, ymask = 0, bit = 0;
        // For 8x2, x needs 3 bits and y 1. They are dealt x, y, x, x, so xmask is 1101 and ymask
        // 0010 in binary.
        for (uint32_t xi = 0, yi = 0; xi < xbits || yi < ybits;) {
            if (xi < xbits) xmask |= 1u << bit++, xi++;
            if (yi < ybits) ymask |= 1u << bit++, yi++;
        }
        // The next value inside a mask: fill the gaps with ones, add one,
        // keep the mask's bits.
        x[0] = 0;
        // With xmask 1101 the columns get 0, 1, 4, 5, 8, 9, 12, 13: the ones in the gaps carry the
        // addition across to the next mask bit.
        for (uint32_t i = 1; i < width; i++) x[i] = ((x[i - 1] | ~xmask) + 1) & xmask;
        y[0] = 0;
        for (uint32_t i = 1; i < height; i++) y[i] = ((y[i - 1] | ~ymask) + 1) & ymask;
    }
};

// Everything other than 0x0C and 0x0E counts as 5, so the format must have passed fmt_is_dxt
// first.
uint32_t dxt_kind(uint32_t format) { return format == 0x0C ? 1 : format == 0x0E ? 3 : 5; }

// Size of the top level alone; 0 when the chain cannot be laid out, which decode_level treats as a
// refusal.
uint64_t dxt_level_bytes(uint32_t format, uint32_t width, uint32_t height) {
    nv2a_tex_chain chain;
    return nv2a_tex_levels(width, height, dxt_kind(format), nullptr, &chain) ? chain.level[0].bytes : 0;
}

int start_with_pthread(pthread_t* thread, void* (*entry)(void*), void* work) {
    return pthread_create(thread, nullptr, entry, work);
}

// Replaceable through dxt_set_thread_start; decode_dxt loads it once per level, so one level uses
// one starter throughout.
std::atomic<dxt_thread_start_fn> s_thread_start{start_with_pthread};

// Without the switch, fewer than 2 processors (or a failed query, -1) give 1 thread, 2 or 3 give
// 2, and more give 4. Only the switch can ask for up to 8.
int decide_thread_count() {
    long n;
    if (switch_given("RECOMP_DXT_THREADS")) {
        n = long(switch_number("RECOMP_DXT_THREADS", 1, 1, k_dxt_max_threads, switch_outside::takes_nearer_end));
    } else {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        n = cpus < 2 ? 1 : cpus < 4 ? 2 : 4;
    }
    return int(std::clamp(n, 1L, long(k_dxt_max_threads)));
}

void decode_dxt(uint32_t format, const uint8_t* source, uint32_t width, uint32_t height, uint8_t* destination,
                uint8_t bias) {
    dxt_work whole{};
    whole.format = format;
    whole.source = source;
    whole.destination = destination;
    whole.width = width;
    whole.height = height;
    // Partial blocks at the edge are stored whole, hence the rounding up: a width of 5 takes 2
    // blocks.
    whole.blocks_per_row = (width + 3) / 4;
    whole.block_bytes = format == 0x0C ? 8 : 16;
    whole.bias = bias;
    const uint32_t rows = (height + 3) / 4;
    const int n = dxt_thread_count();
    // The last test keeps every range non-empty. A 128x64 level has 32 x 16 = 512 blocks and stays
    // on this thread; 128x128 has 1024 and may be split.
    if (n == 1 || uint64_t(whole.blocks_per_row) * rows < k_dxt_split_blocks || rows < uint32_t(n)) {
        whole.first_row = 0;
        whole.end_row = rows;
        dxt_decode_rows(&whole);
        return;
    }
    dxt_work items[k_dxt_max_threads];
    pthread_t threads[k_dxt_max_threads];
    bool started[k_dxt_max_threads] = {};
    const dxt_thread_start_fn start = s_thread_start.load(std::memory_order_acquire);
    for (int k = 0; k < n; k++) {
        items[k] = whole;
        // Each range ends where the next begins, so no row is missed or done twice: 10 rows over 4
        // threads become 0-2, 2-5, 5-7 and 7-10, ends excluded. The product is taken in 64 bits.
        items[k].first_row = uint32_t(uint64_t(k) * rows / uint32_t(n));
        items[k].end_row = uint32_t(uint64_t(k + 1) * rows / uint32_t(n));
    }
    // Range 0 is left for the calling thread, so n threads of work need n - 1 starts.
    for (int k = 1; k < n; k++) started[k] = start(&threads[k], dxt_rows_thread, &items[k]) == 0;
    dxt_decode_rows(&items[0]);
    // A range whose worker did not start is decoded here, in its turn, so
    // the level is whole when the call returns either way.
    for (int k = 1; k < n; k++) {
        // The join is required before returning: the workers read their items from this stack
        // frame.
        if (started[k])
            pthread_join(threads[k], nullptr);
        else
            dxt_decode_rows(&items[k]);
    }
}

}  // namespace

// Zero for S3TC formats as well as unknown ones, since a block has no whole bytes per texel to
// report here.
uint32_t tex_decode_texel_bytes(uint32_t format) {
    return linear_bytes(is_swizzled_decoded(format) ? linear_of(format) : format);
}

uint64_t tex_decode_source_bytes(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch) {
    if (width == 0 || height == 0 || width > k_tex_decode_max_side || height > k_tex_decode_max_side) return 0;
    if (fmt_is_dxt(format)) return dxt_level_bytes(format, width, height);
    const uint64_t n = tex_decode_texel_bytes(format);
    if (n == 0) return 0;
    if (is_swizzled_decoded(format)) {
        // The last texel's index is X(width − 1) + Y(height − 1): the whole
        // level for sides that are powers of two, and no guess otherwise.
        swizzle_offsets offsets;
        offsets.build(width, height);
        // The + 1 turns the last index into a count. For 5x3 the last texel is at 16 + 8 = 24, so
        // 25 texels must be readable although only 15 are used.
        return (uint64_t(offsets.x[width - 1]) + offsets.y[height - 1] + 1) * n;
    }
    // The last row counts only its own texels, so a level that ends without padding is accepted:
    // width 10, height 3, 4 bytes per texel and pitch 64 need 64 * 2 + 40 = 168 bytes. Pitch 0
    // means packed rows.
    const uint64_t row = pitch ? pitch : width * n;
    return row * (height - 1) + width * n;
}

int decode_level(uint32_t format, const uint8_t* source, size_t source_bytes, uint32_t width, uint32_t height,
                 uint32_t pitch, uint8_t* destination, size_t destination_bytes) {
    // All sizes are settled before either buffer is touched, so a return of 0 from these checks
    // leaves the destination unwritten.
    const uint64_t need = tex_decode_source_bytes(format, width, height, pitch);
    nv2a_tex_chain out;
    if (need == 0 || !nv2a_tex_levels(width, height, k_nv2a_tex_kind_rgba8, nullptr, &out)) return 0;
    if (!source || !destination || need > source_bytes || out.level[0].bytes > destination_bytes) return 0;
    const uint8_t bias = g_upload_bias_bg.load(std::memory_order_relaxed) ? 0x80 : 0;
    if (fmt_is_dxt(format)) {
        decode_dxt(format, source, width, height, destination, bias);
        return 1;
    }
    const uint32_t linear = is_swizzled_decoded(format) ? linear_of(format) : format;
    if (is_swizzled_decoded(format)) {
        // Per call, on this thread's stack: two decodes at once never share
        // the offsets.
        swizzle_offsets offsets;
        offsets.build(width, height);
        const uint32_t* xs = offsets.x.data();
        const uint32_t* ys = offsets.y.data();
        // The format is a template argument, so its choice is made once per level and not again
        // for each texel.
        switch (linear) {
        case 0x13: decode_swizzled<0x13>(source, width, height, xs, ys, destination, bias); break;
        case 0x10: decode_swizzled<0x10>(source, width, height, xs, ys, destination, bias); break;
        case 0x1C: decode_swizzled<0x1C>(source, width, height, xs, ys, destination, bias); break;
        case 0x1D: decode_swizzled<0x1D>(source, width, height, xs, ys, destination, bias); break;
        case 0x11: decode_swizzled<0x11>(source, width, height, xs, ys, destination, bias); break;
        case 0x12: decode_swizzled<0x12>(source, width, height, xs, ys, destination, bias); break;
        case 0x1E: decode_swizzled<0x1E>(source, width, height, xs, ys, destination, bias); break;
        case 0x1F: decode_swizzled<0x1F>(source, width, height, xs, ys, destination, bias); break;
        case 0x20: decode_swizzled<0x20>(source, width, height, xs, ys, destination, bias); break;
        default: return 0;
        }
        return 1;
    }
    // Must follow the same pitch rule as tex_decode_source_bytes; a different step would read
    // outside the range checked above.
    const uint64_t step = pitch ? pitch : uint64_t(width) * linear_bytes(linear);
    switch (linear) {
    case 0x10: decode_linear<0x10>(source, width, height, step, destination, bias); break;
    case 0x11: decode_linear<0x11>(source, width, height, step, destination, bias); break;
    case 0x12: decode_linear<0x12>(source, width, height, step, destination, bias); break;
    case 0x13: decode_linear<0x13>(source, width, height, step, destination, bias); break;
    case 0x1C: decode_linear<0x1C>(source, width, height, step, destination, bias); break;
    case 0x1D: decode_linear<0x1D>(source, width, height, step, destination, bias); break;
    case 0x1E: decode_linear<0x1E>(source, width, height, step, destination, bias); break;
    case 0x1F: decode_linear<0x1F>(source, width, height, step, destination, bias); break;
    case 0x20: decode_linear<0x20>(source, width, height, step, destination, bias); break;
    case 0x3F: decode_linear<0x3F>(source, width, height, step, destination, bias); break;
    case 0x40: decode_linear<0x40>(source, width, height, step, destination, bias); break;
    case 0x41: decode_linear<0x41>(source, width, height, step, destination, bias); break;
    default: return 0;
    }
    return 1;
}

// Writes 16 texels row by row as R, G, B, A. Formats 0x0E and 0x0F begin with 8 bytes of alpha and
// keep their colours in the next 8; 0x0C has just the 8 colour bytes. Edge blocks are decoded
// whole too, and the caller crops them.
void dxt_decode_block(uint32_t format, const uint8_t* block, uint8_t texels[64]) {
    uint8_t alpha[16];  // DXT3 and DXT5 only
    const uint8_t* colour = block;
    if (format == 0x0E) {
        // Two texels per byte, low half first: texel 3 is the high half of block[1].
        for (int i = 0; i < 16; i++) alpha[i] = uint8_t((block[i / 2] >> (i % 2 * 4) & 15) * 17);
        colour = block + 8;
    } else if (format == 0x0F) {
        const uint32_t a0 = block[0], a1 = block[1];
        uint8_t values[8] = {uint8_t(a0), uint8_t(a1)};
        // The order of the two end values selects the mode. Here six values are interpolated
        // between them, rounded to nearest: with 255 and 0, values[2] is (6 * 255 + 3) / 7 = 219.
        if (a0 > a1) {
            for (uint32_t i = 2; i < 8; i++) values[i] = uint8_t(((8 - i) * a0 + (i - 1) * a1 + 3) / 7);
        } else {
            // Equal end values land here too: four interpolated values, then fixed 0 and 255.
            for (uint32_t i = 2; i < 6; i++) values[i] = uint8_t(((6 - i) * a0 + (i - 1) * a1 + 2) / 5);
            values[6] = 0;
            values[7] = 255;
        }
        // The 3-bit codes cross byte borders (texel 5 takes bits 15 to 17), so all 48 bits are
        // gathered into one word first.
        uint64_t codes = 0;
        for (int i = 0; i < 6; i++) codes |= uint64_t(block[2 + i]) << (8 * i);
        for (int i = 0; i < 16; i++) alpha[i] = values[codes >> (3 * i) & 7];
        colour = block + 8;
    }
    const uint32_t c0 = uint32_t(colour[0]) | uint32_t(colour[1]) << 8;
    const uint32_t c1 = uint32_t(colour[2]) | uint32_t(colour[3]) << 8;
    uint8_t rgb[4][4];
    rgb[0][0] = expand5(c0 >> 11), rgb[0][1] = expand6(c0 >> 5 & 63), rgb[0][2] = expand5(c0 & 31);
    rgb[1][0] = expand5(c1 >> 11), rgb[1][1] = expand6(c1 >> 5 & 63), rgb[1][2] = expand5(c1 & 31);
    rgb[0][3] = rgb[1][3] = rgb[2][3] = 255;
    // Compares the packed 16-bit words, not the expanded channels. Only format 0x0C has the
    // three-colour mode, and equal words select it.
    const bool four = c0 > c1 || format != 0x0C;
    for (int k = 0; k < 3; k++) {
        const uint32_t e0 = rgb[0][k], e1 = rgb[1][k];
        if (four) {
            // The + 1 rounds to nearest: ends of 255 and 0 give 170 and 85.
            rgb[2][k] = uint8_t((2 * e0 + e1 + 1) / 3);
            rgb[3][k] = uint8_t((e0 + 2 * e1 + 1) / 3);
        } else {
            rgb[2][k] = uint8_t((e0 + e1 + 1) / 2);
            rgb[3][k] = 0;
        }
    }
    rgb[3][3] = four ? 255 : 0;
    // Each entry holds its bytes in R, G, B, A order in memory; the shift by 24 below reaches
    // alpha because the word is little-endian.
    uint32_t palette[4];
    for (int k = 0; k < 4; k++) memcpy(&palette[k], rgb[k], 4);
    const uint32_t codes =
        uint32_t(colour[4]) | uint32_t(colour[5]) << 8 | uint32_t(colour[6]) << 16 | uint32_t(colour[7]) << 24;
    for (int i = 0; i < 16; i++) {
        uint32_t v = palette[codes >> (2 * i) & 3];
        // DXT1's transparent black carries its own alpha; the other
        // formats' alphas come from their alpha half.
        if (format != 0x0C) v = (v & 0x00FFFFFF) | uint32_t(alpha[i]) << 24;
        memcpy(texels + i * 4, &v, 4);
    }
}

// Decodes block rows first_row up to, but not including, end_row. It writes only the texel rows of
// that range, which is what lets several calls run at once on one level.
void dxt_decode_rows(const dxt_work* w) {
    const uint32_t width = w->width, height = w->height;
    // The G and B bytes of a texel read as one little-endian word.
    const uint32_t bias_mask = uint32_t(w->bias) << 8 | uint32_t(w->bias) << 16;
    for (uint32_t by = w->first_row; by < w->end_row; by++) {
        // Crops the bottom edge: at height 5 the second block row yields 1 texel row. Rows past
        // the level's last block row would make the subtraction wrap, so end_row must not exceed
        // it.
        const uint32_t rows = std::min(4u, height - by * 4);
        const uint8_t* block = w->source + uint64_t(by) * w->blocks_per_row * w->block_bytes;
        for (uint32_t bx = 0; bx < w->blocks_per_row; bx++, block += w->block_bytes) {
            uint8_t texels[64];
            dxt_decode_block(w->format, block, texels);
            const uint32_t cols = std::min(4u, width - bx * 4);
            for (uint32_t ty = 0; ty < rows; ty++) {
                // The output is addressed in texels of the full level, not in blocks: with width
                // 16, by 1, ty 2 and bx 3 the offset is ((4 + 2) * 16 + 12) * 4 = 432 bytes.
                uint8_t* out = w->destination + ((uint64_t(by) * 4 + ty) * width + bx * 4) * 4;
                const uint8_t* in = texels + ty * 16;
                for (uint32_t tx = 0; tx < cols; tx++) {
                    uint32_t v;
                    // Copied through memcpy because the destination is a plain byte pointer with
                    // no promised alignment.
                    memcpy(&v, in + tx * 4, 4);
                    v ^= bias_mask;
                    memcpy(out + tx * 4, &v, 4);
                }
            }
        }
    }
}

// Thread entry for one range. The item still belongs to decode_dxt, which waits for the thread;
// the null result is not read.
void* dxt_rows_thread(void* work) {
    host_name_thread("tex-decode");
    dxt_decode_rows(static_cast<const dxt_work*>(work));
    return nullptr;
}

int dxt_thread_count() {
    // Decided at the first call and then fixed for the process, so later changes to the switch
    // have no effect.
    static const int n = decide_thread_count();
    return n;
}

void dxt_set_thread_start(dxt_thread_start_fn start) {
    // Null brings back the pthread starter. The release store pairs with the acquire load in
    // decode_dxt; a level already being decoded keeps the starter it loaded.
    s_thread_start.store(start ? start : start_with_pthread, std::memory_order_release);
}

uint64_t tex_decode_refused(uint32_t format, uint32_t width, uint32_t height, uint32_t address, uint32_t pitch,
                            uint32_t draw) {
    static log_counter refused;
    static log_once_table<32> shapes;
    // Counts each refusal, including repeats that print nothing, so the returned number is the
    // running total while the log gets a line only for a shape the table reports as fresh.
    const uint64_t n = refused.next();
    if (shapes.offer((width << 4) ^ (format << 16) ^ height) == log_once_table<32>::fresh)
        fprintf(stderr,
                "  [GL] TEXTURE FORMAT %02X NOT DECODED: %ux%u at %08X (pitch %u, draw %u; %lu such uploads so "
                "far)\n",
                format, width, height, address, pitch, draw, (unsigned long)n);
    return n;
}
