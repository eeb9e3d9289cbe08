// The MSL texts checked as a shader compiler would check them, on a machine
// without one: each compiled by clang against the project's header of the
// language (tests/support/msl), with the uniform structures' layout asserted
// after it and its entry point's bindings held to what the back end binds.
// Over the emitters' texts for the generated states the GLSL texts link
// over, the solid program, SMAA's passes and the back end's utility library;
// and a fault of each kind planted in a text is caught.
#include "host/metal.h"
#include "render/mtl_backend.h"
#include "render/psh_emit.h"
#include "render/smaa_sources.h"
#include "render/vsh_emit.h"
#include "tests/render/msl_texts.h"
#include "tests/render/shader_sweeps.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/msl_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

vlyn_test::msl_text text(const std::string& name, const std::string& source) {
    return {name, source, msl_texts::layout_checks(source)};
}

// A device of the stand-in that records its compiles, as the system's, with
// the Metal back end started on it (once a process); each misuse noted.
std::vector<std::string> s_misuses;
host_mtl_device* start_metal() {
    host_mtl_caps caps;
    caps.record = true;
    auto* dev = new host_mtl_device("test GPU", caps);
    host_mtl_set_system_device(dev);
    host_mtl_set_misuse_hook([](const char* m) { s_misuses.push_back(m); });
    return nv2a_gfx_metal()->init() == 1 ? dev : nullptr;
}

std::string emitted(int n, const std::vector<char>& buffer) {
    return std::string(buffer.data(), size_t(n > 0 ? n : 0));
}

// The sample: every vertex program, fixed-function key and combiner
// record of the sweeps, the fixed texts, and the branches of the shared
// epilogues that the preprocessor leaves out of those: the hand-written
// programs and every eighth key under reversed depth, the programs with
// the depth mapping the program selection splices in (NV2A_Z01), and every
// fourth record with its depth view (NV2A_ZVIEW_ON).
std::vector<vlyn_test::msl_text> sample() {
    std::vector<vlyn_test::msl_text> texts;
    std::vector<char> b(98304);
    vlyn_test::stderr_capture quiet;  // the emitters' lines about high temporaries and constant writes
    const std::vector<nv2a_vsh_prog> programs = shader_sweeps::vsh_programs();
    const std::vector<nv2a_ff_state> keys = shader_sweeps::ff_keys();
    const std::vector<nv2a_psh_state> records = shader_sweeps::psh_records();
    const auto program = [&](size_t i) { return emitted(nv2a_vsh_emit_msl(&programs[i], b.data(), int(b.size())), b); };
    const auto key = [&](size_t i) { return emitted(nv2a_vsh_emit_ff_msl(&keys[i], b.data(), int(b.size())), b); };
    const auto record = [&](size_t i) { return emitted(nv2a_psh_emit_msl(&records[i], b.data(), int(b.size())), b); };
    for (size_t i = 0; i < programs.size(); i++) texts.push_back(text("program_" + std::to_string(i), program(i)));
    for (size_t i = 0; i < keys.size(); i++) texts.push_back(text("ff_key_" + std::to_string(i), key(i)));
    for (size_t i = 0; i < records.size(); i++) texts.push_back(text("combiners_" + std::to_string(i), record(i)));
    texts.push_back(text("solid", emitted(nv2a_psh_emit_solid(k_nv2a_lang_msl, b.data(), int(b.size())), b)));
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{640, 480}, {1920, 1080}}) {
        char* smaa = nv2a_smaa_msl_source(w, h);
        texts.push_back(text("smaa_" + std::to_string(w), smaa ? smaa : ""));
        free(smaa);
    }
    for (const int zrev : {0, 1}) {
        nv2a_vsh_zrev.store(zrev, std::memory_order_relaxed);
        const std::string z = std::to_string(zrev);
        for (size_t i = 0; i < 4; i++) {
            const std::string t = program(i);
            if (zrev) texts.push_back(text("program_zrev_" + std::to_string(i), t));
            texts.push_back(text("program_z01_zrev" + z + "_" + std::to_string(i), "#define NV2A_Z01 1\n" + t));
        }
        for (size_t i = 0; zrev && i < keys.size(); i += 8)
            texts.push_back(text("ff_key_zrev_" + std::to_string(i), key(i)));
    }
    nv2a_vsh_zrev.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < records.size(); i += 4)
        texts.push_back(text("combiners_zview_" + std::to_string(i), "#define NV2A_ZVIEW_ON 1\n" + record(i)));
    return texts;
}

TEST(MslTexts, EverySampledTextCompilesWithItsLayoutAndBindsWhatTheBackEndBinds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The utility library as the back end compiles it.
    host_mtl_device* dev = start_metal();
    ASSERT_NE(dev, nullptr);
    std::vector<vlyn_test::msl_text> texts = sample();
    ASSERT_FALSE(dev->compile_log().empty());
    texts.push_back(text("utility", dev->compile_log().front().source));
    ASSERT_GT(texts.size(), 250u);
    for (const vlyn_test::msl_text& t : texts) ASSERT_FALSE(t.source.empty()) << t.name << " was not emitted";
    const vlyn_test::msl_compiled c = vlyn_test::msl_compile(texts);
    ASSERT_EQ(c.failure, "");
    EXPECT_TRUE(s_misuses.empty()) << s_misuses.front();
    int shown = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        if (c.errors[i].empty()) continue;
        // The first few in full: one fault of an emitter fails many texts.
        ADD_FAILURE() << texts[i].name << " does not compile:\n"
                      << c.errors[i] << (shown++ < 3 ? "----- text -----\n" + texts[i].source : "");
    }
    for (const vlyn_test::msl_text& t : texts) EXPECT_EQ(msl_texts::binding_fault(t.source), "") << t.name;
}

