// The software rasteriser: clears by pitch and the image-overlap refusal;
// coverage against a small reference rasteriser written here (edge
// functions on pixel centres); batches by index and inline, the
// screen-space test; sampling (wrap, clamp, Morton order, S3TC) and the
// texel formats; the exact bytes of a surface BMP; hostile positions,
// surfaces and arrays that must draw nothing and fault nothing.
//
// The rest of this binary runs with the GL path on, under which the
// executor only counts; every test here runs alone in a fresh process
// with RECOMP_GL taken away before anything reads it.
#include "core/guest_space.h"
#include "gpu/pb_exec.h"
#include "gpu/pb_walk.h"
#include "gpu/soft_raster.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gpu_test;

constexpr uint32_t k_surface = 0x03400000;
constexpr uint32_t k_vertices = 0x03600000;
constexpr uint32_t k_texture = 0x03700000;
constexpr uint32_t k_outside = 0x74000000;  // no guest RAM, no window

int begin() {
    unsetenv("RECOMP_GL");
    space();
    return nv2a_gl_enabled();
}

void soft(uint32_t method, uint32_t parameter) { nv2a_soft_method(method, parameter); }

uint8_t* host(uint32_t address) { return g_memory_offset + address; }

void surface(uint32_t offset, uint32_t pitch, uint32_t x, uint32_t w, uint32_t y, uint32_t h) {
    soft(0x210, offset);
    soft(0x20C, pitch);
    soft(0x200, w << 16 | x);
    soft(0x204, h << 16 | y);
}

void no_arrays() {
    for (uint32_t i = 0; i < 16; i++) {
        soft(0x1720 + 4 * i, 0);
        soft(0x1760 + 4 * i, 0);
    }
}

uint32_t pixel32(uint32_t pitch, uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, host(k_surface + y * pitch + x * 4), 4);
    return v;
}

// The reference: a pixel is covered when its centre lies on the same side
// of (or on) all three edges; a zero-area triangle covers nothing.
std::vector<bool> reference(const float t[3][2], uint32_t cx, uint32_t cw, uint32_t cy, uint32_t ch, uint32_t width,
                            uint32_t height) {
    std::vector<bool> covered(width * height, false);
    const double x0 = t[0][0], y0 = t[0][1], x1 = t[1][0], y1 = t[1][1], x2 = t[2][0], y2 = t[2][1];
    if ((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0) == 0) return covered;
    for (uint32_t py = cy; py < cy + ch && py < height; py++)
        for (uint32_t px = cx; px < cx + cw && px < width; px++) {
            const double x = px + 0.5, y = py + 0.5;
            const double e[3] = {(x1 - x0) * (y - y0) - (x - x0) * (y1 - y0),
                                 (x2 - x1) * (y - y1) - (x - x1) * (y2 - y1),
                                 (x0 - x2) * (y - y2) - (x - x2) * (y0 - y2)};
            const bool pos = e[0] >= 0 && e[1] >= 0 && e[2] >= 0, neg = e[0] <= 0 && e[1] <= 0 && e[2] <= 0;
            covered[py * width + px] = pos || neg;
        }
    return covered;
}

constexpr uint32_t k_side = 32;  // the coverage surface: 32 × 32, 32-bit

// Draws one triangle onto a zeroed 32 × 32 surface and gives which pixels
// it wrote.
std::vector<bool> drawn(const float t[3][2], uint32_t cx, uint32_t cw, uint32_t cy, uint32_t ch) {
    memset(host(k_surface), 0, k_side * k_side * 4);
    surface(k_surface, k_side * 4, cx, cw, cy, ch);
    raster_triangle(t[0], t[1], t[2], 0xFF00FF00u, nullptr);
    std::vector<bool> out(k_side * k_side);
    for (uint32_t i = 0; i < k_side * k_side; i++) out[i] = pixel32(k_side * 4, i % k_side, i / k_side) != 0;
    return out;
}

size_t count(const std::vector<bool>& v) {
    size_t n = 0;
    for (bool b : v) n += b;
    return n;
}

