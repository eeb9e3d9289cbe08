// The fixed-function vertex shader: a sweep of keys whose texts must link on
// Mesa, the uniforms a key declares, and numbers by transform feedback for
// lighting (a missing normal, a light beyond its range, the specular
// choices, lit colours clamped, a diffuse colour given as a constant),
// texture-coordinate generation and the fog distance.
#include "render/vsh_emit.h"
#include "tests/render/shader_sweeps.h"
#include "tests/support/child.h"
#include "tests/support/gl_shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using shader_sweeps::key_of;

// The emitter's positive return value is taken as the text's length. On zero or less the test is
// marked failed and an empty string comes back; EXPECT is used because gtest's ASSERT macros can't
// return from a function that has a result.
std::string glsl(const nv2a_ff_state& k) {
    std::vector<char> text(98304);
    const int n = nv2a_vsh_emit_ff_glsl(&k, text.data(), int(text.size()));
    EXPECT_GT(n, 0);
    return std::string(text.data(), size_t(n > 0 ? n : 0));
}

// GLSL is compiled and linked here, while the Metal text is just checked to be emitted into the
// buffer with a positive length. EXPECT keeps the sweep going after a bad key, and the index in
// the message tells which one it was.
TEST(VshFixedFunction, EveryKeyLinksOnMesa) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    // An empty reason means the context came up. ASSERT leaves the test before any GL call would
    // run without one.
    ASSERT_EQ(gl.failure(), "");
    const std::vector<nv2a_ff_state> keys = shader_sweeps::ff_keys();
    std::vector<char> msl(98304);
    for (size_t i = 0; i < keys.size(); i++) {
        std::string error;
        const GLuint p = vlyn_test::link_program(glsl(keys[i]), &error);
        EXPECT_NE(p, 0u) << "key " << i << ": " << error;
        // A failed link gives 0, which glDeleteProgram ignores, so no check is needed before the
        // next key.
        glDeleteProgram(p);
        EXPECT_GT(nv2a_vsh_emit_ff_msl(&keys[i], msl.data(), int(msl.size())), 0) << i;
    }
}

// Works on the emitted text alone, so it needs neither a GL context nor a process of its own.
TEST(VshFixedFunction, OnlyTheUniformsTheKeyNeeds) {
    const char* const lighting[] = {"ltAmb",     "ltDif",      "ltSpc",   "ltDir",     "ltHalf",
                                    "ltPos",     "ltAtt",      "ltRange", "ltSpotDir", "ltEye",
                                    "ltSpecPow", "ltSceneAmb", "ltMatEm", "ltMatAlpha"};
    // Bits 0 and 2 of the mask stand for the inputs v0 and v2, the position and the normal.
    nv2a_ff_state k = key_of(0x0005);
    k.normal = 1;
    const std::string off = glsl(k);
    k.lighting = 1;
    // One light of kind 1 is enough to bring in the whole block: ltPos and ltSpotDir must be there
    // too, though this kind is lit without regard to range or cone.
    k.light_kinds = 1;
    const std::string on = glsl(k);
    for (const char* name : lighting) {
        // The unlit text may not hold the bare name anywhere, neither declared nor used. The lit
        // text is searched with a leading space, so that the name must begin a word.
        EXPECT_EQ(off.find(name), std::string::npos) << name;
        EXPECT_NE(on.find(std::string(" ") + name), std::string::npos) << name;
    }
    EXPECT_EQ(off.find("ffMV"), std::string::npos) << "no fog eye, no reflection";
    k.lighting = 0;
    k.texgen[0] = 4;  // the normal map needs the inverse model-view only
    const std::string normal_map = glsl(k);
    EXPECT_NE(normal_map.find("uniform vec4 ffIMV[4];"), std::string::npos);
    EXPECT_EQ(normal_map.find("uniform vec4 ffMV[4];"), std::string::npos);
    // Keys differing in their lights differ in text; the same key twice is the same text.
    EXPECT_EQ(glsl(k), normal_map);
}

