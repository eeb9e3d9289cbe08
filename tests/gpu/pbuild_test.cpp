// The push-buffer builder's encodings, worked out by hand from the word
// formats (never by running the walk), its placement and relocation, and
// the scene text and file that make_pb_scene reads and writes.
#include "tools/pbuild.h"
#include "tools/vpasm.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each expected word is a literal, so a mistake in an encoder cannot hide by appearing on both
// sides of the comparison. Subchannel 5 at 0x17FC with count 1 is 1 << 18 = 0x40000, plus 5 << 13
// = 0xA000, plus 0x17FC, giving 0x0004B7FC. A non-increasing header adds 0x40000000. The three
// jump-like encoders mask differently: the jump keeps bits 28..2, the old jump keeps bits 31..2,
// and the call keeps bits 27..2. The stream tests below build on these formulas.
TEST(Pbuild, EncodersWriteTheWordsWorkedOutByHand) {
    struct row {
        const char* what;
        uint32_t got, want;
    } rows[] = {
        // count << 18 | subchannel << 13 | method
        {"increasing, count 3 at 0x1B00", pb_header(0, 0x1B00, 3), 0x000C1B00},
        {"non-increasing, count 3 at 0x1B00", pb_header_nonincr(0, 0x1B00, 3), 0x400C1B00},
        {"count 0, method 0", pb_header(0, 0, 0), 0x00000000},
        {"subchannel 5, 0x17FC", pb_header(5, 0x17FC, 1), 0x0004B7FC},
        {"every field full", pb_header(7, 0x1FFC, 0x7FF), 0x1FFCFFFC},
        {"non-increasing 0x1808, count 0x400, subchannel 2", pb_header_nonincr(2, 0x1808, 0x400), 0x50005808},
        {"non-increasing, every field full", pb_header_nonincr(7, 0x1FFC, 0x7FF), 0x5FFCFFFC},
        // 0x20000000 | target & 0x1FFFFFFC
        {"jump to a window address", pb_jump(0x80123456), 0x20123454},
        {"jump, every target bit", pb_jump(0xFFFFFFFF), 0x3FFFFFFC},
        {"jump to 0", pb_jump(0), 0x20000000},
        // target & ~3 | 1
        {"old jump", pb_old_jump(0x00123454), 0x00123455},
        {"old jump keeps the high bits", pb_old_jump(0x83FFFFFE), 0x83FFFFFD},
        // offset & 0x0FFFFFFC | 2
        {"call", pb_call(0x00123454), 0x00123456},
        {"call drops bits 31..28", pb_call(0xF2345679), 0x0234567A},
        {"return", k_pb_return, 0x00020000},
        {"a float's bits", pb_float(640.0f), 0x44200000},
        {"offset of a window address", pb_offset(0x83FFFFF0), 0x03FFFFF0},
        {"offset of a RAM address", pb_offset(0x00123450), 0x00123450},
        {"reference: jump", pb_encode(pb_ref::jump, 0x80100010), 0x20100010},
        {"reference: old jump", pb_encode(pb_ref::old_jump, 0x80100010), 0x00100011},
        {"reference: call", pb_encode(pb_ref::call, 0x80100010), 0x00100012},
        {"reference: address", pb_encode(pb_ref::address, 0x80100010), 0x80100010},
        {"reference: offset", pb_encode(pb_ref::offset, 0x80100010), 0x00100010},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// Most cases sit one step past a field's limit: subchannel 8 after 7, method 0x2000 after 0x1FFC,
// count 0x800 after 0x7FF. 0x1B02 is in range but not a multiple of 4. Of the two alignments, 3 is
// no power of two, while 0x20000 is one and is refused all the same, so alignment has an upper
// bound too.
TEST(Pbuild, HeadersRefuseWhatNoHeaderCanHold) {
    const std::function<void()> bad[] = {
        [] { pb_header(8, 0x100, 1); },
        [] { pb_header(0, 0x2000, 1); },
        [] { pb_header(0, 0x1B02, 1); },
        [] { pb_header(0, 0x100, 0x800); },
        [] { pb_header_nonincr(0, 0x100, 0x800); },
        [] {
            // The start method is valid here, so the builder has to check where the whole
            // increasing run ends, not just where it begins.
            pbuild().method(0, 0x1FFC, {1, 2});
        },  // the second would go to 0x2000
        [] { pbuild().nonincr(9, 0x1800, {1}); },
        [] { pbuild().space("s", 16, 3); },
        [] { pbuild().space("s", 16, 0x20000); },
    };
    // Lambdas carry no name, so the index is what tells a failing case apart; keep that in mind
    // when inserting a case in the middle.
    for (size_t i = 0; i < std::size(bad); i++) EXPECT_THROW(bad[i](), std::invalid_argument) << "case " << i;
}

// One stream with every kind of reference, placed at two addresses.
pbuild sample_stream() {
    pbuild b;
    // The expected offsets in the tests below are counted from this layout, so adding or removing
    // a word moves them all. The eleven words take 44 bytes, and idx then goes to the next
    // multiple of its default alignment, 64. It ends at 70, and fb is pushed on to 4096 by its own
    // alignment. References may point forward, as the call to sub and the two to idx do, because
    // nothing is resolved until place().
    b.label("top")                                                           // offset 0
        .method(0, 0x1B00, {1, 2, 3})                                        // words 0..3
        .nonincr(3, 0x1800, {pb_address_of("idx"), pb_offset_of("idx", 4)})  // words 4..6
        .call("sub")                                                         // word 7
        .old_jump("top", 8)                                                  // word 8
        .label("sub")                                                        // offset 36
        .jump("top")                                                         // word 9
        .ret()                                                               // word 10
        .data("idx", {1, 2, 3, 4, 5, 6})                                     // 44 -> 64, 6 bytes
        .space("fb", 0x100, 4096);                                           // 70 -> 4096, 256 bytes
    return b;
}

// Checks placement from three sides: the resolved words, the relocation records that allow moving
// them later, and the byte image. The call to sub shows the path of one reference: sub is at
// offset 36 = 0x24, its address is 0x80100024, and the call encoding turns that into 0x00100026.
TEST(Pbuild, PlacesLabelsAndBlocksAndRecordsEveryReference) {
    const pb_stream s = sample_stream().place(0x80100000);
    const std::vector<uint32_t> words = {
        0x000C1B00, 1, 2, 3, 0x40087800, 0x80100040, 0x00100044, 0x00100026, 0x00100009, 0x20100000, 0x00020000,
    };
    EXPECT_EQ(s.words, words);
    // A record holds the word's index, the kind of encoding, and the target as an offset into the
    // image with the addend already included: idx + 4 is 0x40 + 4 = 0x44. Since the target does
    // not depend on the base, relocation can encode the word again from the record alone.
    const std::vector<pb_reloc> relocs = {
        {5, pb_ref::address, 0x40}, {6, pb_ref::offset, 0x44}, {7, pb_ref::call, 0x24},
        {8, pb_ref::old_jump, 8},   {9, pb_ref::jump, 0},
    };
    EXPECT_EQ(s.relocs, relocs);
    // The size covers the alignment gaps and the blocks, while end() stops after the words: 11 * 4
    // = 0x2C past the base.
    EXPECT_EQ(s.size, 4096u + 256u);
    EXPECT_EQ(s.end(), 0x8010002Cu);
    EXPECT_EQ(s.address_of("sub"), 0x80100024u);
    EXPECT_EQ(s.address_of("idx"), 0x80100040u);
    EXPECT_EQ(s.address_of("fb"), 0x80101000u);
    EXPECT_THROW(s.address_of("nothing"), std::invalid_argument);

    const std::vector<uint8_t> image = s.image();
    // An ASSERT, because the lines below index into the image and would read out of bounds if it
    // were short.
    ASSERT_EQ(image.size(), s.size);
    EXPECT_EQ(image[0], 0x00);
    EXPECT_EQ(image[1], 0x1B);
    EXPECT_EQ(image[2], 0x0C);
    EXPECT_EQ(image[4 * 10 + 2], 0x02);  // the return, little-endian
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 64, image.begin() + 70), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // Both the gap from 70 up to fb and the reserved space itself must read as zero. ASSERT stops
    // at the first wrong byte instead of reporting thousands.
    for (size_t i = 70; i < image.size(); i++) ASSERT_EQ(image[i], 0) << "byte " << i;

    // Elsewhere, by relocation and by placing anew: the same words, and
    // these by hand.
    pb_stream moved = s;
    // The new base must still satisfy the largest block alignment, 4096, which 0x82345000 does.
    // Relocating has to give the same stream as placing from scratch, in its records as well as
    // its words.
    moved.relocate(0x82345000);
    EXPECT_EQ(moved, sample_stream().place(0x82345000));
    EXPECT_EQ(moved.words[5], 0x82345040u);
    EXPECT_EQ(moved.words[6], 0x02345044u);
    EXPECT_EQ(moved.words[7], 0x02345026u);
    EXPECT_EQ(moved.words[8], 0x02345009u);
    EXPECT_EQ(moved.words[9], 0x22345000u);
    // Words 0 to 4 have no relocation record, so a move must leave them exactly as they were.
    EXPECT_EQ(std::vector<uint32_t>(moved.words.begin(), moved.words.begin() + 5),
              std::vector<uint32_t>(words.begin(), words.begin() + 5));
}

// A header's count field holds at most 0x7FF = 2047, so a longer run needs several headers. 5000
// parameters split into 2047 + 2047 + 906, and three headers make 5003 words. Headers therefore
// sit at indices 0, 2048 and 4096, and the last one is 906 << 18 = 0x0E280000 with 0x40000000 and
// 0x1800 added.
TEST(Pbuild, RunsLongerThanOneHeaderAreSplit) {
    std::vector<pb_value> five_thousand(5000, pb_value(7));
    const pb_stream n = pbuild().nonincr(0, 0x1800, five_thousand).place(0x80000000);
    ASSERT_EQ(n.words.size(), 5003u);
    EXPECT_EQ(n.words[0], 0x5FFC1800u);     // 2047 to 0x1800
    EXPECT_EQ(n.words[2048], 0x5FFC1800u);  // 2047 more
    EXPECT_EQ(n.words[4096], 0x4E281800u);  // the last 906
    EXPECT_EQ(n.words[4097], 7u);

    // An increasing run goes on at the method it reached: 2047 from 0, then
    // one to 0x1FFC.
    const pb_stream i = pbuild().method(1, 0, std::vector<pb_value>(2048, pb_value(9))).place(0x80000000);
    // The second header must carry the method reached so far: 2047 * 4 = 0x1FFC, which with
    // subchannel 1 (0x2000) and count 1 (0x40000) gives 0x00043FFC. A 2049th parameter would land
    // on 0x2000, so that run is refused instead of being split.
    ASSERT_EQ(i.words.size(), 2050u);
    EXPECT_EQ(i.words[0], 0x1FFC2000u);
    EXPECT_EQ(i.words[2048], 0x00043FFCu);
    EXPECT_THROW(pbuild().method(1, 0, std::vector<pb_value>(2049, pb_value(9))), std::invalid_argument);

    // No parameters: one header of count 0.
    EXPECT_EQ(pbuild().method(0, 0x100, {}).place(0x80000000).words, std::vector<uint32_t>{0x00000100});
}

// Some of these throw while building and others only in place(), which is the first moment when
// all names and the base are known. Labels and blocks share one set of names, so a block may not
// reuse a label's. The base has to be a multiple of 4 even without blocks, and otherwise of the
// largest block alignment.
TEST(Pbuild, PlacingRefusesWhatCannotBeResolved) {
    const std::function<void()> bad[] = {
        [] { pbuild().jump("nowhere").place(0x80000000); },
        [] { pbuild().method(0, 0x1B00, {pb_offset_of("nothing")}).place(0x80000000); },
        [] { pbuild().label("a").label("a"); },
        [] { pbuild().label("a").space("a", 4); },
        [] { pbuild().label("1a"); },
        [] { pbuild().label(""); },
        [] { sample_stream().place(0x80100800); },  // fb wants 4096
        [] { pbuild().word(0).place(0x80000002); },
        [] { pbuild().space("big", 0x2000, 4096).place(0xFFFFF000); },   // passes 4 GB
        [] { pbuild().data("d", {1}).jump("d", 2).place(0x80000000); },  // past the image's end
        [] {
            pb_stream s = sample_stream().place(0x80100000);
            // 0x80100010 is a multiple of 16 but not of 4096, so relocate() has to make the same
            // alignment check as place().
            s.relocate(0x80100010);
        },
    };
    for (size_t i = 0; i < std::size(bad); i++) EXPECT_THROW(bad[i](), std::invalid_argument) << "case " << i;
}

// --- scenes -------------------------------------------------------------------

// Every statement of the scene text, and the builder calls it stands for.
const char k_every_statement[] = R"(# a comment line
base 0x80200000          # where the words are resolved
label start
method 0 0x1B00 1 0x10 -1 1.5f
nonincr 2 0x1808 @verts %verts+8
call sub
oldjump start
jump loop+4
label loop
word 0x00030000 7
jump 0x80001000
call 0x1234
oldjump 0x2000

label sub
method 0 0x1D6C %sem
program 1 0x0B00 MOV oPos, v0; MUL oD0, v3, c[4].x END  # two slots
ret
data verts align=16 1 2 3 0xFF
data32 floats 640.0f 0x43F00000 -2
space sem 16 align=256
)";

