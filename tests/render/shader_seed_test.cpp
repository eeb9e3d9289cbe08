// The built-in shader seed, written at build time from the test title's
// states: the cache's own parser reads it whole, to the writer's counts,
// and each state's bytes are the title's program assembled again, its
// fixed-function and combiner blocks and its recipes.
#include "render/shader_cache_store.h"
#include "render/shader_seed.h"
#include "tests/support/capture.h"
#include "tools/pbuild.h"
#include "tools/shader_seed_states.h"
#include "tools/test_title.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ShaderSeed, ParsesWholeToItsOwnCountsAndRebuildsTheTitlesStates) {
    const std::vector<seed_state> states = title_seed_states();
    const seed_counts counts = title_seed_counts(states);
    ASSERT_GT(vlyn_shader_seed_len, 0u);
    nv2a_sc::state_store store;
    bool no_memory = true;
    EXPECT_EQ(nv2a_sc::parse_states(vlyn_shader_seed, vlyn_shader_seed_len, store, &no_memory), vlyn_shader_seed_len);
    EXPECT_FALSE(no_memory);
    EXPECT_EQ(int(store.vertices.size()), counts.vertices);
    EXPECT_EQ(int(store.pixels.size()), counts.pixels);
    EXPECT_EQ(int(store.links.list.size()), counts.links);
    int kinds[3] = {0, 0, 0};
    for (const nv2a_sc::vertex_entry& v : store.vertices) kinds[v.kind == 1 ? 1 : v.kind == 2 ? 2 : 0]++;
    EXPECT_GE(kinds[1], 2);
    EXPECT_GE(kinds[2], 2);
    EXPECT_EQ(kinds[0], 0);

    ASSERT_EQ(store.pixels.size(), states.size());
    for (size_t i = 0; i < states.size(); i++) {
        SCOPED_TRACE(i);
        const seed_state& s = states[i];
        const nv2a_sc::pixel_entry& p = store.pixels[i];
        EXPECT_EQ(p.id, s.state_id);
        ASSERT_EQ(p.length, 252u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.bytes), p.length), s.combiner_bytes);
        const int32_t v = store.vertex_index.idx_get(p.vertex_id);
        ASSERT_GE(v, 0) << "every state's vertex side comes before it";
        const nv2a_sc::vertex_entry& ve = store.vertices[size_t(v)];
        EXPECT_EQ(ve.kind, s.kind);
        const std::string vertex(reinterpret_cast<const char*>(ve.bytes), ve.length);
        if (s.kind == 1) {
            std::vector<uint32_t> words;
            std::string error;
            ASSERT_TRUE(vpasm(s.program_text, &words, &error)) << error;
            std::string bytes;
            for (uint32_t w : words)
                for (int b = 0; b < 4; b++) bytes += char(w >> (8 * b));
            EXPECT_EQ(vertex, bytes);
            EXPECT_TRUE(ve.length > 0 && ve.length % 16 == 0 && ve.length <= 2176);
        } else {
            EXPECT_EQ(ve.length, 30u);
            EXPECT_EQ(vertex, s.vertex_bytes);
        }
        EXPECT_EQ(ve.id, nv2a_sc::vertex_state_id(ve.kind, ve.bytes, ve.length));
        int32_t recipes[8];
        const int n = store.links.get(p.id, recipes, 8);
        ASSERT_EQ(n, int(s.recipes.size()));
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 4);
        for (int r = 0; r < n; r++) EXPECT_EQ(uint32_t(recipes[r]), s.recipes[size_t(r)]);
    }

    // Handed to a cache as a blob: no message, every state there.
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    c.states_add_blob(vlyn_shader_seed, vlyn_shader_seed_len);
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(c.states_count(), counts.pixels);
    EXPECT_EQ(c.states_local(), 0);
}

// The words a push buffer sends to one method range, walked header by
// header over the control words (jumps, calls, returns).
std::vector<uint32_t> words_sent_to(const pb_stream& stream, uint32_t method) {
    std::vector<uint32_t> out;
    const std::vector<uint32_t>& w = stream.words;
    for (size_t i = 0; i < w.size();) {
        const uint32_t h = w[i++];
        if (h == k_pb_return || (h & 0xE0000003) == 0x20000000 || (h & 3) != 0) continue;
        const uint32_t count = (h >> 18) & 0x7FF;
        if ((h & 0xE0000000) == 0 && (h & 0x1FFC) == method)
            out.insert(out.end(), w.begin() + long(i), w.begin() + long(i + count));
        i += count;
    }
    return out;
}

// The transform program the batches scene loads, word for word as the
// scene's own push buffer carries it, is one of the seed's programs, and
// a state pairs it with a recipe.
TEST(ShaderSeed, HoldsTheBatchesScenesOwnTransformProgram) {
    const std::vector<uint32_t> words = words_sent_to(test_batches_scene(), 0x0B00);
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(words.size() % 4, 0u);
    std::string program;
    for (uint32_t v : words)
        for (int b = 0; b < 4; b++) program += char(v >> (8 * b));

    nv2a_sc::state_store store;
    ASSERT_EQ(nv2a_sc::parse_states(vlyn_shader_seed, vlyn_shader_seed_len, store, nullptr), vlyn_shader_seed_len);
    const uint32_t id = nv2a_sc::vertex_state_id(1, reinterpret_cast<const uint8_t*>(program.data()), program.size());
    const int32_t v = store.vertex_index.idx_get(id);
    ASSERT_GE(v, 0) << "the scene's program is not in the seed";
    const nv2a_sc::vertex_entry& ve = store.vertices[size_t(v)];
    EXPECT_EQ(ve.kind, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ve.bytes), ve.length), program);
    int paired = 0;
    for (const nv2a_sc::pixel_entry& p : store.pixels) {
        if (p.vertex_id != id) continue;
        int32_t recipes[4];
        EXPECT_GE(store.links.get(p.id, recipes, 4), 1);
        paired++;
    }
    EXPECT_GE(paired, 1);
}

}  // namespace
