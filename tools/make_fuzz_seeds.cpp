// Writes the starting corpora of the fuzz targets:
//   make_fuzz_seeds DIR
// DIR/xbe/  the supported executable and each variant (their headers, which
//           is all the check reads), and the supported one cut short at the
//           edges of its header, certificate and section table;
// DIR/xiso/ small disc images (partition offset 0, each well under 200 KB)
//           with nested and empty folders, a default.xbe, both chain shapes,
//           a few damaged on purpose, and a few files that are no image.
// DIR/pb/   push-buffer streams in the walk target's input form
//           (fuzz/fuzz_pb_walk.cpp): every word kind, a call chain past its
//           limit, a call inside a call, semaphore releases through a valid
//           RAMHT entry and to hostile places, index runs across the end and
//           at the window's end, the 4 MB cut, targets outside the window.
// DIR/vsh/  vertex programs in the decoding target's input form
//           (fuzz/fuzz_vsh_decode.cpp): assembled with vpasm, under slot
//           counts from below zero to far above the program memory.
// DIR/psh/  register-combiner records in the fragment emitters' input form
//           (fuzz/fuzz_psh_emit.cpp): none, one and eight stages, every
//           texture-stage mode with bump sources and clip planes, all bytes
//           set, and a record cut short.
// DIR/sc/   shader-cache files in the cache target's input form
//           (fuzz/fuzz_shader_cache.cpp): a selector byte, then a whole
//           file of each kind, and each cut or damaged where its reader
//           stops.
#include "tools/pbuild.h"
#include "tools/sc_records.h"
#include "tools/vpasm.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a check of a default.xbe gets to see: the headers. The section data
// behind them (zeros in a synthetic file) only makes a seed large.
constexpr size_t k_xbe_seed_max = 0x1000;

std::vector<uint8_t> head(std::vector<uint8_t> bytes, size_t n) {
    if (bytes.size() > n) bytes.resize(n);
    return bytes;
}

std::vector<uint8_t> text_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void write_xbe_seeds(const fs::path& dir) {
    const std::pair<const char*, xbe_variant> variants[] = {
        {"supported", xbe_variant::supported},
        {"europe", xbe_variant::europe},
        {"japan", xbe_variant::japan},
        {"other_na_build", xbe_variant::other_na_build},
        {"other_region", xbe_variant::other_region},
        {"combo_disc", xbe_variant::combo_disc},
        {"other_game", xbe_variant::other_game},
        {"other_layout", xbe_variant::other_layout},
        {"truncated", xbe_variant::truncated},
        {"not_xbe", xbe_variant::not_xbe},
    };
    for (const auto& [name, v] : variants)
        write_file_bytes((dir / (std::string(name) + ".xbe")).string(), head(xbe_variant_bytes(v), k_xbe_seed_max));

    // The supported file cut at the edges the check reads up to: its magic,
    // the image header (0x178), the certificate fields it uses (0x178 +
    // 0xB0), the certificate's end (0x348) and the 11 section headers of 56
    // bytes each (0x348 + 616 = 0x5B0).
    const std::vector<uint8_t> supported = xbe_variant_bytes(xbe_variant::supported);
    const size_t cuts[] = {4, 0x177, 0x178, 0x228, 0x347, 0x348, 0x380, 0x5AF, 0x5B0};
    for (size_t cut : cuts) {
        char name[48];
        snprintf(name, sizeof name, "supported_cut_%04zx.xbe", cut);
        write_file_bytes((dir / name).string(), head(supported, cut));
    }
}