// A texture stage: linear formats take a pitch and the image rectangle,
// swizzled and compressed ones their sides from the format word.
void texture(uint32_t address, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch, uint32_t mode_u,
             uint32_t mode_v) {
    uint32_t log_w = 0, log_h = 0;
    while ((1u << log_w) < w) log_w++;
    while ((1u << log_h) < h) log_h++;
    soft(0x1B00, address);
    soft(0x1B04, format << 8 | log_w << 20 | log_h << 24);
    soft(0x1B08, mode_v << 8 | mode_u);
    soft(0x1B10, pitch << 16);
    soft(0x1B1C, w << 16 | h);
}

TEST(SoftRaster, ClearsFillTheClipByDepth) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    struct row {
        uint32_t pitch, width, parameter;
        uint32_t bytes;     // of the filled pixel, 0: nothing filled
        uint32_t expected;  // its value
    };
    const uint32_t colour = 0x80FF8040;  // R5G6B5: 11111 100000 01000
    const row rows[] = {
        {2560, 640, 0xF0, 4, colour}, {640, 160, 0xF0, 4, colour},
        {1280, 640, 0xF0, 2, 0xFC08}, {1920, 640, 0xF0, 0, 0},  // 3 bytes a pixel: left alone
        {2560, 640, 0x03, 0, 0},                                // no colour channel: no clear
    };
    vlyn_test::stderr_capture quiet;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "pitch " << r.pitch << " parameter " << r.parameter);
        memset(host(k_surface), 0xA5, 8 * r.pitch);
        surface(k_surface, r.pitch, 2, r.width - 4, 1, 3);
        soft(0x1D90, colour);
        soft(0x1D94, r.parameter);
        const uint8_t* inside = host(k_surface + 1 * r.pitch + 2 * (r.bytes ? r.bytes : 1));
        const uint8_t* last = host(k_surface + 3 * r.pitch + (r.width - 3) * (r.bytes ? r.bytes : 1));
        uint32_t got = 0xA5A5A5A5, got_last = 0xA5A5A5A5;
        if (r.bytes) {
            got = got_last = 0;
            memcpy(&got, inside, r.bytes);
            memcpy(&got_last, last, r.bytes);
        } else {
            memcpy(&got, inside, 4);
            memcpy(&got_last, last, 4);
        }
        EXPECT_EQ(got, r.bytes ? r.expected : 0xA5A5A5A5u);
        EXPECT_EQ(got_last, r.bytes ? r.expected : 0xA5A5A5A5u);
        // Outside the clip: the row above, the pixel left of clip x, the
        // row below.
        EXPECT_EQ(host(k_surface)[0], 0xA5);
        EXPECT_EQ(host(k_surface + r.pitch)[0], 0xA5);
        EXPECT_EQ(host(k_surface + r.pitch)[2 * 4 - 1 - (r.bytes == 2 ? 4 : 0)], 0xA5);
        EXPECT_EQ(host(k_surface + 4 * r.pitch)[8], 0xA5);
    }
    const std::string text = quiet.finish();
    EXPECT_NE(text.find("  [GPU] clear colour 0x80FF8040 -> surface 0x03400000 (4bpp)"), std::string::npos) << text;
    EXPECT_EQ(nv2a_soft_counts().clears, 4u) << "the 3-byte clear is counted, the one without colour is not";
}

