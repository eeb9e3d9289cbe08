// The shader cache's operations: the program half and the state half over
// their files, a failed write, the paths, a second run on the same save
// folder, readers beside a writer, and the run's own cache behind the
// shader-services hook.
#include "render/shader_cache.h"
#include "render/shader_cache_store.h"
#include "tests/render/shader_cache_records.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <cerrno>
#include <thread>

namespace fs = std::filesystem;
using namespace sc_test;

namespace {

// The tag is part of the names of the programs, recipes and binaries files, so the fixture's paths
// match what the cache writes only while both use the same one.
const char k_tag[] = "metal-0000ABCD";

// Gives each test a temporary root of its own. Only root_/save is made here: folder_ is left
// missing on purpose, so that open has to create it. A test that plants files first must create
// folder_ itself.
class ShaderCacheOps : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = vlyn_test::make_temp_folder("vlyn_sc_ops");
        // A fatal check, because with an empty root_ the paths below would become relative and
        // land in the working directory.
        ASSERT_FALSE(root_.empty());
        folder_ = root_ / "save" / "shaders";
        fs::create_directories(root_ / "save");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path programs() const { return folder_ / (std::string("programs-") + k_tag + ".dat"); }
    fs::path recipes() const { return folder_ / (std::string("recipes-") + k_tag + ".dat"); }
    // The states file carries no tag, so runs with different tags in one save folder share it.
    fs::path states() const { return folder_ / "states-v1.dat"; }
    fs::path root_, folder_;
    vlyn_test::stderr_capture* quiet_ = nullptr;
};

// The key comes from the same two texts that are stored, which lets a test recompute it from what
// entry returns. Tests that need a key and texts that disagree call c.add directly.
void add(nv2a_sc::cache& c, const std::string& v, const std::string& f) { c.add(key(v, f), v.c_str(), f.c_str()); }

// Borrows the string's bytes. Given a temporary, the pointer lasts until the end of the full
// expression, which is enough for a single call but not for keeping it in a variable.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST_F(ShaderCacheOps, ProgramHalfWritesEachTextOnceAndANewRunRestoresIt) {
    {
        // The block ends this cache's life before the next one opens the folder, so whatever the
        // second cache knows must have come from the files.
        nv2a_sc::cache c;
        vlyn_test::stderr_capture cap;
        ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
        EXPECT_EQ(c.open("/nonexistent", "other"), 1) << "open once, whatever the arguments";
        EXPECT_TRUE(fs::is_directory(folder_));
        add(c, "v1", "shared fragment");
        add(c, "v2", "shared fragment");
        // The two programs share a fragment text, so the second add appends only its vertex text
        // and the pair that ties it to the stored fragment. That makes three texts for two
        // programs, the "3 sources" of the message further down.
        const std::string two = bytes_of(programs());
        EXPECT_EQ(two, program("v1", "shared fragment") + vns1("v2") + vnp1("v2", "shared fragment"));
        // A known key writes nothing, even with other texts.
        c.add(key("v1", "shared fragment"), "other vertex", "other fragment");
        EXPECT_EQ(bytes_of(programs()), two);
        EXPECT_EQ(c.count(), 2);
        // Missing or over-long texts are not recorded.
        c.add(5, nullptr, "f");
        // One byte over the limit, the shortest text that has to be refused.
        const std::string huge(nv2a_sc::k_text_max + 1, 'h');
        c.add(6, huge.c_str(), "f");
        EXPECT_EQ(c.count(), 2);

        // The second 10 is a duplicate and is dropped, leaving 30, 10, 20 in the order of adding
        // and three records in the file. A capacity of 2 returns 2 and must leave got[2]
        // untouched.
        for (int32_t r : {30, 10, 20, 10}) c.recipe_add(key("v1", "shared fragment"), r);
        int32_t got[3] = {0, 0, 0};
        EXPECT_EQ(c.recipes(key("v1", "shared fragment"), got, 2), 2);
        EXPECT_EQ(got[0], 30);
        EXPECT_EQ(got[1], 10);
        EXPECT_EQ(got[2], 0);
        EXPECT_EQ(c.recipes(key("v1", "shared fragment"), got, 0), 0);
        EXPECT_EQ(c.recipes(12345, got, 3), 0);
        EXPECT_EQ(count_records(bytes_of(recipes()), "VNR1"), 3);
        int programs = 0, added = 0;
        c.stats(&programs, nullptr, &added);
        EXPECT_EQ(programs, 2);
        EXPECT_EQ(added, 2);
    }
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
    EXPECT_EQ(cap.finish(),
              "  [SHADERS] cache " + programs().string() + ": 2 programs from earlier runs (3 sources)\n");
    uint64_t k;
    const char *v, *f;
    // Entries are numbered from 0 in the order they were added, and reading the file back keeps
    // that order: 1 is "v2", while 2 and -1 are out of range and return 0.
    ASSERT_EQ(c.entry(1, &k, &v, &f), 1);
    EXPECT_STREQ(v, "v2");
    EXPECT_STREQ(f, "shared fragment");
    EXPECT_EQ(k, key("v2", "shared fragment"));
    EXPECT_EQ(c.entry(2, &k, &v, &f), 0);
    EXPECT_EQ(c.entry(-1, &k, &v, &f), 0);
    int32_t got[4];
    ASSERT_EQ(c.recipes(key("v1", "shared fragment"), got, 4), 3);
    EXPECT_EQ(got[2], 20);
    // Starts at -1 so that the 0 below proves stats wrote it. The count covers this run's
    // additions only, not the two programs read from the file.
    int added = -1;
    c.stats(nullptr, nullptr, &added);
    EXPECT_EQ(added, 0);
    // Read pairs are not written again.
    c.recipe_add(key("v1", "shared fragment"), 20);
    EXPECT_EQ(count_records(bytes_of(recipes()), "VNR1"), 3);
}