void write_xiso_seeds(const fs::path& dir) {
    const std::vector<uint8_t> game_xbe = head(xbe_variant_bytes(xbe_variant::supported), k_xbe_seed_max);
    const std::vector<uint8_t> other_xbe = head(xbe_variant_bytes(xbe_variant::other_game), k_xbe_seed_max);
    auto image = [&](const char* name, const xiso_node& root, xiso_options options = {}) {
        xiso_write((dir / name).string(), root, options);
    };

    // A game's layout: default.xbe, nested folders, an empty one.
    image("game.iso",
          xiso_folder("", {
                              xiso_file_bytes("default.xbe", game_xbe),
                              xiso_folder("Media",
                                          {
                                              xiso_file_bytes("readme.txt", text_bytes("Synthetic seed.\n")),
                                              xiso_folder("Audio", {xiso_file("ambience.wav", 3000, 7)}),
                                              xiso_folder("Empty", {}),
                                          }),
                          }));

    // Deep nesting, and an empty folder stored as size 0 rather than a
    // sector of end markers.
    xiso_node deep = xiso_folder("f", {xiso_file("leaf.bin", 700, 3)});
    for (const char* name : {"e", "d", "c", "b", "a"}) deep = xiso_folder(name, {deep});
    xiso_options no_empty_sector;
    no_empty_sector.empty_dir_sector = false;
    image("deep.iso", xiso_folder("", {deep, xiso_folder("nothing", {}), xiso_file("top.txt", 40, 2)}),
          no_empty_sector);

    // Entries linked only through left links, then only through right
    // links; the default.xbe is another game's.
    std::vector<xiso_node> many;
    for (const char* name : {"alpha", "Bravo", "charlie", "DEFAULT.XBE", "echo", "foxtrot", "golf"})
        many.push_back(std::string(name) == "DEFAULT.XBE" ? xiso_file_bytes(name, other_xbe) : xiso_file(name, 100, 5));
    xiso_options left;
    left.shape = xiso_shape::left_chain;
    image("left_chain.iso", xiso_folder("", many), left);
    xiso_options right;
    right.shape = xiso_shape::right_chain;
    image("right_chain.iso", xiso_folder("", many), right);

    // No default.xbe: once missing, once a folder of that name.
    image("no_xbe.iso", xiso_folder("", {xiso_file("data.bin", 512, 9)}));
    image("xbe_folder.iso", xiso_folder("", {xiso_folder("default.xbe", {xiso_file("inner.bin", 10, 4)})}));

    // Nothing to extract: an empty root, and files of size 0 only.
    image("empty_root.iso", xiso_folder("", {}));
    image("empty_files.iso", xiso_folder("", {xiso_file("zero.bin", 0), xiso_folder("z", {})}));

    // Two entries of one name in one folder.
    image("same_name.iso", xiso_folder("", {xiso_file("twice", 16, 1), xiso_file("twice", 16, 2)}));

    // The same bytes listed many times over: 250 files that each claim the
    // whole image from sector 0, some 17 MB to write, past where the fuzz
    // target cancels.
    {
        const std::string path = (dir / "repeated.iso").string();
        std::vector<xiso_node> files;
        for (int i = 0; i < 250; i++) files.push_back(xiso_file("r" + std::to_string(i), 0));
        const xiso_layout layout = xiso_write(path, xiso_folder("", files));
        for (const xiso_entry_location& e : layout.entries) {
            patch_le32(path, e.entry_offset + 4, 0);
            patch_le32(path, e.entry_offset + 8, uint32_t(layout.image_size));
        }
    }

    // A folder that holds itself: its entry points back at the root's
    // directory, so the walk stops at its nesting limit.
    {
        const std::string path = (dir / "self_nested.iso").string();
        const xiso_layout layout =
            xiso_write(path, xiso_folder("", {xiso_folder("again", {}), xiso_file("one", 8, 6)}));
        const uint64_t entry = layout.at("again").entry_offset;
        patch_le32(path, entry + 4, layout.root_sector);
        patch_le32(path, entry + 8, layout.root_size);
    }

    // Not images: what an archive or a compressed image starts with.
    std::vector<uint8_t> zip = {0x50, 0x4B, 0x03, 0x04};
    zip.resize(64, 0);
    write_file_bytes((dir / "zip.bin").string(), zip);
    std::vector<uint8_t> cso = text_bytes("CISO");
    cso.resize(64, 0);
    write_file_bytes((dir / "cso.bin").string(), cso);
}

// --- push-buffer streams ----------------------------------------------------

constexpr uint32_t k_window = 0x80000000;
constexpr uint32_t k_ramht_word = 0x2210, k_channel_word = 0x3204, k_pramin = 0x700000;  // in the aperture

// One input of the walk target: its header words, the aperture words it
// writes, and the stream placed at the window offset it names.
struct pb_seed {
    uint32_t place = 0x100000;  // window offset of the stream
    uint32_t end = 0;           // 0: the stream's end
    uint32_t arena = 0;         // the contiguous arena's high-water mark
    uint32_t image = 0;         // the executable's range (none)
    uint32_t follow = 0;        // returned jumps walked after the first
    uint32_t around = 1;        // the window around the stream: 0 zeros, 1 returns, 2 old jumps to 0
    std::vector<std::pair<uint32_t, uint32_t>> pokes;
};

