/*
 * Builds the test title's files in memory: its executable as a section recipe, the GPU scenes as
 * push-buffer streams, the mission files, and the folder tree that holds them. test_game_tree is
 * the outermost step and calls the other builders anew, so no state is shared between calls. The
 * recipe starts from the supported build's layout, and guest addresses become offsets into a
 * section's bytes by subtracting that section's virtual address. The scenes come either from a
 * builder or from a parsed text, and the textures scene then has its named blocks filled with
 * computed bytes. Missing sections or blocks, overlong texts and a mistuned area table throw
 * logic_error.
 */
#include "tools/test_title.h"

#include "gamefiles/supported_build.h"
#include "gamefiles/xbe_format.h"
#include "tools/audio_writer.h"
#include "tools/pbuild.h"
#include "tools/xiso_writer.h"
#include "scene_texts.h"

#include <cstdio>
#include <cstring>

#include <stdexcept>
#include <vector>

namespace {

// The guest address where the title starts; the recipe holds it only in its keyed form.
constexpr uint32_t k_entry = 0x00148023;

// The reference points into the recipe's own list, so it holds only while no section is added or
// removed.
xbe_section_recipe& section(xbe_recipe& s, const char* name) {
    for (xbe_section_recipe& sec : s.sections)
        if (sec.name == name) return sec;
    throw std::logic_error(std::string("no section ") + name);
}

// Writes a little-endian word at a byte offset, growing the data with zeros when it is too short.
// Existing bytes stay, so words may be placed in any order and gaps read as zero.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    write_le32(b.data() + at, v);
}

// The fixes scene's area table in .data: a chain of four areas whose map
// ID is the one the scene's default map list names.
void put_area_table(xbe_section_recipe& data) {
    const area_table_layout table = {k_title_area_header, k_title_area_array,
                                     k_title_area_lists,  {{1}, {0, 2}, {1, 3}, {2, 300}},
                                     0x41520000,          int(k_title_fixes_map_id)};
    // Each address must be at or above the start of .data: the subtraction is unsigned, and a
    // lower one would wrap to a huge offset.
    for (const guest_word_value& w : area_table_words(table))
        put32(data.data, w.address - data.virtual_address, w.value);
}

}  // namespace

xbe_recipe test_title_recipe() {
    xbe_recipe s = xbe_supported_recipe();
    // The header keeps the entry point and the thunk table's address XORed with the retail keys; a
    // loader applies the same XOR to get them back.
    s.entry_point_field = k_entry ^ k_xbe_entry_key_retail;
    s.kernel_thunk_field = k_title_thunk_table ^ k_xbe_thunk_key_retail;
    s.tls_address = k_title_tls_directory;

    xbe_section_recipe& rdata = section(s, ".rdata");
    // One word per import, in the order of k_title_imports, because the title's code reaches each
    // import by its slot.
    size_t at = k_title_thunk_table - rdata.virtual_address;
    for (uint32_t ordinal : k_title_imports) {
        put32(rdata.data, at, k_xbe_import_by_ordinal | ordinal);
        at += 4;
    }
    put32(rdata.data, at, 0);  // the table ends with a zero word

    xbe_section_recipe& data = section(s, ".data");
    const size_t dir = k_title_tls_directory - data.virtual_address;
    // Start and end are guest addresses with the end exclusive: 0x001EB900 and 0x001EB920 for the
    // 0x20-byte template. The index word lies directly behind the directory, and a callback
    // address of zero means there are none.
    put32(data.data, dir + k_xbe_tls_raw_start, k_title_tls_template);
    put32(data.data, dir + k_xbe_tls_raw_end, k_title_tls_template + k_title_tls_template_size);
    put32(data.data, dir + k_xbe_tls_index_address, k_title_tls_directory + k_xbe_tls_directory_size);
    put32(data.data, dir + k_xbe_tls_callbacks, 0);
    put32(data.data, dir + k_xbe_tls_zero_fill, k_title_tls_zero_fill);
    const size_t tmpl = k_title_tls_template - data.virtual_address;
    // Each word carries its own offset in its low byte (the second is 0x544C5304), so a misplaced
    // or partial copy of the template shows.
    for (uint32_t i = 0; i < k_title_tls_template_size; i += 4) put32(data.data, tmpl + i, 0x544C5300 + i);
    put_area_table(data);

    for (const title_text& t : k_title_texts) {
        const size_t length = strlen(t.text), string = t.address - rdata.virtual_address;
        // The nine extra bytes are the 8-byte string header and the terminator. With a stride of
        // 0x80 a text may have 119 characters; a longer one would run into its neighbour.
        if (length + 9 > k_title_text_stride) throw std::logic_error(std::string("text too long: ") + t.text);
        // The length is in the low half and the maximum length, which counts the terminator, in
        // the high half: " pad" gives 0x00050004.
        put32(rdata.data, string, uint32_t(length) | uint32_t(length + 1) << 16);
        put32(rdata.data, string + 4, t.address + 8);
        // Grow only, since the texts are not in address order: an unconditional resize would cut
        // off texts already written at higher addresses.
        if (rdata.data.size() < string + 8 + length + 1) rdata.data.resize(string + 8 + length + 1, 0);
        memcpy(rdata.data.data() + string + 8, t.text, length + 1);
    }
    return s;
}

