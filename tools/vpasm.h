// vpasm: an NV2A vertex-program assembler for fixtures (tests, fuzz seeds,
// the test title). One slot a line (or between semicolons); '#' starts a
// comment. A slot is "NOP", one instruction, or a MAC instruction and an
// ILU one joined by '+' ("NOP + MOV R1, c[2]" is an ILU move alone); a
// trailing "END" sets the final bit.
//
//   MAC: MOV MUL ADD MAD DP3 DPH DP4 DST MIN MAX SLT SGE ARL
//        sources A (MOV, ARL), A B (MUL, DP3, DPH, DP4, DST, MIN, MAX, SLT,
//        SGE), A C (ADD), A B C (MAD)
//   ILU: MOV RCP RCC RSQ EXP LOG LIT; source C
//   destinations, joined by '&': R0-R15, oPos oD0 oD1 oFog oPts oB0 oB1
//        oT0-oT3, o[N] (any output address), c[N] (the output flag off),
//        A0 (ARL); a write mask such as ".xz" (default all four)
//   sources: [-] R0-R15 | v0-v15 | c[N] | c[A0+N], then a swizzle such as
//        ".x" or ".xyzw" (short ones repeat their last letter)
//
// With a MAC and an ILU instruction the ILU's temporary must be R1 (the
// hardware writes it there). The slot's input index and constant index are
// shared by its sources, and so is source C.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Assembles text into four words a slot (word 0 is 0). False with a message
// naming the line when the text cannot be assembled.
bool vpasm(const std::string& text, std::vector<uint32_t>* words, std::string* error);
