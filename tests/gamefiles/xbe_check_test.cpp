// Check of the game executable: the supported build passes, every other
// build or game is refused with the sentence that names it, damaged headers
// are reported without reading past the bytes given, and the folder and
// disc-image variants read only the head of default.xbe.
#include "gamefiles/xbe_check.h"
#include "gamefiles/supported_build.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include "tests/gamefiles/fifo_rescue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Where the writer puts the section table by default: after the image
// header (0x178 bytes) and the certificate (0x1D0 bytes).
constexpr size_t k_table_offset = 0x348;
// The supported layout has 11 section headers of 56 bytes, so the table ends at 840 + 616 = 1456.
// Bytes cut here still hold the whole table, and one byte less must fail.
constexpr size_t k_table_end = k_table_offset + 11 * 56;

// Expected for input shorter than the 376-byte image header or without the XBEH magic. No title,
// region or date can be quoted in this case, so the sentence is fixed.
const std::string k_not_program =
    "Their default.xbe is not an Xbox program: the file is damaged, or it is not the game's.";
// Expected finding when the section table runs past the bytes given. It appears only after the
// load address and section count have matched, because those are compared first.
const std::string k_no_fit = "a section table that does not fit in its header";
// The finding for the writer's variants that move the D3D section by 0x1000.
const std::string k_d3d_moved =
    "its section 2 at 0x0018DB40, 71672 bytes, where the standalone US build has D3D at "
    "0x0018CB40, 71672 bytes";
// The build date that recipes show unless a test changes their stamp. Rows that alter only the
// layout or the region therefore expect it.
const std::string k_usa_date = "2002-10-29";

// The version and date arguments describe the refused file, while the closing "version 1, built
// 2002-10-29" is fixed text. Both halves can be equal: a file whose certificate is untouched but
// whose layout differs gives na_build(1, k_usa_date).
std::string na_build(unsigned version, const std::string& date) {
    return "These are Harbor Nights's files for North America, but not the build Vlyn Zentrel is "
           "made from: their default.xbe is version " +
           std::to_string(version) + ", built " + date +
           ", where the standalone US disc's is version 1, built 2002-10-29. The Vlyn on the "
           "Pitwall 2002 + Vlyn combo disc (the copy that came with the Xbox) is a build like "
           "this.";
}
// For region combinations without a sentence of their own. The region argument is the finished
// wording, such as "North America + Japan" or "none given (00000000)".
std::string another_build(const std::string& region, unsigned version, const std::string& date) {
    return "These are the files of another build of Harbor Nights (region " + region + ", version " +
           std::to_string(version) + ", built " + date + "), not of the standalone US disc.";
}
// The version is fixed at 1 in this text, so it fits only recipes that leave the version alone.
std::string europe(const std::string& date) {
    return "These are the files of a European (PAL) build of Harbor Nights (version 1, built " + date +
           "), not of the standalone US disc.";
}
// Expected when the title ID is not the game's but the title contains one of its words in any
// letter case. "Harbor Legends" lands here, while "Harbour Nights" does not, since "harbour" lacks
// the run "harbor".
std::string combo(const std::string& title, const std::string& id, const std::string& date) {
    return "This is a disc with more than Harbor Nights on it: its default.xbe is \"" + title + "\" (" + id +
           ", built " + date + "), not the game's own.";
}
// Expected when neither the title ID nor the title points to the game. An empty title is shown as
// "?", and an unread certificate gives the ID 00000000.
std::string other_game(const std::string& title, const std::string& id, const std::string& date) {
    return "These are another game's files, not Harbor Nights's: their default.xbe is \"" + title + "\" (" + id +
           ", built " + date + ").";
}
// The ID and version in the prefix come from the certificate and the finding comes from the
// layout, so the two parts can be tested independently.
std::string detail(const std::string& id, unsigned version, const std::string& finding) {
    return "default.xbe (" + id + ", version " + std::to_string(version) + "): " + finding;
}

// Results of one call, with both texts copied into strings so that a later check cannot change
// what an earlier outcome holds.
struct outcome {
    int result;
    std::string message;
    std::string detail;
};

// Runs the check on a heap copy of exactly n bytes, so that a read past
// them is an overread that AddressSanitizer or valgrind reports.
outcome check(const std::vector<uint8_t>& bytes, size_t n = SIZE_MAX) {
    // The default SIZE_MAX becomes the vector's size here. A caller that asks for more bytes than
    // exist also gets just the vector, so tests that compute a cut must assert that it lies
    // inside.
    n = std::min(n, bytes.size());
    // An array of length 0 is still a valid non-null pointer, so the empty case passes a real
    // address with n = 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    if (n) memcpy(exact.get(), bytes.data(), n);
    char message[512];
    // Filling the buffer first means that a message the check never wrote cannot pass for an empty
    // one.
    memset(message, 'x', sizeof message);
    int r = vlyn_xbe_check(exact.get(), n, message, sizeof message);
    // The detail is kept by the checker between calls, so it is read right after the check and
    // before another one can replace it.
    return {r, message, vlyn_xbe_detail()};
}

