// SMAA 1x over a finished target: three passes (edges, blending weights,
// neighbourhood blending) whose result goes into an output target of the
// same size, which is shown instead of the target. The programs and the
// lookup textures are made at the first call; the work images follow the
// target's size. Any failure switches SMAA off for the rest of the run,
// and frames are shown as they are.
//
// Texture units: 4 the picture being read (the colour, or the edges in the
// weights pass), 5 the area texture (weights) or the blend weights (blend),
// 6 the search texture. The back end's working unit 7 is selected again at
// the end, so that units 0-3 keep the game's stages.
#include "gpu/display.h"
#include "host/clock.h"
#include "host/gl_context.h"
#include "render/gl_internal.h"
#include "render/smaa_sources.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr GLenum k_work_unit = GL_TEXTURE7;
constexpr GLenum k_picture_unit = GL_TEXTURE4, k_second_unit = GL_TEXTURE5, k_search_unit = GL_TEXTURE6;
constexpr int k_passes = 3;
constexpr const char* k_labels[k_passes] = {"SMAA edges", "SMAA weights", "SMAA blend"};
// A size change sooner than this after the last one is churn, not a new
// picture size worth a line.
constexpr uint64_t k_churn_ns = 1000000000;

struct smaa_record {
    GLuint program[k_passes];
    GLint rt[k_passes];  // the location of "smaaRt", -1 when a pass lacks it
    GLuint vao;          // empty: the passes make their triangle from the vertex index
    GLuint area, search;
    GLuint edges, weights;
    GLuint edges_fbo, weights_fbo;
    uint32_t output;  // a single-sample-only target
    uint32_t width, height;
    bool off;
};
smaa_record g_sm{};

// The size-change log: when the images were last made again, and whether
// the churn of a picture that keeps changing size was said.
bool s_sized_before = false;
uint64_t s_sized_ns = 0;
bool s_churn_said = false;

GLuint smaa_tex(GLint internal, GLenum format, uint32_t width, uint32_t height, const void* bytes, GLint filter) {
    host_gl_api& gl = host_gl();
    GLuint t = 0;
    gl.GenTextures(1, &t);
    if (!t) return 0;
    gl.ActiveTexture(k_work_unit);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, internal, GLsizei(width), GLsizei(height), 0, format, GL_UNSIGNED_BYTE, bytes);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

void smaa_unsize() {
    host_gl_api& gl = host_gl();
    for (GLuint* f : {&g_sm.edges_fbo, &g_sm.weights_fbo}) {
        if (*f) gl.DeleteFramebuffers(1, f);
        *f = 0;
    }
    for (GLuint* t : {&g_sm.edges, &g_sm.weights}) {
        if (*t) gl.DeleteTextures(1, t);
        *t = 0;
    }
    glx_target_free(g_sm.output);
    g_sm.output = 0;
    g_sm.width = g_sm.height = 0;
}

// A framebuffer with the texture as colour 0; 0 when it is not complete
// (nothing left behind).
GLuint framebuffer_on(GLuint texture) {
    if (!texture) return 0;
    host_gl_api& gl = host_gl();
    GLuint f = 0;
    gl.GenFramebuffers(1, &f);
    if (!f) return 0;
    gl.BindFramebuffer(GL_FRAMEBUFFER, f);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return f;
    gl.DeleteFramebuffers(1, &f);
    return 0;
}

// The program in use, bound again.
void use_current_program() {
    const glx_prog_entry* e = glx_prog_current();
    host_gl().UseProgram(e ? e->program : 0);
}

// SMAA is off for good: the graphics core's wish goes with it, and stays
// gone when the menu asks again, so that no report or menu says "on" while
// frames go out unsmoothed.
void switch_off() {
    g_sm.off = true;
    nv2a_smaa_give_up();
}

// The three programs, their locations and samplers, the empty vertex array
// object and the lookup textures; false (SMAA off, nothing kept) when a
// pass does not build.
bool build() {
    host_gl_api& gl = host_gl();
    const uint64_t begun = host_monotonic_ns();
    for (int pass = 0; pass < k_passes; ++pass) {
        char* vertex = nv2a_smaa_glsl_source(pass, 0);
        char* fragment = nv2a_smaa_glsl_source(pass, 1);
        const GLuint program = vertex && fragment ? glx_build(vertex, fragment, k_labels[pass]) : 0;
        free(vertex);
        free(fragment);
        if (!program) {
            for (GLuint& p : g_sm.program) {
                if (p) gl.DeleteProgram(p);
                p = 0;
            }
            fprintf(stderr, "  [GL] SMAA: no programs; frames are shown without it\n");
            switch_off();
            use_current_program();
            return false;
        }
        g_sm.program[pass] = program;
        gl.UseProgram(program);
        g_sm.rt[pass] = gl.GetUniformLocation(program, "smaaRt");
        static const struct {
            const char* name;
            GLint unit;
        } k_samplers[] = {{"colorTex", 4}, {"edgesTex", 4}, {"areaTex", 5}, {"blendTex", 5}, {"searchTex", 6}};
        for (const auto& s : k_samplers) {
            const GLint at = gl.GetUniformLocation(program, s.name);
            if (at >= 0) gl.Uniform1i(at, s.unit);
        }
    }
    // The draws' program goes back at once: a failure further on returns
    // before the passes, and the game's next draw must find it bound.
    use_current_program();
    gl.GenVertexArrays(1, &g_sm.vao);
    g_sm.area = smaa_tex(GL_RG8, GL_RG, k_nv2a_smaa_area_width, k_nv2a_smaa_area_height, nv2a_smaa_area(), GL_LINEAR);
    g_sm.search =
        smaa_tex(GL_R8, GL_RED, k_nv2a_smaa_search_width, k_nv2a_smaa_search_height, nv2a_smaa_search(), GL_NEAREST);
    fprintf(stderr, "  [GL] SMAA: built in %.0f ms\n", double(host_monotonic_ns() - begun) / 1e6);
    return true;
}

