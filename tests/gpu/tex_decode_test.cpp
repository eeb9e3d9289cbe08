// Texture level decoding: the swizzled addressing, the colour formats with
// and without the bump-source bias, S3TC blocks made by hand, the linear
// pitch, the refusals of levels that do not fit their bytes, and the S3TC
// worker split (one process per thread count: the count is decided once).
#include "gpu/tex_decode.h"

#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes noise(size_t n, uint32_t seed) {
    bytes out(n);
    for (uint8_t& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

// Decodes into a buffer with guard bytes after the level; checks the guard.
bytes decode(uint32_t format, const bytes& source, uint32_t w, uint32_t h, uint32_t pitch = 0, int* result = nullptr) {
    const size_t n = size_t(w) * h * 4;
    bytes out(n + 64, 0xCD);
    const int r = decode_level(format, source.data(), source.size(), w, h, pitch, out.data(), n);
    if (result) *result = r;
    for (size_t i = n; i < out.size(); i++) EXPECT_EQ(out[i], 0xCD) << "guard byte " << i - n << " written";
    out.resize(n);
    return out;
}

// The bias flag, set for one scope.
struct biased {
    explicit biased(bool on) { g_upload_bias_bg.store(on ? 1 : 0); }
    ~biased() { g_upload_bias_bg.store(0); }
};

// Format 0x06 (swizzled A8R8G8B8) over texels whose value is their own
// index: the decoded B, G, R bytes give back the index each texel was read
// from.
uint32_t index_at(const bytes& texels, uint32_t w, uint32_t x, uint32_t y) {
    const uint8_t* t = &texels[(size_t(y) * w + x) * 4];
    return uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2];
}

bytes own_indices(uint32_t count) {
    bytes out(size_t(count) * 4);
    for (uint32_t i = 0; i < count; i++) memcpy(&out[size_t(i) * 4], &i, 4);
    return out;
}

// Square levels: x in the even bits, y in the odd ones.
uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t out = 0;
    for (int b = 0; b < 12; b++) out |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
    return out;
}

TEST(TexDecodeSwizzle, TexelsAreReadFromTheirInterleavedIndex) {
    struct point {
        uint32_t w, h, x, y, index;
    };
    const point points[] = {
        {1, 1, 0, 0, 0},
        {4, 2, 3, 1, 7},
        {4, 2, 2, 0, 4},
        {4, 2, 1, 1, 3},
        {4, 2, 1, 0, 1},
        // 8 × 2: bit 0 to x, bit 1 to y, bits 2 and 3 to x (x mask 0b1101).
        {8, 2, 4, 1, 10},
        {8, 2, 7, 0, 13},
        // 2 × 8: bit 0 to x, the rest to y.
        {2, 8, 1, 4, 9},
        {2, 8, 0, 7, 14},
    };
    for (const point& p : points) {
        const bytes out = decode(0x06, own_indices(p.w * p.h), p.w, p.h);
        EXPECT_EQ(index_at(out, p.w, p.x, p.y), p.index) << p.w << "x" << p.h << " (" << p.x << ", " << p.y << ")";
    }
    const bytes square = decode(0x06, own_indices(64), 8, 8);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) EXPECT_EQ(index_at(square, 8, x, y), morton(x, y)) << x << ", " << y;
    // A side of 1 leaves every bit to the other coordinate.
    const bytes column = decode(0x06, own_indices(64), 1, 64), row = decode(0x06, own_indices(64), 64, 1);
    for (uint32_t i = 0; i < 64; i++) {
        EXPECT_EQ(index_at(column, 1, 0, i), i);
        EXPECT_EQ(index_at(row, 64, i, 0), i);
    }
    // The source a swizzled level needs is its texels, whatever the pitch.
    EXPECT_EQ(tex_decode_source_bytes(0x06, 8, 2, 0), 64u);
    EXPECT_EQ(tex_decode_source_bytes(0x06, 8, 2, 4000), 64u);
    EXPECT_EQ(tex_decode_source_bytes(0x00, 4096, 4096, 0), 4096u * 4096u);
    EXPECT_EQ(tex_decode_source_bytes(0x1A, 16, 4, 0), 128u);
}