// The supported build with one section moved: refused, so its certificate
// chooses the words.
xbe_recipe moved_recipe() {
    // Starting from the supported recipe leaves the base, the section count and the table position
    // matching, so the comparison gets as far as the sections themselves.
    xbe_recipe s = xbe_supported_recipe();
    // Index 1 is "section 2" in the finding, which counts from one. 0x0018CB40 + 0x1000 gives the
    // 0x0018DB40 quoted in k_d3d_moved.
    s.sections[1].virtual_address += 0x1000;
    // The verdict does not depend on section contents: the supported recipe passes without them as
    // well, so the rows can leave them out.
    s.write_section_data = false;
    return s;
}

TEST(XbeCheck, SupportedBuildPassesWithEmptyMessageAndDetailUnchanged) {
    // A refusal comes first so that there is a non-empty detail to preserve. Without it, a check
    // that cleared the detail on success would go unnoticed.
    ASSERT_EQ(check(xbe_variant_bytes(xbe_variant::europe)).result, 3);
    const std::string before = vlyn_xbe_detail();
    ASSERT_FALSE(before.empty());

    xbe_recipe headers_only = xbe_supported_recipe();
    headers_only.write_section_data = false;
    // The certificate only chooses words: with the supported layout any
    // title, region and version pass.
    xbe_recipe other_certificate = headers_only;
    // This title ID reads as TQ-007: the high bytes 0x54 and 0x51 are the letters T and Q, and the
    // low half is the number 7, padded to three digits.
    other_certificate.title_id = 0x54510007;
    other_certificate.title = u"Tin Quarry";
    other_certificate.region = 4;
    other_certificate.version = 9;
    std::vector<uint8_t> cut = xbe_build(headers_only);
    cut.resize(k_table_end);  // right after the section table: all of it is there
    // Four ways to be the supported build: complete, without section data, with a foreign
    // certificate, and cut at byte 1456, directly after the table.
    const std::vector<std::vector<uint8_t>> inputs = {xbe_variant_bytes(xbe_variant::supported),
                                                      xbe_build(headers_only), xbe_build(other_certificate), cut};
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(i);
        outcome o = check(inputs[i]);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.message, "");
        // Success must not touch the detail, so the text of the refusal made at the top of the
        // test is still there after each pass.
        EXPECT_EQ(o.detail, before);
    }
}

TEST(XbeCheck, VariantsAreRefusedWithTheSentenceThatNamesThem) {
    struct row {
        xbe_variant variant;
        std::string message;
        std::string detail;
    };
    // The moved variants share one finding and differ in their sentence. The other game has 9
    // sections, so it is reported by its count before any section is compared. The truncated file
    // still gets a named sentence, because its certificate is read independently of the section
    // table.
    const row rows[] = {
        {xbe_variant::europe, europe("2003-01-01"), detail("VZ-018", 1, k_d3d_moved)},
        {xbe_variant::japan,
         "These are the files of a Japanese-region build of Harbor Nights (version 1, built "
         "2003-02-01), not of the standalone US disc.",
         detail("VZ-018", 1, k_d3d_moved)},
        {xbe_variant::other_na_build, na_build(1, "2003-09-01"), detail("VZ-018", 1, k_d3d_moved)},
        {xbe_variant::other_region, another_build("none given (80000000)", 1, k_usa_date),
         detail("VZ-018", 1, k_d3d_moved)},
        {xbe_variant::combo_disc, combo("Pitwall 2002 + VLYN", "QZ-153", "2003-10-01"),
         detail("QZ-153", 1, k_d3d_moved)},
        {xbe_variant::other_game, other_game("Tin Quarry", "TQ-007", "2001-01-01"),
         detail("TQ-007", 1, "9 sections, loaded at 0x00010000")},
        // Only .rdata's raw size differs, yet only virtual values are printed:
        // the same address and size on both sides.
        {xbe_variant::other_layout, na_build(1, k_usa_date),
         detail("VZ-018", 1,
                "its section 7 at 0x001C3F60, 161792 bytes, where the standalone US build has "
                ".rdata at 0x001C3F60, 161792 bytes")},
        {xbe_variant::truncated, na_build(1, k_usa_date), detail("VZ-018", 1, k_no_fit)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        // Result 3 means that a default.xbe was examined and refused. The folder and image checks
        // use 2 and 4 for failures that come earlier.
        outcome o = check(xbe_variant_bytes(r.variant));
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.message, r.message);
        EXPECT_EQ(o.detail, r.detail);
    }
}

TEST(XbeCheck, RegionWordsOfTheSameTitle) {
    // The PAL wording used inside combinations. PAL alone has its own sentence, which europe()
    // builds.
    const std::string pal = "Europe and the rest of the world (PAL)";
    struct row {
        uint32_t region;
        std::string message;
    };
    // The region is a bit set: 1 is North America, 2 Japan and 4 the rest of the world. So 6 = 2 +
    // 4 reads "Japan + Europe...", and 0xFFFFFFF9 ends in binary 001 and counts as North America
    // alone. With none of the three bits set, the full value is printed in hex.
    const row rows[] = {
        {0, another_build("none given (00000000)", 1, k_usa_date)},
        {3, another_build("North America + Japan", 1, k_usa_date)},
        {5, another_build("North America + " + pal, 1, k_usa_date)},
        {6, another_build("Japan + " + pal, 1, k_usa_date)},
        {7, another_build("North America + Japan + " + pal, 1, k_usa_date)},
        {0x00000008, another_build("none given (00000008)", 1, k_usa_date)},
        // Only bits 0 to 2 choose the sentence.
        {0x80000004, europe(k_usa_date)},
        {0xFFFFFFF9, na_build(1, k_usa_date)},
        {0x80000003, another_build("North America + Japan", 1, k_usa_date)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.region);
        // The layout must be wrong for the region to matter, since a file with the supported
        // layout passes whatever its region.
        xbe_recipe s = moved_recipe();
        s.region = r.region;
        outcome o = check(xbe_build(s));
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.message, r.message);
    }
}

