// The executable loader over a plain buffer standing for guest RAM: every
// bound taken from the file, the kernel thunk table, the first thread's
// information block and its thread-local storage.
#include "program/xbe_loader.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t k_mb = 1 << 20;
// Stands for old memory content. It is not zero, so missing zero-fill shows, and a write that
// should not have happened shows unless it stores this same byte.
constexpr uint8_t k_garbage = 0xEE;

// Guest RAM for one test: zero, lazily backed, so 64 MB costs little.
class test_ram {
public:
    // The buffer starts as zeros, and the tests lean on that: a table of words put here is ended
    // by the untouched zero word after it.
    explicit test_ram(uint64_t size) : bytes_(static_cast<uint8_t*>(calloc(size, 1))), size_(size) {}
    ~test_ram() { free(bytes_); }
    test_ram(const test_ram&) = delete;
    test_ram& operator=(const test_ram&) = delete;

    // Hands out the address of the buffer this object owns, so the view is good only while the
    // test_ram lives.
    guest_ram view() const { return {bytes_, size_}; }
    // There is no range check here, unlike in mark and all: the caller must keep the address
    // inside RAM.
    uint8_t* at(uint32_t a) const { return bytes_ + a; }
    // Copying through memcpy allows an address of any alignment. The value comes back in the
    // host's byte order, as put_word stores it.
    uint32_t word(uint32_t a) const {
        uint32_t v;
        memcpy(&v, bytes_ + a, 4);
        return v;
    }
    void put_word(uint32_t a, uint32_t v) { memcpy(bytes_ + a, &v, 4); }
    // Marks [a, a + n) (clipped to RAM) so that a write there shows.
    void mark(uint64_t a, uint64_t n) {
        // This must come before the clipping below: with a past the end, size_ - a would wrap to a
        // huge count. The 64-bit arguments also keep a section at 0xFFFFF000 from wrapping round
        // to low addresses.
        if (a >= size_) return;
        // For example, 0x2020 bytes from 0xFFEFF0 in a 16 MB RAM are cut to the 0x1010 that exist.
        memset(bytes_ + a, k_garbage, size_t(std::min(n, size_ - a)));
    }
    // Whether [a, a + n) (clipped to RAM) all hold the byte.
    bool all(uint64_t a, uint64_t n, uint8_t v) const {
        // A range that is empty or lies wholly past the end of RAM yields true, so one check
        // serves sections at the edge of RAM as well as those inside it.
        for (uint64_t i = a; i < a + n && i < size_; i++)
            if (bytes_[i] != v) return false;
        return true;
    }

private:
    uint8_t* bytes_;
    uint64_t size_;
};

// The image placed so that its last byte is the last one before an
// inaccessible page: a read past the image's end faults instead of passing
// unseen.
class guarded_image {
public:
    // Rounds the image up to whole pages, adds one page for the guard and pushes the bytes up
    // against it. With 4096-byte pages, a 5000-byte image takes two data pages and one guard page,
    // and starts at offset 8192 - 5000 = 3192.
    explicit guarded_image(const std::vector<uint8_t>& b) : size_(b.size()) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (b.size() + page - 1) / page;
        total_ = (data_pages + 1) * page;
        base_ =
            static_cast<uint8_t*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) abort();
        // Only the page after the data is closed. Bytes in front of the image, in its first page,
        // are readable zeros, so a read just before the start does not fault.
        mprotect(base_ + data_pages * page, page, PROT_NONE);
        // The start follows from the size, so the image has no particular alignment. For an empty
        // image it is the guard page itself, and reading even one byte faults.
        data_ = base_ + data_pages * page - b.size();
        // An empty vector may give a null pointer, which memcpy must not be passed even for a
        // length of 0.
        if (!b.empty()) memcpy(data_, b.data(), b.size());
    }
    // Unmaps the data pages and the guard page together, since total_ counts both.
    ~guarded_image() { munmap(base_, total_); }
    guarded_image(const guarded_image&) = delete;
    guarded_image& operator=(const guarded_image&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t size_, total_;
};