TEST(TexDecodeSwizzle, TwoThreadsDecodeAtOnce) {
    // Each decode builds its own offsets: two threads unswizzling levels
    // whose column offsets differ (a row gives every bit to x, a square
    // only the even ones) never see each other's.
    const bytes source = own_indices(256);
    const bytes want_row = decode(0x06, source, 256, 1), want_square = decode(0x06, source, 16, 16);
    std::atomic<int> wrong{0}, ready{0};
    auto run = [&](uint32_t w, uint32_t h, const bytes& want) {
        bytes out(size_t(w) * h * 4);
        ready++;
        while (ready.load() < 2) {}
        for (int i = 0; i < 2000; i++) {
            decode_level(0x06, source.data(), source.size(), w, h, 0, out.data(), out.size());
            if (out != want) wrong++;
        }
    };
    std::thread a(run, 256u, 1u, std::cref(want_row));
    std::thread b(run, 16u, 16u, std::cref(want_square));
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TexDecodeFormats, TexelsConvertWithAndWithoutTheBias) {
    struct conversion {
        uint32_t format;
        bytes source;
        bytes plain, with_bias;
    };
    const conversion table[] = {
        {0x12, {0x20, 0x60, 0x40, 0x80}, {0x40, 0x60, 0x20, 0x80}, {0x40, 0xE0, 0xA0, 0x80}},
        {0x1F, {0x33}, {0xFF, 0xFF, 0xFF, 0x33}, {0xFF, 0x7F, 0x7F, 0x33}},
        // X1R5G5B5: R 31, G 16, B 0.
        {0x1C, {0x00, 0x7E}, {255, 131, 0, 255}, {255, 131 ^ 0x80, 0x80, 255}},
        // R5G6B5: R 16, G 32, B 31.
        {0x11, {0x1F, 0x84}, {131, 129, 255, 255}, {131, 129 ^ 0x80, 0x7F, 255}},
        // A1R5G5B5: the top bit is the whole alpha.
        {0x10, {0x1F, 0x80}, {0, 0, 255, 255}, {0, 0x80, 0x7F, 255}},
        {0x10, {0x1F, 0x7C}, {255, 0, 255, 0}, {255, 0x80, 0x7F, 0}},
        // A4R4G4B4 0x1234.
        {0x1D, {0x34, 0x12}, {0x22, 0x33, 0x44, 0x11}, {0x22, 0xB3, 0xC4, 0x11}},
        {0x13, {0x5A}, {0x5A, 0x5A, 0x5A, 0xFF}, {0x5A, 0xDA, 0xDA, 0xFF}},
        // Y8 in the low byte, A8 in the high one.
        {0x20, {0x11, 0x22}, {0x11, 0x11, 0x11, 0x22}, {0x11, 0x91, 0x91, 0x22}},
        {0x1E, {0x20, 0x60, 0x40, 0x80}, {0x40, 0x60, 0x20, 0xFF}, {0x40, 0xE0, 0xA0, 0xFF}},
        {0x3F, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x82, 0x83, 0x04}},
        {0x40, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}, {0x04, 0x83, 0x82, 0x01}},
        {0x41, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}, {0x04, 0x83, 0x82, 0x01}},
    };
    for (const conversion& c : table) {
        for (bool bias : {false, true}) {
            biased flag(bias);
            int r = 0;
            EXPECT_EQ(decode(c.format, c.source, 1, 1, 0, &r), bias ? c.with_bias : c.plain)
                << std::hex << "format 0x" << c.format << (bias ? " biased" : "");
            EXPECT_EQ(r, 1);
        }
    }
    // Every 5-bit and 6-bit value against floor(c × 255 / max).
    for (uint32_t c = 0; c < 64; c++) {
        const uint16_t v = uint16_t((c & 31) << 11 | c << 5 | (c & 31));
        const bytes t = decode(0x11, {uint8_t(v), uint8_t(v >> 8)}, 1, 1);
        EXPECT_EQ(t[0], (c & 31) * 255 / 31) << c;
        EXPECT_EQ(t[1], c * 255 / 63) << c;
    }
}