// Neither open nor states_open has been called, so each call must do nothing and create nothing on
// disk. This differs from a states_open that was tried and refused: after that, states are still
// kept in memory.
TEST_F(ShaderCacheOps, NothingIsRecordedWhileTheHalfIsClosed) {
    nv2a_sc::cache c;
    add(c, "v", "f");
    c.recipe_add(1, 2);
    c.state_note(1, 2, u8(std::string(30, 'a')), 30, u8(std::string(252, 'b')), 252);
    c.state_recipe(1, 2);
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(c.states_count(), 0);
    EXPECT_EQ(c.bin_open("driver"), 0) << "the binaries need the program half";
    EXPECT_EQ(c.bin_has(1), 0);
    EXPECT_EQ(c.bin_get(1, nullptr, nullptr), nullptr);
    EXPECT_FALSE(fs::exists(folder_));
}

// Follows a binary through put, get and drop, then through a second run that reads a damaged file.
TEST_F(ShaderCacheOps, BinariesPutGetDropAndAFlippedByte) {
    const std::string blob(300, 'q');
    fs::path file;
    {
        nv2a_sc::cache c;
        vlyn_test::stderr_capture cap;
        ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
        ASSERT_EQ(c.bin_open("vendor|gpu|1.0"), 1);
        EXPECT_EQ(c.bin_open("another driver"), 1);
        c.bin_put(1, blob.data(), 300, 0x1234);
        c.bin_put(2, "two", 3, 7);
        c.bin_put(3, "three", 0, 7);  // no empty blobs
        // The size claims far more than the 300 bytes behind the pointer, so the limit must be
        // checked before the blob is read.
        c.bin_put(4, blob.data(), nv2a_sc::k_blob_max + 1, 7);
        EXPECT_FALSE(c.bin_has(3));
        EXPECT_FALSE(c.bin_has(4));
        uint32_t n = 0;
        int32_t format = 0;
        // The caller owns the returned buffer and releases it with free. It is a run of n bytes
        // and not a C string, hence the length in the comparison.
        uint8_t* got = c.bin_get(1, &n, &format);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), blob);
        EXPECT_EQ(format, 0x1234);
        free(got);
        c.bin_drop(2);
        EXPECT_FALSE(c.bin_has(2));
        // The file's name ends in a hash of the driver string, so it is found by its prefix here.
        for (const auto& e : fs::directory_iterator(folder_))
            if (e.path().filename().string().rfind("binaries-", 0) == 0) file = e.path();
    }
    ASSERT_FALSE(file.empty());
    // A flipped byte in a blob: known, but not handed out.
    std::string bytes = bytes_of(file);
    // A drop erases nothing: blob 2 stays in the file and a drop record follows it. A reader has
    // to go through the whole file to learn which blobs still count.
    EXPECT_EQ(bytes, vnb2(1, 0x1234, blob) + vnb2(2, 7, "two") + vnbx(2));
    // Offset 178 falls within the first record's 300-byte blob, and the flip turns 'q' (0x71) into
    // 'Q' (0x51). No length changes, so the records after it can still be read, as the check on
    // blob 2 needs.
    bytes[28 + 150] ^= 0x20;
    write_bytes(file, bytes);
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
    ASSERT_EQ(c.bin_open("vendor|gpu|1.0"), 1);
    // bin_has reports that a record is known, while bin_get also checks the bytes and returns null
    // for damaged ones. A caller must therefore handle null even after bin_has said yes. The
    // damaged blob still counts in stats.
    EXPECT_TRUE(c.bin_has(1));
    EXPECT_EQ(c.bin_get(1, nullptr, nullptr), nullptr);
    EXPECT_FALSE(c.bin_has(2)) << "put, drop, a new run: none";
    int binaries = 0;
    c.stats(nullptr, &binaries, nullptr);
    EXPECT_EQ(binaries, 1);
}