std::vector<pb_value> assembled(const char* text) {
    std::vector<uint32_t> words;
    std::string error;
    // Throwing with the assembler's message makes a broken test program show up as itself, not as
    // a puzzling mismatch of words.
    if (!vpasm(text, &words, &error)) throw std::logic_error(error);
    return {words.begin(), words.end()};
}

// Must match k_every_statement line for line; a change to one needs the same change in the other.
// Jumps and calls to plain numbers are written as raw words, so they get no relocation record and
// keep their value when the stream is moved. Negative numbers in the text stand for their 32-bit
// two's complement, so -2 is 0xFFFFFFFE.
pbuild every_statement_built() {
    pbuild b;
    b.label("start")
        .method(0, 0x1B00, {1, 0x10, 0xFFFFFFFF, pb_float(1.5f)})
        .nonincr(2, 0x1808, {pb_address_of("verts"), pb_offset_of("verts", 8)})
        .call("sub")
        .old_jump("start")
        .jump("loop", 4)
        .label("loop")
        .words({0x00030000, 7})
        .word(pb_jump(0x80001000))
        .word(pb_call(0x1234))
        .word(pb_old_jump(0x2000))
        .label("sub")
        .method(0, 0x1D6C, {pb_offset_of("sem")})
        .method(1, 0x0B00, assembled("MOV oPos, v0\nMUL oD0, v3, c[4].x END"))
        .ret()
        .data("verts", {1, 2, 3, 0xFF}, 16)
        .data32("floats", {0x44200000, 0x43F00000, 0xFFFFFFFE})
        .space("sem", 16, 256);
    return b;
}

