// The Metal back end's programs, warm caches, uniform-use masks, uniform
// bytes and pipelines, checked against the GPU stand-in's compile counter
// and the descriptors it was given.
#include "gpu/display.h"
#include "gpu/nv2a_uniforms.h"
#include "render/psh_emit.h"
#include "render/shader_cache.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"
#include "tools/shader_seed_states.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// A pair of texts the stand-in compiles; `tag` makes each pair its own.
std::string vertex_text(const std::string& tag) {
    // The tag sits in a shader comment, so it changes the text, and with it the cache key, but not
    // what the function does. The "// nv2a body" line is the marker after which the use mask looks
    // for names.
    return "vertex float4 nv2a_vsh_main(uint v [[vertex_id]]) {\n// nv2a body\n    return float4(0); // " + tag +
           "\n}\n";
}
// The tag is written the same way as in the vertex text, so one compile rule on "// broken" can
// fail either stage.
std::string fragment_text(const std::string& tag) {
    return "fragment float4 nv2a_psh_main() {\n// nv2a body\n    return float4(1); // " + tag + "\n}\n";
}

// Returns the program's handle, or 0 when it could not be made. Equal tags give equal texts, which
// is how the tests ask for the same program twice.
uint32_t make(const std::string& tag) {
    return M().prog_new(vertex_text(tag).c_str(), fragment_text(tag).c_str(), "translated vertex program + combiners");
}

// The generation, cache and handle numbers below are exact, so they hold only in a process where
// no earlier test has made a program.
TEST(MtlPrograms, AProgramMadeAgainTakesItsFunctionsFromTheWarmCacheWithANewGeneration) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_DUMP_SHADER", "1", 1);
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    const auto folder = vlyn_test::make_temp_folder("mtl_prog");
    // This call is what turns the warm cache on: the next test leaves it out, and there equal
    // texts compile each time and no functions are kept.
    M().cache_open(folder.c_str(), "metal");
    ASSERT_TRUE(nv2a_sc_is_open());

    uint64_t before = dev->compiles();
    // The state id is set only around this one call. The program must copy it while being made,
    // because it is read back as 77 after the global has gone back to 0.
    g_seed_building.store(77);
    const uint32_t a = make("a");
    g_seed_building.store(0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(dev->compiles(), before + 2) << "a vertex and a fragment text";
    EXPECT_EQ(mtl_probe_program_generation(a), 1u);
    EXPECT_EQ(mtl_probe_program_state(a), 77u) << "the state id of the selection that asked";
    EXPECT_EQ(nv2a_sc_count(), 1) << "recorded in the shader cache";
    const uint64_t key = nv2a_sc_key(vertex_text("a").c_str(), fragment_text("a").c_str());
    EXPECT_EQ(mtl_probe_warm_origin(key), 0) << "compiled in this run";
    host_mtl_function* vfn = mtl_probe_program_function(a, 0);
    // Taken as a baseline, so the check after the free asks for a drop of exactly one, however
    // many other holders the function has.
    const int refs = vfn->refs();

    // Made current first, so that the free also has to clear the current program; a stale handle
    // there would name an entry that can be given out again.
    M().prog_use(a);
    M().prog_free(a);
    EXPECT_EQ(mtl_probe_current_program(), 0u) << "the current program was this one";
    EXPECT_EQ(vfn->refs(), refs - 1) << "only the program's reference goes";
    EXPECT_TRUE(vfn->alive()) << "the warm cache keeps the functions it shares";

    // From here the same two texts are asked for again. An unchanged compile count and the same
    // function pointer together show that the functions were shared and not rebuilt.
    before = dev->compiles();
    const uint32_t again = make("a");
    ASSERT_NE(again, 0u);
    EXPECT_EQ(dev->compiles(), before) << "no compile";
    EXPECT_EQ(mtl_probe_program_generation(again), 2u) << "generations are never reused";
    EXPECT_EQ(mtl_probe_program_function(again, 0), vfn);
    const mtl_probe_warm w = mtl_probe_warm_counts();
    EXPECT_EQ(w.keep_hits, 1u) << "kept from earlier";
    EXPECT_EQ(w.warm_hits, 0u);
    // One entry stands for the vertex and fragment pair: two texts were compiled, yet the count is
    // 1.
    EXPECT_EQ(w.functions, 1);
    EXPECT_EQ(nv2a_sc_count(), 1) << "recorded once";

    // Both texts are required; a text that fails says which.
    EXPECT_EQ(M().prog_new(nullptr, fragment_text("b").c_str(), "x"), 0u);
    EXPECT_EQ(M().prog_new(vertex_text("b").c_str(), nullptr, "x"), 0u);
    dev->add_compile_rule("// broken", 0, true);
    // Kept in a variable because the expected message quotes the whole source back.
    const std::string broken_v = vertex_text("broken");
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(M().prog_new(broken_v.c_str(), fragment_text("fine").c_str(), "translated vertex program + combiners"),
              0u);
    // The stages swap roles here and the label differs, so the two messages in the one capture can
    // be told apart.
    EXPECT_EQ(M().prog_new(vertex_text("fine").c_str(), fragment_text("broken").c_str(), "fixed function + combiners"),
              0u);
    const std::string err = cap.finish();
    EXPECT_NE(err.find("  [MTL] translated vertex program + combiners (vertex) failed to compile:\n"
                       "program_source: error: failure injected by the test\n"
                       "----- source -----\n" +
                       broken_v + "\n------------------\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  [MTL] fixed function + combiners (fragment) failed to compile:\n"), std::string::npos) << err;
    // Four refused calls lie between the two handles, two with a null text and two with a failed
    // compile. Had one of them kept its entry, this handle would be further on than the next one.
    EXPECT_EQ(make("c"), again + 1) << "a program that failed left its entry free";
}

