// Programs the core chooses, built by the real emitters and the OpenGL back
// end on llvmpipe: for a table of shadow states (the fixed-function
// transform unlit and lit, a transform program that loads A0, and two
// combiner set-ups) and for every draw of the batches scene replayed through
// the walk and the Kelvin handler, the slot's program links, and every
// uniform the binding stages send it is either absent from the program or
// active with the type the uniform table gives it (and sent through the
// matching call). Each test runs in a process of its own (one context a
// process).
#include "gpu/backend_choice.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/nv2a_uniforms.h"
#include "gpu/pb_walk.h"
#include "gpu/program_cache.h"
#include "gpu/surfaces.h"
#include "render/shader_services.h"
#include "tests/gpu/gpu_space.h"
#include "tests/render/gl_backend_cases.h"
#include "tests/render/psh_cases.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tools/pbuild.h"
#include "tools/vpasm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The uniform calls, passed on to the back end.
struct sent_id {
    uint32_t id;
    bool as_int;
};
std::vector<sent_id> g_ids;
const nv2a_gfx* g_real;
nv2a_gfx g_wrap;
void wrap_f(uint32_t id, const float* v, uint32_t n) {
    g_ids.push_back({id, false});
    g_real->uniform_f(id, v, n);
}
void wrap_i(uint32_t id, int32_t v) {
    g_ids.push_back({id, true});
    g_real->uniform_i(id, v);
}
int wrap_part(uint32_t id, int32_t first, const float* v, int32_t n) {
    g_ids.push_back({id, false});
    return g_real->uniform_f_part(id, first, v, n);
}

// The OpenGL table as the core's back end, its uniform calls seen; the
// real emitters as the shader services.
void core_on(const nv2a_gfx& real) {
    g_real = &real;
    g_wrap = real;
    g_wrap.uniform_f = wrap_f;
    g_wrap.uniform_i = wrap_i;
    g_wrap.uniform_f_part = wrap_part;
    G = &g_wrap;
    g_ready = true;
    nv2a_shader_services s{};
    nv2a_render_fill_shader_services(&s);
    nv2a_set_shader_services(&s);
    g_fbo_w = 640;
    g_fbo_h = 480;
}

bool type_fits(uint8_t row_type, GLint gl_type) {
    switch (row_type) {
    case k_nv2a_u_float: return gl_type == GL_FLOAT;
    case k_nv2a_u_vec2: return gl_type == GL_FLOAT_VEC2;
    case k_nv2a_u_vec3: return gl_type == GL_FLOAT_VEC3;
    case k_nv2a_u_vec4: return gl_type == GL_FLOAT_VEC4;
    case k_nv2a_u_int: return gl_type == GL_INT;
    case k_nv2a_u_mat2: return gl_type == GL_FLOAT_MAT2;
    case k_nv2a_u_sampler:
        return gl_type == GL_SAMPLER_2D || gl_type == GL_SAMPLER_3D || gl_type == GL_SAMPLER_CUBE ||
               gl_type == GL_SAMPLER_2D_SHADOW;
    default: return false;
    }
}

