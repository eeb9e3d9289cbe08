// Writes the synthetic game folder (default.xbe of the supported layout and
// a small Media folder) and, when asked, a disc image holding the same files.
//   make_game FOLDER [IMAGE]
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> text_bytes(const char* s) {
    std::string t(s);
    return std::vector<uint8_t>(t.begin(), t.end());
}

// The root's name can be empty because write_tree uses the names of a node's children, not the
// node's own.
xiso_node game_tree() {
    return xiso_folder("", {
        xiso_file_bytes("default.xbe", xbe_build(test_title_recipe())),
        xiso_folder("Media", {
            xiso_file_bytes("readme.txt", text_bytes("Synthetic test title for vlyn.\n")),
            xiso_folder("Audio", {xiso_file("ambience.wav", 96 * 1024, 7)}),
            xiso_folder("Empty", {}),
            xiso_folder("Scene", {xiso_file_bytes(k_title_scene_seed, text_bytes(k_title_scene_seed_text)),
                                  xiso_folder(k_title_scene_levels, {})}),
        }),
    });
}

// Recurses depth first; a folder is created before its children are visited, so one without
// children, such as Empty, still appears on disk.
void write_tree(const fs::path& at, const xiso_node& n) {
    for (const xiso_node& c : n.children) {
        if (c.folder) {
            fs::create_directories(at / c.name);
            write_tree(at / c.name, c);
            continue;
        }
        std::vector<uint8_t> bytes = c.content;
        // A node with a size but no content stands for generated data: ambience.wav becomes 98304
        // bytes filled by xiso_pattern from seed 7, starting at position 0. A file of size 0 is
        // written empty.
        if (bytes.empty() && c.size) {
            bytes.resize(c.size);
            xiso_pattern(c.seed, 0, bytes.data(), bytes.size());
        }
        write_file_bytes((at / c.name).string(), bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: make_game FOLDER [IMAGE]\n");
        return 2;
    }
    try {
        // Built once and handed to both writers, so the folder and the image come from the same
        // nodes.
        const xiso_node tree = game_tree();
        fs::create_directories(argv[1]);
        write_tree(argv[1], tree);
        if (argc == 3) xiso_write(argv[2], tree);
    } catch (const std::exception& e) {
        fprintf(stderr, "make_game: %s\n", e.what());
        return 1;
    }
    return 0;
}