TEST(PbScene, EveryStatementMeansWhatTheBuilderWrites) {
    const pb_stream parsed = pb_scene_parse(k_every_statement, "every.txt");
    EXPECT_EQ(parsed, every_statement_built().place(0x80200000));
    // A few by hand: the header with its float, the jump past the label,
    // the raw jump's word.
    EXPECT_EQ(parsed.words[0], 0x00101B00u);
    EXPECT_EQ(parsed.words[4], 0x3FC00000u);
    EXPECT_EQ(parsed.words[5], 0x40085808u);
    // The base 0x80200000 plus 0x30 is 0x80200030, and the jump encoding keeps its low 29 bits and
    // adds 0x20000000.
    EXPECT_EQ(parsed.words[10], 0x20200030u);  // loop is word 11, offset 0x2C, +4
    EXPECT_EQ(parsed.words[13], 0x20001000u);
}

// Pins the file layout byte by byte, so that a change to the writer and reader together cannot
// pass unnoticed. Numbers are little-endian, and names are padded with zeros to a multiple of 4:
// "top" has size 3 but takes 4 bytes. With no base statement the scene resolves at 0x80000000, as
// bytes 8 to 11 show.
TEST(PbScene, TheFileIsTheDocumentedBytes) {
    const pb_stream s = pb_scene_parse("label top\nmethod 0 0x100 5\njump top\n");
    const std::vector<uint8_t> want = {
        'V',  'P', 'B', 'S', 1, 0, 0, 0, 0x00, 0x00, 0x00, 0x80, 12, 0, 0, 0,  // magic, version, base, size
        3,    0,   0,   0,   1, 0, 0, 0, 0,    0,    0,    0,    1,  0, 0, 0,  // words, relocations, blocks, labels
        0x00, 1,   4,   0,   5, 0, 0, 0, 0,    0,    0,    0x20,               // the words
        2,    0,   0,   0,   1, 0, 0, 0, 0,    0,    0,    0,                  // word 2: a jump to offset 0
        0,    0,   0,   0,   3, 0, 0, 0, 't',  'o',  'p',  0,                  // the label
    };
    EXPECT_EQ(pb_scene_bytes(s), want);
}

