// The test title's own shader states, from which its built-in shader seed
// is written (tools/make_shader_seed): its transform programs (vpasm
// texts), its fixed-function states and its combiner blocks, each pairing
// with its blend recipes. The fixture writers stand apart from the engine,
// so the blocks are laid out here byte by byte as the graphics core keeps
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct seed_state {
    int kind;                       // 1 transform program, 2 fixed function
    std::string program_text;       // kind 1: the vpasm text
    std::string vertex_bytes;       // kind 1: the program words; kind 2: the 30-byte state
    std::string combiner_bytes;     // 252 bytes, constants cleared
    uint32_t state_id;              // the graphics core's key of the pair
    std::vector<uint32_t> recipes;  // one to four
};

// The states in seed order. Throws when a program does not assemble.
std::vector<seed_state> title_seed_states();

// The seed: each state's vertex record the first time its vertex side
// appears, then its pixel record, then its links.
std::string title_seed_bytes(const std::vector<seed_state>& states);

// Its counts: vertex records, pixel records, links.
struct seed_counts {
    int vertices = 0, pixels = 0, links = 0;
};
seed_counts title_seed_counts(const std::vector<seed_state>& states);
