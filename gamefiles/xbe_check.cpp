/*
 * Decides whether a default.xbe is the supported build by comparing its load address and section
 * table with k_usa; the certificate has no part in the verdict and only supplies words for a
 * refusal. The folder and image checks each fetch at most the first 16 KB and hand those bytes to
 * vlyn_xbe_check, so one place judges both. A refusal there leaves a technical line in the shared
 * s_detail and, when the caller gave a buffer, one sentence chosen from k_wordings. When no
 * default.xbe can be fetched, the two callers write their own sentence and s_detail keeps its
 * earlier text.
 */
#include "gamefiles/xbe_check.h"

#include "gamefiles/message_text.h"
#include "gamefiles/supported_build.h"
#include "gamefiles/xbe_format.h"
#include "gamefiles/xiso.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_detail_max = 240;
// All three area names joined take 62 characters, so the longest list fits.
constexpr size_t k_region_max = 96;
// Region bits outside these three are masked off before the wordings compare areas, so an extra
// flag does not change which sentence is chosen.
constexpr uint32_t k_region_areas = k_xbe_region_north_america | k_xbe_region_japan | k_xbe_region_rest_of_world;

char s_detail[k_detail_max + 1];

struct archive_kind {
    unsigned char magic[6];
    // How many bytes of magic count. It cannot be told from the zero padding, because the xz row
    // ends in a 0x00 that must match too.
    size_t length;
    const char* text;
    bool compressed_image;  // a disc image in a compressed form, not an archive
};

// Tried in this order; published magic numbers.
const archive_kind k_kinds[] = {
    {{0x50, 0x4B, 0x03, 0x04}, 4, "a zip archive", false},
    {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 6, "a 7-Zip archive", false},
    {{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}, 6, "a RAR archive", false},
    {{0x1F, 0x8B}, 2, "a gzip archive", false},
    {{0x42, 0x5A, 0x68}, 3, "a bzip2 archive", false},
    {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, 6, "an xz archive", false},
    {{0x43, 0x49, 0x53, 0x4F}, 4, "a compressed disc image (CSO)", true},
};

// Formats the stamp in UTC, so the printed day does not depend on the host's time zone: 1035913330
// gives 2002-10-29.
void date_text(uint32_t stamp, char* out, size_t size) {
    time_t t = time_t(stamp);
    struct tm tm {};
    gmtime_r(&t, &tm);
    snprintf(out, size, "%04ld-%02ld-%02ld", long(tm.tm_year) + 1900, long(tm.tm_mon) + 1, long(tm.tm_mday));
}

// Takes the two high bytes as letters and the low half as a decimal number: 0x565A0012 splits into
// 0x56 'V', 0x5A 'Z' and 0x0012 = 18, giving "VZ-018". If either byte is not a capital letter the
// whole ID is printed in hex, so an ID of 0 reads "00000000".
void title_id_text(uint32_t id, char* out, size_t size) {
    unsigned hi = id >> 24, second = (id >> 16) & 0xFF;
    if (hi >= 'A' && hi <= 'Z' && second >= 'A' && second <= 'Z')
        snprintf(out, size, "%c%c-%03u", char(hi), char(second), id & 0xFFFF);
    else
        snprintf(out, size, "%08X", id);
}

// Joins the names of the set area bits, with bit 0 matching names[0]: region 5 gives "North
// America + Europe and the rest of the world (PAL)".
void region_text(uint32_t region, char* out, size_t size) {
    static const char* const names[] = {"North America", "Japan", "Europe and the rest of the world (PAL)"};
    out[0] = '\0';
    size_t used = 0;
    for (int bit = 0; bit < 3; bit++) {
        if (!(region & (1u << bit))) continue;
        int n = snprintf(out + used, size - used, "%s%s", used ? " + " : "", names[bit]);
        // A result that did not fit ends the list. Adding n anyway would push used past size and
        // make size - used wrap to a huge value.
        if (n < 0 || size_t(n) >= size - used) break;
        used += size_t(n);
    }
    if (!(region & k_region_areas)) snprintf(out, size, "none given (%08X)", region);
}

