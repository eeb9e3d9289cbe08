// The fixed-function transform and lighting as a vertex shader, from the
// 30-byte key the program selection condenses the state into: one body for
// both languages (MSL reads the GLSL spellings through its prelude), the
// heads of the vertex-program emitters, and an epilogue of its own (the
// position is in surface pixels, its w the true clip w).
#include "render/vsh_emit.h"
#include "render/vsh_text.h"

#include <cstdio>

namespace {

// Which eye-space values the texture generations call for. The GLSL uniforms and the body both
// work from this, so what is declared and what is used stay in step.
struct needs {
    bool normal;      // tNormal: some generation is 3, 4 or 5
    bool reflection;  // tgR: some generation is 3 or 5
    bool sphere;      // tgM: some generation is 3
};

// Mode 3 sets all three flags and mode 5 the first two, so a reflection always comes with the
// normal it is computed from.
needs needs_of(const nv2a_ff_state& k) {
    needs n{};
    for (uint8_t g : k.texgen) {
        n.normal = n.normal || g == 3 || g == 4 || g == 5;
        n.reflection = n.reflection || g == 3 || g == 5;
        n.sphere = n.sphere || g == 3;
    }
    return n;
}

bool supplied(const nv2a_ff_state& k, int attribute) { return (k.attr_mask >> attribute) & 1; }

// The attributes the body reads: the supplied ones, the position always,
// and the colours and normal the key names (so a key that names one
// without its mask bit still compiles; it then reads the attribute's
// current value).
uint16_t inputs_of(const nv2a_ff_state& k) {
    // Bit 0 is the position, 2 the normal, 3 and 4 the two colours. Fog (5) and texture
    // coordinates (9-12) need no forcing, because the body checks their mask bits before it names
    // them.
    uint16_t in = uint16_t(k.attr_mask | 1);
    if (k.diffuse) in |= 1u << 3;
    if (k.specular) in |= 1u << 4;
    if (k.normal) in |= 1u << 2;
    return in;
}

// "dot(v, rows[0]), ..." for four rows starting at `first`.
void rows4(sb& s, const char* v, const char* rows, int first) {
    // The text of v is repeated four times, so callers pass a plain variable name.
    sb_add(s, "vec4(dot(%s, %s[%d]), dot(%s, %s[%d]), dot(%s, %s[%d]), dot(%s, %s[%d]))", v, rows, first, v, rows,
           first + 1, v, rows, first + 2, v, rows, first + 3);
}

// Declares for GLSL the uniforms that the common prelude lacks; the MSL path does not call it.
// Lighting needs both matrices anyway, so the finer choice is made only in the other branch, which
// also avoids declaring either twice.
void glsl_uniforms(sb& s, const nv2a_ff_state& k, const needs& n) {
    const bool fog_eye = k.fog_gen >= 1 && k.fog_gen <= 3;
    if (k.lighting) {
        sb_text(s,
                "uniform vec4 ffMV[4];\n"
                "uniform vec4 ffIMV[4];\n"
                "uniform vec3 ltSceneAmb;\n"
                "uniform vec3 ltMatEm;\n"
                "uniform float ltMatAlpha;\n"
                "uniform vec3 ltAmb[8];\n"
                "uniform vec3 ltDif[8];\n"
                "uniform vec3 ltSpc[8];\n"
                "uniform vec3 ltDir[8];\n"
                "uniform vec3 ltHalf[8];\n"
                "uniform vec3 ltPos[8];\n"
                "uniform vec3 ltAtt[8];\n"
                "uniform float ltRange[8];\n"
                "uniform vec4 ltSpotDir[8];\n"
                "uniform vec4 ltEye;\n"
                "uniform float ltSpecPow;\n");
    } else {
        if (fog_eye || n.reflection) sb_text(s, "uniform vec4 ffMV[4];\n");
        if (n.normal) sb_text(s, "uniform vec4 ffIMV[4];\n");
    }
    sb_text(s,
            "uniform vec4 ffMat[4];\n"
            "uniform vec4 ffVpOff;\n"
            "uniform float litAmbient;\n"
            "uniform vec4 ffTexMat[16];\n");
}

const char* const k_light_kinds[4] = {"off", "infinite", "local", "spot"};

// Colour-material sources: ambient and emission, the diffuse and specular
// factors, and the diffuse alpha.
const char* colour_source(unsigned code) { return code == 1 ? "inD.rgb" : code == 2 ? "inS.rgb" : "ltSceneAmb"; }
// Codes 0 and 3 give a factor of one, which leaves the light's own colour unchanged.
const char* factor_source(unsigned code) { return code == 1 ? "inD.rgb" : code == 2 ? "inS.rgb" : "vec3(1.0)"; }
const char* alpha_source(unsigned code) { return code == 1 ? "inD.a" : code == 2 ? "inS.a" : "ltMatAlpha"; }

// Declares nrm and tNormal, so it may run only once per shader: from lighting, or from ff_body
// when lighting is off. The w of 0 keeps any translation in the matrix away from the normal.
// Without a normal in the key, +z is used.
void normal_source(sb& s, const nv2a_ff_state& k, bool normalise) {
    sb_add(s, "    vec3 nrm = %s;\n", k.normal ? "v2.xyz" : "vec3(0.0, 0.0, 1.0)");
    sb_text(s,
            "    vec3 tNormal = vec3(dot(vec4(nrm, 0.0), ffIMV[0]), dot(vec4(nrm, 0.0), ffIMV[1]), dot(vec4(nrm, "
            "0.0), ffIMV[2]));\n");
    if (normalise) sb_text(s, "    tNormal = normalize(tNormal);\n");
}

// Writes the lighting in eye space. oD0 collects ambient and diffuse light and oD1 specular light,
// each light adding to both inside a block of its own, so that names such as att and VP can
// repeat. tPosition and tNormal stay visible afterwards for texture generation.
void lighting(sb& s, const nv2a_ff_state& k) {
    // Four two-bit codes: bits 0-1 pick the colour that is added, 2-3 the one multiplied by
    // ltMatEm, 4-5 the diffuse factor and alpha, 6-7 the specular factor. So 0x10 takes diffuse
    // factor and alpha from inD and leaves the rest at their defaults.
    const unsigned cm = k.color_material;
    const bool local_viewer = k.light_flags & 2;
    sb_add(s, "    vec4 inD = %s;\n", k.diffuse ? "v3" : "vec4(1.0)");
    sb_add(s, "    vec4 inS = %s;\n", k.specular ? "v4" : "vec4(0.0)");
    sb_text(s, "    vec4 tPosition = ");
    rows4(s, "v0", "ffMV", 0);
    sb_text(s, ";\n");
    normal_source(s, k, k.light_flags & 8);
    // The direction from the vertex to the eye; both points are divided by their w before they are
    // subtracted.
    if (local_viewer) sb_text(s, "    vec3 VPeye = normalize(ltEye.xyz / ltEye.w - tPosition.xyz / tPosition.w);\n");
    sb_add(s, "    oD0 = vec4(%s, %s);\n", colour_source((cm >> 2) & 3), alpha_source((cm >> 4) & 3));
    sb_text(s, "    oD0.rgb *= ltMatEm;\n");
    sb_add(s, "    oD0.rgb += %s;\n", colour_source(cm & 3));
    sb_text(s, "    oD1 = vec4(0.0, 0.0, 0.0, inS.a);\n");
    const char* diffuse_factor = factor_source((cm >> 4) & 3);
    const char* specular_factor = factor_source((cm >> 6) & 3);
    for (int i = 0; i < 8; i++) {
        // Two bits per light, light 0 lowest: 0x0D makes light 0 infinite (1) and light 1 a spot
        // (3).
        const unsigned kind = (k.light_kinds >> (2 * i)) & 3;
        if (kind == 0) continue;
        sb_add(s, "    // light %d, %s\n    {\n", i, k_light_kinds[kind]);
        // Every light starts from nothing: a light out of range adds nothing.
        sb_text(s, "        float att = 0.0, nDotVP = 0.0, nDotHV = 0.0;\n");
        // An infinite light has no distance, so its attenuation stays 1. Only a local viewer needs
        // a half vector per vertex; otherwise one per light comes in as a uniform.
        if (kind == 1) {
            sb_add(s, "        att = 1.0;\n        vec3 L = normalize(ltDir[%d]);\n", i);
            sb_text(s, "        nDotVP = max(0.0, dot(tNormal, L));\n");
            if (local_viewer)
                sb_text(s, "        nDotHV = max(0.0, dot(tNormal, normalize(L + VPeye)));\n");
            else
                sb_add(s, "        nDotHV = max(0.0, dot(tNormal, ltHalf[%d]));\n", i);
        } else {
            sb_add(s, "        vec3 VP = ltPos[%d] - tPosition.xyz / tPosition.w;\n", i);
            // The distance is taken before VP is normalised, since range and attenuation need the
            // real length. With factors 1, 0, 0.25 and d = 2, att is 1 / (1 + 0 + 1) = 0.5.
            sb_text(s, "        float d = length(VP);\n");
            sb_add(s, "        if (d <= ltRange[%d]) {\n", i);
            sb_text(s, "            VP = normalize(VP);\n");
            sb_add(s, "            att = 1.0 / (ltAtt[%d].x + ltAtt[%d].y * d + ltAtt[%d].z * d * d);\n", i, i, i);
            sb_add(s, "            vec3 hv = %s;\n", local_viewer ? "normalize(VP + VPeye)" : "normalize(VP)");
            sb_text(s,
                    "            nDotVP = max(0.0, dot(tNormal, VP));\n"
                    "            nDotHV = max(0.0, dot(tNormal, hv));\n");
            if (kind == 3) {
                // The length and w of sd encode both cone angles. With length 4 and w -2 the outer
                // cosine is 0.5 and the inner 0.75; at rho 0.625 the factor is 4 * 0.625 - 2 =
                // 0.5, halfway. Inside the inner cone att stays as it was.
                sb_add(s, "            vec4 sd = ltSpotDir[%d];\n", i);
                sb_text(s,
                        "            float invScale = 1.0 / length(sd.xyz);\n"
                        "            float cosHalfPhi = -invScale * sd.w;\n"
                        "            float cosHalfTheta = invScale + cosHalfPhi;\n"
                        "            float sdDotVP = dot(sd.xyz, VP);\n"
                        "            float rho = invScale * sdDotVP;\n"
                        "            if (rho <= cosHalfPhi) att = 0.0;\n"
                        "            else if (rho <= cosHalfTheta) att *= sdDotVP + sd.w;\n");
            }
            sb_text(s, "        }\n");
        }
        // A surface turned away from the light gets no highlight, and pow is never called with a
        // base of zero or less.
        sb_text(s, "        float pf = (nDotVP == 0.0 || nDotHV <= 0.0) ? 0.0 : pow(nDotHV, ltSpecPow);\n");
        sb_add(s, "        oD0.rgb += ltAmb[%d] * att;\n", i);
        sb_add(s, "        oD0.rgb += %s * ltDif[%d] * (att * nDotVP);\n", diffuse_factor, i);
        sb_add(s, "        oD1.rgb += %s * ltSpc[%d] * (att * pf);\n", specular_factor, i);
        sb_text(s, "    }\n");
    }
    // Three outcomes: specular light is added to oD0 and oD1 passes the input colour on, it stays
    // separate in oD1, or it is dropped. The sum must come before the clamp, or each part would be
    // cut off by itself.
    const bool specular_on = k.light_flags & 4, separate = k.light_flags & 1;
    if (specular_on && !separate)
        sb_text(s, "    oD0.rgb += oD1.rgb;\n    oD1 = inS;\n");
    else if (!specular_on)
        sb_text(s, "    oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
    sb_text(s, "    oD0 = clamp(oD0, 0.0, 1.0);\n    oD1 = clamp(oD1, 0.0, 1.0);\n");
}

// Writes one stage's coordinates: generated, copied from attribute 9 + i, or zero when there is
// neither. The texture matrix applies to the first two only.
void texture_stage(sb& s, const nv2a_ff_state& k, int i) {
    const uint8_t* g = k.texgen + 4 * i;
    const bool generated = g[0] || g[1] || g[2] || g[3];
    const bool present = supplied(k, 9 + i), matrix = (k.texmat_enable >> i) & 1;
    auto apply_matrix = [&](const char* v) {
        // The matrix may read the same oT it assigns, because all four dot products are evaluated
        // before the assignment. Stage i uses rows 4 * i to 4 * i + 3.
        sb_add(s, "    oT%d = ", i);
        rows4(s, v, "ffTexMat", 4 * i);
        sb_text(s, ";\n");
    };
    if (generated) {
        sb_add(s, "    // stage %d, %s\n", i, present ? "partly generated" : "generated");
        // Components without a generation keep these starting values, so they must be written
        // before the loop.
        if (present)
            sb_add(s, "    oT%d = v%d;\n", i, 9 + i);
        else
            sb_add(s, "    oT%d = vec4(0.0, 0.0, 0.0, 1.0);\n", i);
        static const char k_comp[4] = {'x', 'y', 'z', 'w'};
        for (int c = 0; c < 3; c++) {  // q is never generated
            const uint8_t mode = g[c];
            const char x = k_comp[c];
            // The sphere map yields only x and y; mode 3 on the third component leaves it as it
            // was.
            if (mode == 3 && c < 2)
                sb_add(s, "    oT%d.%c = tgR.%c * tgM + 0.5;\n", i, x, x);
            else if (mode == 4)
                sb_add(s, "    oT%d.%c = tNormal.%c;\n", i, x, x);
            else if (mode == 5)
                sb_add(s, "    oT%d.%c = tgR.%c;\n", i, x, x);
        }
        if (matrix) {
            char v[8];
            snprintf(v, sizeof v, "oT%d", i);
            apply_matrix(v);
        }
    } else if (!present) {
        sb_add(s, "    oT%d = vec4(0.0);\n", i);
    } else if (matrix) {
        char v[8];
        snprintf(v, sizeof v, "v%d", 9 + i);
        apply_matrix(v);
    } else {
        sb_add(s, "    oT%d = v%d;\n", i, 9 + i);
    }
}

// Puts the fog coordinate into oFog.x, which the epilogue turns into the factor. Modes 1 to 3
// measure in eye space, by distance or by plane, and only they declare fogEye; glsl_uniforms uses
// the same range to declare ffMV.
void fog(sb& s, const nv2a_ff_state& k) {
    const uint8_t gen = k.fog_gen;
    if (gen >= 1 && gen <= 3) {
        sb_text(s, "    vec4 fogEye = ");
        rows4(s, "v0", "ffMV", 0);
        sb_text(s, ";\n");
    }
    switch (gen) {
    // Mode 0 takes the coordinate from the specular alpha, and from nothing when the key names no
    // specular colour.
    case 0: sb_add(s, "    oFog.x = %s;\n", k.specular ? "clamp(v4.a, 0.0, 1.0)" : "0.0"); break;
    case 1: sb_text(s, "    oFog.x = length(fogEye.xyz);\n"); break;
    case 2: sb_text(s, "    oFog.x = dot(fogPlane.xyz, fogEye.xyz) + fogPlane.w;\n"); break;
    case 3: sb_text(s, "    oFog.x = abs(dot(fogPlane.xyz, fogEye.xyz) + fogPlane.w);\n"); break;
    case 6: sb_add(s, "    oFog.x = %s;\n", supplied(k, 5) ? "v5.x" : "0.0"); break;
    default: sb_text(s, "    oFog.x = 0.0;\n"); break;
    }
    sb_text(s, "    oFogC = 1.0;\n");
}

const char k_ff_epilogue[] =
    "    vec4 ndc;\n"
    "    ndc.x = (oPos.x - wideShift) * 2.0 / vpSurface.x - 1.0;\n"
    "    ndc.y = 1.0 - oPos.y * 2.0 / vpSurface.y;\n"
    "    if (zClip.y > zClip.x) ndc.z = (oPos.z - zClip.x) / (zClip.y - zClip.x);\n"
    "    else ndc.z = (oPos.z - vpOff.z) / (vpScale.z != 0.0 ? vpScale.z : 1.0);\n"
    "#if !NV2A_CLIP_Z01\n"
    "    ndc.z = 2.0 * ndc.z - 1.0;\n"
    "#endif\n"
    "    ndc.w = oPos.w;\n"
    "#if NV2A_ZREV\n"
    "    gl_Position = vec4(ndc.xy * ndc.w, dot(v0, zRev), ndc.w);\n"
    "#else\n"
    "    gl_Position = vec4(ndc.xyz * ndc.w, ndc.w);\n"
    "#endif\n"
    "    oFogC = nv_fog(oFog.x);\n"
    "    gl_PointSize = max(oPts.x, 1.0);\n";

// Writes the statements of the shader in an order the names depend on: position, colours,
// eye-space vectors, texture stages, fog, epilogue. The division uses nv_away0, so a p.w of 0
// becomes about 5.4e-20 and rhw stays finite.
void ff_body(sb& s, const nv2a_ff_state& k) {
    const needs n = needs_of(k);
    sb_text(s, "    vec4 oPos, oFog = vec4(0.0), oPts = vec4(1.0);\n    vec4 p = ");
    rows4(s, "v0", "ffMat", 0);
    sb_text(s,
            ";\n"
            "    float w = nv_away0(p.w);\n"
            "    float rhw = 1.0 / w;\n"
            "    oPos.xy = p.xy * rhw + ffVpOff.xy;\n"
            "    oPos.z = p.z * rhw;\n"
            "    oPos.w = w;\n");
    if (k.lighting) {
        lighting(s, k);
    } else {
        sb_add(s, "    oD0 = %s;\n", k.diffuse ? "v3" : "vec4(1.0)");
        sb_add(s, "    oD1 = %s;\n", k.specular ? "v4" : "vec4(0.0)");
    }
    if (n.normal || n.reflection) {
        // With lighting on, tPosition and tNormal already exist and must not be declared again.
        // Here the key's texgen_normalise decides about unit length, not the lighting flag.
        if (!k.lighting) {
            if (n.reflection) {
                sb_text(s, "    vec4 tPosition = ");
                rows4(s, "v0", "ffMV", 0);
                sb_text(s, ";\n");
            }
            if (n.normal) normal_source(s, k, k.texgen_normalise != 0);
        }
        if (n.reflection) sb_text(s, "    vec3 tgR = reflect(normalize(tPosition.xyz), tNormal);\n");
        // Scales the reflection for the sphere map. For tgR = (0, 0, 1) the length is 2 and tgM
        // 0.25, and texture_stage's added 0.5 puts x and y at 0.5, the middle of the map.
        if (n.sphere) sb_text(s, "    float tgM = 1.0 / (2.0 * length(tgR + vec3(0.0, 0.0, 1.0)));\n");
    }
    for (int i = 0; i < 4; i++) texture_stage(s, k, i);
    fog(s, k);
    sb_text(s, k_ff_epilogue);
}

// Both languages share the checks and the body. GLSL places its extra uniforms between the head
// and main, while in MSL the head supplies them and opens the function.
int emit_ff(const nv2a_ff_state* key, char* buffer, int capacity, bool msl) {
    if (!key || !buffer || capacity <= 0) return 0;
    sb s(buffer, size_t(capacity));
    if (msl) {
        msl_vertex_head(s, inputs_of(*key));
        ff_body(s, *key);
        msl_vertex_return(s);
    } else {
        glsl_vertex_head(s, inputs_of(*key));
        glsl_uniforms(s, *key, needs_of(*key));
        sb_text(s, "void main() {\n");
        ff_body(s, *key);
        sb_text(s, "}\n");
    }
    return sb_result(s);
}

}  // namespace

int nv2a_vsh_emit_ff_glsl(const nv2a_ff_state* key, char* buffer, int capacity) {
    return emit_ff(key, buffer, capacity, false);
}
int nv2a_vsh_emit_ff_msl(const nv2a_ff_state* key, char* buffer, int capacity) {
    return emit_ff(key, buffer, capacity, true);
}