// The draw's uniforms: identity matrices, a 640 x 480 surface, fog as the
// distance itself (linear with parameters (1, 1)), and the lights below.
struct lights {
    // With normal and direction both (0, 0, 1) the diffuse factor is 1, so the lit colour is
    // ambient plus diffuse: (0.6, 0.35, 0.1).
    float amb[3] = {0.1f, 0.1f, 0.1f}, dif[3] = {0.5f, 0.25f, 0.0f}, spc[3] = {0.2f, 0.2f, 0.2f};
    // The position is 10 from a vertex at the origin: out of reach for the default range of 5,
    // within reach for 20. Attenuation (1, 0, 0) is a constant 1, so distance doesn't dim the
    // light.
    float dir[3] = {0, 0, 1}, half[3] = {0, 0, 1}, pos[3] = {0, 0, 10}, att[3] = {1, 0, 0};
    float range = 5, mat_alpha = 0.5f, specular_pow = 1;
    float tex0[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // At the vertex (3, 4, 0, 1) this plane gives -2, so the fog 3 row's 2 shows that the absolute
    // value is taken.
    float plane[4] = {0, 0, 1, -2};
    float spot[4] = {0, 0, 1, -0.5f};  // towards the vertex: cos of half the cone 0.5
    // glUniform calls write to the program in use, so p must be current when this runs. ltEye and
    // ltSceneAmb are not set here; a GL uniform starts at zero.
    void operator()(GLuint p) const {
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // A name the program doesn't have gives location -1, which glUniform ignores. That lets
        // one setter serve keys that declare different uniforms.
        auto u = [&](const char* name) { return glGetUniformLocation(p, name); };
        glUniform4fv(u("ffMat"), 4, identity);
        glUniform4fv(u("ffMV"), 4, identity);
        glUniform4fv(u("ffIMV"), 4, identity);
        glUniform4fv(u("ffTexMat"), 4, tex0);
        glUniform2f(u("vpSurface"), 640, 480);
        glUniform2f(u("zClip"), 0, 1);
        glUniform3f(u("ltMatEm"), 1, 1, 1);
        glUniform1f(u("ltMatAlpha"), mat_alpha);
        glUniform3fv(u("ltAmb"), 1, amb);
        glUniform3fv(u("ltDif"), 1, dif);
        glUniform3fv(u("ltSpc"), 1, spc);
        glUniform3fv(u("ltDir"), 1, dir);
        glUniform3fv(u("ltHalf"), 1, half);
        glUniform3fv(u("ltPos"), 1, pos);
        glUniform3fv(u("ltAtt"), 1, att);
        glUniform1f(u("ltRange"), range);
        glUniform4fv(u("ltSpotDir"), 1, spot);
        glUniform1f(u("ltSpecPow"), specular_pow);
        glUniform1i(u("fogEnable"), 1);
        glUniform1i(u("fogMode"), 0);
        glUniform2f(u("fogParam"), 1, 1);
        glUniform4fv(u("fogPlane"), 1, plane);
    }
};

// Rows are filled by position, so the field order matters. An empty {} for l takes the default
// lights, and v3 stands last so that most rows can leave it out.
struct ff_row {
    const char* what;
    nv2a_ff_state key;
    float v0[4], v2[4], v4[4];
    lights l;
    float d0[4], d1[4], t0[4], fog;
    float v3[4] = {};  // the diffuse colour, given as the attribute's constant like every input here
};

// Mask 0x0001 supplies the position alone, so the shader must fall back to the normal (0, 0, 1).
// In the rows below, flags 4 adds the specular colour to oD0, 5 puts it in oD1, and 0 drops it and
// leaves oD1's alpha at 1.
nv2a_ff_state lit(uint16_t kinds, uint8_t flags) {
    nv2a_ff_state k = key_of(0x0001);
    k.lighting = 1;
    k.light_kinds = kinds;
    k.light_flags = flags;
    return k;
}

TEST(VshFixedFunction, NumbersByFeedback) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    lights near_light;
    near_light.range = 20;
    // Copied from near_light so that range can't be what darkens it: the cone term is -1 - 0.5 =
    // -1.5, which must count as 0. Ambient goes too, but the material's alpha of 0.5 stays.
    lights spot_away = near_light;
    spot_away.spot[2] = -1;
    nv2a_ff_state normal_map = key_of(0x0005);
    normal_map.normal = 1;
    normal_map.texgen[0] = 4;  // s: the normal's x
    normal_map.texgen[2] = 3;  // r: sphere mode is no mode for r
    normal_map.texgen[3] = 4;  // q is never generated
    nv2a_ff_state sphere = key_of(0x0005);
    sphere.normal = 1;
    // Worked through for vertex (0, 0, -1) and normal (0.6, 0, 0.8): the reflection is (0.96, 0,
    // 0.28), twice the length of (0.96, 0, 1.28) is 3.2, so s = 0.96 / 3.2 + 0.5 = 0.8 and t =
    // 0.5.
    sphere.texgen[0] = sphere.texgen[1] = 3;
    nv2a_ff_state sphere_matrix = sphere;
    sphere_matrix.texmat_enable = 1;
    lights doubled;
    // Scales s alone: the generated 0.8 becomes 1.6, which shows that the matrix is applied after
    // generation.
    doubled.tex0[0] = 2;
    nv2a_ff_state fog6 = key_of(0x0001), fog0 = key_of(0x0011), fog1 = key_of(0x0001), fog3 = key_of(0x0001);
    fog6.fog_gen = 6;
    fog0.fog_gen = 0;
    // Goes with bit 4 of the mask, the input v4. Its alpha of 1.5 reaches oD1 unchanged, while the
    // fog made from it is clamped to 1.
    fog0.specular = 1;
    fog1.fog_gen = 1;
    fog3.fog_gen = 3;
    // A diffuse colour the draw gives as a constant: the key names it, its
    // mask bit is clear.
    nv2a_ff_state constant_diffuse = key_of(0x0001);
    constant_diffuse.diffuse = 1;
    nv2a_ff_state constant_diffuse_lit = lit(1, 0);
    constant_diffuse_lit.diffuse = 1;
    // Red becomes 0.1 + 0.5 x 0.25 = 0.225, and alpha is the colour's 0.125 in place of the
    // material's 0.5.
    constant_diffuse_lit.color_material = 0x10;  // the diffuse factor and alpha from the diffuse colour
    lights bright;
    // Red sums to 1.6 and must come out as 1. The specular values cover both ends, 1.5 to 1 and
    // -0.5 to 0.
    bright.dif[0] = 1.5f;
    bright.spc[1] = 1.5f;
    bright.spc[2] = -0.5f;
    bright.mat_alpha = 1.5f;
    const ff_row rows[] = {
        {"lit without a normal: (0, 0, 1)",
         lit(1, 0),
         {320, 240, 0, 1},
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {},
         {0.6f, 0.35f, 0.1f, 0.5f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0},
        {"a local light beyond its range adds nothing",
         lit(2, 0),
         {0, 0, 0, 1},
         {},
         {},
         {},
         {0, 0, 0, 0.5f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0},
        {"a local light within its range",
         lit(2, 0),
         {0, 0, 0, 1},
         {},
         {},
         near_light,
         {0.6f, 0.35f, 0.1f, 0.5f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0},
        {"a spot inside its cone: att x (sd.VP + sd.w)",
         lit(3, 0),
         {0, 0, 0, 1},
         {},
         {},
         near_light,
         {0.3f, 0.175f, 0.05f, 0.5f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0},
        {"a spot pointing away",
         lit(3, 0),
         {0, 0, 0, 1},
         {},
         {},
         spot_away,
         {0, 0, 0, 0.5f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0},
        {"specular added",
         lit(1, 4),
         {320, 240, 0, 1},
         {},
         {},
         {},
         {0.8f, 0.55f, 0.3f, 0.5f},
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         0},
        {"specular kept apart",
         lit(1, 5),
         {320, 240, 0, 1},
         {},
         {},
         {},
         {0.6f, 0.35f, 0.1f, 0.5f},
         {0.2f, 0.2f, 0.2f, 0},
         {0, 0, 0, 0},
         0},
        {"generated s from the normal, r and q left",
         normal_map,
         {320, 240, 0, 1},
         {0.6f, 0.8f, 0, 0},
         {},
         {},
         {1, 1, 1, 1},
         {0, 0, 0, 0},
         {0.6f, 0, 0, 1},
         0},
        {"the sphere map",
         sphere,
         {0, 0, -1, 1},
         {0.6f, 0, 0.8f, 0},
         {},
         {},
         {1, 1, 1, 1},
         {0, 0, 0, 0},
         {0.8f, 0.5f, 0, 1},
         0},
        {"the texture matrix after generation",
         sphere_matrix,
         {0, 0, -1, 1},
         {0.6f, 0, 0.8f, 0},
         {},
         doubled,
         {1, 1, 1, 1},
         {0, 0, 0, 0},
         {1.6f, 0.5f, 0, 1},
         0},
        {"lit: both colours clamped to 0..1",
         lit(1, 5),
         {320, 240, 0, 1},
         {},
         {},
         bright,
         {1, 0.35f, 0.1f, 1},
         {0.2f, 1, 0, 0},
         {0, 0, 0, 0},
         0},
        {"a constant diffuse colour, unlit",
         constant_diffuse,
         {320, 240, 0, 1},
         {},
         {},
         {},
         {0.25f, 0.5f, 0.75f, 0.125f},
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         0,
         {0.25f, 0.5f, 0.75f, 0.125f}},
        {"a constant diffuse colour as the lit diffuse factor",
         constant_diffuse_lit,
         {320, 240, 0, 1},
         {},
         {},
         {},
         {0.225f, 0.225f, 0.1f, 0.125f},
         {0, 0, 0, 1},
         {0, 0, 0, 0},
         0,
         {0.25f, 0.5f, 0.75f, 0.125f}},
        {"fog 6 without its attribute", fog6, {3, 4, 0, 1}, {}, {}, {}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"fog 0: the specular alpha, clamped",
         fog0,
         {3, 4, 0, 1},
         {},
         {0, 0, 0, 1.5f},
         {},
         {1, 1, 1, 1},
         {0, 0, 0, 1.5f},
         {0, 0, 0, 0},
         1},
        {"fog 1: the eye distance", fog1, {3, 4, 0, 1}, {}, {}, {}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 5},
        {"fog 3: the absolute planar distance",
         fog3,
         {3, 4, 0, 1},
         {},
         {},
         {},
         {1, 1, 1, 1},
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         2},
    };
    for (const ff_row& r : rows) {
        // Cleared for each row, so nothing carries over from the one before.
        float in[16][4] = {}, c[192][4] = {};
        memcpy(in[0], r.v0, sizeof r.v0);
        memcpy(in[2], r.v2, sizeof r.v2);
        // Copied even for keys that don't name a diffuse colour. Those unlit rows expect white
        // although v3 is zero, so reading it by mistake would show.
        memcpy(in[3], r.v3, sizeof r.v3);
        memcpy(in[4], r.v4, sizeof r.v4);
        std::string error;
        // The order of the names fixes the layout of the result: oD0 at 0, oD1 at 4, oT0 at 8 and
        // the single fog value at 12, 13 floats in all.
        const std::vector<float> out =
            vlyn_test::feedback(glsl(r.key), in, c, r.l, &error, {"oD0", "oD1", "oT0", "oFogC"});
        // Must stop the test, since the checks below index the vector directly and a failed run
        // may give fewer values.
        ASSERT_EQ(out.size(), 13u) << r.what << ": " << error;
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(out[size_t(i)], r.d0[i], 1e-5) << r.what << " oD0." << i;
            EXPECT_NEAR(out[4 + size_t(i)], r.d1[i], 1e-5) << r.what << " oD1." << i;
            EXPECT_NEAR(out[8 + size_t(i)], r.t0[i], 1e-5) << r.what << " oT0." << i;
        }
        EXPECT_NEAR(out[12], r.fog, 1e-5) << r.what << " fog";
    }
}

}  // namespace
