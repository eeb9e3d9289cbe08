/*
 * Builds vertex shaders in GLSL or MSL from decoded vertex programs. A language-specific head
 * declares uniforms, inputs and outputs under common names, then emit_program_body writes the
 * registers, one group of lines per busy slot, and the position epilogue. In MSL the head leaves
 * the entry function open and msl_vertex_return closes it, so head, body and return must come in
 * that order. The heads and the return are also used by the fixed-function emitter. The atomic
 * switches are read while text is being built, so they must be set before that; a text already
 * built does not follow them.
 */
#include "render/vsh_emit.h"

#include "gpu/nv2a_uniforms.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "render/shader_text.h"
#include "render/vsh_text.h"

#include <cstdio>
#include <cstring>
#include <string>

std::atomic<int> nv2a_vsh_gl_clip_z01{0};
std::atomic<int> nv2a_vsh_zrev{0};
std::atomic<int> nv2a_vsh_glsl_invariant{1};
std::atomic<int> nv2a_vsh_msl_invariant{0};
std::atomic<uint64_t> g_vsh_const_writes{0};

namespace {

constexpr auto k_relaxed = std::memory_order_relaxed;

// The output registers by address; null where an address names none.
const char* output_name(unsigned address) {
    // An output write to address 1, 2, 13, 14, 15 or above finds no name here, and
    // emit_program_body then writes no line for it.
    static const char* const k_names[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog",  "oPts",  "oB0",
                                            "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};
    return address < 16 ? k_names[address] : nullptr;
}

// Temporaries 13-15 do not exist as such: like the interpreter, the texts
// read and write R[r mod 12] (12 itself is oPos).
void temp_name(unsigned r, char out[8]) {
    // 12 has to be tested before the remainder is taken, since 12 % 12 would name R0. Of the
    // others, 13 becomes R1 and 15 becomes R3.
    if (r == 12)
        snprintf(out, 8, "oPos");
    else
        snprintf(out, 8, "R%u", r % 12);
}

// The invariant position, decided at the first emission.
bool invariant_on() {
    // The static is initialised once, so the first call fixes the answer and later stores to
    // nv2a_vsh_glsl_invariant change nothing. A switch that is present wins over the atomic, also
    // when its value is 0.
    static const bool on = switch_present("RECOMP_GL_INVARIANT")
                               ? switch_number("RECOMP_GL_INVARIANT", 0, k_switch_min, k_switch_max) != 0
                               : nv2a_vsh_glsl_invariant.load(k_relaxed) != 0;
    return on;
}

// Shader functions, in GLSL spelling: both languages take this text (the
// MSL prelude's aliases and its floatBitsToUint make it valid Metal).
const char k_shader_functions[] =
    "float nv_away0(float t) {\n"
    "    if (t > 0.0 || floatBitsToUint(t) == 0u) return clamp(t, 5.421010862e-20, 1.844674407e19);\n"
    "    return clamp(t, -1.844674407e19, -5.421010862e-20);\n"
    "}\n"
    "float nv_rcc(float x) { return nv_away0(1.0 / x); }\n"
    "vec4 nv_lit(vec4 src) {\n"
    "    float d = src.x, s = src.y, p = clamp(src.w, -127.9961, 127.9961);\n"
    "    float specular = 0.0;\n"
    "    if (d > 0.0 && s > 0.0) specular = exp2(p * log2(max(s, 1e-30)));\n"
    "    return vec4(1.0, max(d, 0.0), specular, 1.0);\n"
    "}\n"
    "float nv_fog_factor(float d, int en, int mode, vec2 p) {\n"
    "    if (en == 0) return 1.0;\n"
    "    int m = mode & 3;\n"
    "    float f;\n"
    "    if (m == 0) {\n"
    "        if (isinf(d)) d = 0.0;\n"
    "        f = p.x + d * p.y - 1.0;\n"
    "    } else if (m == 1) {\n"
    "        if (isinf(d) && mode < 4) d = 0.0;\n"
    "        f = p.x + exp2(d * p.y * 16.0) - 1.5;\n"
    "    } else {\n"
    "        f = p.x + exp2(-d * d * p.y * p.y * 32.0) - 1.5;\n"
    "    }\n"
    "    return mode >= 4 ? abs(f) : f;\n"
    "}\n";

// The #version line must be the first text of the shader, so this prelude goes in before anything
// else. The 192 constants set the limit of 191 that emit_src clamps to. A uniform declared here
// must not be declared again by the fixed-function emitter.
const char k_glsl_prelude[] =
    "#version 330 core\n"
    "uniform vec4 c[192];\n"
    "uniform vec4 zRev;\n"
    "uniform vec4 vpScale;\n"
    "uniform vec2 zClip;\n"
    "uniform vec4 vpOff;\n"
    "uniform vec2 vpSurface;\n"
    "uniform int posMode;\n"
    "uniform float wideShift;\n"
    "uniform int fogEnable;\n"
    "uniform int fogMode;\n"
    "uniform vec2 fogParam;\n"
    "uniform vec4 fogPlane;\n"
    "uniform vec4 vpRect;\n"
    "out vec4 oD0;\n"
    "out vec4 oD1;\n"
    "out vec4 oT0;\n"
    "out vec4 oT1;\n"
    "out vec4 oT2;\n"
    "out vec4 oT3;\n"
    "out float oFogC;\n";

// A real function is possible here because GLSL uniforms are global. In MSL they arrive as an
// argument of the entry function, so msl_vertex_head defines nv_fog as a macro that expands inside
// it.
const char k_glsl_fog[] = "float nv_fog(float coord) { return nv_fog_factor(coord, fogEnable, fogMode, fogParam); }\n";

// The comparisons return 0.0 or 1.0 per component instead of booleans, so the shared
// vec4(lessThan(a, b)) yields the same numbers in both languages. This text must precede the
// shader functions, which use vec4 and floatBitsToUint.
const char k_msl_prelude[] =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "typedef float2 vec2;\n"
    "typedef float3 vec3;\n"
    "typedef float4 vec4;\n"
    "static inline float4 lessThan(float4 a, float4 b) { return select(float4(0.0), float4(1.0), a < b); }\n"
    "static inline float4 greaterThanEqual(float4 a, float4 b) { return select(float4(0.0), float4(1.0), a >= b); "
    "}\n"
    "static inline float inversesqrt(float x) { return rsqrt(x); }\n"
    "static inline float4 inversesqrt(float4 x) { return rsqrt(x); }\n"
    "static inline uint floatBitsToUint(float x) { return as_type<uint>(x); }\n";

// msl_vertex_head looks for the exact text [[position]] in here to add the invariant attribute, so
// that spelling has to stay. The field names must match those that k_msl_return fills in.
const char k_msl_varyings_plain[] =
    "struct Nv2aVshOut {\n"
    "    float4 gl_Position [[position]];\n"
    "    float gl_PointSize [[point_size]];\n"
    "    float4 oD0;\n"
    "    float4 oD1;\n"
    "    float4 oT0;\n"
    "    float4 oT1;\n"
    "    float4 oT2;\n"
    "    float4 oT3;\n"
    "    float oFogC;\n"
    "};\n";

// Stride and offsets count floats, not bytes: stride 8, offset 4 and vertex 3 read from float 28.
// An attribute whose mask bit is clear takes its constant value instead. The two pad words bring
// off to byte 16 and value to byte 80, a multiple of the 16 bytes float4 needs; whoever fills the
// table must keep this layout. The text ends inside the entry function, whose brace k_msl_return
// closes.
const char k_msl_attr_table[] =
    "struct Nv2aAttrTable {\n"
    "    uint stride;\n"
    "    uint mask;\n"
    "    uint pad[2];\n"
    "    uint off[16];\n"
    "    float4 value[16];\n"
    "};\n"
    "static inline float4 nv_attr(constant Nv2aAttrTable& A, const device float* vb, uint vid, int i) {\n"
    "    if ((A.mask >> i) & 1u) {\n"
    "        const device float* p = vb + vid * A.stride + A.off[i];\n"
    "        return float4(p[0], p[1], p[2], p[3]);\n"
    "    }\n"
    "    return A.value[i];\n"
    "}\n"
    "vertex Nv2aVshOut nv2a_vsh_main(uint vid [[vertex_id]], const device float* nv_vb [[buffer(0)]],\n"
    "                                constant float4* c [[buffer(1)]], constant Nv2aVU& U [[buffer(2)]],\n"
    "                                constant Nv2aAttrTable& A [[buffer(3)]]) {\n";

// What GLSL offers as global outputs are plain locals here, so the shared body can assign the same
// names in both languages.
const char k_msl_locals[] =
    "    float4 oD0 = 0.0, oD1 = 0.0, oT0 = 0.0, oT1 = 0.0, oT2 = 0.0, oT3 = 0.0;\n"
    "    float oFogC = 0.0;\n"
    "    float4 gl_Position = 0.0;\n"
    "    float gl_PointSize = 1.0;\n";

// Copies the locals of k_msl_locals into the output struct; a varying added to one of the three
// texts has to be added to the others. The last brace closes the function opened in
// k_msl_attr_table.
const char k_msl_return[] =
    "    Nv2aVshOut nv_out;\n"
    "    nv_out.gl_Position = gl_Position;\n"
    "    nv_out.gl_PointSize = gl_PointSize;\n"
    "    nv_out.oD0 = oD0;\n"
    "    nv_out.oD1 = oD1;\n"
    "    nv_out.oT0 = oT0;\n"
    "    nv_out.oT1 = oT1;\n"
    "    nv_out.oT2 = oT2;\n"
    "    nv_out.oT3 = oT3;\n"
    "    nv_out.oFogC = oFogC;\n"
    "    return nv_out;\n"
    "}\n";

// The position by posMode: 1 clip space already, 2 surface pixels, other
// values the viewport-transformed position. NV2A_Z01 is defined when the
// program selection splices it in.
const char k_epilogue[] =
    "    if (posMode == 1) {\n"
    "#if NV2A_CLIP_Z01 && NV2A_ZREV\n"
    "        gl_Position = vec4(oPos.x, oPos.y, oPos.w - oPos.z, oPos.w);\n"
    "#elif NV2A_CLIP_Z01\n"
    "        gl_Position = oPos;\n"
    "#else\n"
    "        gl_Position = vec4(oPos.x, oPos.y, 2.0 * oPos.z - oPos.w, oPos.w);\n"
    "#endif\n"
    "        gl_Position.x -= wideShift * 2.0 / vpSurface.x * oPos.w;\n"
    "    } else if (posMode == 2) {\n"
    "        ndc.x = (oPos.x - wideShift) * 2.0 / vpSurface.x - 1.0;\n"
    "        ndc.y = 1.0 - oPos.y * 2.0 / vpSurface.y;\n"
    "#if NV2A_ZREV\n"
    "        ndc.z = (16777215.0 - oPos.z) / 16777215.0;\n"
    "#else\n"
    "        ndc.z = oPos.z / 16777215.0;\n"
    "#endif\n"
    "#if !NV2A_CLIP_Z01\n"
    "        ndc.z = 2.0 * ndc.z - 1.0;\n"
    "#endif\n"
    "        ndc.w = nv_away0(oPos.w);\n"
    "        gl_Position = vec4(ndc.xyz * ndc.w, ndc.w);\n"
    "    } else {\n"
    "        ndc.x = (oPos.x - wideShift - vpOff.x) / max(vpScale.x, 1e-9);\n"
    "        ndc.y = (oPos.y - vpOff.y) / (vpScale.y != 0.0 ? vpScale.y : 1.0);\n"
    "        ndc.x = (vpRect.x + ndc.x * vpRect.z) * 2.0 / vpSurface.x - 1.0;\n"
    "        ndc.y = 1.0 - (vpRect.y - ndc.y * vpRect.w) * 2.0 / vpSurface.y;\n"
    "#ifdef NV2A_Z01\n"
    "#if NV2A_ZREV\n"
    "        ndc.z = (nv_away0(oPos.w) - oPos.z) / nv_away0(oPos.w);\n"
    "#else\n"
    "        ndc.z = oPos.z / nv_away0(oPos.w);\n"
    "#endif\n"
    "#else\n"
    "        if (zClip.y > zClip.x) {\n"
    "#if NV2A_ZREV\n"
    "            ndc.z = (zClip.y - oPos.z) / (zClip.y - zClip.x);\n"
    "#else\n"
    "            ndc.z = (oPos.z - zClip.x) / (zClip.y - zClip.x);\n"
    "#endif\n"
    "        } else {\n"
    "#if NV2A_ZREV\n"
    "            ndc.z = vpScale.z != 0.0 ? (vpOff.z + vpScale.z - oPos.z) / vpScale.z : 1.0 - (oPos.z - vpOff.z);\n"
    "#else\n"
    "            ndc.z = (oPos.z - vpOff.z) / (vpScale.z != 0.0 ? vpScale.z : 1.0);\n"
    "#endif\n"
    "        }\n"
    "#endif\n"
    "#if !NV2A_CLIP_Z01\n"
    "        ndc.z = 2.0 * ndc.z - 1.0;\n"
    "#endif\n"
    "        ndc.w = nv_away0(oPos.w);\n"
    "        gl_Position = vec4(ndc.xyz * ndc.w, ndc.w);\n"
    "    }\n"
    "    oFogC = nv_fog(oFog.x);\n"
    "    gl_PointSize = max(oPts.x, 1.0);\n";

// Writes one operand as an expression. The negation is bracketed together with the swizzle because
// callers append selectors of their own: a negated R3 swizzled wzyx becomes (-R3.wzyx), and a
// following .x then applies to the whole. A kind other than 1, 2 or 3 reads as zero.
void emit_src(sb& s, const nv2a_vsh_slot& slot, int which) {
    const nv2a_vsh_src& src = slot.src[which];
    if (src.negate) sb_text(s, "(-");
    switch (src.kind) {
    case 3: {
        // The index field has eight bits and can reach 255, past the 192 constants. A fixed index
        // is clamped here, so 200 reads c[191]. With A0 the unclamped index goes into the text and
        // the sum is clamped at run time: 200 with A0 at -10 reads c[190].
        const int index = slot.const_index > 191 ? 191 : slot.const_index;
        if (slot.a0_rel)
            sb_add(s, "c[clamp(A0 + %d, 0, 191)]", int(slot.const_index));
        else
            sb_add(s, "c[%d]", index);
        break;
    }
    case 2: sb_add(s, "v%u", unsigned(slot.input_index & 15)); break;
    case 1: {
        char name[8];
        temp_name(src.reg, name);
        sb_text(s, name);
        break;
    }
    default: sb_text(s, "vec4(0.0)"); break;
    }
    // The plain xyzw order is left out of the text. The masks with 3 keep the lookup inside the
    // four letters.
    if (!(src.swz[0] == 0 && src.swz[1] == 1 && src.swz[2] == 2 && src.swz[3] == 3))
        sb_add(s, ".%c%c%c%c", "xyzw"[src.swz[0] & 3], "xyzw"[src.swz[1] & 3], "xyzw"[src.swz[2] & 3],
               "xyzw"[src.swz[3] & 3]);
    if (src.negate) sb_text(s, ")");
}

// Writes the MAC unit's result as one vec4 expression. Scalar results such as dot products are
// spread over all four components, so that a write mask can pick any of them afterwards. Operands
// are printed again wherever they are used twice, which is harmless because they have no side
// effects.
void emit_mac(sb& s, const nv2a_vsh_slot& slot) {
    auto A = [&] { emit_src(s, slot, 0); };
    auto B = [&] { emit_src(s, slot, 1); };
    auto C = [&] { emit_src(s, slot, 2); };
    switch (slot.mac_op) {
    case k_vsh_mac_mov: A(); break;
    case k_vsh_mac_mul: sb_text(s, "("), A(), sb_text(s, " * "), B(), sb_text(s, ")"); break;
    // ADD takes its second operand from C, not B.
    case k_vsh_mac_add: sb_text(s, "("), A(), sb_text(s, " + "), C(), sb_text(s, ")"); break;
    case k_vsh_mac_mad: sb_text(s, "("), A(), sb_text(s, " * "), B(), sb_text(s, " + "), C(), sb_text(s, ")"); break;
    case k_vsh_mac_dp3: sb_text(s, "vec4(dot("), A(), sb_text(s, ".xyz, "), B(), sb_text(s, ".xyz))"); break;
    // Treats A's w as 1: the dot product of the xyz parts plus B.w.
    case k_vsh_mac_dph:
        sb_text(s, "vec4(dot("), A(), sb_text(s, ".xyz, "), B(), sb_text(s, ".xyz) + "), B(), sb_text(s, ".w)");
        break;
    case k_vsh_mac_dp4: sb_text(s, "vec4(dot("), A(), sb_text(s, ", "), B(), sb_text(s, "))"); break;
    case k_vsh_mac_dst:
        sb_text(s, "vec4(1.0, "), A(), sb_text(s, ".y * "), B(), sb_text(s, ".y, "), A(), sb_text(s, ".z, "), B(),
            sb_text(s, ".w)");
        break;
    case k_vsh_mac_min: sb_text(s, "min("), A(), sb_text(s, ", "), B(), sb_text(s, ")"); break;
    case k_vsh_mac_max: sb_text(s, "max("), A(), sb_text(s, ", "), B(), sb_text(s, ")"); break;
    case k_vsh_mac_slt: sb_text(s, "vec4(lessThan("), A(), sb_text(s, ", "), B(), sb_text(s, "))"); break;
    case k_vsh_mac_sge: sb_text(s, "vec4(greaterThanEqual("), A(), sb_text(s, ", "), B(), sb_text(s, "))"); break;
    // For ARL this only gives mac a value; emit_program_body loads A0 in a line of its own.
    default: sb_text(s, "vec4(0.0)"); break;  // ARL, 14, 15
    }
}

// Writes the ILU's result, which depends on source C alone. Apart from MOV and LIT the operations
// read C.x and spread the result over four components. The floors keep zero finite: RSQ of 0 gives
// about 1e15 and LOG of 0 gives -126. RCC limits the size of the quotient to about 1.84e19 through
// nv_away0, while RCP divides without a limit.
void emit_ilu(sb& s, const nv2a_vsh_slot& slot) {
    auto C = [&] { emit_src(s, slot, 2); };
    switch (slot.ilu_op) {
    case k_vsh_ilu_mov: C(); break;
    case k_vsh_ilu_rcp: sb_text(s, "vec4(1.0 / "), C(), sb_text(s, ".x)"); break;
    case k_vsh_ilu_rcc: sb_text(s, "vec4(nv_rcc("), C(), sb_text(s, ".x))"); break;
    case k_vsh_ilu_rsq: sb_text(s, "vec4(inversesqrt(max(abs("), C(), sb_text(s, ".x), 1e-30)))"); break;
    case k_vsh_ilu_exp: sb_text(s, "vec4(exp2("), C(), sb_text(s, ".x))"); break;
    case k_vsh_ilu_log: sb_text(s, "vec4(log2(max(abs("), C(), sb_text(s, ".x), 1.17549435e-38)))"); break;
    default: sb_text(s, "nv_lit("), C(), sb_text(s, ")"); break;  // LIT
    }
}

// "    dst.mask = what.mask;" (the mask on both sides unless xyzw).
void emit_write(sb& s, const char* dst, unsigned mask, const char* what) {
    // Room for the dot, four letters and the terminator.
    char m[6];
    emit_mask(mask, m);
    sb_add(s, "    %s%s = %s%s;\n", dst, m, what, m);
}

// Tells whether a slot touches R13-R15, for the log line only. Register 12 is not counted, since
// it names oPos. The tests for writes repeat the conditions under which emit_program_body writes a
// temporary and should change with them.
bool uses_high_temps(const nv2a_vsh_slot& slot) {
    for (const nv2a_vsh_src& src : slot.src)
        if (src.kind == 1 && src.reg > 12) return true;
    const bool mac_writes = slot.mac_op != 0 && slot.mac_op != k_vsh_mac_arl && slot.mac_mask;
    return (mac_writes && slot.mac_dst > 12) || (slot.ilu_op != 0 && slot.ilu_mask && slot.ilu_dst > 12);
}

// A program's name for the lines: FNV-1a over its decoded slots.
uint32_t program_id(const nv2a_vsh_prog& p) {
    uint32_t h = 2166136261u;
    const auto* b = reinterpret_cast<const uint8_t*>(p.slots);
    // The hash runs over the slots' bytes in memory, so a change to the layout of nv2a_vsh_slot
    // changes the names of all programs. The cap keeps the read inside the 136 slots.
    for (size_t i = 0; i < sizeof(nv2a_vsh_slot) * (p.count < 136 ? p.count : 136); i++) h = (h ^ b[i]) * 16777619u;
    return h;
}

// Shared by all programs: only the first one found using high temporaries is reported.
std::atomic<bool> s_high_temps_said{false};

// Declares the registers with their starting values, translates the slots in order and appends the
// epilogue. It is written inside an open function whose head has already declared the varyings it
// assigns. Starting values matter because a program may read a register or leave an output it
// never wrote.
void emit_program_body(sb& s, const nv2a_vsh_prog& p) {
    sb_text(s,
            "    vec4 R0 = vec4(0.0), R1 = vec4(0.0), R2 = vec4(0.0), R3 = vec4(0.0), R4 = vec4(0.0), R5 = vec4(0.0);\n"
            "    vec4 R6 = vec4(0.0), R7 = vec4(0.0), R8 = vec4(0.0), R9 = vec4(0.0), R10 = vec4(0.0), R11 = "
            "vec4(0.0);\n"
            "    vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0);\n"
            "    vec4 oFog = vec4(1.0);\n"
            "    vec4 oPts = vec4(1.0);\n"
            "    vec4 oB0 = vec4(0.0), oB1 = vec4(0.0);\n"
            "    int A0 = 0;\n"
            "    vec4 mac = vec4(0.0), ilu = vec4(0.0);\n"
            "    oD0 = vec4(1.0);\n"
            "    oD1 = vec4(0.0);\n"
            "    oT0 = vec4(0.0);\n"
            "    oT1 = vec4(0.0);\n"
            "    oT2 = vec4(0.0);\n"
            "    oT3 = vec4(0.0);\n"
            "    oFogC = 1.0;\n");
    const uint32_t count = p.count < k_nv2a_vsh_slots ? p.count : k_nv2a_vsh_slots;
    uint32_t const_writes = 0;
    bool high = false;
    for (uint32_t i = 0; i < count; i++) {
        const nv2a_vsh_slot& slot = p.slots[i];
        // With both units idle the slot produces no text at all, whatever its output mask says.
        if (slot.mac_op == 0 && slot.ilu_op == 0) continue;
        high = high || uses_high_temps(slot);
        sb_add(s, "    // slot %u\n", i);
        // Both results are computed into mac and ilu before any register is written, because the
        // units work on the values from before the slot. If MAC writes R1 while ILU reads R1, ILU
        // must still see the old R1; writing straight to the destination would break that.
        if (slot.mac_op != 0) {
            sb_text(s, "    mac = ");
            emit_mac(s, slot);
            sb_text(s, ";\n");
        }
        if (slot.ilu_op != 0) {
            sb_text(s, "    ilu = ");
            emit_ilu(s, slot);
            sb_text(s, ";\n");
        }
        char dst[8];
        if (slot.mac_op == k_vsh_mac_arl) {
            // The small addition lets a value just below a whole number count as that number:
            // 2.9995 gives 3. Otherwise floor rounds down, so -0.5 gives -1. Any operand using A0
            // in this slot has already been evaluated or is read by this same line, so it sees the
            // old value.
            sb_text(s, "    A0 = int(floor(");
            emit_src(s, slot, 0);
            sb_text(s, ".x + 0.001));\n");
        } else if (slot.mac_op != 0 && slot.mac_mask) {
            temp_name(slot.mac_dst, dst);
            emit_write(s, dst, slot.mac_mask, "mac");
        }
        // Comes after the MAC write, so where both units write the same component of R1 the ILU's
        // value stays.
        if (slot.ilu_op != 0 && slot.ilu_mask) {
            temp_name(slot.ilu_dst, dst);
            emit_write(s, dst, slot.ilu_mask, "ilu");
        }
        // The output write is separate from the temporary writes: a slot can do both, with
        // different masks, and out_ilu picks which unit's result goes out.
        if (slot.out_mask) {
            if (!slot.out_reg)
                const_writes++;
            else if (const char* name = output_name(slot.out_addr))
                emit_write(s, name, slot.out_mask, slot.out_ilu ? "ilu" : "mac");
        }
    }
    if (const_writes) {
        g_vsh_const_writes.fetch_add(const_writes, k_relaxed);
        // Once per program built, within a budget: a title that builds many
        // such programs says so without flooding the log.
        static log_counter s_lines;
        if (s_lines.take(20))
            fprintf(stderr, "  [VSH] program %08X: %u constant write(s) left out (no output register)\n", program_id(p),
                    const_writes);
    }
    // high is tested first so that programs without such temporaries leave the flag alone.
    // exchange lets only one thread print the line.
    if (high && !s_high_temps_said.exchange(true))
        fprintf(stderr, "  [VSH] program %08X uses temporaries R13-R15: read and written as R1-R3\n", program_id(p));
    // The epilogue fills ndc one component at a time and multiplies it by w again, so that the
    // hardware's division returns it. In posMode 2 an x of 320 on a surface 640 wide, without
    // shift, gives 320 * 2 / 640 - 1 = 0, the centre.
    sb_text(s, "\n    vec4 ndc;\n");
    sb_text(s, k_epilogue);
}

}  // namespace

// Points to constant text, which the caller must not free.
const char* nv2a_msl_varying_struct() { return k_msl_varyings_plain; }

// Writes everything that stands before main. nv_fog calls nv_fog_factor and so follows the shader
// functions, and the two depth macros must be defined before the epilogue tests them. The text
// ends at global scope, which lets the fixed-function emitter add its uniforms.
void glsl_vertex_head(sb& s, uint16_t inputs) {
    sb_text(s, k_glsl_prelude);
    sb_text(s, k_shader_functions);
    sb_text(s, k_glsl_fog);
    sb_add(s, "#define NV2A_CLIP_Z01 %d\n#define NV2A_ZREV %d\n", nv2a_vsh_gl_clip_z01.load(k_relaxed) ? 1 : 0,
           nv2a_vsh_zrev.load(k_relaxed) ? 1 : 0);
    if (invariant_on()) sb_text(s, "invariant gl_Position;\n");
    // The location is the attribute number: a mask of 0x0009 declares v0 and v3.
    for (int n = 0; n < 16; n++)
        if (inputs & (1u << n)) sb_add(s, "layout(location = %d) in vec4 v%d;\n", n, n);
}

// Writes the MSL text up to and including the locals, leaving the entry function open for the
// body. The uniform struct has to come before the attribute table, whose function signature names
// it.
void msl_vertex_head(sb& s, uint16_t inputs) {
    sb_text(s, k_msl_prelude);
    sb_text(s, k_shader_functions);
    // Metal needs its own flag and the shared choice; without the switch, the latter is the GLSL
    // flag as first read.
    const bool invariant = nv2a_vsh_msl_invariant.load(k_relaxed) && invariant_on();
    if (invariant) {
        // The struct with the position marked invariant.
        std::string text = k_msl_varyings_plain;
        // 12 is the length of [[position]]. If the struct text lost it, find would return npos and
        // replace would throw.
        text.replace(text.find("[[position]]"), 12, "[[position, invariant]]");
        sb_text(s, text.c_str());
    } else {
        sb_text(s, k_msl_varyings_plain);
    }
    // Metal clips z to [0, w], so the first macro is fixed at 1 and the OpenGL switch is not
    // consulted.
    sb_add(s, "#define NV2A_CLIP_Z01 %d\n#define NV2A_ZREV %d\n", 1, nv2a_vsh_zrev.load(k_relaxed) ? 1 : 0);
    char text[4096];
    // A struct or define text that cannot be made marks the whole shader as not fitting, so no
    // shader without its uniforms is handed out.
    if (nv2a_uniform_msl_struct(text, sizeof text, 0) > 0)
        sb_text(s, text);
    else
        s.overflow = true;
    sb_text(s, k_msl_attr_table);
    // Reuses the buffer, whose struct text has already been appended. U is the name of the uniform
    // argument in the entry function.
    if (nv2a_uniform_msl_defines(text, sizeof text, 0, "U") > 0)
        sb_text(s, text);
    else
        s.overflow = true;
    sb_text(s, "#define nv_fog(coord) nv_fog_factor((coord), fogEnable, fogMode, fogParam)\n");
    // Each input becomes a local named as in GLSL, so the body need not know where it came from.
    for (int n = 0; n < 16; n++)
        if (inputs & (1u << n)) sb_add(s, "    float4 v%d = nv_attr(A, nv_vb, vid, %d);\n", n, n);
    sb_text(s, k_msl_locals);
}

void msl_vertex_return(sb& s) { sb_text(s, k_msl_return); }

// Expects a record filled by nv2a_vsh_decode, whose input mask decides the declarations. Bad
// arguments give 0 and leave the buffer untouched.
int nv2a_vsh_emit_glsl(const nv2a_vsh_prog* prog, char* buffer, int capacity) {
    if (!prog || !buffer || capacity <= 0) return 0;
    sb s(buffer, size_t(capacity));
    glsl_vertex_head(s, prog->inputs);
    sb_text(s, "\nvoid main() {\n");
    emit_program_body(s, *prog);
    sb_text(s, "}\n");
    return sb_result(s);
}

// Writes no braces of its own, since the head opens the function and the return text closes it.
int nv2a_vsh_emit_msl(const nv2a_vsh_prog* prog, char* buffer, int capacity) {
    if (!prog || !buffer || capacity <= 0) return 0;
    sb s(buffer, size_t(capacity));
    msl_vertex_head(s, prog->inputs);
    emit_program_body(s, *prog);
    msl_vertex_return(s);
    return sb_result(s);
}