void write_pb_seed(const fs::path& path, const pb_seed& seed, const pbuild& stream) {
    const pb_stream s = stream.place(k_window + seed.place);
    if (seed.pokes.size() > 15) throw std::runtime_error("a walk seed holds at most 15 aperture words");
    std::vector<uint32_t> words = {
        seed.place, seed.end, seed.arena, seed.image, seed.follow | seed.around << 2, uint32_t(seed.pokes.size())};
    for (const auto& [offset, value] : seed.pokes) words.insert(words.end(), {offset, value});
    words.insert(words.end(), s.words.begin(), s.words.end());
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(w >> (8 * k)));
    write_file_bytes(path.string(), bytes);
}

// The hash-table slot of a handle for a table of 4 KB (size code 0) and
// channel 0: the handle folded 11 bits at a time. Only slots inside the
// table's 512 entries can be found.
uint32_t ramht_slot(uint32_t handle) {
    constexpr uint32_t bits = 11;
    uint32_t x = 0;
    for (uint32_t h = handle; h != 0; h >>= bits) x ^= h & ((1u << bits) - 1);
    if (x >= 512) throw std::runtime_error("a walk seed's handle hashes past a 4 KB table");
    return x;
}

// The hash table's words: 4 KB at the start of instance memory, channel 0.
void add_ramht(pb_seed& seed) {
    seed.pokes.push_back({k_ramht_word, 0});
    seed.pokes.push_back({k_channel_word, 0});
}

// A RAMHT entry for the handle whose DMA object has the base, with the
// object's instance at 16 x instance in instance memory.
void add_dma_object(pb_seed& seed, uint32_t handle, uint32_t base, uint32_t instance) {
    seed.pokes.push_back({k_pramin + 8 * ramht_slot(handle), handle});
    seed.pokes.push_back({k_pramin + 8 * ramht_slot(handle) + 4, 0x80000000 | instance});
    seed.pokes.push_back({k_pramin + 16 * instance, (base & 0xFFF) << 20});
    seed.pokes.push_back({k_pramin + 16 * instance + 8, base & 0xFFFFF000});
}

// A release of the value through the handle at the offset.
void release(pbuild& b, uint32_t handle, uint32_t offset, uint32_t value) {
    b.method(0, 0x1A4, {handle}).method(0, 0x1D6C, {offset}).method(0, 0x1D70, {value});
}