TEST(SoftRaster, SurfacesOverTheImageOrOutsideGuestMemoryAreRefused) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    ASSERT_NE(g_xbox_image_hi, 0u);
    // An offset just below the image resolves to itself; its extent runs
    // into the image.
    const uint32_t offset = (g_xbox_image_lo - 0x1000) & ~0xFFFu;
    ASSERT_EQ(nv2a_dma_resolve(offset), offset);
    std::vector<uint8_t> image(host(g_xbox_image_lo), host(g_xbox_image_lo) + 0x2000);
    vlyn_test::stderr_capture capture;
    surface(offset, 2560, 0, 640, 0, 4);
    soft(0x1D90, 0x12345678);
    soft(0x1D94, 0xF0);
    soft(0x1D94, 0xF0);
    // Triangles into the same surface write nothing either.
    const float t[3][2] = {{0, 0}, {600, 0}, {0, 4}};
    raster_triangle(t[0], t[1], t[2], 0xFFFFFFFFu, nullptr);
    // Surfaces in no guest RAM, or running off the end of the address
    // space, are not written and do not fault.
    surface(k_outside, 2560, 0, 640, 0, 480);
    soft(0x1D94, 0xF0);
    raster_triangle(t[0], t[1], t[2], 0xFFFFFFFFu, nullptr);
    surface(0xFFFFF000, 2560, 0, 640, 0, 480);
    soft(0x1D94, 0xF0);
    raster_triangle(t[0], t[1], t[2], 0xFFFFFFFFu, nullptr);
    const std::string text = capture.finish();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), host(g_xbox_image_lo))) << "the image was written";
    const std::string refusal = "  [GPU] REFUSING to clear surface ";
    const size_t first = text.find(refusal);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(refusal, first + 1), std::string::npos) << "said once:\n" << text;
    char expected[256];
    snprintf(expected, sizeof expected,
             "  [GPU] REFUSING to clear surface 0x%08X..0x%08X: that overlaps the loaded image (0x%08X..0x%08X).\n"
             "  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA",
             offset, offset + 4 * 2560, g_xbox_image_lo, g_xbox_image_hi);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(nv2a_soft_counts().clears, 0u);
}

TEST(SoftRaster, CoverageMatchesTheReference) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    struct row {
        const char* name;
        float t[3][2];
        uint32_t cx, cw, cy, ch;
    };
    const row rows[] = {
        {"counter-clockwise", {{2, 2}, {28, 5}, {9, 27}}, 0, 32, 0, 32},
        {"clockwise", {{2, 2}, {9, 27}, {28, 5}}, 0, 32, 0, 32},
        {"fractional corners", {{3.7f, 1.2f}, {30.3f, 17.9f}, {0.4f, 29.5f}}, 0, 32, 0, 32},
        // Bytes per pixel are pitch / clip width: a clip of 26 of the 32
        // pixels still makes 4.
        {"cut by the clip", {{-10, -4}, {40, 3}, {12, 45}}, 4, 26, 6, 18},
        {"edges through pixel centres", {{2.5f, 2.5f}, {20.5f, 2.5f}, {2.5f, 20.5f}}, 0, 32, 0, 32},
        {"huge corners", {{-1e30f, -1e30f}, {1e30f, -1e30f}, {0, 1e30f}}, 0, 32, 0, 32},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t before = nv2a_soft_counts().triangles;
        const std::vector<bool> got = drawn(r.t, r.cx, r.cw, r.cy, r.ch);
        const std::vector<bool> want = reference(r.t, r.cx, r.cw, r.cy, r.ch, k_side, k_side);
        EXPECT_GT(count(want), 0u);
        for (uint32_t i = 0; i < k_side * k_side; i++)
            EXPECT_EQ(got[i], want[i]) << "pixel (" << i % k_side << ", " << i / k_side << ")";
        EXPECT_EQ(nv2a_soft_counts().triangles, before + 1);
    }
    // Either winding fills the same pixels.
    EXPECT_EQ(drawn(rows[0].t, 0, 32, 0, 32), drawn(rows[1].t, 0, 32, 0, 32));
    // Two triangles sharing the diagonal of a square both write the pixels
    // whose centres lie on it.
    const float lower[3][2] = {{2, 2}, {18, 18}, {2, 18}}, upper[3][2] = {{2, 2}, {18, 2}, {18, 18}};
    const std::vector<bool> a = drawn(lower, 0, 32, 0, 32), b = drawn(upper, 0, 32, 0, 32);
    for (uint32_t k = 2; k < 18; k++) {
        EXPECT_TRUE(a[k * k_side + k]) << k;
        EXPECT_TRUE(b[k * k_side + k]) << k;
    }
    // Off the clip: counted as off the surface, nothing written; zero
    // area and NaN: nothing written, the zero area counted nowhere.
    struct quiet_row {
        const char* name;
        float t[3][2];
        uint32_t off_surface;
    };
    const float nan = std::nanf("");
    const quiet_row quiet_rows[] = {
        {"right of the clip", {{40, 2}, {60, 2}, {50, 20}}, 1}, {"above the clip", {{2, -30}, {20, -30}, {10, -1}}, 1},
        {"zero area", {{2, 2}, {10, 10}, {20, 20}}, 0},         {"NaN corner", {{2, 2}, {nan, 10}, {20, 25}}, 1},
        {"all NaN", {{nan, nan}, {nan, nan}, {nan, nan}}, 1},
    };
    for (const quiet_row& r : quiet_rows) {
        SCOPED_TRACE(r.name);
        const nv2a_soft_state before = nv2a_soft_counts();
        EXPECT_EQ(count(drawn(r.t, 0, 32, 0, 32)), 0u);
        EXPECT_EQ(nv2a_soft_counts().triangles, before.triangles);
        EXPECT_EQ(nv2a_soft_counts().triangles_off_surface, before.triangles_off_surface + r.off_surface);
    }
}

