// Vertex programs as text and on the CPU: the bounded builder, the
// interpreter's results worked out by hand (operations at their edges,
// A0-relative reads clamped, both units reading before either writes,
// partial masks, the A0 recording), the listing, and the emitted texts:
// GLSL that compiles and links on Mesa for hand-written and random
// programs, MSL whose body is the GLSL body byte for byte.
#include "gpu/nv2a_uniforms.h"
#include "render/shader_text.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/render/shader_sweeps.h"
#include "tests/render/vsh_cases.h"
#include "tests/support/gl_shaders.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using vsh_cases::program;

TEST(ShaderText, TheBuilderWritesAllOrNothing) {
    const char text[] = "uniform vec4 c[192];";
    const size_t len = strlen(text);
    for (size_t capacity = 0; capacity <= len + 1; capacity++) {
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        sb s(buffer, capacity);
        sb_add(s, "uniform vec4 c[%d];", 192);
        EXPECT_EQ(sb_result(s), capacity == len + 1 ? int(len) : 0) << capacity;
        for (size_t i = capacity; i < sizeof buffer; i++) ASSERT_EQ(buffer[i], '#') << capacity << " byte " << i;
        if (capacity == len + 1) {
            EXPECT_STREQ(buffer, text);
        }
        sb_add(s, "x");  // nothing more fits: the flag is set for good
        EXPECT_EQ(sb_result(s), 0);
    }
    char mask[6];
    EXPECT_STREQ(emit_mask(0xF, mask), "");
    EXPECT_STREQ(emit_mask(0xA, mask), ".xz");
    EXPECT_STREQ(emit_mask(0x1, mask), ".w");
}

using vsh_cases::inputs_and_constants;
using vsh_cases::set;

// Runs the program; oPos as four numbers.
std::vector<float> run(const nv2a_vsh_prog& p, const inputs_and_constants& in, int* wrote = nullptr) {
    float out[4] = {9, 9, 9, 9};
    const int w = nv2a_vsh_interp(&p, in.v, in.c, out);
    if (wrote) *wrote = w;
    return {out[0], out[1], out[2], out[3]};
}

TEST(VshInterp, ResultsWorkedOutByHand) {
    const vsh_cases::inputs_and_constants in = vsh_cases::standard_inputs();
    for (const vsh_cases::worked& r : vsh_cases::k_worked) {
        int wrote = 0;
        EXPECT_EQ(run(program(r.text), in, &wrote), r.pos) << r.text;
        EXPECT_EQ(wrote, 1) << r.text;
    }
    // A program that writes no oPos says so and leaves it at (0, 0, 0, 1).
    int wrote = 1;
    EXPECT_EQ(run(program("MOV oD0, v0 END"), in, &wrote), (std::vector<float>{0, 0, 0, 1}));
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(g_interp_written, 1u << 3);
    EXPECT_EQ(g_interp_out[3][1], 2.0f);
}

TEST(VshInterp, TheIluAtItsEdges) {
    inputs_and_constants in;
    const float tiny = 5.0e-20f;
    struct row {
        const char* text;
        float x, y, w;  // v0.x, v0.y, v0.w
        std::vector<float> pos;
    };
    const row rows[] = {
        {"NOP + RCP R1, v0; MOV oPos, R1 END", 0, 0, 0, {0, 0, 0, 0}},
        {"NOP + RSQ R1, v0; MOV oPos, R1 END", 0, 0, 0, {0, 0, 0, 0}},
        {"NOP + RSQ R1, v0; MOV oPos, R1 END", -4, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"NOP + LOG R1, v0; MOV oPos, R1 END", 0, 0, 0, {-3.4e38f, -3.4e38f, -3.4e38f, -3.4e38f}},
        {"NOP + LOG R1, v0; MOV oPos, R1 END", -8, 0, 0, {3, 3, 3, 3}},
        {"NOP + RCC R1, v0; MOV oPos, R1 END",
         tiny,
         0,
         0,
         {1.8446748e19f, 1.8446748e19f, 1.8446748e19f, 1.8446748e19f}},
        {"NOP + RCC R1, v0; MOV oPos, R1 END",
         -tiny,
         0,
         0,
         {-1.8446748e19f, -1.8446748e19f, -1.8446748e19f, -1.8446748e19f}},
        {"NOP + RCC R1, v0; MOV oPos, R1 END", 4, 0, 0, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"NOP + RCC R1, v0; MOV oPos, R1 END", 0, 0, 0, {0, 0, 0, 0}},
        {"NOP + EXP R1, v0; MOV oPos, R1 END", 3, 0, 0, {8, 8, 8, 8}},
        // LIT: specular only with x > 0 and y > 0; the power clamped at +-127.9961.
        {"NOP + LIT R1, v0; MOV oPos, R1 END", 0.5f, 2, 2, {1, 0.5f, 4, 1}},
        {"NOP + LIT R1, v0; MOV oPos, R1 END", -1, 2, 2, {1, 0, 0, 1}},
        {"NOP + LIT R1, v0; MOV oPos, R1 END", 1, 0, 2, {1, 1, 0, 1}},
        {"NOP + LIT R1, v0; MOV oPos, R1 END", 1, 0.5f, 500, {1, 1, std::exp2(-127.9961f), 1}},
        {"NOP + LIT R1, v0; MOV oPos, R1 END", 1, 0.5f, -500, {1, 1, std::exp2(127.9961f), 1}},
    };
    for (const row& r : rows) {
        set(in.v[0], r.x, r.y, 0, r.w);
        const std::vector<float> got = run(program(r.text), in);
        for (int c = 0; c < 4; c++)
            EXPECT_FLOAT_EQ(got[size_t(c)], r.pos[size_t(c)]) << r.text << " x=" << r.x << " " << c;
    }
}