TEST_F(ShaderCacheOps, StateHalfOrderCountsAndRecords) {
    const std::string ff(30, '\x05'), comb_a(252, 'a'), comb_b(252, 'b'), comb_c(252, 'c');
    // A state names its vertex side by an id made from the kind and the bytes, so states with
    // equal vertex bytes of one kind share a single vertex record.
    const uint32_t vid = vertex_id(2, ff);
    // This machine's file: one state.
    fs::create_directories(folder_);
    write_bytes(states(), vvs1(2, ff) + vps1(10, vid, comb_a));
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.states_open(folder_.c_str()), 1);
    EXPECT_EQ(c.states_open("/elsewhere"), 1);
    EXPECT_EQ(c.states_local(), 1);
    // A blob: a state of a known vertex side, one whose vertex side never
    // comes, and one duplicate of the file's.
    const std::string blob = vps1(20, vid, comb_b) + vps1(21, 0xDEAD, comb_b) + vps1(10, vid, comb_c) + vlb1(20, 4);
    c.states_add_blob(u8(blob), blob.size());
    // A null pointer with a size and a size of 0 with a pointer are both ignored.
    c.states_add_blob(nullptr, 5);
    c.states_add_blob(u8(blob), 0);
    EXPECT_EQ(c.states_local(), 1) << "blobs are not this machine's";
    EXPECT_EQ(c.states_count(), 3);
    // Noted twice: one record; a new state of known vertex bytes: no VVS1.
    for (int i = 0; i < 2; i++) c.state_note(30, 2, u8(ff), 30, u8(comb_c), 252);
    // Of these four, only 31 is taken, and its new vertex bytes need a vertex record. Id 0, a
    // length of 8193 and a null vertex side are refused; the 8193 is claimed for a 30-byte string,
    // so the length must be checked before the bytes are read. With state 30 the count reaches 5.
    c.state_note(31, 1, u8(std::string(32, 'p')), 32, u8(comb_c), 252);
    c.state_note(0, 1, u8(ff), 30, u8(comb_c), 252);
    c.state_note(32, 1, u8(ff), 8193, u8(comb_c), 252);
    c.state_note(33, 1, nullptr, 0, u8(comb_c), 252);
    // A repeated link is written once, and a link for state 0 is refused.
    for (int i = 0; i < 2; i++) c.state_recipe(30, 8);
    c.state_recipe(30, 9);
    c.state_recipe(0, 9);
    EXPECT_EQ(c.states_count(), 5);
    // The file grows only by what was noted here. States 20 and 21 and the link to recipe 4 came
    // from the blob and are not copied into it.
    EXPECT_EQ(bytes_of(states()), vvs1(2, ff) + vps1(10, vid, comb_a) + vps1(30, vid, comb_c) +
                                      vvs1(1, std::string(32, 'p')) +
                                      vps1(31, vertex_id(1, std::string(32, 'p')), comb_c) + vlb1(30, 8) + vlb1(30, 9));
    // Local first, then the blob's, then the noted ones.
    const uint32_t order[] = {10, 20, 21, 30, 31};
    for (int n = 0; n < 5; n++) {
        uint32_t sid = 0, vl = 0, cl = 0;
        int kind = 0;
        const uint8_t *vb = nullptr, *cb = nullptr;
        const int ok = c.state_get(n, &sid, &kind, &vb, &vl, &cb, &cl);
        // State 21 keeps its place in the numbering although it cannot be fetched. Code that walks
        // the states must go up to states_count and skip a 0, not stop at the first one.
        if (order[n] == 21) {
            EXPECT_EQ(ok, 0) << "its vertex side is unknown";
            continue;
        }
        ASSERT_EQ(ok, 1) << n;
        EXPECT_EQ(sid, order[n]);
        EXPECT_EQ(cl, 252u);
    }
    EXPECT_EQ(c.state_get(5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    int32_t links[4];
    ASSERT_EQ(c.state_recipes(30, links, 4), 2);
    EXPECT_EQ(links[0], 8);
    EXPECT_EQ(links[1], 9);
    EXPECT_EQ(c.state_recipes(20, links, 4), 1);
    EXPECT_EQ(cap.finish(), "");
}

// A state noted while a seed holds its vertex side: this machine's file
// gets the vertex record all the same, and opened without the seed every
// state of it translates.
TEST_F(ShaderCacheOps, TheFileHoldsTheVertexSideOfItsStatesWhateverTheSeedHolds) {
    const std::string ff(30, '\x05'), comb_b(252, 'b'), comb_c(252, 'c');
    const uint32_t vid = vertex_id(2, ff);
    const std::string seed = vvs1(2, ff) + vps1(20, vid, comb_b);
    // Each row gives the file before, the state noted on top of the same seed, and the exact file
    // expected after.
    struct row {
        const char* name;
        std::string file_before;  // this machine's file at the start
        uint32_t noted;           // the state drawn
        std::string file_after;
    };
    const row rows[] = {
        {"a new state of the seed's vertex side", "", 30, vvs1(2, ff) + vps1(30, vid, comb_c)},
        {"a file an earlier run left without the vertex side is mended", vps1(30, vid, comb_c), 30,
         vps1(30, vid, comb_c) + vvs1(2, ff)},
        {"a state only the seed holds stays the seed's", "", 20, ""},
    };
    for (const row& r : rows) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write_bytes(states(), r.file_before);
        {
            nv2a_sc::cache c;
            ASSERT_EQ(c.states_open(folder_.c_str()), 1) << r.name;
            c.states_add_blob(u8(seed), seed.size());
            // Noted twice, so that a vertex record appended on every call would show up as a
            // second copy. In the second row the state itself is already known, yet its missing
            // vertex record must still be added; it then follows its state, so the reader has to
            // accept either order.
            for (int i = 0; i < 2; i++) c.state_note(r.noted, 2, u8(ff), 30, u8(comb_c), 252);
        }
        EXPECT_EQ(bytes_of(states()), r.file_after) << r.name;
        // Opened without the seed, so each state must find its vertex side in the file alone. In
        // the third row the file is empty and the loop does not run.
        nv2a_sc::cache alone;
        ASSERT_EQ(alone.states_open(folder_.c_str()), 1) << r.name;
        for (int n = 0; n < alone.states_count(); n++)
            EXPECT_EQ(alone.state_get(n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1)
                << r.name << ": state " << n << " translates without the seed";
    }
}

// A write path that fails from the nth call on.
std::atomic<int> s_writes{0};
// Both counters are shared between tests, so a test sets them before it builds its cache. The
// count is raised before the comparison: 2 lets the first call through and fails the second, and 1
// fails them all.
std::atomic<int> s_fail_from{0};
// Fails the way writev does, with -1 and errno set, because the cache's message is expected to
// carry the text for that errno.
ssize_t failing_write(int fd, const iovec* parts, int count) {
    if (++s_writes >= s_fail_from) {
        errno = ENOSPC;
        return -1;
    }
    return ::writev(fd, parts, count);
}

TEST_F(ShaderCacheOps, AFailedWriteIsSaidOnceAndStopsThatFile) {
    s_writes = 0;
    s_fail_from = 2;  // the first program is written, the second is not
    // Held by pointer so that it can be destroyed before the later run opens the same folder.
    auto c_owner = std::make_unique<nv2a_sc::cache>(failing_write);
    nv2a_sc::cache& c = *c_owner;
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
    add(c, "v1", "f");
    add(c, "v2", "f");
    // "v2" is the program whose write failed, and it still counts. From then on the programs file
    // is known to be broken, so "v3" is refused without a write.
    EXPECT_EQ(c.count(), 2) << "what was added before the write failed stays";
    const int calls = s_writes;
    add(c, "v3", "f");
    EXPECT_EQ(c.count(), 2) << "a program that cannot be written is not cached";
    EXPECT_EQ(s_writes, calls) << "later writes are not tried";
    EXPECT_EQ(bytes_of(programs()), program("v1", "f"));
    // The recipes file has its own error: its first write fails too.
    c.recipe_add(1, 2);
    c.recipe_add(1, 3);
    int32_t got[4];
    EXPECT_EQ(c.recipes(1, got, 4), 2) << "recipes stay in memory";
    const std::string err = cap.finish();
    const std::string line = "  [SHADERS] cannot write " + programs().string() + ": ";
    EXPECT_EQ(count_of(err, line), 1) << err;
    EXPECT_EQ(count_of(err, "  [SHADERS] cannot write " + recipes().string() + ": "), 1) << err;
    EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos);
    // The next run reads what was whole.
    c_owner.reset();
    nv2a_sc::cache later;
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(later.open(folder_.c_str(), k_tag), 1);
    // Only "v1" was written whole; "v2" lived in the first cache's memory and is gone with it.
    EXPECT_EQ(later.count(), 1);
}

