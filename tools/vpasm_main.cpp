// vpasm [FILE]: assembles an NV2A vertex program (tools/vpasm.h) from FILE
// or standard input and prints its slots, four hexadecimal words a line.
#include "tools/vpasm.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    std::stringstream text;
    if (argc > 1) {
        std::ifstream in(argv[1]);
        if (!in) {
            fprintf(stderr, "vpasm: cannot read %s\n", argv[1]);
            return 2;
        }
        text << in.rdbuf();
    } else {
        text << std::cin.rdbuf();
    }
    std::vector<uint32_t> words;
    std::string error;
    if (!vpasm(text.str(), &words, &error)) {
        fprintf(stderr, "vpasm: %s\n", error.c_str());
        return 1;
    }
    for (size_t i = 0; i + 3 < words.size(); i += 4)
        printf("%08X %08X %08X %08X\n", words[i], words[i + 1], words[i + 2], words[i + 3]);
    return 0;
}