// Vertices in guest memory: x, y floats and a B, G, R, A colour, 12 bytes.
void vertices(const std::vector<std::vector<float>>& xy, uint32_t colour) {
    for (size_t i = 0; i < xy.size(); i++) {
        memcpy(host(k_vertices + 12 * uint32_t(i)), xy[i].data(), 8);
        memcpy(host(k_vertices + 12 * uint32_t(i) + 8), &colour, 4);
    }
}

void batch(uint32_t primitive, const std::vector<uint16_t>& indices) {
    soft(0x17FC, primitive);
    for (size_t i = 0; i + 1 < indices.size(); i += 2) soft(0x1800, uint32_t(indices[i + 1]) << 16 | indices[i]);
    soft(0x17FC, 0);
}

TEST(SoftRaster, BatchesByIndexAndInline) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    vlyn_test::stderr_capture quiet;
    no_arrays();
    surface(k_surface, 64 * 4, 0, 64, 0, 64);
    const uint32_t pitch = 64 * 4;
    const auto wipe = [&] { memset(host(k_surface), 0, 64 * pitch); };
    // Array 0: positions (2 floats); array 3: colours (4 bytes B, G, R, A).
    soft(0x1720, k_vertices);
    soft(0x1760, 12 << 8 | 2 << 4 | 2);
    soft(0x172C, k_vertices + 8);
    soft(0x176C, 12 << 8 | 4 << 4 | 0);
    vertices({{4, 4}, {40, 4}, {4, 40}, {40, 40}}, 0xFF112233);
    struct row {
        const char* name;
        uint32_t primitive;
        std::vector<uint16_t> indices;
        uint32_t triangles, skipped;
    };
    const row rows[] = {
        {"list", 5, {0, 1, 2, 1, 3, 2}, 2, 0},
        {"strip", 6, {0, 1, 2, 3}, 2, 0},
        {"fan", 7, {0, 1, 3, 2}, 2, 0},
        {"quads are not rasterised", 8, {0, 1, 3, 2}, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        wipe();
        const nv2a_soft_state before = nv2a_soft_counts();
        batch(r.primitive, r.indices);
        EXPECT_EQ(nv2a_soft_counts().draws, before.draws + 1);
        EXPECT_EQ(nv2a_soft_counts().triangles, before.triangles + r.triangles);
        EXPECT_EQ(pixel32(pitch, 10, 10), r.triangles ? 0xFF112233u : 0u) << "the first vertex's colour";
        EXPECT_EQ(pixel32(pitch, 35, 35), r.triangles ? 0xFF112233u : 0u);
        EXPECT_EQ(pixel32(pitch, 50, 50), 0u);
    }
    // Not screen space: a batch within 8 × 8 pixels, one wholly off the
    // clip, one whose vertex cannot be fetched.
    const auto skipped = [&](const char* name) {
        SCOPED_TRACE(name);
        wipe();
        const nv2a_soft_state before = nv2a_soft_counts();
        batch(5, {0, 1, 2, 0});
        EXPECT_EQ(nv2a_soft_counts().batches_not_screen_space, before.batches_not_screen_space + 1);
        EXPECT_EQ(nv2a_soft_counts().triangles, before.triangles);
        EXPECT_EQ(pixel32(pitch, 5, 5), 0u);
    };
    vertices({{4, 4}, {11, 4}, {4, 11}}, 0xFF112233);
    skipped("under 8 by 8");
    vertices({{70, 4}, {90, 4}, {70, 30}}, 0xFF112233);
    skipped("right of the clip");
    vertices({{4, 4}, {40, 4}, {4, 40}}, 0xFF112233);
    soft(0x1720, k_outside);
    skipped("positions outside guest memory");
    soft(0x1720, 0xFFFFFFF8);
    skipped("positions off the end of the address space");
    // Hostile positions in a batch: huge ones are drawn (clamped to the
    // clip), NaN ones draw nothing; neither faults.
    soft(0x1720, k_vertices);
    const float nan = std::nanf("");
    vertices({{-1e30f, -1e30f}, {1e30f, -1e30f}, {0, 1e30f}}, 0xFF445566);
    wipe();
    batch(5, {0, 1, 2, 0});
    EXPECT_EQ(pixel32(pitch, 32, 32), 0xFF445566u);
    vertices({{nan, 4}, {40, nan}, {4, 40}}, 0xFF445566);
    wipe();
    batch(5, {0, 1, 2, 0});
    EXPECT_EQ(pixel32(pitch, 10, 10), 0u);

    // Inline: the same layout sent as words; two vertices draw nothing.
    soft(0x1720, 0);
    soft(0x172C, 0);
    const auto inline_batch = [&](uint32_t n) {
        wipe();
        const float xy[4][2] = {{4, 4}, {40, 4}, {4, 40}, {40, 40}};
        soft(0x17FC, 5);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t w[2];
            memcpy(w, xy[i], 8);
            soft(0x1818, w[0]);
            soft(0x1818, w[1]);
            soft(0x1818, 0xFF778899);
        }
        soft(0x17FC, 0);
    };
    nv2a_soft_state before = nv2a_soft_counts();
    inline_batch(2);
    EXPECT_EQ(nv2a_soft_counts().draws, before.draws);
    EXPECT_EQ(pixel32(pitch, 10, 10), 0u);
    inline_batch(3);
    EXPECT_EQ(nv2a_soft_counts().draws, before.draws + 1);
    EXPECT_EQ(nv2a_soft_counts().triangles, before.triangles + 1);
    EXPECT_EQ(pixel32(pitch, 10, 10), 0xFF778899u);
    EXPECT_EQ(pixel32(pitch, 35, 35), 0u);
    // The arrays are given back as they were.
    EXPECT_EQ(nv2a_soft_counts().arrays[3].address, 0u);
    EXPECT_EQ(nv2a_soft_counts().arrays[3].stride, 12u);
    EXPECT_EQ(nv2a_soft_counts().index_count, 0u);
}