// No cache is opened here, so 4096 programs of identical text cost 2 * 4096 = 8192 compiles and
// nothing is kept.
TEST(MtlPrograms, WithoutTheShaderCacheEveryProgramCompilesUntilTheSlotsRunOut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    const uint64_t before = dev->compiles();
    for (int i = 0; i < 4096; i++) ASSERT_NE(make("same"), 0u) << i;
    EXPECT_EQ(dev->compiles(), before + 2 * 4096);
    const mtl_probe_warm w = mtl_probe_warm_counts();
    EXPECT_EQ(w.functions, 0);
    EXPECT_EQ(w.pipelines, 0);
    EXPECT_EQ(w.keep_hits, 0u);
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(make("same"), 0u);
    EXPECT_EQ(cap.finish(), "  [MTL] out of program slots\n");
    // With the table full, the entry freed here is the one place left, so the next program has to
    // come back with handle 100.
    M().prog_free(100);
    EXPECT_EQ(make("same"), 100u);
}

// Run in a child with RECOMP_MTL_FASTMATH as the row has it.
TEST(MtlPrograms, FastMathFollowsItsSwitchAndIsAlwaysStated) {
    // The test plays two parts. Without this variable it is the parent and starts one child for
    // each row; with it, it is the child, checks one compile and returns. Without that return each
    // child would start children of its own.
    const char* expect = getenv("VLYN_TEST_FAST_MATH");
    if (expect) {
        host_mtl_device* dev = vlyn_test::start_metal();
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(make("f"), 0u);
        EXPECT_EQ(dev->last_compile_options().fast_math, expect[0] == '1');
        return;
    }
    struct row {
        const char* value;  // null: unset
        const char* fast;
    };
    for (const row& r : {row{nullptr, "0"}, row{"0", "0"}, row{"1", "1"}, row{"", "0"}}) {
        vlyn_test::program_options o;
        // The filter repeats this test's suite and name, so a rename has to be made here too:
        // gtest runs nothing for a filter that matches no test, and by default still exits with 0.
        o.argv = {"/proc/self/exe", "--gtest_filter=MtlPrograms.FastMathFollowsItsSwitchAndIsAlwaysStated",
                  "--gtest_color=no"};
        o.env = {{"VLYN_TEST_FAST_MATH", r.fast}};
        // The unset row drops the variable explicitly, so a value in the caller's own environment
        // does not decide the result.
        if (r.value)
            o.env.push_back({"RECOMP_MTL_FASTMATH", r.value});
        else
            o.drop_env = {"RECOMP_MTL_FASTMATH"};
        // The child's failed checks come back as a nonzero exit status, and its output is printed
        // to show which one failed.
        const vlyn_test::child_result c = vlyn_test::run_program(o);
        EXPECT_EQ(c.status, 0) << (r.value ? r.value : "unset") << "\n" << c.out << c.err;
    }
}

