// The shader cache's start when the back end comes up, against the real
// cache and emitters in a temporary save folder: each run is a child
// process, as each start of the program is. A first run translates every
// state and writes the marker; a second translates nothing; a new local
// state is translated alone; changed seeds, a damaged marker or an emptied
// program cache translate everything again; switched off, nothing.
#include "gpu/backend_choice.h"
#include "gpu/nv2a_hooks.h"
#include "render/shader_cache.h"
#include "render/shader_services.h"
#include "tests/render/shader_cache_records.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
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
    std::vector<std::string> order;       // "open" and "idle BUDGET" in the order called
};

// What a start does besides: before the start (in the child), and after
// it, as the back end and the draws would (a compiled program kept, a state
// noted).
struct run_extras {
    std::function<bool()> before;
    bool after = false;
    std::vector<double> idle_answers;  // what the back end's cache_idle answers, in turn
};
const char k_driver[] = "tests|llvmpipe|1";

// One start of the program: G a recording table in the OpenGL shape, the
// real shader services, the seed handed over, shader_cache_start.
run_result run(const std::vector<std::pair<const char*, const char*>>& env, const std::string& seed = k_seed,
               const run_extras& extras = {}) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [&] {
        if (extras.before && !extras.before()) return 125;
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        vlyn_test::recording_gfx rec;
        rec.shape_gl();
        for (double a : extras.idle_answers) rec.script("cache_idle", a);
        G = &rec.table();
        nv2a_shader_services services{};
        nv2a_render_fill_shader_services(&services);
        nv2a_set_shader_services(&services);
        nv2a_set_shader_seed(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        shader_cache_start();
        if (extras.after) {
            nv2a_sc_bin_open(k_driver);
            nv2a_sc_bin_put(7, "blob", 4, 1);
            const std::string ff(30, '\x05'), combiners(252, '\0');
            nv2a_sc_state_note(901, 2, reinterpret_cast<const uint8_t*>(ff.data()), 30,
                               reinterpret_cast<const uint8_t*>(combiners.data()), 252);
        }
        for (const vlyn_test::gfx_call& c : rec.calls()) {
            if (c.slot == "cache_open") printf("%s\n", c.text.c_str());
            if (c.slot == "cache_idle") printf("idle %g\n", c.args.empty() ? -1.0 : c.args[0]);
        }
        return 0;
    };
    const vlyn_test::child_result c = vlyn_test::run_child(o);
    EXPECT_FALSE(c.timed_out) << "the start hung";
    EXPECT_EQ(c.status, 0) << c.err;
    run_result r{c.err, {}, {}};
    size_t at = 0;
    for (size_t nl; (nl = c.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = c.out.substr(at, nl - at);
        const bool idle = line.rfind("idle ", 0) == 0;
        if (!idle) r.cache_open.push_back(line);
        r.order.push_back(idle ? line : "open");
    }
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

// What the cache holds is built as soon as the back end has opened it, not
// at the first present: a title may draw before it first presents. The
// back end is asked until it has nothing left, however many that takes.
TEST_F(CacheStart, BuildsAheadRightAfterOpeningUntilNothingIsLeft) {
    run_extras extras;
    extras.idle_answers = {5, 2, 0, 7};
    const run_result r = run(env_, k_seed, extras);
    ASSERT_TRUE(summary_of(r.err).found) << r.err;
    EXPECT_EQ(r.order, (std::vector<std::string>{"open", "idle 6", "idle 6", "idle 6"}));

    // Nothing to build: one question, and no more.
    fs::remove_all(shaders());
    const run_result empty = run(env_);
    EXPECT_EQ(empty.order, (std::vector<std::string>{"open", "idle 6"}));

    // Switched off: neither opened nor built.
    const run_result off = run({env_[0], {"RECOMP_SHADER_CACHE", "0"}}, k_seed, extras);
    EXPECT_TRUE(off.order.empty());
}

// A programs file cut part-way (a run stopped in the middle of a record)
// while the marker still says everything was translated: the start drops
// the damaged tail and translates every state again, so the programs the
// cut took are in the cache before any draw asks for them.
TEST_F(CacheStart, AProgramsFileCutPartWayIsMadeWholeAgainAtTheNextStart) {
    const summary first = summary_of(run(env_).err);
    ASSERT_TRUE(first.found);
    const fs::path programs = shaders() / ("programs-" + first.tag + ".dat");
    const std::string whole = bytes_of(programs);
    ASSERT_EQ(count_records(whole, "VNP1"), 3);
    fs::resize_file(programs, whole.size() - 5);
    const run_result next = run(env_);
    const summary s = summary_of(next.err);
    ASSERT_TRUE(s.found) << next.err;
    EXPECT_EQ(s.translated, 3);
    EXPECT_EQ(s.added, 1) << "the program the cut took";
    EXPECT_EQ(count_records(bytes_of(programs), "VNP1"), 3);
    EXPECT_FALSE(summary_of(run(env_).err).found) << "and the marker holds again";
}

// Whatever stands in place of one of the cache's files: a link to a file
// outside the save folder, a link to nothing, a FIFO, a folder. The file
// outside keeps its bytes, nothing is made outside, the start does not wait
// on the FIFO, and a record file that cannot be had is named.
TEST_F(CacheStart, HostileEntriesInTheCacheFolderLeaveEverythingOutsideAlone) {
    // The tag and the binaries file's driver part, from a start elsewhere.
    const fs::path scratch = vlyn_test::make_temp_folder("vlyn_cache_tag");
    const summary s0 = summary_of(run({{"VLYN_SAVE_DIR", scratch.c_str()}}).err);
    fs::remove_all(scratch);
    ASSERT_TRUE(s0.found);
    const uint64_t h = fnv64(k_driver);
    char driver[16];
    snprintf(driver, sizeof driver, "%08X", unsigned(uint32_t(h) ^ uint32_t(h >> 32)));
    const std::string outside_bytes(121, 'o');
    struct file_row {
        std::string name;
        bool record_file;  // refused with its "cannot write" line
    };
    const file_row files[] = {
        {"programs-" + s0.tag + ".dat", true},
        {"recipes-" + s0.tag + ".dat", true},
        {"binaries-" + s0.tag + "-" + driver + ".dat", true},
        {"states-v1.dat", true},
        {"states-" + s0.tag + ".done", false},
        {"states-" + s0.tag + ".done.tmp", false},
    };
    enum kind { link_outside, dangling, fifo, folder };
    for (const file_row& f : files) {
        for (const kind k : {link_outside, dangling, fifo, folder}) {
            SCOPED_TRACE(f.name + (k == link_outside ? ": a link outside"
                                   : k == dangling   ? ": a dangling link"
                                   : k == fifo       ? ": a FIFO"
                                                     : ": a folder"));
            fs::remove_all(root_);
            fs::create_directories(shaders());
            const fs::path outside = vlyn_test::make_temp_folder("vlyn_cache_outside");
            const fs::path target = outside / "target.txt";
            const fs::path entry = shaders() / f.name;
            if (k == link_outside) {
                write_bytes(target, outside_bytes);
                fs::create_symlink(target, entry);
            } else if (k == dangling) {
                fs::create_symlink(target, entry);
            } else if (k == fifo) {
                ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0);
            } else {
                fs::create_directories(entry / "inner");
            }
            const run_result r = run(env_, k_seed, {nullptr, true, {}});
            if (k == link_outside) {
                EXPECT_EQ(bytes_of(target), outside_bytes);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "made outside";
            }
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()),
                      k == link_outside ? 1 : 0);
            if (f.record_file) {
                const std::string why = k == folder ? "it is a folder"
                                        : k == fifo ? "it is not a regular file"
                                                    : "it is a symbolic link";
                EXPECT_NE(r.err.find("  [SHADERS] cannot write " + entry.string() + ": " + why + " -- "),
                          std::string::npos)
                    << r.err;
            }
            if (k == folder) {
                EXPECT_TRUE(fs::is_directory(entry / "inner"));
            }
            fs::remove_all(outside);
        }
    }
}