// Every write fails from the first. Three states and a recipe cause a single attempt and a single
// message, the states stay usable in memory, and the file that states_open created stays empty.
TEST_F(ShaderCacheOps, StatesStayInMemoryAfterAFailedWrite) {
    s_writes = 0;
    s_fail_from = 1;
    nv2a_sc::cache c(failing_write);
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.states_open(folder_.c_str()), 1);
    for (uint32_t id = 1; id <= 3; id++)
        c.state_note(id, 2, u8(std::string(30, char(id))), 30, u8(std::string(252, 'c')), 252);
    c.state_recipe(1, 5);
    EXPECT_EQ(c.states_count(), 3);
    EXPECT_EQ(s_writes, 1);
    EXPECT_EQ(fs::file_size(states()), 0u);
    EXPECT_EQ(count_of(cap.finish(), "  [SHADERS] cannot write " + states().string()), 1);
}

// The binaries file must sit beside the programs file. A path built by cutting at the first
// "/programs-" would be cut at "programs-x" instead and land directly under root_.
TEST_F(ShaderCacheOps, TheBinariesFileStaysInItsOwnFolder) {
    // The save folder's own path holds "/programs-".
    const fs::path save = root_ / "programs-x" / "save";
    fs::create_directories(save);
    const fs::path folder = save / "shaders";
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    ASSERT_EQ(c.open(folder.c_str(), k_tag), 1);
    ASSERT_EQ(c.bin_open("drv"), 1);
    c.bin_put(9, "blob", 4, 1);
    // The name holds a 64-bit hash of the driver string folded to 32 bits by XOR of its halves:
    // 0x1111111122222222 would give 33333333.
    const uint64_t h = fnv64("drv");
    char name[96];
    snprintf(name, sizeof name, "binaries-%s-%08X.dat", k_tag, unsigned(uint32_t(h) ^ uint32_t(h >> 32)));
    EXPECT_EQ(bytes_of(folder / name), vnb2(9, 1, "blob"));
    // Nothing lands beside the save folder's ancestors.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(root_)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"programs-x", "save"}));
    EXPECT_TRUE(fs::is_empty(root_ / "save"));
    EXPECT_NE(cap.finish().find("(" + (folder / name).string() + ")"), std::string::npos);
}

