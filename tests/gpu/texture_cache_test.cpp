// The texture cache against the recording back end: hits and misses of the
// probe (other samplers, rewrites within and across flips, the pitch of
// linear textures), the sampler and level rules, the S3TC decision, render
// targets sampled as textures, the victim of a full table, textures whose
// bytes leave guest memory, and the upkeep at presentation. Every test runs
// in a fresh process: the table, S and the switches are never reset.
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "gpu/tex_decode.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "kernel/contiguous.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using vlyn_test::gfx_call;
using vlyn_test::recording_gfx;

// Guest RAM the tests put their textures in.
constexpr uint32_t k_tex_a = 0x02000000;
// One megabyte above k_tex_a. The largest fill at k_tex_a is 64 KB, so the bytes of the two areas
// stay apart.
constexpr uint32_t k_tex_b = 0x02100000;

// Turns a guest address into a host pointer by adding the base. Nothing checks the range, and the
// base has to exist first, so a test calls gpu_test::space() or builds a rig before it comes here.
uint8_t* ram(uint32_t address) { return xbox_GetMemoryOffset() + address; }
// Byte i becomes i * 7 + seed modulo 256. As 7 is odd, the pattern runs through all 256 values and
// then repeats: with seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 1 again. Pieces 256 bytes
// apart are therefore equal, which matters when a test picks the byte to change.
void fill(uint32_t address, uint32_t bytes, uint8_t seed) {
    for (uint32_t i = 0; i < bytes; i++) ram(address)[i] = uint8_t(i * 7 + seed);
}

// The back end up with the recorder; tex_new answers 1, 2, ... and
// tex_new_dxt 101, 102, ... unless the test scripts its own.
struct rig {
    // G points into this recorder while the rig lives, so the rig has to outlast every call that
    // may reach the back end.
    recording_gfx rec;
    // With scripted false the answer queues start empty, and the test has to queue what tex_new
    // and tex_new_dxt return before its first upload.
    explicit rig(bool scripted = true) {
        gpu_test::space();
        rec.shape_gl();
        if (scripted)
            for (int i = 1; i <= 64; i++) {
                // The two ranges, 1 to 64 and 101 to 164, don't overlap, so a handle alone tells a
                // test whether the texture went up as texels or as compressed blocks.
                rec.script("tex_new", i);
                rec.script("tex_new_dxt", 100 + i);
            }
        G = &rec.table();
        g_ready = true;
    }
    // The body of a destructor runs before the members are destroyed, so G is cleared while rec
    // still exists and doesn't dangle afterwards.
    ~rig() {
        G = nullptr;
        g_ready = false;
    }
    // Counts calls, not successes: a creation that the script answers with 0 is counted too.
    size_t made() const { return rec.calls_of("tex_new").size() + rec.calls_of("tex_new_dxt").size(); }
    // The handles in the order they were freed. The recorder keeps arguments as double, hence the
    // element type and the double() casts in the comparisons.
    std::vector<double> freed() const {
        std::vector<double> out;
        for (const gfx_call& c : rec.calls_of("tex_free")) out.push_back(c.args[0]);
        return out;
    }
};

// A stage: bilinear without mipmaps, wrapping, one level.
nv2a_gl_tex_stage stage(uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0) {
    // Value initialisation leaves the fields not set below at zero. That includes control0, whose
    // level limit of 0 keeps a stage at one level until a test raises it.
    nv2a_gl_tex_stage t{};
    t.offset = offset;
    t.color_format = format;
    t.width = w;
    t.height = h;
    t.pitch = pitch;
    // The minification filter starts at bit 16 and the magnification filter at bit 24; both are 2
    // here.
    t.filter = 0x02020000;
    // The wrap code of S is in the low byte and that of T in the next one; both are 1.
    t.address = 0x0101;
    t.mip_levels = 1;
    return t;
}

// The result is used directly as an index into g_tcache, so ask only for a handle that is in the
// table. Handle 0 would find the first slot without a texture.
int slot_of(uint32_t handle) {
    for (int i = 0; i < k_gl_tcache_slots; i++)
        if (g_tcache[i].handle == handle) return i;
    return -1;
}

// ---- the probe ----

TEST(TextureCache, ARepeatDrawHitsAndAnotherSamplerMakesASecondEntry) {
    // Where this is true the test ends at once. The body runs where it is false, in a process
    // whose table, S and switches no other test has touched.
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    fill(k_tex_a, 64 * 64 * 4, 1);
    nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 64, 64);
    EXPECT_EQ(upload_texture(&t), 1u);
    // A new draw in the same flip: the entry made by the draw before must still be found.
    S.draws++;
    EXPECT_EQ(upload_texture(&t), 1u) << "the same memory, the same sampler";
    EXPECT_EQ(r.made(), 1u);
    t.address = 0x0202;  // mirrored
    EXPECT_EQ(upload_texture(&t), 2u);
    EXPECT_EQ(g_tex_stats.other_sampler, 1u);
    t.address = 0x0101;
    EXPECT_EQ(upload_texture(&t), 1u) << "both stay";
    EXPECT_EQ(r.made(), 2u);
    EXPECT_EQ(g_tex_live, 2u);
    // Each entry counts its own 16384 bytes although both were made from the same guest memory, so
    // the total is 32768.
    EXPECT_EQ(g_tex_live_bytes, 2u * 64 * 64 * 4);
    const std::vector<gfx_call> made = r.rec.calls_of("tex_new");
    ASSERT_EQ(made.size(), 2u);
    // w, h, then min, mag, mip, wrap s, wrap t, aniso, levels
    EXPECT_EQ(made[0].args, (std::vector<double>{64, 64, 1, 1, 0, 1, 1, 0, 0}));
    // The second texture differs from the first in the two wrap values alone, 2 for 1; size and
    // filters are the same.
    EXPECT_EQ(made[1].args, (std::vector<double>{64, 64, 1, 1, 0, 2, 2, 0, 0}));
    EXPECT_TRUE(r.freed().empty());
}

TEST(TextureCache, ARewriteWithinAFlipAddsAnEntryAndLaterReplacesTheStaleOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    fill(k_tex_a, 32 * 32 * 4, 1);
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 32, 32);
    EXPECT_EQ(upload_texture(&t), 1u);
    // Byte 0 is among those the short sampled hash reads, so the probe notices the change without
    // hashing the whole texture.
    ram(k_tex_a)[0] ^= 0xFF;  // a sampled byte
    S.draws++;
    EXPECT_EQ(upload_texture(&t), 2u) << "the first content stays for this frame's draws";
    EXPECT_TRUE(r.freed().empty());
    // A new flip: draws of the frame before no longer need the old contents, so a stale entry may
    // now be replaced.
    S.presents++;
    // On top of the first change, byte 0 now differs from its original by 0xF0. That is a third
    // content, which neither entry holds, so the upload has to miss.
    ram(k_tex_a)[0] ^= 0x0F;
    S.draws++;
    EXPECT_EQ(upload_texture(&t), 3u);
    EXPECT_EQ(r.freed(), std::vector<double>{1}) << "a later flip replaces the oldest stale entry";
    // One entry came and one went: handles 2 and 3 remain.
    EXPECT_EQ(g_tex_live, 2u);
    S.draws++;
    EXPECT_EQ(upload_texture(&t), 3u);
}

TEST(TextureCache, APitchChangeOfALinearTextureMakesANewEntry) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    // Equal sampled bytes under both pitches: the first 1024 bytes are the
    // same memory.
    fill(k_tex_a, 128 * 16, 3);
    // Sixteen texels of 4 bytes make a row of 64 bytes, so pitch 64 is the tight layout. With
    // pitch 128 the same 16 rows spread over the 2048 bytes filled above.
    nv2a_gl_tex_stage t = stage(k_tex_a, 0x12, 16, 16, 64);
    EXPECT_EQ(upload_texture(&t), 1u);
    t.pitch = 128;
    EXPECT_EQ(upload_texture(&t), 2u) << "other rows, another texture";
    // Back to the first pitch: the entry with handle 1 must still be there, as the other pitch
    // made a second entry and didn't replace it.
    t.pitch = 64;
    EXPECT_EQ(upload_texture(&t), 1u);
    // A swizzled texture has no pitch: a changed word changes nothing.
    nv2a_gl_tex_stage s = stage(k_tex_b, 0x06, 16, 16, 64);
    fill(k_tex_b, 16 * 16 * 4, 5);
    EXPECT_EQ(upload_texture(&s), 3u);
    s.pitch = 512;
    EXPECT_EQ(upload_texture(&s), 3u);
    // The entry stores 0 and not the 64 of the stage. This is why the 512 above still matched.
    EXPECT_EQ(g_tcache[slot_of(3)].pitch, 0u);
}