TEST(TexDecodeFormats, SwizzledFormatsStoreTheLinearOnesTexels) {
    struct pair {
        uint32_t swizzled, linear;
    };
    const pair pairs[] = {{0x00, 0x13}, {0x02, 0x10}, {0x03, 0x1C}, {0x04, 0x1D}, {0x05, 0x11},
                          {0x06, 0x12}, {0x07, 0x1E}, {0x19, 0x1F}, {0x1A, 0x20}};
    for (const pair& p : pairs) {
        // A 1 × 4 level is stored in row order either way.
        const bytes source = noise(16, p.swizzled + 1);
        for (bool bias : {false, true}) {
            biased flag(bias);
            EXPECT_EQ(decode(p.swizzled, source, 1, 4), decode(p.linear, source, 1, 4)) << std::hex << p.swizzled;
        }
    }
}

TEST(TexDecodeFormats, OtherFormatsAndShapesAreRefused) {
    const bytes source(4096, 0x11);
    bytes out(64, 0xCD);
    for (uint32_t format : {0x0Bu, 0x01u, 0x08u, 0x0Du, 0x14u, 0x1Bu, 0x42u, 0xFFu}) {
        EXPECT_EQ(decode_level(format, source.data(), source.size(), 2, 2, 0, out.data(), 16), 0) << format;
        EXPECT_EQ(tex_decode_source_bytes(format, 2, 2, 0), 0u) << format;
    }
    for (uint32_t side : {0u, 4097u}) {
        EXPECT_EQ(decode_level(0x12, source.data(), source.size(), side, 1, 0, out.data(), out.size()), 0);
        EXPECT_EQ(decode_level(0x0C, source.data(), source.size(), 4, side, 0, out.data(), out.size()), 0);
    }
    // A level whose source or destination is one byte short is not
    // touched, nor read: the caller's bytes end there.
    struct shape {
        uint32_t format, w, h, pitch;
        size_t source;
    };
    const shape shapes[] = {
        {0x12, 3, 2, 0, 24}, {0x12, 3, 2, 20, 32}, {0x06, 2, 2, 0, 16}, {0x13, 4, 4, 7, 25},
        {0x0C, 6, 6, 0, 32}, {0x0E, 4, 4, 0, 16},  {0x0F, 1, 1, 0, 16},
    };
    for (const shape& s : shapes) {
        EXPECT_EQ(tex_decode_source_bytes(s.format, s.w, s.h, s.pitch), s.source) << std::hex << s.format;
        const size_t n = size_t(s.w) * s.h * 4;
        // Exactly the bytes asked for, at the end of a heap block (the
        // address checker sees a read past it).
        std::vector<uint8_t> exact(s.source, 0x42), shorter(s.source - 1, 0x42);
        bytes dest(n, 0xCD);
        EXPECT_EQ(decode_level(s.format, exact.data(), exact.size(), s.w, s.h, s.pitch, dest.data(), n), 1);
        dest.assign(n, 0xCD);
        EXPECT_EQ(decode_level(s.format, shorter.data(), shorter.size(), s.w, s.h, s.pitch, dest.data(), n), 0);
        EXPECT_EQ(decode_level(s.format, exact.data(), exact.size(), s.w, s.h, s.pitch, dest.data(), n - 1), 0);
        EXPECT_EQ(dest, bytes(n, 0xCD)) << "a refused level writes nothing";
    }
    // A hostile linear level: pitch 65535 over 4096 rows spans 64-bit sizes
    // the source never has.
    EXPECT_EQ(tex_decode_source_bytes(0x12, 4096, 4096, 65535), uint64_t(65535) * 4095 + 4096 * 4);
    bytes big(size_t(4096) * 4096 * 4);
    EXPECT_EQ(decode_level(0x12, source.data(), source.size(), 4096, 4096, 65535, big.data(), big.size()), 0);
}

