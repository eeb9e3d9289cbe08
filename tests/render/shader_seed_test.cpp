// The built-in shader seed, written at build time from the states a run of
// the test title recorded: the cache's own parser reads it whole, each
// record within the format's limits, every state with one to four recipes;
// and the writer takes a recorded states file into the seed's order, or
// refuses a damaged one.
#include "render/shader_cache_store.h"
#include "render/shader_seed.h"
#include "tests/support/capture.h"
#include "tools/pbuild.h"
#include "tools/sc_records.h"
#include "tools/shader_seed_states.h"
#include "tools/test_title.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ShaderSeed, ParsesWholeAndEveryRecordIsWithinTheFormat) {
    ASSERT_GT(vlyn_shader_seed_len, 0u);
    nv2a_sc::state_store store;
    bool no_memory = true;
    EXPECT_EQ(nv2a_sc::parse_states(vlyn_shader_seed, vlyn_shader_seed_len, store, &no_memory), vlyn_shader_seed_len);
    EXPECT_FALSE(no_memory);
    int kinds[3] = {0, 0, 0};
    for (const nv2a_sc::vertex_entry& v : store.vertices) {
        kinds[v.kind == 1 ? 1 : v.kind == 2 ? 2 : 0]++;
        if (v.kind == 1) {
            EXPECT_TRUE(v.length > 0 && v.length % 16 == 0 && v.length <= 2176) << v.length;
        } else {
            EXPECT_EQ(v.length, 30u);
        }
        EXPECT_EQ(v.id, nv2a_sc::vertex_state_id(v.kind, v.bytes, v.length));
    }
    EXPECT_GE(kinds[1], 1) << "the title draws with transform programs";
    EXPECT_GE(kinds[2], 1) << "and with the fixed-function transform";
    EXPECT_EQ(kinds[0], 0);
    ASSERT_FALSE(store.pixels.empty());
    for (const nv2a_sc::pixel_entry& p : store.pixels) {
        SCOPED_TRACE(p.id);
        EXPECT_NE(p.id, 0u);
        EXPECT_EQ(p.length, 252u);
        EXPECT_GE(store.vertex_index.idx_get(p.vertex_id), 0) << "every state's vertex side comes before it";
        int32_t recipes[8];
        const int n = store.links.get(p.id, recipes, 8);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 4);
    }

    // Handed to a cache as a blob: no message, every state there.
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    c.states_add_blob(vlyn_shader_seed, vlyn_shader_seed_len);
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(c.states_count(), int(store.pixels.size()));
    EXPECT_EQ(c.states_local(), 0);
}

// A recorded file in the order a run notes things (a state's recipe after a
// later state, a state drawn twice, one without a recipe) comes out in the
// seed's order: vertex record once, pixel record, its own links.
TEST(ShaderSeed, TheWriterPutsARecordedFileInTheSeedsOrder) {
    using namespace sc_records;
    const std::string ff(30, '\x03'), words(32, '\x07'), comb(252, '\x01');
    const uint32_t vf = vertex_id(2, ff), vp = vertex_id(1, words);
    const uint32_t opaque = recipe(false, 0xF, 0, 0), blend = recipe(true, 0xF, 0x302, 0x303);
    const std::string recorded = vvs1(2, ff) + vps1(11, vf, comb) + vvs1(1, words) + vps1(12, vp, comb) +
                                 vlb1(11, blend) + vps1(11, vf, comb) + vlb1(11, blend) + vps1(13, vf, comb);
    const std::string want = vvs1(2, ff) + vps1(11, vf, comb) + vlb1(11, blend) + vvs1(1, words) + vps1(12, vp, comb) +
                             vlb1(12, opaque) + vps1(13, vf, comb) + vlb1(13, opaque);
    EXPECT_EQ(title_seed_from_states_file(recorded), want);
}

// A damaged or empty recording fails the build, naming the fault, rather
// than writing a seed that holds less than the title draws.
TEST(ShaderSeed, TheWriterRefusesADamagedRecording) {
    using namespace sc_records;
    const std::string ff(30, '\x03'), comb(252, '\x01');
    const uint32_t vf = vertex_id(2, ff);
    const std::string good = vvs1(2, ff) + vps1(11, vf, comb);
    std::string wrong_id = vvs1(2, ff);
    wrong_id[4] ^= 1;
    struct row {
        const char* name;
        std::string file;
        const char* fault;
    };
    const std::vector<row> rows = {
        {"empty", "", "no state recorded"},
        {"cut short", good.substr(0, good.size() - 1), "a cut record"},
        {"an unknown record", good + "XXXX" + std::string(12, '\0'), "an unknown record"},
        {"a state before its vertex side", vps1(11, vf, comb), "a pixel state before its vertex state"},
        {"a vertex side under a wrong id", wrong_id + vps1(11, vf, comb), "a vertex state under a wrong id"},
        {"program words not whole slots", vvs1(1, std::string(20, '\0')), "out of the format's limits"},
        {"program words past program memory", vvs1(1, std::string(2192, '\0')), "out of the format's limits"},
        {"a short combiner block", vvs1(2, ff) + vps1(11, vf, std::string(251, '\0')), "out of the format's limits"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            title_seed_from_states_file(r.file);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.fault), std::string::npos) << e.what();
        }
    }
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