TEST(VshInterp, KindZeroReadsZeroAndHighTemporariesWrapToTheLowOnes) {
    inputs_and_constants in;
    set(in.c[1], 1, 2, 3, 4);
    nv2a_vsh_prog p = program("MOV R1, c[1]; MOV oPos, R0 END");
    p.slots[1].src[0].kind = 0;  // a source of no kind
    EXPECT_EQ(run(p, in), (std::vector<float>{0, 0, 0, 0}));
    p.slots[1].src[0].kind = 1;
    p.slots[1].src[0].reg = 13;  // R13 reads R1
    EXPECT_EQ(run(p, in), (std::vector<float>{1, 2, 3, 4}));
}

TEST(VshInterp, TheA0RecordStopsAtItsCapacityAndIsForgottenAfterTheRun) {
    inputs_and_constants in;
    set(in.v[0], 1.5f, 0, 0, 0);
    set(in.v[1], 7.2f, 0, 0, 0);
    const nv2a_vsh_prog p =
        program("ARL A0, v0.x; ARL A0, -v0.x; ARL A0, v0.x; ARL A0, v0.x; ARL A0, v1.x; MOV oPos, c[A0+0] END");
    set(in.c[7], 3, 3, 3, 3);
    int32_t record[4] = {-99, -99, -99, -99};
    EXPECT_EQ(nv2a_vsh_interp_a0(&p, in.v, in.c, record, 2), 2);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], -2);
    EXPECT_EQ(record[2], -99) << "nothing past the capacity";
    EXPECT_EQ(g_interp_out[0][0], 3.0f) << "A0 still follows the last ARL";
    // A0 from a value past the 32-bit range stays at its end, NaN reads 0.
    const nv2a_vsh_prog far = program("ARL A0, v2.x; MOV oPos, c[A0+0] END");
    set(in.c[191], 4, 4, 4, 4);
    set(in.c[0], 1, 1, 1, 1);
    for (const auto& [x, want_a0, want] :
         {std::tuple{1e30f, INT32_MAX, 4.0f}, std::tuple{-1e30f, INT32_MIN, 1.0f}, std::tuple{NAN, 0, 1.0f}}) {
        set(in.v[2], x, 0, 0, 0);
        int32_t a0 = 12345;
        EXPECT_EQ(nv2a_vsh_interp_a0(&far, in.v, in.c, &a0, 1), 1);
        EXPECT_EQ(a0, want_a0) << x;
        EXPECT_EQ(g_interp_out[0][0], want) << x;
    }
    // A plain run afterwards writes no record.
    record[0] = -99;
    run(p, in);
    EXPECT_EQ(record[0], -99);
}