// The section-table finding, or an empty text when all 11 sections match.
void layout_finding(const uint8_t* bytes, size_t n, char* out, size_t size) {
    // These three reads have no bounds check of their own: the caller must have made sure that n
    // covers the image header.
    uint32_t base = read_le32(bytes + k_xbe_base_address);
    uint32_t count = read_le32(bytes + k_xbe_section_count);
    uint32_t headers = read_le32(bytes + k_xbe_section_headers_address);
    out[0] = '\0';
    // The test of headers against the base also keeps the subtraction below from wrapping.
    if (base != k_usa_base_address || count != k_usa_section_count || headers < k_usa_base_address) {
        snprintf(out, size, "%u sections, loaded at 0x%08X", count, base);
        return;
    }
    // 64-bit: the section-table address is the file's word, not ours.
    const uint64_t table = uint64_t(headers) - k_usa_base_address;
    // i counts from 1 because it is the number shown to the reader, and because table + i * 56 is
    // then the end of header i, which must lie within n. All 11 headers take 616 bytes, so in a
    // full 16384-byte head the table may start no later than offset 15768.
    for (int i = 1; i <= k_usa_section_count; i++) {
        if (table + uint64_t(i) * k_xbe_section_header_size > n) {
            snprintf(out, size, "a section table that does not fit in its header");
            return;
        }
        const uint8_t* h = bytes + table + uint64_t(i - 1) * k_xbe_section_header_size;
        const xbe_section_row& row = k_usa[i - 1];
        uint32_t va = read_le32(h + k_xbe_sec_virtual_address), vs = read_le32(h + k_xbe_sec_virtual_size);
        uint32_t ra = read_le32(h + k_xbe_sec_raw_address), rs = read_le32(h + k_xbe_sec_raw_size);
        // All four numbers must agree; the section's name and flags are not compared. The first
        // section that differs ends the search.
        if (va != row.virtual_address || vs != row.virtual_size || ra != row.raw_address || rs != row.raw_size) {
            snprintf(out, size,
                     "its section %d at 0x%08X, %u bytes, where the standalone US build has %s at "
                     "0x%08X, %u bytes",
                     i, va, vs, row.name, row.virtual_address, row.virtual_size);
            return;
        }
    }
}

// What a refused executable's certificate says, in the forms the sentences
// print it.
struct refusal_facts {
    bool same_title;      // the supported build's title ID
    uint32_t area;        // the region bits that name an area
    bool names_the_game;  // its title mentions the game
    uint32_t version;
    // This and the pointers below borrow buffers on the stack of vlyn_xbe_check, so the facts must
    // not outlive that call.
    const char* title;
    const char* id_text;
    const char* date;
    const char* usa_date;
    const char* regions;
};

// The sentence for the user: the first row that applies is written.
struct wording {
    bool (*applies)(const refusal_facts&);
    void (*write)(const refusal_facts&, char* message, size_t size);
};

// Order matters. The first three rows want exactly one area, the fourth takes what remains of the
// same title ID, such as region 3 (two areas) or 0, and the last applies to everything, so some
// sentence is always written.
const wording k_wordings[] = {
    {[](const refusal_facts& f) { return f.same_title && f.area == k_xbe_region_rest_of_world; },
     [](const refusal_facts& f, char* m, size_t n) {
         put_message(m, n,
                     "These are the files of a European (PAL) build of Harbor Nights (version %u, "
                     "built %s), not of the standalone US disc.",
                     f.version, f.date);
     }},
    {[](const refusal_facts& f) { return f.same_title && f.area == k_xbe_region_japan; },
     [](const refusal_facts& f, char* m, size_t n) {
         put_message(m, n,
                     "These are the files of a Japanese-region build of Harbor Nights (version %u, "
                     "built %s), not of the standalone US disc.",
                     f.version, f.date);
     }},
    {[](const refusal_facts& f) { return f.same_title && f.area == k_xbe_region_north_america; },
     [](const refusal_facts& f, char* m, size_t n) {
         put_message(m, n,
                     "These are Harbor Nights's files for North America, but not the build Vlyn "
                     "Zentrel is made from: their default.xbe is version %u, built %s, where the "
                     "standalone US disc's is version %u, built %s. The Vlyn on the Pitwall 2002 + "
                     "Vlyn combo disc (the copy that came with the Xbox) is a build like this.",
                     f.version, f.date, k_usa_version, f.usa_date);
     }},
    {[](const refusal_facts& f) { return f.same_title; },
     [](const refusal_facts& f, char* m, size_t n) {
         put_message(m, n,
                     "These are the files of another build of Harbor Nights (region %s, version "
                     "%u, built %s), not of the standalone US disc.",
                     f.regions, f.version, f.date);
     }},
    {[](const refusal_facts& f) { return f.names_the_game; },
     [](const refusal_facts& f, char* m, size_t n) {
         put_message(m, n,
                     "This is a disc with more than Harbor Nights on it: its default.xbe is \"%s\" "
                     "(%s, built %s), not the game's own.",
                     f.title, f.id_text, f.date);
     }},
    {[](const refusal_facts&) { return true; },
     [](const refusal_facts& f, char* m, size_t n) {
         // The title is empty when the certificate lies outside the bytes at hand or its name
         // starts with a zero unit; "?" then stands in the quotes.
         put_message(m, n,
                     "These are another game's files, not Harbor Nights's: their default.xbe is "
                     "\"%s\" (%s, built %s).",
                     f.title[0] ? f.title : "?", f.id_text, f.date);
     }},
};

