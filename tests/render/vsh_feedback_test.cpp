// The emitted GLSL run on Mesa, its outputs captured by transform feedback:
// the programs with results worked out by hand, the position epilogue of
// every posMode and depth switch, and random programs compared with the
// interpreter. Each test makes its own context in a process of its own.
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tests/render/vsh_cases.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gl_shaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using vsh_cases::inputs_and_constants;
using vsh_cases::program;
using vsh_cases::set;

std::string glsl(const nv2a_vsh_prog& p) {
    std::vector<char> text(98304);
    const int n = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
    EXPECT_GT(n, 0);
    return std::string(text.data(), size_t(n > 0 ? n : 0));
}

// The uniforms of a draw whose oPos is clip space already (posMode 1).
struct draw_uniforms {
    int pos_mode = 1;
    float surface[2] = {640, 480};
    float scale[4] = {320, -240, 1, 0};
    float off[4] = {320, 240, 0, 0};
    float rect[4] = {320, 240, 320, 240};
    float zclip[2] = {0, 1};
    void operator()(GLuint p) const {
        glUniform1i(glGetUniformLocation(p, "posMode"), pos_mode);
        glUniform2fv(glGetUniformLocation(p, "vpSurface"), 1, surface);
        glUniform4fv(glGetUniformLocation(p, "vpScale"), 1, scale);
        glUniform4fv(glGetUniformLocation(p, "vpOff"), 1, off);
        glUniform4fv(glGetUniformLocation(p, "vpRect"), 1, rect);
        glUniform2fv(glGetUniformLocation(p, "zClip"), 1, zclip);
    }
};

TEST(VshOnMesa, TheWorkedResults) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    nv2a_vsh_gl_clip_z01 = 1;  // posMode 1 then hands oPos on as it is
    const inputs_and_constants in = vsh_cases::standard_inputs();
    for (const vsh_cases::worked& r : vsh_cases::k_worked) {
        std::string error;
        const std::vector<float> out = vlyn_test::feedback(glsl(program(r.text)), in.v, in.c, draw_uniforms{}, &error);
        ASSERT_EQ(out.size(), 12u) << r.text << ": " << error;
        EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), r.pos) << r.text;
    }
}

// The epilogue: oPos from v0, each row a posMode, the three switches and
// gl_Position worked out by hand.
struct epilogue_row {
    int pos_mode, clip_z01, zrev;
    bool z01;
    float pos[4];
    float zclip[2], scale_z;
    float want[4];
};
const epilogue_row k_epilogue[] = {
    // Clip space already: z as it is, reversed, or to [-1, 1].
    {1, 1, 1, false, {0.5f, -0.5f, 0.25f, 1}, {0, 1}, 1, {0.5f, -0.5f, 0.75f, 1}},
    {1, 1, 0, false, {0.5f, -0.5f, 0.25f, 1}, {0, 1}, 1, {0.5f, -0.5f, 0.25f, 1}},
    {1, 0, 1, false, {0.5f, -0.5f, 0.25f, 1}, {0, 1}, 1, {0.5f, -0.5f, -0.5f, 1}},
    {1, 0, 0, true, {0.5f, -0.5f, 0.25f, 1}, {0, 1}, 1, {0.5f, -0.5f, -0.5f, 1}},
    // Surface pixels: (480, 120) is (0.5, 0.5); z a quarter of 2^24 - 1.
    {2, 1, 0, false, {480, 120, 4194303.75f, 2}, {0, 1}, 1, {1, 1, 0.5f, 2}},
    {2, 1, 1, false, {480, 120, 4194303.75f, 2}, {0, 1}, 1, {1, 1, 1.5f, 2}},
    {2, 0, 0, false, {480, 120, 4194303.75f, 2}, {0, 1}, 1, {1, 1, -1, 2}},
    {2, 0, 1, true, {480, 120, 4194303.75f, 2}, {0, 1}, 1, {1, 1, 1, 2}},
    // After the viewport: x and y back through the viewport's place.
    {0, 1, 0, true, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 0.75f, 2}},  // z / w
    {0, 1, 1, true, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 1.25f, 2}},  // (w - z) / w
    {0, 1, 0, false, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 1.5f, 2}},  // through zClip
    {0, 1, 1, false, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 0.5f, 2}},
    {0, 0, 0, false, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 1, 2}},           // 2z - 1
    {0, 0, 1, false, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, -1, 2}},          // 2(1 - z) - 1
    {0, 0, 0, true, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, -0.5f, 2}},        // 2 z / w - 1
    {0, 0, 1, true, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 0.5f, 2}},         // 2 (w - z) / w - 1
    {0, 1, 0, false, {480, 120, 0.75f, 2}, {0.5f, 0.5f}, 1, {1, 1, 1.5f, 2}},  // degenerate zClip: the scale
    {0, 1, 1, false, {480, 120, 0.75f, 2}, {0.5f, 0.5f}, 1, {1, 1, 0.5f, 2}},
    {0, 1, 0, false, {480, 120, 0.75f, 2}, {0.5f, 0.5f}, 0, {1, 1, 1.5f, 2}},  // scale.z 0 counts as 1
    {0, 1, 1, false, {480, 120, 0.75f, 2}, {0.5f, 0.5f}, 0, {1, 1, 0.5f, 2}},
    {7, 0, 0, false, {480, 120, 0.75f, 2}, {0, 1}, 1, {1, 1, 1, 2}},  // any other mode is the viewport's
};