// What is wrong with the slot's program and the uniforms the binding
// stages send it; empty when nothing.
std::string check_slot(int slot, uint32_t draw_indices) {
    if (slot < 0) return "no program";
    const glx_prog_entry* e = glx_prog_get(g_pcache[slot].handle);
    if (!e) return "no live program behind the slot";
    GLint linked = 0;
    glGetProgramiv(e->program, GL_LINK_STATUS, &linked);
    if (!linked) return "not linked";
    g_ids.clear();
    nv2a_bind_batch b;
    b.slot = slot;
    b.draw_indices = draw_indices;
    nv2a_bind_stage(b);
    nv2a_bind_textures(b);
    nv2a_bind_fragment_uniforms(b);
    if (g_ids.empty()) return "nothing sent";
    std::string wrong;
    for (const sent_id& s : g_ids) {
        const nv2a_uniform_row& row = nv2a_uniform_desc[s.id];
        GLuint index = GL_INVALID_INDEX;
        const std::string names[2] = {row.name, std::string(row.name) + "[0]"};
        for (const std::string& n : names) {
            const char* name = n.c_str();
            if (index == GL_INVALID_INDEX) glGetUniformIndices(e->program, 1, &name, &index);
        }
        if (index == GL_INVALID_INDEX) continue;  // absent: the back end drops it
        GLint type = 0, size = 0;
        glGetActiveUniformsiv(e->program, 1, &index, GL_UNIFORM_TYPE, &type);
        glGetActiveUniformsiv(e->program, 1, &index, GL_UNIFORM_SIZE, &size);
        const bool int_call = row.type == k_nv2a_u_int || row.type == k_nv2a_u_sampler;
        if (!type_fits(row.type, type) || s.as_int != int_call || size > int(row.count))
            wrong += std::string(" ") + row.name + " (GL type " + std::to_string(type) + ", size " +
                     std::to_string(size) + (s.as_int ? ", sent as int)" : ", sent as float)");
    }
    return wrong.empty() ? wrong : "uniforms of another kind:" + wrong;
}

void array(int attribute, uint32_t type, uint32_t size, uint32_t stride) {
    S.arrays[attribute].type = type;
    S.arrays[attribute].size = size;
    S.arrays[attribute].stride = stride;
    S.arrays[attribute].offset = 0x1000;
}

void program(const char* text) {
    std::vector<uint32_t> words;
    std::string error;
    ASSERT_TRUE(vpasm(text, &words, &error)) << error;
    memcpy(S.xf_program, words.data(), words.size() * 4);
    S.xf_mode = 2;
    S.xf_start_slot = 0;
    g_vsh_gen++;
}

// Texture stage 0: a 64 x 64 2D texture, enabled.
void texture_stage_0() {
    S.shader_stage_program = 1;
    S.tex[0].control0 = 0x40000000;
    S.tex[0].offset = 0x2000;
    S.tex[0].width = S.tex[0].height = 64;
    S.tex[0].color_format = 0x06;
}

// The combiners: the diffuse colour as it is.
void plain_combiners() { S.psh = psh_cases::shows(psh_cases::k_v0); }

// Texture 0 times the diffuse colour into R0, as the batches scene sets.
void texture_times_diffuse() {
    using namespace psh_cases;
    plain_combiners();
    S.psh.rgb_in[0] = word(in(k_t0), in(k_v0), k_nil, k_nil);
    S.psh.rgb_out[0] = out(k_r0, 0, 0);
    S.psh.final0 = word(k_nil, k_nil, k_nil, in(k_r0));
    S.psh.final1 = final1(k_nil, k_nil, in(k_r0, k_signed, true));
    texture_stage_0();
}

// Two stages through both constants, the final factors and the alpha test.
void two_stages_with_constants() {
    using namespace psh_cases;
    plain_combiners();
    S.psh.combiner_control = 2;
    S.psh.rgb_in[0] = word(in(k_c0), in(k_t0), k_nil, k_nil);
    S.psh.rgb_out[0] = out(k_r0, 0, 0);
    S.psh.alpha_in[0] = word(in(k_c0, k_signed, true), in(k_v0, k_signed, true), k_nil, k_nil);
    S.psh.alpha_out[0] = out(k_r0, 0, 0);
    S.psh.rgb_in[1] = word(in(k_r0), in(k_c1), k_nil, k_nil);
    S.psh.rgb_out[1] = out(k_r1, 0, 0);
    S.psh.factor0[0] = 0x80FF8040;
    S.psh.factor1[1] = 0xFF102030;
    S.psh.final_factor0 = 0x40404040;
    S.psh.final0 = word(k_nil, k_nil, k_nil, in(k_r1));
    S.psh.final1 = final1(k_nil, k_nil, in(k_r0, k_signed, true));
    S.alpha_test = 1;
    S.alpha_func = 0x204;
    texture_stage_0();
}