TEST(TextureCache, SizesFormatsAndTheDecodePath) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    vlyn_test::stderr_capture cap;
    // 1024 x 1024 blocks of 8 bytes, 8 MB from k_tex_a. The range lies inside guest RAM, and the
    // contents don't matter here.
    nv2a_gl_tex_stage big = stage(k_tex_a, 0x0C, 4096, 4096);
    EXPECT_EQ(upload_texture(&big), 101u) << "4096 on a side is taken";
    big.width = 4097;
    EXPECT_EQ(upload_texture(&big), 0u);
    big.width = 64;
    big.height = 0;
    EXPECT_EQ(upload_texture(&big), 0u);
    // The two refused sizes never reached the device; the one call is that of the 4096 x 4096
    // texture.
    EXPECT_EQ(r.made(), 1u);
    nv2a_gl_tex_stage palette = stage(k_tex_b, 0x0B, 16, 16);
    EXPECT_EQ(upload_texture(&palette), 0u);
    EXPECT_EQ(r.made(), 1u);
    // Taken before the mipmapped upload, so that the 3 expected below are exactly the width of
    // 4097, the height of 0 and the format 0B.
    const uint64_t failed = g_tex_stats.failed;
    // A mipmapped ARGB8 chain: every level decoded into one buffer.
    nv2a_gl_tex_stage mips = stage(k_tex_b, 0x06, 16, 8);
    // Minification filter 6, one of the mipmapping ones; the stage's default of 2 would upload
    // level 0 alone.
    mips.filter = 0x02060000;
    mips.mip_levels = 5;
    // The level limit is set to 15, above what a 16x8 texture has, so the limit doesn't shorten
    // the chain.
    mips.control0 = 0xF << 14;
    // The chain takes 171 texels, 684 bytes; the 1024 bytes filled cover it.
    fill(k_tex_b, 16 * 8 * 4 * 2, 9);
    EXPECT_EQ(upload_texture(&mips), 1u);
    const std::string err = cap.finish();
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(count_of(err,
                       "  [GL] TEXTURE FORMAT 0B NOT DECODED: 16x16 at 02100000 (pitch 0, draw 0; 1 such uploads "
                       "so far)\n"),
              1)
        << err;
    const gfx_call made = r.rec.calls_of("tex_new").at(0);
    // After the size come linear min and mag, mip mode 2, wrap 1 and 1, anisotropy 16 and 5
    // levels. The last three differ from an upload without mipmaps, where anisotropy and levels
    // are 0.
    EXPECT_EQ(made.args, (std::vector<double>{16, 8, 1, 1, 2, 1, 1, 16, 5}));
    EXPECT_EQ(g_tcache[slot_of(1)].bytes, uint64_t(16 * 8 + 8 * 4 + 4 * 2 + 2 * 1 + 1 * 1) * 4);
    EXPECT_EQ(g_tex_stats.own_chain, 1u);
    EXPECT_EQ(g_tex_stats.chain_levels, 5u);
}

TEST(TextureCache, TheHudSheetsHashIsKeptForTheSheetsShapeOnly) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    // The size of the 256x256 sheet in format 0E: 64 x 64 blocks of 16 bytes. It's also the
    // largest of the four rows below.
    const uint32_t size = 64 * 64 * 16;
    fill(k_tex_a, size, 11);
    // One row has the shape whose hash is kept. The others each change one thing, the width or the
    // format, and must leave hud_hash at 0.
    const struct {
        uint32_t format, w, h;
        bool kept;
    } rows[] = {{0x0E, 256, 256, true}, {0x0E, 128, 256, false}, {0x0C, 256, 256, false}, {0x0F, 256, 256, false}};
    for (const auto& row : rows) {
        const nv2a_gl_tex_stage t = stage(k_tex_a, row.format, row.w, row.h);
        const uint32_t h = upload_texture(&t);
        ASSERT_NE(h, 0u);
        const nv2a_tcache_entry& e = g_tcache[slot_of(h)];
        // The format is the seed, so equal bytes read as two formats give different hashes.
        const uint64_t full = vc_hash_plain(ram(k_tex_a), tex_bytes(row.format, row.w, row.h), row.format);
        // The stored hash is 32 bits wide: the upper half of the 64-bit hash is folded into the
        // lower by exclusive or.
        EXPECT_EQ(e.verify_hash, uint32_t(full >> 32) ^ uint32_t(full));
        EXPECT_EQ(e.hud_hash, row.kept ? e.verify_hash : 0u) << row.format << " " << row.w;
    }
    // Handle 101 is the first row's texture. Without this check a hash that happened to be 0 would
    // let the kept row pass even if nothing had been stored.
    EXPECT_NE(g_tcache[slot_of(101)].hud_hash, 0u);
}

TEST(TextureCache, LinearRowsAreHashedPitchApartAndPitchZeroMeansTight) {
    if (vlyn_test::ran_in_fresh_process()) return;
    gpu_test::space();
    fill(k_tex_a, 64 * 32, 13);
    const uint8_t* p = ram(k_tex_a);
    const uint32_t size = 8 * 4 * 8;  // 8x8 of 4 bytes
    // A row of 8 texels is 32 bytes, so pitch 0 has to give the same hash as pitch 32.
    EXPECT_EQ(tex_verify_hash(p, 0x12, 8, 0, size), tex_verify_hash(p, 0x12, 8, 32, size));
    EXPECT_NE(tex_verify_hash(p, 0x12, 8, 64, size), tex_verify_hash(p, 0x12, 8, 32, size));
    uint64_t chained = 0x12;
    // Each row's hash is the seed of the next, beginning with the format. The bytes between the
    // rows don't enter: with pitch 64, bytes 32 to 63 of each row are skipped.
    for (int y = 0; y < 8; y++) chained = vc_hash_plain(p + y * 64, 32, chained);
    EXPECT_EQ(tex_verify_hash(p, 0x12, 8, 64, size), uint32_t(chained >> 32) ^ uint32_t(chained));
    // Swizzled: one piece, the pitch unread.
    const uint64_t whole = vc_hash_plain(p, size, 0x06);
    EXPECT_EQ(tex_verify_hash(p, 0x06, 8, 64, size), uint32_t(whole >> 32) ^ uint32_t(whole));
}

TEST(TextureCache, TheSampledHashReadsAbout64BytesAndKnowsTheBias) {
    if (vlyn_test::ran_in_fresh_process()) return;
    gpu_test::space();
    fill(k_tex_a, 1 << 16, 17);
    uint8_t* p = ram(k_tex_a);
    // The reads are size / 64 bytes apart in the larger rows: every 64th byte of 4096, every
    // 1024th of 65536. Changes between those are missed by design, and the whole hash has to catch
    // them.
    struct row {
        uint32_t size, changed;
        bool seen;
    } rows[] = {
        {4096, 0, true},       {4096, 64, true},     {4096, 1, false},        {4096, 63, false},
        {1 << 16, 1024, true}, {1 << 16, 64, false}, {1 << 16, 65535, false}, {100, 99, false},
    };
    for (const row& r : rows) {
        const uint32_t before = tex_sample(p, 0x06, r.size, false);
        p[r.changed] ^= 0x5A;
        EXPECT_EQ(tex_sample(p, 0x06, r.size, false) != before, r.seen) << r.size << " at " << r.changed;
        // The second exclusive or restores the byte, so each row starts from the same memory.
        p[r.changed] ^= 0x5A;
    }
    // The bias flips a fixed set of bits in the result, so the biased and the plain hash of the
    // same bytes can't be equal.
    EXPECT_EQ(tex_sample(p, 0x06, 4096, true), tex_sample(p, 0x06, 4096, false) ^ 0x9E3779B9u);
    EXPECT_NE(tex_sample(p, 0x06, 4096, false), tex_sample(p, 0x07, 4096, false)) << "the format seeds it";
    EXPECT_NE(tex_sample(p, 0x06, 4096, false), tex_sample(p, 0x06, 4095, false)) << "and the size ends it";
}

TEST(TextureCache, ABumpSourceIsAVariantOfItsOwn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    fill(k_tex_a, 16 * 16 * 4, 19);
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 16, 16);
    EXPECT_EQ(upload_texture(&t), 1u);
    // The upload reads this global and not the stage, so the test sets it around the calls. The
    // stage itself stays the same throughout.
    g_upload_bias_bg = 1;
    EXPECT_EQ(upload_texture(&t), 2u);
    EXPECT_EQ(upload_texture(&t), 2u);
    g_upload_bias_bg = 0;
    EXPECT_EQ(upload_texture(&t), 1u);
    // The flag is stored with the entry, which keeps the biased texels from being handed to a draw
    // that wants plain ones.
    EXPECT_EQ(g_tcache[slot_of(2)].bias, 1u);
}

// ---- sizes, levels and samplers ----

