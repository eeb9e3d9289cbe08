/*
 * Builds Xbox executable (XBE) images in memory from a recipe of header fields and sections, and
 * writes bytes to disk. xbe_supported_recipe fills a recipe from the k_usa table,
 * xbe_variant_recipe adjusts it for the wanted variant, and xbe_build lays it out as bytes.
 * xbe_variant_bytes runs that chain and then damages the result for two of the variants. The
 * certificate and section table are given by virtual address, and their file offset is that
 * address minus the base.
 */
#include "tools/xbe_writer.h"

#include "gamefiles/supported_build.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t k_image_header_size = k_xbe_image_header_length;
constexpr uint32_t k_certificate_size = k_xbe_cert_length;
// 64 MiB, compared with the distance of a table's start from the base address.
constexpr uint32_t k_max_placed = 64u << 20;

// Grows the buffer with zeros when the word lies past its end; the 64-bit offset keeps at + 4 from
// wrapping.
void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    write_le32(b.data() + at, v);
}

void put_bytes(std::vector<uint8_t>& b, uint64_t at, const void* p, size_t n) {
    if (n == 0) return;  // an empty source may have no storage at all
    if (b.size() < at + n) b.resize(at + n);
    memcpy(b.data() + at, p, n);
}

}  // namespace

xbe_recipe xbe_supported_recipe() {
    xbe_recipe s;
    s.base_address = k_usa_base_address;
    s.stamp = k_usa_build_stamp;
    s.title_id = k_usa_title_id;
    s.title = u"Harbor Nights";
    s.region = 1;
    s.version = k_usa_version;
    for (const xbe_section_row& r : k_usa) {
        const std::string name = r.name;
        // Each section is preloaded. Only .data becomes writable, .rdata and names starting with
        // '$' get nothing more, and the rest are marked executable.
        uint32_t flags = k_xbe_section_preload;
        if (name == ".data")
            flags |= k_xbe_section_writable;
        else if (name != ".rdata" && name[0] != '$')
            flags |= k_xbe_section_executable;
        s.sections.push_back({r.name, r.virtual_address, r.virtual_size, r.raw_address, r.raw_size, {}, flags});
    }
    return s;
}

xbe_recipe xbe_variant_recipe(xbe_variant v) {
    xbe_recipe s = xbe_supported_recipe();
    // Any finding will do for the variants that differ in their words only.
    auto move_a_section = [&] { s.sections[1].virtual_address += 0x1000; };
    switch (v) {
    case xbe_variant::supported:
    // This one and not_xbe leave here unchanged; xbe_variant_bytes alters them after the build.
    case xbe_variant::truncated:
    case xbe_variant::not_xbe: break;
    case xbe_variant::europe:
        s.region = 4;
        s.stamp = 1041379200;  // 2003-01-01
        move_a_section();
        break;
    case xbe_variant::japan:
        s.region = 2;
        s.stamp = 1044057600;  // 2003-02-01
        move_a_section();
        break;
    case xbe_variant::other_na_build:
        s.stamp = 1062374400;  // 2003-09-01
        move_a_section();
        break;
    case xbe_variant::other_region:
        s.region = 0x80000000;
        move_a_section();
        break;
    case xbe_variant::combo_disc:
        // The high half is two ASCII letters, 0x51 and 0x5A, and the low half a number, 0x0099 =
        // 153.
        s.title_id = 0x515A0099;  // "QZ-153": letters of no publisher
        s.title = u"Pitwall 2002 + VLYN";
        s.stamp = 1064966400;  // 2003-10-01
        move_a_section();
        break;
    case xbe_variant::other_game:
        s.title_id = 0x54510007;  // "TQ-007"
        s.title = u"Tin Quarry";
        s.stamp = 978307200;  // 2001-01-01
        s.sections.resize(9);
        break;
    case xbe_variant::other_layout:
        // Stamp, title and region stay as in the supported recipe, so only a comparison of section
        // rows tells this variant apart.
        s.sections[6].raw_size += 0x10;  // .rdata: only its raw size differs
        break;
    }
    return s;
}