TEST(XbeCheck, TitleIdTitleVersionAndDateWords) {
    // The message expects the ID inside its sentence, and id_text repeats it for the detail, which
    // shows the ID and version for these rows as well.
    struct row {
        uint32_t title_id;
        std::u16string title;
        uint32_t version;
        uint32_t stamp;
        std::string message;
        std::string id_text;
    };
    // The row's title has 48 characters and is shown as its first 40: five times "Quarry " is 35,
    // and "Quarr" makes 40.
    const std::string forty = "Quarry Quarry Quarry Quarry Quarry Quarr";
    // IDs print as two letters and a number of at least three digits, so 0 becomes "000" and
    // 0xFFFF becomes "65535". The bytes 0x40 and 0x61 are '@' and 'a', neither of them a capital,
    // so those IDs fall back to hex. In titles, each character outside printable ASCII becomes one
    // '?': "é", 0x01 and 0x7F give three, while '~' and the trailing space stay.
    const row rows[] = {
        {0x415A0000, u"Tin Quarry", 1, k_usa_build_stamp, other_game("Tin Quarry", "AZ-000", k_usa_date), "AZ-000"},
        {0x5A41FFFF, u"Tin Quarry", 7, 0, other_game("Tin Quarry", "ZA-65535", "1970-01-01"), "ZA-65535"},
        // High bytes that are not both capitals: eight hex digits.
        {0x12345678, u"Tin Quarry", 2, k_usa_build_stamp, other_game("Tin Quarry", "12345678", k_usa_date), "12345678"},
        {0x61620001, u"x", 1, k_usa_build_stamp, other_game("x", "61620001", k_usa_date), "61620001"},
        {0x5A400001, u"x", 1, k_usa_build_stamp, other_game("x", "5A400001", k_usa_date), "5A400001"},
        {0x405A0001, u"x", 1, k_usa_build_stamp, other_game("x", "405A0001", k_usa_date), "405A0001"},
        // The stamp is unsigned: its largest value is in 2106, not 1969.
        {0x54510007, u"x", 1, 0xFFFFFFFF, other_game("x", "TQ-007", "2106-02-07"), "TQ-007"},
        {0x54510007, u"", 1, k_usa_build_stamp, other_game("?", "TQ-007", k_usa_date), "TQ-007"},
        {0x54510007, u"Caf\u00e9\u0001\u007f~ ", 1, k_usa_build_stamp, other_game("Caf???~ ", "TQ-007", k_usa_date),
         "TQ-007"},
        {0x54510007, u"Quarry Quarry Quarry Quarry Quarry Quarry Quarry", 1, k_usa_build_stamp,
         other_game(forty, "TQ-007", k_usa_date), "TQ-007"},
        // A title that mentions the game: a combo disc, whatever the case.
        {0x54510007, u"Harbor Legends", 1, k_usa_build_stamp, combo("Harbor Legends", "TQ-007", k_usa_date), "TQ-007"},
        {0x54510007, u"\u4e00VLYN\u4e00", 1, k_usa_build_stamp, combo("?VLYN?", "TQ-007", k_usa_date), "TQ-007"},
        {0x54510007, u"Harbour Nights", 1, k_usa_build_stamp, other_game("Harbour Nights", "TQ-007", k_usa_date),
         "TQ-007"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        xbe_recipe s = moved_recipe();
        s.title_id = r.title_id;
        s.title = r.title;
        s.version = r.version;
        s.stamp = r.stamp;
        outcome o = check(xbe_build(s));
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.message, r.message);
        // The other-game sentence has no version in it, so this line is what tests r.version. The
        // finding stays the same because only certificate fields and the stamp vary.
        EXPECT_EQ(o.detail, detail(r.id_text, r.version, k_d3d_moved));
    }
}

TEST(XbeCheck, TooShortOrWithoutMagicIsNotAnXboxProgram) {
    // 376 is 0x178, the size of the image header. The 375-byte row below carries the right magic
    // and still has to be refused for its length.
    std::vector<uint8_t> header(376, 0);
    // The length is given as 4 so that the literal's terminating zero is not copied along with the
    // magic.
    memcpy(header.data(), "XBEH", 4);
    std::vector<uint8_t> lower = xbe_variant_bytes(xbe_variant::supported);
    // Everything else in this file is the supported build, so a refusal can only come from the
    // letter case of the magic.
    memcpy(lower.data(), "xbeh", 4);
    const std::vector<uint8_t> not_xbe = xbe_variant_bytes(xbe_variant::not_xbe);
    struct row {
        std::vector<uint8_t> bytes;
        size_t n;
    };
    // The length belongs to the row because one header is tried at several cuts. With 4 bytes the
    // magic is complete but the rest of the header is not.
    const row rows[] = {{header, 0}, {header, 4}, {header, 375}, {lower, lower.size()}, {not_xbe, not_xbe.size()}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        outcome o = check(r.bytes, r.n);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.message, k_not_program);
        EXPECT_EQ(o.detail, "default.xbe: " + std::to_string(r.n) + " bytes, no XBEH header");
    }
    // 376 bytes with the magic are a header: all of it zero is then a
    // program with no sections, of no known game.
    outcome o = check(header);
    EXPECT_EQ(o.result, 3);
    // Zeros still have to be worded: the ID falls back to hex because 0x00 is no capital, the
    // empty title becomes "?", and stamp 0 is the first day of 1970.
    EXPECT_EQ(o.message, other_game("?", "00000000", "1970-01-01"));
    EXPECT_EQ(o.detail, detail("00000000", 0, "0 sections, loaded at 0x00000000"));
}