pb_stream test_ring_scene() {
    constexpr uint32_t k_swm = 0x100, k_sem_dma = 0x1A4, k_sem_offset = 0x1D6C, k_sem_release = 0x1D70,
                       k_indices16 = 0x1800, k_indices32 = 0x1808;
    pbuild b;
    // The lap calls sub, comes back by way of chain1 and chain2, and then sends the 16-bit indices
    // 0 to 5, two to a word. The semaphore release comes last in each half, so its value appears
    // only once the GPU has got through the commands before it.
    b.label("lap")
        .method(0, k_sem_dma, {k_title_ring_handle})
        .call("sub")
        .nonincr(0, k_indices16, {0x00010000, 0x00030002, 0x00050004})
        .method(0, k_swm, {3})  // not 5: no interrupt is asked for
        .method(0, k_sem_offset, {0})
        .method(0, k_sem_release, {k_title_ring_values[0]});
    b.label("half")
        .nonincr(0, k_indices32, {7, 6, 5, 4})
        .method(0, k_sem_offset, {4})
        .method(0, k_sem_release, {k_title_ring_values[1]});
    b.label("lap_end").jump("lap");
    // The called part: a no-operation (parameter 0) in each link of a chain
    // of jumps that ends in the return.
    b.label("sub").method(0, k_swm, {0}).jump("chain1");
    b.label("chain1").method(0, k_swm, {0}).jump("chain2");
    b.label("chain2").method(0, k_swm, {0}).ret();
    b.space("semaphores", 64);
    return b.place(0x80000000u);
}

pb_stream test_batches_scene() { return pb_scene_parse(k_batches_scene_text, "tools/scenes/batches.txt"); }

pb_stream test_frames_scene() { return pb_scene_parse(k_frames_scene_text, "tools/scenes/frames.txt"); }

pb_stream test_flat_scene() { return pb_scene_parse(k_flat_scene_text, "tools/scenes/flat.txt"); }
pb_stream test_geometry_scene() { return pb_scene_parse(k_geometry_scene_text, "tools/scenes/geometry.txt"); }
pb_stream test_picture_scene() { return pb_scene_parse(k_picture_scene_text, "tools/scenes/picture.txt"); }

namespace {

// The reference is into the stream's own block, so filling its bytes changes the scene that is
// returned. A scene text without that block throws.
pb_block& named_block(pb_stream& s, const char* name) {
    for (pb_block& b : s.blocks)
        if (b.name == name) return b;
    throw std::logic_error(std::string("no block ") + name);
}

void put_texel(std::vector<uint8_t>& bytes, size_t at, uint32_t texel) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    write_le32(bytes.data() + at, texel);
}

// The swizzled index of texel (x, y) of a square level: x in the even bits,
// y in the odd ones.
uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t index = 0;
    // Example: x = 3 sets bits 0 and 2, y = 1 sets bit 1, giving index 7. Twelve bits cover
    // coordinates up to 4095.
    for (uint32_t bit = 0; bit < 12; bit++) index |= ((x >> bit) & 1) << (2 * bit) | ((y >> bit) & 1) << (2 * bit + 1);
    return index;
}

// A fixed integer hash, so the textures are the same in every build. Each step can be inverted, so
// different inputs give different results.
uint32_t mix(uint32_t v) {
    v *= 0x9E3779B1u;
    v ^= v >> 16;
    v *= 0x85EBCA6Bu;
    return v ^ (v >> 13);
}

}  // namespace