TEST_F(ShaderCacheOps, AnOverLongFolderOpensNothing) {
    // A folder that exists, whose files' names do not fit their buffers:
    // a cut name would be another file.
    // Ten bytes short of the limit whatever the length of the test's own
    // folder: no file's name fits after it.
    fs::path deep = root_;
    while (deep.string().size() + 42 < nv2a_sc::k_path_max - 10) deep /= std::string(40, 'd');
    deep /= std::string(nv2a_sc::k_path_max - 10 - deep.string().size() - 1, 'd');
    ASSERT_EQ(deep.string().size(), nv2a_sc::k_path_max - 10);
    fs::create_directories(deep);
    // Where the cut names could land.
    const std::vector<std::string> before = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::recursive_directory_iterator(root_)) v.push_back(e.path().string());
        return v;
    }();
    nv2a_sc::cache c;
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(c.open(deep.c_str(), k_tag), 0);
    EXPECT_FALSE(c.is_open());
    EXPECT_EQ(c.states_open(deep.c_str()), 0);
    c.state_note(1, 2, u8(std::string(30, 'a')), 30, u8(std::string(252, 'b')), 252);
    EXPECT_EQ(c.states_count(), 1) << "states are kept in memory";
    const std::string err = cap.finish();
    // One message from open and one from states_open, as each refuses the folder by itself.
    EXPECT_EQ(count_of(err, "  [SHADERS] the folder "), 2) << err;
    EXPECT_NE(err.find("-- no shader cache\n"), std::string::npos);
    std::vector<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(root_)) after.push_back(e.path().string());
    EXPECT_EQ(after, before);
}

