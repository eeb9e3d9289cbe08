// Vertex programs with results worked out by hand, shared by the
// interpreter's tests and the GPU's (transform feedback): both must give the
// same numbers.
#pragma once

#include "gpu/nv2a_shader_state.h"
#include "render/vsh_decode.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vsh_cases {

inline nv2a_vsh_prog program(const std::string& text) {
    std::vector<uint32_t> words;
    std::string error;
    EXPECT_TRUE(vpasm(text, &words, &error)) << error;
    nv2a_vsh_prog p;
    nv2a_vsh_decode(words.data(), int(words.size() / 4), &p);
    return p;
}

struct inputs_and_constants {
    float v[16][4] = {};
    float c[192][4] = {};
};

inline void set(float (&to)[4], float x, float y, float z, float w) { to[0] = x, to[1] = y, to[2] = z, to[3] = w; }

// v0 = (1, 2, 3, 4); c[0], c[1], c[2], c[5] and c[191] as below.
inline inputs_and_constants standard_inputs() {
    inputs_and_constants in;
    set(in.v[0], 1, 2, 3, 4);
    set(in.c[0], 10, 11, 12, 13);
    set(in.c[1], 2, 3, 2, 4);
    set(in.c[2], 0.5f, 0.5f, 0.5f, 0.5f);
    set(in.c[5], 5, 6, 7, 8);
    set(in.c[191], 7, 7, 7, 7);
    return in;
}

struct worked {
    const char* text;
    std::vector<float> pos;  // oPos
};
inline const worked k_worked[] = {
    {"MOV R0, c[2]; MAD oPos, v0, c[1], R0 END", {2.5f, 6.5f, 6.5f, 16.5f}},
    {"DP4 oPos, v0, c[1] END", {30, 30, 30, 30}},
    {"DPH oPos, v0, c[1] END", {18, 18, 18, 18}},
    {"DP3 oPos.xy, v0, c[1] END", {14, 14, 0, 1}},
    {"DST oPos, v0, c[1] END", {1, 6, 3, 4}},
    {"SLT oPos, v0, c[1] END", {1, 1, 0, 0}},  // 1 < 2, 2 < 3, 3 < 2 no, 4 < 4 no
    {"SGE oPos, v0, c[1] END", {0, 0, 1, 1}},
    {"MIN oPos, v0, c[1] END", {1, 2, 2, 4}},
    {"MAX oPos, v0, c[1] END", {2, 3, 3, 4}},
    // A0-relative reads clamp at both ends: -4 + 1 reads c[0], 4 + 190 reads c[191].
    {"MOV R0, c[2]; ARL A0, -v0.w; MOV oPos, c[A0+1] END", {10, 11, 12, 13}},
    {"MOV R0, c[2]; ARL A0, v0.w; MOV oPos, c[A0+190] END", {7, 7, 7, 7}},
    {"ARL A0, v0.x; MOV oPos, c[A0+4] END", {5, 6, 7, 8}},
    // The ILU reads R0 before the MAC's write in the same slot.
    {"MOV R0, c[2]; MOV R0, c[1] + MOV R1, R0; MOV oPos, R1 END", {0.5f, 0.5f, 0.5f, 0.5f}},
    // A partial mask on both sides: R0.xz = mac.xz of the swizzled source.
    {"MOV R0.xz, c[1].yyww; MOV oPos, R0 END", {3, 0, 4, 0}},
    // R12 is oPos.
    {"MOV R12, v0 END", {1, 2, 3, 4}},
};

}  // namespace vsh_cases
