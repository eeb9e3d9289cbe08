// The test title's textures scene on OpenGL (llvmpipe, offscreen) through
// the real draw pipeline, its shown surface dumped at each of its three
// flips: every quad that samples one texel a pixel against the texels the
// test works out from the scene's own bytes (the swizzled chain unswizzled
// here, the S3TC blocks through this file's own block decoder), the render
// target the right way up, the texture freed and allocated again showing its
// new texels the next frame, the one rewritten in place found out by the
// presentation's content check, and the minified chains against their
// stored reference.
#include "core/guest_memory.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_methods.h"
#include "gpu/texture_cache.h"
#include "tests/kernel/title_run.h"
#include "tests/support/golden.h"
#include "tools/pbuild.h"
#include "tools/test_title.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The scene's end: its result and frames, where its surface and its
// fresh texture's two blocks lay, the cache's counts, and the graphics
// report (its DXT line).
void print_textures() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    const uint32_t X = k_title_textures_block;
    printf("result %u frames %u verdict %u values %X %X %X\n", recomp_load32(X + 0x70), recomp_load32(X + 0x6C),
           recomp_load32(k_title_results + 4 * k_title_textures_slot), recomp_load32(X + 0x88), recomp_load32(X + 0x8C),
           recomp_load32(X + 0x90));
    printf("surface %08X fresh %08X %08X sheet %08X\n", recomp_load32(X + 0x74), recomp_load32(X + 0x80),
           recomp_load32(X + 0x84), recomp_load32(X + 0x78));
    printf("rewritten %llu out of range %llu failed %llu\n", (unsigned long long)g_tex_stats.rewritten,
           (unsigned long long)g_tex_stats.out_of_range, (unsigned long long)g_tex_stats.failed);
    fflush(stdout);
    nv2a_gl_report();
    fflush(stderr);
}

std::string guest_text(size_t text) { return std::string("[GUEST] ") + k_title_texts[text].text; }

const pb_block& block_of(const pb_stream& s, const char* name) {
    for (const pb_block& b : s.blocks)
        if (b.name == name) return b;
    throw std::logic_error(std::string("no block ") + name);
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(at + i < bytes.size() ? bytes[at + i] : 0) << (8 * i);
    return v;
}

// A level of w x h texels, 0xAARRGGBB, top row first.
struct texels {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> t;
    uint32_t at(uint32_t x, uint32_t y) const { return t[size_t(y) * w + x]; }
};

// Texel (x, y) of a swizzled level: the bits of x and y dealt out in turn,
// x first, while either still has bits to give.
uint32_t swizzled_index(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    uint32_t index = 0, bit = 0;
    for (uint32_t xb = 0, yb = 0; (1u << xb) < w || (1u << yb) < h;) {
        if ((1u << xb) < w) index |= ((x >> xb++) & 1) << bit++;
        if ((1u << yb) < h) index |= ((y >> yb++) & 1) << bit++;
    }
    return index;
}

texels swizzled_argb(const std::vector<uint8_t>& bytes, size_t at, uint32_t w, uint32_t h) {
    texels out{w, h, std::vector<uint32_t>(size_t(w) * h)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) out.t[size_t(y) * w + x] = le32(bytes, at + 4 * swizzled_index(x, y, w, h));
    return out;
}

// The S3TC block decoder: 5- and 6-bit channels widened as floor(c × 255 /
// max); the two colours between the ends (2 e0 + e1 + 1) / 3 and (e0 + 2 e1
// + 1) / 3 in four-colour mode, which DXT1 takes only when colour 0 is
// above colour 1 (else the middle (e0 + e1 + 1) / 2 and transparent black);
// DXT5's alphas (n - i) a0 + i a1 rounded, six of them plus 0 and 255 when
// alpha 0 is not above alpha 1.
void s3tc_block(uint32_t format, const uint8_t* b, uint32_t out[16]) {
    uint32_t alpha[16];
    for (uint32_t& a : alpha) a = 255;
    const uint8_t* c = b;
    if (format == 0x0F) {
        const uint32_t a0 = b[0], a1 = b[1];
        uint32_t v[8] = {a0, a1};
        const bool eight = a0 > a1;
        const uint32_t n = eight ? 7 : 5;
        for (uint32_t i = 1; i < n; i++) v[i + 1] = ((n - i) * a0 + i * a1 + n / 2) / n;
        if (!eight) v[6] = 0, v[7] = 255;
        uint64_t codes = 0;
        for (int i = 0; i < 6; i++) codes |= uint64_t(b[2 + i]) << (8 * i);
        for (int i = 0; i < 16; i++) alpha[i] = v[(codes >> (3 * i)) & 7];
        c = b + 8;
    }
    const uint32_t c0 = c[0] | c[1] << 8, c1 = c[2] | c[3] << 8;
    const auto wide = [](uint32_t v, uint32_t max) { return v * 255 / max; };
    const uint32_t e[2][3] = {{wide(c0 >> 11, 31), wide((c0 >> 5) & 63, 63), wide(c0 & 31, 31)},
                              {wide(c1 >> 11, 31), wide((c1 >> 5) & 63, 63), wide(c1 & 31, 31)}};
    const bool four = format != 0x0C || c0 > c1;
    uint32_t colour[4];
    for (int k = 0; k < 4; k++) {
        uint32_t rgb[3];
        for (int ch = 0; ch < 3; ch++) {
            const uint32_t a = e[0][ch], z = e[1][ch];
            rgb[ch] = k == 0   ? a
                      : k == 1 ? z
                      : four   ? (k == 2 ? (2 * a + z + 1) / 3 : (a + 2 * z + 1) / 3)
                               : (k == 2 ? (a + z + 1) / 2 : 0);
        }
        colour[k] = rgb[0] << 16 | rgb[1] << 8 | rgb[2] | (!four && k == 3 ? 0u : 0xFF000000u);
    }
    const uint32_t codes = c[4] | c[5] << 8 | c[6] << 16 | uint32_t(c[7]) << 24;
    for (int i = 0; i < 16; i++) {
        out[i] = colour[(codes >> (2 * i)) & 3];
        if (format != 0x0C) out[i] = (out[i] & 0xFFFFFF) | alpha[i] << 24;
    }
}