// A picture that keeps changing size (a shown target alternating between
// two sizes) remakes the images every frame: its sizes are said while they
// change at most once a second, and the churn once. Timed on the frame
// pacing clock, which tests can set.
void say_size(uint32_t width, uint32_t height) {
    const uint64_t now = host_wait_clock_now_ns();
    const bool churn = s_sized_before && now - s_sized_ns < k_churn_ns;
    s_sized_before = true;
    s_sized_ns = now;
    if (!churn) {
        fprintf(stderr, "  [GL] SMAA: the frame shown at %ux%u\n", width, height);
    } else if (!s_churn_said) {
        s_churn_said = true;
        fprintf(stderr,
                "  [GL] SMAA: the frame shown changes size more than once a second (now %ux%u); those changes are not "
                "logged again\n",
                width, height);
    }
}

// The images of the target's size and the output target; false (SMAA off)
// when they cannot be made.
bool size_to(uint32_t width, uint32_t height) {
    smaa_unsize();
    g_sm.edges = smaa_tex(GL_RG8, GL_RG, width, height, nullptr, GL_LINEAR);
    g_sm.weights = smaa_tex(GL_RGBA8, GL_RGBA, width, height, nullptr, GL_LINEAR);
    g_sm.edges_fbo = framebuffer_on(g_sm.edges);
    g_sm.weights_fbo = framebuffer_on(g_sm.weights);
    if (g_sm.edges_fbo && g_sm.weights_fbo) g_sm.output = glx_target_make(width, height, 1);
    glx_rebind_current();
    if (!g_sm.output) {
        smaa_unsize();
        fprintf(stderr, "  [GL] SMAA: no images at %ux%u; frames are shown without it\n", width, height);
        switch_off();
        return false;
    }
    g_sm.width = width;
    g_sm.height = height;
    say_size(width, height);
    return true;
}

// One pass: a full-screen triangle into the framebuffer with the program
// and its metrics.
void pass(GLuint framebuffer, bool clear, int which, const GLfloat metrics[4]) {
    host_gl_api& gl = host_gl();
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    if (clear) gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.UseProgram(g_sm.program[which]);
    if (g_sm.rt[which] >= 0) gl.Uniform4fv(g_sm.rt[which], 1, metrics);
}

void bind_on(GLenum unit, GLuint texture) {
    host_gl_api& gl = host_gl();
    gl.ActiveTexture(unit);
    gl.BindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

uint32_t glx_target_smaa(uint32_t target) {
    const glx_rt* e = glx_target_entry(target);
    if (!e || g_sm.off) {
        // Asked again after switching off (the menu turned it on): the wish
        // goes again.
        if (e && g_sm.off) switch_off();
        return target;
    }
    if (!g_sm.program[k_passes - 1] && !build()) return target;
    const uint32_t width = e->width, height = e->height;
    if ((width != g_sm.width || height != g_sm.height || !glx_target_entry(g_sm.output)) && !size_to(width, height))
        return target;

    host_gl_api& gl = host_gl();
    const GLuint colour = glx_target_texture(target);  // resolved first
    const GLuint out_fbo = glx_target_entry(g_sm.output)->fbo;
    const GLfloat metrics[4] = {1.0f / float(width), 1.0f / float(height), float(width), float(height)};

    gl.Disable(GL_BLEND);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_CULL_FACE);
    gl.Disable(GL_SCISSOR_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.BindVertexArray(g_sm.vao);
    gl.Viewport(0, 0, GLsizei(width), GLsizei(height));
    gl.ClearColor(0, 0, 0, 0);

    pass(g_sm.edges_fbo, true, 0, metrics);
    bind_on(k_picture_unit, colour);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);

    pass(g_sm.weights_fbo, true, 1, metrics);
    bind_on(k_picture_unit, g_sm.edges);
    bind_on(k_second_unit, g_sm.area);
    bind_on(k_search_unit, g_sm.search);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);

    // Every pixel of the output is written: it is not cleared.
    pass(out_fbo, false, 2, metrics);
    bind_on(k_picture_unit, colour);
    bind_on(k_second_unit, g_sm.weights);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);

    gl.ActiveTexture(k_work_unit);
    use_current_program();
    glx_state_invalidate();
    const uint32_t current = glx_targets_facts().current;
    if (glx_target_entry(current))
        glx_target_bind(current);
    else
        glx_rebind_current();
    return g_sm.output;
}

glx_smaa_facts glx_smaa_state() {
    glx_smaa_facts f{};
    for (int i = 0; i < k_passes; ++i) {
        f.program[i] = g_sm.program[i];
        f.rt[i] = g_sm.rt[i];
    }
    f.vao = g_sm.vao;
    f.area = g_sm.area;
    f.search = g_sm.search;
    f.edges = g_sm.edges;
    f.weights = g_sm.weights;
    f.edges_fbo = g_sm.edges_fbo;
    f.weights_fbo = g_sm.weights_fbo;
    f.output = g_sm.output;
    f.width = g_sm.width;
    f.height = g_sm.height;
    f.off = g_sm.off;
    return f;
}