void write_pb_seeds(const fs::path& dir) {
    auto seed = [&](const char* name, const pb_seed& s, const pbuild& b) { write_pb_seed(dir / name, s, b); };

    // Headers of both kinds, count 0, other subchannels, software methods.
    {
        pbuild b;
        b.method(0, 0x1B00, {1, 2, 3}).nonincr(0, 0x1B00, {4, 5, 6}).method(0, 0x17FC, {});
        b.method(0, 0x200, {0x02800000, 0x01E00000, 0x128, 0x0A00}).method(3, 0x300, {1});
        b.method(0, 0x100, {1}).method(5, 0x100, {20}).method(0, 0x100, {0}).method(0, 0x1D94, {0xF0});
        seed("methods.pb", {}, b);
    }
    // Every word kind: a call that returns, an unrecognised word, a
    // return outside a call, a jump and an old jump the target follows.
    {
        pbuild b;
        b.method(0, 0x1D90, {0xFF00FF00}).call("sub").word(0x00030000).ret().jump("second");
        b.label("sub").method(0, 0x304, {1}).ret();
        b.label("second").method(0, 0x30C, {1}).old_jump("third");
        b.label("third").nonincr(0, 0x1800, {0x00010000, 0x00030002}).method(0, 0x17FC, {0});
        pb_seed s;
        s.follow = 3;
        s.around = 2;
        seed("every_kind.pb", s, b);
    }
    // A call chain of 70 jumps, past the 64 a call follows, that loops.
    {
        pbuild b;
        b.call("c0").method(0, 0x310, {7});
        for (int i = 0; i < 70; i++)
            b.label("c" + std::to_string(i)).method(0, 0x1B00, {uint32_t(i)}).jump("c" + std::to_string((i + 1) % 70));
        pb_seed s;
        s.around = 2;  // a chain broken by a mutation ends at once
        seed("call_chain.pb", s, b);
    }
    // A call inside a call, and a callee that runs to the end without a
    // return (the segment is cut at 4 MB of zeros).
    {
        pbuild b;
        b.call("outer").call("open").method(0, 0x314, {1}).jump("done");
        b.label("outer").call("inner").ret();
        b.label("inner").method(0, 0x33C, {1}).ret();
        b.label("open").method(0, 0x340, {1});
        b.label("done").word(0);
        pb_seed s;
        s.around = 0;
        seed("nested_call.pb", s, b);
    }
    // Releases through a valid RAMHT entry: into the window (the arena
    // covers the base), again through the memo, then into RAM; a handle
    // with no entry, and an entry without its valid bit.
    {
        pb_seed s;
        s.arena = 0x00400000;
        add_ramht(s);
        add_dma_object(s, 0x12345678, 0x00200000, 0x100);
        add_dma_object(s, 0x00000150, 0x00C00ABC, 0x110);  // above the arena: RAM
        s.pokes.push_back({k_pramin + 8 * ramht_slot(0x00000151), 0x00000151});
        s.pokes.push_back({k_pramin + 8 * ramht_slot(0x00000151) + 4, 0x00000120});  // no bit 31
        pbuild b;
        release(b, 0x12345678, 0x40, 1);
        b.method(0, 0x1D70, {2});
        release(b, 0x00000150, 0x10, 3);
        release(b, 0x77777777, 0x10, 4);
        release(b, 0x00000151, 0x10, 5);
        seed("semaphore.pb", s, b);
    }
    // Releases to where nothing may be written: past the last RAM mirror,
    // the kernel thunks' addresses, the aperture itself, the flash, the
    // window's last bytes.
    {
        pb_seed s;
        add_ramht(s);
        add_dma_object(s, 0x00000001, 0x74000000, 0x200);
        add_dma_object(s, 0x00000002, 0xFD000000, 0x210);
        add_dma_object(s, 0x00000003, 0x83FFF000, 0x220);
        pbuild b;
        release(b, 0x00000001, 0x0, 1);
        release(b, 0x00000001, 0x8A000000, 2);  // into 0xFE000000
        release(b, 0x00000002, 0x2210, 3);
        release(b, 0x00000002, 0x02000000, 4);  // into the flash
        release(b, 0x00000003, 0xFFE, 5);       // the last two bytes of the window
        seed("semaphore_hostile.pb", s, b);
    }
    // Index runs whose segment ends inside them.
    {
        std::vector<pb_value> indices;
        for (uint32_t i = 0; i < 100; i++) indices.push_back((i + 1) << 16 | i);
        pbuild b;
        b.method(0, 0x17FC, {5}).nonincr(0, 0x1808, indices).nonincr(0, 0x1800, indices).method(0, 0x17FC, {0});
        pb_seed s;
        s.end = 0xC0000000 | 0x1F2;  // the stream's end less 0x1F2 bytes: inside the first run
        seed("index_across_end.pb", s, b);
        s.end = 0;
        s.arena = 0x03FFFFFF;
        seed("index_whole.pb", s, b);
    }
    // A run that claims 2047 words at the window's last bytes: cut there.
    {
        pbuild b;
        b.word(pb_header_nonincr(0, 0x1808, 0x7FF)).words({1, 2, 3});
        pb_seed s;
        s.place = 0x03FFFFF0;
        s.end = 0x40000000 | 0x10000;  // past the window's end
        seed("index_at_window_end.pb", s, b);
        pbuild h;
        h.word(pb_header(0, 0x1B00, 5)).words({1, 2, 3});
        seed("header_at_window_end.pb", s, h);
    }
    // A segment of 16 MB: a few methods, then the window's zeros up to
    // the 4 MB cut.
    {
        pbuild b;
        b.method(0, 0x1D6C, {0x20}).method(0, 0x1B04, {0x0001022A});
        pb_seed s;
        s.end = 0x40000000 | 0x00FFFFFF;
        s.around = 0;
        seed("four_mb_cut.pb", s, b);
    }
    // Targets outside the window: a jump past its 64 MB, a call near the
    // masks' top, an old jump to the top of the space.
    {
        pbuild b;
        b.call("far").method(0, 0x100, {3}).word(pb_jump(0x84000000));
        b.label("far").word(pb_call(0x0FFFFFFC)).word(pb_old_jump(0xFFFFFFFC)).ret();
        pb_seed s;
        s.follow = 3;
        seed("targets_outside.pb", s, b);
        pbuild near;
        near.word(pb_jump(0x03FFFFF0)).word(pb_call(0x03FFFFFC));
        seed("targets_near_end.pb", s, near);
    }
    // Unrecognised words, increasing runs past method 0x1FFC (the
    // inventory's aliases) and a run split over two headers.
    {
        pbuild b;
        // Bit 16, bits 17..16, bits 1..0 of 3, a return with other bits set.
        b.words({0x00010000, 0x00030000, 0x00000003, 0x80010000, 0xFFFF0000, 0x00020004});
        b.word(pb_header(2, 0x1FF0, 0x10)).words(std::vector<uint32_t>(16, 0x3F800000));
        b.word(0x80000000 | pb_header(0, 0x1B00, 2)).words({9, 9});  // increasing, bits 31..29 of 100
        b.nonincr(1, 0x1810, std::vector<pb_value>(2100, pb_value(0)));
        pb_seed s;
        s.image = (0x10 << 14) | 0x11;  // an executable at 0x11000, 64 KB
        seed("odd_words.pb", s, b);
    }
}

}  // namespace