std::vector<uint8_t> xbe_build(const xbe_recipe& s) {
    std::vector<uint8_t> b(s.headers_size, 0);
    const uint32_t base = s.base_address;
    // Unless the recipe places them elsewhere, the certificate follows the image header and the
    // section table follows the certificate.
    const uint32_t cert_addr = s.certificate_address.value_or(base + k_image_header_size);
    const uint32_t sh_addr = s.section_headers_address.value_or(base + k_image_header_size + k_certificate_size);
    const uint32_t count = uint32_t(s.sections.size());

    uint32_t image_end = base + s.headers_size;
    uint64_t raw_end = 0;
    for (const xbe_section_recipe& sec : s.sections) {
        image_end = std::max(image_end, sec.virtual_address + sec.virtual_size);
        // Summed in 64 bits, so a raw address near the top of the 32-bit range does not wrap to a
        // small end.
        raw_end = std::max<uint64_t>(raw_end, uint64_t(sec.raw_address) + sec.raw_size);
    }
    // Data longer than raw_size is cut, and shorter data leaves the rest of its range unwritten.
    // With this off, the section rows still name their raw ranges, though the file may end before
    // them.
    if (s.write_section_data) {
        if (b.size() < raw_end) b.resize(raw_end, 0);
        for (const xbe_section_recipe& sec : s.sections)
            put_bytes(b, sec.raw_address, sec.data.data(), std::min<size_t>(sec.data.size(), sec.raw_size));
    }

    // Headers last: a table placed over section data (to test the bounds of
    // a check) must still be found where the header says.
    put_bytes(b, 0, k_xbe_magic, sizeof k_xbe_magic);
    put32(b, k_xbe_base_address, base);
    put32(b, k_xbe_headers_size, s.headers_size);
    put32(b, k_xbe_image_size, image_end - base);
    put32(b, k_xbe_image_header_size, k_image_header_size);
    put32(b, k_xbe_time_date, s.stamp);
    put32(b, k_xbe_certificate_address, cert_addr);
    // An override changes only this word; the table below still gets one row for each section, so
    // header and table can be made to disagree.
    put32(b, k_xbe_section_count, s.section_count_field.value_or(count));
    put32(b, k_xbe_section_headers_address, sh_addr);
    put32(b, k_xbe_entry_point, s.entry_point_field);
    put32(b, k_xbe_tls_address, s.tls_address);
    put32(b, k_xbe_kernel_thunk, s.kernel_thunk_field);

    // A far-off address only goes into the header word: the file is not
    // stretched to reach it.
    auto placeable = [&](uint32_t addr) { return addr >= base && addr - base < k_max_placed; };
    if (placeable(cert_addr)) {
        const uint64_t c = cert_addr - base;
        // The whole certificate is reserved first, because the title loop indexes b directly and
        // does not grow it.
        if (b.size() < c + k_certificate_size) b.resize(c + k_certificate_size, 0);
        put32(b, c + k_xbe_cert_size, k_certificate_size);
        put32(b, c + k_xbe_cert_time_date, s.stamp);
        put32(b, c + k_xbe_cert_title_id, s.title_id);
        // Units go out low byte first. A short title is padded with zeros; one that fills the
        // field is cut there and has no terminator.
        for (size_t i = 0; i < k_xbe_cert_title_units; i++) {
            uint16_t unit = i < s.title.size() ? uint16_t(s.title[i]) : 0;
            b[c + k_xbe_cert_title_name + 2 * i] = uint8_t(unit);
            b[c + k_xbe_cert_title_name + 2 * i + 1] = uint8_t(unit >> 8);
        }
        put32(b, c + k_xbe_cert_region, s.region);
        put32(b, c + k_xbe_cert_version, s.version);
    }

    if (placeable(sh_addr)) {
        const uint64_t t = sh_addr - base;
        // Name strings start right behind the last row and are packed with their terminators, so a
        // five-letter name moves the next one by 6. Rows store virtual addresses, hence the base
        // added to this offset.
        uint64_t names = t + uint64_t(count) * k_xbe_section_header_size;
        for (uint32_t i = 0; i < count; i++) {
            const xbe_section_recipe& sec = s.sections[i];
            const uint64_t h = t + uint64_t(i) * k_xbe_section_header_size;
            put32(b, h + k_xbe_sec_flags, sec.flags);
            put32(b, h + k_xbe_sec_virtual_address, sec.virtual_address);
            put32(b, h + k_xbe_sec_virtual_size, sec.virtual_size);
            put32(b, h + k_xbe_sec_raw_address, sec.raw_address);
            put32(b, h + k_xbe_sec_raw_size, sec.raw_size);
            put32(b, h + k_xbe_sec_name_address, uint32_t(base + names));
            put_bytes(b, names, sec.name.c_str(), sec.name.size() + 1);
            names += sec.name.size() + 1;
        }
    }
    return b;
}

std::vector<uint8_t> xbe_variant_bytes(xbe_variant v) {
    std::vector<uint8_t> b = xbe_build(xbe_variant_recipe(v));
    // The cut below keeps four whole section headers and 20 bytes of the fifth, which relies on
    // the default table placement in xbe_build.
    if (v == xbe_variant::truncated) {
        // Past the image header and certificate, into the fifth section header.
        b.resize(k_image_header_size + k_certificate_size + 4 * k_xbe_section_header_size + 20);
    } else if (v == xbe_variant::not_xbe) {
        // Only the first four bytes change, to those of a DOS executable; the rest stays as built.
        memcpy(b.data(), "MZ\x90\0", 4);
    }
    return b;
}

void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Opening empties an existing file, so a write that fails later does not leave the old
    // contents in place.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may be written only then.
    ok = fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}
