// SMAA's pass texts and lookup images: the shader text and tables the build
// makes (make_smaa_tables), the passes' mains in GLSL and the MSL prelude
// and entry functions; or whatever a test handed over.
#include "render/smaa_sources.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The extern is needed: a const at namespace scope would otherwise have internal linkage and not
// meet the tables' definitions.
extern const uint8_t areaTexBytes[k_nv2a_smaa_area_bytes];
extern const uint8_t searchTexBytes[k_nv2a_smaa_search_bytes];

namespace {

// Null means the built-in texts and tables. Only the pointer is kept, so what a caller hands over
// must stay alive and unchanged while a getter may still read it.
std::atomic<const nv2a_smaa_given*> s_given{nullptr};

// GLSL wants #version ahead of everything but comments and white space, so this is the first piece
// joined.
constexpr const char* k_version = "#version 330 core\n";
// Compiles only the library's pixel functions; the vertex header differs just in swapping the two
// INCLUDE flags. smaaRt has to hold 1/width, 1/height, width, height, the order the MSL metrics
// use.
constexpr const char* k_fragment_header =
    "#define SMAA_GLSL_3 1\n#define SMAA_PRESET_HIGH 1\n#define SMAA_INCLUDE_VS 0\n#define SMAA_INCLUDE_PS 1\n"
    "uniform vec4 smaaRt;\n#define SMAA_RT_METRICS smaaRt\n";
constexpr const char* k_vertex_header =
    "#define SMAA_GLSL_3 1\n#define SMAA_PRESET_HIGH 1\n#define SMAA_INCLUDE_VS 1\n#define SMAA_INCLUDE_PS 0\n"
    "uniform vec4 smaaRt;\n#define SMAA_RT_METRICS smaaRt\n";

// The vertex mains make a full-screen triangle from the vertex index.
#define SMAA_TRIANGLE                                                             \
    "    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n" \
    "    smaaUv = p;\n"                                                           \
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"

// Indexed by pass: 0 edges, 1 blending weights, 2 the final blend; glsl_fs keeps the same order.
// Vertex ids 0, 1, 2 give p = (0,0), (2,0), (0,2) and positions (-1,-1), (3,-1), (-1,3), so one
// triangle covers the screen and p runs from 0 to 1 across the visible part. The outputs meet the
// fragment inputs by name, so a rename has to be made on both sides.
constexpr const char* glsl_vs[3] = {
    "out vec2 smaaUv;\nout vec4 smaaO0;\nout vec4 smaaO1;\nout vec4 smaaO2;\n"
    "void main() {\n" SMAA_TRIANGLE
    "    vec4 o[3];\n"
    "    SMAAEdgeDetectionVS(p, o);\n"
    "    smaaO0 = o[0];\n    smaaO1 = o[1];\n    smaaO2 = o[2];\n"
    "}\n",
    "out vec2 smaaUv;\nout vec2 smaaPix;\nout vec4 smaaO0;\nout vec4 smaaO1;\nout vec4 smaaO2;\n"
    "void main() {\n" SMAA_TRIANGLE
    "    vec4 o[3];\n"
    "    SMAABlendingWeightCalculationVS(p, smaaPix, o);\n"
    "    smaaO0 = o[0];\n    smaaO1 = o[1];\n    smaaO2 = o[2];\n"
    "}\n",
    "out vec2 smaaUv;\nout vec4 smaaO0;\n"
    "void main() {\n" SMAA_TRIANGLE
    "    SMAANeighborhoodBlendingVS(p, smaaO0);\n"
    "}\n",
};
#undef SMAA_TRIANGLE

// The offsets travel as separate varyings and are put back into the array the library functions
// take. Edge detection yields two components, hence the zeros for z and w. The zero vec4 in the
// weight pass is the subsample indices argument, which is zero for plain SMAA 1x.
constexpr const char* glsl_fs[3] = {
    "uniform sampler2D colorTex;\nin vec2 smaaUv;\nin vec4 smaaO0;\nin vec4 smaaO1;\nin vec4 smaaO2;\n"
    "out vec4 smaaOut;\n"
    "void main() {\n"
    "    vec4 o[3] = vec4[3](smaaO0, smaaO1, smaaO2);\n"
    "    smaaOut = vec4(SMAALumaEdgeDetectionPS(smaaUv, o, colorTex), 0.0, 0.0);\n"
    "}\n",
    "uniform sampler2D edgesTex;\nuniform sampler2D areaTex;\nuniform sampler2D searchTex;\n"
    "in vec2 smaaUv;\nin vec2 smaaPix;\nin vec4 smaaO0;\nin vec4 smaaO1;\nin vec4 smaaO2;\n"
    "out vec4 smaaOut;\n"
    "void main() {\n"
    "    vec4 o[3] = vec4[3](smaaO0, smaaO1, smaaO2);\n"
    "    smaaOut = SMAABlendingWeightCalculationPS(smaaUv, smaaPix, o, edgesTex, areaTex, searchTex, vec4(0.0));\n"
    "}\n",
    "uniform sampler2D colorTex;\nuniform sampler2D blendTex;\nin vec2 smaaUv;\nin vec4 smaaO0;\n"
    "out vec4 smaaOut;\n"
    "void main() {\n"
    "    smaaOut = SMAANeighborhoodBlendingPS(smaaUv, smaaO0, colorTex, blendTex);\n"
    "}\n",
};

}  // namespace