TEST(VshOnMesa, ThePositionEpilogue) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    const nv2a_vsh_prog p = program("MOV oPos, v0 END");
    for (const epilogue_row& r : k_epilogue) {
        nv2a_vsh_gl_clip_z01 = r.clip_z01;
        nv2a_vsh_zrev = r.zrev;
        std::string text = glsl(p);
        if (r.z01) {
            const std::string after = "#define NV2A_ZREV " + std::to_string(r.zrev) + "\n";
            text.insert(text.find(after) + after.size(), "#define NV2A_Z01\n");
        }
        inputs_and_constants in;
        set(in.v[0], r.pos[0], r.pos[1], r.pos[2], r.pos[3]);
        draw_uniforms u;
        u.pos_mode = r.pos_mode;
        u.zclip[0] = r.zclip[0];
        u.zclip[1] = r.zclip[1];
        u.scale[2] = r.scale_z;
        std::string error;
        const std::vector<float> out = vlyn_test::feedback(text, in.v, in.c, u, &error);
        ASSERT_EQ(out.size(), 12u) << error;
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(out[size_t(c)], r.want[c], 1e-5)
                << "posMode " << r.pos_mode << " clip_z01 " << r.clip_z01 << " zrev " << r.zrev << " z01 " << r.z01
                << " component " << c << " zClip " << r.zclip[0] << "/" << r.zclip[1];
    }
    nv2a_vsh_gl_clip_z01 = 0;
    nv2a_vsh_zrev = 0;
}

// One component of a captured output as the two sides have it.
struct compared {
    bool written;  // the program wrote this component
    float cpu, gpu;
};

float tolerance(const compared& v) { return 1e-3f * std::fmax(1.0f, std::fmax(std::fabs(v.cpu), std::fabs(v.gpu))); }
bool agree(const compared& v) {
    if (!std::isfinite(v.cpu) || !std::isfinite(v.gpu)) return v.cpu == v.gpu;
    return std::fabs(v.cpu - v.gpu) <= tolerance(v);
}

// The captured outputs (oPos, oD0, oT0) and where they sit in the feedback.
struct captured_output {
    int reg;
    size_t at;
};
constexpr captured_output k_outputs[] = {{0, 0}, {3, 4}, {9, 8}};

// The program on the CPU and on the GPU, the twelve captured components in
// k_outputs' order; empty and *error when the GPU gave nothing.
std::vector<compared> side_by_side(const nv2a_vsh_prog& p, const inputs_and_constants& in, std::string* error) {
    float pos[4];
    nv2a_vsh_interp(&p, in.v, in.c, pos);
    // The components each captured output was written in (their start
    // values differ); writes to R12 are writes to oPos.
    uint8_t written[16] = {};
    for (uint32_t s = 0; s < p.count; s++) {
        const nv2a_vsh_slot& slot = p.slots[s];
        if (slot.out_reg && slot.out_addr < 16) written[slot.out_addr] |= slot.out_mask;
        if (slot.mac_op != 0 && slot.mac_dst == 12) written[0] |= slot.mac_mask;
        if (slot.ilu_op != 0 && slot.ilu_dst == 12) written[0] |= slot.ilu_mask;
        if (slot.final) break;
    }
    const std::vector<float> out = vlyn_test::feedback(glsl(p), in.v, in.c, draw_uniforms{}, error);
    if (out.size() != 12) return {};
    std::vector<compared> values;
    for (const captured_output& o : k_outputs)
        for (int c = 0; c < 4; c++)
            values.push_back({(written[o.reg] & (8u >> c)) != 0, g_interp_out[o.reg][c], out[o.at + size_t(c)]});
    return values;
}

