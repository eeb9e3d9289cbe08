/*
 * Decodes vertex attribute methods into the current values in S.attr, which persist from one
 * vertex to the next; the last word of a position copies all of them into g_imm. imm_draw then
 * finds which attributes differ between the stored vertices, packs only those into S.inline_words,
 * describes them through S.arrays and hands the batch to do_draw, while constant attributes stay
 * in S.attr. The vertex count g_imm_n is shared with the begin/end handling, which resets it.
 * S.arrays is borrowed for the draw and restored afterwards. Primitives are also counted by kind
 * for the log.
 */
#include "gpu/immediate.h"

#include "gpu/kelvin_methods.h"
#include "host/clock.h"
#include "host/switches.h"

#include <bit>
#include <cstdio>
#include <cstring>

uint32_t g_imm[k_imm_max][k_gl_attrs][4];
bool g_imm_drawing;

namespace {

enum : uint32_t {
    k_attr_position = 0,
    k_attr_weight = 1,
    k_attr_normal = 2,
    k_attr_diffuse = 3,
    k_attr_specular = 4,
    k_attr_fog = 5,
    k_attr_tex0 = 9,
};

// Components are kept as the bits of a float, so 1.0 has to be converted, while zero is the same
// word either way.
const uint32_t k_one = nv2a_float_word(1.0f);
const uint32_t k_zero = 0;

// Read once, at the first immediate method.
struct switches {
    bool ready;
    bool emit;        // RECOMP_GL_IMMEDIATE, on unless 0
    bool stencilvis;  // RECOMP_GL_STENCILVIS
};
switches s_sw;

void read_switches() {
    s_sw.emit = switch_number("RECOMP_GL_IMMEDIATE", 1, k_switch_min, k_switch_max) != 0;
    s_sw.stencilvis = switch_number("RECOMP_GL_STENCILVIS", 0, k_switch_min, k_switch_max) != 0;
    s_sw.ready = true;
}

// The primitive kinds seen, each a signature with its draw count.
struct kind {
    uint64_t signature;
    unsigned long count;
};
kind s_kinds[k_imm_kinds_max];
uint32_t s_kind_n;
uint64_t s_next_summary_ns;  // 0 until the first draw sets the clock
constexpr uint64_t k_summary_ns = 30 * k_ns_per_s;

nv2a_gl_array s_saved_arrays[k_gl_attrs];

// A value stored as both the current and the set value of a component.
void put(uint32_t attr, uint32_t component, uint32_t word) {
    S.attr[attr][component] = word;
    S.attr_set[attr][component] = word;
}
void put_float(uint32_t attr, uint32_t component, float value) { put(attr, component, nv2a_float_word(value)); }

// The word's two signed halves, unscaled.
void put_s16_pair(uint32_t attr, uint32_t first, uint32_t word) {
    // The cast to int16_t supplies the sign: the word 0x0002FFFF gives -1.0 for the first
    // component and 2.0 for the second.
    put_float(attr, first, float(int16_t(word & 0xFFFF)));
    put_float(attr, first + 1, float(int16_t(word >> 16)));
}

// The word's four bytes, byte 0 first, each / 255; no channel swap.
void put_ub4(uint32_t attr, uint32_t word) {
    // 0xFF000080 gives component 0 the value 128 / 255, about 0.502, components 1 and 2 zero, and
    // component 3 the value 1.0.
    for (uint32_t c = 0; c < 4; c++) put_float(attr, c, float((word >> (8 * c)) & 0xFF) / 255.0f);
}

float normal_s16(uint32_t half) {
    // 32767 maps to exactly 1.0, but -32768 would come out slightly below -1.0, so that one value
    // is clamped.
    const float v = float(int16_t(half)) / 32767.0f;
    return v < -1.0f ? -1.0f : v;
}

// The texture-coordinate forms of one stage: 2F, 2S, 4F, 4S.
struct tex_forms {
    uint32_t f2, s2, f4, s4;
};
// The spacing is not uniform, so the addresses are tabled rather than computed: the 4F form starts
// 0x10 after 2F in stages 0 to 2, but 0x18 after it in stage 3.
constexpr tex_forms k_tex_forms[4] = {
    {0x1590, 0x1598, 0x15A0, 0x15B0},
    {0x15B8, 0x15C0, 0x15C8, 0x15D8},
    {0x15E0, 0x15E8, 0x15F0, 0x1600},
    {0x1608, 0x1610, 0x1620, 0x1630},
};

bool tex_method(uint32_t m, uint32_t v) {
    for (uint32_t t = 0; t < 4; t++) {
        const tex_forms& f = k_tex_forms[t];
        const uint32_t a = k_attr_tex0 + t;
        // 0x15BC is the second word of stage 1: (0x15BC - 0x15B8) / 4 = 1. The two-component forms
        // reset components 2 and 3 to 0 and 1, so that values from an earlier four-component write
        // do not linger.
        if (m >= f.f2 && m < f.f2 + 8) {
            put(a, (m - f.f2) / 4, v);
            put(a, 2, k_zero);
            put(a, 3, k_one);
            return true;
        }
        if (m == f.s2) {
            put_s16_pair(a, 0, v);
            put(a, 2, k_zero);
            put(a, 3, k_one);
            return true;
        }
        if (m >= f.f4 && m < f.f4 + 16) {
            put(a, (m - f.f4) / 4, v);
            return true;
        }
        if (m >= f.s4 && m < f.s4 + 8) {
            put_s16_pair(a, m == f.s4 ? 0 : 2, v);
            return true;
        }
    }
    return false;
}

// Methods 0x1500-0x16CF: one attribute form each. Returns whether the
// method was one; *emit says the vertex is complete.
bool named_method(uint32_t m, uint32_t v, bool* emit) {
    // Only the upper bound is tested because imm_method passes nothing below 0x1500 here; a
    // smaller method would wrap in the subtraction. The vertex is complete at its third word,
    // 0x1508, with w set to 1.
    if (m <= 0x150B) {  // vertex 3F
        put(k_attr_position, (m - 0x1500) / 4, v);
        put(k_attr_position, 3, k_one);
        *emit = m == 0x1508;
        return true;
    }
    if (m >= 0x1518 && m <= 0x1527) {  // vertex 4F
        put(k_attr_position, (m - 0x1518) / 4, v);
        *emit = m == 0x1524;
        return true;
    }
    if (m >= 0x1530 && m <= 0x153B) {  // normal 3F
        put(k_attr_normal, (m - 0x1530) / 4, v);
        return true;
    }
    if (m == 0x1540) {  // normal 3S, x and y
        put_float(k_attr_normal, 0, normal_s16(v & 0xFFFF));
        put_float(k_attr_normal, 1, normal_s16(v >> 16));
        return true;
    }
    // The third short sits alone in the low half of its word; the upper half is ignored.
    if (m == 0x1544) {  // normal 3S, z
        put_float(k_attr_normal, 2, normal_s16(v & 0xFFFF));
        return true;
    }
    if (m >= 0x1550 && m <= 0x155F) {  // diffuse 4F
        put(k_attr_diffuse, (m - 0x1550) / 4, v);
        return true;
    }
    if (m >= 0x1560 && m <= 0x156B) {  // diffuse 3F
        put(k_attr_diffuse, (m - 0x1560) / 4, v);
        put(k_attr_diffuse, 3, k_one);
        return true;
    }
    if (m == 0x156C) {
        put_ub4(k_attr_diffuse, v);
        return true;
    }
    if (m >= 0x1570 && m <= 0x157F) {  // specular 4F
        put(k_attr_specular, (m - 0x1570) / 4, v);
        return true;
    }
    if (m >= 0x1580 && m <= 0x158B) {  // specular 3F
        put(k_attr_specular, (m - 0x1580) / 4, v);
        put(k_attr_specular, 3, k_one);
        return true;
    }
    if (m == 0x158C) {
        put_ub4(k_attr_specular, v);
        return true;
    }
    if (m >= 0x1590 && m <= 0x1637) return tex_method(m, v);
    if (m == 0x1698) {
        put(k_attr_fog, 0, v);
        return true;
    }
    if (m == 0x169C) {
        put(k_attr_weight, 0, v);
        return true;
    }
    // This weight form and the two after it write only the components they carry and leave the
    // remaining ones as they were.
    if (m >= 0x16A0 && m <= 0x16A7) {
        put(k_attr_weight, (m - 0x16A0) / 4, v);
        return true;
    }
    if (m >= 0x16B0 && m <= 0x16BB) {
        put(k_attr_weight, (m - 0x16B0) / 4, v);
        return true;
    }
    if (m >= 0x16C0 && m <= 0x16CF) {
        put(k_attr_weight, (m - 0x16C0) / 4, v);
        return true;
    }
    return false;
}

// Methods 0x1880-0x1AFF: the generic forms, any attribute.
bool data_method(uint32_t m, uint32_t v, bool* emit) {
    // The caller guarantees at least 0x1880. 0x1894 is attribute (0x1894 - 0x1880) / 8 = 2,
    // component 1. In each form here only the last word of attribute 0 completes a vertex, so
    // attributes sent after the position belong to the next vertex.
    if (m <= 0x18FF) {  // 2F
        const uint32_t a = (m - 0x1880) / 8;
        put(a, (m / 4) & 1, v);
        put(a, 2, k_zero);
        put(a, 3, k_one);
        *emit = m == 0x1884;
        return true;
    }
    if (m >= 0x1900 && m <= 0x193F) {  // 2S
        const uint32_t a = (m - 0x1900) / 4;
        put_s16_pair(a, 0, v);
        put(a, 2, k_zero);
        put(a, 3, k_one);
        *emit = m == 0x1900;
        return true;
    }
    if (m >= 0x1940 && m <= 0x197F) {  // 4UB
        put_ub4((m - 0x1940) / 4, v);
        *emit = m == 0x1940;
        return true;
    }
    // 0x198C is attribute 1, second word, so its two halves become components 2 and 3.
    if (m >= 0x1980 && m <= 0x19FF) {  // 4S, two words per attribute
        const uint32_t a = (m - 0x1980) / 8;
        put_s16_pair(a, ((m / 4) & 1) * 2, v);
        *emit = m == 0x1984;
        return true;
    }
    if (m >= 0x1A00 && m <= 0x1AFF) {  // 4F
        put((m - 0x1A00) / 16, ((m - 0x1A00) / 4) % 4, v);
        *emit = m == 0x1A0C;
        return true;
    }
    return false;
}

// The bits of the attributes whose value differs among the stored vertices;
// the current value equals the last vertex's, so each is compared with it.
uint32_t varying_bits(uint32_t n) {
    // The position is sent per vertex even when all the stored positions are equal.
    uint32_t bits = 1;
    // Values are compared as bits, so 0.0 and -0.0 count as different; that costs space but loses
    // nothing. An attribute left out is equal in all the stored vertices to S.attr, which can
    // therefore stand in for it.
    for (uint32_t i = 1; i < k_gl_attrs; i++)
        for (uint32_t v = 0; v < n; v++)
            if (memcmp(g_imm[v][i], S.attr[i], sizeof S.attr[i]) != 0) {
                bits |= 1u << i;
                break;
            }
    return bits;
}

// Vertex-major: each vertex's varying attributes in attribute order, cut at
// the inline buffer's size.
void pack(uint32_t n, uint32_t bits) {
    // With bits 0x0209 (position, diffuse, first texture) a vertex takes 12 words: position at 0,
    // diffuse at 4, texture at 8, and the next vertex starts at 12.
    uint32_t w = 0;
    for (uint32_t v = 0; v < n; v++)
        for (uint32_t i = 0; i < k_gl_attrs; i++) {
            if (!(bits & (1u << i))) continue;
            if (w + 4 > k_gl_inline_max) {
                S.inline_count = w;
                return;
            }
            memcpy(S.inline_words + w, g_imm[v][i], 16);
            w += 4;
        }
    S.inline_count = w;
}

uint64_t signature(uint32_t n, uint32_t bits) {
    // Batches of 15 vertices or more share one value, so primitives that vary in length do not
    // fill the table. Primitive 5 with 20 vertices and bits 0x0209 gives 0x0209F5 before the state
    // bits are added.
    const uint64_t clipped = n < 15 ? n : 15;
    return uint64_t(S.primitive) | clipped << 4 | uint64_t(bits) << 8 | uint64_t(S.stencil_test != 0) << 24 |
           uint64_t(S.stencil_func & 0xF) << 25 | uint64_t(S.blend_enable != 0) << 29 |
           uint64_t(S.blend_src & 0xFFF) << 30 | uint64_t(S.blend_dst & 0xFFF) << 42 | uint64_t(S.xf_mode & 3) << 54 |
           uint64_t(S.tex[0].enabled != 0) << 56;
}

float f(uint32_t word) { return nv2a_word_float(word); }

void log_kind(uint32_t n, uint32_t bits) {
    const uint64_t sig = signature(n, bits);
    uint32_t k = 0;
    while (k < s_kind_n && s_kinds[k].signature != sig) k++;
    // Once the table is full, a new kind is neither stored nor printed: k stays equal to s_kind_n,
    // which also skips the count below.
    if (k == s_kind_n && s_kind_n < k_imm_kinds_max) {
        s_kinds[s_kind_n++] = {sig, 0};
        const uint32_t* p = g_imm[0][k_attr_position];
        const uint32_t* d = g_imm[0][k_attr_diffuse];
        fprintf(stderr,
                "[IMM] kind %d, first at flip %u draw %u: %u vertices (prim %u), per-vertex attributes %04X, first "
                "(%.1f %.1f %.3f %.3f) diffuse (%.2f %.2f %.2f %.2f) | stencil %u func %X ref %X ops %X/%X/%X | blend "
                "%d %04X/%04X depth %d/%d func %X | xf %u tex0 %d%s\n",
                int(k), S.presents, S.frame_draws, n, S.primitive, bits, double(f(p[0])), double(f(p[1])),
                double(f(p[2])), double(f(p[3])), double(f(d[0])), double(f(d[1])), double(f(d[2])), double(f(d[3])),
                S.stencil_test, S.stencil_func, S.stencil_ref, S.stencil_op_fail, S.stencil_op_zfail,
                S.stencil_op_zpass, int(S.blend_enable), S.blend_src, S.blend_dst, int(S.depth_test),
                int(S.depth_write), S.depth_func, S.xf_mode, int(S.tex[0].enabled),
                g_imm_dropped ? " (vertices dropped: batch too long)" : "");
    }
    if (k < s_kind_n) s_kinds[k].count++;

    const uint64_t now = host_monotonic_ns();
    if (s_next_summary_ns == 0) {
        s_next_summary_ns = now + k_summary_ns;
    } else if (now >= s_next_summary_ns) {
        s_next_summary_ns = now + k_summary_ns;
        // Each kind has 32 characters: " kind 47 " takes 9, a 64-bit count up to 20 and the
        // semicolon 1, so 30 at the most, and len stays inside the buffer.
        char line[64 + k_imm_kinds_max * 32];
        int len = snprintf(line, sizeof line, "[IMM] so far:");
        for (uint32_t i = 0; i < s_kind_n; i++)
            len += snprintf(line + len, sizeof line - size_t(len), " kind %d %lu;", int(i), s_kinds[i].count);
        fprintf(stderr, "%s\n", line);
    }
}

// The stencil layers made visible: the primitive four times in flat colours,
// one per stencil value 1-3 and one for 4 and above.
void draw_stencil_layers(uint32_t bits) {
    const uint32_t saved_func = S.stencil_func, saved_ref = S.stencil_ref, saved_mask = S.stencil_func_mask,
                   saved_pass = S.stencil_op_zpass, saved_blend = S.blend_enable;
    uint32_t saved_diffuse[4];
    memcpy(saved_diffuse, S.attr[k_attr_diffuse], sizeof saved_diffuse);
    const bool diffuse_varies = bits & (1u << k_attr_diffuse);
    // Words per vertex, then the place of diffuse within a vertex. For bits 0x0209 the stride is
    // 12, and one attribute comes before diffuse, so it starts at word 4.
    const uint32_t stride = 4 * uint32_t(std::popcount(bits));
    const uint32_t at = 4 * uint32_t(std::popcount(bits & ((1u << k_attr_diffuse) - 1)));

    struct layer {
        uint32_t func, ref;
        float rgba[4];
    };
    // 0x202 is GL_EQUAL and 0x203 is GL_LEQUAL, which passes when the reference is at most the
    // stored value; reference 4 thus covers 4 and above.
    static constexpr layer k_layers[4] = {
        {0x202, 1, {1, 0, 0, 1}},
        {0x202, 2, {0, 1, 0, 1}},
        {0x202, 3, {0, 0, 1, 1}},
        {0x203, 4, {1, 1, 1, 1}},
    };
    S.blend_enable = 0;
    S.stencil_func_mask = 0xFF;
    // 0x1E00 is GL_KEEP: a pixel that passes one layer keeps its stencil value for the layers
    // after it.
    S.stencil_op_zpass = 0x1E00;
    for (const layer& l : k_layers) {
        S.stencil_func = l.func;
        S.stencil_ref = l.ref;
        // The colour goes into the current value and, when diffuse varies, also over the packed
        // copies, since the draw then takes it from there. The packed words are not restored,
        // because imm_draw discards the batch afterwards.
        for (int c = 0; c < 4; c++) S.attr[k_attr_diffuse][c] = nv2a_float_word(l.rgba[c]);
        if (diffuse_varies)
            for (uint32_t w = at; w + 4 <= S.inline_count; w += stride)
                memcpy(S.inline_words + w, S.attr[k_attr_diffuse], 16);
        do_draw();
    }
    S.stencil_func = saved_func;
    S.stencil_ref = saved_ref;
    S.stencil_func_mask = saved_mask;
    S.stencil_op_zpass = saved_pass;
    S.blend_enable = saved_blend;
    memcpy(S.attr[k_attr_diffuse], saved_diffuse, sizeof saved_diffuse);
}

}  // namespace