// The first cache stays open while a child process tries the same folder, then goes on writing.
// Neither file may hold anything from the child.
TEST_F(ShaderCacheOps, ASecondRunOnTheSameFolderRunsWithoutACache) {
    nv2a_sc::cache first;
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(first.open(folder_.c_str(), k_tag), 1);
    ASSERT_EQ(first.states_open(folder_.c_str()), 1);
    add(first, "first v1", "f");
    vlyn_test::child_options o;
    // The child reports through its exit status: 1 and 2 mean that an open was wrongly granted, 3
    // that the counts are wrong. Its program must be ignored, while its state is kept in memory.
    o.body = [&] {
        nv2a_sc::cache second;
        if (second.open(folder_.c_str(), k_tag) != 0) return 1;
        if (second.states_open(folder_.c_str()) != 0) return 2;
        add(second, "second v", "second f");
        second.recipe_add(1, 1);
        second.state_note(7, 2, u8(std::string(30, 's')), 30, u8(std::string(252, 's')), 252);
        return second.count() == 0 && second.states_count() == 1 ? 0 : 3;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  [SHADERS] " + programs().string() + " is in use by another run -- no shader cache\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  [SHADERS] " + states().string() +
                         " is in use by another run -- states are kept in memory only\n"),
              std::string::npos)
        << r.err;
    // Written after the child has ended, to show that its attempt left the first run's files open
    // and unchanged.
    add(first, "first v2", "f");
    first.state_note(8, 2, u8(std::string(30, 'f')), 30, u8(std::string(252, 'f')), 252);
    EXPECT_EQ(bytes_of(programs()), program("first v1", "f") + vns1("first v2") + vnp1("first v2", "f"));
    EXPECT_EQ(count_records(bytes_of(states()), "VPS1"), 1);
    EXPECT_EQ(bytes_of(recipes()), "");
}