TEST(VshInterp, TheTraceSaysEachSlotOfTheFirstTwoRuns) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_INTERP_TRACE", "1", 1);
    const nv2a_vsh_prog p = program("MOV R0, c[2]; MAD oPos, v0, c[1], R0 END");
    const inputs_and_constants in = vsh_cases::standard_inputs();
    vlyn_test::stderr_capture err;
    for (int i = 0; i < 3; i++) run(p, in);
    const std::string text = err.finish();
    const std::string slot1 =
        "  [I]  1 mac=4 ilu=0  out=o0 mask=F macmask=0->R0 ilumask=0->R0  A=v0(1.000 2.000 3.000 4.000)  "
        "B=c1(2.000 3.000 2.000 4.000)  C=R0(0.500 0.500 0.500 0.500)  => (2.500 6.500 6.500 16.500)\n"
        "  [I] --- end of program, oPos = (2.500 6.500 6.500 16.500) ---\n";
    size_t at = text.find(slot1), runs = 0;
    while (at != std::string::npos) runs++, at = text.find(slot1, at + 1);
    EXPECT_EQ(runs, 2u) << text;
}

TEST(VshDisasm, TheListing) {
    const nv2a_vsh_prog p = program(
        "DP4 oPos.x, v0, c[96]; MAD R2.xyw, -v3.zzzw, c[A0+4], R1; ARL A0, v1.x; NOP + RCP R3.w, R2.yyyy; "
        "MUL R0, v0, c[5] + LOG R1, c[5].x; ADD oD0, R0, c[200] END");
    char text[1024];
    const int n = nv2a_vsh_disasm(&p, text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, size_t(n)),
              "  0: DP4 v0, c[96]   -> oPos.x (mac)\n"
              "  1: MAD R2.xyw, -v3.zzzw, c[A0+4], R1\n"
              "  2: ARL v1.xxxx\n"
              "  3: RCP R3.w, R2.yyyy\n"
              "  4: MUL R0, v0, c[5]  + LOG R1, c[5].xxxx\n"
              "  5: ADD R0, c[200]   -> oD0 (mac)   [END]\n");
    nv2a_vsh_prog empty{};
    EXPECT_EQ(nv2a_vsh_disasm(&empty, text, sizeof text), 0);
    EXPECT_EQ(nv2a_vsh_disasm(&p, text, 40), 0) << "a text that does not fit";
}

// The body between the locals and the return in MSL is the GLSL body.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t a = text.find(from), b = text.rfind(to);
    if (a == std::string::npos || b == std::string::npos) return "(missing)";
    return text.substr(a, b - a);
}

TEST(VshEmit, MslSharesTheGlslBody) {
    const nv2a_vsh_prog p = program("MUL R0, v0, c[4]; MAD oPos, v3, c[A0+5], R0; MOV oT0, v9; NOP + RSQ R1, v0 END");
    std::vector<char> glsl(98304), msl(98304);
    const int g = nv2a_vsh_emit_glsl(&p, glsl.data(), int(glsl.size()));
    const int m = nv2a_vsh_emit_msl(&p, msl.data(), int(msl.size()));
    ASSERT_GT(g, 0);
    ASSERT_GT(m, 0);
    const std::string gt(glsl.data(), size_t(g)), mt(msl.data(), size_t(m));
    EXPECT_EQ(between(mt, "    vec4 R0 = ", "    Nv2aVshOut nv_out;"),
              between(gt, "    vec4 R0 = ", "}\n" + std::string()))
        << mt;
    EXPECT_EQ(mt.find("layout("), std::string::npos);
    EXPECT_EQ(mt.find("uniform "), std::string::npos);
    int depth = 0;
    for (char ch : mt) depth += ch == '{' ? 1 : ch == '}' ? -1 : 0;
    EXPECT_EQ(depth, 0);
    for (int n : {0, 3, 9}) {
        const std::string line =
            "    float4 v" + std::to_string(n) + " = nv_attr(A, nv_vb, vid, " + std::to_string(n) + ");\n";
        EXPECT_NE(mt.find(line), std::string::npos) << line;
        EXPECT_NE(gt.find("layout(location = " + std::to_string(n) + ") in vec4 v" + std::to_string(n) + ";\n"),
                  std::string::npos);
    }
    EXPECT_EQ(mt.find("nv_attr(A, nv_vb, vid, 1)"), std::string::npos);
    EXPECT_NE(mt.find("#define NV2A_CLIP_Z01 1\n"), std::string::npos);
    EXPECT_NE(gt.find("#define NV2A_CLIP_Z01 0\n#define NV2A_ZREV 0\n"), std::string::npos);
    EXPECT_NE(gt.find("    oPos = mac;\n"), std::string::npos);
    EXPECT_NE(gt.find("c[clamp(A0 + 5, 0, 191)]"), std::string::npos);
    EXPECT_NE(mt.find("    float4 gl_Position [[position]];\n"), std::string::npos);
    EXPECT_NE(gt.find("invariant gl_Position;\n"), std::string::npos) << "the GLSL default";
    nv2a_vsh_msl_invariant = 1;  // a Metal compiler that keeps it
    const int mi = nv2a_vsh_emit_msl(&p, msl.data(), int(msl.size()));
    nv2a_vsh_msl_invariant = 0;
    EXPECT_NE(std::string(msl.data(), size_t(mi)).find("    float4 gl_Position [[position, invariant]];\n"),
              std::string::npos);
    EXPECT_EQ(std::string(nv2a_msl_varying_struct()).find("invariant"), std::string::npos);
    // A buffer that is one byte short gives nothing.
    EXPECT_EQ(nv2a_vsh_emit_glsl(&p, glsl.data(), g), 0);
    EXPECT_EQ(nv2a_vsh_emit_msl(&p, msl.data(), m), 0);
    EXPECT_EQ(nv2a_vsh_emit_glsl(&p, glsl.data(), g + 1), g);
}