TEST(XbeCheck, LayoutFindings) {
    // Each row breaks the supported layout in one respect. The change edits the recipe before it
    // is built, while n cuts the finished bytes.
    struct row {
        const char* name;
        std::function<void(xbe_recipe&)> change;
        size_t n;  // bytes given; SIZE_MAX: all
        std::string finding;
    };
    // The base address and the count are compared before the table is looked up, so a count of
    // 4294967295 is reported and never used to size a read. A table address of 0xFFFF lies below
    // the base 0x10000 and has no offset in the file, which gives the general finding instead of
    // k_no_fit. The cut at 0x178 + 0xB0 ends with the 176th certificate byte, so the certificate
    // is still readable there.
    const row rows[] = {
        {"base", [](xbe_recipe& s) { s.base_address = 0x20000; }, SIZE_MAX, "11 sections, loaded at 0x00020000"},
        {"count 12", [](xbe_recipe& s) { s.section_count_field = 12; }, SIZE_MAX, "12 sections, loaded at 0x00010000"},
        {"count max", [](xbe_recipe& s) { s.section_count_field = 0xFFFFFFFF; }, SIZE_MAX,
         "4294967295 sections, loaded at 0x00010000"},
        {"table below base", [](xbe_recipe& s) { s.section_headers_address = 0xFFFF; }, SIZE_MAX,
         "11 sections, loaded at 0x00010000"},
        {"last section", [](xbe_recipe& s) { s.sections[10].virtual_size = 0xFFFFFFFF; }, SIZE_MAX,
         "its section 11 at 0x00287620, 4294967295 bytes, where the standalone US build has "
         "$$XSIMAGE at 0x00287620, 4096 bytes"},
        {"raw address", [](xbe_recipe& s) { s.sections[0].raw_address = 0x2000; }, SIZE_MAX,
         "its section 1 at 0x00011000, 1555248 bytes, where the standalone US build has .text "
         "at 0x00011000, 1555248 bytes"},
        // The first difference is named, not a later one.
        {"two sections",
         [](xbe_recipe& s) {
             // Indexes 3 and 8 are sections 4 and 9 in the report. Only section 4 may be named,
             // which fixes the comparison to table order.
             s.sections[3].virtual_size = 1;
             s.sections[8].virtual_size = 2;
         },
         SIZE_MAX,
         "its section 4 at 0x001BA8A0, 1 bytes, where the standalone US build has MMATRIX at "
         "0x001BA8A0, 4624 bytes"},
        {"cut by one byte", [](xbe_recipe&) {}, k_table_end - 1, k_no_fit},
        {"cut in the first header", [](xbe_recipe&) {}, k_table_offset + 20, k_no_fit},
        {"cut before the table", [](xbe_recipe&) {}, 0x178 + 0xB0, k_no_fit},
        // Addresses near the top of the 32-bit range lie far outside any file.
        {"table at 0xFFFFFFFF", [](xbe_recipe& s) { s.section_headers_address = 0xFFFFFFFF; }, SIZE_MAX, k_no_fit},
        {"table at 0xFFFFFFC8", [](xbe_recipe& s) { s.section_headers_address = 0xFFFFFFC8; }, SIZE_MAX, k_no_fit},
        {"table at 0x80010000", [](xbe_recipe& s) { s.section_headers_address = 0x80010000; }, SIZE_MAX, k_no_fit},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xbe_recipe s = xbe_supported_recipe();
        s.write_section_data = false;
        // The change runs last, so it overrides whatever the supported recipe had set.
        r.change(s);
        outcome o = check(xbe_build(s), r.n);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.detail, detail("VZ-018", 1, r.finding));
        // The certificate lies before the table and was read whole.
        EXPECT_EQ(o.message, na_build(1, k_usa_date));
    }
}

