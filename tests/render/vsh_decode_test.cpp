// Vertex-program decoding: slots written with vpasm, checked field by field,
// and the slot counts and masks of whole programs.
#include "render/vsh_decode.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint32_t> assemble(const std::string& text) {
    std::vector<uint32_t> words;
    std::string error;
    EXPECT_TRUE(vpasm(text, &words, &error)) << error;
    return words;
}

// The slot's fields in one comparable line.
std::string fields(const nv2a_vsh_slot& s) {
    char line[256];
    std::string srcs;
    for (const nv2a_vsh_src& x : s.src) {
        char one[32];
        snprintf(one, sizeof one, " k%u r%u n%u %u%u%u%u", x.kind, x.reg, x.negate, x.swz[0], x.swz[1], x.swz[2],
                 x.swz[3]);
        srcs += one;
    }
    snprintf(line, sizeof line,
             "mac%d ilu%d |%s | a0 %u c%d v%u | mdst %u mmask %X idst %u imask %X | out %u ilu %u addr %u mask %X | "
             "final %u",
             s.mac_op, s.ilu_op, srcs.c_str(), s.a0_rel, s.const_index, s.input_index, s.mac_dst, s.mac_mask, s.ilu_dst,
             s.ilu_mask, s.out_reg, s.out_ilu, s.out_addr, s.out_mask, s.final);
    return line;
}

TEST(VshDecode, SlotFieldByField) {
    struct row {
        const char* text;
        const char* expected;
    };
    const row rows[] = {
        // Every source negated with its own swizzle, source C's register
        // 0b1011 split over words 2 and 3, A0-relative constant 255.
        {"MAD R3.xz, -v2.yzwx, -c[A0+255].w, -R11.zyxw",
         "mac4 ilu0 | k2 r0 n1 1230 k3 r0 n1 3333 k1 r11 n1 2103 | a0 1 c255 v2 | mdst 3 mmask A idst 3 imask 0 | "
         "out 0 ilu 0 addr 0 mask 0 | final 0"},
        // Output address 0 and 11, to an output register and elsewhere.
        {"MOV oPos, R0",
         "mac1 ilu0 | k1 r0 n0 0123 k0 r0 n0 0000 k0 r0 n0 0000 | a0 0 c0 v0 | mdst 0 mmask 0 idst 0 "
         "imask 0 | out 1 ilu 0 addr 0 mask F | final 0"},
        {"MOV c[0], R0",
         "mac1 ilu0 | k1 r0 n0 0123 k0 r0 n0 0000 k0 r0 n0 0000 | a0 0 c0 v0 | mdst 0 mmask 0 idst 0 "
         "imask 0 | out 0 ilu 0 addr 0 mask F | final 0"},
        {"MOV oT2.w, R0",
         "mac1 ilu0 | k1 r0 n0 0123 k0 r0 n0 0000 k0 r0 n0 0000 | a0 0 c0 v0 | mdst 0 mmask 0 idst 0 "
         "imask 0 | out 1 ilu 0 addr 11 mask 1 | final 0"},
        {"MOV c[11].w, R0",
         "mac1 ilu0 | k1 r0 n0 0123 k0 r0 n0 0000 k0 r0 n0 0000 | a0 0 c0 v0 | mdst 0 mmask 0 "
         "idst 0 imask 0 | out 0 ilu 0 addr 11 mask 1 | final 0"},
        // MAC and ILU: the ILU's result goes to R1, the field is the MAC's.
        {"MUL R2, R4, v1 + RSQ R1.x & oD0.w, c[7].x END",
         "mac2 ilu4 | k1 r4 n0 0123 k2 r0 n0 0123 k3 r0 n0 0000 | a0 0 c7 v1 | mdst 2 mmask F idst 1 imask 8 | "
         "out 1 ilu 1 addr 3 mask 1 | final 1"},
        // The ILU alone keeps the field.
        {"RSQ R5.x, c[3].x",
         "mac0 ilu4 | k0 r0 n0 0000 k0 r0 n0 0000 k3 r0 n0 0000 | a0 0 c3 v0 | mdst 5 mmask 0 "
         "idst 5 imask 8 | out 0 ilu 0 addr 0 mask 0 | final 0"},
    };
    for (const row& r : rows) {
        std::vector<uint32_t> words = assemble(r.text);
        ASSERT_EQ(words.size(), 4u) << r.text;
        nv2a_vsh_prog prog;
        EXPECT_EQ(nv2a_vsh_decode(words.data(), 1, &prog), 1) << r.text;
        EXPECT_EQ(fields(prog.slots[0]), r.expected) << r.text;
    }
}

