// The converted-vertex cache: its hash against a plain reading of the
// hash's definition, the life of an entry (stream, insert, hit, rewrite),
// the index-data forms, the sparse refusal, the budget's eviction order
// with an oversized batch that must leave the cache alone, and the on/off
// decision by environment, one process per row.
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/kelvin_state.h"
#include "gpu/vertex_cache.h"
#include "gpu/vertex_gather.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// ---- the hash, read plainly ----

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull;
uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
uint64_t avalanche(uint64_t acc) {
    acc ^= acc >> 33;
    acc *= P2;
    acc ^= acc >> 29;
    acc *= P3;
    acc ^= acc >> 32;
    return acc;
}
uint64_t reference_hash(const uint8_t* p, size_t n, uint64_t seed) {
    uint64_t lane[4] = {seed + P1 + P2, seed + P2, seed, seed - P1};
    size_t i = 0;
    for (; n - i >= 32; i += 32)
        for (int l = 0; l < 4; l++) lane[l] = rotl(lane[l] + le64(p + i + 8 * l) * P2, 31) * P1;
    uint64_t acc = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18) + n;
    for (; n - i >= 8; i += 8) {
        acc ^= rotl(le64(p + i) * P2, 31) * P1;
        acc = rotl(acc, 27) * P1 + P3;
    }
    for (; i < n; i++) {
        acc ^= p[i] * P3;
        acc = rotl(acc, 11) * P1;
    }
    return avalanche(acc);
}

TEST(VertexHash, MatchesItsDefinitionAtEveryLengthAndAlignment) {
    // Empty input, seed 0: the lanes' convergence alone, unlike XXH64.
    const uint64_t empty = avalanche(rotl(P1 + P2, 1) + rotl(P2, 7) + rotl(0 - P1, 18));
    EXPECT_EQ(vc_hash_plain(nullptr, 0, 0), empty);
    EXPECT_NE(empty, 0xEF46DB3751D8E999ull);  // XXH64 of nothing
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 37 + 11);
    for (size_t length = 0; length <= 100; length++) {
        const uint64_t want = reference_hash(bytes.data() + 8, length, 0x1234);
        for (size_t align = 0; align < 8; align++) {
            std::vector<uint8_t> copy(length + 16);
            if (length) memcpy(copy.data() + align, bytes.data() + 8, length);
            EXPECT_EQ(vc_hash_plain(copy.data() + align, length, 0x1234), want) << length << " at " << align;
            EXPECT_EQ(vc_hash_guest(copy.data() + align, length, 0x1234), want) << length << " at " << align;
        }
    }
    // One flipped bit anywhere changes the value.
    for (size_t bit = 0; bit < 40 * 8; bit += 7) {
        std::vector<uint8_t> flipped(bytes.begin(), bytes.begin() + 40);
        flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_NE(vc_hash_plain(flipped.data(), 40, 0), vc_hash_plain(bytes.data(), 40, 0)) << bit;
    }
    // Values fixed once from the reading above: "abc", 32 and 45 bytes of
    // the pattern, seeded.
    EXPECT_EQ(vc_hash_plain("abc", 3, 0), reference_hash(reinterpret_cast<const uint8_t*>("abc"), 3, 0));
    EXPECT_EQ(vc_hash_plain("abc", 3, 0), 0x500112EEDAE253A9ull);
    EXPECT_EQ(vc_hash_plain(bytes.data(), 32, 0), 0xA926FD50FCB207C6ull);
    EXPECT_EQ(vc_hash_plain(bytes.data(), 45, 0x3C6EF372FE94F82Bull), 0x3DB3822DCFA799C6ull);
}

// ---- the cache ----

// A back end with vertex buffers whose handles count up from 1.
struct cache_rig {
    vlyn_test::recording_gfx rec;
    nv2a_gfx table;
    explicit cache_rig(bool with_draw_indexed = true) {
        rec.shape_gl();
        if (!with_draw_indexed) rec.drop("draw_indexed");
        for (int i = 1; i <= 64; i++) rec.script("vbuf_new", i);
        table = rec.table();
        G = &table;
    }
    ~cache_rig() { G = nullptr; }
    size_t fills() const { return rec.calls_of("vbuf_fill").size(); }
};