texels s3tc_level(uint32_t format, const uint8_t* bytes, uint32_t w, uint32_t h) {
    texels out{w, h, std::vector<uint32_t>(size_t(w) * h)};
    const uint32_t block_bytes = format == 0x0C ? 8 : 16, across = (w + 3) / 4;
    for (uint32_t by = 0; by < (h + 3) / 4; by++)
        for (uint32_t bx = 0; bx < across; bx++) {
            uint32_t block[16];
            s3tc_block(format, bytes + (size_t(by) * across + bx) * block_bytes, block);
            for (uint32_t i = 0; i < 16; i++) {
                const uint32_t x = 4 * bx + i % 4, y = 4 * by + i / 4;
                if (x < w && y < h) out.t[size_t(y) * w + x] = block[i];
            }
        }
    return out;
}

void put(vlyn_test::rgb_image& image, uint32_t x0, uint32_t y0, const texels& t) {
    for (uint32_t y = 0; y < t.h; y++)
        for (uint32_t x = 0; x < t.w; x++) image.fill(x0 + x, y0 + y, x0 + x + 1, y0 + y + 1, t.at(x, y) & 0xFFFFFF);
}

constexpr uint32_t k_background = 0x203040;
// The band of minified chains, which the stored reference holds.
constexpr uint32_t k_band_x = 0, k_band_y = 388, k_band_w = 88, k_band_h = 28;

// The scene's frame i where one texel lies on one pixel; the band of
// minified chains is left to its reference.
vlyn_test::rgb_image textures_expected(uint32_t frame) {
    const pb_stream s = test_textures_scene();
    vlyn_test::rgb_image e(640, 480, k_background);
    const std::vector<uint8_t>& chain = block_of(s, "chain").bytes;
    size_t at = 0;
    uint32_t x = 16;
    for (uint32_t l = 0; l < 6; l++) {
        const uint32_t n = 32 >> l;
        put(e, x, 16, swizzled_argb(chain, at, n, n));
        at += 4 * n * n;
        x += n + 8;
    }
    const std::vector<uint8_t>& dxt1 = block_of(s, "dxt1").bytes;
    at = 0;
    x = 140;
    for (uint32_t l = 0; l < 3; l++) {
        const uint32_t n = 16 >> l;
        put(e, x, 16, s3tc_level(0x0C, dxt1.data() + at, n, n));
        at += 8 * ((n + 3) / 4) * ((n + 3) / 4);
        x += n + 8;
    }
    const std::vector<uint8_t>& linear = block_of(s, "linear").bytes;
    texels lin{24, 16, std::vector<uint32_t>(24 * 16)};
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t xx = 0; xx < 24; xx++) lin.t[y * 24 + xx] = le32(linear, 128 * y + 4 * xx);
    put(e, 200, 16, lin);
    // The render target: blue, a red band along its top, a green one down
    // its left below that.
    e.fill(240, 16, 304, 80, 0x2040C0);
    e.fill(240, 16, 304, 32, 0xE02020);
    e.fill(240, 32, 248, 80, 0x20C020);
    texels fresh{16, 16, std::vector<uint32_t>(256)};
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t xx = 0; xx < 16; xx++)
            fresh.t[y * 16 + xx] = title_fresh_texel(swizzled_index(xx, y, 16, 16), frame == 0 ? 0 : 1);
    put(e, 320, 16, fresh);
    // The rewrite reaches the screen a frame late: a draw looks only at the
    // bytes its sampled hash reads, which the rewrite kept, and it is the
    // presentation of the first frame after the rewrite that checks the
    // texture's whole content and drops the stale entry.
    std::vector<uint8_t> rewrite = block_of(s, "rewrite").bytes;
    if (frame >= 2)
        for (uint32_t i = 0; i < 256; i++)
            if (i % 16 != 0)
                for (int c = 0; c < 3; c++) rewrite[4 * i + c] ^= 0xFF;
    put(e, 352, 16, swizzled_argb(rewrite, 0, 16, 16));
    std::vector<uint8_t> sheet(k_title_sheet_bytes);
    for (uint32_t i = 0; i < k_title_sheet_bytes / 4; i++) {
        const uint32_t word = title_sheet_word(i);
        memcpy(&sheet[4 * i], &word, 4);
    }
    put(e, 16, 100, s3tc_level(0x0F, sheet.data(), 256, 256));
    return e;
}

}  // namespace

