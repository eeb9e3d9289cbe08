// The shader cache's start when the back end comes up, against the real
// cache and emitters in a temporary save folder: each run is a child
// process, as each start of the program is. A first run translates every
// state and writes the marker; a second translates nothing; a new local
// state is translated alone; changed seeds, a damaged marker or an emptied
// program cache translate everything again; switched off, nothing.
#include "gpu/backend_choice.h"
#include "gpu/nv2a_hooks.h"
#include "render/shader_services.h"
#include "tests/render/shader_cache_records.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sc_test;

// A fixed-function state (30 bytes, attribute mask first) with an all-zero
// combiner block: one state record pair.
std::string ff_state(uint16_t attr_mask, uint32_t state_id) {
    std::string ff(30, '\0');
    ff[0] = char(attr_mask & 0xFF);
    ff[1] = char(attr_mask >> 8);
    return vvs1(2, ff) + vps1(state_id, vertex_id(2, ff), std::string(252, '\0'));
}

// The built-in seed of these tests: three states, one with a recipe.
const std::string k_seed =
    ff_state(0x0001, 101) + ff_state(0x0009, 102) + ff_state(0x0019, 103) + vlb1(102, recipe(true, 0xF, 0x302, 0x303));

struct run_result {
    std::string err;
    std::vector<std::string> cache_open;  // "folder|tag" of each call
};

// One start of the program: G a recording table in the OpenGL shape, the
// real shader services, the seed handed over, shader_cache_start.
run_result run(const std::vector<std::pair<const char*, const char*>>& env, const std::string& seed = k_seed) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [&] {
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        vlyn_test::recording_gfx rec;
        rec.shape_gl();
        G = &rec.table();
        nv2a_shader_services services{};
        nv2a_render_fill_shader_services(&services);
        nv2a_set_shader_services(&services);
        nv2a_set_shader_seed(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        shader_cache_start();
        for (const vlyn_test::gfx_call& c : rec.calls_of("cache_open")) printf("%s\n", c.text.c_str());
        return 0;
    };
    const vlyn_test::child_result c = vlyn_test::run_child(o);
    run_result r{c.err, {}};
    size_t at = 0;
    for (size_t nl; (nl = c.out.find('\n', at)) != std::string::npos; at = nl + 1)
        r.cache_open.push_back(c.out.substr(at, nl - at));
    return r;
}

// The summary of a run that translated: count, local, translated, tag,
// programs new, and whether some could not be.
struct summary {
    bool found = false;
    int count = 0, local = 0, translated = 0, added = 0;
    std::string tag;
    bool some_failed = false;
};
summary summary_of(const std::string& err) {
    static const std::regex k_line(
        R"(  \[SHADERS\] states: (\d+) \((\d+) from this machine, the rest carried in the engine\); (\d+) translated )"
        R"(for (\S+) in \d+ ms: (-?\d+) programs new to its cache( \(some could not be: another engine's\))?\n)");
    std::smatch m;
    summary s;
    if (!std::regex_search(err, m, k_line)) return s;
    s.found = true;
    s.count = std::stoi(m[1]);
    s.local = std::stoi(m[2]);
    s.translated = std::stoi(m[3]);
    s.tag = m[4];
    s.added = std::stoi(m[5]);
    s.some_failed = m[6].matched;
    return s;
}

class CacheStart : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = vlyn_test::make_temp_folder("vlyn_cache_start");
        env_ = {{"VLYN_SAVE_DIR", root_.c_str()}};
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path shaders() const { return root_ / "shaders"; }
    fs::path marker(const std::string& tag) const { return shaders() / ("states-" + tag + ".done"); }

    fs::path root_;
    std::vector<std::pair<const char*, const char*>> env_;
};

TEST_F(CacheStart, TranslatesOnceThenOnlyWhatIsNew) {
    const run_result first = run(env_);
    const summary s1 = summary_of(first.err);
    ASSERT_TRUE(s1.found) << first.err;
    EXPECT_EQ(s1.count, 3);
    EXPECT_EQ(s1.local, 0);
    EXPECT_EQ(s1.translated, 3);
    EXPECT_EQ(s1.added, 3);
    EXPECT_FALSE(s1.some_failed);
    EXPECT_TRUE(std::regex_match(s1.tag, std::regex("opengl-[0-9A-F]{8}"))) << s1.tag;
    ASSERT_EQ(first.cache_open, (std::vector<std::string>{shaders().string() + "|" + s1.tag}));
    const std::string marker1 = bytes_of(marker(s1.tag));
    EXPECT_TRUE(std::regex_match(marker1, std::regex("[0-9A-F]{8}:" + std::to_string(k_seed.size()) + " 0\n")))
        << marker1;
    EXPECT_EQ(count_records(bytes_of(shaders() / ("recipes-" + s1.tag + ".dat")), "VNR1"), 1);
    const std::string programs = bytes_of(shaders() / ("programs-" + s1.tag + ".dat"));

    // The same seeds, no new state: nothing translated.
    const run_result second = run(env_);
    EXPECT_EQ(
        count_of(second.err, "  [SHADERS] states: 3 (0 from this machine), translated for " + s1.tag + " already\n"), 1)
        << second.err;
    EXPECT_FALSE(summary_of(second.err).found);
    EXPECT_EQ(bytes_of(shaders() / ("programs-" + s1.tag + ".dat")), programs);
    EXPECT_EQ(second.cache_open, first.cache_open);

    // One state recorded on this machine since: that one alone.
    {
        std::ofstream out(shaders() / "states-v1.dat", std::ios::binary | std::ios::app);
        out << ff_state(0x0003, 201);
    }
    const summary s3 = summary_of(run(env_).err);
    ASSERT_TRUE(s3.found);
    EXPECT_EQ(s3.count, 4);
    EXPECT_EQ(s3.local, 1);
    EXPECT_EQ(s3.translated, 1);
    EXPECT_EQ(s3.added, 1);
    EXPECT_EQ(bytes_of(marker(s1.tag)), marker1.substr(0, marker1.size() - 2) + "1\n");
    EXPECT_FALSE(summary_of(run(env_).err).found) << "translated already";
}