// got may be -1 from a failed xiso_head. Casting the length keeps the comparison signed, so -1 and
// short reads fail before memcmp looks at bytes that were not filled.
bool starts_with_kind(const unsigned char* head, ssize_t got, const archive_kind& k) {
    return got >= ssize_t(k.length) && memcmp(head, k.magic, k.length) == 0;
}

}  // namespace

// Finds the word anywhere, also inside a longer one: "harbor" is found in "Harborside". Only the
// text is folded to lower case, so a capital in word matches nothing.
int has_word(const char* text, const char* word) {
    if (!text || !*text) return 0;
    size_t wn = strlen(word);
    for (const char* t = text; *t; t++) {
        size_t i = 0;
        for (; i < wn && t[i]; i++) {
            char c = t[i];
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
            if (c != word[i]) break;
        }
        // Also reached at once for an empty word, since i and wn are both 0.
        if (i == wn) return 1;
    }
    return 0;
}

// Points at static storage: the next refusal overwrites the text, so a caller that wants to keep
// it must copy it.
const char* vlyn_xbe_detail() { return s_detail; }

int vlyn_xbe_check(const uint8_t* bytes, size_t n, char* message, size_t message_size) {
    put_message(message, message_size, "%s", "");
    // The length is tested first, so that memcmp and every later read at a fixed header offset
    // stay inside the bytes.
    if (n < k_xbe_image_header_length || memcmp(bytes, k_xbe_magic, sizeof k_xbe_magic) != 0) {
        put_message(message, message_size, "%s",
                    "Their default.xbe is not an Xbox program: the file is damaged, or it is not "
                    "the game's.");
        put_message(s_detail, sizeof s_detail, "default.xbe: %zu bytes, no XBEH header", n);
        return k_check_other_build;
    }

    char finding[256];
    layout_finding(bytes, n, finding, sizeof finding);
    // An empty finding means that the layout matched; message stays empty and s_detail untouched.
    if (!finding[0]) return k_check_supported;

    uint32_t base = read_le32(bytes + k_xbe_base_address);
    uint32_t cert = read_le32(bytes + k_xbe_certificate_address);
    uint32_t title_id = 0, region = 0, version = 0;
    char title[k_xbe_cert_title_units + 1] = "";
    // The first test keeps cert - base from wrapping and the 64-bit sum keeps the second from
    // overflowing. With base 0x10000 and cert 0x10178 the certificate starts at 0x178 and needs
    // 0x228 bytes. If it does not fit, the ID, region and version stay 0 and the title empty, and
    // the file is still refused for its layout.
    if (cert >= base && uint64_t(cert - base) + k_xbe_cert_through_version <= n) {
        const uint8_t* c = bytes + (cert - base);
        title_id = read_le32(c + k_xbe_cert_title_id);
        region = read_le32(c + k_xbe_cert_region);
        version = read_le32(c + k_xbe_cert_version);
        size_t len = 0;
        // The name need not end in a zero unit: after 40 units len is 40, the last index of title.
        for (; len < k_xbe_cert_title_units; len++) {
            unsigned unit = read_le16(c + k_xbe_cert_title_name + 2 * len);
            if (unit == 0) break;
            // Units outside printable ASCII become '?', so the title cannot break the one-line
            // message.
            title[len] = (unit >= 0x20 && unit <= 0x7E) ? char(unit) : '?';
        }
        title[len] = '\0';
    }

    char id_text[16];
    title_id_text(title_id, id_text, sizeof id_text);
    // Written before the return below, so that a caller without a message buffer still gets the
    // detail line.
    put_message(s_detail, sizeof s_detail, "default.xbe (%s, version %u): %s", id_text, version, finding);
    if (!message || message_size == 0) return k_check_other_build;

    char date[48], usa_date[48], regions[k_region_max + 1];
    // This stamp is in the image header, not the certificate, so it can be read even when the
    // certificate could not.
    date_text(read_le32(bytes + k_xbe_time_date), date, sizeof date);
    date_text(k_usa_build_stamp, usa_date, sizeof usa_date);
    region_text(region, regions, sizeof regions);

    // The values are matched to the fields of refusal_facts by position, so both must keep the
    // same order.
    const refusal_facts facts = {title_id == k_usa_title_id,
                                 region & k_region_areas,
                                 has_word(title, "vlyn") || has_word(title, "harbor"),
                                 version,
                                 title,
                                 id_text,
                                 date,
                                 usa_date,
                                 regions};
    for (const wording& w : k_wordings) {
        if (!w.applies(facts)) continue;
        w.write(facts, message, message_size);
        break;
    }
    return k_check_other_build;
}

