// Writes the synthetic game folder (default.xbe of the supported layout and
// a small Media folder) and, when asked, a disc image holding the same files.
//   make_game FOLDER [IMAGE]
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: make_game FOLDER [IMAGE]\n");
        return 2;
    }
    try {
        const xiso_node tree = test_game_tree();
        std::filesystem::create_directories(argv[1]);
        xiso_write_folder(argv[1], tree);
        if (argc == 3) xiso_write(argv[2], tree);
    } catch (const std::exception& e) {
        fprintf(stderr, "make_game: %s\n", e.what());
        return 1;
    }
    return 0;
}