constexpr uint32_t k_vertices = 0x02000000;

// Position arrays (float3, stride 12) of vertex v = (v, address / 4096, 0).
vtx_array positions(uint32_t guest) { return {xbox_GetMemoryOffset() + guest, 12, 2, 3, 0}; }
void write_positions(uint32_t guest, uint32_t count) {
    for (uint32_t v = 0; v < count; v++) {
        const float p[3] = {float(v), float(guest / 4096), 0};
        memcpy(xbox_GetMemoryOffset() + guest + 12 * v, p, 12);
    }
}
void run_of(uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) S.indices[i] = first + i;
}

struct prepared {
    uint32_t vbuf;
    int wide, plain;
};
prepared prepare(const vtx_array& a, uint32_t inputs, uint32_t kind, uint32_t outputs) {
    prepared p{};
    p.vbuf = vc_prepare(&a, 1, 4, inputs, kind, outputs, &p.wide, &p.plain);
    return p;
}

void start_cache() {
    gpu_test::space();
    setenv("RECOMP_GL_VCACHE", "1", 1);
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(vc_on(), 1);
}

TEST(VertexCache, StreamThenInsertThenHitThenRewriteInPlace) {
    if (vlyn_test::ran_in_fresh_process()) return;
    cache_rig rig;
    start_cache();
    EXPECT_EQ(g_vc_stream, 1u);
    write_positions(k_vertices, 64);
    const vtx_array a = positions(k_vertices);
    run_of(10, 32);  // 10..41: a plain run needs no index data
    const prepared first = prepare(a, 32, k_quad_none, 32);
    EXPECT_EQ(first.vbuf, g_vc_stream);
    EXPECT_EQ(first.plain, 1);
    EXPECT_EQ(first.wide, 0);
    EXPECT_EQ(g_vc_st[k_vc_stream_uses], 1u);
    const prepared second = prepare(a, 32, k_quad_none, 32);
    EXPECT_EQ(second.vbuf, 2u);
    EXPECT_EQ(g_vc_st[k_vc_inserts], 1u);
    EXPECT_EQ(g_vc_n, 1u);
    EXPECT_EQ(g_vc_held, 32u * 16);
    const size_t fills = rig.fills();
    const prepared third = prepare(a, 32, k_quad_none, 32);
    EXPECT_EQ(third.vbuf, 2u);
    EXPECT_EQ(g_vc_st[k_vc_hits], 1u);
    EXPECT_EQ(rig.fills(), fills);  // a hit uploads nothing
    EXPECT_EQ(g_vc_st[k_vc_vertices_converted], 64u);
    // The game rewrites a vertex in place: the same buffer is refilled.
    const float moved = 99.0f;
    memcpy(xbox_GetMemoryOffset() + k_vertices + 12 * 20, &moved, 4);
    const prepared fourth = prepare(a, 32, k_quad_none, 32);
    EXPECT_EQ(fourth.vbuf, 2u);
    EXPECT_EQ(g_vc_st[k_vc_rewrites], 1u);
    EXPECT_EQ(g_vc_n, 1u);
    const std::vector<vlyn_test::gfx_call> f = rig.rec.calls_of("vbuf_fill");
    ASSERT_EQ(f.size(), fills + 1);
    EXPECT_EQ(f.back().args, (std::vector<double>{2, 1, 32 * 16, 0, 0}));
    // The converted data holds the new value at slot 20 - 10.
    EXPECT_EQ(reinterpret_cast<const float*>(g_vc_buf)[10 * 4], 99.0f);
}