// SMAA_CUSTOM_SL makes the library take its texture and sampling macros from here, so this text
// has to come before it. The sampling macros all name level 0, so none depends on derivatives. mad
// pastes its arguments in without brackets: the product smaa_weight_v passes second still works,
// as a * b * n + c, but a sum there would need brackets of its own.
const char* const nv2a_smaa_msl_prelude =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "#define SMAA_CUSTOM_SL 1\n"
    "#define SMAA_PRESET_HIGH 1\n"
    "#define SMAA_INCLUDE_VS 0\n"
    "#define SMAA_INCLUDE_PS 1\n"
    "constexpr sampler smaa_lin(coord::normalized, address::clamp_to_edge, filter::linear);\n"
    "constexpr sampler smaa_pt(coord::normalized, address::clamp_to_edge, filter::nearest);\n"
    "#define SMAATexture2D(tex) texture2d<float> tex\n"
    "#define SMAATexturePass2D(tex) tex\n"
    "#define SMAASampleLevelZero(tex, coord) tex.sample(smaa_lin, coord, level(0.0))\n"
    "#define SMAASampleLevelZeroPoint(tex, coord) tex.sample(smaa_pt, coord, level(0.0))\n"
    "#define SMAASampleLevelZeroOffset(tex, coord, offset) tex.sample(smaa_lin, coord, level(0.0), offset)\n"
    "#define SMAASample(tex, coord) tex.sample(smaa_lin, coord, level(0.0))\n"
    "#define SMAASamplePoint(tex, coord) tex.sample(smaa_pt, coord, level(0.0))\n"
    "#define SMAASampleOffset(tex, coord, offset) tex.sample(smaa_lin, coord, level(0.0), offset)\n"
    "#define SMAA_FLATTEN\n"
    "#define SMAA_BRANCH\n"
    "#define mad(a, b, c) (a * b + c)\n"
    "template <typename T> inline T smaa_lerp(T a, T b, float t) { return mix(a, b, T(t)); }\n"
    "#define lerp(a, b, t) smaa_lerp(a, b, t)\n"
    "#define discard discard_fragment()\n"
    "inline float smaa_step(float edge, float x) { return step(edge, x); }\n"
    "inline float2 smaa_step(float edge, float2 x) { return step(float2(edge), x); }\n"
    "inline float2 smaa_step(float2 edge, float2 x) { return step(edge, x); }\n"
    "inline float4 smaa_step(float4 edge, float4 x) { return step(edge, x); }\n";