TEST(SoftRaster, SamplingWrapsClampsAndSwizzles) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    // 16 texels whose value is their index.
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t v = 0xFF000000u | i;
        memcpy(host(k_texture + 4 * i), &v, 4);
    }
    struct row {
        const char* name;
        uint32_t format, w, h, pitch, mode;
        uint32_t u, v, index;
    };
    const row rows[] = {
        {"wrap: u = w + 3", 0x12, 8, 1, 32, 1, 11, 0, 3},
        {"clamp: u = w + 3", 0x12, 8, 1, 32, 3, 11, 0, 7},
        {"clamp far", 0x12, 8, 1, 32, 3, 0xFFFFFFFF, 0, 7},
        {"linear row 1", 0x12, 4, 4, 16, 3, 2, 1, 6},
        {"wrap v", 0x12, 4, 4, 16, 1, 1, 5, 5},
        {"swizzled 4x4 (1, 1)", 0x06, 4, 4, 0, 3, 1, 1, 3},
        {"swizzled 4x4 (2, 0)", 0x06, 4, 4, 0, 3, 2, 0, 4},
        {"swizzled 4x4 (3, 3)", 0x06, 4, 4, 0, 3, 3, 3, 15},
        {"swizzled 8x2 (4, 0)", 0x06, 8, 2, 0, 3, 4, 0, 8},
        {"swizzled 8x2 (7, 1)", 0x06, 8, 2, 0, 3, 7, 1, 15},
        {"swizzled 8x2 (2, 1)", 0x06, 8, 2, 0, 3, 2, 1, 6},
        {"swizzled 1x1", 0x06, 1, 1, 0, 3, 5, 5, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        texture(k_texture, r.format, r.w, r.h, r.pitch, r.mode, r.mode);
        uint32_t c = 0;
        ASSERT_EQ(sample_texture(r.u, r.v, &c), 1);
        EXPECT_EQ(c, 0xFF000000u | r.index);
    }
    // S3TC: a DXT1 8 × 4 texture of two blocks, red to blue; the texel codes
    // of the first row 0, 1, 2, 3 in both.
    const uint8_t block[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0};
    memcpy(host(k_texture + 0x100), block, 8);
    memcpy(host(k_texture + 0x108), block, 8);
    texture(k_texture + 0x100, 0x0C, 8, 4, 0, 3, 3);
    const uint32_t dxt[4] = {0xFFFF0000u, 0xFF0000FFu, 0xFFAA0055u, 0xFF5500AAu};
    for (uint32_t u = 0; u < 8; u++) {
        uint32_t c = 0;
        ASSERT_EQ(sample_texture(u, 0, &c), 1);
        EXPECT_EQ(c, dxt[u % 4]) << "u " << u;
    }
    // A stage that is not valid, or a texture outside guest memory, gives
    // no sample.
    texture(k_outside, 0x12, 8, 1, 32, 1, 1);
    uint32_t c = 0;
    EXPECT_EQ(sample_texture(1, 0, &c), 0);
    texture(k_outside, 0x0C, 8, 4, 0, 1, 1);
    EXPECT_EQ(sample_texture(1, 0, &c), 0);
    texture(k_texture, 0x12, 0, 0, 32, 1, 1);
    EXPECT_FALSE(nv2a_soft_counts().tex_valid);
    EXPECT_EQ(sample_texture(1, 0, &c), 0);
    texture(k_texture, 0x12, 8, 1, 0, 1, 1);
    EXPECT_FALSE(nv2a_soft_counts().tex_valid) << "a linear texture without a pitch";
}

