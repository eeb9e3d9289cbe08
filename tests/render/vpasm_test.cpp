// The vertex-program assembler against words worked out by hand from the
// microcode's bit table (not against the decoder), and the texts it refuses.
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Vpasm, SlotsAgainstHandWorkedWords) {
    struct row {
        const char* text;
        uint32_t w1, w2, w3;
    };
    const row rows[] = {
        // MAC DP4 (7); A = v0 (kind 2), B = c[0] (kind 3), identity
        // swizzles (x0 y1 z2 w3); output x to address 0 with the flag on.
        {"DP4 oPos.x, v0, c[0]", 0x00E0001B, 0x08361800, 0x00008800},
        // MAD (4), constant 5 relative to A0, input 2; A negated .yzwx,
        // B .wwww, C = R11 split as 0b10 in word 2 and 0b11 in word 3;
        // MAC mask x and z into R3; final.
        {"MAD R3.xz, -v2.yzwx, c[A0+5].w, R11 END", 0x0080A56C, 0x09FE186E, 0xDA300003},
        // MUL (2) into R2 beside RSQ (4) of c[7].x: ILU mask x, the ILU
        // also writes oD0 (address 3).w with the output-takes-ILU bit.
        {"MUL R2, R4, v1 + RSQ R1.x & oD0.w, c[7].x", 0x0840E21B, 0x44361000, 0x3F28181C},
        // MOV to constant 11 (the output flag off), mask xy.
        {"MOV c[11].xy, R0", 0x0020001B, 0x04000000, 0x0000C058},
        // Nothing but the final bit.
        {"END", 0, 0, 1},
    };
    for (const row& r : rows) {
        std::vector<uint32_t> words;
        std::string error;
        ASSERT_TRUE(vpasm(r.text, &words, &error)) << r.text << ": " << error;
        ASSERT_EQ(words.size(), 4u) << r.text;
        EXPECT_EQ(words[0], 0u) << r.text;
        EXPECT_EQ(words[1], r.w1) << r.text << std::hex << " got " << words[1];
        EXPECT_EQ(words[2], r.w2) << r.text << std::hex << " got " << words[2];
        EXPECT_EQ(words[3], r.w3) << r.text << std::hex << " got " << words[3];
    }
}

TEST(Vpasm, ProgramsAndComments) {
    std::vector<uint32_t> words;
    std::string error;
    ASSERT_TRUE(
        vpasm("# a comment\nMOV R0, v0  # two slots on the next line\nNOP; DP4 oPos.x, v0, c[0] END\n", &words, &error))
        << error;
    ASSERT_EQ(words.size(), 12u);
    EXPECT_EQ(words[5], 0u);
    EXPECT_EQ(words[7], 0u);
    EXPECT_EQ(words[11], 0x00008801u);
}

TEST(Vpasm, RefusesWhatTheHardwareCannotEncode) {
    const char* bad[] = {
        "MAD R0, v0, v1, R2",               // two input registers
        "ADD R0, c[1], c[2]",               // two constants
        "MUL R0, v0, c[1] + RCP R2, c[3]",  // the ILU beside a MAC writes R1
        "ADD R0, v0, R1 + RCP R1, R2",      // source C twice
        "DP4 oPos, v0",                     // operand count
        "MOV R16, v0",                      // no such register
        "MOV R0, c[256]",                   // constant index
        "MOV R0.yx, v0",                    // mask out of order
        "MOV R0, v0.xq",                    // swizzle letter
        "FOO R0, v0",                       // no such operation
        "MOV oPos & oD0, v0",               // two outputs
        "MOV R0, v0 + RCP R1, c[1] + RSQ R1, c[1]",
    };
    for (const char* text : bad) {
        std::vector<uint32_t> words = {7};
        std::string error;
        EXPECT_FALSE(vpasm(std::string("NOP\n") + text, &words, &error)) << text;
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << text << ": " << error;
        EXPECT_EQ(words, std::vector<uint32_t>{7}) << text;
    }
}

}  // namespace