TEST(TextureSizes, BytesOfOneLevel) {
    // Block formats round each side up to whole blocks of 4: 6x6 in format 0C is 2 x 2 blocks of 8
    // bytes, 32. A result of 0 means the format can't be decoded, which callers have to tell from
    // a real size. The last row is the largest size taken, 64 MB.
    const struct {
        uint32_t format, w, h, bytes;
    } rows[] = {
        {0x0C, 4, 4, 8},         {0x0C, 6, 6, 32},
        {0x0C, 1, 1, 8},         {0x0E, 6, 2, 32},
        {0x0F, 256, 256, 65536}, {0x00, 8, 4, 32},
        {0x19, 8, 4, 32},        {0x13, 3, 5, 15},
        {0x1F, 3, 5, 15},        {0x02, 8, 4, 64},
        {0x05, 8, 4, 64},        {0x1A, 8, 4, 64},
        {0x10, 3, 3, 18},        {0x20, 3, 3, 18},
        {0x1D, 2, 2, 8},         {0x06, 8, 4, 128},
        {0x07, 8, 4, 128},       {0x12, 3, 3, 36},
        {0x3F, 3, 3, 36},        {0x41, 3, 3, 36},
        {0x0B, 8, 8, 0},         {0x01, 8, 8, 0},
        {0x0D, 8, 8, 0},         {0x14, 8, 8, 0},
        {0x42, 8, 8, 0},         {0x06, 4096, 4096, 64u << 20},
    };
    for (const auto& r : rows) EXPECT_EQ(tex_bytes(r.format, r.w, r.h), r.bytes) << std::hex << r.format;
}

TEST(TextureSizes, TheTitlesLevels) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The highest level is read from bit 14 upwards and counts from 0: a limit of 2 allows the
    // levels 0, 1 and 2, so 3 levels.
    const uint32_t lod_all = 0xFu << 14;
    // The result is the smallest of the stage's count, the limit plus one and the length of the
    // chain down to 1x1, which follows the longer side: 256x64 has 9. Filters that don't mipmap
    // and linear textures give 1. The 3x3 row gives 3, one more than halving with rounding down
    // (3, 1) would.
    const struct {
        uint32_t format, w, h, filter_m, stage_levels, control0, levels;
    } rows[] = {
        {0x06, 256, 256, 4, 9, lod_all, 9}, {0x06, 256, 256, 4, 12, lod_all, 9},    {0x06, 256, 64, 6, 12, lod_all, 9},
        {0x06, 256, 256, 3, 4, lod_all, 4}, {0x06, 256, 256, 5, 9, 2u << 14, 3},    {0x06, 256, 256, 4, 9, 0, 1},
        {0x06, 256, 256, 4, 1, lod_all, 1}, {0x06, 256, 256, 2, 9, lod_all, 1},     {0x06, 256, 256, 7, 9, lod_all, 1},
        {0x06, 1, 1, 4, 4, lod_all, 1},     {0x06, 2, 1, 4, 4, lod_all, 2},         {0x0C, 3, 3, 4, 8, lod_all, 3},
        {0x12, 256, 256, 4, 9, lod_all, 1}, {0x0F, 4096, 4096, 6, 15, lod_all, 13},
    };
    for (const auto& r : rows) {
        nv2a_gl_tex_stage t = stage(0, r.format, r.w, r.h);
        t.filter = r.filter_m << 16;
        t.mip_levels = r.stage_levels;
        t.control0 = r.control0;
        EXPECT_EQ(tex_title_levels(&t), r.levels) << std::hex << r.format << std::dec << " " << r.w << "x" << r.h
                                                  << " m" << r.filter_m << " of " << r.stage_levels;
    }
}

TEST(TextureSizes, TitleMipsOffUploadsOneLevel) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Set before the first call into the cache, since a switch isn't reset within a process.
    setenv("RECOMP_GL_TITLE_MIPS", "0", 1);
    nv2a_gl_tex_stage t = stage(0, 0x06, 256, 256);
    t.filter = 4u << 16;
    t.mip_levels = 9;
    t.control0 = 0xFu << 14;
    EXPECT_EQ(tex_title_levels(&t), 1u);
}

// min linear, mip mode, anisotropy and levels of the minification filter m
// (the magnification filter apart) with one level or four.
struct sampler_row {
    // levels is what the caller says the texture has; it's handed to tex_sampler_params separately
    // from the stage's own mip_levels.
    uint32_t m, levels;
    const char* want;
};
// Puts the four values into one string, so that a failed comparison shows all of them at once.
// Linear minification, mip mode 1, anisotropy 16 and 4 levels read "1 mip1 a16 l4".
std::string sampler_of(uint32_t filter, uint32_t levels, uint32_t control0 = 0) {
    nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
    t.filter = filter;
    t.control0 = control0;
    nv2a_tex_params p{};
    tex_sampler_params(&t, levels, &p);
    return std::to_string(p.min_linear) + " mip" + std::to_string(p.mip_mode) + " a" + std::to_string(p.max_aniso) +
           " l" + std::to_string(p.levels);
}
// The magnification filter is fixed at 2, so the rows differ in the minification filter and the
// levels alone.
void expect_samplers(const std::vector<sampler_row>& rows) {
    for (const sampler_row& r : rows)
        EXPECT_EQ(sampler_of(r.m << 16 | 2u << 24, r.levels), r.want) << "m " << r.m << ", levels " << r.levels;
}

TEST(TextureSampler, TheFilterRules) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Filters 1, 3 and 5 take the nearest texel. Filters 3 and 4 give mip mode 1, 5 and 6 give
    // mode 2, and the others don't mipmap. With one level there is nothing to choose from, so
    // mode, anisotropy and levels all fall to 0; otherwise a device could sample levels that were
    // never uploaded.
    expect_samplers({
        {0, 1, "1 mip0 a0 l0"},
        {0, 4, "1 mip0 a0 l0"},
        {1, 1, "0 mip0 a0 l0"},
        {1, 4, "0 mip0 a0 l0"},
        {2, 1, "1 mip0 a0 l0"},
        {2, 4, "1 mip0 a0 l0"},
        {3, 1, "0 mip0 a0 l0"},
        {3, 4, "0 mip1 a16 l4"},
        {4, 1, "1 mip0 a0 l0"},
        {4, 4, "1 mip1 a16 l4"},
        {5, 1, "0 mip0 a0 l0"},
        {5, 4, "0 mip2 a16 l4"},
        {6, 1, "1 mip0 a0 l0"},
        {6, 4, "1 mip2 a16 l4"},
        {7, 1, "1 mip0 a0 l0"},
        {7, 4, "1 mip0 a0 l0"},
    });
    // The magnification filter: only 1 is nearest.
    for (uint32_t mag = 0; mag < 8; mag++) {
        nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
        t.filter = mag << 24 | 2u << 16;
        nv2a_tex_params p{};
        tex_sampler_params(&t, 1, &p);
        EXPECT_EQ(p.mag_linear, mag == 1 ? 0 : 1) << mag;
    }
    // Wrap codes through {0, 1, 2, 0, 0, 0, 0, 0}, S from bits 0-2, T from 8-10.
    for (uint32_t code = 0; code < 8; code++) {
        nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
        // Code 1 gives 1 and code 2 gives 2; the remaining six give 0.
        const uint8_t want = code == 1 ? 1 : code == 2 ? 2 : 0;
        nv2a_tex_params p{};
        // The T code is 0 here, so a nonzero wrap_t would mean that bits of S had leaked into it.
        t.address = code;
        tex_sampler_params(&t, 1, &p);
        EXPECT_EQ(p.wrap_s, want) << code;
        EXPECT_EQ(p.wrap_t, 0) << code;
        // 0xF8 sets bits 3 to 7 and leaves the three bits of the S code at 0, so wrap_s must come
        // out as 0.
        t.address = code << 8 | 0xF8;  // bits above the code are not the code
        tex_sampler_params(&t, 1, &p);
        EXPECT_EQ(p.wrap_t, want) << code;
        EXPECT_EQ(p.wrap_s, 0) << code;
    }
    // The key: min | mag << 1 | mip << 2 | s << 4 | t << 6 | aniso << 8 | levels << 16.
    nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
    // Linear both ways, mip mode 2, S code 1 and T code 2. Each field gets a value that isn't 0,
    // so a misplaced shift shows.
    t.filter = 2u << 24 | 6u << 16;
    t.address = 0x0201;
    // The key comes to 0x4109B. A null third argument asks for the key alone.
    EXPECT_EQ(tex_sampler_params(&t, 4, nullptr), 1u | 2u | 2u << 2 | 1u << 4 | 2u << 6 | 16u << 8 | 4u << 16);
    // Without the one-sampler switch the stage's key is the plain packed one.
    EXPECT_EQ(tex_stage_sampler(&t, 4, nullptr), tex_sampler_params(&t, 4, nullptr));
}

