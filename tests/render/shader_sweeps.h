// The generated states the shader texts are checked over, shared by the
// checks of both languages: vertex programs (hand-written ones covering
// every operation and output, and programs decoded from random words),
// fixed-function keys over every switch the text depends on, and combiner
// records (random ones and every texture mode on every stage). The GLSL
// texts of each link on Mesa; the MSL texts compile against the language's
// header (tests/support/msl).
#pragma once

#include "gpu/nv2a_shader_state.h"
#include "render/vsh_decode.h"
#include "tests/render/psh_cases.h"
#include "tests/render/vsh_cases.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace shader_sweeps {

// A key that takes the attributes of the mask and nothing else.
inline nv2a_ff_state key_of(uint16_t mask) {
    nv2a_ff_state k;
    memset(&k, 0, sizeof k);
    k.attr_mask = mask;
    return k;
}

// Hand-written programs and 60 decoded from random words (seed 20261216):
// every decoded record is a program the emitters must handle.
inline std::vector<nv2a_vsh_prog> vsh_programs() {
    std::vector<std::string> texts = {
        "MOV oPos, v0 END",
        "DP4 oPos.x, v0, c[96]; DP4 oPos.y, v0, c[97]; DP4 oPos.z, v0, c[98]; DP4 oPos.w, v0, c[99]; "
        "MOV oD0, v3; MOV oD1, v4; MOV oT0, v9; MOV oT1, v10; MOV oT2, v11; MOV oT3, v12; MOV oFog, v5; MOV oPts, "
        "v6; MOV oB0, v7; MOV oB1, v8 END",
        "ARL A0, v0.x; MAD R2.xyw, -v3.zzzw, c[A0+4], R1; DPH R3, R2, c[5]; DST R4, R3, c[6]; MIN R5, R4, c[7]; MAX "
        "R6, R5, c[8]; SLT R7, R6, c[9]; SGE R8, R7, c[10]; ADD R12, R8, c[200] END",
        "NOP + RCP R1, v0; NOP + RCC R1, R1; NOP + RSQ R1, R1; NOP + EXP R1, R1; NOP + LOG R1, R1; NOP + LIT R1, R1; "
        "MUL R0, R1, c[1] + MOV R1, R0.wzyx; MOV oPos, R0 + MOV R1, R1; MOV oD0, R1 END",
    };
    std::vector<nv2a_vsh_prog> programs;
    for (const std::string& t : texts) programs.push_back(vsh_cases::program(t));
    std::mt19937 random(20261216);
    for (int i = 0; i < 60; i++) {
        const int slots = 1 + int(random() % 24);
        std::vector<uint32_t> words(size_t(slots) * 4);
        for (uint32_t& w : words) w = random();
        nv2a_vsh_prog p;
        nv2a_vsh_decode(words.data(), slots, &p);
        programs.push_back(p);
    }
    return programs;
}