// The combiners' texts under the diagnostic switches (the older reading
// of the output words, a probe, an opaque result, texture 0 alone), which
// the emitter reads at its first text: in a process of its own.
TEST(MslTexts, TheCombinersUnderTheDiagnosticSwitchesCompile) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const char* name : {"RECOMP_GL_OLD_OCW", "RECOMP_GL_OPAQUE", "RECOMP_GL_TEX0ONLY"}) setenv(name, "1", 1);
    setenv("RECOMP_GL_PROBE", "5", 1);
    std::vector<char> b(98304);
    std::vector<vlyn_test::msl_text> texts;
    const std::vector<nv2a_psh_state> records = shader_sweeps::psh_records();
    for (size_t i = 0; i < records.size(); i++)
        texts.push_back(text("combiners_" + std::to_string(i),
                             emitted(nv2a_psh_emit_msl(&records[i], b.data(), int(b.size())), b)));
    ASSERT_NE(texts[0].source.find("    result.rgb = vec3(fract(oT0.xy), 0.0);\n"), std::string::npos)
        << texts[0].source;
    const vlyn_test::msl_compiled c = vlyn_test::msl_compile(texts);
    ASSERT_EQ(c.failure, "");
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(c.errors[i], "") << texts[i].name << "\n" << (i == 0 ? texts[i].source : "");
}

// Replaces the first `from` in the text (which must hold it).
std::string planted(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A vertex text with one fault of each kind an emitter could make: the
// compiler catches the type error and the undeclared name, the binding
// check the wrong index, and the stand-in refuses to draw with it.
TEST(MslTexts, APlantedFaultOfEachKindIsCaught) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::vector<char> b(98304);
    const nv2a_ff_state key = shader_sweeps::key_of(0x0001);
    const std::string good = emitted(nv2a_vsh_emit_ff_msl(&key, b.data(), int(b.size())), b);
    ASSERT_FALSE(good.empty());
    const std::vector<vlyn_test::msl_text> texts = {
        text("good", good),
        // The fog factor of a whole vector where a float goes.
        text("type_error", planted(good, "oFogC = nv_fog(oFog.x);", "oFogC = nv_fog(oFog);")),
        text("undeclared", planted(good, "gl_PointSize = max(oPts.x, 1.0);", "gl_PointSize = max(oPts.x, pointMin);")),
        // The vertex uniforms where the draw binds nothing.
        text("wrong_index", planted(good, "constant Nv2aVU& U [[buffer(2)]]", "constant Nv2aVU& U [[buffer(5)]]")),
    };
    const vlyn_test::msl_compiled c = vlyn_test::msl_compile(texts);
    ASSERT_EQ(c.failure, "");
    EXPECT_EQ(c.errors[0], "");
    EXPECT_NE(c.errors[1].find("type_error:"), std::string::npos) << c.errors[1];
    EXPECT_NE(c.errors[1].find("no matching function for call to 'nv_fog_factor'"), std::string::npos) << c.errors[1];
    EXPECT_NE(c.errors[2].find("use of undeclared identifier 'pointMin'"), std::string::npos) << c.errors[2];
    EXPECT_EQ(c.errors[3], "") << "a wrong index is valid MSL";
    EXPECT_EQ(msl_texts::binding_fault(good), "");
    EXPECT_EQ(msl_texts::binding_fault(texts[3].source),
              "nv2a_vsh_main: U (Nv2aVU&, 1744 bytes) at [[buffer(5)]] is not what the back end binds\n");

    // On the stand-in: the program is made, and its draw refused.
    host_mtl_device* dev = start_metal();
    ASSERT_NE(dev, nullptr);
    const nv2a_gfx* g = nv2a_gfx_metal();
    const uint32_t target = g->target_new(8, 8);
    g->target_bind(target);
    const std::string fragment = emitted(nv2a_psh_emit_solid(k_nv2a_lang_msl, b.data(), int(b.size())), b);
    const uint32_t program = g->prog_new(texts[3].source.c_str(), fragment.c_str(), "a planted program");
    ASSERT_NE(program, 0u);
    g->prog_use(program);
    nv2a_render_state state{};
    g->state(&state);
    const float vertices[3][4] = {};
    int32_t offsets[k_nv2a_attributes];
    for (int32_t& o : offsets) o = -1;
    offsets[0] = 0;
    g->vertices(&vertices[0][0], 3, 4, offsets, 0, nullptr);
    g->draw(5, 3);
    g->target_read(target, 0, 0, 1, 1, 0, b.data());  // the pass ends and runs
    ASSERT_EQ(s_misuses.size(), 1u) << dev->last_misuse();
    EXPECT_EQ(s_misuses[0], "draw with nv2a_vsh_main: vertex buffer 5 (U) is not bound");
}

}  // namespace