TEST(MtlUniforms, TheUseMaskCountsWholeNamesInTheBodies) {
    // Bit r of a mask stands for row r of the uniform table. The fog set contains the fogMode bit,
    // 28, so a call of nv_fog( marks rows 6, 28 and 29, while fogMode by itself marks just 28.
    const uint64_t c = 1ull << 0, fog = 1ull << 6 | 1ull << 28 | 1ull << 29, fog_mode = 1ull << 28;
    const uint64_t alpha_ref = 1ull << 36, tex0 = 1ull << 37;
    struct row {
        const char* what;
        const char* vertex;
        const char* fragment;
        uint64_t mask;
    };
    const row rows[] = {
        {"c[ marks row 0", "// nv2a body\n r = c[4];", "// nv2a body\n", c},
        {"cc and c_ do not", "// nv2a body\n cc[1] + c_x[2];", "// nv2a body\n", 0},
        {"a member named fogMode does not", "// nv2a body\n u.fogMode;", "// nv2a body\n", 0},
        {"fogMode on its own does", "// nv2a body\n (fogMode == 1);", "// nv2a body\n", fog_mode},
        {"nv_fog( marks the three fog rows", "// nv2a body\n o = nv_fog(p);", "// nv2a body\n", fog},
        {"names before the marker do not count", "c[0]; fogMode;\n// nv2a body\n", "alphaRef\n// nv2a body\n", 0},
        {"without a marker the whole text counts", "c[0];", "alphaRef < 1", c | alpha_ref},
        {"a name at the body's very start counts", "c", "alphaRef", c | alpha_ref},
        {"a stage's name in the other stage's body does not", "// nv2a body\n alphaRef;", "// nv2a body\n c[0];", 0},
        {"texture rows are never marked", "// nv2a body\n", "// nv2a body\n tex0.sample(s, uv);", 0},
    };
    for (const row& r : rows) EXPECT_EQ(mtl_probe_use_mask(r.vertex, r.fragment), r.mask) << r.what;
    // This text has no marker, so all of it is searched, and the texture row's bit 37 must still
    // stay clear.
    EXPECT_EQ(mtl_probe_use_mask("", "tex0") & tex0, 0u);
}

// The rows a translated text declares: its stage's #define lines, and the
// constants' buffer c of a vertex text.
uint64_t declared(const std::string& text, uint32_t stage) {
    uint64_t rows = 0;
    // Row numbers pass 31 (alphaRef is 36), so the bit has to be shifted as a 64-bit value.
    for (uint32_t r = 0; r < k_nv2a_uniforms; r++) {
        const nv2a_uniform_row& row = nv2a_uniform_desc[r];
        // Samplers are left out because the use mask does not mark texture rows; counting them
        // here would make the two sides differ.
        if (row.stage != stage || row.type == k_nv2a_u_sampler) continue;
        // The space after the name makes it a whole-name match: a row whose name only begins
        // another's is not found in the longer one's line.
        if (text.find("#define " + std::string(row.name) + " ") != std::string::npos) rows |= uint64_t(1) << r;
    }
    // Row 0 is the constants, which arrive as a buffer argument and not through a #define, so they
    // need a search of their own.
    if (stage == 0 && text.find(" c [[buffer(1)]]") != std::string::npos) rows |= 1;
    return rows;
}

// Every program of the title's states as the emitters write it: the mask
// is the set of uniforms the texts declare, so a uniform an emitter names
// differently from the table shows here.
TEST(MtlUniforms, TheMaskOfEveryTitleProgramIsWhatItsTextsDeclare) {
    // One buffer serves both stages, so the vertex text is copied into a string before the
    // fragment emitter writes over it.
    std::vector<char> buffer(1 << 17);
    int programs = 0;
    for (const seed_state& st : title_seed_states()) {
        int n = 0;
        if (st.kind == 1) {
            std::vector<uint32_t> words;
            std::string error;
            ASSERT_TRUE(vpasm(st.program_text, &words, &error)) << error;
            nv2a_vsh_prog prog;
            // An instruction is four 32-bit words, so 8 words decode as 2 instructions.
            nv2a_vsh_decode(words.data(), int(words.size() / 4), &prog);
            n = nv2a_vsh_emit_msl(&prog, buffer.data(), int(buffer.size()));
        } else {
            nv2a_ff_state ff;
            // The size must match exactly before the bytes are copied over the struct; seed bytes
            // of another layout stop the test here.
            ASSERT_EQ(st.vertex_bytes.size(), sizeof ff);
            memcpy(&ff, st.vertex_bytes.data(), sizeof ff);
            n = nv2a_vsh_emit_ff_msl(&ff, buffer.data(), int(buffer.size()));
        }
        ASSERT_GT(n, 0) << st.state_id;
        const std::string vertex(buffer.data(), size_t(n));
        nv2a_psh_state psh;
        ASSERT_EQ(st.combiner_bytes.size(), sizeof psh);
        memcpy(&psh, st.combiner_bytes.data(), sizeof psh);
        n = nv2a_psh_emit_msl(&psh, buffer.data(), int(buffer.size()));
        ASSERT_GT(n, 0) << st.state_id;
        const std::string fragment(buffer.data(), size_t(n));
        const uint64_t want = declared(vertex, 0) | declared(fragment, 1);
        // Two empty masks would be equal as well, so this keeps the comparison below from passing
        // on nothing.
        EXPECT_NE(want, 0u);
        EXPECT_EQ(mtl_probe_use_mask(vertex.c_str(), fragment.c_str()), want) << std::hex << st.state_id;
        programs++;
    }
    // An empty list of states would skip the loop and pass without this.
    EXPECT_GT(programs, 0);
}