// What the loader writes to its log, as text.
class log_capture {
public:
    // The stream keeps the addresses of buf_ and len_ and updates them as it is flushed or closed.
    // Copying is therefore deleted below, as a copy would share the stream and the buffer.
    log_capture() : f_(open_memstream(&buf_, &len_)) {}
    ~log_capture() {
        // The stream must be closed before the buffer is freed: closing flushes into the buffer
        // and may move it, and afterwards it belongs to the caller.
        fclose(f_);
        free(buf_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    FILE* file() { return f_; }
    std::string text() {
        // Without the flush, buf_ and len_ need not yet reflect what has been written. The stream
        // stays open, so more can be logged and text called again.
        fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    // Must stay declared after buf_ and len_. Members are initialised in declaration order, so if
    // this came first, their initialisers would run after open_memstream and could wipe what it
    // had stored.
    FILE* f_;
};

// Matches whole lines only. The newline put in front lets the first line match too, and the line
// must end in a newline of its own. Padding counts, so expected lines keep their trailing spaces.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Section contents that are never zero, different for each seed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The remainder is 0 to 254, so adding 1 gives 1 to 255. With seed 7 the first bytes are 8,
    // 139 and 15.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t((i * 131 + seed) % 255 + 1);
    return v;
}

// Stores the lowest byte first whatever the host's byte order, and grows the buffer if the word
// would not fit. A caller that needs the image to keep its size must check the offset first.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

xbe_recipe small_recipe(std::vector<xbe_section_recipe> sections = {}) {
    xbe_recipe s{};
    s.base_address = 0x10000;
    s.sections = std::move(sections);
    return s;
}

// File offset of section header i as xbe_build places the table.
constexpr size_t k_table = 0x178 + 0x1D0;
// Headers are 56 bytes apart from 0x348, so header 2 starts at 0x348 + 112 = 0x3B8.
constexpr size_t section_header(uint32_t i) { return k_table + size_t(i) * 56; }

TEST(XbeSections, SupportedLayoutLoadsEverySection) {
    // The contents are seeded with the section's index, so data copied to the wrong section's
    // address would not compare equal.
    xbe_recipe recipe = xbe_supported_recipe();
    for (size_t i = 0; i < recipe.sections.size(); i++)
        recipe.sections[i].data = pattern(recipe.sections[i].raw_size, uint8_t(i));
    guarded_image image(xbe_build(recipe));
    test_ram ram(64 * k_mb);
    ram.mark(0x10000, 0x290000);  // zero-filling must reach the end of every section, and no further
    log_capture log;

    xbe_sections_result r = xbe_load_sections(image.data(), image.size(), ram.view(), log.file());

    EXPECT_EQ(r.count, 11u);
    EXPECT_EQ(r.loaded, 11u);
    // Counts the bytes copied from the file, not the zero fill.
    EXPECT_EQ(r.bytes, 2252440u);
    EXPECT_EQ(r.image_lo, 0x11000u);
    EXPECT_EQ(r.image_hi, 0x288620u);
    // .rdata, .data and the $$ images are not code; DOLBY is the last code.
    EXPECT_EQ(r.code_lo, 0x11000u);
    // The code range is a single span from the lowest start to the highest end, so .data at
    // 0x1EB760 falls inside it without being code.
    EXPECT_EQ(r.code_hi, 0x284E18u);
    for (size_t i = 0; i < recipe.sections.size(); i++) {
        const xbe_section_recipe& s = recipe.sections[i];
        // The file supplies at most the virtual size, and the rest must be zero. For D3D, 59056
        // bytes are compared and the remaining 71672 - 59056 = 12616 must have been cleared.
        const uint32_t c = std::min(s.virtual_size, s.raw_size);
        EXPECT_EQ(memcmp(ram.at(s.virtual_address), s.data.data(), c), 0) << s.name;
        EXPECT_TRUE(ram.all(s.virtual_address + c, s.virtual_size - c, 0)) << s.name;
        const uint32_t end = s.virtual_address + s.virtual_size;
        // Where sections touch, the byte after one is the first byte of the next and holds its
        // data, so the mark can be looked for only in front of a gap. The first section ends at
        // 0x18CB30 and D3D starts at 0x18CB40, so that mark must survive.
        const bool next_starts_there = i + 1 < recipe.sections.size() && recipe.sections[i + 1].virtual_address == end;
        if (!next_starts_there) {
            EXPECT_EQ(*ram.at(end), k_garbage) << s.name;
        }
    }
    const std::string text = log.text();
    for (const char* line : {
             "  XBE sections: 11 (headers at file offset 0x00000348)",
             "  [ 0] .text        VA=0x00011000 vsize=1555248  raw=0x00001000 rsize=1555248 ",
             "  [ 1] D3D          VA=0x0018CB40 vsize=71672    raw=0x0017D000 rsize=59056    (BSS)",
             "  [ 7] .data        VA=0x001EB760 vsize=600340   raw=0x001DC000 rsize=279924   (BSS)",
             "  [10] $$XSIMAGE    VA=0x00287620 vsize=4096     raw=0x0022B000 rsize=4096    ",
             "  Loaded 11/11 sections (2252440 bytes total)",
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
}

// One section per image, each at an edge of RAM or of the image. RAM
// around the section is marked first: a skipped section must leave it
// alone, a loaded one must zero exactly its virtual size.
struct one_section_case {
    const char* what;
    uint64_t ram_size;
    uint32_t va, vsize, raw, rsize;
    bool data_in_file;  // the raw bytes are written into the image
    // Tells whether the section's memory is set up at all. A section whose raw data cannot be read
    // is still loaded, as zeros, with copied at 0.
    bool loaded;
    uint32_t copied;
    // Lines that must appear in the log, though others may too. An empty list means that no line
    // for section 0 may appear.
    std::vector<std::string> lines;
};

TEST(XbeSections, OneSectionAtEachEdge) {
    // The wrapping cases have sums that look harmless in 32 bits: 0xFFFFF000 + 0x2000 becomes
    // 0x1000, and 0xFFFFFF80 + 0x100 becomes 0x80, which would lie inside the file. The loader has
    // to compare without that wrap to give the expected lines.
    const std::vector<one_section_case> cases = {
        {"below the header page (skipped without a line)", 64 * k_mb, 0xF000, 0x100, 0x2000, 0x100, true, false, 0, {}},
        {"ends past 64 MB",
         64 * k_mb,
         0x3FF0000,
         0x20000,
         0x2000,
         0x100,
         true,
         false,
         0,
         {"  [ 0] .a           VA=0x03FF0000 vsize=131072 lies outside guest RAM; skipped"}},
        {"end wraps 32 bits",
         64 * k_mb,
         0xFFFFF000,
         0x2000,
         0x2000,
         0x100,
         true,
         false,
         0,
         {"  [ 0] .a           VA=0xFFFFF000 vsize=8192 lies outside guest RAM; skipped"}},
        {"ends past a 16 MB RAM",
         16 * k_mb,
         0xFFF000,
         0x2000,
         0x2000,
         0x100,
         true,
         false,
         0,
         {"  [ 0] .a           VA=0x00FFF000 vsize=8192 lies outside guest RAM; skipped"}},
        {"ends exactly at the end of RAM",
         64 * k_mb,
         0x3FFF000,
         0x1000,
         0x2000,
         0x1000,
         true,
         true,
         0x1000,
         {"  [ 0] .a           VA=0x03FFF000 vsize=4096     raw=0x00002000 rsize=4096    "}},
        {"raw data runs past the image",
         64 * k_mb,
         0x20000,
         0x100,
         0xF80,
         0x100,
         false,
         true,
         0,
         {"  [ 0] .a           raw data 0x00000F80+256 lies outside the image; left zero",
          "  [ 0] .a           VA=0x00020000 vsize=256      raw=0x00000F80 rsize=256     "}},
        {"raw address wraps 32 bits",
         64 * k_mb,
         0x20000,
         0x100,
         0xFFFFFF80,
         0x100,
         false,
         true,
         0,
         {"  [ 0] .a           raw data 0xFFFFFF80+256 lies outside the image; left zero"}},
        {"raw size above the virtual size",
         64 * k_mb,
         0x20000,
         0x100,
         0x2000,
         0x200,
         true,
         true,
         0x100,
         {"  [ 0] .a           VA=0x00020000 vsize=256      raw=0x00002000 rsize=512     "}},
        {"raw size 0",
         64 * k_mb,
         0x20000,
         0x100,
         0x2000,
         0,
         true,
         true,
         0,
         {"  [ 0] .a           VA=0x00020000 vsize=256      raw=0x00002000 rsize=0        (BSS)"}},
        {"raw size below the virtual size",
         64 * k_mb,
         0x20000,
         0x300,
         0x2000,
         0x100,
         true,
         true,
         0x100,
         {"  [ 0] .a           VA=0x00020000 vsize=768      raw=0x00002000 rsize=256      (BSS)"}},
    };
    for (const one_section_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> data = pattern(c.rsize, 7);
        xbe_recipe recipe = small_recipe({{".a", c.va, c.vsize, c.raw, c.rsize, data, k_xbe_section_preload}});
        recipe.write_section_data = c.data_in_file;
        guarded_image image(xbe_build(recipe));
        test_ram ram(c.ram_size);
        // Marks 16 bytes on either side of the section too. The sums are done in 64 bits, so a
        // section near 4 GB is seen as outside RAM and marks nothing.
        ram.mark(uint64_t(c.va) - 0x10, uint64_t(c.vsize) + 0x20);
        log_capture log;

        xbe_sections_result r = xbe_load_sections(image.data(), image.size(), ram.view(), log.file());

        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.loaded, c.loaded ? 1u : 0u);
        EXPECT_EQ(r.bytes, c.copied);
        if (c.loaded) {
            // With a raw size of 0 the pattern is empty and its data pointer may be null, so the
            // comparison is left out.
            if (c.copied) {
                EXPECT_EQ(memcmp(ram.at(c.va), data.data(), c.copied), 0);
            }
            EXPECT_TRUE(ram.all(c.va + c.copied, c.vsize - c.copied, 0));
            // The 16 bytes after the section keep their mark, so zero-filling stopped at the
            // virtual size. For the section ending at 0x4000000, the end of a 64 MB RAM, this
            // range is empty and the check passes by itself.
            EXPECT_TRUE(ram.all(uint64_t(c.va) + c.vsize, 0x10, k_garbage));
            EXPECT_EQ(r.image_lo, c.va);
            EXPECT_EQ(r.image_hi, c.va + c.vsize);
        } else {
            // A section that only partly fits is not loaded in part: the one at 0x3FF0000 has
            // 0x10000 bytes inside RAM, and these must keep their mark.
            EXPECT_TRUE(ram.all(c.va, c.vsize, k_garbage));
            EXPECT_EQ(r.image_lo, 0u);
        }
        const std::string text = log.text();
        for (const std::string& line : c.lines) EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
        if (c.lines.empty()) {
            EXPECT_EQ(text.find("  [ 0]"), std::string::npos) << text;
        }
        // The summary line is expected in every case, also when nothing was loaded.
        EXPECT_TRUE(has_line(text, "  Loaded " + std::to_string(r.loaded) + "/1 sections (" + std::to_string(c.copied) +
                                       " bytes total)"))
            << text;
    }
}

// Tables that declare more than the loader takes, or lie where it cannot
// read them.
struct table_case {
    const char* what;
    std::vector<uint8_t> image;
    // The count is the number of headers the loader takes on, at most 64, not the number declared.
    // A header that cannot be read still counts but is not loaded.
    uint32_t count, loaded;
    uint64_t bytes;
    std::vector<std::string> lines;
};

std::vector<uint8_t> seventy_sections() {
    std::vector<xbe_section_recipe> sections;
    // Addresses and file offsets both rise with the index, so they can be worked out: section 63
    // lies at 0x20000 + 0x3F000 = 0x5F000, with its data at 0x3000 + 63 * 0x80 = 0x4F80.
    for (uint32_t i = 0; i < 70; i++)
        sections.push_back({"s" + std::to_string(i), 0x20000 + i * 0x1000, 0x100, 0x3000 + i * 0x80, 0x80,
                            pattern(0x80, uint8_t(i)), k_xbe_section_preload});
    return xbe_build(small_recipe(sections));
}

// Three headers declared, the file cut inside the third.
std::vector<uint8_t> headers_past_the_end() {
    std::vector<xbe_section_recipe> sections;
    // The raw range 0x10 to 0x20 lies near the start of the file, so it is still there after the
    // cut. The two readable sections then copy 0x10 bytes each, 0x20 in all.
    for (uint32_t i = 0; i < 3; i++)
        sections.push_back({"s", 0x20000 + i * 0x1000, 0x100, 0x10, 0x10, {}, k_xbe_section_preload});
    xbe_recipe recipe = small_recipe(sections);
    recipe.write_section_data = false;
    std::vector<uint8_t> b = xbe_build(recipe);
    // Keeps 20 of the third header's 56 bytes: the file ends at 0x3B8 + 20 = 0x3CC. Reading the
    // whole header would hit the guard page.
    b.resize(section_header(2) + 20);
    return b;
}

std::vector<uint8_t> headers_below_the_base() {
    xbe_recipe recipe = small_recipe({{"s", 0x20000, 0x100, 0x10, 0x10, {}, k_xbe_section_preload},
                                      {"t", 0x21000, 0x100, 0x10, 0x10, {}, k_xbe_section_preload}});
    // The base is 0x10000, so the file offset comes out as 0x8000 - 0x10000, which is 0xFFFF8000
    // in 32 bits. That is the offset the log shows before the table is refused.
    recipe.section_headers_address = 0x8000;
    return xbe_build(recipe);
}

TEST(XbeSections, TablesBeyondWhatIsRead) {
    const std::vector<table_case> cases = {
        {"70 sections",
         seventy_sections(),
         64,
         64,
         64 * 0x80,
         {"  XBE sections: 64 (headers at file offset 0x00000348)",
          "  [63] s63          VA=0x0005F000 vsize=256      raw=0x00004F80 rsize=128      (BSS)",
          "  Loaded 64/64 sections (8192 bytes total)"}},
        // The names lie past the cut: they read as "?".
        {"headers past the end of the image",
         headers_past_the_end(),
         3,
         2,
         0x20,
         {"  [ 1] ?            VA=0x00021000 vsize=256      raw=0x00000010 rsize=16       (BSS)",
          "  XBE section header 2 lies outside the image; the rest are not loaded",
          "  Loaded 2/3 sections (32 bytes total)"}},
        {"headers below the base address",
         headers_below_the_base(),
         2,
         0,
         0,
         {"  XBE sections: 2 (headers at file offset 0xFFFF8000)",
          "  XBE section headers lie before the image base; no sections loaded",
          "  Loaded 0/2 sections (0 bytes total)"}},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.what);
        guarded_image image(c.image);
        test_ram ram(64 * k_mb);
        log_capture log;
        xbe_sections_result r = xbe_load_sections(image.data(), image.size(), ram.view(), log.file());
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.loaded, c.loaded);
        EXPECT_EQ(r.bytes, c.bytes);
        const std::string text = log.text();
        for (const std::string& line : c.lines) EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
    }
    // Of the 70 sections, the 65th and later are not touched.
    guarded_image image(seventy_sections());
    test_ram ram(64 * k_mb);
    log_capture log;
    xbe_load_sections(image.data(), image.size(), ram.view(), log.file());
    // Section 63 is the last one taken; the seed is its index, as in seventy_sections.
    const std::vector<uint8_t> last = pattern(0x80, 63);
    EXPECT_EQ(memcmp(ram.at(0x20000 + 63 * 0x1000), last.data(), last.size()), 0);
    // This RAM was not marked and is still zero. Sections 64 to 69 would fill parts of 0x60000 to
    // 0x66000 with bytes that are never zero, so any copy would show.
    EXPECT_TRUE(ram.all(0x20000 + 64 * 0x1000, 0x6000, 0));
    EXPECT_FALSE(
        has_line(log.text(), "  [64] s64          VA=0x00060000 vsize=256      raw=0x00005000 rsize=128      (BSS)"));
}

// Section names end at their terminator or at the image's last byte.
TEST(XbeSections, NamesAreReadWithinTheImage) {
    // The sections have no raw data, so they load whatever becomes of their names: a name that
    // cannot be read changes only the log.
    xbe_recipe recipe = small_recipe({{"a", 0x20000, 0x10, 0, 0, {}, k_xbe_section_preload},
                                      {"b", 0x21000, 0x10, 0, 0, {}, k_xbe_section_preload},
                                      {"c", 0x22000, 0x10, 0, 0, {}, k_xbe_section_preload}});
    recipe.write_section_data = false;
    std::vector<uint8_t> b = xbe_build(recipe);
    const char tail[] = "ABCDEFGH";  // the last 8 bytes of the file, no terminator
    // Leaves out the terminator the array carries, so the H is the last byte before the guard
    // page.
    b.insert(b.end(), tail, tail + 8);
    // The name field is a guest address, so the file offset has the base 0x10000 added. The word
    // sits 0x14 bytes into the section header.
    put32(b, section_header(0) + 0x14, uint32_t(0x10000 + b.size() - 8));  // ends at the last byte
    // Seven bytes remain from here, all of them readable, and yet the name is expected as "?":
    // fewer than 8 bytes left counts as no name.
    put32(b, section_header(1) + 0x14, uint32_t(0x10000 + b.size() - 7));  // fewer than 8 bytes left
    put32(b, section_header(2) + 0x14, 0x8000);                            // below the base
    guarded_image image(b);
    test_ram ram(64 * k_mb);
    log_capture log;

    xbe_sections_result r = xbe_load_sections(image.data(), image.size(), ram.view(), log.file());

    EXPECT_EQ(r.loaded, 3u);
    const std::string text = log.text();
    for (const char* line : {
             "  [ 0] ABCDEFGH     VA=0x00020000 vsize=16       raw=0x00000000 rsize=0        (BSS)",
             "  [ 1] ?            VA=0x00021000 vsize=16       raw=0x00000000 rsize=0        (BSS)",
             "  [ 2] ?            VA=0x00022000 vsize=16       raw=0x00000000 rsize=0        (BSS)",
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
}

TEST(XbeHeaders, CopiesTheDeclaredSizeWithinTheImage) {
    struct header_case {
        const char* what;
        uint32_t field;  // size of headers
        size_t image_size;
        uint32_t copied;
    };
    // The limits are tested from both sides: 0x10000 is copied in full, while 0x10001 falls back
    // to 0x1000 rather than being cut to 64 KB. The image's own size then caps the result, so
    // 0x1800 declared in a 0x1200-byte image copies 0x1200.
    const std::vector<header_case> cases = {
        {"declared size", 0x800, 0x2000, 0x800},
        {"zero means 4096", 0, 0x2000, 0x1000},
        {"above 64 KB means 4096", 0x10001, 0x20000, 0x1000},
        {"64 KB is taken", 0x10000, 0x20000, 0x10000},
        {"no more than the image", 0x1800, 0x1200, 0x1200},
        {"an image too short for the field", 0x800, 0x100, 0x100},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = pattern(c.image_size, 3);
        // The field takes the bytes 0x108 to 0x10B. On the 0x100-byte image put32 would enlarge
        // the buffer and spoil the case, so nothing is written there.
        if (c.image_size >= 0x10C) put32(b, 0x108, c.field);
        guarded_image image(b);
        test_ram ram(64 * k_mb);
        // Reaches past the largest copy: 64 KB from 0x10000 ends at 0x20000, where the byte after
        // it must still be marked.
        ram.mark(0x10000, 0x20000);
        log_capture log;
        EXPECT_EQ(xbe_copy_headers(image.data(), image.size(), ram.view(), log.file()), c.copied);
        EXPECT_EQ(memcmp(ram.at(0x10000), b.data(), c.copied), 0);
        EXPECT_EQ(*ram.at(0x10000 + c.copied), k_garbage);
        // Position 0 means the log begins with this text. What follows "bytes at" is not compared,
        // only the end of the line below.
        EXPECT_TRUE(log.text().find("  XBE header: " + std::to_string(c.copied) + " bytes at ") == 0) << log.text();
        EXPECT_NE(log.text().find(" (Xbox VA 0x00010000)\n"), std::string::npos) << log.text();
    }
}

TEST(XbeThunks, DecodesWithEitherKey) {
    struct thunk_case {
        const char* what;
        uint64_t ram_size;
        uint32_t raw;
        uint32_t table;    // where entries are written (0: none)
        uint32_t entries;  // non-zero words written there, then a zero unless at the end of RAM
        int valid;
        uint32_t address, count;
    };
    // The raw values are address XOR key, and a second XOR with the same key gives the address
    // back. An address inside RAM is what makes a key fit: 0x12345678 gives 0x495916CE and
    // 0xFD85A72A, both far above 64 MB. When neither fits, the result still carries the value from
    // the second key, but valid and count are 0.
    const std::vector<thunk_case> cases = {
        {"retail key", 64 * k_mb, 0x1C4000 ^ 0x5B6D40B6, 0x1C4000, 4, 1, 0x1C4000, 4},
        {"debug key", 64 * k_mb, 0x20000 ^ 0xEFB1F152, 0x20000, 2, 1, 0x20000, 2},
        {"neither key", 64 * k_mb, 0x12345678, 0, 0, 0, 0x12345678 ^ 0xEFB1F152, 0},
        {"retail address outside a 16 MB RAM", 16 * k_mb, 0x2000000 ^ 0x5B6D40B6, 0, 0, 0,
         0x2000000 ^ 0x5B6D40B6 ^ 0xEFB1F152, 0},
        {"no zero word within 378 entries", 64 * k_mb, 0x1C4000 ^ 0x5B6D40B6, 0x1C4000, 400, 1, 0x1C4000, 378},
        {"377 entries", 64 * k_mb, 0x1C4000 ^ 0x5B6D40B6, 0x1C4000, 377, 1, 0x1C4000, 377},
        {"a table that runs to the end of RAM", 16 * k_mb, 0xFFFFF8 ^ 0x5B6D40B6, 0xFFFFF8, 2, 1, 0xFFFFF8, 2},
    };
    for (const thunk_case& c : cases) {
        SCOPED_TRACE(c.what);
        xbe_recipe recipe = small_recipe();
        recipe.kernel_thunk_field = c.raw;
        guarded_image image(xbe_build(recipe));
        test_ram ram(c.ram_size);
        // The entries are never zero, and the zero word that ends the count is RAM's initial
        // content. The table at 0xFFFFF8 has no such word: its two entries fill RAM to 0x1000000,
        // and the count must stop there without reading on.
        for (uint32_t i = 0; i < c.entries; i++) ram.put_word(c.table + 4 * i, 0x80000001 + i);
        xbe_thunk_result r = xbe_find_thunks(image.data(), image.size(), ram.view());
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.raw, c.raw);
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.count, c.count);
    }
    // Too short to hold the field: nothing is decoded.
    guarded_image tiny(std::vector<uint8_t>(0x15B, 0xFF));
    test_ram ram(64 * k_mb);
    xbe_thunk_result r = xbe_find_thunks(tiny.data(), tiny.size(), ram.view());
    EXPECT_EQ(r.valid, 0);
    // The short image is 0xFF throughout, so a raw value of 0 shows that nothing was taken from
    // it.
    EXPECT_EQ(r.raw, 0u);
    EXPECT_EQ(r.count, 0u);
}

constexpr uint32_t k_fs = 0x1000;

// Marks the information block and the areas it points to, so that every
// word the loader does not own shows its old value.
void mark_thread_areas(test_ram& ram) {
    ram.mark(k_fs, 0x40);
    ram.mark(0x760000, 0x40);
    // The area at 0x761000 is 0x400 bytes long; the mark adds 16 bytes on either side so that
    // clearing too much shows.
    ram.mark(0x761000 - 0x10, 0x420);
    // Covers the start of the TLS block and the area at 0x770200 that its first word points to.
    ram.mark(0x770000, 0x300);
}

TEST(XbeTls, TestTitleBlockAndInformationBlock) {
    guarded_image image(xbe_build(test_title_recipe()));
    test_ram ram(64 * k_mb);
    log_capture log;
    // The sections have to be in RAM first, because xbe_setup_tls reads the directory and the
    // template from guest memory rather than from the file.
    xbe_load_sections(image.data(), image.size(), ram.view(), log.file());
    mark_thread_areas(ram);
    log_capture tls_log;

    // This order matters for fs:[4], which both steps bear on: without TLS it ends up as 0xF7FFF0,
    // and with TLS it must hold the end of the block.
    xbe_write_tib(ram.view(), k_fs);
    xbe_tls_result tls = xbe_setup_tls(image.data(), image.size(), ram.view(), k_fs, tls_log.file());

    // A 0x20-byte template and 0x40 bytes of zero fill: 0x60 bytes plus the pointer word.
    EXPECT_EQ(tls.present, 1);
    EXPECT_EQ(tls.block, 0x64u);
    EXPECT_EQ(tls.stack_base, 0x770064u);
    // The index counts words back from fs:[4]: 0x770064 - 25 * 4 = 0x770000, the start of the
    // block.
    EXPECT_EQ(tls_log.text(), "  TLS: 100-byte block at 0x00770000, fs:[4] = 0x00770064 (index will be -25)\n");

    // Four marked bytes read as one word: the value of fields that must not be written.
    const uint32_t m = 0xEEEEEEEE;
    const std::vector<std::pair<uint32_t, uint32_t>> tib = {
        {0x00, 0xFFFFFFFF}, {0x04, 0x770064}, {0x08, 0xB80000}, {0x0C, m}, {0x10, m},        {0x14, m},
        {0x18, k_fs},       {0x1C, m},        {0x20, 0x761000}, {0x24, m}, {0x28, 0x760000}, {0x2C, m},
    };
    for (const auto& [offset, value] : tib) EXPECT_EQ(ram.word(k_fs + offset), value) << "fs:[" << offset << "]";
    EXPECT_EQ(ram.word(0x760000 + 0x28), 0x700000u);
    EXPECT_EQ(ram.word(0x760000 + 0x24), m);
    EXPECT_TRUE(ram.all(0x761000, 0x400, 0));
    EXPECT_EQ(*ram.at(0x761000 - 1), k_garbage);
    EXPECT_EQ(*ram.at(0x761400), k_garbage);

    // The block: the pointer word, the rest of the template, the zero fill.
    EXPECT_EQ(ram.word(0x770000), 0x770200u);
    // Starts at 4 because the first word of the template copy has been replaced by the pointer to
    // 0x770200.
    for (uint32_t i = 4; i < k_title_tls_template_size; i += 4) EXPECT_EQ(ram.word(0x770000 + i), 0x544C5300 + i) << i;
    EXPECT_TRUE(ram.all(0x770000 + k_title_tls_template_size, 0x64 - k_title_tls_template_size, 0));
    // The gap between the end of the block and the area at 0x770200 belongs to neither and must
    // stay as it was.
    EXPECT_TRUE(ram.all(0x770064, 0x200 - 0x64, k_garbage));
    EXPECT_TRUE(ram.all(0x770200, 64, 0));
    EXPECT_EQ(*ram.at(0x770240), k_garbage);
}

TEST(XbeTls, NoDirectoryKeepsTheStackBase) {
    guarded_image image(xbe_build(small_recipe()));
    test_ram ram(64 * k_mb);
    mark_thread_areas(ram);
    log_capture log;
    xbe_write_tib(ram.view(), k_fs);
    xbe_tls_result tls = xbe_setup_tls(image.data(), image.size(), ram.view(), k_fs, log.file());
    EXPECT_EQ(tls.present, 0);
    EXPECT_EQ(tls.block, 0u);
    EXPECT_EQ(tls.stack_base, 0xF7FFF0u);
    EXPECT_EQ(ram.word(k_fs + 4), 0xF7FFF0u);
    EXPECT_TRUE(ram.all(0x770000, 0x300, k_garbage));
    // An image without a directory is an ordinary case and logs nothing, whereas a directory that
    // is refused logs one line.
    EXPECT_EQ(log.text(), "");
}

TEST(XbeTls, DirectoryBounds) {
    struct tls_case {
        const char* what;
        uint64_t ram_size;
        uint32_t directory, start, end, zero_fill;
        uint32_t block;  // 0: no TLS is set up
        std::string line;
    };
    // The expected sizes are template plus zero fill, rounded up to 16, plus 4 for the pointer
    // word. So 0x30 gives 0x34 and 0xFFF0 gives 0xFFF4, but 0xFFF1 rounds to 0x10000 and gives
    // 65540, too much for the 64 KB below 0x780000. A fill of 0xFFFFFFF8 rounds to 4 GB; in 32
    // bits the size would shrink to 4 and seem to fit.
    const std::vector<tls_case> cases = {
        {"end below start copies nothing", 64 * k_mb, 0x200000, 0x201000, 0x200F00, 0x30, 0x34,
         "  TLS: 52-byte block at 0x00770000, fs:[4] = 0x00770034 (index will be -13)"},
        {"a block that ends just below the stack", 64 * k_mb, 0x200000, 0x201000, 0x201000, 0xFFF0, 0xFFF4,
         "  TLS: 65524-byte block at 0x00770000, fs:[4] = 0x0077FFF4 (index will be -16381)"},
        {"a block that would reach the stack", 64 * k_mb, 0x200000, 0x201000, 0x201000, 0xFFF1, 0,
         "  TLS: a 65540-byte block would reach the stack at 0x00780000; no TLS"},
        {"a zero fill that wraps 32 bits", 64 * k_mb, 0x200000, 0x201000, 0x201000, 0xFFFFFFF8, 0,
         "  TLS: a 4294967300-byte block would reach the stack at 0x00780000; no TLS"},
        {"a directory outside RAM", 16 * k_mb, 0xFFFFF0, 0, 0, 0, 0,
         "  TLS: directory at 0x00FFFFF0 lies outside guest RAM; no TLS"},
        {"a template outside RAM", 16 * k_mb, 0x200000, 0xFFFFF0, 0x1000010, 0x10, 0,
         "  TLS: template 0x00FFFFF0-0x01000010 lies outside guest RAM; no TLS"},
    };
    for (const tls_case& c : cases) {
        SCOPED_TRACE(c.what);
        xbe_recipe recipe = small_recipe();
        recipe.tls_address = c.directory;
        guarded_image image(xbe_build(recipe));
        test_ram ram(c.ram_size);
        // The directory is 24 bytes long. At 0xFFFFF0 in a 16 MB RAM only 16 bytes are left, so
        // nothing is written and the loader must refuse it by address alone.
        if (uint64_t(c.directory) + 24 <= c.ram_size) {
            ram.put_word(c.directory + 0, c.start);
            ram.put_word(c.directory + 4, c.end);
            ram.put_word(c.directory + 16, c.zero_fill);
        }
        // Lies around the start and end addresses but clear of the directory at 0x200000. Were any
        // of it copied, the zero check on the block below would fail.
        ram.mark(0x200F00, 0x200);  // template bytes that must not be copied
        mark_thread_areas(ram);
        log_capture log;
        xbe_write_tib(ram.view(), k_fs);
        xbe_tls_result tls = xbe_setup_tls(image.data(), image.size(), ram.view(), k_fs, log.file());
        // Compares the whole log, so a case gives exactly one line and no second message.
        EXPECT_EQ(log.text(), c.line + "\n");
        if (c.block) {
            EXPECT_EQ(tls.present, 1);
            EXPECT_EQ(tls.block, c.block);
            EXPECT_EQ(tls.stack_base, 0x770000 + c.block);
            EXPECT_EQ(ram.word(k_fs + 4), 0x770000 + c.block);
            EXPECT_EQ(ram.word(0x770000), 0x770200u);
            EXPECT_TRUE(ram.all(0x770004, c.block - 4, 0));
        } else {
            EXPECT_EQ(tls.present, 0);
            EXPECT_EQ(tls.stack_base, 0xF7FFF0u);
            EXPECT_EQ(ram.word(k_fs + 4), 0xF7FFF0u);
            // A refused directory leaves the block area untouched: the bounds are checked before
            // anything is written there.
            EXPECT_TRUE(ram.all(0x770000, 0x300, k_garbage));
        }
    }
}

}  // namespace