TEST(TextureSampler, MipmapSwitchMipmapsSingleLevels) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_MIPMAP", "1", 1);
    // With the switch on, a mipmapping filter keeps its mode and anisotropy at one level too, but
    // levels is still 0 then: the title supplied no chain. Filters 2 and 7 don't mipmap and aren't
    // affected.
    expect_samplers({
        {2, 1, "1 mip0 a0 l0"},
        {3, 1, "0 mip1 a16 l0"},
        {4, 1, "1 mip1 a16 l0"},
        {5, 1, "0 mip2 a16 l0"},
        {6, 1, "1 mip2 a16 l0"},
        {6, 4, "1 mip2 a16 l4"},
        {7, 1, "1 mip0 a0 l0"},
    });
}

// The anisotropy of a mipmapped stage for CONTROL0 bits 4-5 = 0..3 under
// RECOMP_GL_ANISO; not mipmapped it is 0 whatever the bits.
void expect_aniso(const std::vector<int>& want) {
    // want is indexed by the two bits. The bits ask for 1, 2, 4 or 8, and the larger of that and
    // the switch's value counts, up to 16.
    for (uint32_t bits = 0; bits < 4; bits++) {
        EXPECT_EQ(sampler_of(4u << 16, 4, bits << 4), "1 mip1 a" + std::to_string(want[bits]) + " l4") << bits;
        EXPECT_EQ(sampler_of(2u << 16, 4, bits << 4), "1 mip0 a0 l0") << bits;
    }
}
TEST(TextureSampler, AnisotropyOne) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_ANISO", "1", 1);
    // With 1 from the switch, the stage's own request decides in all four cases.
    expect_aniso({1, 2, 4, 8});
}
TEST(TextureSampler, AnisotropyTwo) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_ANISO", "2", 1);
    // The switch lifts the stage that asks for 1 to 2 and leaves larger requests alone.
    expect_aniso({2, 2, 4, 8});
}
TEST(TextureSampler, AnisotropyAbove16Is16) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // 17 is one above the limit. It's cut to 16, which already exceeds the 8 a stage can ask for.
    setenv("RECOMP_GL_ANISO", "17", 1);
    expect_aniso({16, 16, 16, 16});
}

TEST(TextureSampler, OneSamplerForEveryStage) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_TEX_ONESAMPLER", "1", 1);
    nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
    nv2a_tex_params p{};
    // Bit 31 alone can't be mistaken for a packed key: with up to 13 levels the packed fields end
    // below bit 20.
    EXPECT_EQ(tex_stage_sampler(&t, 1, &p), 0x80000000u);
    EXPECT_EQ(p.wrap_s, 1) << "the parameters stay the stage's";
}

TEST(TextureSampler, OneSamplerOnOddFramesWithA) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The value begins with an a, which makes the switch depend on the frame number.
    setenv("RECOMP_GL_TEX_ONESAMPLER", "alternate", 1);
    nv2a_gl_tex_stage t = stage(0, 0x06, 64, 64);
    // On an even frame the stage keeps its own key. On the odd one below, the same stage gets the
    // shared key.
    S.frames = 2;
    EXPECT_EQ(tex_stage_sampler(&t, 1, nullptr), tex_sampler_params(&t, 1, nullptr));
    S.frames = 3;
    EXPECT_EQ(tex_stage_sampler(&t, 1, nullptr), 0x80000000u);
}

// ---- the S3TC decision ----

TEST(TextureDxt, HandedOverAsTheyAreUnlessABumpSourceOrSmall) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    fill(k_tex_a, 1 << 16, 21);
    vlyn_test::stderr_capture cap;
    // Compressed textures of two block sizes, 8 and 16 bytes, which go to the device under
    // different format numbers.
    const nv2a_gl_tex_stage a = stage(k_tex_a, 0x0C, 64, 64);
    const nv2a_gl_tex_stage b = stage(k_tex_a, 0x0F, 128, 32);
    EXPECT_EQ(upload_texture(&a), 101u);
    EXPECT_EQ(upload_texture(&b), 102u);
    // Biasing changes texel values, and that can't be done on compressed blocks, so this upload
    // has to decode even though the size would allow handing it over.
    g_upload_bias_bg = 1;
    const nv2a_gl_tex_stage c = stage(k_tex_a, 0x0E, 64, 64);
    EXPECT_EQ(upload_texture(&c), 1u) << "a bump source is biased: decoded";
    g_upload_bias_bg = 0;
    const nv2a_gl_tex_stage d = stage(k_tex_a, 0x0C, 6, 6);
    EXPECT_EQ(upload_texture(&d), 2u) << "not whole blocks: decoded";
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] DXT textures handed to the device as they are\n"), 1) << err;
    // Decoding one texture for a reason of its own isn't announced. The line about decoding
    // belongs to a decision that holds for the whole run.
    EXPECT_EQ(count_of(err, "DXT textures decoded"), 0) << err;
    const std::vector<gfx_call> dxt = r.rec.calls_of("tex_new_dxt");
    ASSERT_EQ(dxt.size(), 2u);
    // The third argument is the number of the compressed format: 1 for 0x0C here and 5 for 0x0F
    // below.
    EXPECT_EQ(std::vector<double>(dxt[0].args.begin(), dxt[0].args.begin() + 3), (std::vector<double>{64, 64, 1}));
    EXPECT_EQ(dxt[1].args[2], 5);
    // The entry counts the compressed size, 2048 bytes, and not the 16384 the decoded texels would
    // take.
    EXPECT_EQ(g_tcache[slot_of(101)].bytes, 16u * 16 * 8);
    EXPECT_EQ(g_tex_stats.dxt_direct, 2u);
    EXPECT_EQ(g_tex_stats.dxt_decoded, 2u);
}

TEST(TextureDxt, AMipmappedChainGoesWholeAndCountsEveryLevel) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    fill(k_tex_a, 1 << 16, 23);
    nv2a_gl_tex_stage t = stage(k_tex_a, 0x0E, 64, 32);
    // Mipmapped, with a limit above the chain's length, so all 7 levels from 64x32 down to 1x1
    // take part.
    t.filter = 0x02060000;
    t.mip_levels = 7;
    t.control0 = 0xFu << 14;
    EXPECT_EQ(upload_texture(&t), 101u);
    // 64x32, 32x16, 16x8, 8x4, 4x2, 2x1, 1x1: 16 x 8 + 8 x 4 + 4 x 2 + 2 + 1 + 1 + 1 blocks.
    EXPECT_EQ(g_tcache[slot_of(101)].bytes, uint64_t(128 + 32 + 8 + 2 + 1 + 1 + 1) * 16);
    EXPECT_EQ(r.rec.calls_of("tex_new_dxt").at(0).args.back(), 7) << "the levels the device reads";
}

TEST(TextureDxt, DxtZeroDecodesEverything) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_DXT", "0", 1);
    rig r;
    fill(k_tex_a, 1 << 16, 25);
    vlyn_test::stderr_capture cap;
    // One texture of each compressed format. The decision is made for the run, so all three decode
    // while the line is printed once.
    for (uint32_t f : {0x0Cu, 0x0Eu, 0x0Fu}) {
        const nv2a_gl_tex_stage t = stage(k_tex_a, f, 64, 64);
        EXPECT_NE(upload_texture(&t), 0u);
    }
    const std::string err = cap.finish();
    EXPECT_EQ(err, "  [GL] DXT textures decoded (RECOMP_GL_DXT=0)\n");
    EXPECT_TRUE(r.rec.calls_of("tex_new_dxt").empty());
    EXPECT_EQ(r.rec.calls_of("tex_new").size(), 3u);
}

TEST(TextureDxt, ADeviceWithoutTheSlotGetsTexels) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    // Done before the first upload, because the decision is made there and kept.
    r.rec.drop("tex_new_dxt");
    fill(k_tex_a, 1 << 16, 27);
    vlyn_test::stderr_capture cap;
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x0C, 64, 64);
    EXPECT_EQ(upload_texture(&t), 1u);
    EXPECT_EQ(cap.finish(), "  [GL] DXT textures decoded (this device has no way to take them)\n");
}

TEST(TextureDxt, TheCensusReadsTexels) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The census counts transparent texels and so needs decoded ones; switching it on therefore
    // rules out handing blocks over.
    setenv("RECOMP_GL_TEXALPHA", "1", 1);
    rig r;
    fill(k_tex_a, 1 << 16, 29);
    vlyn_test::stderr_capture cap;
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x0F, 64, 64);
    EXPECT_EQ(upload_texture(&t), 1u);
    EXPECT_EQ(cap.finish(), "  [GL] DXT textures decoded (the census or the dump reads their texels)\n");
}