// RECOMP_GL_INVARIANT, read at the first emission, decides the invariant
// position by its number over nv2a_vsh_glsl_invariant; unset, the global
// decides. Either way the choice holds for the run. Each row runs in a
// process of its own, since the switch is read once.
struct invariant_row {
    const char* label;
    const char* value;  // null: unset
    int glsl_invariant;
    bool on;
};
const invariant_row k_invariant_rows[] = {
    {"UnsetTheGlobalOff", nullptr, 0, false},
    {"ZeroOverTheGlobalOn", "0", 1, false},
    {"OneOverTheGlobalOff", "1", 0, true},
    {"AnyOtherNumberIsOn", "2", 0, true},
};

class VshInvariant : public ::testing::TestWithParam<int> {};

TEST_P(VshInvariant, TheSwitchOverridesTheGlobal) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const invariant_row& r = k_invariant_rows[GetParam()];
    if (r.value)
        setenv("RECOMP_GL_INVARIANT", r.value, 1);
    else
        unsetenv("RECOMP_GL_INVARIANT");
    const nv2a_vsh_prog p = program("MOV oPos, v0 END");
    nv2a_vsh_msl_invariant = 1;  // a Metal compiler that keeps it: the switch decides there too
    std::vector<char> text(98304);
    for (int glsl_invariant : {r.glsl_invariant, 1 - r.glsl_invariant}) {
        nv2a_vsh_glsl_invariant = glsl_invariant;  // the second time, after the first emission: no change
        const int g = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
        ASSERT_GT(g, 0);
        EXPECT_EQ(std::string(text.data(), size_t(g)).find("invariant gl_Position;\n") != std::string::npos, r.on)
            << r.label << ", the global " << glsl_invariant;
        const int m = nv2a_vsh_emit_msl(&p, text.data(), int(text.size()));
        ASSERT_GT(m, 0);
        EXPECT_EQ(std::string(text.data(), size_t(m)).find("[[position, invariant]]") != std::string::npos, r.on)
            << r.label << ", the global " << glsl_invariant;
    }
    nv2a_vsh_msl_invariant = 0;
    nv2a_vsh_glsl_invariant = 1;
}

INSTANTIATE_TEST_SUITE_P(Switch, VshInvariant, ::testing::Range(0, int(std::size(k_invariant_rows))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(k_invariant_rows[info.param].label);
                         });

// Numbers reach the text through integer formats only: a comma-decimal
// locale changes nothing.
TEST(VshEmit, TheTextDoesNotDependOnTheLocale) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const nv2a_vsh_prog p = program("DP4 oPos, v0, c[3]; MOV oD0, c[200] END");
    std::vector<char> a(98304), b(98304);
    const int n = nv2a_vsh_emit_glsl(&p, a.data(), int(a.size()));
    // A comma-decimal locale: the system's, or one compiled here from the
    // locale sources (Debian's locales package) into a folder of the test's.
    std::string made_folder;
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
        std::string folder = ::testing::TempDir() + "vlyn_locale_XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        const std::string made = folder + "/de_DE.UTF-8";
        const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << "localedef could not make " << made;
        setenv("LOCPATH", folder.c_str(), 1);
        made_folder = folder;
        ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    }
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale writes a decimal comma";
    const int m = nv2a_vsh_emit_glsl(&p, b.data(), int(b.size()));
    setlocale(LC_ALL, "C");
    if (!made_folder.empty()) std::filesystem::remove_all(made_folder);
    EXPECT_EQ(std::string(a.data(), size_t(n)), std::string(b.data(), size_t(m)));
}

