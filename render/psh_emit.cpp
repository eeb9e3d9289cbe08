// The register combiners as a fragment shader. One body serves both
// languages: it is written in GLSL spellings, and the MSL head makes them
// valid Metal (type aliases, mod, the discard and sampling macros, and the
// uniform defines onto the struct F). Only the heads, the entry and the
// depth write differ.
#include "render/psh_emit.h"

#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_uniforms.h"
#include "host/switches.h"
#include "render/shader_text.h"
#include "render/vsh_emit.h"

#include <cstdio>

namespace {

// The diagnostic switches, read at the first emission and kept.
struct diagnostics {
    bool no_alpha_test;  // RECOMP_GL_NOALPHATEST: the alpha test is left out
    bool opaque;         // RECOMP_GL_OPAQUE: alpha 1
    bool tex0_only;      // RECOMP_GL_TEX0ONLY: the colour of texture stage 0
    int probe;           // RECOMP_GL_PROBE & 7: an input shown as the colour
    bool old_ocw;        // RECOMP_GL_OLD_OCW: the older reading of the output words
};

const diagnostics& diag() {
    static const diagnostics d = {
        switch_present("RECOMP_GL_NOALPHATEST"),
        switch_present("RECOMP_GL_OPAQUE"),
        switch_present("RECOMP_GL_TEX0ONLY"),
        int(switch_number("RECOMP_GL_PROBE", 0, k_switch_min, k_switch_max) & 7),
        switch_present("RECOMP_GL_OLD_OCW"),
    };
    return d;
}

// The control word's stage count: 0 and 1 are one stage, 8 and above eight.
int stage_count(const nv2a_psh_state& st) {
    const int n = int(st.combiner_control & 0xF);
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

bool bump_mode(uint8_t mode) { return mode == 6 || mode == 7; }

// Stages 1-3 bound in a bump mode read an earlier stage's texel.
bool bump_stage(const nv2a_psh_state& st, int i) { return i >= 1 && st.tex_bound[i] && bump_mode(st.stage_mode[i]); }

bool any_bump_stage(const nv2a_psh_state& st) {
    for (int i = 1; i < 4; i++)
        if (bump_stage(st, i)) return true;
    return false;
}

// The stage a bump stage reads: its other-stage input when below it, else 0.
int bump_source_stage(const nv2a_psh_state& st, int i) { return st.other_input[i] < i ? st.other_input[i] : 0; }

// Where the factors of a combiner stage come from in pshC.
struct factor_slots {
    int c0, c1;
};

// The name of a register as the body reads it.
void register_name(unsigned reg, const factor_slots& f, char out[16]) {
    static const char* const k_names[16] = {"vec4(0.0)", nullptr,     nullptr, "r_fog", "r_v0", "r_v1",
                                            "vec4(0.0)", "vec4(0.0)", "r_t0",  "r_t1",  "r_t2", "r_t3",
                                            "r_r0",      "r_r1",      "r_sum", "r_ef"};
    if (reg == 1 || reg == 2)
        snprintf(out, 16, "pshC[%d]", reg == 1 ? f.c0 : f.c1);
    else
        snprintf(out, 16, "%s", k_names[reg & 15]);
}

// One combiner input: a register's rgb (aaa with alpha replicate) in the
// RGB part, or its b (a) in the alpha part, inside its input mapping. The
// clamps take vectors of the operand's type, as both languages accept.
void emit_input(sb& s, unsigned input, bool alpha, const factor_slots& f) {
    char name[16];
    register_name(input & 0xF, f, name);
    const bool replicate = input & 0x10;
    char x[32];
    snprintf(x, sizeof x, "%s.%s", name, alpha ? (replicate ? "a" : "b") : (replicate ? "aaa" : "rgb"));
    const char* zero = alpha ? "0.0" : "vec3(0.0)";
    const char* one = alpha ? "1.0" : "vec3(1.0)";
    switch ((input >> 5) & 7) {
    case 0: sb_add(s, "max(%s, %s)", x, zero); break;
    case 1: sb_add(s, "(1.0 - clamp(%s, %s, %s))", x, zero, one); break;
    case 2: sb_add(s, "(2.0 * max(%s, %s) - 1.0)", x, zero); break;
    case 3: sb_add(s, "(1.0 - 2.0 * max(%s, %s))", x, zero); break;
    case 4: sb_add(s, "(max(%s, %s) - 0.5)", x, zero); break;
    case 5: sb_add(s, "(0.5 - max(%s, %s))", x, zero); break;
    case 6: sb_text(s, x); break;
    default: sb_add(s, "(-%s)", x); break;
    }
}

// An output mapping around a value.
void emit_mapped(sb& s, unsigned mapping, const char* value) {
    switch (mapping) {
    case 1: sb_add(s, "(%s - 0.5)", value); break;
    case 2: sb_add(s, "(%s * 2.0)", value); break;
    case 3: sb_add(s, "((%s - 0.5) * 2.0)", value); break;
    case 4: sb_add(s, "(%s * 4.0)", value); break;
    case 6: sb_add(s, "(%s * 0.5)", value); break;
    default: sb_text(s, value); break;
    }
}

// The registers a combiner stage may write; null for the destinations
// whose result is discarded.
const char* destination(unsigned d) {
    static const char* const k_names[6] = {"r_t0", "r_t1", "r_t2", "r_t3", "r_r0", "r_r1"};
    return d >= 8 && d <= 13 ? k_names[d - 8] : nullptr;
}

// The fields of an output word, in the current or the older reading.
struct output_word {
    unsigned ab_dst, cd_dst, sum_dst;
    bool ab_dot, cd_dot, mux;
    unsigned mapping;
    bool ab_blue, cd_blue;
};

output_word read_output(uint32_t w, bool old) {
    output_word o{};
    o.cd_dst = w & 0xF;
    o.ab_dst = (w >> 4) & 0xF;
    o.sum_dst = (w >> 8) & 0xF;
    if (old) {
        o.cd_dot = (w >> 15) & 1;
        o.ab_dot = (w >> 16) & 1;
        o.mux = (w >> 17) & 1;
        o.mapping = (w >> 12) & 7;
    } else {
        o.cd_dot = (w >> 12) & 1;
        o.ab_dot = (w >> 13) & 1;
        o.mux = (w >> 14) & 1;
        o.mapping = (w >> 15) & 7;
        o.cd_blue = (w >> 18) & 1;
        o.ab_blue = (w >> 19) & 1;
    }
    return o;
}

// "A * B" or "vec3(dot(A, B))" of two inputs of a word.
void emit_product(sb& s, uint32_t in_word, int first_shift, bool dot, bool alpha, const factor_slots& f) {
    if (dot) sb_text(s, "vec3(dot(");
    emit_input(s, (in_word >> first_shift) & 0xFF, alpha, f);
    sb_text(s, dot ? ", " : " * ");
    emit_input(s, (in_word >> (first_shift - 8)) & 0xFF, alpha, f);
    if (dot) sb_text(s, "))");
}

// "    type name = clamp(mapped, lo, hi);" (without the clamp in the older
// reading).
void emit_result(sb& s, const char* type, const char* name, unsigned mapping, const char* raw, bool clamped) {
    const bool vector = type[0] == 'v';
    sb_add(s, "        %s %s = ", type, name);
    if (clamped) sb_text(s, "clamp(");
    emit_mapped(s, mapping, raw);
    if (clamped) sb_text(s, vector ? ", vec3(-1.0), vec3(1.0)" : ", -1.0, 1.0");
    sb_text(s, clamped ? ");\n" : ";\n");
}

void general_stage(sb& s, const nv2a_psh_state& st, int stage) {
    const bool old = diag().old_ocw;
    const uint32_t control = st.combiner_control;
    factor_slots f;
    f.c0 = old || (control & (1u << 12)) ? stage : 0;
    f.c1 = old || (control & (1u << 16)) ? 8 + stage : 8;
    const output_word rgb = read_output(st.rgb_out[stage], old);
    const output_word alpha = read_output(st.alpha_out[stage], old);
    sb_add(s, "    // stage %d\n    {\n", stage);
    if (rgb.mux || alpha.mux) {
        // The low bit of a negative R0.a is undefined as a uint: clamped first.
        if (control & (1u << 8))
            sb_text(s, "        bool m = r_r0.a >= 0.5;\n");
        else
            sb_text(s, "        bool m = (uint(clamp(r_r0.a, 0.0, 1.0) * 255.0) & 1u) == 1u;\n");
    }
    const bool clamped = !old;
    sb_text(s, "        vec3 ab_raw = ");
    emit_product(s, st.rgb_in[stage], 24, rgb.ab_dot, false, f);
    sb_text(s, ";\n        vec3 cd_raw = ");
    emit_product(s, st.rgb_in[stage], 8, rgb.cd_dot, false, f);
    sb_text(s, ";\n");
    emit_result(s, "vec3", "ab", rgb.mapping, "ab_raw", clamped);
    emit_result(s, "vec3", "cd", rgb.mapping, "cd_raw", clamped);
    emit_result(s, "vec3", "sum", rgb.mapping, rgb.mux ? "(m ? cd_raw : ab_raw)" : "(ab_raw + cd_raw)", clamped);
    sb_text(s, "        float ab_a_raw = ");
    emit_product(s, st.alpha_in[stage], 24, false, true, f);
    sb_text(s, ";\n        float cd_a_raw = ");
    emit_product(s, st.alpha_in[stage], 8, false, true, f);
    sb_text(s, ";\n");
    emit_result(s, "float", "ab_a", alpha.mapping, "ab_a_raw", clamped);
    emit_result(s, "float", "cd_a", alpha.mapping, "cd_a_raw", clamped);
    emit_result(s, "float", "sum_a", alpha.mapping, alpha.mux ? "(m ? cd_a_raw : ab_a_raw)" : "(ab_a_raw + cd_a_raw)",
                clamped);
    // The writes come after every read of the stage.
    if (const char* d = destination(rgb.ab_dst)) {
        sb_add(s, "        %s.rgb = ab;\n", d);
        if (rgb.ab_blue) sb_add(s, "        %s.a = ab.b;\n", d);
    }
    if (const char* d = destination(rgb.cd_dst)) {
        sb_add(s, "        %s.rgb = cd;\n", d);
        if (rgb.cd_blue) sb_add(s, "        %s.a = cd.b;\n", d);
    }
    if (const char* d = destination(rgb.sum_dst)) sb_add(s, "        %s.rgb = sum;\n", d);
    if (const char* d = destination(alpha.ab_dst)) sb_add(s, "        %s.a = ab_a;\n", d);
    if (const char* d = destination(alpha.cd_dst)) sb_add(s, "        %s.a = cd_a;\n", d);
    if (const char* d = destination(alpha.sum_dst)) sb_add(s, "        %s.a = sum_a;\n", d);
    sb_text(s, "    }\n");
}

void texture_stage(sb& s, const nv2a_psh_state& st, int i) {
    const uint8_t mode = st.stage_mode[i];
    if (mode == 0) {
        sb_add(s, "    r_t%d = vec4(0.0, 0.0, 0.0, 1.0);\n", i);
    } else if (mode == 4) {
        sb_add(s, "    r_t%d = oT%d;\n", i, i);
    } else if (mode == 5) {
        sb_add(s, "    r_t%d = vec4(0.0);\n", i);
        for (int c = 0; c < 4; c++)
            sb_add(s, "    if (oT%d.%c %s 0.0) NV2A_DISCARD;\n", i, "xyzw"[c],
                   (st.clip_compare[i] >> c) & 1 ? ">=" : "<");
    } else if (bump_stage(st, i)) {
        const int n = bump_source_stage(st, i);
        const char* conv = st.bump_source[n] & 0x20 ? "nv2a_s8" : "nv2a_sb";
        sb_add(s, "    {\n        vec2 dsdt = vec2(%s(r_t%d.b), %s(r_t%d.g));\n", conv, n, conv, n);
        sb_add(s, "        dsdt = bumpMat%d * dsdt;\n", i);
        sb_add(s, "        r_t%d = NV2A_TEX(tex%d, (oT%d.xy + dsdt) * texScale%d + texOff%d);\n", i, i, i, i, i);
        if (mode == 7)
            sb_add(s, "        r_t%d *= clamp(bumpScale%d * r_t%d.r + bumpOffset%d, 0.0, 1.0);\n", i, i, n, i);
        sb_text(s, "    }\n");
    } else if (st.tex_bound[i]) {
        sb_add(s, "    r_t%d = NV2A_TEX(tex%d, oT%d.xy * texScale%d + texOff%d);\n", i, i, i, i, i);
    } else {
        sb_add(s, "    r_t%d = vec4(0.0);\n", i);
    }
    if (st.tex_bound[i] && st.tex_alpha_only[i]) sb_add(s, "    r_t%d.rgb = vec3(1.0);\n", i);
}

void final_combiner(sb& s, const nv2a_psh_state& st, int stages) {
    const bool old = diag().old_ocw;
    // The final combiner's factors; the older reading took the last stage's.
    const factor_slots f = old ? factor_slots{stages - 1, 8 + stages - 1} : factor_slots{16, 17};
    const uint32_t w0 = st.final0, w1 = st.final1;
    sb_text(s, "    // final combiner\n");
    if (old) {
        sb_text(s, "    r_sum = clamp(r_v1 + r_r0, vec4(0.0), vec4(1.0));\n");
    } else {
        const bool clamp_sum = w1 & 0x80;
        sb_add(s, "    r_sum.rgb = %s%s + %s%s;\n", clamp_sum ? "clamp(" : "",
               w1 & 0x40 ? "(1.0 - r_v1.rgb)" : "r_v1.rgb", w1 & 0x20 ? "(1.0 - r_r0.rgb)" : "r_r0.rgb",
               clamp_sum ? ", vec3(0.0), vec3(1.0))" : "");
        sb_text(s, "    r_sum.a = clamp(r_v1.a + r_r0.a, 0.0, 1.0);\n");
    }
    sb_text(s, "    r_ef.rgb = vec3(");
    emit_input(s, (w1 >> 24) & 0xFF, false, f);
    sb_text(s, " * ");
    emit_input(s, (w1 >> 16) & 0xFF, false, f);
    sb_text(s, ");\n");
    static const char* const k_names[4] = {"fa", "fb", "fc", "fd"};
    for (int k = 0; k < 4; k++) {
        sb_add(s, "    vec3 %s = ", k_names[k]);
        emit_input(s, (w0 >> (24 - 8 * k)) & 0xFF, false, f);
        sb_text(s, ";\n");
    }
    sb_text(s, "    float fg = ");
    emit_input(s, (w1 >> 8) & 0xFF, true, f);
    sb_text(s,
            ";\n"
            "    vec4 result;\n"
            "    result.rgb = clamp(fd + fa * fb + (1.0 - fa) * fc, vec3(0.0), vec3(1.0));\n"
            "    result.a = clamp(fg, 0.0, 1.0);\n");
}

// What the diagnostic switches put in place of the combiners' colour.
void diagnostic_overrides(sb& s, const nv2a_psh_state& st, int stages) {
    const diagnostics& d = diag();
    if (d.tex0_only) sb_text(s, "    result.rgb = r_t0.rgb;\n");
    switch (d.probe) {
    case 1: sb_text(s, "    result.rgb = r_v0.rgb;\n"); break;
    case 2: sb_text(s, "    result.rgb = r_v1.rgb;\n"); break;
    case 3: sb_text(s, "    result.rgb = r_t1.rgb;\n"); break;
    case 4: sb_text(s, "    result.rgb = r_t2.rgb;\n"); break;
    case 5: sb_text(s, "    result.rgb = vec3(fract(oT0.xy), 0.0);\n"); break;
    case 6: sb_text(s, "    result.rgb = vec3(r_v0.a, r_t0.a, 0.0);\n"); break;
    case 7: {
        int bound = 0;
        for (uint8_t b : st.tex_bound) bound += b ? 1 : 0;
        // Integer formats only: the text does not depend on the locale.
        sb_add(s, "    result.rgb = vec3(float(%d) / 8.0, float(%d) / 4.0, 0.5);\n", stages, bound);
        break;
    }
    default: break;
    }
    if (d.opaque) sb_text(s, "    result.a = 1.0;\n");
}

const char k_alpha_test[] =
    "    if (alphaFunc != 0) {\n"
    "        float a = result.a;\n"
    "        bool pass = alphaFunc == 1 ? false\n"
    "                  : alphaFunc == 2 ? a < alphaRef\n"
    "                  : alphaFunc == 3 ? a == alphaRef\n"
    "                  : alphaFunc == 4 ? a <= alphaRef\n"
    "                  : alphaFunc == 5 ? a > alphaRef\n"
    "                  : alphaFunc == 6 ? a != alphaRef\n"
    "                  : alphaFunc == 7 ? a >= alphaRef\n"
    "                  : true;\n"
    "        if (!pass) NV2A_DISCARD;\n"
    "    }\n";

const char k_depth_view[] =
    "#ifdef NV2A_ZVIEW\n"
    "    {\n"
    "        float zz = clamp(gl_FragCoord.z * 10.0, 0.0, 1.0);\n"
    "        frag = vec4(1.0 - zz, 1.0 - zz, 1.0 - zz, 1.0);\n"
    "    }\n"
    "#endif\n";

// The shared body: texture stages, registers, general stages, the final
// combiner, the alpha test and the depth view.
void body(sb& s, const nv2a_psh_state& st, int stages) {
    sb_text(s, "    vec4 r_t0, r_t1, r_t2, r_t3;\n");
    for (int i = 0; i < 4; i++) texture_stage(s, st, i);
    // Sources uploaded with g and b biased by 128 read back unbiased.
    for (int i = 0; i < 4; i++)
        if (st.bump_source[i] & 0x10)
            sb_add(s, "    r_t%d.gb = mod(floor(r_t%d.gb * 255.0 + 0.5) + 128.0, vec2(256.0)) / 255.0;\n", i, i);
    sb_add(s,
           "    vec4 r_v0 = oD0;\n"
           "    vec4 r_v1 = oD1;\n"
           "    vec4 r_fog = vec4(fogColor.rgb, clamp(oFogC, 0.0, 1.0));\n"
           "    vec4 r_r0 = %s;\n"
           "    vec4 r_r1 = vec4(0.0), r_sum = vec4(0.0), r_ef = vec4(0.0);\n",
           st.stage_mode[0] != 0 ? "vec4(0.0, 0.0, 0.0, r_t0.a)" : "vec4(0.0, 0.0, 0.0, 1.0)");
    for (int i = 0; i < stages; i++) general_stage(s, st, i);
    final_combiner(s, st, stages);
    if (diag().no_alpha_test)
        sb_text(s, "    // alpha test suppressed\n");
    else
        sb_text(s, k_alpha_test);
    diagnostic_overrides(s, st, stages);
    sb_text(s, "    frag = result;\n");
    sb_text(s, k_depth_view);
}

// The switch program selection turns on by splicing "#define NV2A_ZVIEW_ON"
// in as the second line.
const char k_zview_mapping[] =
    "#ifdef NV2A_ZVIEW_ON\n"
    "#define NV2A_ZVIEW\n"
    "#endif\n";

const char k_glsl_inputs[] =
    "in vec4 oD0;\n"
    "in vec4 oD1;\n"
    "in vec4 oT0;\n"
    "in vec4 oT1;\n"
    "in vec4 oT2;\n"
    "in vec4 oT3;\n"
    "in float oFogC;\n";

// A bump stage's offsets from its source texel: signed bytes (a render
// target's), or bytes biased by 128. MSL's are file-scope inline functions.
void bump_functions(sb& s, const char* prefix) {
    sb_add(s,
           "%sfloat nv2a_s8(float c) {\n"
           "    float b = floor(c * 255.0 + 0.5);\n"
           "    if (b > 127.5) b -= 256.0;\n"
           "    return b / 127.0;\n"
           "}\n"
           "%sfloat nv2a_sb(float c) { return (c * 255.0 - 128.0) / 127.0; }\n",
           prefix, prefix);
}

const char k_msl_head[] =
    "typedef float2 vec2;\n"
    "typedef float3 vec3;\n"
    "typedef float4 vec4;\n"
    "typedef float2x2 mat2;\n"
    "#define NV2A_DISCARD discard_fragment()\n"
    "#define NV2A_TEX(t, uv) t.sample(t##_s, (uv))\n"
    "static inline float mod(float x, float y) { return x - y * floor(x / y); }\n"
    "static inline float2 mod(float2 x, float2 y) { return x - y * floor(x / y); }\n"
    "static inline float3 mod(float3 x, float3 y) { return x - y * floor(x / y); }\n"
    "static inline float4 mod(float4 x, float4 y) { return x - y * floor(x / y); }\n";

const char k_msl_frag_out[] =
    "struct Nv2aFragOut {\n"
    "    float4 color [[color(0)]];\n"
    "    float depth [[depth(any)]];\n"
    "};\n";

const char k_msl_locals[] =
    "    float4 oD0 = in.oD0, oD1 = in.oD1;\n"
    "    float4 oT0 = in.oT0, oT1 = in.oT1, oT2 = in.oT2, oT3 = in.oT3;\n"
    "    float oFogC = in.oFogC;\n"
    "    float4 gl_FragCoord = in.gl_Position;\n"
    "    float4 frag = 0.0;\n";

// Nv2aFU (at most 2048 bytes) or its defines onto F; the flag on failure.
void msl_uniform_text(sb& s, bool defines) {
    char text[2048];
    const int n =
        defines ? nv2a_uniform_msl_defines(text, sizeof text, 1, "F") : nv2a_uniform_msl_struct(text, sizeof text, 1);
    if (n > 0)
        sb_text(s, text);
    else
        s.overflow = true;
}

int psh_emit(const nv2a_psh_state* state, char* buffer, int capacity, bool msl) {
    if (!state || !buffer || capacity <= 0) return 0;
    const nv2a_psh_state& st = *state;
    const int stages = stage_count(st);
    const bool w_depth = st.w_buffer != 0;
    sb s(buffer, size_t(capacity));
    if (msl) {
        sb_text(s, "#include <metal_stdlib>\nusing namespace metal;\n");
        sb_add(s, "// register combiners: %d stage(s)\n", stages);
        sb_text(s, k_zview_mapping);
        sb_text(s, k_msl_head);
        sb_text(s, nv2a_msl_varying_struct());
        msl_uniform_text(s, false);
        if (w_depth) sb_text(s, k_msl_frag_out);
        if (any_bump_stage(st)) bump_functions(s, "static inline ");
        sb_add(s, "fragment %s nv2a_psh_main(Nv2aVshOut in [[stage_in]],\n        constant Nv2aFU& F [[buffer(0)]]",
               w_depth ? "Nv2aFragOut" : "float4");
        for (int i = 0; i < 4; i++)
            if (st.tex_bound[i])
                sb_add(s, ",\n        texture2d<float> tex%d [[texture(%d)]],\n        sampler tex%d_s [[sampler(%d)]]",
                       i, i, i, i);
        sb_text(s, ") {\n");
        msl_uniform_text(s, true);
        sb_text(s, k_msl_locals);
    } else {
        sb_text(s, "#version 330 core\n");
        sb_text(s, k_zview_mapping);
        sb_add(s, "// register combiners: %d stage(s)\n", stages);
        sb_text(s,
                "#define NV2A_DISCARD discard\n"
                "#define NV2A_TEX(t, uv) texture(t, uv)\n");
        sb_text(s, k_glsl_inputs);
        sb_text(s,
                "uniform vec4 fogColor;\n"
                "uniform int alphaFunc;\n"
                "uniform float alphaRef;\n"
                "uniform vec4 pshC[18];\n"
                "out vec4 frag;\n");
        for (int i = 0; i < 4; i++)
            if (st.tex_bound[i])
                sb_add(s, "uniform sampler2D tex%d;\nuniform vec2 texScale%d;\nuniform vec2 texOff%d;\n", i, i, i);
        for (int i = 1; i < 4; i++)
            if (bump_stage(st, i))
                sb_add(s, "uniform mat2 bumpMat%d;\nuniform float bumpScale%d;\nuniform float bumpOffset%d;\n", i, i,
                       i);
        if (any_bump_stage(st)) bump_functions(s, "");
        sb_text(s, "\nvoid main() {\n");
    }
    body(s, st, stages);
    if (msl) {
        if (w_depth)
            sb_text(s,
                    "    Nv2aFragOut nv_out;\n"
                    "    nv_out.color = frag;\n"
                    "    nv_out.depth = (1.0 / gl_FragCoord.w) / 16777216.0;\n"
                    "    return nv_out;\n");
        else
            sb_text(s, "    return frag;\n");
    } else if (w_depth) {
        sb_text(s, "    gl_FragDepth = (1.0 / gl_FragCoord.w) / 16777216.0;\n");
    }
    sb_text(s, "}\n");
    return sb_result(s);
}

}  // namespace

int nv2a_psh_emit_glsl(const nv2a_psh_state* state, char* buffer, int capacity) {
    return psh_emit(state, buffer, capacity, false);
}

int nv2a_psh_emit_msl(const nv2a_psh_state* state, char* buffer, int capacity) {
    return psh_emit(state, buffer, capacity, true);
}

int nv2a_psh_emit_solid(int language, char* buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    sb s(buffer, size_t(capacity));
    if (language != k_nv2a_lang_glsl) {
        sb_text(s, "#include <metal_stdlib>\nusing namespace metal;\n");
        sb_text(s, nv2a_msl_varying_struct());
        msl_uniform_text(s, false);
        sb_text(s,
                "fragment float4 nv2a_psh_main(Nv2aVshOut in [[stage_in]],\n"
                "        constant Nv2aFU& F [[buffer(0)]]) {\n"
                "    return F.drawTint;\n"
                "}\n");
    } else {
        sb_text(s, "#version 330 core\n");
        sb_text(s, k_glsl_inputs);
        // Only uniforms of the table: the back ends find each by its row.
        sb_text(s,
                "uniform sampler2D tex0;\n"
                "uniform int alphaFunc;\n"
                "uniform float alphaRef;\n"
                "uniform vec4 drawTint;\n"
                "out vec4 frag;\n"
                "void main() { frag = drawTint; }\n");
    }
    return sb_result(s);
}