// The title finds what it fills and publishes by the labels' places in its
// scene file, and its loader keeps the first eight.
TEST(TitleScenes, TheTexturesScenesLabelsAreInTheOrderTheTitleReadsThem) {
    std::vector<std::string> names;
    for (const pb_label& l : test_textures_scene().labels) names.push_back(l.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"step1", "step2", "done", "frame", "surface", "fresh", "rewrite_at", "sheet"}));
}

TEST(TitleScenes, TheTexturesSceneShowsItsGoldenFramesOnOpenGL) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_textures_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string prefix = (dir / "t").string();
    // Anisotropic filtering (16 by default) would take more than the
    // nearest level's nearest texel for the mipmapped textures.
    const vlyn_test::child_result r = run_title_on_gl(print_textures, prefix, {{"RECOMP_GL_ANISO", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned result = 0, frames = 0, verdict = 0, values[3] = {}, surface = 0, fresh[2] = {};
    ASSERT_EQ(sscanf(r.out.c_str(), "result %u frames %u verdict %u values %X %X %X\nsurface %X fresh %X %X sheet",
                     &result, &frames, &verdict, &values[0], &values[1], &values[2], &surface, &fresh[0], &fresh[1]),
              9)
        << r.out << r.err;
    EXPECT_EQ(result, 1u) << r.err;
    EXPECT_EQ(frames, k_title_textures_frames);
    EXPECT_EQ(verdict, 1u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(values[i], k_title_textures_value + i);
    EXPECT_NE(r.err.find(guest_text(k_title_textures_first_text)), std::string::npos) << r.err;
    // The fresh texture's block came back at the same place, a later serial.
    EXPECT_EQ(fresh[0], fresh[1]);
    EXPECT_NE(r.out.find("rewritten 1 out of range 0 failed 0\n"), std::string::npos) << r.out;
    // S3TC decoded here: llvmpipe draws decoded texels faster. The picture
    // scene's sheet after them is the run's fourth.
    EXPECT_NE(r.err.find("  [GL] DXT textures: 0 handed to the device as they are, 4 decoded\n"), std::string::npos)
        << r.err;

    vlyn_test::rgb_image reference;
    const fs::path reference_file = fs::path(VLYN_KERNEL_TEST_DIR) / "golden" / "textures_minified.ppm";
    ASSERT_TRUE(vlyn_test::read_ppm(reference_file, &reference)) << reference_file;
    ASSERT_EQ(reference.width, k_band_w);
    ASSERT_EQ(reference.height, k_band_h);

    // The passes that showed the scene's surface, by the dump's lines: the
    // three after the flat scene's two (its surface, freed, lay at the same
    // place, and so does the picture scene's after them).
    char shows[64];
    snprintf(shows, sizeof shows, " = surface %08X 640x480 (frame ", surface & 0x7FFFFFFFu);
    std::vector<unsigned> dumps;
    const std::string mark = "  [GL] shown at this flip: slot ";
    for (size_t at = r.err.find(mark); at != std::string::npos; at = r.err.find(mark, at + 1)) {
        const size_t from = r.err.find(shows, at), nl = r.err.find('\n', at);
        unsigned frame = 0, shown = 0;
        if (from < nl && sscanf(r.err.c_str() + from + strlen(shows), "%u, %u shown)", &frame, &shown) == 2)
            dumps.push_back(shown - 1);
    }
    constexpr size_t k_flat_frames = 2;
    ASSERT_GE(dumps.size(), k_flat_frames + k_title_textures_frames) << r.err;
    dumps.erase(dumps.begin(), dumps.begin() + k_flat_frames);
    dumps.resize(k_title_textures_frames);
    for (uint32_t i = 0; i < k_title_textures_frames; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        char file[64];
        snprintf(file, sizeof file, "t_shown_%03u.bmp", dumps[i]);
        vlyn_test::rgb_image frame;
        ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &frame)) << file << r.err;
        ASSERT_EQ(frame.width, 640u);
        ASSERT_EQ(frame.height, 480u);
        const vlyn_test::golden_band_results g =
            vlyn_test::golden_check_band("textures_" + std::to_string(i), "textures_minified_" + std::to_string(i),
                                         frame, reference, textures_expected(i), k_band_x, k_band_y);
        EXPECT_TRUE(g.band.match) << g.band.message;
        EXPECT_TRUE(g.rest.match) << g.rest.message;
    }
    fs::remove_all(dir);
}