TEST(MtlUniforms, ValuesLandAtTheirMslOffsets) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    uint32_t vu_size = 0, fu_size = 0;
    // Both pointers are taken once and read again after each upload, so the test relies on the
    // staging blocks staying where they are.
    const uint8_t* vu = mtl_probe_staging(0, &vu_size);
    const uint8_t* fu = mtl_probe_staging(1, &fu_size);
    auto f_at = [](const uint8_t* block, uint32_t offset) {
        float f;
        memcpy(&f, block + offset, 4);
        return f;
    };

    std::vector<float> values(300 * 4);
    // Each value is different and none is 0, so a shifted, repeated or unwritten element shows.
    for (size_t i = 0; i < values.size(); i++) values[i] = float(i + 1);
    M().uniform_f(0, values.data(), 300);
    // Starts as true so that the probe has to write false for the check to pass.
    bool in_arena = true;
    const float* consts = mtl_probe_constants(&in_arena);
    EXPECT_EQ(memcmp(consts, values.data(), 192 * 16), 0) << "192 constants of the 300 given";
    EXPECT_FALSE(in_arena) << "copied into the arena again before the next draw";

    // ltAmb (row 16): 8 float3 from 12-byte elements, 16 bytes apart.
    uint32_t off = 0;
    int32_t stride = 0;
    ASSERT_TRUE(nv2a_uniform_msl_offset(16, &off, &stride));
    // For example, element 1 is read from values[3] to values[5], which are 4, 5 and 6, and lands
    // one stride after the row's offset.
    M().uniform_f(16, values.data(), 8);
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t k = 0; k < 3; k++)
            EXPECT_EQ(f_at(vu, off + i * uint32_t(stride) + k * 4), values[i * 3 + k]) << i << "," << k;

    // The snapshot is taken after the writes above, so one changed byte from the five ignored
    // calls below fails the comparison.
    const std::vector<uint8_t> vu_before(vu, vu + vu_size), fu_before(fu, fu + fu_size);
    M().uniform_i(36, 7);                 // alphaRef is a float: nothing
    M().uniform_f(62, values.data(), 1);  // no such row
    M().uniform_f(37, values.data(), 1);  // a texture row: nothing
    M().uniform_f(3, values.data(), 0);   // a count of 0
    M().uniform_f(3, nullptr, 1);         // no values
    EXPECT_EQ(std::vector<uint8_t>(vu, vu + vu_size), vu_before);
    EXPECT_EQ(std::vector<uint8_t>(fu, fu + fu_size), fu_before);

    const float ref = 0.25f, rev[4] = {1, 2, 3, 4};
    M().uniform_f(36, &ref, 1);  // alphaRef
    // This 36 is a byte offset in the fragment block; the 36 in the call above is a row number.
    // The two only happen to be equal.
    EXPECT_EQ(f_at(fu, 36), 0.25f);
    M().uniform_f(32, rev, 1);  // zRev
    // The offset is written out as a number and not looked up, so a change in the block's layout
    // shows here.
    EXPECT_EQ(memcmp(vu + 1728, rev, 16), 0);
    M().uniform_i(35, 5);  // alphaFunc, an int of the fragment block
    ASSERT_TRUE(nv2a_uniform_msl_offset(35, &off, &stride));
    int32_t v = 0;
    // Read back as an integer: had the value been converted to a float on the way, its bits would
    // not compare equal to 5.
    memcpy(&v, fu + off, 4);
    EXPECT_EQ(v, 5);
}

}  // namespace
