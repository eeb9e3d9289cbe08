// Writes the test title's built-in shader seed as a C++ source, from the
// states file a run of the title recorded:
//   make_shader_seed STATES.dat FILE.cpp
// The program's build compiles it; it defines vlyn_shader_seed and
// vlyn_shader_seed_len (render/shader_seed.h).
#include "tools/shader_seed_states.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_shader_seed STATES.dat FILE.cpp\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            fprintf(stderr, "make_shader_seed: cannot read %s (did the title's run record no state?)\n", argv[1]);
            return 1;
        }
        const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string bytes = title_seed_from_states_file(file);
        std::string text =
            "// Written by tools/make_shader_seed from the states a run of the test title recorded.\n"
            "#include \"render/shader_seed.h\"\n\n"
            "const uint8_t vlyn_shader_seed[] = {";
        for (size_t i = 0; i < bytes.size(); i++) {
            char one[16];
            snprintf(one, sizeof one, "%s%u,", i % 24 ? "" : "\n    ", unsigned(uint8_t(bytes[i])));
            text += one;
        }
        text += "\n};\nconst size_t vlyn_shader_seed_len = sizeof vlyn_shader_seed;\n";
        // Whole or not at all: a cut source would still compile.
        const std::string tmp = std::string(argv[2]) + ".tmp";
        FILE* f = fopen(tmp.c_str(), "wb");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
            fprintf(stderr, "make_shader_seed: cannot write %s\n", tmp.c_str());
            return 1;
        }
        if (rename(tmp.c_str(), argv[2]) != 0) {
            fprintf(stderr, "make_shader_seed: cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "make_shader_seed: %s\n", e.what());
        return 1;
    }
    return 0;
}