TEST(PbScene, TextToFileAndBackGivesTheSameWordsAndRelocations) {
    const fs::path dir = vlyn_test::make_temp_folder("pb_scene");
    ASSERT_FALSE(dir.empty());
    const fs::path scene = dir / "every.txt", out = dir / "every.pbs";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // compiler opens it.
    std::ofstream(scene) << k_every_statement;
    std::string error;
    ASSERT_TRUE(pb_scene_compile(scene.string(), out.string(), &error)) << error;

    const pb_stream parsed = pb_scene_parse(k_every_statement, scene.string());
    pb_stream back = pb_scene_read(out.string());
    EXPECT_EQ(back, parsed);
    EXPECT_FALSE(back.relocs.empty());
    EXPECT_EQ(back.blocks.size(), 3u);
    // Loaded elsewhere, it is the scene resolved there.
    back.relocate(0x83000000);
    // Proves that the relocation records survive the file: without them the words would still be
    // resolved for 0x80200000.
    EXPECT_EQ(back, every_statement_built().place(0x83000000));
    EXPECT_EQ(vlyn_test::entries_below(dir).size(), 2u);  // no temporary left beside it
    fs::remove_all(dir);
}

TEST(PbScene, ABadLineIsNamedAndNothingIsWritten) {
    struct row {
        const char* text;
        const char* where;  // ":LINE:" or ": " for the whole scene
        const char* says;
    } rows[] = {
        {"bogus 1", ":1:", "unknown statement 'bogus'"},
        {"method 0 0x100 1\nmethod 8 0x100 1", ":2:", "the subchannel 8 is not 0..7"},
        {"method 0 0x102", ":1:", "not a multiple of 4"},
        {"nonincr 0 0x1800 zz", ":1:", "the parameter 'zz'"},
        {"method 0 0x1FFC 1 2", ":1:", "passes method 0x1FFC"},
        {"method 0", ":1:", "'method' wants"},
        {"label a\n\nlabel a", ":3:", "'a' is defined twice (first on line 1)"},
        {"label a\ndata a 1", ":2:", "'a' is defined twice"},
        {"ret\njump nowhere\nret", ":2:", "'nowhere' is named but no label or block defines it"},
        {"method 0 0x1B00 @missing+4", ":1:", "'missing' is named"},
        {"\n\ncall x+zz\nlabel x", ":3:", "the addend 'zz'"},
        {"jump 9x", ":1:", "'9x' names no label or block"},
        {"data d 1 256", ":1:", "the byte '256' is not 0..255"},
        {"data32 d 1.5q", ":1:", "the value '1.5q' is not a number"},
        {"space s", ":1:", "'space' wants"},
        {"space s 16 align=3", ":1:", "the alignment 3"},
        {"base 1\nbase 2", ":2:", "'base' is given twice"},
        {"ret 1", ":1:", "'ret' wants nothing after it"},
        {"program 0 0x0B00", ":1:", "'program' wants"},
        {"program 0 0x0B00 MOV oPos, v0\nprogram 0 0x0B00 FROB R0, v0", ":2:", "the program does not assemble"},
        {"word 0x100000000", ":1:", "the word '0x100000000' is not a number"},
        {"word -2147483649", ":1:", "is not a number"},
        {"base 0x80000010\nspace s 4 align=4096", ": ", "is not a multiple of the alignment 0x1000"},
    };
    const fs::path dir = vlyn_test::make_temp_folder("pb_scene_bad");
    ASSERT_FALSE(dir.empty());
    const fs::path scene = dir / "scene.txt", out = dir / "scene.pbs";
    // The output exists beforehand with known text, so the loop can tell that a failed compile
    // neither replaces nor empties it, and the entry count shows that no temporary stays behind.
    std::ofstream(out) << "the old file";
    for (const row& r : rows) {
        std::ofstream(scene) << r.text;
        std::string error;
        EXPECT_FALSE(pb_scene_compile(scene.string(), out.string(), &error)) << r.text;
        EXPECT_NE(error.find(scene.string() + r.where), std::string::npos) << r.text << "\n  said: " << error;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.text << "\n  said: " << error;
        EXPECT_EQ(vlyn_test::file_text(out), "the old file") << r.text;
        EXPECT_EQ(vlyn_test::entries_below(dir).size(), 2u) << r.text;
    }
    fs::remove_all(dir);
}