// The checker needs 176 bytes of the certificate within the input. If they are not there, it goes
// on with ID 00000000, version 0 and no title.
TEST(XbeCheck, CertificateOutsideTheBytesIsNotRead) {
    struct row {
        const char* name;
        uint32_t base;
        uint32_t certificate;
        size_t cut;  // bytes given past the certificate's start; SIZE_MAX: all
        bool read;
    };
    // With base 0, 0xFFFFFFF0 + 176 is 0x1000000A0. In 32 bits that is 0xA0, which would look like
    // an end well inside the file, so the sum has to be done in a wider type. The address 0x10800
    // is offset 2048, past the table's end at 1456, so cutting the certificate there leaves the
    // section table whole.
    const row rows[] = {
        {"far beyond", 0x10000, 0xFFFFFFF0, SIZE_MAX, false},
        // With base 0, certificate + 176 wraps to a small number in 32 bits.
        {"wraps in 32 bits", 0, 0xFFFFFFF0, SIZE_MAX, false},
        {"wraps at the top", 0, 0xFFFFFFFF, SIZE_MAX, false},
        {"below the base", 0x10000, 0xFFFF, SIZE_MAX, false},
        {"one byte short", 0x10000, 0x10800, 175, false},
        {"just inside", 0x10000, 0x10800, 176, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xbe_recipe s = moved_recipe();
        s.base_address = r.base;
        s.certificate_address = r.certificate;
        // The table address moves with the base so that its file offset stays 0x348. Otherwise a
        // base of 0 would change two things at once.
        s.section_headers_address = r.base + k_table_offset;
        std::vector<uint8_t> bytes = xbe_build(s);
        // For the short row this is 0x800 + 175 = 2223 bytes. The subtraction is unsigned, but it
        // is used only by rows whose certificate lies above the base.
        size_t n = r.cut == SIZE_MAX ? bytes.size() : (r.certificate - r.base) + r.cut;
        // check() silently limits n to the vector's size, so without this assertion a file that
        // was too small would test a different cut from the one named.
        ASSERT_LE(n, bytes.size());
        outcome o = check(bytes, n);
        EXPECT_EQ(o.result, 3);
        // A load address other than 0x10000 is reported before the sections are compared, so the
        // moved D3D section shows up only in the rows with the usual base.
        const std::string finding = r.base == 0x10000 ? k_d3d_moved : "11 sections, loaded at 0x00000000";
        if (r.read) {
            EXPECT_EQ(o.message, na_build(1, k_usa_date));
            EXPECT_EQ(o.detail, detail("VZ-018", 1, finding));
        } else {
            // The date is right even though the certificate was not read, so it comes from the
            // image header's stamp.
            EXPECT_EQ(o.message, other_game("?", "00000000", k_usa_date));
            EXPECT_EQ(o.detail, detail("00000000", 0, finding));
        }
    }
}

TEST(XbeCheck, MessageBufferOfAnySize) {
    const std::vector<uint8_t> bytes = xbe_variant_bytes(xbe_variant::europe);
    const std::string full = europe("2003-01-01");
    const std::string full_detail = detail("VZ-018", 1, k_d3d_moved);

    // No buffer: still refused, and the detail is still set.
    ASSERT_EQ(check(xbe_variant_bytes(xbe_variant::other_game)).result, 3);
    // The call above left the other game's detail behind. The European detail can therefore only
    // come from this call, which has nowhere to write its message.
    EXPECT_EQ(vlyn_xbe_check(bytes.data(), bytes.size(), nullptr, 0), 3);
    EXPECT_EQ(std::string(vlyn_xbe_detail()), full_detail);

    // Short buffers get the start of the sentence and nothing past their end.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(16), full.size(), full.size() + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(check(xbe_variant_bytes(xbe_variant::other_game)).result, 3);
        // Eight guard bytes follow the size that the check is told about. They must still be '#'
        // afterwards.
        std::vector<char> buffer(size + 8, '#');
        EXPECT_EQ(vlyn_xbe_check(bytes.data(), bytes.size(), buffer.data(), size), 3);
        EXPECT_EQ(std::string(vlyn_xbe_detail()), full_detail);
        for (size_t i = size; i < buffer.size(); i++) ASSERT_EQ(buffer[i], '#') << i;
        // With size 0 there is no room even for a terminator, so the buffer holds no string that
        // could be compared.
        if (size == 0) continue;
        // One byte goes to the terminator: size 16 yields 15 characters, and size 1 yields an
        // empty string.
        EXPECT_EQ(std::string(buffer.data()), full.substr(0, size - 1));
    }
}