int vlyn_xbe_check_folder(const char* folder, char* message, size_t message_size) {
    char path[4096];
    // A path cut at the buffer's end could name some other file, so a length that does not fit
    // counts as no default.xbe.
    int len = snprintf(path, sizeof path, "%s/default.xbe", folder);
    // Without O_NONBLOCK the open of a FIFO would wait for a writer; only a
    // regular file is an executable (a folder of that name is none).
    int fd = (len < 0 || size_t(len) >= sizeof path) ? -1 : open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // Asks about the open descriptor, not the path, so the file that was checked is the one that
    // is read.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        put_message(message, message_size,
                    "There is no default.xbe in %s, so it is not the game's folder: the game's has "
                    "default.xbe and Media in it.",
                    shown_name(folder).c_str());
        return k_check_no_xbe;
    }
    std::unique_ptr<uint8_t[]> head(new uint8_t[k_xbe_check_head]);
    size_t got = 0;
    // read may deliver less than asked, so it repeats until the head is full. End of file or an
    // error other than EINTR ends the loop, and the check judges the bytes that arrived.
    while (got < k_xbe_check_head) {
        ssize_t r = read(fd, head.get() + got, k_xbe_check_head - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    close(fd);
    return vlyn_xbe_check(head.get(), got, message, message_size);
}

int vlyn_xbe_check_iso(const char* path, char* message, size_t message_size) {
    put_message(message, message_size, "%s", "");
    std::unique_ptr<uint8_t[]> head(new uint8_t[k_xbe_check_head]);
    uint64_t got = 0, file_size = 0;
    char error[256];
    xiso_fault fault = xiso_fault::none;
    int r = xiso_read_file(path, "default.xbe", head.get(), k_xbe_check_head, &got, &file_size, error, sizeof error,
                           &fault);
    if (r == k_xiso_ok) return vlyn_xbe_check(head.get(), size_t(got), message, message_size);
    // Also the answer when default.xbe is a folder in the image or the root folder is empty.
    if (r == k_xiso_missing) {
        put_message(message, message_size, "%s",
                    "That Xbox disc image has no default.xbe in it, so it is not a game's disc.");
        return k_check_no_xbe;
    }

    // Set only when the file could be read but no volume was found; damaged or unreadable images
    // go on to the last message instead.
    if (fault == xiso_fault::not_an_image) {
        // No Xbox volume in it: what was picked may be the image still packed.
        unsigned char first[8];
        // Eight bytes are enough for the longest magic, which has six.
        const ssize_t n = xiso_head(path, first, sizeof first);
        for (const archive_kind& k : k_kinds) {
            if (!starts_with_kind(first, n, k)) continue;
            if (k.compressed_image)
                put_message(message, message_size, "%s",
                            "That file is a compressed Xbox disc image (CSO), which Vlyn Zentrel "
                            "cannot read: turn it back into a plain .iso first, or pick the folder "
                            "of the game's extracted files.");
            else
                put_message(message, message_size,
                            "That file is %s, not a disc image: unpack it first, then pick the "
                            ".iso that comes out of it (or the folder of the game's files).",
                            k.text);
            return k_check_not_image;
        }
        put_message(message, message_size, "%s",
                    "That file is not an Xbox disc image. Pick an image of the game's disc (an "
                    ".iso), or the folder its files were extracted into.");
        return k_check_not_image;
    }

    // The reason follows a colon, so "Could not read" becomes "could not read". A text whose
    // second character is not a lower-case letter is left alone, and so is an empty one.
    if (error[0] >= 'A' && error[0] <= 'Z' && error[1] >= 'a' && error[1] <= 'z') error[0] = char(error[0] + 32);
    put_message(message, message_size, "That disc image cannot be read: %s", error);
    return k_check_not_image;
}