// Where the interpreter and the text differ on purpose, each with a program
// that shows it (v0 as given, c[n] = (n, n, n, n)) and how the comparison of
// random programs keeps clear of it: a slot changed before both run, or a
// value left out.
struct kept_difference {
    const char* what;
    nv2a_vsh_prog (*witness)();
    float v0[4];
    int reg, component;  // where the witness shows it
    void (*rewrite)(nv2a_vsh_slot&);
    bool (*skip)(const compared&);
};

void arl_as_mov(nv2a_vsh_slot& slot) {
    if (slot.mac_op == k_vsh_mac_arl) slot.mac_op = k_vsh_mac_mov;
}
void mac_14_15_write_nothing(nv2a_vsh_slot& slot) {
    if (slot.mac_op >= 14) slot.mac_mask = 0;
}
bool huge_on_either_side(const compared& v) { return std::fabs(v.cpu) > 1e6f || std::fabs(v.gpu) > 1e6f; }
bool zero_against_thousands(const compared& v) { return std::fabs(v.cpu) < 1e-30f && std::fabs(v.gpu) > 1e3f; }
bool not_a_number(const compared& v) { return std::isnan(v.cpu) || std::isnan(v.gpu); }
bool not_written(const compared& v) { return !v.written; }

const kept_difference k_kept[] = {
    {"ARL: the text floors A.x + 0.001, the interpreter A.x",
     [] { return program("ARL A0, v0.x; MOV oD0, c[A0+1] END"); },
     {0.9995f, 0, 0, 0},
     3,
     0,
     arl_as_mov,
     nullptr},
    {"MAC operations 14 and 15: the text writes vec4(0.0) to the destination, the interpreter nothing",
     [] {
         nv2a_vsh_prog p = program("MOV R1, v0; MOV R1, c[0]; MOV oD0, R1 END");
         p.slots[1].mac_op = 14;
         return p;
     },
     {1, 2, 3, 4},
     3,
     0,
     mac_14_15_write_nothing,
     nullptr},
    {"RCP at 0: infinity against 0",
     [] { return program("NOP + RCP R1, v0; MOV oD0, R1 END"); },
     {0, 0, 0, 0},
     3,
     0,
     nullptr,
     huge_on_either_side},
    {"RSQ at 0: inversesqrt(1e-30) against 0",
     [] { return program("NOP + RSQ R1, v0; MOV oD0, R1 END"); },
     {0, 0, 0, 0},
     3,
     0,
     nullptr,
     huge_on_either_side},
    {"LOG at 0: log2 of the smallest normal against -3.4e38",
     [] { return program("NOP + LOG R1, v0; MOV oD0, R1 END"); },
     {0, 0, 0, 0},
     3,
     0,
     nullptr,
     huge_on_either_side},
    {"RCC at 0: 1.8e19 against 0",
     [] { return program("NOP + RCC R1, v0; MOV oD0, R1 END"); },
     {0, 0, 0, 0},
     3,
     0,
     nullptr,
     huge_on_either_side},
    {"an ILU result at 0 scaled down: the interpreter's 0 against the text's thousands",
     [] { return program("NOP + RSQ R1, v0.x; MUL oD0, R1, v0.yyyy END"); },
     {0, 1e-11f, 0, 0},
     3,
     0,
     nullptr,
     zero_against_thousands},
    {"an ILU result at 0 times 0: the interpreter's 0 against the text's NaN",
     [] { return program("NOP + RCP R1, v0; MUL oD0, R1, c[0] END"); },
     {0, 0, 0, 0},
     3,
     0,
     nullptr,
     not_a_number},
    {"the start values of the outputs: the text's oD0 is 1, the interpreter's (0, 0, 0, 1)",
     [] { return program("MOV oPos, v0 END"); },
     {0.5f, 0.5f, 0.5f, 1},
     3,
     0,
     nullptr,
     not_written},
};