TEST(VshDecode, SlotCounts) {
    const std::vector<uint32_t> first_final = assemble("MOV oPos, v0 END\nMOV oD0, v3\nMOV oT0, v9 END");
    nv2a_vsh_prog prog;
    EXPECT_EQ(nv2a_vsh_decode(first_final.data(), 136, &prog), 1);
    EXPECT_EQ(prog.count, 1u);

    // 200 slots of words and no final bit anywhere.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "MOV R1, v2\n";
    const std::vector<uint32_t> open = assemble(text);
    struct row {
        int available, count;
    };
    for (const row& r : {row{136, 136}, row{200, 136}, row{5, 5}, row{1, 1}}) {
        EXPECT_EQ(nv2a_vsh_decode(open.data(), r.available, &prog), r.count) << r.available;
        EXPECT_EQ(prog.count, uint32_t(r.count));
        EXPECT_EQ(prog.slots[r.count - 1].mac_op, 1);
        if (r.count < 136) {
            EXPECT_EQ(prog.slots[r.count].mac_op, 0) << "a slot past the count is decoded";
        }
    }

    const nv2a_vsh_prog zero{};
    for (int available : {0, -3}) {
        memset(&prog, 0xAA, sizeof prog);
        EXPECT_EQ(nv2a_vsh_decode(open.data(), available, &prog), 0) << available;
        EXPECT_EQ(memcmp(&prog, &zero, sizeof prog), 0) << available;
    }
}

TEST(VshDecode, InputAndOutputMasks) {
    struct row {
        const char* text;
        uint16_t inputs, outputs;
    };
    const row rows[] = {
        // The slot after the final one reads v7 and writes o9: no bits.
        {"MOV oPos, v0 END\nMOV oT0, v7", 0x0001, 0x0001},
        {"DP4 oPos.x, v0, c[0]\nMOV oD0, v3\nMOV oT0.xy, v9 END", 0x0209, 0x0209},
        // Writes elsewhere (a constant) or with an empty mask set no output.
        {"MOV c[3], v1\nMOV R0, v4 END", 0x0012, 0},
        // An output address above 15 sets nothing.
        {"MOV o[16], v1 END", 0x0002, 0},
        {"MOV o[15], v1 END", 0x0002, 0x8000},
        // Kind 2 through the ILU.
        {"RSQ R0.x, v5.x END", 0x0020, 0},
        // Temporaries and constants are no inputs.
        {"MAD R1, R2, c[4], R3 END", 0, 0},
    };
    for (const row& r : rows) {
        const std::vector<uint32_t> words = assemble(r.text);
        nv2a_vsh_prog prog;
        nv2a_vsh_decode(words.data(), int(words.size() / 4), &prog);
        EXPECT_EQ(prog.inputs, r.inputs) << r.text;
        EXPECT_EQ(prog.outputs, r.outputs) << r.text;
    }

    // A kind-2 source counts whatever the operation, even one that does
    // nothing (MAC 14) or none at all.
    for (uint32_t mac : {0u, 14u, 15u}) {
        std::vector<uint32_t> words = assemble("MOV R0, v6 END");
        words[1] = (words[1] & ~(15u << 21)) | mac << 21;
        nv2a_vsh_prog prog;
        nv2a_vsh_decode(words.data(), 1, &prog);
        EXPECT_EQ(prog.inputs, 1u << 6) << mac;
        EXPECT_EQ(prog.slots[0].mac_op, int32_t(mac));
    }
}

}  // namespace