TEST(TextureDxt, TheFirstRefusalDecodesForTheRestOfTheRun) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Unscripted, since this test needs tex_new_dxt to answer 0, which means that the device
    // refused.
    rig r(false);
    r.rec.script("tex_new_dxt", 0);
    r.rec.script("tex_new", 1);
    r.rec.script("tex_new", 2);
    fill(k_tex_a, 1 << 16, 31);
    vlyn_test::stderr_capture cap;
    const nv2a_gl_tex_stage a = stage(k_tex_a, 0x0C, 64, 64);
    const nv2a_gl_tex_stage b = stage(k_tex_a, 0x0F, 64, 64);
    // The refused texture isn't lost: the same upload goes on, decodes it and gets its handle from
    // tex_new.
    EXPECT_EQ(upload_texture(&a), 1u);
    EXPECT_EQ(upload_texture(&b), 2u);
    EXPECT_EQ(cap.finish(), "  [GL] DXT textures decoded (the device doesn't take them as they are)\n");
    // The second texture doesn't try the device again, although its format differs from the
    // refused one.
    EXPECT_EQ(r.rec.calls_of("tex_new_dxt").size(), 1u);
}

// ---- render targets as textures ----

struct surfaces {
    surfaces() {
        // Clears the surfaces left in the table, so that the slots a test fills are the only
        // candidates.
        memset(g_surf, 0, sizeof g_surf);
        // No surface is being drawn to. A test of the current target sets this to a slot itself.
        g_cur_surf = -1;
    }
    static void put(int slot, uint32_t offset, uint32_t w, uint32_t h, uint32_t target, uint32_t stamp,
                    uint32_t serial) {
        // Filled by position, so the order has to follow the declaration of the entry. stamp tells
        // how recently a surface was drawn, and serial ties it to one allocation of its block.
        g_surf[slot] = {offset, w, h, target, 1, 0, stamp, 0, serial};
    }
};

TEST(TextureSurfaces, AnExactSizeBeatsTheMostDrawnAndSerialsMustMatch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    surfaces s;
    const uint32_t block = xbox_ContiguousAlloc(0x20000, 4096);
    ASSERT_NE(block, 0u);
    // Surfaces are keyed by the offset as the stage gives it, without the upper address bits; the
    // serial below is asked for with the full address.
    const uint32_t offset = block & 0x0FFFFFFF;
    const uint32_t serial = xbox_ContiguousBlockSerial(block);
    ASSERT_NE(serial, 0u);
    // Slots 0 and 4 share the highest valid stamp. Slot 1 has a low stamp but the only 256x256
    // size. Slots 2 and 3 have higher stamps still and must lose, one by its serial and one by its
    // offset.
    s.put(0, offset, 640, 480, 1, 500, serial);
    s.put(1, offset, 256, 256, 2, 10, serial);
    s.put(2, offset, 512, 512, 3, 900, serial + 1);  // a freed and reused block
    s.put(3, offset + 0x1000, 128, 128, 4, 999, serial);
    s.put(4, offset, 320, 240, 5, 500, serial);
    float sx = 0, sy = 0;
    // Neither a valid result of the rows below nor -1, so a slot that isn't written shows up.
    int slot = 7;
    struct row {
        uint32_t format, w, h;
        int slot;
        float sx, sy;
    } rows[] = {
        {0x06, 256, 256, 1, 1, 1},                    // the exact size
        {0x06, 128, 128, 0, 1, 1},                    // the most drawn; the first of two at 500
        {0x12, 320, 240, 4, 1.0f / 320, 1.0f / 240},  // linear: one over the surface's size
        {0x12, 100, 100, 0, 1.0f / 640, 1.0f / 480},
        {0x06, 512, 512, 0, 1, 1},  // slot 2's serial is stale
    };
    for (const row& w : rows) {
        nv2a_gl_tex_stage t = stage(offset, w.format, w.w, w.h);
        // The answer depends on the target of the slot expected, so the returned handle confirms
        // the choice as well as the slot number does.
        r.rec.script("target_texture", g_surf[w.slot].target + 10);
        const uint32_t texture = surface_texture_for(&t, &sx, &sy, &slot);
        EXPECT_EQ(slot, w.slot) << w.w;
        EXPECT_EQ(texture, g_surf[w.slot].target + 10) << w.w;
        // In the 100x100 row the scale is 1/640 and 1/480: it follows the surface that was found,
        // not the size the stage asks for.
        EXPECT_FLOAT_EQ(sx, w.sx) << w.w;
        EXPECT_FLOAT_EQ(sy, w.sy) << w.w;
    }
    // Answers lie ready although the next lookup must not use one: a 0 there comes from finding no
    // surface and not from an empty script. The lookup after it takes one of them.
    for (int i = 0; i < 5; i++) r.rec.script("target_texture", 77);
    nv2a_gl_tex_stage none = stage(offset + 0x2000, 0x06, 256, 256);
    EXPECT_EQ(surface_texture_for(&none, &sx, &sy, &slot), 0u);
    EXPECT_EQ(slot, -1);
    // Outside the contiguous window the serial expected is 0.
    s.put(5, 0x0C000000 | offset, 64, 64, 6, 1, 0);
    nv2a_gl_tex_stage high = stage(0x0C000000 | offset, 0x06, 64, 64);
    EXPECT_EQ(surface_texture_for(&high, &sx, &sy, &slot), 77u);
    EXPECT_EQ(slot, 5);
}

TEST(TextureSurfaces, TheCurrentTargetIsSampledThroughACopyWithFourLines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    surfaces s;
    s.put(0, 0x0C100000, 64, 64, 9, 3, 0);
    // The sampled surface is now also the one being drawn to. Reading its own texture during the
    // draw would read from what is being written.
    g_cur_surf = 0;
    for (int i = 0; i < 6; i++) r.rec.script("target_snapshot", 40 + i);
    vlyn_test::stderr_capture cap;
    nv2a_gl_tex_stage t = stage(0x0C100000, 0x06, 64, 64);
    int slot = -1;
    for (int i = 0; i < 6; i++) {
        S.draws = 20 + uint32_t(i);
        // The scales are optional: null for both is accepted, and the slot is still reported.
        EXPECT_EQ(surface_texture_for(&t, nullptr, nullptr, &slot), 40u + uint32_t(i));
    }
    const std::string err = cap.finish();
    // Six draws sample the target, but the message stops after four so that it can't flood the
    // log.
    EXPECT_EQ(count_of(err, "while drawing into it: sampling a copy\n"), 4) << err;
    EXPECT_EQ(count_of(err, "  [GL] draw 20 samples surface 0C100000 while drawing into it: sampling a copy\n"), 1);
    // The target's live texture isn't asked for at all; the six handles came from copies, a new
    // one for each draw.
    EXPECT_TRUE(r.rec.calls_of("target_texture").empty());
    for (const gfx_call& c : r.rec.calls_of("target_snapshot")) EXPECT_EQ(c.args[0], 9);
    // surface_texture leaves the current target out.
    EXPECT_EQ(surface_texture(0x0C100000), 0u);
    // Both stamps are below the 3 of the current target. Slot 1 can win only if the current target
    // is left out and not just outranked.
    s.put(1, 0x0C100000, 32, 32, 8, 2, 0);
    s.put(2, 0x0C100000, 16, 16, 7, 1, 0);
    r.rec.script("target_texture", 55);
    EXPECT_EQ(surface_texture(0x0C100000), 55u);
    EXPECT_EQ(r.rec.calls_of("target_texture").at(0).args[0], 8) << "the most recently drawn";
}

// ---- a full table ----

// Every slot holds a texture of some other key, drawn `age` draws ago.
uint32_t fill_table(uint32_t age) {
    for (int i = 0; i < k_gl_tcache_slots; i++) {
        nv2a_tcache_entry& e = g_tcache[i];
        e = nv2a_tcache_entry{};
        e.used = 1;
        e.owns = 1;
        // A freed handle names its slot by 1000 + i, and the handles the rig scripts end at 164,
        // so old and new textures can't be confused.
        e.handle = 1000 + uint32_t(i);
        // Offsets far from those the tests upload, so no entry can match and every upload has to
        // find a victim.
        e.offset = 0x7000000 + i;
        e.draw = S.draws - age;
    }
    // The count is normally kept by uploads and frees. As the entries are written directly, it's
    // set by hand to agree with them.
    g_tex_live = k_gl_tcache_slots;
    return 0;
}
// Repeats the cache's own computation of where a probe begins; callers reduce it to a slot with &
// 0xFFF. The product wraps at 32 bits. If the cache's formula changes, this one has to follow, or
// the tests prepare the wrong slots.
uint32_t start_of(uint32_t offset, uint32_t format, uint32_t w, uint32_t h) {
    return (offset ^ format ^ (w << 16) ^ (h << 4)) * 0x85EBCA77u;
}

TEST(TextureCache, AFullTableEvictsTheOldestOfItsSpreadSlots) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    S.draws = 5000;
    fill_table(3);
    const uint32_t start = start_of(k_tex_a, 0x06, 16, 16);
    // Of the 16 spread slots, k drawn k draws ago: k = 8..15 may go, 15 is oldest.
    for (uint32_t k = 0; k < 16; k++) g_tcache[(start + 37 * k) & 0xFFF].draw = S.draws - k;
    // k = 9 is now as old as k = 15. The steps of 37 reach at most 555 slots on, less than the
    // table's length, so the 16 slots are all different.
    g_tcache[(start + 37 * 9) & 0xFFF].draw = S.draws - 15;  // a tie: the first of the two
    fill(k_tex_a, 16 * 16 * 4, 33);
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 16, 16);
    EXPECT_EQ(upload_texture(&t), 1u);
    EXPECT_EQ(r.freed(), std::vector<double>{double(1000 + ((start + 37 * 9) & 0xFFF))});
    // The new texture takes over the slot of the one it evicted.
    EXPECT_EQ(slot_of(1), int((start + 37 * 9) & 0xFFF));
}