TEST(TexDecodeLinear, RowsStartAtThePitch) {
    // 3 × 2 texels of format 0x12; the bytes between rows are never read.
    const bytes tight = noise(24, 7);
    bytes padded(20 + 12, 0xEE);
    memcpy(&padded[0], &tight[0], 12);
    memcpy(&padded[20], &tight[12], 12);
    const bytes want = decode(0x12, tight, 3, 2, 0);
    EXPECT_EQ(decode(0x12, tight, 3, 2, 12), want) << "pitch equal to the row";
    EXPECT_EQ(decode(0x12, padded, 3, 2, 20), want) << "pitch larger than the row";
    EXPECT_EQ(want[0], tight[2]);
    EXPECT_EQ(want[12], tight[14]) << "row 1 from byte 12";
    // Swizzled formats ignore it.
    const bytes swz = noise(16, 9);
    EXPECT_EQ(decode(0x06, swz, 2, 2, 3000), decode(0x06, swz, 2, 2, 0));
}

// S3TC blocks made by hand.

struct rgba {
    uint8_t r, g, b, a;
    bool operator==(const rgba&) const = default;
};

std::ostream& operator<<(std::ostream& os, const rgba& c) {
    return os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

rgba texel(const bytes& t, uint32_t w, uint32_t x, uint32_t y) {
    const uint8_t* p = &t[(size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// A colour half: endpoints and the sixteen 2-bit codes (texel i's code at
// bits 2i).
void colour_half(uint8_t* at, uint16_t c0, uint16_t c1, uint32_t codes) {
    at[0] = uint8_t(c0), at[1] = uint8_t(c0 >> 8), at[2] = uint8_t(c1), at[3] = uint8_t(c1 >> 8);
    for (int i = 0; i < 4; i++) at[4 + i] = uint8_t(codes >> (8 * i));
}

// Texel i has code i % 4.
constexpr uint32_t k_codes_0123 = 0xE4E4E4E4;

TEST(TexDecodeS3tc, Dxt1HasFourColoursOrThreeAndTransparentBlack) {
    // Endpoints (31, 32, 1) and (1, 63, 0) expand to (255, 129, 8) and
    // (8, 255, 0); the thirds and the middle are taken of those, rounded to
    // nearest (R of the first third and B of the second round up).
    const rgba e0{255, 129, 8, 255}, e1{8, 255, 0, 255};
    struct block_case {
        uint16_t c0, c1;
        rgba want[4];
    };
    const block_case cases[] = {
        {0xFC01, 0x0FE0, {e0, e1, {173, 171, 5, 255}, {90, 213, 3, 255}}},
        {0x0FE0, 0xFC01, {e1, e0, {132, 192, 4, 255}, {0, 0, 0, 0}}},
        {0xFC01, 0xFC01, {e0, e0, e0, {0, 0, 0, 0}}},
    };
    for (const block_case& c : cases) {
        bytes block(8);
        colour_half(block.data(), c.c0, c.c1, k_codes_0123);
        for (bool bias : {false, true}) {
            biased flag(bias);
            const bytes out = decode(0x0C, block, 4, 4);
            for (uint32_t i = 0; i < 16; i++) {
                rgba want = c.want[i % 4];
                if (bias) want.g ^= 0x80, want.b ^= 0x80;
                EXPECT_EQ(texel(out, 4, i % 4, i / 4), want) << std::hex << c.c0 << " " << c.c1 << " texel " << i;
            }
        }
        // The shared block decoder gives the same texels, unbiased.
        uint8_t texels[64];
        dxt_decode_block(0x0C, block.data(), texels);
        EXPECT_EQ(bytes(texels, texels + 64), decode(0x0C, block, 4, 4));
    }
}

TEST(TexDecodeS3tc, Dxt3AlphasAreNibblesTimes17AndColoursAlwaysFour) {
    bytes block(16);
    for (int j = 0; j < 8; j++) block[j] = uint8_t((2 * j) | (2 * j + 1) << 4);
    // colour0 below colour1 still gives four colours, index 3 opaque.
    colour_half(&block[8], 0x0000, 0xFFFF, k_codes_0123);
    const uint8_t grey[4] = {0, 255, 85, 170};
    const bytes out = decode(0x0E, block, 4, 4);
    for (uint32_t i = 0; i < 16; i++) {
        const uint8_t g = grey[i % 4];
        EXPECT_EQ(texel(out, 4, i % 4, i / 4), (rgba{g, g, g, uint8_t(i * 17)})) << "texel " << i;
    }
}

TEST(TexDecodeS3tc, Dxt5AlphasInEightAndSixValueModes) {
    struct alpha_case {
        uint8_t a0, a1;
        uint8_t values[8];
    };
    const alpha_case cases[] = {
        // ((8 − i)·a0 + (i − 1)·a1) / 7 rounded to nearest.
        {200, 10, {200, 10, 173, 146, 119, 91, 64, 37}},
        // ((6 − i)·a0 + (i − 1)·a1) / 5 rounded, then 0 and 255.
        {11, 200, {11, 200, 49, 87, 124, 162, 0, 255}},
        {90, 90, {90, 90, 90, 90, 90, 90, 0, 255}},
    };
    for (const alpha_case& c : cases) {
        bytes block(16);
        block[0] = c.a0, block[1] = c.a1;
        // Texel i has code i % 8, three bits each from byte 2 on.
        uint64_t codes = 0;
        for (int i = 0; i < 16; i++) codes |= uint64_t(i % 8) << (3 * i);
        for (int i = 0; i < 6; i++) block[2 + i] = uint8_t(codes >> (8 * i));
        colour_half(&block[8], 0x0000, 0xFFFF, k_codes_0123);
        for (bool bias : {false, true}) {
            biased flag(bias);
            const bytes out = decode(0x0F, block, 4, 4);
            const uint8_t grey[4] = {0, 255, 85, 170};
            for (uint32_t i = 0; i < 16; i++) {
                const uint8_t g = grey[i % 4], gb = uint8_t(bias ? g ^ 0x80 : g);
                EXPECT_EQ(texel(out, 4, i % 4, i / 4), (rgba{g, gb, gb, c.values[i % 8]}))
                    << int(c.a0) << " " << int(c.a1) << " texel " << i;
            }
        }
    }
}

TEST(TexDecodeS3tc, EdgeBlocksAreClippedToTheLevel) {
    // 6 × 6 DXT1: 2 × 2 blocks, each two colours in a checker pattern; the
    // right and bottom two texels of the edge blocks fall outside.
    const uint16_t colours[4][2] = {{0xF800, 0x001F}, {0x07E0, 0xF81F}, {0xFFFF, 0x0841}, {0xFFE0, 0x0000}};
    bytes source(32);
    uint32_t checker = 0;
    for (int i = 0; i < 16; i++) checker |= uint32_t((i % 4 + i / 4) % 2) << (2 * i);
    for (int k = 0; k < 4; k++) colour_half(&source[k * 8], colours[k][0], colours[k][1], checker);
    auto expand = [](uint16_t c) {
        return rgba{uint8_t((c >> 11) * 255 / 31), uint8_t((c >> 5 & 63) * 255 / 63), uint8_t((c & 31) * 255 / 31),
                    255};
    };
    for (uint32_t side : {6u, 5u, 2u}) {
        const bytes out = decode(0x0C, source, side, side);  // guard bytes checked inside
        const uint32_t blocks_per_row = (side + 3) / 4;
        for (uint32_t y = 0; y < side; y++)
            for (uint32_t x = 0; x < side; x++) {
                const uint32_t block = y / 4 * blocks_per_row + x / 4;
                // Codes 0 and 1 are the endpoints in either mode.
                EXPECT_EQ(texel(out, side, x, y), expand(colours[block][(x % 4 + y % 4) % 2]))
                    << side << ": " << x << ", " << y;
            }
    }
}

// The worker split, one thread count per process.

std::atomic<int> s_starts{0};
std::atomic<int> s_fail_from{1000}, s_fail_only{-1};

int counting_start(pthread_t* thread, void* (*entry)(void*), void* work) {
    const int n = s_starts.fetch_add(1);
    if (n >= s_fail_from.load() || n == s_fail_only.load()) return 11;  // EAGAIN
    return pthread_create(thread, nullptr, entry, work);
}

// The level decoded by the split against all of its block rows decoded on
// this thread; returns the worker starts it asked for.
int split_against_one_thread(uint32_t format, uint32_t w, uint32_t h) {
    const uint32_t block = format == 0x0C ? 8 : 16, per_row = (w + 3) / 4, rows = (h + 3) / 4;
    const bytes source = noise(size_t(per_row) * rows * block, w * 31 + h);
    bytes want(size_t(w) * h * 4, 0xCD);
    const dxt_work whole{format, source.data(), want.data(), w, h, per_row, block, 0, rows, 0};
    dxt_decode_rows(&whole);
    s_starts = 0;
    dxt_set_thread_start(counting_start);
    int r = 0;
    const bytes got = decode(format, source, w, h, 0, &r);
    dxt_set_thread_start(nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(got == want) << std::hex << format << std::dec << " " << w << "x" << h << " differs";
    return s_starts.load();
}

struct split_case {
    uint32_t format, w, h;
    int starts;
};

void expect_splits(std::initializer_list<split_case> cases) {
    for (const split_case& c : cases)
        EXPECT_EQ(split_against_one_thread(c.format, c.w, c.h), c.starts) << c.w << "x" << c.h;
}

TEST(TexDecodeThreads, OneThreadDecodesEveryLevelOnTheCaller) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_DXT_THREADS", "1", 1);
    EXPECT_EQ(dxt_thread_count(), 1);
    expect_splits({{0x0C, 128, 128, 0}, {0x0F, 1024, 1024, 0}});
}

TEST(TexDecodeThreads, FourThreadsSplitLevelsOf1024BlocksOrMore) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_DXT_THREADS", "4", 1);
    EXPECT_EQ(dxt_thread_count(), 4);
    expect_splits({
        {0x0C, 132, 124, 0},  // 33 × 31 = 1023 blocks
        {0x0C, 128, 128, 3},  // 1024 blocks
        {0x0E, 128, 128, 3},
        {0x0F, 130, 126, 3},    // partial edge blocks, 33 × 32
        {0x0C, 2048, 8, 0},     // 1024 blocks in 2 rows, fewer than the threads
        {0x0F, 1024, 16, 3},    // 4 rows, one each
        {0x0C, 1024, 1024, 3},  // 256 rows
    });
}

TEST(TexDecodeThreads, CountIsClampedToEight) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_DXT_THREADS", "99", 1);
    EXPECT_EQ(dxt_thread_count(), 8);
    expect_splits({{0x0C, 128, 128, 7}, {0x0C, 1024, 16, 0}, {0x0E, 4092, 36, 7}});
}

TEST(TexDecodeThreads, ZeroMeansOneThread) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_DXT_THREADS", "0", 1);
    EXPECT_EQ(dxt_thread_count(), 1);
    expect_splits({{0x0C, 256, 256, 0}});
}

TEST(TexDecodeThreads, UnsetFollowsTheProcessors) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_DXT_THREADS");
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const int want = cpus < 2 ? 1 : cpus < 4 ? 2 : 4;
    EXPECT_EQ(dxt_thread_count(), want);
    expect_splits({{0x0C, 128, 128, want - 1}});
}