// The textures' bytes: the swizzled chain a gradient a level (red across,
// green down, blue by the level); the DXT1 chain's blocks from a hash, the
// even ones in four-colour mode and the odd ones in three-colour mode; the
// linear texture's rows, their padding magenta; the rewritten texture a
// pattern by its swizzled index.
pb_stream test_textures_scene() {
    pb_stream s = pb_scene_parse(k_textures_scene_text, "tools/scenes/textures.txt");
    std::vector<uint8_t>& chain = named_block(s, "chain").bytes;
    size_t level_at = 0;
    for (uint32_t l = 0; l < 6; l++) {
        // The sides run 32, 16, 8, 4, 2, 1. The divisor is the last coordinate, so the far edge
        // reaches 255; for the single-texel level it is 1, which avoids a division by zero.
        const uint32_t n = 32 >> l, top = n > 1 ? n - 1 : 1;
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t x = 0; x < n; x++)
                put_texel(chain, level_at + 4 * morton(x, y),
                          0xFF000000u | (x * 255 / top) << 16 | (y * 255 / top) << 8 | (30 + 40 * l));
        // Levels lie back to back, four bytes a texel: level 1 starts at 4096 and the whole chain
        // takes 5460 bytes.
        level_at += 4 * n * n;
    }
    std::vector<uint8_t>& dxt1 = named_block(s, "dxt1").bytes;
    for (uint32_t k = 0; k < 21; k++) {
        uint32_t c0 = mix(k + 1) & 0xFFFF, c1 = mix(k + 1) >> 16;
        // DXT1 picks its mode by comparing the two colours: first above second means four colours,
        // otherwise three. Swapping gives a block the order its number calls for.
        if ((c0 > c1) != (k % 2 == 0)) std::swap(c0, c1);
        if (c0 == c1) c0 ^= k % 2 == 0 ? 0x0020 : 0;
        put_texel(dxt1, 8 * k, c0 | c1 << 16);
        // The second word holds the sixteen 2-bit selectors. Its hash inputs, 100 to 120, stay
        // clear of the 1 to 21 used for the colours.
        put_texel(dxt1, 8 * k + 4, mix(k + 100));
    }
    std::vector<uint8_t>& linear = named_block(s, "linear").bytes;
    // A row is 128 bytes, 32 texels, of which the first 24 are picture. A reader that takes the
    // wrong width or pitch brings the magenta into view.
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 32; x++)
            put_texel(linear, 128 * y + 4 * x, x < 24 ? 0xFF000080u | (x * 10) << 16 | (y * 16) << 8 : 0xFFFF00FFu);
    std::vector<uint8_t>& rewrite = named_block(s, "rewrite").bytes;
    // The counter is already the swizzled index, so morton is not needed. Texel 16 gets red 112,
    // green 208 and blue 16.
    for (uint32_t i = 0; i < 256; i++)
        put_texel(rewrite, 4 * i, 0xFF000000u | ((i * 7) & 0xFF) << 16 | ((i * 13) & 0xFF) << 8 | (i & 0xF0));
    return s;
}

namespace {

std::vector<xiso_node> mission_files() {
    std::vector<xiso_node> files;
    for (uint32_t id : k_title_missions) {
        char name[32];
        for (const char* kind : {"bin", "dat"}) {
            // The width of two is a minimum: 0x00020005 gives mssn0205, while 0x00060078 gives
            // mssn06120.
            snprintf(name, sizeof name, "mssn%02u%02u.%s", id >> 16, id & 0xFFFF, kind);
            std::vector<uint8_t> bytes(8);
            // Four bytes of tag without its terminator, then the whole id, so a reader can tell
            // which mission's file it was given.
            memcpy(bytes.data(), kind[0] == 'b' ? "MSSN" : "MDAT", 4);
            memcpy(bytes.data() + 4, &id, 4);
            files.push_back(xiso_file_bytes(name, bytes));
        }
    }
    return files;
}

}  // namespace