// Three failures at different stages: the final rename, the creation of the output, and the
// opening of the scene. Each must return false with its own message, and the count at the end
// shows that even the late failure removed what it had written.
TEST(PbScene, AFailedWriteLeavesNothingBehind) {
    const fs::path dir = vlyn_test::make_temp_folder("pb_scene_write");
    ASSERT_FALSE(dir.empty());
    const fs::path scene = dir / "scene.txt";
    std::ofstream(scene) << "ret\n";
    fs::create_directory(dir / "taken");  // a folder where the file should go: the rename fails
    std::string error;
    EXPECT_FALSE(pb_scene_compile(scene.string(), (dir / "taken").string(), &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_FALSE(pb_scene_compile(scene.string(), (dir / "no_such_folder" / "x.pbs").string(), &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_FALSE(pb_scene_compile((dir / "missing.txt").string(), (dir / "x.pbs").string(), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_EQ(vlyn_test::entries_below(dir).size(), 2u);  // the scene and the folder
    fs::remove_all(dir);
}

// The scene file of a stream with one relocation, one block and one label:
// words at 32, the relocation at 44, the block at 56, the label at 84.
std::vector<uint8_t> small_file() {
    return pb_scene_bytes(pb_scene_parse("label top\nmethod 0 0x100 5\njump top\ndata d 7\n"));
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Writes the low byte first whatever the host's byte order, as the file format does. The
    // caller must make sure that at + 3 lies inside the buffer.
    for (int k = 0; k < 4; k++) b[at + k] = uint8_t(v >> (8 * k));
}

// Starts from a valid 96-byte file and overwrites one 32-bit field per row, so each refusal comes
// from that field. The file has three words (12 bytes) and a one-byte block at 64, so the image is
// 65 bytes long. That is why word 3, target 66 and block size 2 are each just out of range. The
// huge counts test the size arithmetic: 0x40000000 labels of at least 8 bytes each would come to 0
// in 32 bits.
TEST(PbScene, DamagedFilesAreRefused) {
    const std::vector<uint8_t> good = small_file();
    ASSERT_EQ(good.size(), 96u);
    ASSERT_NO_THROW(pb_scene_from_bytes(good.data(), good.size()));
    struct row {
        const char* what;
        size_t at;
        uint32_t value;
        const char* says;
    } rows[] = {
        {"magic", 0, 0x53425058, "no VPBS magic"},
        {"version", 4, 2, "version 2"},
        {"word count", 16, 0xFFFFFFFF, "counts need more bytes"},
        {"label count", 28, 0x40000000, "counts need more bytes"},
        {"image size", 12, 8, "words pass the image size"},
        {"relocated word", 40, 0x20000040, "does not hold what its relocation encodes"},
        {"relocation's word", 44, 3, "names word 3"},
        {"relocation's kind", 48, 6, "has kind 6"},
        {"relocation's target", 52, 66, "targets past the image"},
        {"block offset", 56, 0, "overlaps the words"},
        {"block size", 60, 2, "passes the image"},
        {"block alignment", 64, 3, "bad alignment"},
        {"block's stored bytes", 68, 2, "overlaps"},
        {"block name padding", 76, 0x0100 | 'd', "padding"},
        {"label offset", 84, 2, "is not at a word"},
        {"label name size", 88, 0x1000, "ends inside a label's name"},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> bad = good;
        put32(bad, r.at, r.value);
        // Catches by hand because the message has to be compared too. An exception of another type
        // is not caught here, and the test framework reports it as a failure.
        try {
            pb_scene_from_bytes(bad.data(), bad.size());
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << r.what << ": " << e.what();
        }
    }
    // Cut anywhere, or with a byte too many.
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_THROW(pb_scene_from_bytes(good.data(), n), std::runtime_error) << "cut at " << n;
    // A surplus byte is an error as well: the contents must account for the file's exact length.
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_THROW(pb_scene_from_bytes(longer.data(), longer.size()), std::runtime_error);
}

}  // namespace