void imm_emit() {
    if (S.primitive == 0 || !s_sw.emit) return;
    if (g_imm_n >= k_imm_max) {
        g_imm_dropped++;
        return;
    }
    memcpy(g_imm[g_imm_n++], S.attr, sizeof S.attr);
}

int imm_method(uint32_t method, uint32_t value) {
    const bool named = method >= 0x1500 && method <= 0x16CF;
    if (!named && !(method >= 0x1880 && method <= 0x1AFF)) return 0;
    // Has to come before imm_emit is reached: until the switches are read, s_sw.emit is false and
    // no vertex would be stored.
    if (!s_sw.ready) read_switches();
    bool emit = false;
    if (!(named ? named_method(method, value, &emit) : data_method(method, value, &emit))) return 0;
    if (emit) imm_emit();
    return 1;
}

void imm_draw() {
    if (!s_sw.ready) read_switches();
    const uint32_t n = g_imm_n;
    const uint32_t bits = varying_bits(n);

    memcpy(s_saved_arrays, S.arrays, sizeof s_saved_arrays);
    // Size 0 marks an attribute as absent from the inline data. The arrays are written directly
    // rather than through their methods, so this does not count as an array change that splits a
    // batch.
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        S.arrays[i].type = 2;
        S.arrays[i].size = (bits & (1u << i)) ? 4 : 0;
        S.arrays[i].stride = 0;
    }
    pack(n, bits);
    log_kind(n, bits);

    g_imm_drawing = true;
    // 0x207 is GL_ALWAYS, under which the stencil value decides nothing, so such draws are made
    // normally.
    if (s_sw.stencilvis && S.stencil_test && S.stencil_func != 0x207)
        draw_stencil_layers(bits);
    else
        do_draw();
    g_imm_drawing = false;
    memcpy(S.arrays, s_saved_arrays, sizeof s_saved_arrays);
    S.inline_count = 0;
}

uint32_t imm_kinds_seen() { return s_kind_n; }
unsigned long imm_kind_count(uint32_t kind) { return kind < s_kind_n ? s_kinds[kind].count : 0; }