// Whatever leaves the marker's claim unprovable translates every state.
TEST_F(CacheStart, ChangedSeedsADamagedMarkerOrAnEmptiedCacheTranslateAll) {
    const summary s0 = summary_of(run(env_).err);
    ASSERT_TRUE(s0.found);
    const fs::path seed_file = root_ / "extra.seed";
    write_bytes(seed_file, ff_state(0x0007, 301));
    auto with_file = env_;
    with_file.push_back({"VLYN_SHADER_SEED", seed_file.c_str()});
    auto without_seed = env_;
    without_seed.push_back({"RECOMP_SHADER_SEED", "0"});
    using env_list = std::vector<std::pair<const char*, const char*>>;
    struct row {
        const char* what;
        env_list settle;  // the run before, whose marker the change meets
        std::function<void()> change;
        env_list env;
        int count, translated;
    };
    const row rows[] = {
        {"an extra seed file", env_, [] {}, with_file, 4, 4},
        {"the file changed", with_file, [&] { write_bytes(seed_file, ff_state(0x000F, 302)); }, with_file, 4, 4},
        {"the built-in seed left out", env_, [] {}, without_seed, 0, 0},
        {"a garbage marker", env_, [&] { write_bytes(marker(s0.tag), "\x01\x02 garbage"); }, env_, 3, 3},
        {"a count above the local ones", env_,
         [&] {
             const std::string m = bytes_of(marker(s0.tag));
             write_bytes(marker(s0.tag), m.substr(0, m.find(' ')) + " 9\n");
         },
         env_, 3, 3},
        {"the program cache emptied", env_, [&] { fs::remove(shaders() / ("programs-" + s0.tag + ".dat")); }, env_, 3,
         3},
    };
    for (const row& r : rows) {
        run(r.settle);
        ASSERT_FALSE(summary_of(run(r.settle).err).found) << r.what << ": settled";
        r.change();
        const run_result out = run(r.env);
        const summary s = summary_of(out.err);
        ASSERT_TRUE(s.found) << r.what << "\n" << out.err;
        EXPECT_EQ(s.count, r.count) << r.what;
        EXPECT_EQ(s.translated, r.translated) << r.what;
        EXPECT_FALSE(summary_of(run(r.env).err).found) << r.what << ": the next run has nothing to do";
    }
}

TEST_F(CacheStart, SwitchedOffOrWithoutASaveFolderNothingHappens) {
    const std::vector<std::vector<std::pair<const char*, const char*>>> envs = {
        {env_[0], {"RECOMP_SHADER_CACHE", "0"}},
        {env_[0], {"RECOMP_SHADER_CACHE", "0x0"}},
        {{"VLYN_SAVE_DIR", ""}},
        {{"VLYN_SAVE_DIR", nullptr}},
    };
    for (const auto& env : envs) {
        const run_result r = run(env);
        EXPECT_EQ(r.err, "") << env[0].second;
        EXPECT_TRUE(r.cache_open.empty());
        EXPECT_FALSE(fs::exists(shaders()));
    }
    // Switched on by a number other than 0.
    const run_result on = run({env_[0], {"RECOMP_SHADER_CACHE", "2"}});
    EXPECT_TRUE(summary_of(on.err).found) << on.err;
}

// A transform program longer than program memory cannot be built: counted
// as read, named in the summary.
TEST_F(CacheStart, AStateThatCannotBeBuiltIsNamed) {
    std::string words(0x890, '\0');
    const std::string seed = k_seed + vvs1(1, words) + vps1(401, vertex_id(1, words), std::string(252, '\0'));
    const summary s = summary_of(run(env_, seed).err);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.translated, 4) << "read, though not built";
    EXPECT_EQ(s.added, 3);
    EXPECT_TRUE(s.some_failed);
}

// A transform program is replayed when it writes the position, as program
// selection draws with it; whether its last slot has the final bit does
// not decide.
TEST_F(CacheStart, AProgramIsReplayedWhenItWritesThePosition) {
    struct row {
        const char* name;
        const char* program;
        bool built;
    };
    const row rows[] = {
        {"final bit and the position", "MOV oPos, v0; MOV oD0, v3 END", true},
        {"final bit without the position", "MOV oD0, v3; MOV oT0, v9 END", false},
        {"the position without a final bit", "MOV oPos, v0; MOV oD0, v3", true},
        {"neither", "MOV oD0, v3; MOV oT0, v9", false},
    };
    for (const row& r : rows) {
        std::vector<uint32_t> words;
        std::string error;
        ASSERT_TRUE(vpasm(r.program, &words, &error)) << r.name << ": " << error;
        std::string bytes;
        for (uint32_t w : words) bytes += le(w, 4);
        const std::string seed = k_seed + vvs1(1, bytes) + vps1(401, vertex_id(1, bytes), std::string(252, '\0'));
        fs::remove_all(shaders());
        const summary s = summary_of(run(env_, seed).err);
        ASSERT_TRUE(s.found) << r.name;
        EXPECT_EQ(s.translated, 4) << r.name;
        EXPECT_EQ(s.added, r.built ? 4 : 3) << r.name;
        EXPECT_EQ(s.some_failed, !r.built) << r.name;
    }
}

}  // namespace