TEST(VertexCache, IndexDataFormsAndTheSparseRefusal) {
    if (vlyn_test::ran_in_fresh_process()) return;
    cache_rig rig;
    start_cache();
    write_positions(k_vertices, 70000);
    const vtx_array a = positions(k_vertices);
    // The same run as quads is never plain: 16-bit index data, relative.
    run_of(10, 32);
    prepared p = prepare(a, 32, k_quad_list, 48);
    EXPECT_EQ(p.plain, 0);
    EXPECT_EQ(p.wide, 0);
    uint16_t first_six[6];
    memcpy(first_six, g_vc_buf + 16 * 32, sizeof first_six);
    EXPECT_EQ(std::vector<uint16_t>(first_six, first_six + 6), (std::vector<uint16_t>{0, 1, 2, 2, 3, 0}));
    EXPECT_EQ(rig.rec.calls_of("vbuf_fill").back().args, (std::vector<double>{1, 1, 32 * 16, 1, 48 * 2}));
    // A reversed run is not plain either.
    for (uint32_t i = 0; i < 32; i++) S.indices[i] = 41 - i;
    EXPECT_EQ(prepare(a, 32, k_quad_none, 32).plain, 0);
    // 65536 vertices keep 16-bit indices, 65537 need 32.
    struct wide_row {
        uint32_t span;
        int wide;
    };
    for (const wide_row w : {wide_row{65536, 0}, wide_row{65537, 1}}) {
        for (uint32_t i = 0; i < w.span; i++) S.indices[i] = w.span - 1 - i;
        p = prepare(a, w.span, k_quad_none, w.span);
        EXPECT_NE(p.vbuf, 0u);
        EXPECT_EQ(p.wide, w.wide) << w.span;
    }
    // Indices 0 and 5000 among 40 outputs: 5001 > 2 x 40 + 64.
    run_of(0, 40);
    S.indices[39] = 5000;
    EXPECT_EQ(prepare(a, 40, k_quad_none, 40).vbuf, 0u);
    S.indices[39] = 143;  // 144 = 2 x 40 + 64: still dense enough
    EXPECT_NE(prepare(a, 40, k_quad_none, 40).vbuf, 0u);
    // An array whose range leaves guest memory is never hashed.
    const vtx_array outside = {xbox_GetMemoryOffset() + 0x00100000, 0xFFFFFF, 2, 4, 0};
    run_of(0xFFFFFFD0, 40);
    EXPECT_EQ(vc_prepare(&outside, 1, 4, 40, k_quad_none, 40, &p.wide, &p.plain), 0u);
}

TEST(VertexCache, TheBudgetEvictsTheOldestAndAnOversizedBatchStreams) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_VCACHE_MB", "1", 1);
    cache_rig rig;
    start_cache();
    EXPECT_EQ(g_vc_budget, 1u << 20);
    // Four batches of 20000 vertices, 320000 bytes each: three fit.
    const uint32_t n = 20000;
    uint32_t handle[4];
    run_of(0, n);
    for (int b = 0; b < 4; b++) {
        const uint32_t at = k_vertices + uint32_t(b) * 0x100000;
        write_positions(at, n);
        prepare(positions(at), n, k_quad_none, n);
        handle[b] = prepare(positions(at), n, k_quad_none, n).vbuf;
        EXPECT_NE(handle[b], g_vc_stream) << b;
    }
    EXPECT_EQ(g_vc_n, 3u);
    EXPECT_EQ(g_vc_st[k_vc_evictions], 1u);
    ASSERT_EQ(rig.rec.calls_of("vbuf_free").size(), 1u);
    EXPECT_EQ(rig.rec.calls_of("vbuf_free")[0].args[0], double(handle[0]));  // the oldest went
    // Batch 1 is used again, so batch 2 becomes the oldest.
    EXPECT_EQ(prepare(positions(k_vertices + 0x100000), n, k_quad_none, n).vbuf, handle[1]);
    // 70000 vertices need 1.12 MB: above the whole budget, the batch streams
    // on its second miss too and no entry is evicted for it.
    const uint32_t big = 70000;
    write_positions(k_vertices + 0x800000, big);
    run_of(0, big);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(prepare(positions(k_vertices + 0x800000), big, k_quad_none, big).vbuf, g_vc_stream);
    EXPECT_EQ(g_vc_n, 3u);
    EXPECT_EQ(g_vc_st[k_vc_evictions], 1u);
    // A fifth batch that fits evicts exactly one: batch 2, the oldest now.
    run_of(0, n);
    write_positions(k_vertices + 0x400000, n);
    prepare(positions(k_vertices + 0x400000), n, k_quad_none, n);
    EXPECT_NE(prepare(positions(k_vertices + 0x400000), n, k_quad_none, n).vbuf, g_vc_stream);
    ASSERT_EQ(rig.rec.calls_of("vbuf_free").size(), 2u);
    EXPECT_EQ(rig.rec.calls_of("vbuf_free")[1].args[0], double(handle[2]));
    EXPECT_LE(g_vc_held, g_vc_budget);
}

