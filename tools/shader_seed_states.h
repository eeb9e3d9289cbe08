// Shader states for the tests and benchmarks of the emitters and the
// cache's start: transform programs (vpasm texts), fixed-function states
// and combiner blocks, each pairing with its blend recipes. The fixture
// writers stand apart from the engine, so the blocks are laid out here
// byte by byte as the graphics core keeps them.
//
// The built-in seed itself is written from the states the title's own run
// records (title_seed_from_states_file): only a run draws exactly what the
// title draws.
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

// The states in order. Throws when a program does not assemble.
std::vector<seed_state> title_seed_states();

// These states as records in the seed's order: each state's vertex record
// the first time its vertex side appears, then its pixel record, then its
// links.
std::string title_seed_bytes(const std::vector<seed_state>& states);

// The seed from a states file a run of the title wrote: every state in the
// order recorded, each preceded by its vertex record the first time that
// is named and followed by its links, one to four of them (a state drawn
// with no recipe recorded gets the plain one: no blending, every channel
// written). Throws, naming the fault, when the file is damaged, a record
// is out of the format's limits, or it holds no state.
std::string title_seed_from_states_file(const std::string& file);