const char* const nv2a_smaa_msl_entry =
    "struct SmaaV {\n"
    "    float4 position [[position]];\n"
    "    float2 uv;\n"
    "    float2 pix;\n"
    "    float4 o0;\n"
    "    float4 o1;\n"
    "    float4 o2;\n"
    "};\n"
    "static SmaaV smaa_triangle(uint v) {\n"
    "    float2 p = float2(float((v << 1) & 2u), float(v & 2u));\n"
    "    SmaaV out;\n"
    "    out.position = float4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "    out.uv = float2(p.x, 1.0 - p.y);\n"
    "    out.pix = out.uv * SMAA_RT_METRICS.zw;\n"
    "    out.o0 = float4(0.0);\n"
    "    out.o1 = float4(0.0);\n"
    "    out.o2 = float4(0.0);\n"
    "    return out;\n"
    "}\n"
    "vertex SmaaV smaa_edge_v(uint v [[vertex_id]]) {\n"
    "    SmaaV out = smaa_triangle(v);\n"
    "    out.o0 = mad(SMAA_RT_METRICS.xyxy, float4(-1.0, 0.0, 0.0, -1.0), out.uv.xyxy);\n"
    "    out.o1 = mad(SMAA_RT_METRICS.xyxy, float4( 1.0, 0.0, 0.0,  1.0), out.uv.xyxy);\n"
    "    out.o2 = mad(SMAA_RT_METRICS.xyxy, float4(-2.0, 0.0, 0.0, -2.0), out.uv.xyxy);\n"
    "    return out;\n"
    "}\n"
    "vertex SmaaV smaa_weight_v(uint v [[vertex_id]]) {\n"
    "    SmaaV out = smaa_triangle(v);\n"
    "    out.o0 = mad(SMAA_RT_METRICS.xyxy, float4(-0.25, -0.125,  1.25, -0.125), out.uv.xyxy);\n"
    "    out.o1 = mad(SMAA_RT_METRICS.xyxy, float4(-0.125, -0.25, -0.125,  1.25), out.uv.xyxy);\n"
    "    out.o2 = mad(SMAA_RT_METRICS.xxyy, float4(-2.0, 2.0, -2.0, 2.0) * float(SMAA_MAX_SEARCH_STEPS), "
    "float4(out.o0.xz, out.o1.yw));\n"
    "    return out;\n"
    "}\n"
    "vertex SmaaV smaa_blend_v(uint v [[vertex_id]]) {\n"
    "    SmaaV out = smaa_triangle(v);\n"
    "    out.o0 = mad(SMAA_RT_METRICS.xyxy, float4( 1.0, 0.0, 0.0,  1.0), out.uv.xyxy);\n"
    "    return out;\n"
    "}\n"
    "fragment float4 smaa_edge_f(SmaaV in [[stage_in]], texture2d<float> colorTex [[texture(0)]]) {\n"
    "    float4 o[3] = {in.o0, in.o1, in.o2};\n"
    "    return float4(SMAALumaEdgeDetectionPS(in.uv, o, colorTex), 0.0, 0.0);\n"
    "}\n"
    "fragment float4 smaa_weight_f(SmaaV in [[stage_in]], texture2d<float> edgesTex [[texture(0)]], "
    "texture2d<float> areaTex [[texture(1)]], texture2d<float> searchTex [[texture(2)]]) {\n"
    "    float4 o[3] = {in.o0, in.o1, in.o2};\n"
    "    return SMAABlendingWeightCalculationPS(in.uv, in.pix, o, edgesTex, areaTex, searchTex, float4(0.0));\n"
    "}\n"
    "fragment float4 smaa_blend_f(SmaaV in [[stage_in]], texture2d<float> colorTex [[texture(0)]], "
    "texture2d<float> blendTex [[texture(1)]]) {\n"
    "    return SMAANeighborhoodBlendingPS(in.uv, in.o0, colorTex, blendTex);\n"
    "}\n";

// The release pairs with the getters' acquire loads: a thread that sees the pointer also sees the
// struct as it was filled before this call. Null goes back to the built-in set.
void nv2a_smaa_give(const nv2a_smaa_given* given) { s_given.store(given, std::memory_order_release); }

// The result is malloc memory for the caller to free; null when a part is missing or memory runs
// out.
char* join(const char* a, const char* b, const char* c, const char* d) {
    if (!a || !b || !c || !d) return nullptr;
    const size_t la = strlen(a), lb = strlen(b), lc = strlen(c), ld = strlen(d);
    char* out = static_cast<char*>(malloc(la + lb + lc + ld + 1));
    if (!out) return nullptr;
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc);
    // The extra byte is d's own NUL, which ends the whole string.
    memcpy(out + la + lb + lc, d, ld + 1);
    return out;
}

char* nv2a_smaa_glsl_source(int pass, int fragment) {
    // The pass is any int a caller hands over: below 0 is as unknown as
    // above 2.
    if (pass < 0 || pass > 2) return nullptr;
    // Given texts are passed on whole, with no version line or header added, and a missing one
    // gives null, not the built-in text. strdup keeps ownership as with join: the caller frees.
    if (const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire)) {
        const char* text = fragment ? g->fragment[pass] : g->vertex[pass];
        return text ? strdup(text) : nullptr;
    }
    // The defines must precede the library they configure, and the main follows it because it
    // calls its functions.
    return join(k_version, fragment ? k_fragment_header : k_vertex_header, nv2a_smaa_glsl,
                fragment ? glsl_fs[pass] : glsl_vs[pass]);
}

char* nv2a_smaa_msl_source(uint32_t width, uint32_t height) {
    // A zero size would make a reciprocal infinite, which prints as "inf" and is no number in MSL.
    if (!width || !height) return nullptr;
    char metrics[128];
    // The size is baked into the text, so a new size needs a new source. 640 by 480 gives
    // float4(0.0015625, 0.00208333333, 640.0, 480.0).
    snprintf(metrics, sizeof metrics, "#define SMAA_RT_METRICS float4(%.9g, %.9g, %u.0, %u.0)\n", 1.0 / double(width),
             1.0 / double(height), width, height);
    // The metrics go in before the library and the entry functions, which expand them. A given set
    // plays no part here.
    return join(nv2a_smaa_msl_prelude, metrics, nv2a_smaa_msl, nv2a_smaa_msl_entry);
}

// The pointer is borrowed, not a copy to free; with a given set in place its image is returned as
// it is, even when null.
const uint8_t* nv2a_smaa_area() {
    if (const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire)) return g->area;
    return areaTexBytes;
}

const uint8_t* nv2a_smaa_search() {
    if (const nv2a_smaa_given* g = s_given.load(std::memory_order_acquire)) return g->search;
    return searchTexBytes;
}