TEST(SoftRaster, TexelFormats) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_EQ(begin(), 0);
    struct row {
        uint32_t format, raw, expected;
        int sampled;
    };
    const row rows[] = {
        {0x10, 0x801F, 0xFF0000FF, 1},     {0x10, 0x7C00, 0x00FF0000, 1},     {0x11, 0xF800, 0xFFFF0000, 1},
        {0x11, 0x07E0, 0xFF00FF00, 1},     {0x11, 0x0841, 0xFF080808, 1},     {0x12, 0x12345678, 0x12345678, 1},
        {0x13, 0x7F, 0xFF7F7F7F, 1},       {0x1C, 0x8000, 0xFF000000, 1},     {0x1C, 0x7FFF, 0xFFFFFFFF, 1},
        {0x1D, 0x4321, 0x44332211, 1},     {0x1E, 0x00ABCDEF, 0xFFABCDEF, 1}, {0x1F, 0x80, 0x80FFFFFF, 1},
        {0x3F, 0x11223344, 0x11443322, 1}, {0x40, 0x11223344, 0x44332211, 1}, {0x41, 0x11223344, 0x44112233, 1},
        {0x20, 0x11223344, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << r.format << " raw 0x" << r.raw);
        memcpy(host(k_texture), &r.raw, 4);
        texture(k_texture, r.format, 1, 1, 4, 3, 3);
        uint32_t c = 0;
        EXPECT_EQ(sample_texture(0, 0, &c), r.sampled);
        if (r.sampled) {
            EXPECT_EQ(c, r.expected);
        }
    }
    // A swizzled format reads as its linear twin: 0x05 is 0x11's.
    const uint32_t raw = 0xF800;
    memcpy(host(k_texture), &raw, 4);
    texture(k_texture, 0x05, 1, 1, 0, 3, 3);
    uint32_t c = 0;
    EXPECT_EQ(sample_texture(0, 0, &c), 1);
    EXPECT_EQ(c, 0xFFFF0000u);
}