TEST(TextureCache, AFullTableNeverEvictsATextureOfTheCurrentDraw) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    S.draws = 5000;
    // Every texture is two draws old, younger than the eight the test above requires of a victim.
    // The upload must still find a slot, so it has to settle for a younger one.
    fill_table(2);
    // Stage 0 of this draw was bound from the probe's first slot of stage 1.
    const uint32_t start = start_of(k_tex_b, 0x06, 16, 16);
    const uint32_t first = start & 0xFFF;
    // This slot holds a texture that the current draw has already bound. Freeing it would leave
    // that stage with a handle that no longer exists.
    g_tcache[first].draw = S.draws;
    fill(k_tex_b, 16 * 16 * 4, 35);
    const nv2a_gl_tex_stage t = stage(k_tex_b, 0x06, 16, 16);
    EXPECT_EQ(upload_texture(&t), 1u);
    ASSERT_EQ(r.freed().size(), 1u);
    EXPECT_NE(r.freed()[0], double(1000 + first)) << "stage 0's texture stays";
    EXPECT_EQ(g_tcache[first].handle, 1000 + first);
    EXPECT_EQ(r.freed()[0], double(1000 + ((start + 37) & 0xFFF))) << "the next spread slot instead";
    // Without a texture of the current draw there, the first slot goes.
    S.draws++;
    // Rewrites the whole table, including the texture just made, so the second half starts from a
    // full table of equal age again.
    fill_table(2);
    const uint32_t start_a = start_of(k_tex_a, 0x06, 16, 16);
    fill(k_tex_a, 16 * 16 * 4, 37);
    const nv2a_gl_tex_stage a = stage(k_tex_a, 0x06, 16, 16);
    EXPECT_EQ(upload_texture(&a), 2u);
    EXPECT_EQ(r.freed().back(), double(1000 + (start_a & 0xFFF)));
}

// ---- hostile textures ----

TEST(TextureCache, BytesOutsideGuestMemoryAreNeverRead) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    const uint32_t window_end = 0x84000000u;
    struct row {
        const char* what;
        nv2a_gl_tex_stage t;
    };
    // Level 0 is 256 blocks of 8 bytes, 2048 bytes, and ends exactly at the window's end. Only a
    // check that counts the smaller levels as well can refuse it.
    nv2a_gl_tex_stage chain = stage(window_end - 2048, 0x0C, 64, 64);  // level 0 fits, the chain does not
    chain.filter = 0x02040000;
    chain.mip_levels = 7;
    chain.control0 = 0xFu << 14;
    // The same boundary for a swizzled texture: level 0 takes the last 16384 bytes and the next
    // level would begin at the window's end.
    nv2a_gl_tex_stage swz_chain = stage(window_end - 64 * 64 * 4, 0x06, 64, 64);
    swz_chain.filter = chain.filter;
    swz_chain.mip_levels = 7;
    swz_chain.control0 = chain.control0;
    // The first row spans 0x03FFE000 to 0x04002000, 8 KB past the end of RAM. The second needs
    // 65535 x 4095 + 64 bytes, about 256 MB, for an image only 16 texels wide.
    const row rows[] = {
        {"a level leaving RAM", stage(0x03FFE000, 0x06, 64, 64)},
        {"pitch 65535 over 4096 rows", stage(0x01000000, 0x12, 16, 4096, 65535)},
        {"a DXT chain past the window's end", chain},
        {"a swizzled chain past the window's end", swz_chain},
        {"the tiled view", stage(0xF0000000, 0x06, 16, 16)},
        {"the register aperture", stage(0xFD000000, 0x06, 16, 16)},
    };
    for (const row& w : rows) {
        const uint64_t before = g_tex_stats.out_of_range;
        // Nothing may be read before the range is checked, since the bytes would be fetched from
        // host memory beyond the guest's.
        EXPECT_EQ(upload_texture(&w.t), 0u) << w.what;
        EXPECT_EQ(g_tex_stats.out_of_range, before + 1) << w.what;
    }
    EXPECT_EQ(r.made(), 0u);
    EXPECT_EQ(g_tex_stats.failed, std::size(rows));
    // The same shapes inside memory are made.
    nv2a_gl_tex_stage fits = stage(0x03FF0000, 0x06, 64, 64);
    EXPECT_EQ(upload_texture(&fits), 1u);
    // 64 KB before the end leaves ample room: the chain is 343 blocks, 2744 bytes. The rows above
    // hold copies, so changing chain here doesn't affect them.
    chain.offset = window_end - 0x10000;
    EXPECT_EQ(upload_texture(&chain), 101u);
}

TEST(TextureCache, AFailingStageIsBoundToNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    // Binding goes through the program in the batch's slot, so slot 0 is given a handle by hand.
    g_pcache[0].used = 1;
    g_pcache[0].handle = 1;
    // The program samples stages 0 and 1. Stages 2 and 3 stay unused and are expected to be bound
    // to 0.
    S.psh.tex_bound[0] = 1;
    S.psh.tex_bound[1] = 1;
    S.tex[0] = stage(0x03FFE000, 0x06, 64, 64);  // leaves RAM
    S.tex[1] = stage(0x03FF0000, 0x06, 64, 64);
    fill(0x03FF0000, 64 * 64 * 4, 39);
    nv2a_bind_batch batch;
    batch.slot = 0;
    nv2a_bind_textures(batch);
    std::vector<std::vector<double>> bound;
    for (const gfx_call& c : r.rec.calls_of("texture")) bound.push_back(c.args);
    // Each pair is a stage and a handle. Stage 0 gets an explicit 0, or the texture of an earlier
    // draw would stay bound there. Stage 1 gets handle 1, as the failed stage didn't use up an
    // answer.
    EXPECT_EQ(bound, (std::vector<std::vector<double>>{{0, 0}, {1, 1}, {2, 0}, {3, 0}}));
    EXPECT_EQ(g_tex_stats.out_of_range, 1u);
    EXPECT_EQ(g_tex_stats.failed, 1u);
}

TEST(TextureCache, TheSpanCoversEveryLevelAndTheSampledBytes) {
    EXPECT_EQ(tex_chain_span(0x06, 64, 64, 0, 1), 16384u);
    // The last row counts only the 64 bytes that are read, not a whole pitch. The 64-bit type
    // keeps the product from wrapping for larger inputs.
    EXPECT_EQ(tex_chain_span(0x12, 16, 4096, 65535, 1), uint64_t(65535) * 4095 + 64);
    // With a pitch of 8 the rows overlap and end at 8 x 15 + 64 = 184, but the sampled hash reads
    // across the tight size of 1024.
    EXPECT_EQ(tex_chain_span(0x12, 16, 16, 8, 1), 1024u) << "never less than the sampled bytes";
    // The levels 4x4, 2x2 and 1x1 take one block of 8 bytes each, 56 bytes in all.
    EXPECT_EQ(tex_chain_span(0x0C, 8, 8, 0, 4), 32u + 8 + 8 + 8);
    EXPECT_EQ(tex_chain_span(0x06, 2, 2, 0, 9), 16u + 4) << "the chain ends at 1x1";
    // Swizzling interleaves the bits of x and y: for x = 2 and y = 2 that gives 4 + 8 = 12. The 13
    // texels needed are more than the 9 of the image.
    EXPECT_EQ(tex_chain_span(0x06, 3, 3, 0, 1), 13u * 4) << "the last swizzled texel of 3x3 is texel 12";
    EXPECT_EQ(tex_chain_span(0x0B, 64, 64, 0, 1), 0u);
}

// ---- the upkeep at presentation ----

struct upkeep_rig : rig {
    // The block of the latest texture. Each call to texture() overwrites it, so a test with
    // several textures copies it in between.
    uint32_t block = 0;
    // A 64x64 ARGB8 texture (16 KB) in a contiguous block of its own.
    uint32_t texture(uint8_t seed) {
        block = xbox_ContiguousAlloc(64 * 64 * 4, 4096);
        EXPECT_NE(block, 0u);
        fill(block, 64 * 64 * 4, seed);
        // The block's address has bit 31 set and a stage gives the offset without it. The cache
        // has to map the offset back to find the block and its serial.
        const nv2a_gl_tex_stage t = stage(block ^ 0x80000000u, 0x06, 64, 64);
        return upload_texture(&t);
    }
};