size_t captured_index(int reg, int component) {
    for (size_t i = 0; i < 3; i++)
        if (k_outputs[i].reg == reg) return i * 4 + size_t(component);
    return 0;
}

// Random programs on the GPU and on the CPU, output by output, clear of the
// kept differences. Each kept difference is shown by its witness first, and
// the witness is clear of it once its rule applies: a row that no longer
// differs, or whose rule misses it, fails here.
TEST(VshOnMesa, TheInterpreterAgreesWithTheGpu) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    nv2a_vsh_gl_clip_z01 = 1;
    vlyn_test::stderr_capture quiet;
    for (const kept_difference& k : k_kept) {
        inputs_and_constants in;
        set(in.v[0], k.v0[0], k.v0[1], k.v0[2], k.v0[3]);
        for (int n = 0; n < 192; n++) set(in.c[n], float(n), float(n), float(n), float(n));
        nv2a_vsh_prog p = k.witness();
        std::string error;
        const std::vector<compared> before = side_by_side(p, in, &error);
        ASSERT_EQ(before.size(), 12u) << k.what << ": " << error;
        const compared& v = before[captured_index(k.reg, k.component)];
        EXPECT_FALSE(agree(v)) << k.what << ": no difference (CPU " << v.cpu << ", GPU " << v.gpu << ")";
        if (k.skip) {
            EXPECT_TRUE(k.skip(v)) << k.what << ": left in (CPU " << v.cpu << ", GPU " << v.gpu << ")";
        }
        if (k.rewrite) {
            for (uint32_t s = 0; s < p.count; s++) k.rewrite(p.slots[s]);
            const std::vector<compared> after = side_by_side(p, in, &error);
            ASSERT_EQ(after.size(), 12u) << k.what << ": " << error;
            const compared& w = after[captured_index(k.reg, k.component)];
            EXPECT_TRUE(agree(w)) << k.what << ": still differs once changed (CPU " << w.cpu << ", GPU " << w.gpu
                                  << ")";
        }
    }
    std::mt19937 random(1216);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    int compared_count = 0;
    for (int i = 0; i < 40; i++) {
        const int slots = 1 + int(random() % 8);
        std::vector<uint32_t> words(size_t(slots) * 4);
        for (uint32_t& w : words) w = random();
        nv2a_vsh_prog p;
        nv2a_vsh_decode(words.data(), slots, &p);
        // Every slot writes one of the captured outputs, so that most of
        // what the program computes is compared.
        static const uint8_t k_captured[3] = {0, 3, 9};
        for (uint32_t s = 0; s < p.count; s++) {
            nv2a_vsh_slot& slot = p.slots[s];
            for (const kept_difference& k : k_kept)
                if (k.rewrite) k.rewrite(slot);
            slot.out_reg = 1;
            slot.out_addr = k_captured[random() % 3];
            slot.out_mask = uint8_t(1 + random() % 15);
        }
        inputs_and_constants in;
        for (auto& v : in.v)
            for (float& f : v) f = value(random);
        for (auto& v : in.c)
            for (float& f : v) f = value(random);
        std::string error;
        const std::vector<compared> values = side_by_side(p, in, &error);
        ASSERT_EQ(values.size(), 12u) << error;
        for (size_t at = 0; at < values.size(); at++) {
            const compared& v = values[at];
            bool kept = false;
            for (const kept_difference& k : k_kept) kept = kept || (k.skip && k.skip(v));
            if (kept) continue;
            char listing[8192];
            const int l = nv2a_vsh_disasm(&p, listing, sizeof listing);
            EXPECT_NEAR(v.cpu, v.gpu, tolerance(v))
                << "program " << i << " (seed 1216) output " << k_outputs[at / 4].reg << "." << at % 4 << "\n"
                << std::string(listing, size_t(l > 0 ? l : 0));
            compared_count++;
        }
    }
    EXPECT_GT(compared_count, 100) << "too few outputs were compared to mean anything";
    nv2a_vsh_gl_clip_z01 = 0;
}