// A slot count, then the program's words, little-endian.
void write_vsh_seed(const fs::path& file, int32_t slots, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(4 + words.size() * 4);
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t(uint32_t(slots) >> (8 * i));
    for (size_t w = 0; w < words.size(); ++w)
        for (int i = 0; i < 4; ++i) bytes[4 + 4 * w + size_t(i)] = uint8_t(words[w] >> (8 * i));
    write_file_bytes(file.string(), bytes);
}

void write_vsh_seeds(const fs::path& dir) {
    std::string open_ended;
    for (int i = 0; i < 136; ++i)
        open_ended += i % 2 ? "MAD R1, R1, c[A0+3], v2\n" : "MUL R0, v0, c[7] + RCP R1.x, R0.w\n";
    const std::pair<const char*, std::string> programs[] = {
        {"transform",
         "DP4 oPos.x, v0, c[0]; DP4 oPos.y, v0, c[1]; DP4 oPos.z, v0, c[2]; DP4 oPos.w, v0, c[3]\n"
         "MOV oD0, v3; MOV oT0.xy, v9 END"},
        {"lit",
         "DP3 R0.x, v2, c[4] + RSQ R1.x, c[4].w\nLIT R2, R0\nMUL oD0 & R3, R2.y, c[6]\nNOP + EXP oFog.x, R0.w END"},
        {"relative", "ARL A0.x, v1.x\nMOV R12, c[A0+96]\nADD o[15].xy, -R12.yx, c[A0+96].w END"},
        {"one", "MOV oPos, v0 END"},
        {"open_ended", open_ended},
    };
    const int32_t counts[] = {136, 1, 0, -3, 200, 60, 0x7FFFFFFF, INT32_MIN};
    for (const auto& [name, text] : programs) {
        std::vector<uint32_t> words;
        std::string error;
        if (!vpasm(text, &words, &error)) throw std::runtime_error(std::string("vpasm: ") + name + ": " + error);
        for (int32_t count : counts) {
            char file[64];
            snprintf(file, sizeof file, "%s_%d.vsh", name, int(count));
            write_vsh_seed(dir / file, count, words);
        }
    }
}

// A combiner record by its byte layout (little-endian words): the input,
// output and factor words of stages 0-7 from 0, 32, 64, 96, 128 and 160;
// the control and final words at 192-211; the texture-stage bytes (bound,
// alpha only, mode, clip compare, other-stage input, bump source) four each
// from 212; alpha test 236, function 240, reference 244, w-buffer 248.
struct psh_record {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(252);
    void word(size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(v >> (8 * i));
    }
    void stage_byte(size_t field, int stage, uint8_t v) { bytes[212 + 4 * field + size_t(stage)] = v; }
};

void write_psh_seed(const fs::path& file, const psh_record& r, size_t size = 252) {
    std::vector<uint8_t> bytes = r.bytes;
    bytes.resize(size);
    write_file_bytes(file.string(), bytes);
}