TEST_F(ShaderCacheOps, ReadersBesideAWriter) {
    nv2a_sc::cache c;
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    // Each index below a count already read must stay valid while the writer adds more.
    // Recomputing the key from the texts catches an entry seen half built. Recipes are added as 0,
    // 1, 2, so however many are there, recipe j must equal j.
    auto reader = [&] {
        while (!done.load()) {
            const int n = c.count();
            for (int i = 0; i < n; i++) {
                uint64_t k;
                const char *v, *f;
                if (!c.entry(i, &k, &v, &f) || k != key(v, f)) {
                    // Far enough below zero that the other reader's increments cannot bring it
                    // back up and hide the failure.
                    seen = -1000000;
                    return;
                }
                int32_t recipes[4];
                const int got = c.recipes(k, recipes, 4);
                for (int j = 0; j < got; j++)
                    if (recipes[j] != j) seen = -1000000;
            }
            seen++;
        }
    };
    // The open flags are read without the lock while they are set.
    auto flags = [&] {
        while (!done.load()) {
            if (!c.is_open()) seen = -1000000;
            c.bin_has(1);
            free(c.bin_get(1, nullptr, nullptr));
        }
    };
    std::thread r1(reader), r2(reader), r3(flags);
    for (int i = 0; i < 300; i++) {
        const std::string v = "vertex " + std::to_string(i);
        add(c, v, "fragment");
        for (int j = 0; j < 3; j++) c.recipe_add(key(v, "fragment"), j);
        // The binaries are opened halfway, so the flags thread calls bin_has and bin_get before,
        // during and after the change. Until blob 1 is put it gets null, which free accepts.
        if (i == 150) {
            ASSERT_EQ(c.bin_open("driver"), 1);
            c.bin_put(1, "b", 1, 1);
        }
    }
    // Must come before the joins, since the threads loop until they see it.
    done = true;
    r1.join();
    r2.join();
    r3.join();
    EXPECT_GE(seen.load(), 0);
    EXPECT_EQ(c.count(), 300);
}

TEST(ShaderCacheRun, TheRunsCacheBehindTheServicesHook) {
    // The hook's functions take no cache argument and work on one cache for the whole process, so
    // the test needs a process in which nothing has opened it yet.
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path root = vlyn_test::make_temp_folder("vlyn_sc_run");
    const fs::path folder = root / "shaders";
    // Zeroed first, so that a function the fill leaves out stays null and fails the check below.
    nv2a_shader_services s{};
    nv2a_sc_fill_services(&s);
    ASSERT_TRUE(s.sc_open && s.sc_key && s.sc_add && s.sc_recipe_add && s.sc_states_open && s.sc_states_local &&
                s.sc_states_add_blob && s.sc_states_count && s.sc_state_get && s.sc_state_recipes && s.sc_stats);
    EXPECT_EQ(nv2a_sc_is_open(), 0);
    vlyn_test::stderr_capture quiet;
    s.sc_states_open(folder.c_str());
    EXPECT_EQ(s.sc_states_local(), 0);
    const std::string seed = vvs1(2, std::string(30, 'z')) +
                             vps1(4, vertex_id(2, std::string(30, 'z')), std::string(252, 'y')) + vlb1(4, 77);
    s.sc_states_add_blob(u8(seed), seed.size());
    // The seed's state counts here although states_local was 0: that one covers only what the file
    // held.
    EXPECT_EQ(s.sc_states_count(), 1);
    int32_t recipe = 0;
    EXPECT_EQ(s.sc_state_recipes(4, &recipe, 1), 1);
    EXPECT_EQ(recipe, 77);
    ASSERT_EQ(s.sc_open(folder.c_str(), "opengl-00000001"), 1);
    EXPECT_EQ(nv2a_sc_is_open(), 1);
    const uint64_t k = s.sc_key("v", "f");
    s.sc_add(k, "v", "f");
    s.sc_recipe_add(k, 3);
    int programs = 0;
    s.sc_stats(&programs, nullptr, nullptr);
    EXPECT_EQ(programs, 1);
    // Reads through the plain function what was added through the hook, which shows that both
    // reach the same cache.
    EXPECT_EQ(nv2a_sc_recipes(k, &recipe, 1), 1);
    EXPECT_EQ(bytes_of(folder / "programs-opengl-00000001.dat"), program("v", "f"));
    fs::remove_all(root);
}

}  // namespace

namespace {
TEST(ShaderCacheRun, TheReferenceProgramsFixedFunctionState) {
    // Its first 16-bit field 1, every other byte 0.
    uint8_t want[30] = {1};
    EXPECT_EQ(memcmp(&k_nv2a_ff_reference, want, sizeof want), 0);
}
}  // namespace
