/*
 * Holds the one table of shader uniforms and works out, at compile time, where each row sits in
 * the Metal struct of its stage. The offset and size queries read that layout, while the two text
 * writers walk the same rows in the same order to print the struct and its access macros. Row
 * order therefore matters throughout: moving a row changes its id and can change its offset and
 * the printed text.
 */
#include "gpu/nv2a_uniforms.h"

#include <array>
#include <cstdarg>
#include <cstdio>

// Pastes the short type name onto the enum prefix, so vec4 becomes k_nv2a_u_vec4. The header's ids
// fix some positions: c must stay at 0, tex0 at 37 and pshC at 61.
#define U(name, type, stage, count) \
    { name, k_nv2a_u_##type, stage, count }

// constexpr here (the header declares it extern), so the compiler computes
// the layout below once and no thread builds it at run time.
constexpr nv2a_uniform_row nv2a_uniform_desc[k_nv2a_uniforms] = {
    U("c", vec4, 0, 192),          U("vpScale", vec4, 0, 1),      U("vpOff", vec4, 0, 1),
    U("zClip", vec2, 0, 1),        U("vpSurface", vec2, 0, 1),    U("posMode", int, 0, 1),
    U("fogEnable", int, 0, 1),     U("ffMat", vec4, 0, 4),        U("ffVpOff", vec4, 0, 1),
    U("litAmbient", float, 0, 1),  U("ffTexMat", vec4, 0, 16),    U("ffMV", vec4, 0, 4),
    U("ffIMV", vec4, 0, 4),        U("ltSceneAmb", vec3, 0, 1),   U("ltMatEm", vec3, 0, 1),
    U("ltMatAlpha", float, 0, 1),  U("ltAmb", vec3, 0, 8),        U("ltDif", vec3, 0, 8),
    U("ltSpc", vec3, 0, 8),        U("ltDir", vec3, 0, 8),        U("ltHalf", vec3, 0, 8),
    U("ltPos", vec3, 0, 8),        U("ltAtt", vec3, 0, 8),        U("ltRange", float, 0, 8),
    U("ltSpotDir", vec4, 0, 8),    U("ltEye", vec4, 0, 1),        U("ltSpecPow", float, 0, 1),
    U("wideShift", float, 0, 1),   U("fogMode", int, 0, 1),       U("fogParam", vec2, 0, 1),
    U("fogPlane", vec4, 0, 1),     U("vpRect", vec4, 0, 1),       U("zRev", vec4, 0, 1),
    U("drawTint", vec4, 1, 1),     U("fogColor", vec4, 1, 1),     U("alphaFunc", int, 1, 1),
    U("alphaRef", float, 1, 1),    U("tex0", sampler, 1, 1),      U("tex1", sampler, 1, 1),
    U("tex2", sampler, 1, 1),      U("tex3", sampler, 1, 1),      U("texScale0", vec2, 1, 1),
    U("texScale1", vec2, 1, 1),    U("texScale2", vec2, 1, 1),    U("texScale3", vec2, 1, 1),
    U("texOff0", vec2, 1, 1),      U("texOff1", vec2, 1, 1),      U("texOff2", vec2, 1, 1),
    U("texOff3", vec2, 1, 1),      U("bumpMat0", mat2, 1, 1),     U("bumpMat1", mat2, 1, 1),
    U("bumpMat2", mat2, 1, 1),     U("bumpMat3", mat2, 1, 1),     U("bumpScale0", float, 1, 1),
    U("bumpScale1", float, 1, 1),  U("bumpScale2", float, 1, 1),  U("bumpScale3", float, 1, 1),
    U("bumpOffset0", float, 1, 1), U("bumpOffset1", float, 1, 1), U("bumpOffset2", float, 1, 1),
    U("bumpOffset3", float, 1, 1), U("pshC", vec4, 1, 18),
};
#undef U

namespace {

// Size and alignment as Metal lays these types out; a float3 takes 16 bytes, not 12. The array
// below is indexed by type code, so its order must follow the k_nv2a_u_ enum.
struct msl_type {
    uint32_t size, align;
    const char* name;
};
// By type code: float, vec2, vec3, vec4, int, mat2, sampler.
constexpr msl_type k_msl[] = {{4, 4, "float"}, {8, 8, "float2"},    {16, 16, "float3"}, {16, 16, "float4"},
                              {4, 4, "int"},   {16, 8, "float2x2"}, {0, 1, nullptr}};

struct layout {
    std::array<uint32_t, k_nv2a_uniforms> offset{};
    uint32_t size[2]{};
};

// a must not be 0; for example 56 rounded up to 16 is (56 + 15) / 16 * 16 = 64.
constexpr uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Row 0 (c) is a buffer of its own in the Metal shaders; samplers have no
// place in a struct.
constexpr layout compute_layout() {
    layout l;
    uint32_t cursor[2] = {0, 0};
    for (uint32_t id = 1; id < k_nv2a_uniforms; ++id) {
        const nv2a_uniform_row& r = nv2a_uniform_desc[id];
        if (r.type == k_nv2a_u_sampler) continue;
        // Each stage has its own cursor, so rows of both stages may be mixed in the table. In the
        // fragment struct bumpOffset3 ends at 200, and pshC, aligned to 16, starts at 208; its 18
        // elements of 16 bytes end at 496.
        const uint32_t at = round_up(cursor[r.stage], k_msl[r.type].align);
        l.offset[id] = at;
        cursor[r.stage] = at + k_msl[r.type].size * r.count;
    }
    l.size[0] = round_up(cursor[0], 16);
    l.size[1] = round_up(cursor[1], 16);
    return l;
}
constexpr layout k_layout = compute_layout();
static_assert(k_layout.size[0] == 1744 && k_layout.size[1] == 496, "Nv2aVU and Nv2aFU sizes");

bool in_struct(uint32_t id, int stage) {
    const nv2a_uniform_row& r = nv2a_uniform_desc[id];
    return id != k_nv2a_uniform_c && r.type != k_nv2a_u_sampler && r.stage == (stage ? 1 : 0);
}

// Appends printf output; false once it no longer fits (with its zero).
[[gnu::format(printf, 4, 5)]] bool append(char* buffer, size_t capacity, size_t& length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer + length, capacity - length, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, so a result equal to the room left means
    // the last character gave way to the zero. length is then left alone, but the buffer holds cut
    // text, which the callers clear.
    if (n < 0 || size_t(n) >= capacity - length) return false;
    length += size_t(n);
    return true;
}

}  // namespace

uint32_t nv2a_uniform_clamp_count(uint32_t id, uint32_t count) {
    if (id >= k_nv2a_uniforms) return 0;
    return count < nv2a_uniform_desc[id].count ? count : nv2a_uniform_desc[id].count;
}

int nv2a_uniform_msl_offset(uint32_t id, uint32_t* offset, int32_t* stride) {
    if (id == k_nv2a_uniform_c || id >= k_nv2a_uniforms || nv2a_uniform_desc[id].type == k_nv2a_u_sampler) return 0;
    if (offset) *offset = k_layout.offset[id];
    // For an array row this is the step between elements: 16 for a vec3, so packed 12-byte triples
    // cannot be copied in as one block.
    if (stride) *stride = int32_t(k_msl[nv2a_uniform_desc[id].type].size);
    return 1;
}

uint32_t nv2a_uniform_msl_struct_size(int stage) { return k_layout.size[stage ? 1 : 0]; }

int nv2a_uniform_msl_struct(char* buffer, size_t capacity, int stage) {
    if (!buffer || capacity == 0) return 0;
    size_t n = 0;
    bool ok = append(buffer, capacity, n, "struct %s {\n", stage ? "Nv2aFU" : "Nv2aVU");
    for (uint32_t id = 1; ok && id < k_nv2a_uniforms; ++id) {
        if (!in_struct(id, stage)) continue;
        const nv2a_uniform_row& r = nv2a_uniform_desc[id];
        // No padding is printed: the Metal compiler has to reach the offsets in k_layout by
        // itself, which needs the same members in the same order with the same types.
        ok = r.count < 2
                 ? append(buffer, capacity, n, "    %s %s;\n", k_msl[r.type].name, r.name)
                 : append(buffer, capacity, n, "    %s %s[%u];\n", k_msl[r.type].name, r.name, unsigned(r.count));
    }
    ok = ok && append(buffer, capacity, n, "};\n");
    if (!ok) {
        buffer[0] = 0;
        return 0;
    }
    return int(n);
}

int nv2a_uniform_msl_defines(char* buffer, size_t capacity, int stage, const char* prefix) {
    if (!buffer || capacity == 0 || !prefix) return 0;
    buffer[0] = 0;
    size_t n = 0;
    for (uint32_t id = 1; id < k_nv2a_uniforms; ++id) {
        if (!in_struct(id, stage)) continue;
        const char* name = nv2a_uniform_desc[id].name;
        // With prefix u this gives "#define fogColor u.fogColor". The preprocessor does not expand
        // a macro's name again inside its own replacement, so the definition does not recurse.
        if (!append(buffer, capacity, n, "#define %s %s.%s\n", name, prefix, name)) {
            buffer[0] = 0;
            return 0;
        }
    }
    return int(n);
}