// A seed file that is a FIFO is not waited on: the start goes on with the
// built-in seed alone.
TEST_F(CacheStart, ASeedFileThatIsAFifoIsNotWaitedOn) {
    const fs::path fifo = root_ / "seed.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    auto env = env_;
    env.push_back({"VLYN_SHADER_SEED", fifo.c_str()});
    const summary s = summary_of(run(env).err);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.count, 3);
}

// Without the checks that permissions make (the tests may run as root):
// the effective capabilities to pass over them dropped.
bool without_permission_override() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &head, data) == 0;
}

// A save folder the run may not write: a cache there is read (and says it
// keeps nothing new); one that cannot even be made says why, in mkdir's
// own words.
TEST_F(CacheStart, AReadOnlySaveFolderIsReadAndAnUnmadeFolderSaysWhy) {
    const summary first = summary_of(run(env_).err);
    ASSERT_TRUE(first.found);
    const fs::path programs = shaders() / ("programs-" + first.tag + ".dat");
    for (const auto& e : fs::directory_iterator(shaders())) fs::permissions(e.path(), fs::perms(0444));
    fs::permissions(shaders(), fs::perms(0555));
    const run_result r = run(env_, k_seed, {without_permission_override, false, {}});
    fs::permissions(shaders(), fs::perms(0755));
    EXPECT_NE(r.err.find("  [SHADERS] cache " + programs.string() + ": 3 programs from earlier runs (4 sources)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  [SHADERS] cannot write " + programs.string() + ": " + strerror(EACCES) +
                         " -- its records are read, new ones are not kept\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", translated for " + first.tag + " already\n"), std::string::npos) << r.err;

    const fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms(0555));
    const run_result none = run({{"VLYN_SAVE_DIR", locked.c_str()}}, k_seed, {without_permission_override, false, {}});
    fs::permissions(locked, fs::perms(0755));
    EXPECT_NE(none.err.find("  [SHADERS] cannot write " + (locked / "shaders").string() + ": " + strerror(EACCES) +
                            " -- no shader cache\n"),
              std::string::npos)
        << none.err;
    EXPECT_EQ(none.err.find(strerror(ENOENT)), std::string::npos) << none.err;
}

}  // namespace