TEST(DrawPrograms, ShadowStatesGiveLinkedProgramsAndUniformsOfTheirKind) {
    if (vlyn_test::ran_in_fresh_process()) return;
    gl_cases::backend backend;
    ASSERT_EQ(backend.failure(), "");
    core_on(backend.G);
    struct row {
        const char* what;
        void (*setup)();
    };
    const row rows[] = {
        {"fixed function, unlit",
         [] {
             array(0, 2, 4, 16);
             array(3, 0, 4, 4);
             plain_combiners();
         }},
        {"fixed function, lit, fogged",
         [] {
             array(0, 2, 3, 12);
             array(2, 2, 3, 12);
             S.lighting_enable = 1;
             S.light_enable_mask = 1;
             S.specular_enable = 1;
             S.fog_enable = 1;
             S.fog_mode = 0x800;
             plain_combiners();
         }},
        {"a transform program that loads A0",
         [] {
             array(0, 2, 4, 16);
             program("ARL A0, v0.x; MOV oPos, c[A0+4]; MOV oD0, v3 END");
             plain_combiners();
         }},
        {"a program, texture times diffuse",
         [] {
             array(0, 2, 4, 16);
             array(9, 2, 2, 8);
             program("MUL oPos, v0, c[10].x; MOV oD0, v3; MOV oT0, v9 END");
             texture_times_diffuse();
         }},
        {"fixed function, two stages with constants",
         [] {
             array(0, 2, 4, 16);
             array(9, 2, 2, 8);
             S.texmatrix_enable = 1;
             two_stages_with_constants();
         }},
    };
    for (const row& r : rows) {
        memset(static_cast<void*>(&S), 0, sizeof S);  // cleared in place: S is never copied
        r.setup();
        vlyn_test::stderr_capture quiet;
        const int slot = program_for_current();
        const std::string said = quiet.finish();
        EXPECT_EQ(check_slot(slot, 6), "") << r.what << "\n" << said;
    }
    EXPECT_EQ(S.shader_failures, 0u);
}

// The batches scene's draws, each checked where the pipeline would draw it.
std::vector<std::string> s_draws;
void check_draw() {
    S.draws++;
    const int slot = program_for_current();
    s_draws.push_back(check_slot(slot, S.index_count ? S.index_count : 3));
}
void nothing() {}
const nv2a_gl_entry_points k_checking = {
    nothing,  [](uint32_t) {}, check_draw, [](int) {}, nothing, [](const char*) {}, [](uint32_t, uint32_t, uint32_t) {},
    imm_draw,
};

TEST(DrawPrograms, TheBatchesSceneGivesLinkedPrograms) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_PB_EXEC", "", 1);
    setenv("RECOMP_GL", "", 1);
    gpu_test::space();
    gl_cases::backend backend;
    ASSERT_EQ(backend.failure(), "");
    core_on(backend.G);
    nv2a_gl_set_entry_points(&k_checking);
    const pb_stream s = pb_scene_read(VLYN_BATCHES_SCENE);
    const std::vector<uint8_t> image = s.image();
    for (size_t i = 0; i + 3 < image.size(); i += 4)
        gpu_test::put(s.address + uint32_t(i), uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 |
                                                   uint32_t(image[i + 2]) << 16 | uint32_t(image[i + 3]) << 24);
    vlyn_test::stderr_capture quiet;
    nv2a_pb_scan(s.address, s.end());
    const std::string said = quiet.finish();
    nv2a_gl_set_entry_points(nullptr);
    ASSERT_EQ(s_draws.size(), 12u) << said;
    for (size_t i = 0; i < s_draws.size(); i++) EXPECT_EQ(s_draws[i], "") << "draw " << i << "\n" << said;
    EXPECT_GE(S.programs_built, 1u);
}

}  // namespace