TEST(VertexCache, VerifiedEntriesAgreeAndARewriteBehindTheirBackIsReported) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_VCACHE_VERIFY", "1", 1);
    cache_rig rig;
    start_cache();
    write_positions(k_vertices, 64);
    const vtx_array a = positions(k_vertices);
    run_of(0, 48);
    vlyn_test::stderr_capture log;
    prepare(a, 48, k_quad_list, 72);
    prepare(a, 48, k_quad_list, 72);
    ASSERT_NE(g_vc[0].verify_copy, nullptr);
    EXPECT_EQ(vc_verify(&a, 1, 4, k_quad_list, 72, g_vc[0].verify_copy, 48 * 16, 0, 0, "found"), 1);
    const float moved = -5.0f;
    memcpy(xbox_GetMemoryOffset() + k_vertices + 12 * 2, &moved, 4);
    S.draws = 77;
    EXPECT_EQ(vc_verify(&a, 1, 4, k_quad_list, 72, g_vc[0].verify_copy, 48 * 16, 0, 0, "found"), 0);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        log.finish(),
        {"[VCVERIFY] found: draw 77, vertex 2 of 72 (index 2) is not what the title's memory holds now"}));
}

// The running count comes every 50000th check, wherever the checks came
// from, and counts the differences since the start.
TEST(VertexCache, VerifyCountsItsChecksEveryFiftyThousand) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_VCACHE_VERIFY", "1", 1);
    cache_rig rig;
    start_cache();
    write_positions(k_vertices, 64);
    const vtx_array a = positions(k_vertices);
    run_of(0, 48);
    // Each miss checks its new data: two checks before the loops.
    prepare(a, 48, k_quad_list, 72);
    prepare(a, 48, k_quad_list, 72);
    ASSERT_NE(g_vc[0].verify_copy, nullptr);
    const uint8_t* copy = g_vc[0].verify_copy;
    const auto checks = [&](uint32_t n) {
        vlyn_test::stderr_capture log;
        for (uint32_t i = 0; i < n; i++) vc_verify(&a, 1, 4, k_quad_list, 72, copy, 48 * 16, 0, 0, "found");
        return log.finish();
    };
    EXPECT_EQ(checks(50000), "[VCVERIFY] 50000 draws checked, 0 differed\n");
    // One vertex moved behind the entry's back: every check differs from
    // here on, only the first 20 of them said.
    const float moved = -5.0f;
    memcpy(xbox_GetMemoryOffset() + k_vertices + 12 * 2, &moved, 4);
    const std::string log = checks(50000);
    EXPECT_EQ(count_of(log, "[VCVERIFY] found: draw "), 20) << log;
    // The 100000th check is the 49998th of the second loop to differ.
    EXPECT_NE(log.find("[VCVERIFY] 100000 draws checked, 49998 differed\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "draws checked"), 1) << log;
}

TEST(VertexCache, InterleavedArraysAreHashedOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    cache_rig rig;
    start_cache();
    // Position and colour share one 16-byte vertex.
    uint8_t* base = xbox_GetMemoryOffset();
    const vtx_array a[2] = {{base + k_vertices, 16, 2, 3, 0}, {base + k_vertices + 12, 16, 0, 4, 3}};
    run_of(0, 32);
    const uint64_t before = g_vc_st[k_vc_bytes_hashed];
    int wide = 0, plain = 0;
    EXPECT_NE(vc_prepare(a, 2, 8, 32, k_quad_none, 32, &wide, &plain), 0u);
    EXPECT_EQ(g_vc_st[k_vc_bytes_hashed] - before, 32u * 16);
    // Different strides are two ranges.
    const vtx_array b[2] = {{base + k_vertices, 16, 2, 3, 0}, {base + k_vertices + 12, 8, 0, 4, 3}};
    const uint64_t again = g_vc_st[k_vc_bytes_hashed];
    EXPECT_NE(vc_prepare(b, 2, 8, 32, k_quad_none, 32, &wide, &plain), 0u);
    EXPECT_EQ(g_vc_st[k_vc_bytes_hashed] - again, (31u * 16 + 12) + (31u * 8 + 4));
}

TEST(VertexCache, OnlyLargeIndexedBatchesGoThroughItAndTheUploadFollows) {
    if (vlyn_test::ran_in_fresh_process()) return;
    cache_rig rig;
    start_cache();
    write_positions(k_vertices, 64);
    memset(S.arrays, 0, sizeof S.arrays);
    S.arrays[0] = {k_vertices, 2, 3, 12, 0, 0};
    struct row {
        bool inline_batch, flat_2d;
        uint32_t draw_count;
        bool cached;
    };
    const row rows[] = {
        {false, false, 32, true},
        {false, false, 31, false},  // small batches are converted
        {false, true, 48, false},   // a flat 2D candidate needs its converted positions
        {true, false, 48, false},   // inline data is converted every time
    };
    for (const row& r : rows) {
        run_of(0, r.draw_count);
        S.inline_count = r.inline_batch ? 64 * 3 : 0;
        S.arrays[0].offset = r.inline_batch ? 0 : k_vertices;
        nv2a_gathered g;
        nv2a_gather(0x0001, r.inline_batch, &g);
        const uint64_t bypass = g_vc_st[k_vc_bypass];
        const size_t binds = rig.rec.calls_of("vbuf_bind").size(), sent = rig.rec.calls_of("vertices").size();
        nv2a_vertex_batch b;
        ASSERT_EQ(nv2a_vertex_stage(g, r.inline_batch, r.flat_2d, r.draw_count, k_quad_none, r.draw_count, &b),
                  k_vertices_ready);
        nv2a_vertex_upload(g, b, r.draw_count);
        EXPECT_EQ(b.vbuf != 0, r.cached) << r.draw_count;
        EXPECT_EQ(g_vc_st[k_vc_bypass] - bypass, r.cached ? 0u : 1u) << r.draw_count;
        EXPECT_EQ(rig.rec.calls_of("vbuf_bind").size() - binds, r.cached ? 1u : 0u);
        EXPECT_EQ(rig.rec.calls_of("vertices").size() - sent, r.cached ? 0u : 1u);
        if (r.cached) {
            EXPECT_EQ(b.consecutive, 1);
        }
    }
    S.inline_count = 0;
}

// ---- the decision ----

TEST(VertexCache, OnOrOffByTheEnvironmentOneProcessPerRow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        std::vector<std::pair<const char*, const char*>> env;
        bool draw_indexed;
        int on;
        const char* line;
    };
    const row rows[] = {
        {{}, true, 1, "  [GL] vertex cache: on, up to 128 MB"},
        {{{"RECOMP_GL_SCALE", "2"}}, true, 1, "  [GL] vertex cache: on, up to 128 MB"},
        {{{"RECOMP_GL_NOCULL", "1"}},
         true,
         0,
         "  [GL] vertex cache: off while RECOMP_GL_NOCULL is set (it reads converted vertices back)"},
        {{{"RECOMP_GL_VCACHE", "1"}, {"RECOMP_GL_NOCULL", "1"}}, true, 1, "  [GL] vertex cache: on, up to 128 MB"},
        {{{"RECOMP_GL_VCACHE", "0"}}, true, 0, "  [GL] vertex cache: off"},
        {{{"RECOMP_GL_VCACHE_MB", "3"}}, true, 1, "  [GL] vertex cache: on, up to 3 MB"},
        {{}, false, 0, "  [GL] vertex cache: off"},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 30000;
        o.body = [&r]() -> int {
            std::vector<std::string> ours;
            for (char** e = environ; *e; e++)
                if (strncmp(*e, "RECOMP_GL_", 10) == 0) ours.push_back(std::string(*e).substr(0, strcspn(*e, "=")));
            for (const std::string& name : ours) unsetenv(name.c_str());
            for (const auto& [k, v] : r.env) setenv(k, v, 1);
            cache_rig rig(r.draw_indexed);
            return vc_on() == 1 ? 11 : 10;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, r.on ? 11 : 10) << r.line << "\n" << c.err;
        EXPECT_TRUE(vlyn_test::lines_in_order(c.err, {r.line}));
    }
}

}  // namespace