TEST(TextureUpkeep, AFreedBlockEmptiesItsEntry) {
    if (vlyn_test::ran_in_fresh_process()) return;
    upkeep_rig r;
    const uint32_t h = r.texture(41);
    ASSERT_EQ(h, 1u);
    const int slot = slot_of(h);
    EXPECT_EQ(g_tcache[slot].guest_address, r.block);
    EXPECT_EQ(g_tcache[slot].serial, xbox_ContiguousBlockSerial(r.block));
    // A pass over an unchanged texture, to show that the drop below comes from freeing the block.
    nv2a_tex_upkeep();
    EXPECT_TRUE(r.freed().empty()) << "nothing changed";
    // The bytes may well be unchanged after this; it's the block's serial that no longer matches
    // the one stored at upload.
    ASSERT_EQ(xbox_ContiguousFree(r.block), 1);
    nv2a_tex_upkeep();
    EXPECT_EQ(r.freed(), std::vector<double>{1});
    EXPECT_EQ(g_tcache[slot].handle, 0u);
    // An offset of -1 and a sample hash of all ones, so that a later probe doesn't take the
    // emptied entry for a texture.
    EXPECT_EQ(g_tcache[slot].offset, -1);
    EXPECT_EQ(g_tcache[slot].sample_hash, 0xFFFFFFFFu);
    // The slot still counts as used. That it holds no texture is told by the handle of 0.
    EXPECT_EQ(g_tcache[slot].used, 1u);
    EXPECT_EQ(g_tex_live, 0u);
    EXPECT_EQ(g_tex_stats.serial_drops, 1u);
}

TEST(TextureUpkeep, InPlaceRewritesAreDroppedOtherChangesLeftToTheUpload) {
    if (vlyn_test::ran_in_fresh_process()) return;
    upkeep_rig r;
    const uint32_t a = r.texture(43);
    const uint32_t block_a = r.block;
    const uint32_t b = r.texture(45);
    const uint32_t block_b = r.block;
    // With 16384 bytes the sampled ones are 256 apart, so byte 1 is missed by the probe of an
    // upload, and a stale texture would go on being used.
    ram(block_a)[1] ^= 0xFF;  // not sampled: only the whole hash sees it
    ram(block_b)[0] ^= 0xFF;  // sampled: the next upload sees it
    nv2a_tex_upkeep();
    EXPECT_EQ(r.freed(), std::vector<double>{double(a)});
    EXPECT_EQ(g_tex_stats.rewritten, 1u);
    EXPECT_NE(g_tcache[slot_of(b)].handle, 0u);
    // The whole hash runs only where the sampled hash still agrees. b's differs already, so its
    // 16384 bytes aren't compared.
    EXPECT_EQ(g_tex_stats.compared, 64u * 64 * 4) << "only a's sampled bytes matched";
    const nv2a_gl_tex_stage t = stage(block_a ^ 0x80000000u, 0x06, 64, 64);
    EXPECT_EQ(upload_texture(&t), 3u) << "made again from its new bytes";
}

TEST(TextureUpkeep, ItReadsTheRangeTheUploadChecked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    // Linear rows 128 bytes apart: row 10 lies past the first 1024 bytes a
    // tight layout would hash, and past every sampled byte.
    fill(k_tex_a, 128 * 16, 65);
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x12, 16, 16, 128);
    const uint32_t h = upload_texture(&t);
    ASSERT_EQ(h, 1u);
    // Fifteen full pitches and the 64 bytes of the last row: 1984. The upkeep works from this
    // stored range and has no stage to ask.
    EXPECT_EQ(g_tcache[slot_of(h)].span, 128u * 15 + 64);
    nv2a_tex_upkeep();
    EXPECT_TRUE(r.freed().empty()) << "unchanged rows by the same pitch";
    // Offset 1281, inside row 10. The sampled bytes lie within the first 1024, so the whole hash
    // alone can see it.
    ram(k_tex_a)[128 * 10 + 1] ^= 0xFF;
    nv2a_tex_upkeep();
    EXPECT_EQ(r.freed(), std::vector<double>{1}) << "rows by the pitch stored at upload";
    // A range the kernel made unreadable since is not read again.
    fill(k_tex_b, 64 * 64 * 4, 67);
    const nv2a_gl_tex_stage s = stage(k_tex_b, 0x06, 64, 64);
    const uint32_t h2 = upload_texture(&s);
    ASSERT_EQ(h2, 2u);
    // Takes away access to the last 4 KB of the texture's 16 KB. The contents can no longer be
    // compared, so the entry has to go.
    guest_pages_set((k_tex_b + 0x3000) / k_guest_page, (k_tex_b + 0x4000) / k_guest_page, 0x01);
    nv2a_tex_upkeep();
    // Access is given back once the pass is done, so the pages are readable again for whatever
    // follows.
    guest_pages_set((k_tex_b + 0x3000) / k_guest_page, (k_tex_b + 0x4000) / k_guest_page, 0);
    EXPECT_EQ(r.freed(), (std::vector<double>{1, 2}));
}

TEST(TextureUpkeep, EntriesUnusedForTwoPresentsAreSkipped) {
    if (vlyn_test::ran_in_fresh_process()) return;
    upkeep_rig r;
    // The upload notes the present it was used in, here 10; the distance from it decides below.
    S.presents = 10;
    const uint32_t h = r.texture(47);
    ram(r.block)[1] ^= 0xFF;
    // Two presents on, the entry is skipped and the changed byte goes unnoticed.
    S.presents = 12;
    nv2a_tex_upkeep();
    EXPECT_TRUE(r.freed().empty());
    // One present after the last use, the same entry is checked and the change found.
    S.presents = 11;
    nv2a_tex_upkeep();
    EXPECT_EQ(r.freed(), std::vector<double>{double(h)});
}

TEST(TextureUpkeep, TheBudgetStopsTheCheckAndTheCursorCarriesOn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Sixteen times less than one texture needs, so the budget is used up by the first one
    // checked.
    setenv("RECOMP_GL_TEXCHECK_KB", "1", 1);
    upkeep_rig r;
    std::vector<uint32_t> blocks, handles;
    for (uint8_t i = 0; i < 3; i++) {
        handles.push_back(r.texture(uint8_t(50 + i)));
        blocks.push_back(r.block);
        // Byte 1 again, missed by the sampled hash: each drop has to come from a whole comparison,
        // which is what the budget limits.
        ram(r.block)[1] ^= 0xFF;
    }
    // In the order the cursor meets them.
    std::vector<std::pair<int, uint32_t>> order;
    // Handles follow the order of upload, but the cursor goes by slot and the slots are spread by
    // the hash, so the expected order is found by sorting.
    for (uint32_t h : handles) order.push_back({slot_of(h), h});
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); i++) {
        nv2a_tex_upkeep();
        // A texture once begun is checked to its end, even over budget; otherwise one larger than
        // the budget could never be checked.
        ASSERT_EQ(r.freed().size(), i + 1) << "one texture of 16 KB a present under a budget of 1 KB";
        EXPECT_EQ(r.freed().back(), double(order[i].second));
        // The cursor stops right behind the texture just checked. The mask takes it from slot 4095
        // back to 0.
        EXPECT_EQ(nv2a_tex_upkeep_cursor(), uint32_t(order[i].first + 1) & 0xFFF);
    }
    EXPECT_EQ(g_tex_stats.rewritten, 3u);
}

TEST(TextureUpkeep, ABudgetOfZeroChecksNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // A negative value counts as 0 and must not turn into a huge unsigned budget.
    setenv("RECOMP_GL_TEXCHECK_KB", "-5", 1);
    upkeep_rig r;
    r.texture(61);
    ram(r.block)[1] ^= 0xFF;
    nv2a_tex_upkeep();
    EXPECT_TRUE(r.freed().empty());
    // The content check didn't start at all, so the cursor hasn't moved.
    EXPECT_EQ(nv2a_tex_upkeep_cursor(), 0u);
    ASSERT_EQ(xbox_ContiguousFree(r.block), 1);
    nv2a_tex_upkeep();
    EXPECT_EQ(r.freed().size(), 1u) << "the serial pass has no budget";
}

TEST(TextureUpkeep, AShownFrameRunsItAndABookkeepingPassDoesNot) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    upkeep_rig r;
    // surface_bind below creates a render target and needs an answer for it.
    r.rec.script("target_new", 7);
    S.width = 640;
    S.height = 480;
    S.color_pitch = 640 * 4;
    S.color_offset = 0x00200000;
    // Gives present() a surface at the colour offset to show.
    surface_bind(S.color_offset, 640, 480);
    const uint32_t h = r.texture(63);
    ram(r.block)[1] ^= 0xFF;
    // The argument 0 is the bookkeeping pass: the changed byte is in place already, yet the
    // texture stays.
    present(0);
    EXPECT_TRUE(r.freed().empty());
    present(1);
    EXPECT_EQ(r.freed(), std::vector<double>{double(h)});
}

// ---- diagnostics ----

