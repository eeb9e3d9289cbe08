// The shader cache's files: hashes and keys, the key index against a
// standard map, and each file's reader over damaged files made by the
// tests' own record writer, with the repair's cut, its message and the
// next record landing right after the last good one.
#include "render/shader_cache.h"
#include "render/shader_cache_store.h"
#include "tests/render/shader_cache_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;
using namespace sc_test;

namespace {

// Ties the library's hashes to published FNV-1a values and to the tests' own fnv64 and key
// helpers. The damage tables further down build their records with those helpers, so a
// disagreement here would show up there as damage.
TEST(ShaderCacheHash, Fnv1a64PublishedVectorsAndTheKeys) {
    struct {
        const char* text;
        uint64_t hash;
    } const vectors[] = {{"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    for (const auto& v : vectors) {
        EXPECT_EQ(nv2a_sc::fnv1a64(v.text, strlen(v.text)), v.hash) << v.text;
        EXPECT_EQ(nv2a_sc::text_hash(v.text, nullptr), v.hash) << v.text;
    }
    // A text's hash stops at its first NUL.
    EXPECT_EQ(nv2a_sc::text_hash("a\0b", nullptr), 0xaf63dc4c8601ec8cull);

    // Two empty texts: the hash of the two offset bases, low byte first.
    const uint8_t basis_twice[16] = {0x25, 0x23, 0x22, 0x84, 0xe4, 0x9c, 0xf2, 0xcb,
                                     0x25, 0x23, 0x22, 0x84, 0xe4, 0x9c, 0xf2, 0xcb};
    EXPECT_EQ(nv2a_sc_key("", ""), nv2a_sc::fnv1a64(basis_twice, 16));
    // A null text counts as an empty one, so both spellings name the same program.
    EXPECT_EQ(nv2a_sc_key(nullptr, nullptr), nv2a_sc_key("", ""));
    EXPECT_EQ(nv2a_sc_key("void main(){}", "x"), key("void main(){}", "x"));
    // The key depends on the order of the two texts: the same pair swapped between vertex and
    // fragment is another program.
    EXPECT_NE(nv2a_sc_key("a", "b"), nv2a_sc_key("b", "a"));

    // 0 and 1 are never keys.
    struct {
        // The hash is passed in as a plain function pointer so that a row can force a result no
        // handy text would give. The rows go by their result: a hash of 0 becomes key 1, while 1,
        // 2 and the largest value come out unchanged.
        uint64_t (*hash)(const uint8_t*);
        uint64_t key;
    } const rule[] = {{[](const uint8_t*) { return uint64_t(0); }, 1},
                      {[](const uint8_t*) { return uint64_t(1); }, 1},
                      {[](const uint8_t*) { return uint64_t(2); }, 2},
                      {[](const uint8_t*) { return ~uint64_t(0); }, ~uint64_t(0)}};
    for (const auto& r : rule) EXPECT_EQ(nv2a_sc::key_of_hashes(5, 6, r.hash), r.key);

    // The fold XORs the high half into the low one: 0x12345678 with 0 stays 0x12345678, two halves
    // of 0xFFFF0000 cancel to 0, and an empty high half leaves the low one as it is. binaries_name
    // below repeats this by hand.
    EXPECT_EQ(nv2a_sc::fold(0x1234567800000000ull), 0x12345678u);
    EXPECT_EQ(nv2a_sc::fold(0xFFFF0000FFFF0000ull), 0u);
    EXPECT_EQ(nv2a_sc::fold(0x00000000ABCDEF01ull), 0xABCDEF01u);
}

// The kind is XORed into the basis before the first byte. Each FNV-1a step maps different low
// halves to different low halves, because the prime is odd, so the same bytes under kinds 1 and 2
// cannot share an id.
TEST(ShaderCacheHash, VertexStateIdIsTheLowHalfOfFnvWithTheKindInTheBasis) {
    std::mt19937 rng(36);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 299, so the empty state is within the range; the fixed seed
        // repeats the same bytes on each run.
        std::string bytes(rng() % 300, '\0');
        for (char& c : bytes) c = char(rng());
        for (int kind : {1, 2}) {
            const uint64_t full = fnv64(bytes, 0xcbf29ce484222325ull ^ uint64_t(kind));
            EXPECT_EQ(nv2a_sc::vertex_state_id(kind, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      uint32_t(full));
        }
    }
}

// The five flags fill bits 31 down to 27 in argument order, the sixth argument starts at bit 12
// and the last at bit 0. These values are stored in the recipe files, so moving a bit would change
// what the files of earlier runs mean.
TEST(ShaderCacheRecipe, BitLayout) {
    // With the first flag false the last two arguments leave no trace: flags two to five give
    // 0x78000000 and 0x302 and 0x303 are dropped, so recipes that differ only there become equal.
    EXPECT_EQ(uint32_t(nv2a_sc::recipe_make(false, true, true, true, true, 0x302, 0x303)), 0x78000000u);
    // Bits 31, 30 and 27 make 0xC8000000, 0x302 << 12 makes 0x302000, and 0x303 goes in the low
    // bits: 0xC8302303.
    EXPECT_EQ(uint32_t(nv2a_sc::recipe_make(true, true, false, false, true, 0x302, 0x303)), 0xC8302303u);
    EXPECT_EQ(uint32_t(nv2a_sc::recipe_make(true, false, false, false, false, 1, 0)), 0x80001000u);
}

// --- the key index ---------------------------------------------------------------

// Keys whose home slot in a table of `capacity` is the one of `first`.
std::vector<uint64_t> sharing_home(uint64_t first, size_t capacity, size_t n) {
    // The result starts with `first` itself and goes on in ascending order, so n must be at least
    // 1. The homes hold only for the capacity given: once the index grows past it, these keys need
    // not collide any more.
    std::vector<uint64_t> keys{first};
    const size_t home = nv2a_sc::key_index::home(first, capacity);
    for (uint64_t k = first + 1; keys.size() < n; k++)
        if (nv2a_sc::key_index::home(k, capacity) == home) keys.push_back(k);
    return keys;
}

// Builds a chain of five in known slots, home to home + 3 for the four colliding keys and home + 4
// for the neighbour, then removes the second. The remaining entries must close up so that a
// lookup, which stops at an empty slot, still reaches them.
TEST(ShaderCacheIndex, CollisionChainsAndRemovalInTheMiddle) {
    nv2a_sc::key_index ix;
    const std::vector<uint64_t> keys = sharing_home(1000, 512, 4);
    // A key whose home is the slot after theirs: it is pushed past the chain.
    const size_t home = nv2a_sc::key_index::home(keys[0], 512);
    // The mask 511 wraps the slot number within 512 slots, here and below, in case the shared home
    // lies near the end of the table.
    uint64_t next_home = 1;
    while (nv2a_sc::key_index::home(next_home, 512) != ((home + 1) & 511)) next_home++;
    for (size_t i = 0; i < keys.size(); i++) ASSERT_TRUE(ix.idx_set(keys[i], int32_t(i)));
    // Inserted last on purpose: its own home already holds keys[1], so probing carries it past
    // keys[2] and keys[3] to home + 4.
    ASSERT_TRUE(ix.idx_set(next_home, 99));
    // All the slot arithmetic in this test assumes 512 slots; a different first size would make
    // the checks below meaningless, so the test stops here.
    ASSERT_EQ(ix.capacity(), 512u);
    for (size_t i = 0; i < keys.size(); i++) {
        uint64_t k;
        ASSERT_TRUE(ix.slot_key((home + i) & 511, &k));
        EXPECT_EQ(k, keys[i]) << "linear probing from the shared home";
    }
    uint64_t k;
    ASSERT_TRUE(ix.slot_key((home + 4) & 511, &k));
    EXPECT_EQ(k, next_home);

    ASSERT_TRUE(ix.idx_del(keys[1]));
    // Removing a key that is already gone reports false and must leave the others untouched; a
    // missing key reads as -1.
    EXPECT_FALSE(ix.idx_del(keys[1]));
    EXPECT_EQ(ix.idx_get(keys[1]), -1);
    EXPECT_EQ(ix.idx_get(keys[0]), 0);
    EXPECT_EQ(ix.idx_get(keys[2]), 2);
    EXPECT_EQ(ix.idx_get(keys[3]), 3);
    EXPECT_EQ(ix.idx_get(next_home), 99);
    // The later ones moved back: no hole is left in the chain.
    ASSERT_TRUE(ix.slot_key((home + 1) & 511, &k));
    EXPECT_EQ(k, keys[2]);
    // The neighbour goes from home + 4 to home + 3, which is still at or after its own home of
    // home + 1, so a probe starting there finds it.
    ASSERT_TRUE(ix.slot_key((home + 3) & 511, &k));
    EXPECT_EQ(k, next_home) << "a key whose home is inside the chain moves back too";
    EXPECT_FALSE(ix.slot_key((home + 4) & 511, &k));
    EXPECT_EQ(ix.used(), 4u);

    // Replacing keeps one slot.
    ASSERT_TRUE(ix.idx_set(keys[3], 7));
    EXPECT_EQ(ix.idx_get(keys[3]), 7);
    EXPECT_EQ(ix.used(), 4u);
}

// The same removal across the table's end. Whether an entry may move back has to be judged by its
// distance from home modulo the capacity: slot 0 is one step after home 511, though its number is
// smaller.
TEST(ShaderCacheIndex, WrapsAroundTheEndOfTheTable) {
    // A chain that starts in the last slot continues at slot 0; removing its
    // first entry brings the wrapped ones back.
    uint64_t first = 1;
    while (nv2a_sc::key_index::home(first, 512) != 511) first++;
    // The three keys land in slots 511, 0 and 1; after the first is removed the other two sit in
    // 511 and 0, and slot 1 is empty.
    const std::vector<uint64_t> keys = sharing_home(first, 512, 3);
    nv2a_sc::key_index ix;
    for (size_t i = 0; i < keys.size(); i++) ASSERT_TRUE(ix.idx_set(keys[i], int32_t(i)));
    uint64_t k;
    ASSERT_TRUE(ix.slot_key(1, &k));
    EXPECT_EQ(k, keys[2]);
    ASSERT_TRUE(ix.idx_del(keys[0]));
    ASSERT_TRUE(ix.slot_key(511, &k));
    EXPECT_EQ(k, keys[1]);
    ASSERT_TRUE(ix.slot_key(0, &k));
    EXPECT_EQ(k, keys[2]);
    EXPECT_FALSE(ix.slot_key(1, &k));
    EXPECT_EQ(ix.idx_get(keys[1]), 1);
    EXPECT_EQ(ix.idx_get(keys[2]), 2);
}

// The table doubles when an insert would fill more than half of it. Keeping at least half the
// slots empty also guarantees that a probe for a missing key ends.
TEST(ShaderCacheIndex, GrowsByDoublingAndNeverPastHalfFull) {
    nv2a_sc::key_index ix;
    for (uint64_t k = 1; k <= 5000; k++) {
        // The multiplier is odd, so multiplying modulo 2^64 gives 5000 different keys, none of
        // them 0. That is what makes the count exact and the lookup of key 0 at the end a miss.
        ASSERT_TRUE(ix.idx_set(k * 0x9E3779B97F4A7C15ull, int32_t(k)));
        ASSERT_LE(2 * ix.used(), ix.capacity());
        // 256 keys are exactly half of 512 and still fit; the 257th would make 514 of 512, so the
        // table goes to 1024.
        if (k == 256) {
            EXPECT_EQ(ix.capacity(), 512u);
        }
        if (k == 257) {
            EXPECT_EQ(ix.capacity(), 1024u);
        }
    }
    // 5000 keys need at least 10,000 slots; 8192 are too few, so the next doubling, 16384, is the
    // final size.
    EXPECT_EQ(ix.capacity(), 16384u);
    for (uint64_t k = 1; k <= 5000; k++) ASSERT_EQ(ix.idx_get(k * 0x9E3779B97F4A7C15ull), int32_t(k));
    EXPECT_EQ(ix.idx_get(0), -1);
}

// Runs the index and a standard map through the same random operations and compares return values,
// counts and lookups. It covers chains of shapes the hand-built tests above do not reach.
TEST(ShaderCacheIndex, MatchesAStandardMapUnderInsertReplaceAndRemove) {
    std::mt19937_64 rng(3636);
    nv2a_sc::key_index ix;
    std::unordered_map<uint64_t, int32_t> want;
    // Few distinct keys, many of them sharing slots: replaces and removals
    // inside chains are common.
    auto pick = [&] { return (rng() % 3000) << (rng() % 2 ? 0 : 40); };
    for (int op = 0; op < 200000; op++) {
        const uint64_t k = pick();
        // Two operations in three set a value and one removes, so the table stays well filled
        // while chains keep being broken up.
        const int what = int(rng() % 3);
        if (what < 2) {
            // Values are never negative, so the -1 of a missing key cannot be mistaken for a
            // stored value.
            const int32_t v = int32_t(rng() % 100000);
            ASSERT_TRUE(ix.idx_set(k, v));
            want[k] = v;
        } else {
            ASSERT_EQ(ix.idx_del(k), want.erase(k) == 1);
        }
        ASSERT_EQ(ix.used(), want.size());
        // Going through the whole map after each operation would be slow, so that is done once in
        // a thousand; the single probe below runs each time and often asks for a key that is
        // absent.
        if (op % 1000 == 0) {
            for (const auto& [key, v] : want) ASSERT_EQ(ix.idx_get(key), v);
        }
        const uint64_t probe = pick();
        const auto it = want.find(probe);
        ASSERT_EQ(ix.idx_get(probe), it == want.end() ? -1 : it->second);
    }
}

// --- damaged files -------------------------------------------------------------------

class ShaderCacheFiles : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, so files of one test cannot be read by another. An
    // ASSERT here keeps the test body from running against an empty path.
    void SetUp() override {
        root_ = vlyn_test::make_temp_folder("vlyn_sc_files");
        ASSERT_FALSE(root_.empty());
        folder_ = root_ / "shaders";
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Only builds the path; the file need not exist yet.
    fs::path file(const std::string& name) const { return folder_ / name; }
    fs::path root_, folder_;
};

// Part of the names of the programs, recipes and binaries files. The states file has no tag in its
// name.
const char k_tag[] = "opengl-12345678";
const char k_driver[] = "vendor|renderer|4.5";

// The exact line that a cut prints, with the number of bytes dropped and not the number kept. The
// tests look for it as a whole, so a change in its spacing or wording must be made here too.
std::string damaged_line(const fs::path& p, size_t bytes) {
    return "  [SHADERS] " + p.string() + ": " + std::to_string(bytes) + " damaged bytes at the end dropped\n";
}

// Each row is a file, the length of its good part and what can be read from it. Opening must cut
// the file to that length and say so, the next record must follow directly, and a second open must
// find no damage.
TEST_F(ShaderCacheFiles, ProgramsFileDamageTable) {
    const std::string a = program("vertex a", "fragment a");
    // The second program brings only its vertex text and names the fragment text already stored by
    // the first, which is why the whole file has two programs but three sources.
    const std::string shared_b = vns1("vertex b") + vnp1("vertex b", "fragment a");
    std::string bad_hash = vns1("text c");
    // Byte 4 is the first byte of the stored hash, right after the magic. The text stays intact,
    // so only the comparison of the hash can reject this record.
    bad_hash[4] ^= 1;
    // 0x80001 is one more than the longest text, 0x80000 bytes or 512 KiB, which the limit test
    // further down uses as a valid length.
    std::string long_text = "VNS1" + le(0, 8) + le(0x80001, 4);
    // A text record is a 16-byte head and the text; a program record is 28 bytes, so 27 of them
    // are one short. Intact records after the bad one are dropped with it, because reading does
    // not pick up again later. A text that no program uses still counts as good. The last row
    // repeats a stored key with its two hashes swapped: its 28 bytes stay in the file, but the
    // program count does not rise.
    const struct row {
        const char* name;
        std::string bytes;
        size_t good;
        int programs;
        int sources;
    } rows[] = {
        {"whole", a + shared_b, a.size() + shared_b.size(), 2, 3},
        {"cut inside a text", a + vns1("vertex b").substr(0, 20), a.size(), 1, 2},
        {"cut inside a head", a + vns1("vertex b").substr(0, 10), a.size(), 1, 2},
        {"cut inside a program record", a + vns1("vertex b") + vnp1("vertex b", "fragment a").substr(0, 27),
         a.size() + vns1("vertex b").size(), 1, 3},
        {"a stored hash that does not match", a + bad_hash + vns1("x"), a.size(), 1, 2},
        {"a program naming an unknown text", a + vnp1("vertex b", "fragment a") + vns1("x"), a.size(), 1, 2},
        {"a text above the limit", a + long_text + std::string(64, 'x'), a.size(), 1, 2},
        {"an unknown magic", a + "VNS2" + std::string(40, '\0'), a.size(), 1, 2},
        {"damage at the start", "junk" + a, 0, 0, 0},
        {"a known key skipped", a + vnp1(key("vertex a", "fragment a"), fnv64("fragment a"), fnv64("vertex a")),
         a.size() + 28, 1, 2},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path p = file(std::string("programs-") + k_tag + ".dat");
        write_bytes(p, r.bytes);
        std::string err;
        {
            // The inner block ends this cache before the file is opened a second time below.
            nv2a_sc::cache c;
            vlyn_test::stderr_capture cap;
            ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
            int programs = -1;
            c.stats(&programs, nullptr, nullptr);
            err = cap.finish();
            EXPECT_EQ(programs, r.programs);
            // The size the cache keeps is where the next record goes, so it must agree with the
            // length of the file after the cut.
            EXPECT_EQ(c.programs_size(), r.good);
            EXPECT_EQ(fs::file_size(p), r.good);
            // The next program lands right after the last good record.
            const std::string v = "new vertex " + std::to_string(n++);
            c.add(key(v, "fragment a"), v.c_str(), "fragment a");
            // The fragment text is already stored in every row that kept a program; only the row
            // damaged at its start has to write it again. Both texts go before the program record,
            // since a reader that meets a program naming an unknown text cuts the file there.
            const std::string expect_fragment = r.programs >= 1 ? "" : vns1("fragment a");
            EXPECT_EQ(bytes_of(p), r.bytes.substr(0, r.good) + vns1(v) + expect_fragment + vnp1(v, "fragment a"));
        }
        const bool cut = r.good < r.bytes.size();
        EXPECT_EQ(err.find(damaged_line(p, r.bytes.size() - r.good)) != std::string::npos, cut) << err;
        EXPECT_NE(err.find("  [SHADERS] cache " + p.string() + ": " + std::to_string(r.programs) +
                           " programs from earlier runs (" + std::to_string(r.sources) + " sources)\n"),
                  std::string::npos)
            << err;
        // A later run reads it all back.
        nv2a_sc::cache again;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(again.open(folder_.c_str(), k_tag), 1);
        EXPECT_EQ(again.count(), r.programs + 1);
        uint64_t k;
        const char *v, *f;
        // Entries keep the order of the file, so the index equal to the old count is the program
        // just added.
        ASSERT_EQ(again.entry(r.programs, &k, &v, &f), 1);
        EXPECT_EQ(std::string(f), "fragment a");
        EXPECT_EQ(k, key(v, f));
        EXPECT_EQ(quiet.finish().find("damaged"), std::string::npos);
    }
}

// Recipe records are 16 bytes each: magic, key and recipe. Good lengths are therefore multiples of
// 16, and a bad first record leaves an empty file.
TEST_F(ShaderCacheFiles, RecipesFileDamageTable) {
    const std::string r1 = vnr1(11, 0x78000000), r2 = vnr1(11, 0xC8302303), r3 = vnr1(12, 0x40000000);
    // In the first row key 11 appears three times but with two different recipes, so two are
    // returned although all 64 bytes are kept.
    const struct row {
        const char* name;
        std::string bytes;
        size_t good;
        int recipes_of_11;
    } rows[] = {
        {"whole, a pair twice", r1 + r2 + r3 + r1, 64, 2},
        {"a bad first record empties it", "VNR2" + r1.substr(4) + r2, 0, 0},
        {"a short first record empties it", r1.substr(0, 15), 0, 0},
        {"a bad later record cuts the tail", r1 + r2 + "XXXX" + r3.substr(4), 32, 2},
        {"a short later record", r1 + r3 + r2.substr(0, 9), 32, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path p = file(std::string("recipes-") + k_tag + ".dat");
        write_bytes(p, r.bytes);
        std::string err;
        {
            nv2a_sc::cache c;
            vlyn_test::stderr_capture cap;
            ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
            int32_t got[8];
            EXPECT_EQ(c.recipes(11, got, 8), r.recipes_of_11);
            EXPECT_EQ(fs::file_size(p), r.good);
            c.recipe_add(99, 7);
            // Where a recipe of key 11 survived, this one did too, because r1 comes first in the
            // file, so nothing is written. In the emptied rows it has to be appended after the
            // record of key 99.
            c.recipe_add(11, int32_t(0x78000000));  // known, or recorded again after the cut
            err = cap.finish();
            const std::string again = r.recipes_of_11 >= 1 ? "" : vnr1(11, 0x78000000);
            EXPECT_EQ(bytes_of(p), r.bytes.substr(0, r.good) + vnr1(99, 7) + again);
        }
        const bool cut = r.good < r.bytes.size();
        EXPECT_EQ(err.find(damaged_line(p, r.bytes.size() - r.good)) != std::string::npos, cut) << err;
        nv2a_sc::cache later;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(later.open(folder_.c_str(), k_tag), 1);
        int32_t got[4];
        ASSERT_EQ(later.recipes(99, got, 4), 1);
        EXPECT_EQ(got[0], 7);
        EXPECT_GE(later.recipes(11, got, 4), 1);
        // Recipes come back in the order they were recorded, so the first is the one from r1, or
        // the one added again after the cut.
        EXPECT_EQ(got[0], int32_t(0x78000000));
        // Opening by tag deals with the programs file as well; removing it lets each row start
        // without one. fs::remove does not fail if there is none.
        fs::remove(file(std::string("programs-") + k_tag + ".dat"));
    }
}

// The driver text's 64-bit hash, folded to 32 bits and printed as eight upper-case hex digits,
// separates the files of different drivers under one tag.
std::string binaries_name(const char* driver) {
    char name[128];
    const uint64_t h = fnv64(driver);
    snprintf(name, sizeof name, "binaries-%s-%08X.dat", k_tag, unsigned(uint32_t(h) ^ uint32_t(h >> 32)));
    return name;
}

// A binary record is a 28-byte head (magic, key, format, length, hash of the blob) and the blob; a
// drop is 12 bytes, magic and key. Later records override earlier ones: a second binary replaces
// the first, and a drop hides both while their bytes stay in the file.
TEST_F(ShaderCacheFiles, BinariesFileDamageTable) {
    const std::string blob1 = "compiled one", blob2 = "compiled two";
    const std::string b1 = vnb2(5, 0x8E, blob1), b2 = vnb2(5, 0x8E, blob2), b3 = vnb2(6, 0x8F, blob1);
    std::string past_end = vnb2(7, 1, "xyz");
    // Bytes 16 to 19 hold the length. Only they are replaced, so the record asks for one byte more
    // than the file has.
    past_end = past_end.substr(0, 16) + le(4, 4) + past_end.substr(20);  // says 4 bytes, holds 3
    // The hash is the right one for an empty blob, so the length of 0 is the only ground for
    // rejecting the record. In its row an intact binary of key 5 follows and must not be found.
    std::string zero = "VNB2" + le(8, 8) + le(1, 4) + le(0, 4) + le(fnv64(""), 8);
    // 0x800001 is one byte above 8 MiB. The reader has to refuse the length itself, before relying
    // on the few bytes that follow.
    std::string huge = "VNB2" + le(8, 8) + le(1, 4) + le(0x800001, 4) + le(0, 8) + std::string(64, 'z');
    const struct row {
        const char* name;
        std::string bytes;
        size_t good;
        bool has5, has6;
    } rows[] = {
        {"two binaries of a key, then its drop", b1 + b2 + vnbx(5), b1.size() + b2.size() + 12, false, false},
        {"the later binary wins", b1 + b3 + b2, b1.size() + b2.size() + b3.size(), true, true},
        {"a length past the end", b3 + past_end, b3.size(), false, true},
        {"length 0", b3 + zero + b1, b3.size(), false, true},
        {"length above 8 MiB", b3 + huge, b3.size(), false, true},
        {"a short drop", b1 + vnbx(5).substr(0, 11), b1.size(), true, false},
        {"an unknown magic", b1 + "VNB1" + b3.substr(4), b1.size(), true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path p = file(binaries_name(k_driver));
        write_bytes(p, r.bytes);
        std::string err;
        {
            nv2a_sc::cache c;
            vlyn_test::stderr_capture cap;
            ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
            // Needs the open before it: the call receives only the driver's text, while the file's
            // name also contains the tag.
            ASSERT_EQ(c.bin_open(k_driver), 1);
            err = cap.finish();
            EXPECT_EQ(c.bin_has(5), r.has5);
            EXPECT_EQ(c.bin_has(6), r.has6);
            EXPECT_EQ(fs::file_size(p), r.good);
            if (r.has5) {
                uint32_t n = 0;
                int32_t format = 0;
                // The caller owns the returned block and releases it with free.
                uint8_t* got = c.bin_get(5, &n, &format);
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n),
                          r.bytes.find(b2) != std::string::npos ? blob2 : blob1);
                EXPECT_EQ(format, 0x8E);
                free(got);
            }
            c.bin_put(40, "fresh", 5, 3);
            EXPECT_EQ(bytes_of(p), r.bytes.substr(0, r.good) + vnb2(40, 3, "fresh"));
        }
        int binaries = -1;
        // Counts keys and not records: two binaries of key 5 are one compiled program, and a
        // dropped key is none.
        int known = int(r.has5) + int(r.has6);
        EXPECT_NE(err.find("  [SHADERS] compiled programs for this driver: " + std::to_string(known) + " (" +
                           p.string() + ")\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find(damaged_line(p, r.bytes.size() - r.good)) != std::string::npos, r.good < r.bytes.size())
            << err;
        nv2a_sc::cache later;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(later.open(folder_.c_str(), k_tag), 1);
        ASSERT_EQ(later.bin_open(k_driver), 1);
        // Starting from -1 shows that the count is really written; the counts not asked for may be
        // null.
        later.stats(nullptr, &binaries, nullptr);
        EXPECT_EQ(binaries, known + 1);
        uint32_t n = 0;
        uint8_t* got = later.bin_get(40, &n, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "fresh");
        free(got);
        EXPECT_EQ(quiet.finish().find("damaged"), std::string::npos);
    }
}

// State records name each other by id: a pixel record refers to a vertex record, and a link ties a
// pixel record to a recipe. Vertex and pixel records have a 16-byte head before their bytes; a
// link is 12 bytes.
TEST_F(ShaderCacheFiles, StatesFileDamageTable) {
    const std::string ff(30, '\x01'), prog(32, '\x07'), comb(252, '\x02');
    const uint32_t vid = vertex_id(2, ff), pid = vertex_id(1, prog);
    const std::string good = vvs1(2, ff) + vps1(100, vid, comb) + vlb1(100, 5) + vvs1(1, prog) + vps1(101, pid, comb);
    // 8193 is one above the longest state, and all its bytes are present, so the limit alone makes
    // this record bad and not the end of the file.
    const std::string long_head = "VVS1" + le(1, 4) + le(1, 4) + le(8193, 4) + std::string(8193, 'x');
    // The duplicates count as good bytes, 48 + 268 + 12, and stay in the file, yet they change
    // nothing: the number of pixel states remains 2.
    const struct row {
        const char* name;
        std::string bytes;
        size_t good;
        int pixels;
    } rows[] = {
        {"whole", good, good.size(), 2},
        {"length 8,193", good + long_head, good.size(), 2},
        {"a length past the end", good + vps1(102, vid, comb).substr(0, 200), good.size(), 2},
        {"a short link", good + vlb1(101, 6).substr(0, 8), good.size(), 2},
        {"a short head", good + vvs1(1, prog).substr(0, 15), good.size(), 2},
        {"duplicate ids ignored", good + vvs1_id(vid, 1, prog) + vps1(100, pid, comb) + vlb1(100, 5),
         good.size() + 16 + 32 + 16 + 252 + 12, 2},
        {"an unknown magic", good + "VLB2" + std::string(8, '\0'), good.size(), 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path p = file("states-v1.dat");
        write_bytes(p, r.bytes);
        std::string err;
        {
            nv2a_sc::cache c;
            vlyn_test::stderr_capture cap;
            ASSERT_EQ(c.states_open(folder_.c_str()), 1);
            err = cap.finish();
            EXPECT_EQ(c.states_local(), r.pixels);
            EXPECT_EQ(fs::file_size(p), r.good);
            // The first record of an id is the one kept.
            uint32_t sid = 0, vl = 0, cl = 0;
            int kind = 0;
            const uint8_t *vb, *cb;
            // In the row of duplicates a second record claims the same vertex id with kind 1 and
            // other bytes, and another claims pixel id 100. Kind 2 and the first bytes show that
            // neither replaced what was there.
            ASSERT_EQ(c.state_get(0, &sid, &kind, &vb, &vl, &cb, &cl), 1);
            EXPECT_EQ(sid, 100u);
            EXPECT_EQ(kind, 2);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(vb), vl), ff);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(cb), cl), comb);
            int32_t links[4];
            EXPECT_EQ(c.state_recipes(100, links, 4), 1);
            // These vertex bytes are already stored under vid, so only the pixel record is
            // appended, and the link follows it.
            c.state_note(200, 2, reinterpret_cast<const uint8_t*>(ff.data()), 30,
                         reinterpret_cast<const uint8_t*>(comb.data()), 252);
            c.state_recipe(200, 9);
            EXPECT_EQ(bytes_of(p), r.bytes.substr(0, r.good) + vps1(200, vid, comb) + vlb1(200, 9));
        }
        EXPECT_EQ(err.find(damaged_line(p, r.bytes.size() - r.good)) != std::string::npos, r.good < r.bytes.size())
            << err;
        nv2a_sc::cache later;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(later.states_open(folder_.c_str()), 1);
        EXPECT_EQ(later.states_local(), r.pixels + 1);
        int32_t links[4];
        ASSERT_EQ(later.state_recipes(200, links, 4), 1);
        EXPECT_EQ(links[0], 9);
        EXPECT_EQ(quiet.finish().find("damaged"), std::string::npos);
    }
}

// The seed is a block of memory in the same record form as the states file. Damage ends the
// reading and is reported, but there is no file to cut.
TEST(ShaderCacheSeed, ADamagedSeedSaysWhereAndKeepsWhatCameBefore) {
    const std::string ff(30, '\x03'), comb(252, '\x04');
    const std::string good = vvs1(2, ff) + vps1(1, vertex_id(2, ff), comb) + vlb1(1, 3);
    const struct row {
        const char* name;
        std::string bytes;
        size_t good;
    } rows[] = {
        {"whole", good, good.size()},
        {"length 8,193", good + "VPS1" + le(2, 4) + le(0, 4) + le(8193, 4) + std::string(8193, 'q'), good.size()},
        {"a short link", good + "VLB1" + le(1, 4), good.size()},
        {"three stray bytes", good + "VPS", good.size()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nv2a_sc::cache c;
        // The call gets a copy, so that the row's own bytes can serve as the unchanged original in
        // the comparison below.
        std::string bytes = r.bytes;
        vlyn_test::stderr_capture cap;
        c.states_add_blob(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::string err = cap.finish();
        EXPECT_EQ(c.states_count(), 1);
        int32_t links[2];
        EXPECT_EQ(c.state_recipes(1, links, 2), 1);
        EXPECT_EQ(bytes, r.bytes) << "the seed is never cut";
        char line[128];
        // The offset is where the bad record starts. For the stray bytes the good part is 46 + 268
        // + 12 = 326, so the line says 326 of 329 bytes.
        snprintf(line, sizeof line, "  [SHADERS] the engine's list of shaders is damaged after %zu of %zu bytes\n",
                 r.good, r.bytes.size());
        if (r.good < r.bytes.size())
            EXPECT_EQ(err, line);
        else
            EXPECT_EQ(err, "");
    }
}

// A read that fails for another reason than the file's form: nothing is
// cut, and the reader's records are not used.
TEST_F(ShaderCacheFiles, AFailedReadLeavesTheFileAsItIs) {
    const fs::path p = file("any.dat");
    const std::string bytes = program("v", "f") + "damage";
    write_bytes(p, bytes);
    // A descriptor that cannot be read from.
    const int wronly = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(wronly, 0);
    nv2a_sc::program_store store;
    const nv2a_sc::read_result r = nv2a_sc::read_programs(wronly, store);
    close(wronly);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(store.programs.size(), 0u);

    // Both rows let the reader stop at byte 61 and differ only in whether it failed. A failure
    // keeps all the bytes; damage cuts the file to 61.
    struct {
        bool failed;
        uint64_t size_after;
        const char* says;
    } const rows[] = {{true, bytes.size(), "could not be read whole"}, {false, 61, "damaged bytes"}};
    for (const auto& row : rows) {
        write_bytes(p, bytes);
        // Static so that the lambda can use it without a capture; each pass of the loop sets it
        // anew before the open.
        static bool s_failed;
        s_failed = row.failed;
        auto reader = [](int, uint64_t, void*) { return nv2a_sc::read_result{61, s_failed}; };
        std::string why;
        // Both start as the opposite of what is expected, so an open that forgot to write them
        // would fail the checks.
        bool read_only = true, cut = row.failed;
        vlyn_test::stderr_capture cap;
        const int folder = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        const int fd =
            nv2a_sc::open_record_file(folder, "any.dat", p.string(), reader, nullptr, &why, &read_only, &cut);
        close(folder);
        const std::string err = cap.finish();
        ASSERT_GE(fd, 0) << why;
        // The returned descriptor belongs to the caller; the folder's own was only needed for the
        // open.
        close(fd);
        EXPECT_FALSE(read_only);
        EXPECT_EQ(cut, !row.failed) << "only damage is a cut";
        EXPECT_EQ(fs::file_size(p), row.size_after);
        EXPECT_NE(err.find(row.says), std::string::npos) << err;
    }
}

// Memory that runs out while a states file is read, at each request the
// reader makes in turn: the parse stops at the start of a record and says
// why, and the file is left whole for a later run, never cut as damaged.
TEST_F(ShaderCacheFiles, AStatesFileIsNeverCutWhenMemoryRunsOut) {
    const std::string ff(30, '\x01'), prog(32, '\x07'), comb(252, '\x02');
    const uint32_t vid = vertex_id(2, ff), pid = vertex_id(1, prog);
    std::string bytes;
    // The starts are 0, 46, 314, 326, 338, 386 and 654. The end, 666, is not among them, so a
    // parse that ran through in spite of the missing memory would fail the check too.
    std::map<size_t, std::string> starts;  // offset: the record's magic
    for (const std::string& r : {vvs1(2, ff), vps1(100, vid, comb), vlb1(100, 5), vlb1(100, 6), vvs1(1, prog),
                                 vps1(101, pid, comb), vlb1(101, 5)}) {
        starts[bytes.size()] = r.substr(0, 4);
        bytes += r;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

    // Static because the gate is a function without captures. The gate grants the first
    // s_fail_from requests and refuses all later ones; the counter goes back to 0 before each run
    // to be measured.
    static int s_requests, s_fail_from;
    // The gate outlives the test unless it is taken out, and a failed ASSERT returns early. The
    // destructor removes it on each way out, so the following tests have memory again.
    struct open_again {
        ~open_again() { nv2a_sc::set_memory_gate(nullptr); }
    } gate_guard;
    nv2a_sc::set_memory_gate([](size_t) { return s_requests++ < s_fail_from; });
    s_requests = 0;
    // No request is refused in this run; it only finds out how many there are.
    s_fail_from = INT_MAX;
    {
        nv2a_sc::state_store store;
        // Starts as true so that a successful parse must clear it; in the loop it starts as false
        // and must be set.
        bool no_memory = true;
        ASSERT_EQ(nv2a_sc::parse_states(data, bytes.size(), store, &no_memory), bytes.size());
        EXPECT_FALSE(no_memory);
    }
    const int requests = s_requests;
    ASSERT_GT(requests, 0);

    const fs::path p = file("states-v1.dat");
    std::set<std::string> stopped_in;
    for (int k = 0; k < requests; k++) {
        SCOPED_TRACE(k);
        s_requests = 0;
        s_fail_from = k;
        nv2a_sc::state_store store;
        bool no_memory = false;
        const size_t at = nv2a_sc::parse_states(data, bytes.size(), store, &no_memory);
        EXPECT_TRUE(no_memory);
        ASSERT_EQ(starts.count(at), 1u) << "stopped at " << at;
        stopped_in.insert(starts[at]);

        write_bytes(p, bytes);
        // The parse above used up the granted requests, so the count starts again for the cache's
        // own reading.
        s_requests = 0;
        std::string err;
        {
            nv2a_sc::cache c;
            vlyn_test::stderr_capture cap;
            ASSERT_EQ(c.states_open(folder_.c_str()), 1);
            err = cap.finish();
            // Records read before the memory ran out are not used either: the cache has all of the
            // file's states or none.
            EXPECT_EQ(c.states_local(), 0);
        }
        EXPECT_EQ(fs::file_size(p), bytes.size()) << "the file is left whole";
        EXPECT_TRUE(bytes_of(p) == bytes);
        EXPECT_NE(err.find(p.string() + " could not be read whole"), std::string::npos) << err;
        EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
    }
    EXPECT_EQ(stopped_in, (std::set<std::string>{"VLB1", "VPS1", "VVS1"})) << "each kind of record ran out once";

    // With memory again, a later run has every record.
    nv2a_sc::set_memory_gate(nullptr);
    nv2a_sc::cache later;
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(later.states_open(folder_.c_str()), 1);
    // Nothing at all is printed, since the file is whole and the earlier failed runs left no mark
    // on it.
    EXPECT_EQ(quiet.finish(), "");
    EXPECT_EQ(later.states_local(), 2);
    int32_t links[4];
    EXPECT_EQ(later.state_recipes(100, links, 4), 2);
    EXPECT_EQ(later.state_recipes(101, links, 4), 1);
}

// --- the size limits, with sparse files ----------------------------------------------

// Writes the records' heads at their offsets and leaves their bodies as
// holes: a file of the size given, made of records whose texts or blobs
// are all zeros.
void sparse_records(const fs::path& p, const std::vector<std::pair<uint64_t, std::string>>& heads, uint64_t size) {
    // Truncating first matters: old bytes left between the heads would be read as part of the
    // bodies, which must be zeros.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, head] : heads)
        ASSERT_EQ(pwrite(fd, head.data(), head.size(), off_t(at)), ssize_t(head.size()));
    // Extends the file to its full size without writing the bytes, so files near the limits take
    // little room on disk.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
}

TEST_F(ShaderCacheFiles, ProgramsStopAtTheirLimit) {
    // Texts of zeros: each record's hash is the one of the empty text.
    const uint64_t limit = nv2a_sc::k_programs_limit;
    const std::string v = "0123456789", f = "abcdefghij";
    // The two sizes lie on either side of the boundary for 20 bytes of text: limit - 21 + 20 is
    // still below the limit, limit - 20 + 20 reaches it and is refused.
    for (const uint64_t size : {limit - 21, limit - 20}) {
        SCOPED_TRACE(size);
        const fs::path p = file(std::string("programs-") + k_tag + ".dat");
        std::vector<std::pair<uint64_t, std::string>> heads;
        uint64_t at = 0;
        while (at < size) {
            // The last record takes what is left, so the heads cover the file exactly. At least 16
            // bytes must remain at each turn, or the unsigned subtraction would wrap around.
            const uint64_t body = std::min<uint64_t>(0x80000, size - at - 16);
            heads.push_back({at, "VNS1" + le(fnv64(""), 8) + le(body, 4)});
            at += 16 + body;
        }
        sparse_records(p, heads, size);
        nv2a_sc::cache c;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
        ASSERT_EQ(c.programs_size(), size);
        c.add(key(v, f), v.c_str(), f.c_str());
        // Only the two texts count towards the limit, not the 60 bytes of heads and program
        // record. An accepted program can therefore take the file a little past the limit: limit -
        // 21 + 80.
        const bool fits = size + 20 < limit;
        EXPECT_EQ(c.count(), fits ? 1 : 0);
        uint64_t k;
        EXPECT_EQ(c.entry(0, &k, nullptr, nullptr), fits ? 1 : 0);
        // A refused program writes nothing, not even one of its texts, and it is not listed in
        // memory or counted as added.
        EXPECT_EQ(fs::file_size(p), fits ? size + 16 + 10 + 16 + 10 + 28 : size);
        EXPECT_EQ(quiet.finish().find("damaged"), std::string::npos);
        int added = -1;
        c.stats(nullptr, nullptr, &added);
        EXPECT_EQ(added, fits ? 1 : 0);
    }
}

TEST_F(ShaderCacheFiles, BinariesStopAtTheirLimit) {
    const uint64_t limit = nv2a_sc::k_binaries_limit;
    // The same boundary for a blob of 100 bytes: limit - 101 leaves room for it and limit - 100
    // does not.
    for (const uint64_t size : {limit - 101, limit - 100}) {
        SCOPED_TRACE(size);
        const fs::path p = file(binaries_name(k_driver));
        std::vector<std::pair<uint64_t, std::string>> heads;
        uint64_t at = 0;
        uint64_t key = 1;
        while (at < size) {
            const uint64_t body = std::min<uint64_t>(0x800000, size - at - 28);
            // The hash field is 0, which FNV-1a cannot give for zero bytes, as it multiplies odd
            // numbers only. The file must still open whole, so opening goes by the heads and does
            // not hold the blobs against their hashes.
            heads.push_back({at, "VNB2" + le(key++, 8) + le(1, 4) + le(body, 4) + le(0, 8)});
            at += 28 + body;
        }
        sparse_records(p, heads, size);
        nv2a_sc::cache c;
        vlyn_test::stderr_capture quiet;
        ASSERT_EQ(c.open(folder_.c_str(), k_tag), 1);
        ASSERT_EQ(c.bin_open(k_driver), 1);
        ASSERT_EQ(c.binaries_size(), size);
        const std::string blob(100, 'b');
        c.bin_put(777, blob.data(), 100, 2);
        // As with programs, the head is left out of the sum: 100 bytes are tested against the
        // limit but 128 are written.
        const bool fits = size + 100 < limit;
        EXPECT_EQ(c.bin_has(777), fits);
        EXPECT_EQ(fs::file_size(p), fits ? size + 128 : size);
        // Drops are written whatever the size.
        c.bin_drop(1);
        EXPECT_FALSE(c.bin_has(1));
        // A drop adds its 12 bytes even to a file that is already full; otherwise a binary that is
        // no longer wanted would be back in the next run.
        EXPECT_EQ(fs::file_size(p), (fits ? size + 128 : size) + 12);
        EXPECT_EQ(quiet.finish().find("damaged"), std::string::npos);
        fs::remove(p);
    }
}

TEST_F(ShaderCacheFiles, AStatesFileAbove64MiBIsEmptied) {
    const uint64_t limit = nv2a_sc::k_states_file_max;
    // A file of exactly the limit is still read: its first link is good and the zeros after it are
    // no magic, so 12 bytes remain. One byte more and the file is emptied without use of its good
    // record.
    for (const uint64_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        const fs::path p = file("states-v1.dat");
        sparse_records(p, {{0, vlb1(3, 4)}}, size);
        nv2a_sc::cache c;
        vlyn_test::stderr_capture cap;
        ASSERT_EQ(c.states_open(folder_.c_str()), 1);
        const std::string err = cap.finish();
        int32_t links[2];
        const bool read = size <= limit;
        // The link names state 3, for which there is no pixel record, and is kept all the same.
        EXPECT_EQ(c.state_recipes(3, links, 2), read ? 1 : 0);
        EXPECT_EQ(fs::file_size(p), read ? 12u : 0u);
        // The whole output is compared, so this one line is all that may be printed; for the
        // larger file it counts every byte as dropped.
        EXPECT_EQ(err, damaged_line(p, size - (read ? 12 : 0)));
    }
}

}  // namespace
