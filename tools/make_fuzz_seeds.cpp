// Writes the starting corpora of the fuzz targets:
//   make_fuzz_seeds DIR
// DIR/xbe/  the supported executable and each variant (their headers, which
//           is all the check reads), and the supported one cut short at the
//           edges of its header, certificate and section table;
// DIR/xiso/ small disc images (partition offset 0, each well under 200 KB)
//           with nested and empty folders, a default.xbe, both chain shapes,
//           a few damaged on purpose, and a few files that are no image.
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <cstdio>
#include <exception>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        fs::create_directories(root / "xbe");
        fs::create_directories(root / "xiso");
        write_xbe_seeds(root / "xbe");
        write_xiso_seeds(root / "xiso");
    } catch (const std::exception& e) {
        fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