// The shader functions as the prelude has them, called from a main of the
// test's own with their arguments as attributes: v0 through nv_away0, v1
// through nv_lit, v2 = (distance, fogEnable, fogMode) and v3.xy = the
// parameters through nv_fog_factor.
TEST(VshOnMesa, TheShaderFunctions) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    std::string text = glsl(program("MOV oPos, v0 END"));
    text = text.substr(0, text.find("#define NV2A_CLIP_Z01"));
    text +=
        "layout(location = 0) in vec4 v0;\n"
        "layout(location = 1) in vec4 v1;\n"
        "layout(location = 2) in vec4 v2;\n"
        "layout(location = 3) in vec4 v3;\n"
        "void main() {\n"
        "    gl_Position = vec4(nv_away0(v0.x), nv_away0(v0.y), nv_away0(v0.z), nv_away0(v0.w));\n"
        "    oD0 = nv_lit(v1);\n"
        "    oT0 = vec4(nv_fog_factor(v2.x, int(v2.y), int(v2.z), v3.xy), 0.0, 0.0, 0.0);\n"
        "}\n";
    const float inf = INFINITY;
    struct row {
        float lit[4];
        float fog[3], param[2];
        float want_lit[4], want_fog;
    };
    const row rows[] = {
        {{0.5f, 2, 0, 2}, {1, 1, 0}, {1.5f, -0.5f}, {1, 0.5f, 4, 1}, 0},   // linear
        {{-1, 2, 0, 2}, {inf, 1, 0}, {1.5f, -0.5f}, {1, 0, 0, 1}, 0.5f},   // an infinite distance counts as 0
        {{1, 0, 0, 2}, {3, 1, 4}, {1.5f, -0.5f}, {1, 1, 0, 1}, 1},         // |linear|
        {{0, 2, 0, 2}, {1, 1, 1}, {1, -0.0625f}, {1, 0, 0, 1}, 0},         // exp
        {{1, 1, 0, 500}, {inf, 1, 1}, {1, -0.0625f}, {1, 1, 1, 1}, 0.5f},  // exp, infinite: 0
        {{1, 1, 0, 0}, {inf, 1, 5}, {1, -0.0625f}, {1, 1, 1, 1}, 0.5f},    // |exp| keeps it infinite
        // The power clamped at both ends: 2^500 and 0.5^-500 would be infinite.
        {{1, 2, 0, 500}, {1, 1, 0}, {1.5f, -0.5f}, {1, 1, std::exp2(127.9961f), 1}, 0},
        {{1, 0.5f, 0, -500}, {1, 1, 0}, {1.5f, -0.5f}, {1, 1, std::exp2(127.9961f), 1}, 0},
        {{1, 1, 0, 0}, {1, 1, 2}, {1, 0.25f}, {1, 1, 1, 1}, -0.25f},  // exp2
        {{1, 1, 0, 0}, {1, 1, 6}, {1, 0.25f}, {1, 1, 1, 1}, 0.25f},   // |exp2|
        {{1, 1, 0, 0}, {7, 0, 0}, {1.5f, -0.5f}, {1, 1, 1, 1}, 1},    // fog off
    };
    for (const row& r : rows) {
        inputs_and_constants in;
        set(in.v[0], 0.0f, -0.0f, 1e30f, -1e30f);
        set(in.v[1], r.lit[0], r.lit[1], r.lit[2], r.lit[3]);
        set(in.v[2], r.fog[0], r.fog[1], r.fog[2], 0);
        set(in.v[3], r.param[0], r.param[1], 0, 0);
        std::string error;
        const std::vector<float> out = vlyn_test::feedback(text, in.v, in.c, nullptr, &error);
        ASSERT_EQ(out.size(), 12u) << error;
        EXPECT_FLOAT_EQ(out[0], 5.421010862e-20f) << "+0 moves away from zero, upwards";
        EXPECT_FLOAT_EQ(out[1], -5.421010862e-20f) << "-0 counts as negative";
        EXPECT_FLOAT_EQ(out[2], 1.844674407e19f);
        EXPECT_FLOAT_EQ(out[3], -1.844674407e19f);
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(out[4 + size_t(c)], r.want_lit[c], 1e-5 * std::fmax(1.0f, std::fabs(r.want_lit[c])))
                << "lit " << r.lit[0] << " " << r.lit[1] << " " << r.lit[3] << " " << c;
        EXPECT_NEAR(out[8], r.want_fog, 1e-5) << "fog mode " << r.fog[2] << " distance " << r.fog[0];
    }
}

}  // namespace