void write_psh_seeds(const fs::path& dir) {
    write_psh_seed(dir / "none.psh", psh_record{});

    // One stage: T0 x V0 into R0, the final combiner passing R0 on.
    psh_record one;
    one.word(0, 0x08040000);   // A = T0, B = V0
    one.word(32, 0x18140000);  // their alphas
    one.word(64, 0x00000C00);  // the sum into R0
    one.word(96, 0x00000C00);
    one.word(192, 1);
    one.word(196, 0x0000000C);  // D = R0
    one.word(200, 0x00001C00);  // G = R0.a
    one.stage_byte(0, 0, 1);
    one.stage_byte(2, 0, 1);
    write_psh_seed(dir / "one.psh", one);
    write_psh_seed(dir / "one_cut.psh", one, 100);

    // Eight stages with dot products, muxes and every mapping; the texture
    // stages sample, clip, and bump from the stage below.
    psh_record eight;
    for (uint32_t s = 0; s < 8; ++s) {
        eight.word(4 * s, 0x0C0D0E0Fu ^ (s * 0x21212121u));
        eight.word(32 + 4 * s, 0x1C1D1E1Fu ^ (s * 0x42424242u));
        eight.word(64 + 4 * s, 0x000C3C0Du | s << 15 | (s & 1) << 14);
        eight.word(96 + 4 * s, 0x00004C0Du | s << 15);
        eight.word(128 + 4 * s, 0x80402010u * (s + 1));
    }
    eight.word(192, 8 | 0x100 | 0x1000 | 0x10000);
    eight.word(196, 0x0C0D0E0F);
    eight.word(200, 0x0F0E0DE0);
    const uint8_t modes[4] = {1, 5, 6, 7};
    for (int i = 0; i < 4; ++i) {
        eight.stage_byte(0, i, 1);
        eight.stage_byte(2, i, modes[i]);
        eight.stage_byte(3, i, uint8_t(0x5 << i));
        eight.stage_byte(4, i, uint8_t(i ? i - 1 : 0));
        eight.stage_byte(5, i, i & 1 ? 0x10 : 0x20);
    }
    eight.stage_byte(1, 3, 1);
    eight.bytes[236] = 1;
    eight.word(240, 5);
    eight.word(244, 0x3F000000);  // 0.5
    eight.bytes[248] = 1;
    write_psh_seed(dir / "eight.psh", eight);

    psh_record all_set;
    std::fill(all_set.bytes.begin(), all_set.bytes.end(), uint8_t(0xFF));
    write_psh_seed(dir / "all_set.psh", all_set);
}

void write_sc_seeds(const fs::path& dir) {
    using namespace sc_records;
    const std::string ff(30, '\x01'), comb(252, '\x02'), words(64, '\x03');
    const std::string files[5] = {
        vns1("vertex one") + vns1("fragment") + vnp1("vertex one", "fragment") + vns1("vertex two") +
            vnp1("vertex two", "fragment"),
        vnr1(key("vertex one", "fragment"), recipe(false, 0xF, 0, 0)) +
            vnr1(key("vertex one", "fragment"), recipe(true, 0xF, 0x302, 0x303)) + vnr1(5, recipe(true, 0x8, 1, 1)),
        vnb2(7, 0x8E, "binary one") + vnb2(8, 0x8E, "binary two") + vnb2(7, 0x8E, "binary three") + vnbx(8),
        vvs1(2, ff) + vps1(1, vertex_id(2, ff), comb) + vlb1(1, recipe(false, 0xF, 0, 0)) + vvs1(1, words) +
            vps1(2, vertex_id(1, words), comb) + vlb1(2, recipe(true, 0xF, 0x302, 0x303)),
        "",
    };
    const char* names[5] = {"programs", "recipes", "binaries", "states", "seed"};
    for (int kind = 0; kind < 5; kind++) {
        const std::string& whole = kind == 4 ? files[3] : files[kind];
        auto seed = [&](const std::string& name, const std::string& bytes) {
            const std::string input = std::string(1, char(kind)) + bytes;
            write_file_bytes((dir / (std::string(names[kind]) + "_" + name + ".sc")).string(),
                             std::vector<uint8_t>(input.begin(), input.end()));
        };
        seed("whole", whole);
        seed("empty", "");
        // Cut inside its second record and one byte short of the end.
        seed("cut", whole.substr(0, whole.size() / 2));
        seed("short", whole.substr(0, whole.size() - 1));
        std::string flipped = whole;
        flipped[flipped.size() / 2] ^= 0x40;
        seed("flipped", flipped);
        seed("junk_after", whole + "JUNK" + std::string(20, '\xFF'));
        // A length field that reaches past the end.
        std::string long_length = whole;
        long_length[12] = '\x7F';
        long_length[14] = '\x7F';
        seed("long_length", long_length);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        fs::create_directories(root / "xbe");
        fs::create_directories(root / "xiso");
        fs::create_directories(root / "pb");
        fs::create_directories(root / "vsh");
        fs::create_directories(root / "psh");
        fs::create_directories(root / "sc");
        write_xbe_seeds(root / "xbe");
        write_xiso_seeds(root / "xiso");
        write_pb_seeds(root / "pb");
        write_vsh_seeds(root / "vsh");
        write_psh_seeds(root / "psh");
        write_sc_seeds(root / "sc");
    } catch (const std::exception& e) {
        fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
