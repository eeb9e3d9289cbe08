// The records shaders are made from: a decoded vertex program, the
// fixed-function transform key and the register-combiner record. The
// program selection fills them, the translators and the shader cache read
// them; their layouts are also the shader cache's on-disk form, hence the
// size checks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int k_nv2a_vsh_slots = 136;  // the console's program memory

// One source operand of a decoded slot.
struct nv2a_vsh_src {
    uint8_t kind;    // 0 none (reads zero), 1 temporary, 2 input, 3 constant
    uint8_t reg;     // temporary register of kind 1
    uint8_t negate;  // 0/1
    uint8_t swz[4];  // x, y, z, w: 0 x, 1 y, 2 z, 3 w
};
static_assert(sizeof(nv2a_vsh_src) == 7, "seven bytes");

struct nv2a_vsh_slot {
    int32_t mac_op;       // 0 NOP .. 13 ARL; 14 and 15 do nothing
    int32_t ilu_op;       // 0 NOP .. 7 LIT; reads source C only
    nv2a_vsh_src src[3];  // A, B, C
    uint8_t a0_rel;       // constant index relative to A0
    int16_t const_index;  // 0-255 as decoded; users clamp
    uint8_t input_index;  // v0-v15, shared by the sources of kind 2
    uint8_t mac_dst;      // the temporary destination field
    uint8_t mac_mask;     // bit 3 x, 2 y, 1 z, 0 w
    uint8_t ilu_dst;      // 1 when the slot has both a MAC and an ILU operation, else the field
    uint8_t ilu_mask;
    uint8_t out_reg;   // output goes to an output register (1) or elsewhere (0)
    uint8_t out_ilu;   // output takes the ILU result
    uint8_t out_addr;  // low 8 bits of the output address
    uint8_t out_mask;
    uint8_t final;
};

struct nv2a_vsh_prog {
    nv2a_vsh_slot slots[k_nv2a_vsh_slots];
    uint32_t count;
    uint16_t inputs;   // bit n: a source of kind 2 reads input n
    uint16_t outputs;  // bit n: a slot writes output address n (0-15) with a mask
};

// MAC and ILU operation codes.
enum : int32_t {
    k_vsh_mac_nop = 0,
    k_vsh_mac_mov,
    k_vsh_mac_mul,
    k_vsh_mac_add,
    k_vsh_mac_mad,
    k_vsh_mac_dp3,
    k_vsh_mac_dph,
    k_vsh_mac_dp4,
    k_vsh_mac_dst,
    k_vsh_mac_min,
    k_vsh_mac_max,
    k_vsh_mac_slt,
    k_vsh_mac_sge,
    k_vsh_mac_arl,
};
enum : int32_t {
    k_vsh_ilu_nop = 0,
    k_vsh_ilu_mov,
    k_vsh_ilu_rcp,
    k_vsh_ilu_rcc,
    k_vsh_ilu_rsq,
    k_vsh_ilu_exp,
    k_vsh_ilu_log,
    k_vsh_ilu_lit,
};

// The fixed-function transform key (30 bytes, packed; the shader cache
// stores it as it is).
#pragma pack(push, 1)
struct nv2a_ff_state {
    uint16_t attr_mask;     // bit n: attribute n supplied
    uint8_t texmat_enable;  // bit i: stage i's texture matrix applies
    uint8_t diffuse;        // the diffuse colour comes from attribute 3
    uint8_t specular;       // the specular colour comes from attribute 4
    uint8_t lighting;
    uint8_t normal;          // the normal comes from attribute 2
    uint8_t color_material;  // 2 bits each: emission, ambient, diffuse, specular
    uint8_t light_flags;     // bit 0 separate specular, 1 local viewer, 2 specular, 3 normalise
    uint8_t fog_gen;         // 0 specular alpha, 1 radial, 2 planar, 3 absolute planar, 6 fog coordinate
    uint16_t light_kinds;    // two bits a light: 0 off, 1 infinite, 2 local, 3 spot
    uint8_t texgen[16];      // stage i at 4i: s, t, r, q
    uint8_t texgen_normalise;
    uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(nv2a_ff_state) == 30, "thirty bytes");
static_assert(offsetof(nv2a_ff_state, light_kinds) == 10 && offsetof(nv2a_ff_state, texgen) == 12, "key layout");

// The register-combiner record (252 bytes, little-endian words as the game
// wrote them). It lives inside the shadow state, which fills it word by word.
struct nv2a_psh_state {
    uint32_t rgb_in[8];
    uint32_t alpha_in[8];
    uint32_t rgb_out[8];
    uint32_t alpha_out[8];
    uint32_t factor0[8];
    uint32_t factor1[8];
    uint32_t combiner_control;
    uint32_t final0;
    uint32_t final1;
    uint32_t final_factor0;
    uint32_t final_factor1;
    uint8_t tex_bound[4];
    uint8_t tex_alpha_only[4];
    uint8_t stage_mode[4];
    uint8_t clip_compare[4];
    uint8_t other_input[4];
    uint8_t bump_source[4];
    uint8_t alpha_test;
    uint8_t reserved0[3];
    uint32_t alpha_func;
    float alpha_ref;
    uint8_t w_buffer;
    uint8_t reserved1[3];
};
static_assert(sizeof(nv2a_psh_state) == 252, "252 bytes");
static_assert(offsetof(nv2a_psh_state, combiner_control) == 192 && offsetof(nv2a_psh_state, tex_bound) == 212 &&
                  offsetof(nv2a_psh_state, alpha_test) == 236 && offsetof(nv2a_psh_state, alpha_func) == 240 &&
                  offsetof(nv2a_psh_state, w_buffer) == 248,
              "the combiner record's layout");

// The fixed-function state of the reference program whose texts name a
// back end's shader cache files: attribute 0 (the position) only, all else
// off. A change of its emitted texts starts new cache files.
inline constexpr nv2a_ff_state k_nv2a_ff_reference{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0};