// n textures of 1x1 ARGB8, 4 bytes apart from `first`.
void upload_many(uint32_t first, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        // Every texture has its own offset, so each call misses and counts as an upload.
        const nv2a_gl_tex_stage t = stage(first + 4 * i, 0x06, 1, 1);
        upload_texture(&t);
    }
}

TEST(TextureDiagnostics, TheUploadLogAndTheMipmapReport) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_TEXLOG_SEC", "0", 1);
    rig r(false);
    // More than the 64 answers a scripted rig queues, as all 410 uploads need a handle.
    for (int i = 1; i <= 410; i++) r.rec.script("tex_new", i);
    // Values other than 0, so the log line below shows that it prints the draw and the flip and
    // doesn't mix them up.
    S.draws = 12;
    S.presents = 3;
    vlyn_test::stderr_capture cap;
    upload_many(k_tex_a, 410);
    const std::string err = cap.finish();
    // Ten uploads more than the log prints.
    EXPECT_EQ(count_of(err, "[TEXUP] "), 400) << "400 lines at most";
    EXPECT_EQ(count_of(err, "[TEXUP] draw 12 flip 3: 02000004 1x1 fmt 06 pitch 0 (draw uses prog ff)\n"), 1);
    EXPECT_EQ(count_of(err,
                       "  [GL] mipmaps: 0 of 200 textures uploaded with the title's own chain (0.0 levels "
                       "each); 0 a second time, sampled another way\n"),
              1)
        << err.substr(0, 400);
    // The report comes at the 200th upload and isn't repeated at the 400th.
    EXPECT_EQ(count_of(err, "  [GL] mipmaps: "), 1);
}

TEST(TextureDiagnostics, TheDmaCensusEvery2000Uploads) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_DMACENSUS", "1", 1);
    rig r;
    vlyn_test::stderr_capture cap;
    upload_many(k_tex_a, 1500);                 // heap offsets above the arena's mark
    upload_many(0x80000000u | 0x3F00000, 499);  // offsets with bit 31
    // 1999 uploads so far, one short of the report.
    const std::string before = cap.finish();
    EXPECT_EQ(count_of(before, "[DMA]"), 0);
    vlyn_test::stderr_capture cap2;
    // The offset lies beyond the 1996 bytes of the batch before, so this is a real upload, the
    // 2000th, and not a hit.
    upload_many(0x80000000u | 0x3F10000, 1);
    EXPECT_EQ(cap2.finish(),
              "  [DMA] texture uploads by route: bit31 500, contiguous 0, HEAP-BELOW-MARK 0, "
              "heap-above-mark 1500, low-above-mark 0\n");
}

TEST(TextureDiagnostics, TheAlphaCensusEvery48DecodedUploads) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_TEXALPHA", "1", 1);
    rig r(false);
    // All 48 come from tex_new: the census needs texels, so the DXT textures are decoded too.
    for (int i = 1; i <= 48; i++) r.rec.script("tex_new", i);
    // 2x1 ARGB8: one clear texel, one opaque; a DXT1 block of index 3 in
    // the three-colour mode: transparent black throughout.
    const uint8_t argb[8] = {1, 2, 3, 0, 4, 5, 6, 255};
    // The first colour, 0, isn't above the second, 0xFFFF, and that selects the three-colour mode.
    // The index bits are all ones, so every texel has index 3.
    const uint8_t dxt1[8] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    vlyn_test::stderr_capture cap;
    for (uint32_t i = 0; i < 24; i++) {
        // Both textures are 8 bytes long, so steps of 8 pack them without overlap and give each
        // one a key of its own.
        memcpy(ram(k_tex_a + 8 * i), argb, 8);
        memcpy(ram(k_tex_b + 8 * i), dxt1, 8);
        const nv2a_gl_tex_stage a = stage(k_tex_a + 8 * i, 0x06, 2, 1);
        const nv2a_gl_tex_stage d = stage(k_tex_b + 8 * i, 0x0C, 4, 4);
        EXPECT_NE(upload_texture(&a), 0u);
        EXPECT_NE(upload_texture(&d), 0u);
    }
    const std::string err = cap.finish();
    // One of two texels is clear in the first format, hence 50 percent. The whole output is
    // compared, so a census printed early or twice would fail.
    EXPECT_EQ(err,
              "  [GL] DXT textures decoded (the census or the dump reads their texels)\n"
              "  [TEXA] transparent texels by source format, over 48 uploads:\n"
              "  [TEXA]   format 0x06        24 texture(s), 50.0% of texels clear\n"
              "  [TEXA]   format 0x0C (DXT)  24 texture(s), 100.0% of texels clear\n");
}

TEST(TextureDiagnostics, DumpedTexturesAreBmpFilesLastRowFirst) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path folder = vlyn_test::make_temp_folder("vlyn_texdump_");
    ASSERT_FALSE(folder.empty());
    const std::string prefix = (folder / "t").string();
    setenv("RECOMP_GL_DUMP_TEX", prefix.c_str(), 1);
    // Hexadecimal offsets separated by a comma, with and without a leading zero. The texture to be
    // dumped is the second, so the list has to be read past its first entry.
    setenv("RECOMP_GL_DUMP_TEX_OFF", "2100000,02000000", 1);
    rig r;
    // 2x2 ARGB8, texels as B, G, R, A in memory: (1,2,3) (0,0,0) / (4,5,6) (7,8,9).
    const uint8_t texels[16] = {3, 2, 1, 10, 0, 0, 0, 20, 6, 5, 4, 30, 9, 8, 7, 40};
    memcpy(ram(k_tex_a), texels, 16);
    memcpy(ram(k_tex_a + 0x1000), texels, 16);
    vlyn_test::stderr_capture cap;
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 2, 2);
    const nv2a_gl_tex_stage other = stage(k_tex_a + 0x1000, 0x06, 2, 2);
    // Uploaded first but not listed. It must not use up a number either: the dump of the second
    // texture is still 00.
    EXPECT_EQ(upload_texture(&other), 1u);
    EXPECT_EQ(upload_texture(&t), 2u);
    const std::string err = cap.finish();
    const std::string colour = prefix + "00_02000000_f06_2x2.bmp";
    // Three of the four texels count, since the second is black. Its alpha of 20 makes no
    // difference.
    EXPECT_NE(err.find("  [GL] texture " + colour + " (3 non-black)\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "  [GL] texture "), 1) << "only the offsets listed";
    // A file that can't be opened gives an empty vector, which the size checks below then report.
    const auto read = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    const std::vector<uint8_t> c = read(colour), a = read(prefix + "00_02000000_f06_2x2_a.bmp");
    // A header of 54 bytes and two rows. A row of two texels has 6 bytes and is padded to 8, as
    // BMP rows are multiples of 4 bytes.
    ASSERT_EQ(c.size(), 54u + 2 * 8);
    ASSERT_EQ(a.size(), 54u + 2 * 8);
    // The file's first row is the texture's last, as B, G, R.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 54, c.begin() + 60), (std::vector<uint8_t>{6, 5, 4, 9, 8, 7}));
    // Offset 62 is 54 plus one padded row: the texture's first row comes second.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 62, c.begin() + 68), (std::vector<uint8_t>{3, 2, 1, 0, 0, 0}));
    // The second file shows alpha as grey, the same value in all three channels, also with the
    // last row first.
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 54, a.begin() + 60), (std::vector<uint8_t>{30, 30, 30, 40, 40, 40}));
    std::filesystem::remove_all(folder);
}

// A dump whose files cannot be written whole (here the colour file's name
// leads to /dev/full, a disk that is always full) is not said to be written.
TEST(TextureDiagnostics, ADumpThatCouldNotBeWrittenIsNotSaidWritten) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path folder = vlyn_test::make_temp_folder("vlyn_texdump_full_");
    ASSERT_FALSE(folder.empty());
    const std::string prefix = (folder / "t").string();
    setenv("RECOMP_GL_DUMP_TEX", prefix.c_str(), 1);
    rig r;
    const uint8_t texels[16] = {3, 2, 1, 10, 0, 0, 0, 20, 6, 5, 4, 30, 9, 8, 7, 40};
    memcpy(ram(k_tex_a), texels, 16);
    // Put in place before the upload, under exactly the name the dump will choose. Opening the
    // file works and the writing fails, so a check of the opening alone wouldn't notice.
    std::filesystem::create_symlink("/dev/full", prefix + "00_02000000_f06_2x2.bmp");
    vlyn_test::stderr_capture cap;
    const nv2a_gl_tex_stage t = stage(k_tex_a, 0x06, 2, 2);
    // The dump is a side effect: its failure must not cost the draw its texture.
    EXPECT_NE(upload_texture(&t), 0u);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] texture "), 0) << err;
    EXPECT_EQ(count_of(err, "  [GL] could not write " + prefix + "00_02000000_f06_2x2.bmp\n"), 1) << err;
    std::filesystem::remove_all(folder);
}

}  // namespace