std::vector<uint8_t> file_bytes(const std::string& name) {
    std::vector<uint8_t> out;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return out;
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
    fclose(f);
    return out;
}

TEST(SoftRaster, TexturedBatchSamplesPerPixel) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string folder = ::testing::TempDir() + "vlyn_texdump_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string prefix = folder + "/tex_";
    setenv("RECOMP_TEX_DUMP", prefix.c_str(), 1);
    ASSERT_EQ(begin(), 0);
    vlyn_test::stderr_capture capture;
    no_arrays();
    const uint32_t pitch = 64 * 4;
    surface(k_surface, pitch, 0, 64, 0, 64);
    memset(host(k_surface), 0, 64 * pitch);
    // A 2 × 2 linear texture in texel units: left column red, right blue,
    // the last texel transparent.
    const uint32_t texels[4] = {0xFFFF0000, 0xFF0000FF, 0xFFFF0000, 0x000000FF};
    memcpy(host(k_texture), texels, 16);
    texture(k_texture, 0x12, 2, 2, 8, 3, 3);
    // Position (x, y, z), then texture coordinates in array 9.
    const float v[3][5] = {{0, 0, 0, 0, 0}, {64, 0, 0, 2, 0}, {0, 64, 0, 0, 2}};
    for (uint32_t i = 0; i < 3; i++) memcpy(host(k_vertices + 20 * i), v[i], 20);
    soft(0x1720, k_vertices);
    soft(0x1760, 20 << 8 | 3 << 4 | 2);
    soft(0x1744, k_vertices + 12);
    soft(0x1784, 20 << 8 | 2 << 4 | 2);
    const nv2a_soft_state before = nv2a_soft_counts();
    batch(5, {0, 1, 2, 0});
    EXPECT_EQ(nv2a_soft_counts().batches_textured, before.batches_textured + 1);
    EXPECT_EQ(pixel32(pitch, 5, 20), 0xFFFF0000u);
    EXPECT_EQ(pixel32(pitch, 40, 5), 0xFF0000FFu);
    EXPECT_EQ(pixel32(pitch, 40, 40), 0u);
    batch(5, {0, 1, 2, 0});
    struct use {
        uint32_t address, w, h, format, batches;
        bool swizzled;
    };
    static std::vector<use> uses;
    nv2a_soft_texture_uses([](uint32_t address, uint32_t w, uint32_t h, uint32_t format, bool swz, uint32_t n) {
        uses.push_back({address, w, h, format, n, swz});
    });
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].address, k_texture);
    EXPECT_EQ(uses[0].w, 2u);
    EXPECT_EQ(uses[0].h, 2u);
    EXPECT_EQ(uses[0].format, 0x12u);
    EXPECT_FALSE(uses[0].swizzled);
    EXPECT_EQ(uses[0].batches, 2u) << "the same texture gains a batch";
    // The new texture was dumped once, composited over mid-grey, bottom
    // row first.
    const std::string name = prefix + "00_03700000_fmt12.bmp";
    std::vector<uint8_t> want(54, 0);
    want[0] = 'B';
    want[1] = 'M';
    want[2] = 70;
    want[10] = 54;
    want[14] = 40;
    want[18] = 2;
    want[22] = 2;
    want[26] = 1;
    want[28] = 24;
    const std::vector<uint8_t> rows = {0, 0, 0xFF, 128, 128, 128, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    want.insert(want.end(), rows.begin(), rows.end());
    EXPECT_EQ(file_bytes(name), want);
    const std::string text = capture.finish();
    const std::string line = "  [TEXDUMP] " + name + " (2x2 fmt 0x12)\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("[TEXDUMP]", at + line.size()), std::string::npos) << text;
    remove(name.c_str());
    rmdir(folder.c_str());
    vlyn_test::stderr_capture quiet;
    // Texture coordinates but no valid stage; and none at all.
    texture(k_texture, 0x12, 0, 0, 8, 3, 3);
    batch(5, {0, 1, 2, 0});
    EXPECT_EQ(nv2a_soft_counts().batches_without_stage, before.batches_without_stage + 1);
    soft(0x1744, 0);
    soft(0x1784, 0);
    batch(5, {0, 1, 2, 0});
    EXPECT_EQ(nv2a_soft_counts().batches_without_texcoords, before.batches_without_texcoords + 1);
}