xiso_node test_game_tree() {
    // Takes the characters without the terminator, so a file's size is its text's length.
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); };
    return xiso_folder(
        "",
        {
            xiso_file_bytes("default.xbe", xbe_build(test_title_recipe())),
            xiso_folder(
                "Media",
                {
                    xiso_file_bytes("readme.txt", text("Synthetic test title for vlyn.\n")),
                    xiso_folder("Audio", {xiso_file("ambience.wav", 96 * 1024, 7),
                                          xiso_file_bytes(k_title_audio_tone, title_audio_tone()),
                                          xiso_file_bytes(k_title_audio_clip, title_audio_clip())}),
                    xiso_folder("Batches",
                                {xiso_file_bytes(k_title_batches_file, pb_scene_bytes(test_batches_scene()))}),
                    xiso_folder("Empty", {}),
                    xiso_folder("Flat", {xiso_file_bytes(k_title_flat_file, pb_scene_bytes(test_flat_scene()))}),
                    xiso_folder("Frames", {xiso_file_bytes(k_title_frames_file, pb_scene_bytes(test_frames_scene()))}),
                    xiso_folder("Geometry",
                                {xiso_file_bytes(k_title_geometry_file, pb_scene_bytes(test_geometry_scene()))}),
                    xiso_folder(k_title_mission_folder, mission_files()),
                    xiso_folder("Picture",
                                {xiso_file_bytes(k_title_picture_file, pb_scene_bytes(test_picture_scene()))}),
                    xiso_folder("Ring", {xiso_file_bytes(k_title_ring_file, pb_scene_bytes(test_ring_scene()))}),
                    xiso_folder("Scene", {xiso_file_bytes(k_title_scene_seed, text(k_title_scene_seed_text)),
                                          xiso_folder(k_title_scene_levels, {})}),
                    xiso_folder("Textures",
                                {xiso_file_bytes(k_title_textures_file, pb_scene_bytes(test_textures_scene()))}),
                }),
        });
}

// Emits the header words first, then each area's record followed by its neighbour list, while
// running the hash over the identifying words in the same order.
std::vector<guest_word_value> area_table_words(const area_table_layout& t) {
    constexpr uint32_t k_header_word = 0x0020C6C4, k_record = 340, k_id_words = 18, k_prime = 16777619;
    const uint32_t count = uint32_t(t.neighbours.size());
    std::vector<guest_word_value> words = {{k_header_word, t.header}, {t.header + 4, t.array}, {t.header + 8, count}};
    uint32_t list = t.lists;
    // FNV-1a taken a word at a time rather than a byte: XOR, then multiply modulo 2^32. The count
    // is the first word hashed.
    uint32_t v = (count ^ 0x811C9DC5u) * k_prime;
    for (uint32_t a = 0; a < count; a++) {
        const uint32_t record = t.array + k_record * a;
        for (uint32_t w = 0; w < k_id_words; w++) {
            // With the default seed, word 5 of area 2 is 0x41520205.
            uint32_t word = t.id_seed | a << 8 | w;
            // Only the very last identifying word can be tuned, as nothing hashed after it can
            // disturb the result.
            if (t.map_id >= 0 && a + 1 == count && w + 1 == k_id_words) {
                // (v ^ word) * prime is to be the map ID itself: its high
                // half 0, so the fold is the low half.
                uint32_t inverse = k_prime;  // Newton's iteration for the inverse modulo 2^32
                // An odd number is its own inverse modulo 8, so the start has three correct bits.
                // Each round doubles them (6, 12, 24, 48), passing the 32 needed within the five.
                for (int i = 0; i < 5; i++) inverse *= 2 - k_prime * inverse;
                // Undoes the multiplication, then the XOR with the hash so far, so the step below
                // leaves exactly the map ID in v.
                word = (uint32_t(t.map_id) * inverse) ^ v;
            }
            words.push_back({record + 4 * w, word});
            v = (v ^ word) * k_prime;
        }
        // The list's address and length are outside the identifying words, so neighbours do not
        // affect the map ID. Lists are packed: in the fixes scene they start at 0x0020D600,
        // 0x0020D604, 0x0020D60C and 0x0020D614.
        words.push_back({record + 0x98, list});
        words.push_back({record + 0x9C, uint32_t(t.neighbours[a].size())});
        for (uint32_t entry : t.neighbours[a]) {
            words.push_back({list, entry});
            list += 4;
        }
    }
    // Folds the hash to 16 bits by XORing its halves. A requested ID above 0xFFFF can never match
    // and throws here; a negative one asks for no tuning and skips the check.
    if (t.map_id >= 0 && int((v >> 16) ^ (v & 0xFFFF)) != t.map_id)
        throw std::logic_error("area table: map ID not as tuned");
    return words;
}