TEST(VshEmit, HighTemporariesAreTheLowOnesAndSaidOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    nv2a_vsh_prog p = program("MOV R1, c[1]; MOV oPos, R2 END");
    p.slots[0].mac_dst = 13;     // writes R13: R1
    p.slots[1].src[0].reg = 14;  // reads R14: R2
    std::vector<char> text(98304);
    vlyn_test::stderr_capture err;
    const int n = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
    nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
    const std::string said = err.finish(), glsl(text.data(), size_t(n));
    EXPECT_NE(glsl.find("    R1 = mac;\n"), std::string::npos) << glsl;
    EXPECT_NE(glsl.find("    mac = R2;\n"), std::string::npos) << glsl;
    EXPECT_EQ(glsl.find("R13"), std::string::npos);
    EXPECT_EQ(glsl.find("R14"), std::string::npos);
    size_t lines = 0;
    for (size_t at = said.find("R13-R15"); at != std::string::npos; at = said.find("R13-R15", at + 1)) lines++;
    EXPECT_EQ(lines, 1u) << said;
}

TEST(VshEmit, ConstantWritesAreCountedAndSaidOnce) {
    nv2a_vsh_prog p = program("MOV oD0, v0 END");
    p.slots[0].out_reg = 0;  // a write to constant memory
    const uint64_t before = g_vsh_const_writes.load();
    std::vector<char> text(98304);
    vlyn_test::stderr_capture err;
    const int n = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
    const std::string said = err.finish();
    ASSERT_GT(n, 0);
    EXPECT_EQ(g_vsh_const_writes.load(), before + 1);
    EXPECT_NE(said.find("constant write(s) left out"), std::string::npos) << said;
    EXPECT_EQ(std::string(text.data(), size_t(n)).find("    oD0 = mac"), std::string::npos);
}

// The uniform drift guard: every active uniform of a linked program is a
// row of the table, of the row's type, no longer than the row's count.
void expect_uniforms_in_the_table(GLuint program, size_t which) {
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint u = 0; u < count; u++) {
        char name[128];
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, GLuint(u), sizeof name, nullptr, &size, &type, name);
        std::string base = name;
        if (const size_t bracket = base.find('['); bracket != std::string::npos) base.resize(bracket);
        const nv2a_uniform_row* row = nullptr;
        for (const nv2a_uniform_row& r : nv2a_uniform_desc)
            if (base == r.name) row = &r;
        ASSERT_NE(row, nullptr) << "program " << which << ": uniform " << name << " is no row of the table";
        static const GLenum k_types[] = {GL_FLOAT, GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4,
                                         GL_INT,   GL_FLOAT_MAT2, GL_SAMPLER_2D};
        EXPECT_EQ(type, k_types[row->type]) << name;
        EXPECT_LE(size, int(row->count)) << name;
    }
}

// Compile and link on Mesa: hand-written programs covering every operation
// and output, and random programs made by decoding random words (every
// decoded record is a program the emitter must handle).
TEST(VshEmit, EveryTextLinksOnMesa) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::gl_test_context gl;
    ASSERT_EQ(gl.failure(), "");
    const std::vector<nv2a_vsh_prog> programs = shader_sweeps::vsh_programs();
    std::vector<char> text(98304);
    vlyn_test::stderr_capture quiet;  // the lines about high temporaries and constant writes
    for (size_t i = 0; i < programs.size(); i++) {
        const int n = nv2a_vsh_emit_glsl(&programs[i], text.data(), int(text.size()));
        ASSERT_GT(n, 0) << i;
        std::string error;
        const GLuint linked = vlyn_test::link_program(std::string(text.data(), size_t(n)), &error);
        if (!linked) {
            char listing[16384];
            const int l = nv2a_vsh_disasm(&programs[i], listing, sizeof listing);
            ADD_FAILURE() << "program " << i << " (random seed 20261216) does not link:\n"
                          << error << "\n"
                          << std::string(listing, size_t(l > 0 ? l : 0));
        }
        if (linked) expect_uniforms_in_the_table(linked, i);
        glDeleteProgram(linked);
    }
}

}  // namespace
