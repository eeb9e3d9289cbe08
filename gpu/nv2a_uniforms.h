// The uniform table every generated shader declares from, and its layout in
// the Metal back end's per-stage uniform buffers. The row number is the id
// the draw pipeline passes to prog_uses, uniform_f and uniform_i; the
// emitters, both back ends and the core share the table.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    k_nv2a_u_float = 0,
    k_nv2a_u_vec2,
    k_nv2a_u_vec3,
    k_nv2a_u_vec4,
    k_nv2a_u_int,
    k_nv2a_u_mat2,
    k_nv2a_u_sampler,
};

struct nv2a_uniform_row {
    const char* name;
    uint8_t type;    // k_nv2a_u_*
    uint8_t stage;   // 0 vertex, 1 fragment
    uint16_t count;  // array length, 1 for a single value
};

constexpr uint32_t k_nv2a_uniforms = 62;
extern const nv2a_uniform_row nv2a_uniform_desc[k_nv2a_uniforms];

// Ids the core names directly.
constexpr uint32_t k_nv2a_uniform_c = 0;
constexpr uint32_t k_nv2a_uniform_tex0 = 37;
constexpr uint32_t k_nv2a_uniform_pshc = 61;

// The element count a back end applies for a uniform call: count clamped to
// the row's count; 0 for an id outside the table.
uint32_t nv2a_uniform_clamp_count(uint32_t id, uint32_t count);

// The row's byte offset inside its stage's struct and the size of one
// element; 1, or 0 (outputs untouched) for id 0, an id above 61 or a sampler.
int nv2a_uniform_msl_offset(uint32_t id, uint32_t* offset, int32_t* stride);
// The size of Nv2aVU (stage 0) or Nv2aFU (non-zero).
uint32_t nv2a_uniform_msl_struct_size(int stage);
// "struct Nv2aVU {\n" (or Nv2aFU), one member a row, "};\n"; the length, or
// 0 when it does not fit in capacity (with its terminating zero).
int nv2a_uniform_msl_struct(char* buffer, size_t capacity, int stage);
// "#define name prefix.name\n" for the stage's rows (samplers left out); the
// length, or 0 when it does not fit.
int nv2a_uniform_msl_defines(char* buffer, size_t capacity, int stage, const char* prefix);