// Keys over every switch the text depends on: the lighting switches under
// each of the attribute masks given (by default a range from the position
// alone to every attribute), then texture coordinate generation and fog.
inline std::vector<nv2a_ff_state> ff_keys(const std::vector<uint16_t>& masks = {0x0001, 0x0005, 0x001D, 0x1E3D, 0x1E01,
                                                                                0x0021}) {
    std::vector<nv2a_ff_state> keys;
    for (uint16_t mask : masks) {
        nv2a_ff_state k = key_of(mask);
        k.diffuse = (mask >> 3) & 1;
        k.specular = (mask >> 4) & 1;
        k.normal = (mask >> 2) & 1;
        keys.push_back(k);
        for (int kind = 1; kind <= 3; kind++) {
            nv2a_ff_state lit = k;
            lit.lighting = 1;
            lit.light_kinds = uint16_t(kind << 2 * (kind - 1));
            for (uint8_t flags : {0x0, 0x1, 0x2, 0x4, 0x5, 0x6, 0xF}) {
                lit.light_flags = flags;
                keys.push_back(lit);
            }
        }
        nv2a_ff_state all = k;
        all.lighting = 1;
        all.light_kinds = 0xE4E4;  // every kind, slots 0 and 4 off
        for (int target = 0; target < 4; target++)
            for (int source = 0; source < 4; source++) {
                all.color_material = uint8_t(source << (2 * target));
                keys.push_back(all);
            }
        // All eight slots on at once, each kind and mixed, with every flag.
        for (uint16_t kinds : {0x5555, 0xAAAA, 0xFFFF, 0xE7E7}) {
            nv2a_ff_state eight = k;
            eight.lighting = 1;
            eight.light_kinds = kinds;
            eight.light_flags = 0xF;
            eight.color_material = 0x99;  // emission and diffuse from the diffuse colour, the others the specular
            keys.push_back(eight);
        }
    }
    for (uint8_t code : {0, 3, 4, 5, 7}) {
        for (int c = 0; c < 4; c++) {
            nv2a_ff_state g = key_of(0x1E05);
            g.normal = 1;
            g.texgen[c] = code;
            g.texgen[4 + c] = code;
            g.texmat_enable = 0x3;
            keys.push_back(g);
            g.attr_mask = 0x0001;  // generated with no attributes at all
            g.normal = 0;
            g.texgen_normalise = 1;
            keys.push_back(g);
        }
    }
    for (uint8_t fog : {0, 1, 2, 3, 6, 9}) {
        nv2a_ff_state f = key_of(0x0031);
        f.specular = 1;
        f.fog_gen = fog;
        keys.push_back(f);
        f.attr_mask = 0x0001;
        f.specular = 0;
        keys.push_back(f);
    }
    return keys;
}

// Random and chosen records whose texts link beside the vertex program's
// text (so the varyings of the two emitters agree).
inline std::vector<nv2a_psh_state> psh_records() {
    std::vector<nv2a_psh_state> records;
    std::mt19937 random(20261217);
    for (unsigned count = 0; count <= 9; count++) {
        for (int k = 0; k < 4; k++) {
            nv2a_psh_state st;
            memset(&st, 0, sizeof st);
            // Random inputs: every register, mapping and replicate bit.
            for (int s = 0; s < 8; s++) {
                st.rgb_in[s] = random(), st.alpha_in[s] = random();
                st.rgb_out[s] = random() & 0xFFFFF, st.alpha_out[s] = random() & 0x3FFFF;
                st.factor0[s] = random(), st.factor1[s] = random();
            }
            st.combiner_control = count | (random() & 0x11100);
            st.final0 = random(), st.final1 = random() & 0xFFFFFFE0u;
            for (int i = 0; i < 4; i++) {
                static const uint8_t k_modes[] = {0, 1, 2, 4, 5, 6, 7};
                st.stage_mode[i] = k_modes[random() % 7];
                st.tex_bound[i] = random() & 1;
                st.tex_alpha_only[i] = random() & 1;
                st.clip_compare[i] = random() & 15;
                st.other_input[i] = uint8_t(random() % 5);  // below, equal to and above the stage
                st.bump_source[i] = uint8_t(random() % 4) << 4;
            }
            st.w_buffer = random() & 1;
            records.push_back(st);
        }
    }
    // Every mode on every stage, bound and unbound, with each bump source.
    for (const uint8_t mode : {0, 1, 4, 5, 6, 7})
        for (const uint8_t bound : {0, 1})
            for (const uint8_t source : {0x00, 0x10, 0x20}) {
                nv2a_psh_state st = psh_cases::shows(psh_cases::k_t3);
                for (int i = 0; i < 4; i++) {
                    st.stage_mode[i] = mode;
                    st.tex_bound[i] = bound;
                    st.other_input[i] = uint8_t(i > 0 ? i - 1 : 0);
                    st.bump_source[i] = source;
                }
                records.push_back(st);
            }
    return records;
}

}  // namespace shader_sweeps