TEST(SoftRaster, SurfaceDumpBytes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string folder = ::testing::TempDir() + "vlyn_fbdump_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string prefix = folder + "/fb_";
    setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
    ASSERT_EQ(begin(), 0);
    // A 3 × 2 32-bit surface of pitch 12 and one of 16 bits, pitch 6.
    const uint32_t p32[6] = {0x00010203, 0x00040506, 0x00070809, 0x000A0B0C, 0x000D0E0F, 0x00101112};
    memcpy(host(k_surface), p32, sizeof p32);
    vlyn_test::stderr_capture capture;
    surface(k_surface, 12, 0, 3, 0, 2);
    dump_surface_bmp();
    const uint16_t p16[6] = {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, 0x0841};
    memcpy(host(k_surface), p16, sizeof p16);
    surface(k_surface, 6, 0, 3, 0, 2);
    dump_surface_bmp();
    const std::string text = capture.finish();
    // "BM", the file size, the data offset; a 40-byte information header
    // of 3 × 2, one plane, 24 bits; every other field 0.
    std::vector<uint8_t> header(54, 0);
    header[0] = 'B';
    header[1] = 'M';
    header[2] = 78;
    header[10] = 54;
    header[14] = 40;
    header[18] = 3;
    header[22] = 2;
    header[26] = 1;
    header[28] = 24;
    std::vector<uint8_t> want32 = header;
    // Bottom row first, blue, green, red, each row padded to 12 bytes.
    const std::vector<uint8_t> rows32 = {0x0C, 0x0B, 0x0A, 0x0F, 0x0E, 0x0D, 0x12, 0x11, 0x10, 0, 0, 0,
                                         0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0, 0, 0};
    want32.insert(want32.end(), rows32.begin(), rows32.end());
    EXPECT_EQ(file_bytes(prefix + "000.bmp"), want32);
    std::vector<uint8_t> want16 = header;
    const std::vector<uint8_t> rows16 = {0xF8, 0xFC, 0xF8, 0, 0,    0, 0x08, 0x08, 0x08, 0, 0, 0,
                                         0,    0,    0xF8, 0, 0xFC, 0, 0xF8, 0,    0,    0, 0, 0};
    want16.insert(want16.end(), rows16.begin(), rows16.end());
    EXPECT_EQ(file_bytes(prefix + "001.bmp"), want16);
    const std::string line = "  [GPU] framebuffer dump: " + prefix + "000.bmp (3x2 from 0x03400000 4bpp)\n";
    EXPECT_EQ(text, line) << "the first dump only";
    remove((prefix + "000.bmp").c_str());
    remove((prefix + "001.bmp").c_str());
    rmdir(folder.c_str());
}

TEST(SoftRaster, SelfTestTriangleAfterAClear) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_RASTER_TEST", "", 1);
    ASSERT_EQ(begin(), 0);
    const uint32_t pitch = 100 * 4;
    memset(host(k_surface), 0, 100 * pitch);
    vlyn_test::stderr_capture capture;
    surface(k_surface, pitch, 0, 100, 0, 100);
    soft(0x1D90, 0xFF000000);
    soft(0x1D94, 0xF0);
    soft(0x1D94, 0xF0);
    const std::string text = capture.finish();
    EXPECT_EQ(pixel32(pitch, 50, 50), 0xFFFF00FFu);
    EXPECT_EQ(pixel32(pitch, 5, 5), 0xFF000000u);
    EXPECT_EQ(nv2a_soft_counts().triangles, 2u);
    const std::string line = "  [GPU] raster self-test: triangle (50,15) (85,85) (15,85) into 0x03400000 4bpp\n";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "the first only";
}

}  // namespace