TEST(TexDecodeThreads, FailedStartsStillFillEveryRow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_DXT_THREADS", "4", 1);
    s_fail_from = 0;  // none starts
    expect_splits({{0x0C, 128, 128, 3}, {0x0F, 256, 256, 3}});
    s_fail_from = 1000;
    s_fail_only = 1;  // the middle one of three
    expect_splits({{0x0C, 128, 128, 3}, {0x0E, 260, 132, 3}});
    s_fail_only = -1;
}

TEST(TexDecodeRefused, LineForTheFirst32Shapes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(tex_decode_refused(0x0B, 64, 32, 0x00012000, 0, 7), 1u);
    EXPECT_EQ(tex_decode_refused(0x0B, 64, 32, 0x00034000, 256, 9), 2u) << "same shape: counted, not printed";
    for (uint32_t i = 1; i <= 40; i++) tex_decode_refused(0x0B, 64, 32 + i, 0, 0, 0);
    const std::string text = cap.finish();
    EXPECT_NE(text.find("  [GL] TEXTURE FORMAT 0B NOT DECODED: 64x32 at 00012000 (pitch 0, draw 7; 1 such uploads so "
                        "far)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("00034000"), std::string::npos);
    EXPECT_EQ(count_of(text, "NOT DECODED"), 32) << text;
}

}  // namespace