// The search is for a run of letters and not for a separate word, so "xvlynx" matches. Only the
// text is folded to lower case here, and the word is given in lower case.
TEST(HasWord, LowerCaseWordInTextOfAnyCase) {
    struct row {
        const char* text;
        const char* word;
        int expected;
    };
    // An empty word is found in any non-empty text but not in an empty one. In "vvlyn" the match
    // fails at the second letter and has to restart there: a search that skipped the letters
    // already compared would miss it.
    const row rows[] = {
        {"", "", 0},
        {"", "vlyn", 0},
        {"x", "", 1},
        {"vlyn", "vlyn", 1},
        {"VLYN", "vlyn", 1},
        {"Pitwall 2002 + VlYn", "vlyn", 1},
        {"xvlynx", "vlyn", 1},
        {"Harbor Nights", "harbor", 1},
        {"vly", "vlyn", 0},
        {"v l y n", "vlyn", 0},
        {"Harbour", "harbor", 0},
        {"Tin Quarry", "vlyn", 0},
        {"vvlyn", "vlyn", 1},
        {"?VLYN?", "vlyn", 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(has_word(r.text, r.word), r.expected) << '"' << r.text << "\" / \"" << r.word << '"';
}

// Gives each test its own temporary folder, so rows may reuse file names across tests. The helpers
// return paths as strings because the checked functions take C strings.
class XbeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string, and it holds the real path afterwards.
        std::string tmpl = ::testing::TempDir() + "vlyn_xbe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // A fifo_rescue declared in a test body is destroyed before this runs, so its thread has ended
    // by the time the FIFO is removed.
    void TearDown() override { fs::remove_all(dir); }

    // Returns the folder and not the file, because the folder check looks for default.xbe itself.
    std::string folder_with(const std::string& name, const std::vector<uint8_t>& xbe) {
        fs::path f = dir / name;
        fs::create_directories(f);
        write_file_bytes((f / "default.xbe").string(), xbe);
        return f.string();
    }
    std::string image_with(const std::string& name, const xiso_node& root) {
        std::string p = (dir / name).string();
        xiso_write(p, root);
        return p;
    }
    // Puts a Media folder beside the program, as on the game's disc, so that default.xbe is not
    // the only entry in the top folder.
    std::string image_with_xbe(const std::string& name, const std::vector<uint8_t>& xbe,
                               const std::string& file_name = "default.xbe") {
        return image_with(
            name, xiso_folder("", {xiso_file_bytes(file_name, xbe), xiso_folder("Media", {xiso_file("a.bik", 100)})}));
    }
    std::string file_with(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string p = (dir / name).string();
        write_file_bytes(p, bytes);
        return p;
    }

    fs::path dir;
};

// Holds no detail, unlike outcome. Tests that need the detail ask vlyn_xbe_detail() themselves.
struct files_outcome {
    int result;
    std::string message;
};
files_outcome check_folder(const std::string& folder) {
    // The sentence can quote the folder's path, so the buffer has to be large enough for both. A
    // cut message would fail the exact comparisons.
    char message[640];
    memset(message, 'x', sizeof message);
    int r = vlyn_xbe_check_folder(folder.c_str(), message, sizeof message);
    return {r, message};
}
files_outcome check_iso(const std::string& path) {
    char message[640];
    memset(message, 'x', sizeof message);
    int r = vlyn_xbe_check_iso(path.c_str(), message, sizeof message);
    return {r, message};
}

TEST_F(XbeFiles, FolderWithAndWithoutDefaultXbe) {
    files_outcome ok = check_folder(folder_with("game", xbe_variant_bytes(xbe_variant::supported)));
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.message, "");

    files_outcome pal = check_folder(folder_with("pal", xbe_variant_bytes(xbe_variant::europe)));
    EXPECT_EQ(pal.result, 3);
    EXPECT_EQ(pal.message, europe("2003-01-01"));

    // A default.xbe that is no file is none, and a FIFO is not waited on.
    fs::create_directories(dir / "empty" / "Media");
    fs::create_directories(dir / "folder" / "default.xbe");
    fs::create_directories(dir / "fifo");
    const std::string fifo = (dir / "fifo" / "default.xbe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Starts once the FIFO exists and lives to the end of the test, so it covers both calls made
    // for that row below.
    fifo_rescue rescue(fifo);
    // The folder's name reaches the one-line message escaped.
    const fs::path odd = dir / "two\nlines\x1b";
    fs::create_directories(odd);
    // The five rows must look alike to the caller: default.xbe is missing, the folder itself is
    // missing, the name belongs to a folder or a FIFO, or the folder has control characters in its
    // name. The newline is byte 0x0A and is shown as \x0A, and the escape byte as \x1B.
    const struct {
        fs::path folder;
        std::string shown;
    } rows[] = {
        {dir / "empty", (dir / "empty").string()},   {dir / "nowhere", (dir / "nowhere").string()},
        {dir / "folder", (dir / "folder").string()}, {dir / "fifo", (dir / "fifo").string()},
        {odd, dir.string() + "/two\\x0Alines\\x1B"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        files_outcome o = check_folder(r.folder.string());
        EXPECT_EQ(o.result, 2);
        EXPECT_EQ(o.message, "There is no default.xbe in " + r.shown +
                                 ", so it is not the game's folder: the game's has default.xbe "
                                 "and Media in it.");
        // The result code must not depend on there being a buffer for the message.
        EXPECT_EQ(vlyn_xbe_check_folder(r.folder.c_str(), nullptr, 0), 2);
    }
}

// The folder and image checks read 16 KB of default.xbe: a section table
// that ends exactly there passes, one byte further does not fit, though the
// whole file passes when the main program gives it all.
TEST_F(XbeFiles, OnlyTheFirst16KBAreRead) {
    struct row {
        uint32_t table_offset;
        int result;
    };
    // 11 headers take 616 bytes. A table at 15768 ends at 16384 and fits, one at 15769 ends one
    // byte too late, and one at 0x5000 = 20480 starts beyond the part that is read.
    const row rows[] = {{16384 - 11 * 56, 0}, {16384 - 11 * 56 + 1, 3}, {0x5000, 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.table_offset);
        xbe_recipe s = xbe_supported_recipe();
        s.section_headers_address = k_usa_base_address + r.table_offset;
        const std::vector<uint8_t> xbe = xbe_build(s);
        // If the file were no longer than the head, reading the head and reading everything would
        // be the same, and the rows would prove nothing.
        ASSERT_GT(xbe.size(), k_xbe_check_head);
        EXPECT_EQ(check(xbe).result, 0);

        const std::string name = std::to_string(r.table_offset);
        for (const files_outcome& o :
             {check_folder(folder_with(name, xbe)), check_iso(image_with_xbe(name + ".iso", xbe))}) {
            EXPECT_EQ(o.result, r.result);
            if (r.result == 0) {
                EXPECT_EQ(o.message, "");
            } else {
                // The certificate keeps its usual place near the start of the file, so the
                // sentence can still name the build although the table is out of reach.
                EXPECT_EQ(o.message, na_build(1, k_usa_date));
                EXPECT_EQ(std::string(vlyn_xbe_detail()), detail("VZ-018", 1, k_no_fit));
            }
        }
    }
}

TEST_F(XbeFiles, DiscImageAndItsDefaultXbe) {
    const std::vector<uint8_t> supported = xbe_variant_bytes(xbe_variant::supported);
    const std::string no_xbe = "That Xbox disc image has no default.xbe in it, so it is not a game's disc.";
    struct row {
        const char* name;
        xiso_node root;
        int result;
        std::string message;
    };
    // The name is matched without regard to case, but only in the image's top folder and only for
    // a file. Result 2 says that there is no such file, and 3 that it was found and its contents
    // were refused.
    const row rows[] = {
        {"supported", xiso_folder("", {xiso_file_bytes("default.xbe", supported)}), 0, ""},
        {"upper case", xiso_folder("", {xiso_file_bytes("DEFAULT.XBE", supported)}), 0, ""},
        {"mixed case", xiso_folder("", {xiso_file("a.txt", 10), xiso_file_bytes("Default.Xbe", supported)}), 0, ""},
        {"european", xiso_folder("", {xiso_file_bytes("default.xbe", xbe_variant_bytes(xbe_variant::europe))}), 3,
         europe("2003-01-01")},
        {"other game", xiso_folder("", {xiso_file_bytes("default.xbe", xbe_variant_bytes(xbe_variant::other_game))}), 3,
         other_game("Tin Quarry", "TQ-007", "2001-01-01")},
        {"not a program", xiso_folder("", {xiso_file("default.xbe", 5000, 3)}), 3, k_not_program},
        {"no default.xbe",
         xiso_folder("", {xiso_file("readme.txt", 100), xiso_folder("Media", {xiso_file("a.bik", 10)})}), 2, no_xbe},
        {"only in a subfolder", xiso_folder("", {xiso_folder("Media", {xiso_file_bytes("default.xbe", supported)})}), 2,
         no_xbe},
        {"a folder named default.xbe", xiso_folder("", {xiso_folder("default.xbe", {xiso_file("x", 10)})}), 2, no_xbe},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The row's name doubles as the image's file name, so two rows must not share one.
        const std::string image = image_with(std::string(r.name) + ".iso", r.root);
        files_outcome o = check_iso(image);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.message, r.message);
        EXPECT_EQ(vlyn_xbe_check_iso(image.c_str(), nullptr, 0), r.result);
    }
}

TEST_F(XbeFiles, FilesThatAreNotReadableDiscImages) {
    auto unpack = [](const std::string& kind) {
        return "That file is " + kind +
               ", not a disc image: unpack it first, then pick the .iso that comes out of it (or "
               "the folder of the game's files).";
    };
    const std::string cso =
        "That file is a compressed Xbox disc image (CSO), which Vlyn Zentrel cannot read: turn it "
        "back into a plain .iso first, or pick the folder of the game's extracted files.";
    const std::string not_image =
        "That file is not an Xbox disc image. Pick an image of the game's disc (an .iso), or the "
        "folder its files were extracted into.";
    // The head is taken by value, extended and returned. The 200 extra bytes follow a fixed
    // pattern, i * 37 modulo 256, so i = 7 gives 259 - 256 = 3.
    auto with_tail = [](std::vector<uint8_t> head) {
        for (int i = 0; i < 200; i++) head.push_back(uint8_t(i * 37));
        return head;
    };
    std::vector<uint8_t> noise(70000);
    // A fixed seed makes the noise the same on every run with the same C library, so a failure can
    // be repeated.
    srand(7);
    for (uint8_t& b : noise) b = uint8_t(rand());
    // None of the seven magics in the rows starts with a zero byte, so this one assignment rules
    // them all out.
    noise[0] = 0;  // no magic by chance
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The cut rows lack just the last byte of their magic and must fall back to the general
    // sentence. Shorter and empty files do the same, so the comparison has to respect the file's
    // length.
    const row rows[] = {
        {"zip", with_tail({0x50, 0x4B, 0x03, 0x04}), unpack("a zip archive")},
        {"7z", with_tail({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), unpack("a 7-Zip archive")},
        {"rar", with_tail({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}), unpack("a RAR archive")},
        {"gzip", with_tail({0x1F, 0x8B}), unpack("a gzip archive")},
        {"bzip2", with_tail({0x42, 0x5A, 0x68}), unpack("a bzip2 archive")},
        {"xz", with_tail({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}), unpack("an xz archive")},
        {"cso", with_tail({0x43, 0x49, 0x53, 0x4F}), cso},
        // A magic is recognised when the file holds exactly it, not less.
        {"gzip magic only", {0x1F, 0x8B}, unpack("a gzip archive")},
        {"xz magic only", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, unpack("an xz archive")},
        {"zip cut", {0x50, 0x4B, 0x03}, not_image},
        {"7z cut", {0x37, 0x7A, 0xBC, 0xAF, 0x27}, not_image},
        {"random", noise, not_image},
        {"short", {1, 2, 3}, not_image},
        {"empty", {}, not_image},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = file_with(r.name, r.bytes);
        files_outcome o = check_iso(path);
        // Result 4 means that the input could not be used as a disc image at all, so no
        // default.xbe was looked at.
        EXPECT_EQ(o.result, 4);
        EXPECT_EQ(o.message, r.message);
        EXPECT_EQ(vlyn_xbe_check_iso(path.c_str(), nullptr, 0), 4);
    }

    // Neither a missing file nor one that is no file is waited on or taken
    // for an image of something else.
    const std::string fifo = (dir / "pipe.iso").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fifo_rescue rescue(fifo);
    // The wording separates two stages: the missing file fails to open, while the FIFO and the
    // folder are refused as unreadable. The tail after the last colon gives the reason.
    const struct {
        std::string path, message;
    } unreadable[] = {
        {(dir / "missing.iso").string(),
         "That disc image cannot be read: could not open the file: No such file or directory"},
        {fifo, "That disc image cannot be read: could not read the file: Not a regular file"},
        {dir.string(), "That disc image cannot be read: could not read the file: Is a directory"},
    };
    for (const auto& r : unreadable) {
        SCOPED_TRACE(r.path);
        files_outcome o = check_iso(r.path);
        EXPECT_EQ(o.result, 4);
        EXPECT_EQ(o.message, r.message);
    }
}

// A file that holds an Xbox volume is never taken for an archive by its
// first bytes: a damaged one reports why it cannot be read.
TEST_F(XbeFiles, DamagedVolumeIsReportedNotTakenForAnArchive) {
    const std::string image = (dir / "damaged.iso").string();
    // The returned layout tells where the volume starts, which the second patch needs in order to
    // hit the right field.
    xiso_layout l =
        xiso_write(image, xiso_folder("", {xiso_file_bytes("default.xbe", xbe_variant_bytes(xbe_variant::supported))}));
    const uint8_t zip[] = {0x50, 0x4B, 0x03, 0x04};
    patch_bytes(image, 0, zip, sizeof zip);
    // Also a control: the image still passes with a zip magic at its start, so the failure below
    // comes from the second patch alone.
    ASSERT_EQ(check_iso(image).result, 0);  // the volume is still found at offset 0
    // Points the top folder far past the end of the image. The volume is still recognised, so the
    // damage is reported even though the file begins like a zip archive.
    patch_le32(image, l.volume_offset + 0x14, 0x00FFFFFF);
    files_outcome o = check_iso(image);
    EXPECT_EQ(o.result, 4);
    EXPECT_EQ(o.message,
              "That disc image cannot be read: the disc image's top folder lies outside it "
              "(damaged or incomplete image?).");
}

TEST_F(XbeFiles, InheritedDescriptorStaysOpen) {
    const std::string image = image_with_xbe("good.iso", xbe_variant_bytes(xbe_variant::supported));
    const std::string zip = file_with("a.zip", {0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0});
    struct row {
        std::string path;
        int result;
        std::string message;
    };
    // The image comes twice so that the second check starts from whatever state the first one left
    // its descriptor in.
    const row rows[] = {
        {image, 0, ""},
        {image, 0, ""},  // the same descriptor a second time
        {zip, 4,
         "That file is a zip archive, not a disc image: unpack it first, then pick the .iso that "
         "comes out of it (or the folder of the game's files)."},
    };
    int image_fd = open(image.c_str(), O_RDONLY);
    int zip_fd = open(zip.c_str(), O_RDONLY);
    ASSERT_GE(image_fd, 0);
    ASSERT_GE(zip_fd, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const int fd = r.path == image ? image_fd : zip_fd;
        // A path of the form "fd:N" names a descriptor that the caller already has open. The
        // caller keeps ownership, so the test closes both descriptors itself at the end.
        files_outcome o = check_iso("fd:" + std::to_string(fd));
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.message, r.message);
        // Still open and usable, its offset where it was.
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        // A duplicated descriptor shares its offset with the original, so ordinary reads through a
        // duplicate would show up here too.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        char first[4];
        // pread leaves the offset alone, so this probe does not disturb the next row that uses the
        // same descriptor.
        EXPECT_EQ(pread(fd, first, sizeof first, 0), ssize_t(sizeof first));
    }
    close(image_fd);
    close(zip_fd);
}

TEST(XbeCheckIso, MalformedDescriptorPathsAreRefused) {
    // Opening and closing a file yields a number that is known to be unused. Nothing may open
    // another file before the check, because the system hands out the lowest free number again.
    const int closed = open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    close(closed);
    // The number must be plain digits up to the end of the path. " 3" and "+3" are forms that
    // strtol accepts, so they test that the parser is stricter than that, and 99999999999 does not
    // fit in a 32-bit int.
    const std::string paths[] = {
        "fd:", "fd:abc", "fd:-1", "fd:12x", "fd:99999999999", "fd: 3", "fd:+3", "fd:" + std::to_string(closed)};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        files_outcome o = check_iso(p);
        EXPECT_EQ(o.result, 4);
        // Malformed text and a closed descriptor give the same message, so a caller cannot tell
        // them apart.
        EXPECT_EQ(o.message, "That disc image cannot be read: could not open the file: Bad file descriptor");
    }
}

}  // namespace
